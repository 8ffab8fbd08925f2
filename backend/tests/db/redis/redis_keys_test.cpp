// Key paging against the plain server.
#include "redis_fixture.hpp"

using namespace qdb;
using namespace qdb::test;

namespace {

FilterCondition key_filter(std::string op, std::optional<std::string> value, std::string column = "key") {
    return {"and", std::move(column), std::move(op), std::move(value)};
}

std::string keys_of(const QueryResult& result) {
    std::string out;
    for (const Json& row : result.rows) out += row[0].get<std::string>() + " ";
    return out;
}

}  // namespace

using RedisKeys = RedisServerTest;

TEST_F(RedisKeys, ValuesOfEveryTypeWithTheirTimeToLive) {
    run("SET s 'a \"b\" é' EX 1000");
    run("SET n 42");
    run("HSET h f1 v1 f2 \"two\nlines\"");
    run("RPUSH l z a z");
    run("SADD e b a c");
    run("ZADD z 2.5 half 3 three 1 one");
    run("XADD stream * f v");

    const auto page = [&](std::string_view table) { return driver().get_rows(db().name(), table, 100, 0, {}); };
    const QueryResult strings = page("string");
    ASSERT_EQ(strings.rows.size(), 2u);
    EXPECT_EQ(strings.rows[0][0], "n");
    EXPECT_EQ(strings.rows[0][1], "42");
    EXPECT_EQ(strings.rows[0][2], -1);
    EXPECT_EQ(strings.rows[1][1], "a \"b\" é");
    EXPECT_GT(strings.rows[1][2].get<int>(), 990);
    EXPECT_EQ(dump_rows(page("hash")), R"([["h","{\"f1\":\"v1\",\"f2\":\"two\\nlines\"}",-1]])");
    EXPECT_EQ(dump_rows(page("list")), R"([["l","[\"z\",\"a\",\"z\"]",-1]])");
    EXPECT_EQ(dump_rows(page("set")), R"([["e","[\"a\",\"b\",\"c\"]",-1]])");
    EXPECT_EQ(dump_rows(page("zset")),
              R"([["z","[{\"member\":\"one\",\"score\":1.0},{\"member\":\"half\",\"score\":2.5},{\"member\":\"three\",\"score\":3.0}]",-1]])");
    // A type that is not one of the five is asked for, and shows no value.
    EXPECT_EQ(dump_rows(page("stream")), R"([["stream",null,-1]])");

    const QueryResult result = page("string");
    ASSERT_EQ(result.columns.size(), 3u);
    EXPECT_EQ(result.columns[0].name, "key");
    EXPECT_TRUE(result.columns[0].isPrimaryKey);
    EXPECT_EQ(result.columns[2].dataType, "Integer");
    EXPECT_EQ(result.affectedRows, 0u);
}

// Scores in the forms of the shared number writer: 1e20 and 0.00001 read as
// such once that writer gives the shortest forms.
TEST_F(RedisKeys, ZsetScoreForms) {
    run("ZADD z 3 a 2.5 b 1e20 c 0.00001 d inf e -inf f");
    EXPECT_EQ(dump_rows(driver().get_rows(db().name(), "zset", 100, 0, {})),
              R"([["z","[{\"member\":\"f\",\"score\":null},{\"member\":\"d\",\"score\":0.00001},)"
              R"({\"member\":\"b\",\"score\":2.5},{\"member\":\"a\",\"score\":3.0},)"
              R"({\"member\":\"c\",\"score\":1e20},{\"member\":\"e\",\"score\":null}]",-1]])");
}

// Pages are cut from all keys of the type, sorted: one after another they
// show every key once.
TEST_F(RedisKeys, ConsecutivePagesNeitherRepeatNorSkip) {
    run("EVAL \"for i = 1, 1000 do redis.call('SET', string.format('k%04d', i), 'v') redis.call('HSET', 'h' .. i, 'f', 'v') end\" 0");
    std::vector<std::string> seen;
    for (std::uint32_t offset = 0; offset < 1000; offset += 100) {
        const QueryResult page = driver().get_rows(db().name(), "string", 100, offset, {});
        ASSERT_EQ(page.rows.size(), 100u) << offset;
        for (const Json& row : page.rows) seen.push_back(row[0].get<std::string>());
    }
    ASSERT_EQ(seen.size(), 1000u);
    for (std::size_t i = 0; i < seen.size(); ++i) {
        const std::string number = std::to_string(i + 1);
        ASSERT_EQ(seen[i], "k" + std::string(4 - number.size(), '0') + number) << i;
    }
    EXPECT_TRUE(driver().get_rows(db().name(), "string", 100, 1000, {}).rows.empty());
    const QueryResult none = driver().get_rows(db().name(), "string", 0, 0, {});
    EXPECT_TRUE(none.rows.empty());
    EXPECT_EQ(none.columns.size(), 3u);
}

// "eq" matches its one key; "like" turns % and _ into * and ?, and every
// other character of the value matches only itself.
TEST_F(RedisKeys, KeyFilters) {
    for (const char* key : {"a*b", "axb", "a[b]", "a?b", "a\\b", "user1_x", "userABx", "zz"})
        driver().insert_row(db().name(), "string", Json{{"key", key}, {"value", "v"}});
    const std::string all = "a*b a?b a[b] a\\b axb user1_x userABx zz ";
    const std::pair<std::vector<FilterCondition>, std::string> cases[] = {
        {{}, all},
        {{key_filter("eq", "a*b")}, "a*b "},
        {{key_filter("eq", "a?b")}, "a?b "},
        {{key_filter("eq", "a[b]")}, "a[b] "},
        {{key_filter("eq", "a\\b")}, "a\\b "},
        {{key_filter("like", "a_b")}, "a*b a?b a\\b axb "},
        {{key_filter("like", "a[%")}, "a[b] "},
        {{key_filter("like", "user%_x")}, "user1_x userABx "},
        {{key_filter("like", "%*%")}, "a*b "},
        {{key_filter("neq", "zz")}, all},
        {{key_filter("eq", std::nullopt)}, all},
        {{key_filter("eq", "zz", "Key")}, all},
        {{key_filter("eq", "x", "value"), key_filter("eq", "zz"), key_filter("eq", "axb")}, "zz "},
    };
    for (const auto& [filters, keys] : cases) {
        const QueryResult result = driver().get_rows(db().name(), "string", 100, 0, filters);
        EXPECT_EQ(keys_of(result), keys) << (filters.empty() ? "" : filters.back().op + " " + filters.back().value.value_or("null"));
    }
}

TEST_F(RedisKeys, KeyNamesThatAreNotUtf8AndOtherDatabases) {
    run("EVAL \"redis.call('SET', 'bad' .. string.char(255), 'v')\" 0");
    EXPECT_EQ(dump_rows(driver().get_rows(db().name(), "string", 100, 0, {})), "[[\"bad\xef\xbf\xbd\",\"v\",-1]]");
    // An unreadable database name is database 0, where the test keys never are.
    EXPECT_EQ(driver().get_rows("abc", "string", 100, 0, {key_filter("eq", "bad\xef\xbf\xbd")}).rows.size(), 0u);
    EXPECT_EQ(driver().get_rows("+" + db().name(), "string", 100, 0, {}).rows.size(), 1u);
}

// The server is lost while the page's values are read: the page fails
// rather than show the keys not yet read as empty, and the next call finds
// the server gone.
TEST_F(RedisKeys, ALostConnectionFailsThePage) {
    run("SET a 1");
    run("SET b lost-here");
    run("SET c 3");
    run("HSET h f v");
    RecordingRelay relay(env_port("QDB_REDIS_PORT"), "lost-here");
    ConnectionConfig profile = plain_profile();
    profile.port = relay.port();
    RedisDriver driver = RedisDriver::connect(profile);
    EXPECT_EQ(error_of([&] { driver.get_rows(db().name(), "string", 100, 0, {}); }),
              "Database error: Connection closed by the server");
    EXPECT_NE(error_of([&] { driver.get_rows(db().name(), "hash", 100, 0, {}); }).find("Connection refused"),
              std::string::npos);
}

// Past the keys that are paged, a page says so rather than look like the end.
TEST_F(RedisKeys, PagesPastTheCapSaySo) {
    run("EVAL \"for i = 1, 100500 do redis.call('SET', 'k' .. i, 'v') end\" 0");
    EXPECT_EQ(driver().get_rows(db().name(), "string", 100, 99'900, {}).rows.size(), 100u);
    const std::string past = "Invalid input: Only the first 100,000 keys are paged; narrow the key filter to see the others";
    EXPECT_EQ(error_of([&] { driver().get_rows(db().name(), "string", 100, 100'000, {}); }), past);
    EXPECT_EQ(error_of([&] { driver().get_rows(db().name(), "string", 100, 100'300, {}); }), past);
    // A filter that keeps fewer keys pages to its real end.
    EXPECT_TRUE(driver().get_rows(db().name(), "string", 100, 100'300, {key_filter("like", "k1000%")}).rows.empty());
}

// A database larger than a million keys is looked at whole: a filter that
// names a key finds it wherever it lies, and a pattern finds all its keys.
TEST_F(RedisKeys, ALargeDatabaseIsLookedAtWhole) {
    run("DEBUG POPULATE 1200000 key");  // key:0 ... key:1199999, values value:0 ...
    for (const std::string number : {"0", "1", "42", "555555", "1199999"}) {
        const QueryResult found = driver().get_rows(db().name(), "string", 100, 0, {key_filter("eq", "key:" + number)});
        EXPECT_EQ(dump_rows(found), R"([["key:)" + number + R"(","value:)" + number + R"(",-1]])");
    }
    const std::vector<FilterCondition> key42{key_filter("eq", "key:42")};
    EXPECT_TRUE(driver().get_rows(db().name(), "string", 100, 1, key42).rows.empty());
    EXPECT_TRUE(driver().get_rows(db().name(), "hash", 100, 0, key42).rows.empty());
    EXPECT_TRUE(driver().get_rows(db().name(), "string", 100, 0, {key_filter("eq", "key:1200000")}).rows.empty());

    // key:5555, key:55550 to key:55559 and key:555500 to key:555599.
    const QueryResult pattern = driver().get_rows(db().name(), "string", 200, 0, {key_filter("like", "key:5555%")});
    ASSERT_EQ(pattern.rows.size(), 111u);
    EXPECT_EQ(pattern.rows[0][0], "key:5555");
    EXPECT_EQ(pattern.rows[110][0], "key:555599");
    EXPECT_EQ(driver().get_rows(db().name(), "string", 100, 0, {}).rows.size(), 100u);
}
