/*
 * Checks how Redis replies turn into JSON values, table rows and console results, without a
 * server. Most tests write a reply as raw protocol bytes, let reply_of parse them, pass the parsed
 * reply to one conversion and compare the resulting text exactly. The tests of field-value texts
 * and sorted-set scores start from plain strings instead, so no parser is involved there. No state
 * is shared between tests.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db/redis/redis_json.hpp"
#include "db/redis/resp_codec.hpp"

using namespace qdb;

namespace {

// Feeds all the bytes at once but takes only the first reply. Bytes that stop short of a whole
// reply throw, so a mistyped length in a test shows up as such rather than as a wrong conversion.
RedisReply reply_of(const std::string& bytes) {
    RespParser parser;
    parser.feed(bytes);
    auto reply = parser.next();
    if (!reply) throw std::runtime_error("incomplete test reply: " + bytes);
    return std::move(*reply);
}

// Flattens the columns so that one string comparison covers names, types, order and flags: a
// nullable String column named value gives "value:String? ", with the trailing space, and a
// primary key would add "*".
std::string columns_text(const QueryResult& result) {
    std::string out;
    for (const ColumnInfo& c : result.columns)
        out += c.name + ":" + c.dataType + (c.isNullable ? "?" : "") + (c.isPrimaryKey ? "*" : "") + " ";
    return out;
}

}  // namespace

TEST(RedisJson, RepliesAsJsonValues) {
    // A repeated map key keeps its first position but takes its last value: b=1, a=2, b=3 gives
    // {"b":3,"a":2}. Keys that are not strings are written with their type, as in "int(1)".
    const std::pair<std::string, std::string> cases[] = {
        {"$4\r\nabc\xff\r\n", "\"abc\xef\xbf\xbd\""},
        {":-7\r\n", "-7"},
        {"*3\r\n:1\r\n$-1\r\n+x\r\n", "[1,null,\"x\"]"},
        {"+OK\r\n", "\"OK\""},
        {"_\r\n", "null"},
        {"%2\r\n$1\r\na\r\n:1\r\n$1\r\na\r\n:2\r\n", "{\"a\":2}"},
        {"%3\r\n$1\r\nb\r\n:1\r\n$1\r\na\r\n:2\r\n$1\r\nb\r\n:3\r\n", "{\"b\":3,\"a\":2}"},
        {"%2\r\n:1\r\n+one\r\n+x\r\n*0\r\n", "{\"int(1)\":\"one\",\"x\":[]}"},
        {"%1\r\n$2\r\nk\xff\r\n:1\r\n", "{\"k\xef\xbf\xbd\":1}"},
        {",1.5\r\n", "\"double(1.5)\""},
        {"#t\r\n", "\"boolean(true)\""},
        {"~1\r\n+a\r\n", "\"set([simple-string(\\\"a\\\")])\""},
        {"-ERR bad\r\n", "\"Server error: `ERR: bad`\""},
    };
    // Comparing dumped text makes member order part of the check.
    for (const auto& [bytes, json] : cases) EXPECT_EQ(dump_json(redis_value_to_json(reply_of(bytes))), json) << bytes;
}

TEST(RedisJson, FieldValueTextsAsAnObject) {
    // The odd "b" at the end has no value and is dropped.
    EXPECT_EQ(dump_json(redis_pairs_to_json(std::vector<std::string>{"a", "1", "b"})), R"({"a":"1"})");
    EXPECT_EQ(dump_json(redis_pairs_to_json(std::vector<std::string>{})), "{}");
    EXPECT_EQ(dump_json(redis_pairs_to_json(std::vector<std::string>{"f", "1", "g", "2", "f", "3"})),
              R"({"f":"3","g":"2"})");
}

TEST(RedisJson, RowBuilders) {
    RowSet pairs;
    // The temporary reply lives until the end of the full expression, so its elements stay valid
    // throughout the call.
    redis_pair_rows(reply_of("*4\r\n$1\r\na\r\n$1\r\nx\r\n$1\r\nb\r\n$1\r\ny\r\n").elements(), pairs);
    EXPECT_EQ(pairs.text(), R"(["a","x"],["b","y"])");
    RowSet map;
    redis_map_rows(reply_of("%1\r\n$1\r\nk\r\n:1\r\n").elements(), map);
    EXPECT_EQ(map.text(), R"(["k",1])");
    RowSet values;
    redis_value_rows(reply_of("*3\r\n$-1\r\n:1\r\n$1\r\nx\r\n").elements(), values);
    EXPECT_EQ(values.text(), R"([null],[1],["x"])");
}

// How a console command's reply becomes columns and rows.
TEST(RedisJson, ConsoleReplyShapes) {
    struct Case {
        std::string bytes, columns, rows;
    };
    // Four elements pair up here as field and value, while three, or two that begin with a simple
    // string or an array, give one value per row. The j delimiter is needed where the expected
    // text itself contains )", which would end a plain raw string.
    const Case cases[] = {
        {"$-1\r\n", "result:String? ", "[null]"},
        {":42\r\n", "result:Integer ", "[42]"},
        {"$3\r\nab\xff\r\n", "result:String? ", "[\"ab\xef\xbf\xbd\"]"},
        {"+PONG\r\n", "result:String? ", R"(["PONG"])"},
        {"+OK\r\n", "result:String? ", R"(["OK"])"},
        {"*0\r\n", "value:String? ", ""},
        {"*4\r\n$1\r\na\r\n:1\r\n$-1\r\n+s\r\n", "field:String value:String? ", R"j(["a",1],[null,"s"])j"},
        {"*3\r\n$1\r\na\r\n$1\r\nb\r\n$1\r\nc\r\n", "value:String? ", R"j(["a"],["b"],["c"])j"},
        {"*2\r\n+OK\r\n:1\r\n", "value:String? ", R"j(["OK"],[1])j"},
        {"*2\r\n*1\r\n:1\r\n:2\r\n", "value:String? ", R"j([[1]],[2])j"},
        {"%2\r\n$6\r\nserver\r\n$5\r\nredis\r\n$5\r\nproto\r\n:3\r\n", "field:String value:String? ",
         R"j(["server","redis"],["proto",3])j"},
        {"~2\r\n:1\r\n:2\r\n", "result:String? ", R"j(["set([int(1), int(2)])"])j"},
        {",2.5\r\n", "result:String? ", R"j(["double(2.5)"])j"},
        {"#f\r\n", "result:String? ", R"j(["boolean(false)"])j"},
        {"(123\r\n", "result:String? ", R"j(["big-number(123)"])j"},
        {"=7\r\ntxt:a b\r\n", "result:String? ", R"j(["verbatim-string(Text,\"a b\")"])j"},
        {">2\r\n$10\r\ninvalidate\r\n*1\r\n$1\r\nk\r\n", "result:String? ",
         R"j(["push(Invalidate, [array([bulk-string('\"k\"')])])"])j"},
        {"|1\r\n+ttl\r\n:3\r\n$1\r\nv\r\n", "result:String? ", R"j(["attribute(bulk-string('\"v\"'))"])j"},
    };
    for (const auto& c : cases) {
        const QueryResult result = redis_reply_result(reply_of(c.bytes));
        EXPECT_EQ(columns_text(result), c.columns) << c.bytes;
        EXPECT_EQ(result.rows.text(), c.rows) << c.bytes;
    }
}

TEST(RedisJson, ErrorsAreFoundAtAnyDepth) {
    EXPECT_EQ(find_redis_error(reply_of("*2\r\n+OK\r\n:1\r\n")), nullptr);
    const std::string nested[] = {"-ERR top\r\n", "*2\r\n+OK\r\n-ERR top\r\n", "%1\r\n+k\r\n*1\r\n-ERR top\r\n",
                                  "~1\r\n!7\r\nERR top\r\n", "|1\r\n+a\r\n+b\r\n-ERR top\r\n",
                                  ">2\r\n+message\r\n-ERR top\r\n"};
    for (const auto& bytes : nested) {
        // The reply needs a name because the returned pointer refers into it and is read after the
        // call.
        const RedisReply reply = reply_of(bytes);
        const RedisReply* error = find_redis_error(reply);
        // Stops the test before a null pointer could be dereferenced below.
        ASSERT_NE(error, nullptr) << bytes;
        EXPECT_EQ(error->text(), "ERR top");
    }
}

// The scores of a sorted set as ZRANGE ... WITHSCORES writes them.
// (The forms 1e20 and 0.00001 come from the shared number writer.)
TEST(RedisJson, ZsetScores) {
    // Members and scores alternate. Infinite scores become null, the unreadable "x" becomes 0.0,
    // and "last", which has no score, is left out.
    const std::vector<std::string> texts{"a", "3", "b", "2.5", "c", "1e+20", "d", "1.0000000000000001e-05",
                                         "e", "inf", "f", "-inf", "g", "x", "h", "-0.5", "last"};
    EXPECT_EQ(redis_zset_entries_text(texts),
              R"([{"member":"a","score":3.0},{"member":"b","score":2.5},{"member":"c","score":1e20},)"
              R"({"member":"d","score":0.00001},{"member":"e","score":null},{"member":"f","score":null},)"
              R"({"member":"g","score":0.0},{"member":"h","score":-0.5}])");
}
