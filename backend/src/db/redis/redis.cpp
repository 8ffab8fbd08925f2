// The Redis driver: connecting, the console, the catalogue and the refusals.
#include "db/redis/redis.hpp"

#include <algorithm>
#include <array>
#include <charconv>

#include "db/redis/redis_json.hpp"
#include "db/redis/redis_session.hpp"
#include "db/redis/redis_url.hpp"
#include "db/sql_helpers.hpp"

namespace qdb {

using namespace redis;

namespace {

constexpr std::array<std::string_view, 5> kRedisTypeNames = {"string", "hash", "list", "set", "zset"};

// The key-type probe walks the key space in pages of this hint, and gives
// a type up after this many pages (about 100,000 keys) without one.
constexpr std::string_view kProbeCount = "1000";
constexpr int kProbePages = 100;

constexpr std::uint8_t kDefaultDatabaseCount = 16;

// A connection string's own trailing "/<digits>" gives way to the profile's database.
std::string without_database_suffix(std::string url) {
    const auto slash = url.rfind('/');
    if (slash == std::string::npos || slash + 1 == url.size()) return url;
    for (std::size_t i = slash + 1; i < url.size(); ++i)
        if (url[i] < '0' || url[i] > '9') return url;
    url.erase(slash);
    return url;
}

std::optional<std::string> reply_text(const RedisReply& reply) {
    switch (reply.kind()) {
        case RedisReply::Kind::BulkString: return redis_lossy_text(reply.text());
        case RedisReply::Kind::SimpleString:
        case RedisReply::Kind::VerbatimString: return std::string(reply.text());
        case RedisReply::Kind::Okay: return "OK";
        case RedisReply::Kind::Integer: return std::to_string(reply.integer());
        default: return std::nullopt;
    }
}

// As the server compares subcommands and options: ASCII letters in any case.
bool equals_ignoring_ascii_case(std::string_view text, std::string_view upper) {
    return text.size() == upper.size() && std::equal(text.begin(), text.end(), upper.begin(), [](char a, char b) {
               return (a >= 'a' && a <= 'z' ? static_cast<char>(a - 'a' + 'A') : a) == b;
           });
}

// CLIENT REPLY OFF and SKIP: the server answers neither, nor (for OFF) anything after it.
bool stops_replies(const std::vector<std::string>& words) {
    if (words.size() != 3 || words[0] != "CLIENT" || !equals_ignoring_ascii_case(words[1], "REPLY")) return false;
    return equals_ignoring_ascii_case(words[2], "OFF") || equals_ignoring_ascii_case(words[2], "SKIP");
}

}  // namespace

std::uint64_t redis::scan_cursor(const RedisReply& reply) {
    if (reply.is(RedisReply::Kind::Integer)) return static_cast<std::uint64_t>(reply.integer());
    if (!reply.is(RedisReply::Kind::BulkString)) return 0;
    std::string_view text = reply.text();
    if (text.starts_with('+')) text.remove_prefix(1);
    std::uint64_t cursor = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), cursor);
    return ec == std::errc{} && end == text.data() + text.size() ? cursor : 0;
}

RedisDriver RedisDriver::connect(const ConnectionConfig& config, std::chrono::milliseconds setup_bound) {
    RedisDriver driver;
    driver.m_setup_bound = setup_bound;
    driver.m_interrupt = std::make_shared<RedisInterrupt>();
    driver.m_served = std::make_shared<ServedKeys>();
    driver.m_db_index = config.database ? parse_db_index(*config.database, 0) : 0;
    const std::string connection_string = config.connectionString
                                              ? std::string(trim_unicode_whitespace(*config.connectionString))
                                              : std::string();
    if (!connection_string.empty()) {
        driver.m_base_url = without_database_suffix(connection_string);
    } else {
        driver.m_base_url = "redis://" + config.host + ":" + std::to_string(config.port);
        driver.m_username = config.username;
        driver.m_password = config.password;
    }
    try {
        parse_redis_url(driver.m_base_url + "/" + std::to_string(driver.m_db_index));
    } catch (const RedisClientError& e) {
        throw DbError::database(std::string("Invalid Redis URL: ") + e.what());
    }
    return driver;
}

std::string build_redis_url(const RedisDriver& driver, std::string_view scheme, std::uint8_t db) {
    const std::string& base = driver.m_base_url;
    const auto separator = base.find("://");
    const std::string host = separator == std::string::npos ? base : base.substr(separator + 3);
    std::string url(scheme);
    url += "://";
    if (!driver.m_password.empty()) {
        url += percent_encode_redis_userinfo(driver.m_username) + ":" +
               percent_encode_redis_userinfo(driver.m_password) + "@";
    }
    return url + host + "/" + std::to_string(db);
}

RedisConnection RedisDriver::open_redis_connection(std::string_view scheme, std::uint8_t db) const {
    const RedisAddress address =
        check("", [&] { return parse_redis_url(build_redis_url(*this, scheme, db)); });
    try {
        RedisConnection connection = RedisConnection::open(address, m_setup_bound, m_interrupt);
        connection.set_answer_bound(m_answer_bound);
        return connection;
    } catch (const RedisDisconnected& e) {
        throw DbError::database(e.what());
    } catch (const RedisSetupRefused&) {
        throw;
    } catch (const RedisClientError& e) {
        throw connection_failed(e);
    }
}

void RedisDriver::interrupt() { m_interrupt->interrupt(); }

RedisConnection RedisDriver::connect_redis(std::uint8_t db) const {
    if (m_interrupt->interrupted()) throw DbError::database(kDisconnectedText);
    // An address that asks for TLS gets TLS only.
    if (is_tls_redis_url(m_base_url)) {
        try {
            return open_redis_connection("rediss", db);
        } catch (const RedisSetupRefused& e) {
            throw connection_failed(e);
        }
    }
    std::string plain;
    try {
        return open_redis_connection("redis", db);
    } catch (const RedisSetupRefused& e) {
        // A plain server answered and refused: TLS would not change its mind.
        throw connection_failed(e);
    } catch (const DbError& e) {
        if (m_interrupt->interrupted()) throw;
        plain = e.message();
    }
    std::string tls;
    try {
        return open_redis_connection("rediss", db);
    } catch (const RedisSetupRefused& e) {
        tls = connection_failed(e).message();
    } catch (const DbError& e) {
        tls = e.message();
    }
    throw DbError::database("Redis connection failed. Plain (redis://): " + plain + ". TLS (rediss://): " + tls);
}

void RedisDriver::ping() {
    RedisConnection connection = connect_redis(m_db_index);
    const Args ping{"PING"};
    const RedisReply reply = check("", [&] { return connection.command(ping, RedisAnswer::Anything); });
    check_reply(reply);
    const auto text = reply_text(reply);
    if (!text) throw DbError::database("The PING reply is not a text: " + reply_debug_text(reply));
    if (*text != "PONG") throw DbError::database("Unexpected PING response: " + *text);
}

std::vector<std::string> split_redis_command_line(std::string_view line) {
    const std::string_view text = trim_unicode_whitespace(line);
    std::vector<std::string> words;
    std::string word;
    bool in_single = false;
    bool in_double = false;
    for (const char c : text) {
        if ((c == ' ' || c == '\t' || c == '\n') && !in_single && !in_double) {
            if (!word.empty()) words.push_back(std::exchange(word, {}));
        } else if (c == '"' && !in_single) {
            in_double = !in_double;
        } else if (c == '\'' && !in_double) {
            in_single = !in_single;
        } else {
            word += c;
        }
    }
    if (!word.empty()) words.push_back(std::move(word));
    return words;
}

QueryResult RedisDriver::execute_query(std::string_view query, std::optional<std::string_view> database) {
    const std::uint8_t db =
        database && !database->empty() ? parse_db_index(*database, m_db_index) : m_db_index;
    RedisConnection connection = connect_redis(db);
    connection.set_answer_bound(std::nullopt);  // the user's command may block on purpose (BLPOP k 0)
    connection.set_one_reply_per_command(false);  // SUBSCRIBE a b answers twice; the first reply is shown
    const auto start = Clock::now();
    std::vector<std::string> words = split_redis_command_line(query);
    if (words.empty()) throw DbError::invalid_input("Empty Redis command");
    words.front() = to_upper_unicode(words.front());
    if (stops_replies(words))
        throw DbError::invalid_input(
            "CLIENT REPLY OFF and CLIENT REPLY SKIP stop the server's replies, and a query tab waits for one reply "
            "to each command: they are not sent");
    const RedisReply reply =
        check("Redis error: ", [&] { return connection.command(words, RedisAnswer::Anything); });
    const auto elapsed = Clock::now() - start;
    if (const RedisReply* error = find_redis_error(reply))
        throw DbError::database("Redis error: " + std::string(error->text()));
    QueryResult result = redis_reply_result(reply);
    result.executionTimeMs = whole_ms(elapsed);
    return result;
}

std::vector<std::string> RedisDriver::list_databases() {
    RedisConnection connection = connect_redis(0);
    std::uint8_t count = kDefaultDatabaseCount;
    // A reply of another shape (a refusal included) is a server that cannot
    // tell: the count falls back. A reply not read is no answer: the call fails.
    check("", [&] {
        const Args config_get{"CONFIG", "GET", "databases"};
        connection.queue(config_get, RedisAnswer::Anything);
        queue_closing_ping(connection);
        const RedisReply reply = connection.read();
        const bool shaped = (reply.is(RedisReply::Kind::Array) || reply.is(RedisReply::Kind::Map)) &&
                            reply.elements().size() >= 2 && reply.elements()[1].is(RedisReply::Kind::BulkString);
        if (shaped) count = parse_db_index(redis_lossy_text(reply.elements()[1].text()), kDefaultDatabaseCount);
        read_closing_ping(connection);
    });
    std::vector<std::string> names;
    for (unsigned i = 0; i < count; ++i) names.push_back(std::to_string(i));
    return names;
}

std::vector<TableInfo> RedisDriver::list_tables(std::string_view database) {
    RedisConnection connection = connect_redis(parse_db_index(database, 0));
    struct Probe {
        std::string_view type;
        std::uint64_t cursor = 0;
        bool open = true;  // neither found nor given up
        bool found = false;
    };
    std::vector<Probe> probes;
    for (std::string_view type : kRedisTypeNames) probes.push_back({type});

    // One page of every open type per round trip, until each has a key, has
    // come round to cursor 0 or has used up its pages. A reply not read
    // (the line lost, the bound passed, bytes outside the protocol) fails
    // the call: only a reply read may leave a type out.
    check("", [&] {
        for (int page = 0; page < kProbePages; ++page) {
            std::vector<Probe*> asked;
            for (Probe& p : probes) {
                if (!p.open) continue;
                const Args scan{"SCAN", std::to_string(p.cursor), "MATCH", "*",
                                "COUNT", std::string(kProbeCount), "TYPE", std::string(p.type)};
                // A reply of another shape leaves the type out.
                connection.queue(scan, RedisAnswer::Anything);
                asked.push_back(&p);
            }
            if (asked.empty()) break;
            queue_closing_ping(connection);
            for (Probe* p : asked) {
                const RedisReply reply = connection.read();
                const bool shaped = reply.is(RedisReply::Kind::Array) && reply.elements().size() >= 2;
                if (!shaped) {
                    p->open = false;
                    continue;
                }
                const RedisReply& keys = reply.elements()[1];
                p->found = keys.is(RedisReply::Kind::Array) && !keys.elements().empty();
                p->cursor = scan_cursor(reply.elements()[0]);
                p->open = !p->found && p->cursor != 0;
            }
            read_closing_ping(connection);
        }
    });

    std::vector<TableInfo> tables;
    const bool any = std::any_of(probes.begin(), probes.end(), [](const Probe& p) { return p.found; });
    for (const Probe& p : probes)
        if (p.found || !any) tables.push_back({std::string(p.type), "key_type", std::nullopt});
    return tables;
}

std::vector<ColumnInfo> RedisDriver::list_columns(std::string_view, std::string_view) {
    return {{"key", "String", false, true},
            {"value", "String", true, false},
            {"ttl", "Integer", false, false}};
}

std::vector<ForeignKeyInfo> RedisDriver::list_foreign_keys(std::string_view) { return {}; }

std::string RedisDriver::get_table_ddl(std::string_view, std::string_view) {
    throw DbError::invalid_input("DDL is not supported for Redis");
}

namespace {
[[noreturn]] void refuse_column_operation() {
    throw DbError::invalid_input("Redis does not support column operations");
}
}  // namespace

void RedisDriver::add_column(std::string_view, std::string_view, std::string_view, std::string_view, bool,
                             std::optional<std::string_view>) {
    refuse_column_operation();
}
void RedisDriver::drop_column(std::string_view, std::string_view, std::string_view) {
    refuse_column_operation();
}
void RedisDriver::rename_column(std::string_view, std::string_view, std::string_view, std::string_view) {
    refuse_column_operation();
}
void RedisDriver::modify_column(std::string_view, std::string_view, std::string_view, std::string_view, bool,
                                std::optional<std::string_view>) {
    refuse_column_operation();
}

}  // namespace qdb
