// Key writes against the plain server.
#include <chrono>
#include <thread>

#include "db/error.hpp"
#include "redis_fixture.hpp"

using namespace qdb;
using namespace qdb::test;

namespace {

// Payload for insert_row. The value may be text or JSON of any kind, which lets one helper feed
// both the strings and the collections below.
Json row(const std::string& key, Json value) { return Json{{"key", key}, {"value", std::move(value)}}; }

}  // namespace

// Writes go through the driver's insert_row and update_row and are read back through get_rows, so
// the expected values stand in the form the grid shows, not in the raw form the server stores.
class RedisEdit : public RedisServerTest {
protected:
    // The value cell get_rows shows for the key, and its time to live.
    std::pair<Json, long> shown(const std::string& table, const std::string& key) {
        // An equality filter on the key leaves at most one row, so the page limit of 10 cannot
        // hide the key however many others the test made.
        const FilterCondition only{"and", "key", "eq", key};
        const QueryResult r = driver().get_rows(db().name(), table, 10, 0, {only});
        // -2 is what Redis's own TTL command answers for a key that does not exist; -1 stands for
        // a key without expiry. A test can thus tell "gone" from "never expires".
        if (r.rows.empty()) return {"(no key)", -2};
        // Columns come as key, value, ttl. The ttl must be a JSON number, since get<long> throws
        // on text or null.
        return {r.rows[0][1], r.rows[0][2].get<long>()};
    }
    Json value(const std::string& table, const std::string& key) { return shown(table, key).first; }
    void insert(const std::string& table, Json data) { driver().insert_row(db().name(), table, std::move(data)); }
    void update(const std::string& table, const std::string& key, Json data) {
        // The key to write is named by the primary key alone; the data carries only what is to
        // change.
        driver().update_row(db().name(), table, pk(key), std::move(data));
    }
};

TEST_F(RedisEdit, InsertStrings) {
    insert("string", row("n", 42));
    // A JSON null is stored as the four letters null; it neither deletes the key nor leaves an
    // empty string.
    insert("string", row("null", nullptr));
    insert("string", row("o", Json{{"a", 1}}));
    // Redis accepts the empty string as a key name, so an empty "key" must not be taken for a
    // missing one.
    insert("string", row("", "empty name"));
    EXPECT_EQ(value("string", "n"), "42");
    EXPECT_EQ(value("string", "null"), "null");
    EXPECT_EQ(value("string", "o"), R"({"a":1})");
    EXPECT_EQ(value("string", ""), "empty name");
}

// A new string never replaces a key of any type.
TEST_F(RedisEdit, InsertOverAnExistingKeyIsRefused) {
    run("SET s old");
    // A list is tried too because a plain SET replaces a key of whatever type, so a check that
    // looks only for strings would lose the list.
    run("RPUSH l x");
    EXPECT_EQ(error_of([&] { insert("string", row("s", "new")); }), "Database error: A key named \"s\" already exists");
    EXPECT_EQ(error_of([&] { insert("string", row("l", "new")); }), "Database error: A key named \"l\" already exists");
    EXPECT_EQ(value("string", "s"), "old");
    EXPECT_EQ(value("list", "l"), R"(["x"])");
}

// Collections come as the JSON text the grid shows (or as JSON itself);
// inserting adds to what is there.
TEST_F(RedisEdit, InsertCollections) {
    insert("list", row("l", R"(["a","b"])"));
    // The second insert appends in order. Elements that are not text are stored as their JSON
    // text: 1 becomes "1" and the object becomes {"x":true}, which is why its quotes are escaped
    // in the cell.
    insert("list", row("l", Json::array({"c", 1, Json{{"x", true}}})));
    EXPECT_EQ(value("list", "l"), R"(["a","b","c","1","{\"x\":true}"])");
    // The repeated y collapses in the set, and the cell lists members sorted: y, x, y and then z
    // read as x, y, z.
    insert("set", row("e", R"(["y","x","y"])"));
    insert("set", row("e", R"(["z"])"));
    EXPECT_EQ(value("set", "e"), R"(["x","y","z"])");
    insert("hash", row("h", R"({"f":"1","g":2})"));
    // Fields merge one by one: f is overwritten, g keeps its "2" from the first insert, and k
    // takes the text null.
    insert("hash", row("h", Json{{"f", "one"}, {"k", nullptr}}));
    EXPECT_EQ(value("hash", "h"), R"({"f":"one","g":"2","k":"null"})");
    insert("zset", row("z", R"([{"member":"a","score":1.5},{"member":"b","score":2}])"));
    // A lone object counts as an array of one entry.
    insert("zset", row("z", Json{{"member", "c"}, {"score", 0.25}}));
    insert("zset", row("z", Json{{"member", "d"}}));  // no score: 0
    insert("zset", row("z", Json{{"score", "3"}}));   // no member: the empty one, score 0
    // Entries are ordered by score and then by member, so of the two at score 0 the empty member
    // comes before d. Whole scores are shown with a decimal point, 2 as 2.0.
    EXPECT_EQ(value("zset", "z"),
              R"([{"member":"","score":0.0},{"member":"d","score":0.0},{"member":"c","score":0.25},)"
              R"({"member":"a","score":1.5},{"member":"b","score":2.0}])");
    // Empty collections write nothing and make no key.
    insert("hash", row("empty", Json::object()));
    // RPUSH and its like are errors without at least one element, so an empty collection has to
    // succeed without sending a write.
    insert("list", row("empty", "[]"));
    EXPECT_EQ(dump_rows(run("EXISTS empty")), "[[0]]");
}

// Numbers no double holds, read as the bridge reads arguments (or in the
// text of a collection), are written as their digits; a score is the
// server's double of them.
TEST_F(RedisEdit, ExactNumbersAreWrittenAsTheirDigits) {
    // A double would keep only about 17 significant digits of this number and change the rest.
    insert("string", row("s", parse_json_exact("12345678901234567890123456789")));
    EXPECT_EQ(value("string", "s"), "12345678901234567890123456789");
    // Here the number sits inside text, so the driver's own parsing of the cell must keep the
    // digits too, also within the nested array that becomes the field's text.
    insert("hash", row("h", R"({"f":12345678901234567890123456789,"g":[0.12345678901234567890123]})"));
    EXPECT_EQ(value("hash", "h"), R"({"f":"12345678901234567890123456789","g":"[0.12345678901234567890123]"})");
    insert("list", row("l", parse_json_exact("[-0.12345678901234567890123]")));
    EXPECT_EQ(value("list", "l"), R"(["-0.12345678901234567890123"])");
    insert("zset", row("z", parse_json_exact(R"([{"member":"a","score":1.00000000000000000001}])")));
    insert("zset", row("z", parse_json_exact(R"({"member":"b","score":12345678901234567890123})")));
    // Scores are doubles on the server, so digits are lost here by design: 1.00000000000000000001
    // becomes 1.0, and b's 23 digits become 1.2345678901234568e22.
    EXPECT_EQ(value("zset", "z"), R"([{"member":"a","score":1.0},{"member":"b","score":1.2345678901234568e22}])");
}

TEST_F(RedisEdit, InputRefusals) {
    RedisDriver& d = driver();
    // The local name hides the fixture's db(), hence the this-> here.
    const std::string db = this->db().name();
    // The key exists so that the update cases fail on their payload and not because no key
    // matched.
    run("SET keep me");
    const std::pair<std::function<void()>, std::string> cases[] = {
        {[&] { d.insert_row(db, "string", Json::array()); }, "Invalid input: Expected JSON object"},
        {[&] { d.insert_row(db, "string", Json{{"key", 5}, {"value", 1}}); }, "Invalid input: Missing 'key' field"},
        {[&] { d.insert_row(db, "string", Json{{"key", "k"}}); }, "Invalid input: Missing 'value' field"},
        {[&] { d.insert_row(db, "hash", row("h", "not json")); }, "Invalid input: Hash value must be a JSON object"},
        {[&] { d.insert_row(db, "hash", row("h", "[1]")); }, "Invalid input: Hash value must be a JSON object"},
        {[&] { d.insert_row(db, "list", row("l", "hello")); }, "Invalid input: List value must be a JSON array"},
        {[&] { d.insert_row(db, "list", row("l", Json{{"a", 1}})); }, "Invalid input: List value must be a JSON array"},
        {[&] { d.insert_row(db, "set", row("e", "\"x\"")); }, "Invalid input: Set value must be a JSON array"},
        {[&] { d.insert_row(db, "zset", row("z", "5")); },
         R"(Invalid input: Sorted set value must be a JSON array of {"member", "score"} objects, or one such object)"},
        {[&] { d.insert_row(db, "zset", row("z", R"([{"member":"a","score":"1"}])")); },
         R"(Invalid input: Sorted set value must be a JSON array of {"member", "score"} objects, or one such object)"},
        {[&] { d.insert_row(db, "zset", row("z", R"([{"member":"a","score":null}])")); },
         R"(Invalid input: Sorted set value must be a JSON array of {"member", "score"} objects, or one such object)"},
        {[&] { d.insert_row(db, "stream", row("keep", "x")); }, "Invalid input: Unsupported key type: stream"},
        {[&] { d.update_row(db, "stream", pk("keep"), Json{{"value", "x"}}); }, "Invalid input: Unsupported key type: stream"},
        {[&] { d.update_row(db, "string", Json::array(), Json{{"value", 1}}); },
         "Invalid input: Expected JSON object for primary key"},
        {[&] { d.update_row(db, "string", Json{{"key", 5}}, Json{{"value", 1}}); },
         "Invalid input: Missing 'key' in primary key"},
        {[&] { d.update_row(db, "string", pk("keep"), "x"); }, "Invalid input: Expected JSON object for data"},
        {[&] { d.update_row(db, "string", pk("keep"), Json{{"ttl", 5}}); }, "Invalid input: Missing 'value' in data"},
        {[&] { d.delete_row(db, "string", Json{{"key", 5}}); }, "Invalid input: Missing 'key' in primary key"},
    };
    for (const auto& [call, error] : cases) EXPECT_EQ(error_of(call), error);
    EXPECT_EQ(value("string", "keep"), "me");
    // Still one key: no refused insert left a k, h, l, e or z behind.
    EXPECT_EQ(dump_rows(run("DBSIZE")), "[[1]]");
}

// The grid's round trip: the shown text, edited, written back, replaces the
// key's whole content and keeps its time to live.
TEST_F(RedisEdit, UpdateReplacesTheWholeValueAndKeepsTheTimeToLive) {
    run("SET s old EX 1000");
    run("HSET h a 1 b 2");
    run("RPUSH l 1 2 3");
    run("SADD e 1 2 3");
    run("ZADD z 1 a 2 b");
    // The commands that fill collections take no expiry, so it is set afterwards, in contrast to
    // SET with EX.
    for (const char* key : {"h", "l", "e", "z"}) run(std::string("EXPIRE ") + key + " 1000");
    // The opposite case: a key without expiry must not gain one from an update.
    run("RPUSH forever x");

    const std::pair<std::string, std::pair<std::string, std::string>> cases[] = {
        {"string", {"s", "new"}},
        {"hash", {"h", R"({"a":"one","c":"3"})"}},
        {"list", {"l", R"(["x","y"])"}},
        {"set", {"e", R"(["q"])"}},
        {"zset", {"z", R"([{"member":"b","score":5.0},{"member":"c","score":1e3}])"}},
    };
    for (const auto& [table, edit] : cases) {
        const auto& [key, text] = edit;
        // The "key" inside the data differs from the primary key on purpose; it must neither
        // rename the key nor create another, as the EXISTS check below confirms.
        update(table, key, Json{{"key", "ignored"}, {"value", text}});
        const auto [cell, ttl] = shown(table, key);
        // Ten seconds of slack for a slow run. A lost expiry would show as -1 and fail here.
        EXPECT_GT(ttl, 990) << table;
        // Scores are written anew when shown, so 1e3 comes back as 1000.0 and the cell cannot
        // equal the text sent. Member a is gone because the update replaces and does not merge.
        if (table == "zset")
            EXPECT_EQ(cell, R"([{"member":"b","score":5.0},{"member":"c","score":1000.0}])");
        else
            EXPECT_EQ(cell, text) << table;
    }
    update("list", "forever", Json{{"value", R"(["y"])"}});
    EXPECT_EQ(shown("list", "forever").second, -1);
    EXPECT_EQ(dump_rows(run("EXISTS ignored")), "[[0]]");
    // An empty collection leaves no key.
    update("hash", "h", Json{{"value", "{}"}});
    // Redis keeps no empty collections, so replacing the content with nothing amounts to deleting
    // the key, and the update still counts as a success.
    EXPECT_EQ(dump_rows(run("EXISTS h")), "[[0]]");
}

// No edit sets an expiry: one that gives the ttl another value than the
// row showed as the grid sends it ("asRead") is refused and writes nothing;
// one that leaves it as shown writes, and without "asRead" a ttl is ignored.
TEST_F(RedisEdit, AnotherTtlIsRefusedNotDropped) {
    run("SET s old EX 1000");
    run("SET forever old");
    const std::string refused =
        "Invalid input: The ttl cannot be changed here: a write keeps the key's expiry, and a new key has none; "
        "set it with EXPIRE or PERSIST in a query tab";
    // Builds the row as the grid showed it. The ttl is compared with this copy and not with the
    // server's present value, so a fixed 1000 works however far the real one has run down.
    const auto as_read = [](Json ttl, Json value = "old") { return Json{{"value", std::move(value)}, {"ttl", std::move(ttl)}}; };
    // Refusals come first and the accepted writes last; the loop relies on that order. The update
    // that holds a ttl but no value expects the ttl refusal, so that check must come before the
    // one for a missing value. Text and number count as the same ttl: "1000" matches 1000.
    const std::pair<std::function<void()>, std::string> cases[] = {
        {[&] { insert("string", Json{{"key", "n"}, {"value", "v"}, {"ttl", 3600}}); }, refused},
        {[&] { insert("string", Json{{"key", "n"}, {"value", "v"}, {"ttl", "3600"}}); }, refused},
        {[&] { insert("list", Json{{"key", "n"}, {"value", "[1]"}, {"ttl", nullptr}}); }, refused},
        {[&] { update("string", "s", Json{{"ttl", "3600"}, {"asRead", {{"ttl", 1000}}}}); }, refused},
        {[&] { update("string", "s", Json{{"value", "new"}, {"ttl", "5"}, {"asRead", as_read(1000)}}); }, refused},
        {[&] { update("string", "forever", Json{{"value", "new"}, {"ttl", "60"}, {"asRead", as_read(-1)}}); }, refused},
        {[&] { update("string", "forever", Json{{"value", "new"}, {"ttl", nullptr}, {"asRead", as_read(-1)}}); },
         refused},
        // As the row shows it: written, the expiry kept.
        {[&] { insert("string", Json{{"key", "m"}, {"value", "v"}, {"ttl", "-1"}}); }, "no error"},
        {[&] { update("string", "forever", Json{{"value", "new"}, {"ttl", -1}}); }, "no error"},
        {[&] { update("string", "s", Json{{"value", "new"}, {"ttl", "1000"}, {"asRead", as_read(1000)}}); }, "no error"},
        {[&] { update("string", "s", Json{{"value", "new"}, {"ttl", 5}}); }, "no error"},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(error_of(cases[i].first), cases[i].second) << i;
        // With 11 cases this holds at i = 7, the first accepted one. It has just written only m,
        // so s, forever and n still show what the seven refusals left. Adding an accepted case
        // means changing the 4.
        if (i + 4 == std::size(cases)) {  // nothing written by the refusals
            EXPECT_EQ(shown("string", "s").first, "old");
            EXPECT_EQ(shown("string", "forever").first, "old");
            EXPECT_EQ(dump_rows(run("EXISTS n")), "[[0]]");
        }
    }
    EXPECT_EQ(shown("string", "m"), std::make_pair(Json("v"), -1L));
    EXPECT_EQ(shown("string", "forever"), std::make_pair(Json("new"), -1L));
    const auto [cell, ttl] = shown("string", "s");
    EXPECT_EQ(cell, "new");
    // The last write to s carried a ttl of 5; had it been applied, at most 5 would be left.
    EXPECT_GT(ttl, 990);
}

// A row's ttl, sent back unchanged without "asRead" once the key's time to
// live has ticked down, is no reason to refuse the edit.
TEST_F(RedisEdit, AnUnchangedTtlWithoutAsReadIsIgnored) {
    run("SET s old EX 1000");
    run("HSET h a 1");
    run("EXPIRE h 1000");
    const long ttl = shown("string", "s").second;
    // Longer than a second, so that a ttl counted in whole seconds no longer equals the one read
    // above.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    EXPECT_EQ(error_of([&] { update("string", "s", Json{{"value", "new"}, {"ttl", ttl}}); }), "no error");
    // A collection is tested beside the string because its content is deleted and written again,
    // which would drop the expiry unless it is restored.
    EXPECT_EQ(error_of([&] { update("hash", "h", Json{{"value", R"({"b":"2"})"}, {"ttl", ttl}}); }), "no error");
    EXPECT_EQ(value("string", "s"), "new");
    EXPECT_EQ(value("hash", "h"), R"({"b":"2"})");
    EXPECT_GT(shown("hash", "h").second, 990);
}

// Like the SQL drivers' "no row matched": a key that is not there is
// neither created by an update nor reported deleted.
TEST_F(RedisEdit, MissingKeysAreNotMatched) {
    const std::string no_key = std::string("Database error: ") + kNoRowMatched;
    // Each value is valid for its type, so the missing key is the only reason left to refuse.
    const std::pair<std::string, std::string> values[] = {
        {"string", "v"}, {"hash", R"({"a":"1"})"}, {"list", "[1]"}, {"set", "[1]"}, {"zset", R"({"member":"m","score":1})"}};
    for (const auto& [table, text] : values) {
        EXPECT_EQ(error_of([&] { update(table, "ghost", Json{{"value", text}}); }), no_key) << table;
        EXPECT_EQ(error_of([&] { driver().delete_row(db().name(), table, pk("ghost")); }), no_key) << table;
    }
    // RPUSH, HSET and the others create a missing key by themselves; an empty database shows that
    // no update got that far.
    EXPECT_EQ(dump_rows(run("DBSIZE")), "[[0]]");

    run("SADD e x");
    driver().delete_row(db().name(), "set", pk("e"));
    EXPECT_EQ(dump_rows(run("EXISTS e")), "[[0]]");
}

// The replacement is one transaction: when the server refuses the write,
// the deletion before it does not happen either.
TEST_F(RedisEdit, RefusedReplacementKeepsTheKey) {
    // ACL users belong to the whole server, not to one database, so the database's name is made
    // part of the user's name to keep it distinct.
    const std::string user = "qdb-no-rpush-" + db().name();
    // Everything but RPUSH is allowed, so the deletion alone would succeed. Only the transaction,
    // which Redis discards when a queued command is refused, keeps the list.
    run("ACL SETUSER " + user + " on >pw ~* &* +@all -rpush");
    run("RPUSH l a b");
    RedisDriver limited = RedisDriver::connect(redis_profile(env_port("QDB_REDIS_PORT"), user, "pw"));
    // The outcome is kept first, so that the user is removed from the server before anything is
    // compared.
    const std::string error = error_of([&] { limited.update_row(db().name(), "list", pk("l"), Json{{"value", R"(["c"])"}}); });
    run("ACL DELUSER " + user);
    EXPECT_EQ(error, "Database error: NOPERM this user has no permissions to run the 'rpush' command");
    // Read through the fixture's own driver, which does not depend on the deleted user.
    EXPECT_EQ(value("list", "l"), R"(["a","b"])");
}
