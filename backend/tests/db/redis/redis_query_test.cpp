// The console and the catalogue against the plain server.
#include <future>

#include "db/redis/redis_connection.hpp"
#include "db/redis/redis_json.hpp"
#include "db/redis/redis_url.hpp"
#include "redis_fixture.hpp"

using namespace qdb;
using namespace qdb::test;
using namespace std::chrono_literals;

namespace {

std::string columns_text(const QueryResult& result) {
    std::string out;
    for (const ColumnInfo& c : result.columns) out += c.name + ":" + c.dataType + (c.isNullable ? "?" : "") + " ";
    return out;
}

std::string table_names(const std::vector<TableInfo>& tables) {
    std::string out;
    for (const TableInfo& t : tables) out += t.name + (t.tableType == "key_type" && !t.rowCount ? " " : "(?) ");
    return out;
}

}  // namespace

using RedisQuery = RedisServerTest;

TEST_F(RedisQuery, ConsoleRepliesAsTables) {
    struct Case {
        std::string command, columns, rows;
    };
    const Case cases[] = {
        {"set \"my key\"   'a \"quoted\" value'", "result:String? ", R"([["OK"]])"},
        {"GET \"my key\"", "result:String? ", R"([["a \"quoted\" value"]])"},
        {"get missing", "result:String? ", "[[null]]"},
        {"incr counter", "result:Integer ", "[[1]]"},
        {"RPUSH four a b c d", "result:Integer ", "[[4]]"},
        {"LRANGE four 0 -1", "field:String value:String? ", R"([["a","b"],["c","d"]])"},
        {"RPUSH three a b c", "result:Integer ", "[[3]]"},
        {"LRANGE three 0 -1", "value:String? ", R"([["a"],["b"],["c"]])"},
        {"LRANGE none 0 -1", "value:String? ", "[]"},
        {"HSET h f1 v1 f2 2", "result:Integer ", "[[2]]"},
        {"HGETALL h", "field:String value:String? ", R"([["f1","v1"],["f2","2"]])"},
        {"EVAL \"return {1, 'x', {2}}\" 0", "value:String? ", R"([[1],["x"],[[2]]])"},
        {"EVAL \"return redis.status_reply('FINE')\" 0", "result:String? ", R"([["FINE"]])"},
        {"hello 3", "field:String value:String? ", ""},
    };
    for (const auto& c : cases) {
        const QueryResult result = run(c.command);
        EXPECT_EQ(columns_text(result), c.columns) << c.command;
        if (!c.rows.empty()) {
            EXPECT_EQ(dump_rows(result), c.rows) << c.command;
        }
        EXPECT_EQ(result.affectedRows, 0u);
    }
    EXPECT_NE(dump_rows(run("hello 3")).find(R"(["proto",3])"), std::string::npos);
}

TEST_F(RedisQuery, ConsoleErrors) {
    EXPECT_EQ(error_of([&] { run("   "); }), "Invalid input: Empty Redis command");
    EXPECT_EQ(error_of([&] { run("\"\""); }), "Invalid input: Empty Redis command");
    EXPECT_EQ(error_of([&] { run("GET"); }), "Database error: Redis error: ERR wrong number of arguments for 'get' command");
    run("SET s x");
    EXPECT_EQ(error_of([&] { run("LPUSH s y"); }),
              "Database error: Redis error: WRONGTYPE Operation against a key holding the wrong kind of value");
    // One failed element fails the whole reply.
    EXPECT_EQ(error_of([&] { run("EVAL \"return {1, redis.error_reply('ERR inner')}\" 0"); }),
              "Database error: Redis error: ERR inner");
    // A carriage return stays in the word it ends (the server shows it as a blank).
    EXPECT_EQ(error_of([&] { run("GET\r\nx"); }),
              "Database error: Redis error: ERR unknown command 'GET ', with args beginning with: 'x' ");
}

// A command after which the server answers nothing could only wait in a
// console that reads one reply per command: it is refused before it is sent.
TEST_F(RedisQuery, CommandsThatStopRepliesAreRefused) {
    const std::string refused =
        "Invalid input: CLIENT REPLY OFF and CLIENT REPLY SKIP stop the server's replies, and a query tab waits "
        "for one reply to each command: they are not sent";
    const std::pair<std::string, std::string> cases[] = {
        {"CLIENT REPLY OFF", refused},
        {"client reply skip", refused},
        {"  Client \"REPLY\" 'oFf'  ", refused},
        {"CLIENT 'reply' \"SKIP\"", refused},
        // The server answers these.
        {"CLIENT REPLY ON", "no error"},
        {"CLIENT REPLY OFF extra", "Database error: Redis error: ERR wrong number of arguments for 'client|reply' command"},
        {"CLIENT REPLYOFF", "Database error: Redis error: ERR unknown subcommand 'REPLYOFF'. Try CLIENT HELP."},
    };
    for (const auto& [command, expected] : cases) {
        // Sent, such a command would never return: its own driver is ended after a while.
        RedisDriver own = RedisDriver::connect(plain_profile());
        auto call = std::async(std::launch::async, [&] { return error_of([&] { own.execute_query(command, db().name()); }); });
        if (call.wait_for(5s) == std::future_status::timeout) own.interrupt();
        EXPECT_EQ(call.get(), expected) << command;
    }
}

TEST_F(RedisQuery, ConsoleDatabaseChoice) {
    run("SET where here");
    EXPECT_EQ(dump_rows(driver().execute_query("GET where", db().name())), R"([["here"]])");
    EXPECT_EQ(dump_rows(driver().execute_query("GET where", "+" + db().name())), R"([["here"]])");
    // The profile's own database (0) for an absent, empty or unreadable one.
    for (std::optional<std::string_view> other : {std::optional<std::string_view>{}, std::optional<std::string_view>{""},
                                                  std::optional<std::string_view>{"x"}, std::optional<std::string_view>{"999"}})
        EXPECT_NE(dump_rows(driver().execute_query("CLIENT INFO", other)).find(" db=0 "), std::string::npos);
}

// Every reply kind of RESP3, as the server sends it after HELLO 3, shaped
// as the console shapes it.
TEST_F(RedisQuery, Resp3ReplyKinds) {
    RedisAddress address = parse_redis_url("redis://127.0.0.1:" + env_or("QDB_REDIS_PORT") + "/0");
    RedisConnection connection = RedisConnection::open(address, 10s);
    connection.set_one_reply_per_command(false);  // as the console reads: a push comes besides its reply
    connection.command(std::vector<std::string>{"HELLO", "3"}, RedisAnswer::Anything);
    const std::pair<std::string, std::string> cases[] = {
        {"string", R"j([["Hello World"]])j"},
        {"integer", "[[12345]]"},
        {"double", R"j([["double(3.141)"]])j"},
        {"bignum", R"j([["big-number(1234567999999999999999999999999999999)"]])j"},
        {"null", "[[null]]"},
        {"array", "[[0],[1],[2]]"},
        {"set", R"j([["set([int(0), int(1), int(2)])"]])j"},
        {"map", R"j([[0,"boolean(false)"],[1,"boolean(true)"],[2,"boolean(false)"]])j"},
        {"attrib", R"j([["attribute(bulk-string('\"Some real reply following the attribute\"'))"]])j"},
        {"push", R"j([["push(Other(\"server-cpu-usage\"), [int(42)])"]])j"},
        {"verbatim", R"j([["verbatim-string(Text,\"This is a verbatim\\nstring\")"]])j"},
        {"true", R"j([["boolean(true)"]])j"},
        {"false", R"j([["boolean(false)"]])j"},
    };
    for (const auto& [type, rows] : cases) {
        connection.queue(std::vector<std::string>{"DEBUG", "PROTOCOL", type}, RedisAnswer::Anything);
        RedisReply reply = connection.read();
        if (type == "push") connection.read();  // the reply that follows the push
        EXPECT_EQ(dump_rows(redis_reply_result(reply)), rows) << type;
    }
    // A map keyed by values that are not strings, as an object.
    connection.queue(std::vector<std::string>{"DEBUG", "PROTOCOL", "map"}, RedisAnswer::Anything);
    EXPECT_EQ(dump_json(redis_value_to_json(connection.read())),
              R"j({"int(0)":"boolean(false)","int(1)":"boolean(true)","int(2)":"boolean(false)"})j");
}

TEST_F(RedisQuery, Databases) {
    const auto names = driver().list_databases();
    ASSERT_EQ(names.size(), 100u);  // the test servers have 100
    EXPECT_EQ(names.front(), "0");
    EXPECT_EQ(names.back(), "99");
    // A user that may not run CONFIG sees the default sixteen.
    RedisDriver acl = RedisDriver::connect(redis_profile(env_port("QDB_REDIS_AUTH_PORT"), env_or("QDB_REDIS_ACL_USER"),
                                                         env_or("QDB_REDIS_ACL_PASSWORD")));
    EXPECT_EQ(acl.list_databases().size(), 16u);
}

TEST_F(RedisQuery, KeyTypes) {
    EXPECT_EQ(table_names(driver().list_tables(db().name())), "string hash list set zset ");
    run("HSET h a 1");
    EXPECT_EQ(table_names(driver().list_tables(db().name())), "hash ");
    EXPECT_EQ(table_names(driver().list_tables("+" + db().name())), "hash ");
}

// One SCAN page of a database full of strings shows no other type: the
// probe walks on until it meets one.
TEST_F(RedisQuery, KeyTypesBehindManyKeysOfOneType) {
    run("EVAL \"for i = 1, 2000 do redis.call('SET', 's' .. i, 'v') end "
        "for i = 1, 20 do redis.call('HSET', 'h' .. i, 'f', 'v') redis.call('RPUSH', 'l' .. i, 'v') "
        "redis.call('SADD', 'e' .. i, 'v') redis.call('ZADD', 'z' .. i, 1, 'v') end\" 0");
    EXPECT_EQ(table_names(driver().list_tables(db().name())), "string hash list set zset ");
}
