// The DynamoDB driver: the client from the profile, the catalogue, the table
// description and the refusals of a schema-less store.
#include "db/dynamodb/dynamodb.hpp"

#include "db/dynamodb/dynamodb_client.hpp"
#include "db/dynamodb/dynamodb_convert.hpp"
#include "db/dynamodb/dynamodb_session.hpp"
#include "db/sql_helpers.hpp"

namespace qdb {

using namespace dynamodb;

namespace {

// Stands in only when the profile has no database value at all; a value that is present but empty
// is passed on as it is.
constexpr const char* kDefaultRegion = "us-east-1";
// Applies only to a host given without a scheme and with port 0.
constexpr std::uint16_t kLocalPort = 8000;

constexpr const char* kAddColumnRefusal =
    "DynamoDB is schema-less. Columns (attributes) do not need to be declared in advance \u2014 simply include "
    "any attribute when inserting or updating an item.";
constexpr const char* kDropColumnRefusal =
    "DynamoDB is schema-less. To remove an attribute, update each item individually and omit the attribute "
    "from the new value.";
constexpr const char* kRenameColumnRefusal = "DynamoDB is schema-less and does not support renaming attributes.";
constexpr const char* kModifyColumnRefusal =
    "DynamoDB is schema-less and does not support modifying attribute types.";

}  // namespace

// No value tells Client to derive the address from the region. An address with its own scheme is
// kept whole and the port is ignored, so a port must then be part of the host text.
std::optional<std::string> dynamodb_endpoint(std::string_view host, std::uint16_t port) {
    const std::string_view trimmed = trim_unicode_whitespace(host);
    if (trimmed.empty() || trimmed == DynamoDbDriver::kServiceDomain) return std::nullopt;
    if (trimmed.starts_with("http://") || trimmed.starts_with("https://")) return std::string(trimmed);
    return "http://" + std::string(trimmed) + ":" + std::to_string(port != 0 ? port : kLocalPort);
}

DynamoDbDriver::DynamoDbDriver(std::shared_ptr<const Client> client) : m_client(std::move(client)) {}

// The profile has no fields of its own for these settings, so general ones are reused: database
// holds the region, username the access key id, password the secret key and connectionString the
// session token.
DynamoDbDriver DynamoDbDriver::connect(const ConnectionConfig& config, std::chrono::milliseconds connect_bound,
                                       std::chrono::milliseconds stall_bound) {
    ClientConfig client;
    client.region = config.database ? *config.database : kDefaultRegion;
    client.credentials.access_key_id = config.username;
    client.credentials.secret_access_key = config.password;
    // An empty token has to stay unset: Client signs and sends a token header whenever the
    // optional holds a value, even an empty one.
    if (config.connectionString && !config.connectionString->empty())
        client.credentials.session_token = *config.connectionString;
    client.endpoint = dynamodb_endpoint(config.host, config.port);
    // Only the first two bounds are given; the third, answer, keeps its default from
    // ClientTimeouts.
    client.timeouts = {connect_bound, stall_bound};
    return DynamoDbDriver(std::make_shared<const Client>(std::move(client)));
}

const std::string& DynamoDbDriver::region() const { return m_client->region(); }
const std::string& DynamoDbDriver::url() const { return m_client->url(); }
const std::optional<std::string>& DynamoDbDriver::session_token() const { return m_client->session_token(); }

// Checks that "Table" is there and is an object, so list_columns and get_table_ddl can look up
// members without testing the type again.
Json dynamodb::describe_table(const Client& client, std::string_view table) {
    Json answer = check("", [&] { return client.call("DescribeTable", Json{{"TableName", table}}); });
    auto found = answer.find("Table");
    if (found == answer.end() || !found->is_object()) throw DbError::database("Table description not returned");
    // What the iterator points at is part of the local answer, so it would be copied whole without
    // the move.
    return std::move(*found);
}

// The client's flag is not cleared again, so this ends the driver's use for good: later calls fail
// with Disconnected before anything is sent.
void DynamoDbDriver::interrupt() { m_client->interrupt(); }

// A signed request that exercises address, region and credentials together; one name is enough,
// since the answer itself is dropped.
void DynamoDbDriver::ping() {
    check("", [&] { return m_client->call("ListTables", Json{{"Limit", 1}}); });
}

// The one pseudo-database. The catalogue methods below ignore their database argument, so any name
// reaches the same tables.
std::vector<std::string> DynamoDbDriver::list_databases() { return {"default"}; }

// Names come in order, each page after the name it was asked to start
// from: a page whose last name is not past its start ends the list (a
// server that answers the same page ever), as do kPageBound pages. The
// list strictly increases: a name not past the last one taken is not taken
// again, so pages that repeat names while their last moves on by one hold
// each name once.
std::vector<TableInfo> DynamoDbDriver::list_tables(std::string_view) {
    std::vector<TableInfo> tables;
    std::optional<std::string> start;
    for (std::uint64_t pages = 0; pages < kPageBound; ++pages) {
        Json request = Json::object();
        // The first request carries no start name; each later one carries the last name the page
        // before it reported.
        if (start) request["ExclusiveStartTableName"] = *start;
        const Json answer = check("", [&] { return m_client->call("ListTables", request); });
        // After a page that ended at "b", a page of "a", "b", "c" adds only "c". A page without a
        // usable name array adds nothing, but its last name is still followed.
        if (const auto names = answer.find("TableNames"); names != answer.end() && names->is_array())
            for (const Json& name : *names)
                if (name.is_string() && (!start || name.get_ref<const std::string&>() > *start) &&
                    (tables.empty() || name.get_ref<const std::string&>() > tables.back().name))
                    tables.push_back(TableInfo{name.get<std::string>(), "TABLE", std::nullopt});
        const auto last = answer.find("LastEvaluatedTableName");
        // No last name means this was the final page; what was taken from it is kept.
        if (last == answer.end() || !last->is_string()) break;
        if (start && last->get_ref<const std::string&>() <= *start) break;
        start = last->get<std::string>();
    }
    return tables;
}

// DynamoDB declares only the attributes that table or index keys use, so other attributes of the
// items do not appear here. The key flags come from the table's own KeySchema, not from its
// indexes.
std::vector<ColumnInfo> DynamoDbDriver::list_columns(std::string_view, std::string_view table) {
    const Json description = describe_table(*m_client, table);
    // The lambda returns references, so the fallback must be a named object that outlives both
    // calls. A missing member then reads as an empty array and gives no columns or no keys instead
    // of an error.
    const Json none = Json::array();
    const auto member = [&](const char* name) -> const Json& {
        const auto found = description.find(name);
        return found == description.end() ? none : *found;
    };
    return attribute_columns(member("AttributeDefinitions"), key_type_map(member("KeySchema")));
}

std::string DynamoDbDriver::get_table_ddl(std::string_view, std::string_view table) {
    return table_description_text(describe_table(*m_client, table), table);
}

// DynamoDB has no foreign keys, so the answer needs no request.
std::vector<ForeignKeyInfo> DynamoDbDriver::list_foreign_keys(std::string_view) { return {}; }

// This and the three methods after it throw without looking at their arguments or contacting the
// service.
void DynamoDbDriver::add_column(std::string_view, std::string_view, std::string_view, std::string_view, bool,
                                std::optional<std::string_view>) {
    throw DbError::database(kAddColumnRefusal);
}

void DynamoDbDriver::drop_column(std::string_view, std::string_view, std::string_view) {
    throw DbError::database(kDropColumnRefusal);
}

void DynamoDbDriver::rename_column(std::string_view, std::string_view, std::string_view, std::string_view) {
    throw DbError::database(kRenameColumnRefusal);
}

void DynamoDbDriver::modify_column(std::string_view, std::string_view, std::string_view, std::string_view, bool,
                                   std::optional<std::string_view>) {
    throw DbError::database(kModifyColumnRefusal);
}

}  // namespace qdb
