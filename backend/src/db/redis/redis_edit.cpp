// Key writes: insert, replace and delete one key per call.
#include <charconv>
#include <limits>
#include <map>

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

constexpr const char* kTtlRefusal =
    "The ttl cannot be changed here: a write keeps the key's expiry, and a new key has none; "
    "set it with EXPIRE or PERSIST in a query tab";

// A ttl cell as a number of seconds: a JSON integer, or the text of one as the grid sends what was typed.
std::optional<std::int64_t> ttl_seconds(const Json& cell) {
    if (cell.is_number_integer()) return cell.get<std::int64_t>();
    if (!cell.is_string()) return std::nullopt;
    const std::string& text = cell.get_ref<const std::string&>();
    std::int64_t seconds = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
    if (ec != std::errc{} || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return seconds;
}

// The ttl column is shown, never written: an edit that gives it another
// value than the row shows is refused, not written without it.
void require_ttl_as_shown(const Json& data, std::int64_t shown) {
    const auto ttl = data.find("ttl");
    if (ttl != data.end() && ttl_seconds(*ttl) != shown) throw DbError::invalid_input(kTtlRefusal);
}

// The ttl the row showed when the edit began, when the caller names it.
std::optional<std::int64_t> ttl_as_read(const Json& data) {
    const auto as_read = data.find("asRead");
    if (as_read == data.end() || !as_read->is_object()) return std::nullopt;
    const auto ttl = as_read->find("ttl");
    if (ttl == as_read->end()) return std::nullopt;
    return ttl_seconds(*ttl).value_or(std::numeric_limits<std::int64_t>::min());
}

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

std::string kept(StoredContent* stored, std::string text) {
    return stored ? stored->member(text) : text;
}

void add_zset_entry(Args& command, const Json& entry, bool strict, StoredContent* stored) {
    const auto member = entry.find("member");
    const auto score = entry.find("score");
    const bool member_ok = member != entry.end() && member->is_string();
    if (strict && !member_ok) throw DbError::invalid_input(kZsetValue);
    const std::string member_bytes = member_ok ? kept(stored, member->get<std::string>()) : std::string();
    std::optional<std::string> score_arg;
    if (score != entry.end()) {
        if (const auto digits = exact_number_text(*score)) {
            score_arg = std::string(*digits);  // the server reads the score itself
        } else if (score->is_number()) {
            score_arg = score_text(score->get<double>());
        } else if (score->is_null() && stored && member_ok) {
            score_arg = stored->infinite_score(member_bytes);  // shown as null
        }
    }
    if (!score_arg && strict) throw DbError::invalid_input(kZsetValue);
    command.push_back(score_arg.value_or("0"));
    command.push_back(member_bytes);
}

// The one command that writes `value` into `key` of type `table`; none when
// there is nothing to write (an empty collection). Input refusals throw.
// With `stored`, what the user left as the page showed it is written as the
// key holds it.
std::optional<Args> write_command(std::string_view table, const std::string& key, const Json& value,
                                  StoredContent* stored = nullptr) {
    if (table == "string") return Args{"SET", key, kept(stored, redis_write_text(value))};
    const bool known = table == "hash" || table == "list" || table == "set" || table == "zset";
    if (!known) throw DbError::invalid_input("Unsupported key type: " + std::string(table));
    const std::optional<Json> content = collection_json(value);
    Args command;
    if (table == "hash") {
        if (!content || !content->is_object()) throw DbError::invalid_input(kHashValue);
        command = {"HSET", key};
        for (const auto& [field, member] : content->items()) {
            std::string field_bytes = kept(stored, field);
            std::string text = redis_write_text(member);
            if (stored) text = stored->hash_value(field_bytes, std::move(text));
            command.push_back(std::move(field_bytes));
            command.push_back(std::move(text));
        }
    } else if (table == "list" || table == "set") {
        if (!content || !content->is_array())
            throw DbError::invalid_input(table == "list" ? kListValue : kSetValue);
        command = {table == "list" ? "RPUSH" : "SADD", key};
        for (const Json& element : *content) command.push_back(kept(stored, redis_write_text(element)));
    } else {
        command = {"ZADD", key};
        if (content && content->is_object()) {
            add_zset_entry(command, *content, false, stored);
        } else if (content && content->is_array()) {
            for (const Json& entry : *content) {
                if (!entry.is_object()) throw DbError::invalid_input(kZsetValue);
                add_zset_entry(command, entry, true, stored);
            }
        } else {
            throw DbError::invalid_input(kZsetValue);
        }
    }
    if (stored) stored->finish();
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

// The key a row shown as `shown` stands for: a name that is not UTF-8 is
// shown with U+FFFD, so two keys may show alike and neither is then picked.
std::string exact_key_name(const ServedKeys& served, std::uint8_t db, std::string_view table,
                           const std::string& shown) {
    const std::vector<std::string> names = served.names_shown_as(db, table, shown);
    if (names.size() > 1)
        throw DbError::invalid_input("Several keys show as '" + shown +
                                     "' (their names are not UTF-8); none of them can be edited or deleted here");
    return names.empty() ? shown : names.front();
}

// SET learnt KEEPTTL in Redis 6.0; a server that does not tell its version
// keeps the time to live the older way.
bool set_keeps_ttl(const RedisReply& info) {
    if (!info.is_text() && !info.is(Kind::VerbatimString)) return false;
    constexpr std::string_view kField = "redis_version:";
    const auto at = info.text().find(kField);
    if (at == std::string::npos) return false;
    const char* digits = info.text().data() + at + kField.size();
    int major = 0;
    const auto [end, ec] = std::from_chars(digits, info.text().data() + info.text().size(), major);
    return ec == std::errc{} && major >= 6;
}

// The key as a write finds it, read under WATCH: nothing changes it unseen
// between this look and the transaction that writes it.
struct Watched {
    std::string type;  // "none" when there is no such key
    std::int64_t pttl = -2;
    RedisReply content;  // as `value_command` of the type asked for reads it
    bool set_keeps_ttl = false;
};

Watched watch_key(RedisConnection& connection, std::string_view type, const std::string& key, bool ask_version) {
    const auto read = value_command(type, key);
    connection.queue(Args{"WATCH", key}, RedisAnswer::Ok);
    connection.queue(Args{"TYPE", key}, RedisAnswer::Type);
    connection.queue(Args{"PTTL", key}, RedisAnswer::Integer);
    if (read) connection.queue(*read, value_answer(type));
    if (ask_version) connection.queue(Args{"INFO", "server"}, RedisAnswer::Text);
    check_reply(connection.read());
    Watched now;
    now.type = check_reply(connection.read()).text();
    const RedisReply ttl = check_reply(connection.read());
    if (!ttl.is(Kind::Integer))
        throw DbError::database("PTTL did not answer a number: " + reply_debug_text(ttl));
    now.pttl = ttl.integer();
    if (read) now.content = connection.read();
    if (ask_version) now.set_keeps_ttl = set_keeps_ttl(connection.read());
    return now;
}

// Each refusal names what gets the write through: a page read again brings
// the key's new content to what a delete or a plain update is checked
// against, while an edit made on a cell keeps the value it began on however
// often the page is read, so only an edit made anew can pass.
enum class Retry { Update, Delete, Edit };

DbError changed_since_read(const std::string& key, Retry retry) {
    const char* advice = retry == Retry::Edit     ? "discard the edit and make it again on the value now shown"
                         : retry == Retry::Delete ? "reload the page and delete it again"
                                                  : "reload the page and make the edit again";
    return DbError::database("Key '" + redis_lossy_text(key) + "' changed since it was read; " + advice);
}

// A key that a page served is written only while it holds what that page
// showed: otherwise the write would destroy what the user never saw.
void require_unchanged(const ServedKeys& served, std::uint8_t db, std::string_view type, const std::string& key,
                       const Watched& now, Retry retry) {
    if (now.type == "none") throw DbError::database(kNoRowMatched);
    const std::optional<ServedKeys::Served> was = served.find(db, key);
    if (!was) return;
    const bool same = now.type == type && was->type == type && was->digest &&
                      content_digest(type, now.content) == was->digest;
    if (!same) throw changed_since_read(key, retry);
}

// The value cell the edit was made on, when the caller names it: data's
// "asRead" member holds what each edited cell showed when its edit began.
std::optional<Json> value_as_read(const Json& data) {
    const auto as_read = data.find("asRead");
    if (as_read == data.end() || !as_read->is_object()) return std::nullopt;
    const auto value = as_read->find("value");
    if (value == as_read->end()) return std::nullopt;
    return *value;
}

// Hash fields by name, in no particular order; none for a text that is no object.
std::optional<std::map<std::string, Json>> hash_members(std::string_view text) {
    const Json parsed = parse_json_exact(text, false);
    if (!parsed.is_object()) return std::nullopt;
    std::map<std::string, Json> members;
    for (const auto& [field, value] : parsed.items()) members[field] = value;
    return members;
}

// Whether `content` is what a key page shows as the value cell `shown`.
bool shows_as(std::string_view type, const RedisReply& content, const Json& shown) {
    if (type == "string") {
        if (!content.is(Kind::BulkString)) return shown.is_null();
        if (!shown.is_string()) return false;
        // Through the page's own writer, so that bytes that are not UTF-8 compare as shown.
        std::string now_text, shown_text;
        append_json_string(now_text, content.text());
        append_json_string(shown_text, shown.get_ref<const std::string&>());
        return now_text == shown_text;
    }
    const std::optional<std::string> now = collection_cell_text(type, content);
    if (!now || !shown.is_string()) return false;
    const std::string& text = shown.get_ref<const std::string&>();
    if (*now == text) return true;
    if (type != "hash") return false;
    // HGETALL lists the fields of an unchanged hash in whatever order its table holds them.
    const std::optional<std::map<std::string, Json>> members = hash_members(text);
    return members && members == hash_members(*now);
}

// An edit is written only while the key shows what its cell showed when the
// user began it, whatever other pages read since.
void require_as_read(std::string_view type, const std::string& key, const Watched& now, const Json& shown) {
    if (now.type == "none") throw DbError::database(kNoRowMatched);
    if (now.type != type || !shows_as(type, now.content, shown)) throw changed_since_read(key, Retry::Edit);
}

// Sends what is queued, the write last, and then reads its answers. Until
// the write has gone out whole the server cannot have made it; once it has,
// an answer not heard (the bound passed, the line lost, the connection
// closed by disconnect) leaves that unknown, and the failure says so. So
// does an answer not shown to be the write's own: a PING after the write
// takes no round trip more, and its PONG shows every reply before it in step.
template <class Read>
RedisReply sent_write(RedisConnection& connection, Read&& read) {
    queue_closing_ping(connection);
    connection.send();
    try {
        RedisReply answer = std::forward<Read>(read)();
        connection.read();
        return answer;
    } catch (const RedisSetupRefused&) {
        throw;  // turned away before anything was taken
    } catch (const RedisClientError& e) {
        throw DbError::database(std::string(e.what()) + "; the edit may have been written");
    }
}

// A command of a transaction and what it answers inside EXEC's reply.
struct Step {
    Args args;
    RedisAnswer answer;
};

// Runs `steps` in one MULTI ... EXEC and answers their replies; throws
// when the watched key changed meanwhile or a command was refused.
RedisReply exec(RedisConnection& connection, const std::vector<Step>& steps) {
    // Nothing goes out behind a MULTI the server has not taken: refused (an
    // ACL, a renamed command), it would leave every write outside the
    // transaction and its WATCH.
    check_reply(connection.command(Args{"MULTI"}, RedisAnswer::Ok));
    for (const Step& step : steps) connection.queue(step.args, RedisAnswer::Queued);
    connection.queue(Args{"EXEC"}, RedisAnswer::Transaction);
    // A command refused while queued aborts the whole transaction; its own
    // refusal says more than EXECABORT.
    std::optional<RedisReply> refused;
    RedisReply done = sent_write(connection, [&] {
        for (std::size_t i = 0; i < steps.size(); ++i) {
            RedisReply reply = connection.read();
            if (reply.is(Kind::ServerError) && !refused) refused = std::move(reply);
        }
        return connection.read();
    });
    if (done.is(Kind::ServerError) && refused) check_reply(*refused);
    check_reply(done);
    if (done.is(Kind::Nil))
        throw DbError::database(
            "The key was changed by another client while it was being written; nothing was written");
    if (const RedisReply* error = find_redis_error(done)) throw DbError::database(std::string(error->text()));
    const std::span<const RedisReply> replies = done.elements();
    if (replies.size() != steps.size())
        throw DbError::database("EXEC answered " + std::to_string(replies.size()) + " replies for " +
                                std::to_string(steps.size()) + " commands");
    for (std::size_t i = 0; i < steps.size(); ++i)
        if (!redis_answers(steps[i].answer, replies[i]))
            throw DbError::database(redis_wrong_answer_text(steps[i].args.front(), replies[i]));
    return done;
}

// Replaces the content of a key in one transaction, keeping its time to
// live; answers the content as written, read back in the same transaction.
RedisReply replace_key(RedisConnection& connection, std::string_view table, const std::string& key,
                       const Watched& now, const std::optional<Args>& write) {
    const bool string = table == "string";
    std::vector<Step> steps;
    if (!string) steps.push_back({Args{"DEL", key}, RedisAnswer::Integer});
    if (write) {
        steps.push_back({*write, string ? RedisAnswer::OkOrNil : RedisAnswer::Integer});
        if (string) steps.back().args.push_back("XX");
        if (string && now.set_keeps_ttl)
            steps.back().args.push_back("KEEPTTL");
        else if (now.pttl > 0)
            steps.push_back({Args{"PEXPIRE", key, std::to_string(now.pttl)}, RedisAnswer::Integer});
    }
    const auto read = *value_command(table, key);
    steps.push_back({Args(read.begin(), read.end()), value_answer(table)});
    const RedisReply done = exec(connection, steps);
    return done.elements().back();  // a copy of its own, past `done`
}

}  // namespace

void RedisDriver::insert_row(std::string_view database, std::string_view table, Json data) {
    RedisConnection connection = connect_redis(parse_db_index(database, 0));
    if (!data.is_object()) throw DbError::invalid_input("Expected JSON object");
    const auto key = data.find("key");
    if (key == data.end() || !key->is_string()) throw DbError::invalid_input("Missing 'key' field");
    const auto value = data.find("value");
    if (value == data.end()) throw DbError::invalid_input("Missing 'value' field");
    require_ttl_as_shown(data, -1);  // as the new key will show
    std::optional<Args> command = write_command(table, key->get<std::string>(), *value);
    if (!command) return;
    // A new string never replaces an existing key; collections are added to.
    if (table == "string") command->push_back("NX");
    check("", [&] {
        connection.queue(*command, table == "string" ? RedisAnswer::OkOrNil : RedisAnswer::Integer);
        const RedisReply reply = check_reply(sent_write(connection, [&] { return connection.read(); }));
        if (reply.is(Kind::Nil))
            throw DbError::database("A key named \"" + key->get<std::string>() + "\" already exists");
    });
}

void RedisDriver::update_row(std::string_view database, std::string_view table, Json primary_key, Json data) {
    const std::uint8_t db = parse_db_index(database, 0);
    RedisConnection connection = connect_redis(db);
    const std::string& shown = primary_key_name(primary_key);
    if (!data.is_object()) throw DbError::invalid_input("Expected JSON object for data");
    // Without what the row showed there is nothing to hold a ttl against: it is ignored.
    if (const std::optional<std::int64_t> ttl_shown = ttl_as_read(data)) require_ttl_as_shown(data, *ttl_shown);
    const auto value = data.find("value");
    if (value == data.end()) throw DbError::invalid_input("Missing 'value' in data");
    if (!value_command(table, shown)) throw DbError::invalid_input("Unsupported key type: " + std::string(table));
    const std::string key = exact_key_name(*m_served, db, table, shown);
    check("", [&] {
        const Watched now = watch_key(connection, table, key, table == "string");
        if (const std::optional<Json> as_read = value_as_read(data))
            require_as_read(table, key, now, *as_read);
        else
            require_unchanged(*m_served, db, table, key, now, Retry::Update);
        StoredContent stored(key, now.type == table ? table : std::string_view(), now.content);
        const std::optional<Args> write = write_command(table, key, *value, &stored);
        const RedisReply written = replace_key(connection, table, key, now, write);
        if (write)
            m_served->remember(db, key, redis_lossy_text(key), table, content_digest(table, written));
        else
            m_served->forget(db, key);
    });
}

void RedisDriver::delete_row(std::string_view database, std::string_view table, Json primary_key) {
    const std::uint8_t db = parse_db_index(database, 0);
    RedisConnection connection = connect_redis(db);
    const std::string key = exact_key_name(*m_served, db, table, primary_key_name(primary_key));
    check("", [&] {
        if (const std::optional<ServedKeys::Served> was = m_served->find(db, key)) {
            const Watched now = watch_key(connection, was->type, key, false);
            require_unchanged(*m_served, db, was->type, key, now, Retry::Delete);
            exec(connection, {{Args{"DEL", key}, RedisAnswer::Integer}});
        } else {
            connection.queue(Args{"DEL", key}, RedisAnswer::Integer);
            const RedisReply reply = check_reply(sent_write(connection, [&] { return connection.read(); }));
            if (reply.is(Kind::Integer) && reply.integer() == 0) throw DbError::database(kNoRowMatched);
        }
        m_served->forget(db, key);
    });
}

}  // namespace qdb
