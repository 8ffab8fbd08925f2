// Servers that refuse part of what the driver sends: a user or a server
// without MULTI, a user without TTL, a server at its client limit. Each refusal reaches the
// caller with the server's own words, and a refused edit writes nothing.
#include <chrono>
#include <thread>

#include "db/driver.hpp"
#include "db/error.hpp"
#include "launched_redis.hpp"
#include "raw_redis.hpp"
#include "redis_fixture.hpp"

using namespace qdb;
using namespace qdb::test;

namespace {

using Command = std::vector<std::string>;

// A key of every type, each with an expiry, as every refused edit must leave it.
const std::vector<Command> kKeys = {
    {"SET", "s", "old"}, {"HSET", "h", "a", "1"}, {"RPUSH", "l", "a", "b"}, {"SADD", "e", "a"}, {"ZADD", "z", "1", "a"},
};
const std::vector<std::pair<std::string, std::string>> kContent = {
    {"s", R"("old")"}, {"h", R"(["a","1"])"}, {"l", R"(["a","b"])"}, {"e", R"(["a"])"}, {"z", R"(["a","1"])"},
};

void write_keys(RawRedis& raw) {
    for (const Command& command : kKeys) {
        raw.call(command);
        raw.call({"EXPIRE", command[1], "1000"});
    }
}

std::string content_of(RawRedis& raw, const std::string& key) {
    const std::string type = raw.call({"TYPE", key});
    if (type == "string") return raw.call({"GET", key});
    if (type == "hash") return raw.call({"HGETALL", key});
    if (type == "list") return raw.call({"LRANGE", key, "0", "-1"});
    if (type == "set") return raw.call({"SMEMBERS", key});
    if (type == "zset") return raw.call({"ZRANGE", key, "0", "-1", "WITHSCORES"});
    return type;
}

// Every edit of a page row (an update of each type, a delete of a key the
// page served) fails with `refusal` and leaves every key as it was.
void expect_edits_write_nothing(RedisDriver& driver, const std::string& db, RawRedis& raw, const std::string& refusal) {
    const std::pair<std::string, std::pair<std::string, std::string>> edits[] = {
        {"string", {"s", "new"}},
        {"hash", {"h", R"({"b":"2"})"}},
        {"list", {"l", R"(["c"])"}},
        {"set", {"e", R"(["c"])"}},
        {"zset", {"z", R"([{"member":"c","score":2}])"}},
    };
    for (const auto& [table, edit] : edits) {
        const auto& [key, value] = edit;
        ASSERT_EQ(driver.get_rows(db, table, 100, 0, {}).rows.size(), 1u) << table;
        EXPECT_EQ(error_of([&] { driver.update_row(db, table, pk(key), Json{{"value", value}}); }).substr(0, refusal.size()),
                  refusal)
            << table;
        EXPECT_EQ(error_of([&] { driver.delete_row(db, table, pk(key)); }).substr(0, refusal.size()), refusal) << table;
    }
    for (const auto& [key, content] : kContent) {
        EXPECT_EQ(content_of(raw, key), content) << key;
        EXPECT_GT(std::stol(raw.call({"TTL", key})), 990) << key;
    }
    EXPECT_EQ(raw.call({"DBSIZE"}), "5");
}

}  // namespace

using RedisRefusals = RedisServerTest;

TEST_F(RedisRefusals, AUserWithoutMultiWritesNothing) {
    const std::string user = "qdb-no-multi-" + db().name();
    run("ACL SETUSER " + user + " on >pw ~* &* +@all -multi");
    RawRedis raw(env_port("QDB_REDIS_PORT"), db().index());
    write_keys(raw);
    RedisDriver limited = RedisDriver::connect(redis_profile(env_port("QDB_REDIS_PORT"), user, "pw"));
    expect_edits_write_nothing(limited, db().name(), raw,
                               "Database error: NOPERM this user has no permissions to run the 'multi' command");
    run("ACL DELUSER " + user);
}

// A user who may not run TTL pages every key with ttl -1, a key filtered by
// its name too: the refusals are the TTLs' own replies.
TEST_F(RedisRefusals, AUserWithoutTtlPagesWithoutExpiries) {
    const std::string user = "qdb-no-ttl-" + db().name();
    run("ACL SETUSER " + user + " on >pw ~* &* +@all -ttl");
    RawRedis raw(env_port("QDB_REDIS_PORT"), db().index());
    for (const std::string key : {"a", "b", "c"}) raw.call({"SET", key, "v-" + key, "EX", "1000"});
    RedisDriver limited = RedisDriver::connect(redis_profile(env_port("QDB_REDIS_PORT"), user, "pw"));
    EXPECT_EQ(limited.get_rows(db().name(), "string", 100, 0, {}).rows.text(),
              R"(["a","v-a",-1],["b","v-b",-1],["c","v-c",-1])");
    EXPECT_EQ(limited.get_rows(db().name(), "string", 100, 0, {{"and", "key", "eq", std::string("b")}}).rows.text(),
              R"(["b","v-b",-1])");
    run("ACL DELUSER " + user);
}

TEST(RedisRefusalsOwnServer, AServerWithoutMultiWritesNothing) {
    QDB_REQUIRE_REDIS();
    LaunchedRedis server({"--rename-command", "MULTI", ""});
    RawRedis raw(server.port(), 0);
    write_keys(raw);
    RedisDriver driver = RedisDriver::connect(redis_profile(server.port()));
    expect_edits_write_nothing(driver, "0", raw, "Database error: ERR unknown command 'MULTI'");
}

// A server at its client limit writes its refusal and closes the
// connection: that refusal is what the caller reads, not the closed line,
// and in the one form of a failed connection whatever the database number.
TEST(RedisRefusalsOwnServer, AServerAtItsClientLimitSaysSo) {
    QDB_REQUIRE_REDIS();
    LaunchedRedis server({});
    RawRedis held(server.port(), 0);
    ASSERT_EQ(held.call({"CONFIG", "SET", "maxclients", "1"}), "OK");
    const std::string limit = "ERR max number of clients reached";
    const std::string failed = "Database error: Redis connection failed: " + limit + " (" + limit + ")";
    for (const std::optional<std::string>& database : {std::optional<std::string>(), std::optional<std::string>("4")}) {
        const std::string db = database.value_or("0");
        for (const std::string password : {"", "pw"}) {
            RedisDriver driver = RedisDriver::connect(redis_profile(server.port(), "", password, database));
            const std::string calls[] = {
                error_of([&] { driver.ping(); }),
                error_of([&] { driver.execute_query("GET k", std::nullopt); }),
                error_of([&] { driver.list_databases(); }),
                error_of([&] { driver.list_tables(db); }),
                error_of([&] { driver.get_rows(db, "string", 10, 0, {}); }),
                error_of([&] { driver.update_row(db, "string", pk("k"), Json{{"value", "v"}}); }),
                error_of([&] { driver.insert_row(db, "string", Json{{"key", "k"}, {"value", "v"}}); }),
            };
            for (const std::string& error : calls)
                EXPECT_EQ(error, failed) << "db " << db << ", password '" << password << "'";
        }
    }
}

// A server that holds an edit's EXEC or write past the answer bound: the
// edit fails saying it may have been written, and it may be (a server that
// sleeps once the pause ends runs what it had taken) or not (one that drops
// the closed connection first).
TEST(RedisRefusalsOwnServer, AnEditHeldPastTheBoundSaysWhatIsKnown) {
    QDB_REQUIRE_REDIS();
    using namespace std::chrono_literals;
    LaunchedRedis server({"--enable-debug-command", "local"});
    RawRedis raw(server.port(), 0);
    set_answer_bound(300ms);
    RedisDriver driver = RedisDriver::connect(redis_profile(server.port()));
    set_answer_bound(30s);
    const std::string no_answer = "Database error: The server did not answer within 300 ms";
    const std::string may = "; the edit may have been written";
    struct Case {
        const char* what;
        bool sleep_after;   // the pause ends, then the server sleeps past the bound
        bool insert;
        std::string after;  // what GET k then answers
    };
    const Case cases[] = {
        {"update, EXEC held", false, false, R"("old")"},
        {"update, EXEC held, then run", true, false, R"("new")"},
        {"insert, SET held", false, true, "nil"},
        {"insert, SET held, then run", true, true, R"("new")"},
    };
    for (const Case& c : cases) {
        raw.call({"DEL", "k"});
        if (!c.insert) raw.call({"SET", "k", "old"});
        ASSERT_EQ(raw.call({"CLIENT", "PAUSE", "2000", "WRITE"}), "OK");
        std::thread unpause;
        if (c.sleep_after)
            unpause = std::thread([&] {
                std::this_thread::sleep_for(150ms);
                RawRedis other(server.port(), 0);
                other.call({"MULTI"});
                other.call({"CLIENT", "UNPAUSE"});
                other.call({"DEBUG", "SLEEP", "0.6"});
                other.call({"EXEC"});
            });
        const std::string error = error_of([&] {
            if (c.insert)
                driver.insert_row("0", "string", Json{{"key", "k"}, {"value", "new"}});
            else
                driver.update_row("0", "string", pk("k"), Json{{"value", "new"}});
        });
        if (unpause.joinable()) unpause.join();
        raw.call({"CLIENT", "UNPAUSE"});
        EXPECT_EQ(error, no_answer + may) << c.what;
        EXPECT_EQ(raw.call({"GET", "k"}), c.after) << c.what;
    }
}
