// Edits from a page write what the user changed and nothing else: bytes the
// page could not show, content another client wrote since, a key that only
// looks like the one picked. Everything is read back with the test's own client.
#include "db/error.hpp"
#include "raw_redis.hpp"
#include "redis_fixture.hpp"

using namespace qdb;
using namespace qdb::test;

namespace {

using Command = std::vector<std::string>;

// The shown text with `from` replaced by `to` (once), as a user edits a cell.
std::string edited(std::string shown, const std::string& from, const std::string& to) {
    const auto at = shown.find(from);
    if (at == std::string::npos) return "(" + from + " not in " + shown + ")";
    return shown.replace(at, from.size(), to);
}

}  // namespace

class RedisEditKept : public RedisServerTest {
protected:
    void SetUp() override {
        RedisServerTest::SetUp();
        if (m_db) m_raw.emplace(env_port("QDB_REDIS_PORT"), db().index());
    }
    std::string raw(const Command& command) { return m_raw->call(command); }
    void raw_all(const std::vector<Command>& commands) {
        for (const Command& command : commands) raw(command);
    }
    // The value cell of the row that shows `key` on the page of `table`, as the grid holds it.
    std::string page_value(const std::string& table, const std::string& key) {
        const QueryResult r = driver().get_rows(db().name(), table, 100, 0, {});
        for (std::size_t i = 0; i < r.rows.size(); ++i)
            if (r.rows[i][0] == key) return r.rows[i][1].get<std::string>();
        return "(no key)";
    }
    std::string update(const std::string& table, const std::string& key, const std::string& text) {
        return error_of([&] { driver().update_row(db().name(), table, pk(key), Json{{"value", text}}); });
    }
    std::string remove(const std::string& table, const std::string& key) {
        return error_of([&] { driver().delete_row(db().name(), table, pk(key)); });
    }

    std::optional<RawRedis> m_raw;
};

// The user changes one member; every member the page showed with U+FFFD
// keeps its stored bytes, field names and sorted-set members included.
TEST_F(RedisEditKept, BytesThatAreNotUtf8StayAsStored) {
    struct Case {
        std::string table, key;
        std::vector<Command> setup;
        std::string from, to;
        std::vector<std::pair<Command, std::string>> stored;
    };
    const Case cases[] = {
        {"hash", "h1", {{"HSET", "h1", "name", "alice", "blob", std::string("\x89PNG\xff\x00\x01", 7)}}, "alice", "bob",
         {{{"HGET", "h1", "blob"}, R"("\x89PNG\xff\x00\x01")"}, {{"HGET", "h1", "name"}, R"("bob")"}}},
        {"hash", "h2", {{"HSET", "h2", "f\xff", "v", "g", "x"}}, R"("x")", R"("y")",
         {{{"HGETALL", "h2"}, R"(["f\xff","v","g","y"])"}}},
        {"list", "l1", {{"RPUSH", "l1", "job1", "\xff\xfe", "job2"}}, "job1", "job1-edited",
         {{{"LRANGE", "l1", "0", "-1"}, R"(["job1-edited","\xff\xfe","job2"])"}}},
        {"set", "e1", {{"SADD", "e1", "a", "\xc3\x28"}}, R"("a")", R"("a","b")",
         {{{"SISMEMBER", "e1", "\xc3\x28"}, "1"}, {{"SCARD", "e1"}, "3"}}},
        {"zset", "z1", {{"ZADD", "z1", "1", "\xff", "2", "m"}}, "2.0", "3.0",
         {{{"ZRANGE", "z1", "0", "-1", "WITHSCORES"}, R"(["\xff","1","m","3"])"}}},
        // Sent back as shown: nothing changed, so nothing is lost.
        {"string", "s1", {{"SET", "s1", std::string("\xff\x00ok", 4)}}, "", "",
         {{{"GET", "s1"}, R"("\xff\x00ok")"}}},
    };
    for (const Case& c : cases) {
        raw_all(c.setup);
        EXPECT_EQ(update(c.table, c.key, edited(page_value(c.table, c.key), c.from, c.to)), "no error") << c.key;
        for (const auto& [command, bytes] : c.stored) EXPECT_EQ(raw(command), bytes) << c.key;
    }
}

// Members that show alike but hold other bytes are written back in their
// stored order; an edit that drops or merges one of them is refused.
TEST_F(RedisEditKept, MembersThatShowAlike) {
    const std::string refused = "Invalid input: Key 'l' holds bytes that are not UTF-8 and cannot be edited here";
    raw({"RPUSH", "l", "\xff", "\xfe", "x"});
    EXPECT_EQ(update("list", "l", edited(page_value("list", "l"), R"("x")", R"("y")")), "no error");
    EXPECT_EQ(raw({"LRANGE", "l", "0", "-1"}), R"(["\xff","\xfe","y"])");
    EXPECT_EQ(update("list", "l", edited(page_value("list", "l"), "\"\xEF\xBF\xBD\",", "")), refused);
    EXPECT_EQ(raw({"LRANGE", "l", "0", "-1"}), R"(["\xff","\xfe","y"])");

    // The page shows one field for the two; writing it back would drop the other.
    raw({"HSET", "h", "f\xff", "1", "f\xfe", "2", "g", "3"});
    EXPECT_EQ(update("hash", "h", edited(page_value("hash", "h"), R"("3")", R"("4")")),
              "Invalid input: Key 'h' holds bytes that are not UTF-8 and cannot be edited here");
    EXPECT_EQ(raw({"HGETALL", "h"}), R"(["f\xff","1","f\xfe","2","g","3"])");
}

// What another client wrote after the page was read is never overwritten or
// deleted from that page; as the refusal advises, once the page is read
// again the write goes through.
TEST_F(RedisEditKept, KeysChangedSinceThePageAreRefused) {
    struct Case {
        std::string table, key;
        std::vector<Command> setup, meanwhile;
        std::string from, to;  // an update; a delete when both are empty
        std::pair<Command, std::string> stored;
    };
    const Case cases[] = {
        {"list", "l", {{"RPUSH", "l", "job1", "job2"}}, {{"RPUSH", "l", "job3"}}, "job1", "job1-edited",
         {{"LRANGE", "l", "0", "-1"}, R"(["job1","job2","job3"])"}},
        {"hash", "h1", {{"HSET", "h1", "a", "1"}}, {{"HSET", "h1", "b", "2"}}, R"("1")", R"("one")",
         {{"HGETALL", "h1"}, R"(["a","1","b","2"])"}},
        {"hash", "h2", {{"HSET", "h2", "a", "1"}}, {{"DEL", "h2"}, {"RPUSH", "h2", "x"}}, R"("1")", R"("one")",
         {{"LRANGE", "h2", "0", "-1"}, R"(["x"])"}},
        {"hash", "h3", {{"HSET", "h3", "a", "1"}}, {{"DEL", "h3"}, {"SET", "h3", "text"}}, "", "",
         {{"GET", "h3"}, R"("text")"}},
        {"set", "e", {{"SADD", "e", "a", "b"}}, {{"SREM", "e", "b"}}, "", "", {{"SMEMBERS", "e"}, R"(["a"])"}},
        {"string", "s", {{"SET", "s", "old"}}, {{"SET", "s", "newer"}}, "old", "mine", {{"GET", "s"}, R"("newer")"}},
        {"zset", "z", {{"ZADD", "z", "1", "a"}}, {{"ZADD", "z", "5", "a"}}, "1.0", "2.0",
         {{"ZSCORE", "z", "a"}, R"("5")"}},
    };
    const std::string changed = "Database error: Key '%' changed since it was read; ";
    for (const Case& c : cases) {
        raw_all(c.setup);
        const std::string shown = page_value(c.table, c.key);
        raw_all(c.meanwhile);
        const bool deletes = c.from.empty();
        const std::string outcome = deletes ? remove(c.table, c.key) : update(c.table, c.key, edited(shown, c.from, c.to));
        EXPECT_EQ(outcome, edited(changed, "%", c.key) +
                               (deletes ? "reload the page and delete it again" : "reload the page and make the edit again"))
            << c.key;
        EXPECT_EQ(raw(c.stored.first), c.stored.second) << c.key;
    }

    // Read again, the page may be edited; so may it after its own writes, and
    // after another client wrote the same content in another order.
    EXPECT_EQ(update("list", "l", edited(page_value("list", "l"), "job3", "job4")), "no error");
    // A refused delete goes through once the page shows the key again, on
    // the page of the type it holds now.
    for (const auto& [table, key] : {std::pair{"set", "e"}, std::pair{"string", "h3"}}) {
        EXPECT_EQ(page_value(table, key).starts_with("(no key)"), false) << key;
        EXPECT_EQ(remove(table, key), "no error") << key;
        EXPECT_EQ(raw({"EXISTS", key}), "0") << key;
    }
    raw({"HSET", "o", "a", "1", "b", "2"});
    const std::string shown = page_value("hash", "o");
    EXPECT_EQ(update("hash", "o", edited(shown, R"("1")", R"("one")")), "no error");
    EXPECT_EQ(update("hash", "o", edited(edited(shown, R"("1")", R"("one")"), R"("2")", R"("two")")), "no error");
    raw_all({{"HDEL", "o", "a"}, {"HSET", "o", "a", "one"}});
    EXPECT_EQ(remove("hash", "o"), "no error");
    EXPECT_EQ(raw({"LRANGE", "l", "0", "-1"}), R"(["job1","job2","job4"])");
    EXPECT_EQ(raw({"EXISTS", "o"}), "0");
}

// An edit that names the value its cell showed when the user began it is
// checked against that, not against what later reads of the key saw: another
// tab's refresh, a driver that never served the page, a key now of another type.
// So the refusal does not send the user to reload: only the edit made again
// on the value now shown goes through.
TEST_F(RedisEditKept, EditsAreCheckedAgainstTheCellTheyWereMadeOn) {
    struct Case {
        std::string table, key;
        std::vector<Command> setup, meanwhile;
        std::string from, to;
        std::pair<Command, std::string> stored;
    };
    const Case cases[] = {
        {"hash", "h", {{"HSET", "h", "a", "1"}}, {{"HSET", "h", "b", "2"}}, R"("1")", R"("edited")",
         {{"HGETALL", "h"}, R"(["a","1","b","2"])"}},
        {"list", "l", {{"RPUSH", "l", "x"}}, {{"RPUSH", "l", "y"}}, "x", "x2", {{"LRANGE", "l", "0", "-1"}, R"(["x","y"])"}},
        {"set", "e", {{"SADD", "e", "a", "b"}}, {{"SREM", "e", "b"}}, "a", "c", {{"SMEMBERS", "e"}, R"(["a"])"}},
        {"zset", "z", {{"ZADD", "z", "1", "a"}}, {{"ZADD", "z", "5", "a"}}, "1.0", "2.0", {{"ZSCORE", "z", "a"}, R"("5")"}},
        {"string", "s", {{"SET", "s", "old"}}, {{"SET", "s", "newer"}}, "old", "mine", {{"GET", "s"}, R"("newer")"}},
        {"hash", "t", {{"HSET", "t", "a", "1"}}, {{"DEL", "t"}, {"RPUSH", "t", "x"}}, R"("1")", R"("one")",
         {{"LRANGE", "t", "0", "-1"}, R"(["x"])"}},
    };
    const auto update_from = [&](RedisDriver& d, const Case& c, const std::string& shown) {
        const Json data{{"value", edited(shown, c.from, c.to)}, {"asRead", {{"value", shown}}}};
        return error_of([&] { d.update_row(db().name(), c.table, pk(c.key), data); });
    };
    for (const Case& c : cases) {
        raw_all(c.setup);
        const std::string shown = page_value(c.table, c.key);
        raw_all(c.meanwhile);
        page_value(c.table, c.key);  // read again on the same driver
        RedisDriver fresh = RedisDriver::connect(plain_profile());
        for (RedisDriver* d : {&driver(), &fresh})
            EXPECT_EQ(update_from(*d, c, shown), "Database error: Key '" + c.key +
                                                     "' changed since it was read; discard the edit and make it again "
                                                     "on the value now shown")
                << c.key;
        EXPECT_EQ(raw(c.stored.first), c.stored.second) << c.key;
    }

    // The value as it is now passes, from a driver that never read it too, and
    // so does a hash whose fields the server now lists in another order.
    const std::string shown = page_value("hash", "h");
    RedisDriver fresh = RedisDriver::connect(plain_profile());
    EXPECT_EQ(update_from(fresh, cases[0], shown), "no error");
    EXPECT_EQ(raw({"HGETALL", "h"}), R"(["a","edited","b","2"])");
    raw_all({{"HSET", "o", "a", "1", "b", "2"}});
    const std::string o = page_value("hash", "o");
    raw_all({{"HDEL", "o", "a"}, {"HSET", "o", "a", "1"}});
    EXPECT_NE(page_value("hash", "o"), o);
    const Case reordered{"hash", "o", {}, {}, R"("2")", R"("two")", {}};
    EXPECT_EQ(update_from(driver(), reordered, o), "no error");
    EXPECT_EQ(raw({"HGETALL", "o"}), R"(["a","1","b","two"])");
}

// A name that is not UTF-8 shows with U+FFFD, like a name holding U+FFFD
// itself: a row reaches the key it was read from, or none when two show alike.
TEST_F(RedisEditKept, NamesThatShowAlike) {
    const std::string shown = "k\xEF\xBF\xBD";
    raw_all({{"SET", "k\xff", "a"}, {"SET", shown, "b"}});
    EXPECT_EQ(driver().get_rows(db().name(), "string", 10, 0, {}).rows.size(), 2u);
    const std::string refused =
        "Invalid input: Several keys show as '" + shown + "' (their names are not UTF-8); none of them can be edited or deleted here";
    EXPECT_EQ(remove("string", shown), refused);
    EXPECT_EQ(update("string", shown, "c"), refused);
    EXPECT_EQ(raw({"MGET", "k\xff", shown}), R"(["a","b"])");

    // The hash page shows only the hash; its row writes and deletes the hash.
    raw_all({{"DEL", "k\xff"}, {"HSET", "k\xff", "f", "v"}});
    EXPECT_EQ(update("hash", shown, edited(page_value("hash", shown), R"("v")", R"("w")")), "no error");
    EXPECT_EQ(raw({"HGETALL", "k\xff"}), R"(["f","w"])");
    EXPECT_EQ(remove("hash", shown), "no error");
    EXPECT_EQ(raw({"EXISTS", "k\xff"}), "0");
    EXPECT_EQ(raw({"GET", shown}), R"("b")");
}

// An infinite score shows as null; sent back so, it stays as stored.
TEST_F(RedisEditKept, InfiniteScoresStayAsStored) {
    raw({"ZADD", "z", "inf", "top", "-inf", "bottom", "1", "a"});
    const std::string shown = page_value("zset", "z");
    EXPECT_EQ(shown, R"([{"member":"bottom","score":null},{"member":"a","score":1.0},{"member":"top","score":null}])");
    EXPECT_EQ(update("zset", "z", edited(shown, "1.0", "2.0")), "no error");
    EXPECT_EQ(raw({"ZRANGE", "z", "0", "-1", "WITHSCORES"}), R"(["bottom","-inf","a","2","top","inf"])");
    // A member whose score is finite still needs a number.
    EXPECT_EQ(update("zset", "z", edited(page_value("zset", "z"), "2.0", "null")),
              R"(Invalid input: Sorted set value must be a JSON array of {"member", "score"} objects, or one such object)");
    EXPECT_EQ(raw({"ZSCORE", "z", "a"}), R"("2")");
}

// Before 6.0 SET knows no KEEPTTL: the time to live is set again in the
// same transaction, and the version is asked once.
TEST_F(RedisEditKept, StringUpdatesOnRedis5KeepTheTimeToLive) {
    raw({"SET", "s", "old", "PX", "1000000"});
    Redis5Relay relay(env_port("QDB_REDIS_PORT"));
    RedisDriver old_server = RedisDriver::connect(redis_profile(relay.port()));
    EXPECT_EQ(error_of([&] { old_server.update_row(db().name(), "string", pk("s"), Json{{"value", "new"}}); }),
              "no error");
    EXPECT_EQ(raw({"GET", "s"}), R"("new")");
    EXPECT_GT(std::stoll(raw({"PTTL", "s"})), 990'000);
    const std::vector<std::string> sent = relay.commands();
    EXPECT_EQ(std::count(sent.begin(), sent.end(), R"(["INFO","server"])"), 1);
    EXPECT_EQ(std::count_if(sent.begin(), sent.end(), [](const std::string& c) { return c.find("KEEPTTL") != std::string::npos; }), 0);
}
