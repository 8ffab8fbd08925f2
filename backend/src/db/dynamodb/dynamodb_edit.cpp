// Item writes behind the grid's edits: PutItem, UpdateItem and DeleteItem,
// each conditioned on whether an item with the key is there; an update
// reads the stored values it rewrites first.
#include "db/dynamodb/dynamodb.hpp"
#include "db/dynamodb/dynamodb_client.hpp"
#include "db/dynamodb/dynamodb_convert.hpp"
#include "db/dynamodb/dynamodb_session.hpp"

namespace qdb {

using namespace dynamodb;

namespace {

constexpr const char* kItemExists = "An item with the same key already exists";
constexpr std::string_view kConditionFailed = "ConditionalCheckFailedException";

// "attribute_exists(#k0) AND attribute_exists(#k1)" over the key's members,
// their names entered as #k placeholders.
std::string key_condition(const Json& key, const char* function, Json& names) {
    std::string condition;
    std::size_t i = 0;
    for (const auto& [name, value] : key.items()) {
        const std::string placeholder = "#k" + std::to_string(i++);
        if (!condition.empty()) condition += " AND ";
        condition += std::string(function) + "(" + placeholder + ")";
        names[placeholder] = name;
    }
    return condition;
}

// Sends a conditioned write; a failed condition is `refusal`, any other failure its class.
void send_write(const Client& client, std::string_view operation, const Json& request, const char* refusal) {
    try {
        client.call(operation, request);
    } catch (const RequestError& e) {
        if (e.failure() == RequestFailure::Service && e.service_code() == kConditionFailed)
            throw DbError::database(refusal);
        throw DbError::database(e.what());
    }
}

// The stored attributes named by `data`'s members, read when converting them
// depends on what is stored; an empty map when it does not.
Json stored_attributes(const Client& client, std::string_view table, const Json& key, const Json& data) {
    bool needed = false;
    for (const auto& [name, value] : data.items()) needed = needed || needs_stored(value);
    if (!needed) return Json::object();
    std::string projection;
    Json names = Json::object();
    std::size_t i = 0;
    for (const auto& [name, value] : data.items()) {
        const std::string placeholder = "#p" + std::to_string(i++);
        if (!projection.empty()) projection += ", ";
        projection += placeholder;
        names[placeholder] = name;
    }
    const Json request{{"TableName", table},          {"Key", key},
                       {"ConsistentRead", true},      {"ProjectionExpression", projection},
                       {"ExpressionAttributeNames", names}};
    const Json answer = check("", [&] { return client.call("GetItem", request); });
    const auto item = answer.find("Item");
    if (item == answer.end() || !item->is_object()) throw DbError::database(kNoRowMatched);
    return *item;
}

}  // namespace

void DynamoDbDriver::insert_row(std::string_view, std::string_view table, Json data) {
    const Json item = json_to_attribute_map(data);
    Json request{{"TableName", table}, {"Item", item}};
    // Every item holds its partition key, so its absence means no item has this key.
    const Json description = describe_table(*m_client, table);
    Json names = Json::object();
    for (const auto& [name, type] : key_type_map(description.value("KeySchema", Json::array()))) {
        if (type != "HASH") continue;
        request["ConditionExpression"] = key_condition(Json{{name, nullptr}}, "attribute_not_exists", names);
        request["ExpressionAttributeNames"] = std::move(names);
        break;
    }
    send_write(*m_client, "PutItem", request, kItemExists);
}

void DynamoDbDriver::update_row(std::string_view, std::string_view table, Json primary_key, Json data) {
    const Json key = json_to_attribute_map(primary_key);
    if (!data.is_object()) throw DbError::invalid_input("Expected JSON object for data");
    if (data.empty()) return;
    // An edit of one member of a map or a list sends the whole value back:
    // what the user did not change keeps its stored kind (bytes, sets).
    const Json stored = stored_attributes(*m_client, table, key, data);
    std::string expression = "SET ";
    Json names = Json::object();
    Json values = Json::object();
    std::size_t i = 0;
    for (const auto& [name, value] : data.items()) {
        const std::string n = "#n" + std::to_string(i);
        const std::string v = ":v" + std::to_string(i);
        if (i++ > 0) expression += ", ";
        expression += n + " = " + v;
        names[n] = name;
        const auto found = stored.find(name);
        values[v] = json_to_attribute_keeping(value, found == stored.end() ? nullptr : &*found);
    }
    Json request{{"TableName", table}, {"Key", key}, {"UpdateExpression", expression}};
    const std::string condition = key_condition(primary_key, "attribute_exists", names);
    if (!condition.empty()) request["ConditionExpression"] = condition;
    request["ExpressionAttributeNames"] = std::move(names);
    request["ExpressionAttributeValues"] = std::move(values);
    send_write(*m_client, "UpdateItem", request, kNoRowMatched);
}

void DynamoDbDriver::delete_row(std::string_view, std::string_view table, Json primary_key) {
    const Json key = json_to_attribute_map(primary_key);
    Json request{{"TableName", table}, {"Key", key}};
    Json names = Json::object();
    const std::string condition = key_condition(primary_key, "attribute_exists", names);
    if (!condition.empty()) {
        request["ConditionExpression"] = condition;
        request["ExpressionAttributeNames"] = std::move(names);
    }
    send_write(*m_client, "DeleteItem", request, kNoRowMatched);
}

}  // namespace qdb
