// A page's value cells, written straight from the reply, read exactly as the
// JSON writer writes the same values: escapes, replaced bytes, order.
#include <gtest/gtest.h>

#include <algorithm>

#include "db/redis/redis_json.hpp"
#include "db/redis/redis_session.hpp"
#include "db/redis/resp_codec.hpp"

using namespace qdb;

namespace {

std::string bulk(const std::string& text) { return "$" + std::to_string(text.size()) + "\r\n" + text + "\r\n"; }

RedisReply array_of(const std::vector<std::string>& items) {
    std::string bytes = "*" + std::to_string(items.size()) + "\r\n";
    for (const std::string& item : items) bytes += bulk(item);
    RespParser parser;
    parser.feed(bytes);
    return *parser.next();
}

// The cell as the one JSON writer makes it of the collection's JSON value.
std::string written(const Json& collection) {
    std::string out;
    append_json_string(out, dump_json(collection));
    return out;
}

std::string cell(std::string_view table, const RedisReply& value, std::size_t room = 1 << 20) {
    RowSet rows;
    rows.begin_row();
    if (!redis::add_value_cell(rows, table, value, room)) return "refused";
    rows.end_row();
    const std::string text = rows.text();
    return text.substr(1, text.size() - 2);
}

const std::string kBad = "a\xff" "b";  // shown as a, U+FFFD, b

}  // namespace

TEST(RedisCells, CollectionsReadAsTheJsonWriterWritesThem) {
    const std::string hard = std::string("q\"b\\s/t\tn\nc\x01\x1f") + "é\x7f";
    struct Case {
        std::string table;
        std::vector<std::string> items;
        Json expected;
    };
    const Case cases[] = {
        {"list", {"b", "a", hard, "", kBad}, Json::array({"b", "a", hard, "", redis_lossy_text(kBad)})},
        {"list", {}, Json::array()},
        {"set", {"b", kBad, "a", "c"}, Json::array({"a", redis_lossy_text(kBad), "b", "c"})},
        {"set", {"member:3", "member:1", "mem", "member:20", "b", "membe"},
         Json::array({"b", "mem", "membe", "member:1", "member:20", "member:3"})},
        {"hash", {"f", hard, hard, "v", "x", "1", "y"}, Json{{"f", hard}, {hard, "v"}, {"x", "1"}}},
        // Fields shown alike: the first keeps its place and takes the last value.
        {"hash", {kBad, "1", "g", "2", "a\xfe" "b", "3"}, Json{{redis_lossy_text(kBad), "3"}, {"g", "2"}}},
        {"hash", {"f", "1", "g", "2", "f", "3"}, Json{{"f", "3"}, {"g", "2"}}},
        {"hash", {}, Json::object()},
    };
    for (const Case& c : cases) EXPECT_EQ(cell(c.table, array_of(c.items)), written(c.expected)) << c.table;

    const std::vector<std::string> zset{hard, "2.5", "m", "inf", kBad, "3", "n", "x"};
    const std::vector<std::string> shown{hard, "2.5", "m", "inf", redis_lossy_text(kBad), "3", "n", "x"};
    EXPECT_EQ(cell("zset", array_of(zset)), written(Json::parse(redis_zset_entries_text(shown))));
}

// Sets sorted as their bytes order them, whatever they share: long common
// prefixes, members that are prefixes of others or differ only in NUL bytes,
// runs of alike beginnings long enough to be told apart a few bytes at a time.
TEST(RedisCells, SetsAreSortedByTheirBytes) {
    const auto numbered = [](const std::string& prefix, int count) {
        std::vector<std::string> members;
        for (int i = 0; i < count; ++i) members.push_back(prefix + std::to_string(i * 7919 % count));
        return members;
    };
    std::vector<std::string> nuls;
    for (int i = 0; i < 60; ++i)
        nuls.push_back("ab" + std::string(static_cast<std::size_t>(i % 9), '\0') + (i % 2 ? "x" : "") +
                       std::string(static_cast<std::size_t>(i / 18), '\x01'));
    std::vector<std::string> prefixed = numbered("member:", 3000);
    prefixed.push_back("member:");
    std::vector<std::string> mixed = numbered("key:long-shared-part:", 500);
    for (const std::string& member : numbered("", 500)) mixed.push_back(member);
    mixed.insert(mixed.end(), {"", kBad, "a\xfe" "b", "key:long-shared-part", "\xff"});
    for (const std::vector<std::string>& members : {numbered("member:", 3000), numbered("", 3000), prefixed, nuls, mixed}) {
        std::vector<std::string> shown;
        for (const std::string& member : members) shown.push_back(redis_lossy_text(member));
        std::sort(shown.begin(), shown.end());
        Json expected = Json::array();
        for (const std::string& member : shown) expected.push_back(member);
        EXPECT_EQ(cell("set", array_of(members)), written(expected)) << members.front();
    }
}

TEST(RedisCells, StringsAndFallbacks) {
    RespParser parser;
    parser.feed(bulk(std::string("x\"\n\x02") + kBad) + "$-1\r\n*1\r\n*0\r\n:5\r\n");
    const RedisReply text = *parser.next(), nil = *parser.next(), nested = *parser.next(), integer = *parser.next();
    std::string expected;
    append_json_string(expected, std::string("x\"\n\x02") + kBad);
    EXPECT_EQ(cell("string", text), expected);
    EXPECT_EQ(cell("string", nil), "null");
    EXPECT_EQ(cell("hash", nested), R"("{}")");  // not a list of texts: a failed read
    EXPECT_EQ(cell("set", integer), R"("[]")");
    EXPECT_EQ(cell("stream", text), "null");

    // Integers among the elements (RESP3 servers, scripts) read as their decimal text.
    parser.feed("*3\r\n:12\r\n$1\r\na\r\n:-7\r\n");
    const RedisReply integers = *parser.next();
    EXPECT_EQ(cell("list", integers), written(Json::array({"12", "a", "-7"})));
    EXPECT_EQ(cell("set", integers), written(Json::array({"-7", "12", "a"})));
    EXPECT_EQ(cell("hash", integers), written(Json{{"12", "a"}}));
}

// A cell is refused when it would pass its room, escapes counted.
TEST(RedisCells, RoomCountsTheShownText) {
    const RedisReply controls = array_of({std::string(100, '\x01')});  // each byte is \\u0001 in the cell
    EXPECT_EQ(cell("list", controls, 700), "refused");
    EXPECT_NE(cell("list", controls, 800), "refused");
    RespParser parser;
    parser.feed(bulk(std::string(100, '"')));
    const RedisReply quotes = *parser.next();
    EXPECT_EQ(cell("string", quotes, 201), "refused");
    EXPECT_NE(cell("string", quotes, 202), "refused");
}
