// Key writes: insert, replace and delete one key per call.
#include <charconv>

#include "db/error.hpp"
#include "db/redis/redis_json.hpp"
#include "db/redis/redis_session.hpp"
#include "db/redis/redis_url.hpp"

namespace qdb {

using namespace redis;

namespace {

using Kind = RedisReply::Kind;

constexpr const char* kHashValue = "Hash value must be a JSON object";
constexpr const char* kListValue = "List value must be a JSON array";
constexpr const char* kSetValue = "Set value must be a JSON array";
constexpr const char* kZsetValue =
    "Sorted set value must be a JSON array of {\"member\", \"score\"} objects, or one such object";

// A JSON string goes as its content, everything else as its compact JSON
// (an exact number as its digits).
std::string redis_write_text(const Json& value) {
    return value.is_string() ? value.get<std::string>() : dump_json(value);
}

// The grid sends a collection as the JSON text get_rows shows; a caller may
// send the JSON value itself. Its numbers keep their digits, as arguments do.
std::optional<Json> collection_json(const Json& value) {
    if (!value.is_string()) return value;
    Json parsed = parse_json_exact(value.get_ref<const std::string&>(), false);
    if (parsed.is_discarded()) return std::nullopt;
    return parsed;
}

std::string score_text(double score) {
    char buffer[64];
    const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, score);
    return std::string(buffer, end);
}

void add_zset_entry(Args& command, const Json& entry, bool strict) {
    const auto member = entry.find("member");
    const auto score = entry.find("score");
    const bool member_ok = member != entry.end() && member->is_string();
    const auto digits = score != entry.end() ? exact_number_text(*score) : std::nullopt;
    const bool score_ok = score != entry.end() && (score->is_number() || digits);
    if (strict && (!member_ok || !score_ok)) throw DbError::invalid_input(kZsetValue);
    if (digits) {
        command.emplace_back(*digits);  // the server reads the score itself
    } else {
        command.push_back(score_ok ? score_text(score->get<double>()) : "0");
    }
    command.push_back(member_ok ? member->get<std::string>() : std::string());
}

// The one command that writes `value` into `key` of type `table`; none when
// there is nothing to write (an empty collection). Input refusals throw.
std::optional<Args> write_command(std::string_view table, const std::string& key, const Json& value) {
    if (table == "string") return Args{"SET", key, redis_write_text(value)};
    const bool known = table == "hash" || table == "list" || table == "set" || table == "zset";
    if (!known) throw DbError::invalid_input("Unsupported key type: " + std::string(table));
    const std::optional<Json> content = collection_json(value);
    Args command;
    if (table == "hash") {
        if (!content || !content->is_object()) throw DbError::invalid_input(kHashValue);
        command = {"HSET", key};
        for (const auto& [field, member] : content->items()) {
            command.push_back(field);
            command.push_back(redis_write_text(member));
        }
    } else if (table == "list" || table == "set") {
        if (!content || !content->is_array())
            throw DbError::invalid_input(table == "list" ? kListValue : kSetValue);
        command = {table == "list" ? "RPUSH" : "SADD", key};
        for (const Json& element : *content) command.push_back(redis_write_text(element));
    } else {
        command = {"ZADD", key};
        if (content && content->is_object()) {
            add_zset_entry(command, *content, false);
        } else if (content && content->is_array()) {
            for (const Json& entry : *content) {
                if (!entry.is_object()) throw DbError::invalid_input(kZsetValue);
                add_zset_entry(command, entry, true);
            }
        } else {
            throw DbError::invalid_input(kZsetValue);
        }
    }
    if (command.size() == 2) return std::nullopt;
    return command;
}

const std::string& primary_key_name(const Json& primary_key) {
    if (!primary_key.is_object()) throw DbError::invalid_input("Expected JSON object for primary key");
    const auto key = primary_key.find("key");
    if (key == primary_key.end() || !key->is_string())
        throw DbError::invalid_input("Missing 'key' in primary key");
    return key->get_ref<const std::string&>();
}

// Replaces a collection key in one transaction, keeping its time to live;
// the key must exist, and must not change between the look and the write.
void replace_key(RedisConnection& connection, const std::string& key, const std::optional<Args>& write) {
    connection.queue(Args{"WATCH", key});
    connection.queue(Args{"PTTL", key});
    check_reply(connection.read());
    const RedisReply ttl = check_reply(connection.read());
    if (!ttl.is(Kind::Integer))
        throw DbError::database("PTTL did not answer a number: " + reply_debug_text(ttl));
    if (ttl.integer() == -2) throw DbError::database(kNoRowMatched);

    connection.queue(Args{"MULTI"});
    connection.queue(Args{"DEL", key});
    std::size_t queued = 1;
    if (write) {
        connection.queue(*write);
        ++queued;
        if (ttl.integer() > 0) {
            connection.queue(Args{"PEXPIRE", key, std::to_string(ttl.integer())});
            ++queued;
        }
    }
    connection.queue(Args{"EXEC"});
    check_reply(connection.read());
    // A command refused while queued aborts the whole transaction; its own
    // refusal says more than EXECABORT.
    std::optional<RedisReply> refused;
    for (std::size_t i = 0; i < queued; ++i) {
        RedisReply reply = connection.read();
        if (reply.is(Kind::ServerError) && !refused) refused = std::move(reply);
    }
    RedisReply done = connection.read();
    if (done.is(Kind::ServerError) && refused) check_reply(*refused);
    check_reply(done);
    if (done.is(Kind::Nil))
        throw DbError::database(
            "The key was changed by another client while it was being written; nothing was written");
    if (const RedisReply* error = find_redis_error(done)) throw DbError::database(std::string(error->text()));
}

}  // namespace

void RedisDriver::insert_row(std::string_view database, std::string_view table, Json data) {
    RedisConnection connection = connect_redis(parse_db_index(database, 0));
    if (!data.is_object()) throw DbError::invalid_input("Expected JSON object");
    const auto key = data.find("key");
    if (key == data.end() || !key->is_string()) throw DbError::invalid_input("Missing 'key' field");
    const auto value = data.find("value");
    if (value == data.end()) throw DbError::invalid_input("Missing 'value' field");
    std::optional<Args> command = write_command(table, key->get<std::string>(), *value);
    if (!command) return;
    // A new string never replaces an existing key; collections are added to.
    if (table == "string") command->push_back("NX");
    check("", [&] {
        const RedisReply reply = check_reply(connection.command(*command));
        if (reply.is(Kind::Nil))
            throw DbError::database("A key named \"" + key->get<std::string>() + "\" already exists");
    });
}

void RedisDriver::update_row(std::string_view database, std::string_view table, Json primary_key, Json data) {
    RedisConnection connection = connect_redis(parse_db_index(database, 0));
    const std::string& key = primary_key_name(primary_key);
    if (!data.is_object()) throw DbError::invalid_input("Expected JSON object for data");
    const auto value = data.find("value");
    if (value == data.end()) throw DbError::invalid_input("Missing 'value' in data");
    std::optional<Args> command = write_command(table, key, *value);
    check("", [&] {
        if (table != "string") return replace_key(connection, key, command);
        // Only an existing key is rewritten, and it keeps its time to live.
        command->push_back("XX");
        command->push_back("KEEPTTL");
        if (check_reply(connection.command(*command)).is(Kind::Nil)) throw DbError::database(kNoRowMatched);
    });
}

void RedisDriver::delete_row(std::string_view database, std::string_view, Json primary_key) {
    RedisConnection connection = connect_redis(parse_db_index(database, 0));
    const std::string& key = primary_key_name(primary_key);
    check("", [&] {
        const RedisReply reply = check_reply(connection.command(Args{"DEL", key}));
        if (reply.is(Kind::Integer) && reply.integer() == 0) throw DbError::database(kNoRowMatched);
    });
}

}  // namespace qdb
