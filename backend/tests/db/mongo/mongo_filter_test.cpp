// Key filters, the grid's filter rows and the connection-text helpers.
#include <gtest/gtest.h>

#include "call_error.hpp"
#include "db/mongo/mongo_filter.hpp"
#include "mongo_test_util.hpp"

using namespace qdb;
using namespace qdb::mongo;
using namespace qdb::test;

namespace {

// Filter text is compared as canonical extended JSON, which spells out the kind of each value, so
// an ObjectId, a text and a number with the same digits give different expectations. These 24
// hexadecimal digits are the text form of a 12-byte ObjectId, which a filter row on "_id" turns
// into one.
constexpr const char* kHex = "0123456789abcdef01234567";

// A missing value stays std::nullopt, which is distinct from an empty text; operators such as
// is_not_null are built without one.
FilterCondition row(std::string column, std::string op, std::optional<std::string> value = std::nullopt,
                    std::string logic = "and") {
    // The braces fill FilterCondition with its logic first, unlike the parameter order above.
    // Three of the four are plain strings, so swapping them would still compile.
    return {std::move(logic), std::move(column), std::move(op), std::move(value)};
}

// The filter returned by rows_filter is a temporary that lives until the whole expression ends, so
// canonical can read it through the dereference and only the text leaves.
std::string filter_of(const std::vector<FilterCondition>& rows) { return canonical(*rows_filter(rows)); }

}  // namespace

TEST(MongoFilter, LikeToRegex) {
    // "%" becomes ".*" and "_" becomes ".", so "50%_off" needs at least one character between "50"
    // and "off". Regex metacharacters are escaped, and the anchors make the pattern cover the
    // whole text: an empty pattern matches only an empty text.
    const std::pair<const char*, const char*> cases[] = {
        {"50%_off", "^50.*.off$"}, {"a.b", "^a\\.b$"},     {"[x]", "^\\[x\\]$"},
        {"C:\\dir", "^C:\\\\dir$"}, {"", "^$"},             {"a%_b", "^a.*.b$"},
        {"1.5", "^1\\.5$"},        {"$()*+?^{|}", "^\\$\\(\\)\\*\\+\\?\\^\\{\\|\\}$"},
        {"é -/#", "^é -/#$"},
    };
    for (const auto& [pattern, regex] : cases) EXPECT_EQ(like_to_regex(pattern), regex) << pattern;
}

TEST(MongoFilter, PercentEncodeUserinfo) {
    // "%" must itself be encoded, or a URI parser would take it for the start of an escape.
    // Sub-delimiters such as "!" and "$" may stand in userinfo, and the bytes of "é" pass through
    // unchanged.
    const std::pair<const char*, const char*> cases[] = {
        {"a@b:c/d", "a%40b%3Ac%2Fd"}, {"x y", "x%20y"}, {"#%?[]", "%23%25%3F%5B%5D"},
        {"!$&'()*+,;=-._~", "!$&'()*+,;=-._~"}, {"é", "é"}, {"", ""},
    };
    for (const auto& [text, encoded] : cases) EXPECT_EQ(percent_encode_userinfo(text), encoded) << text;
}

TEST(MongoFilter, PrimaryKeyFilters) {
    // Members keep the order they were given: sorted keys would put "_id" before "a" in the last
    // case, as "_" sorts before lowercase letters.
    const std::pair<std::string, std::string> cases[] = {
        // A text key stays a text, even as 24 hexadecimal digits: the grid sends ObjectIds as {"$oid": ...}.
        {R"({"_id":"0123456789abcdef01234567"})", R"({ "_id" : "0123456789abcdef01234567" })"},
        {R"({"_id":"0123456789ABCDEF01234567"})", R"({ "_id" : "0123456789ABCDEF01234567" })"},
        {R"({"_id":{"$oid":"0123456789abcdef01234567"}})", R"({ "_id" : { "$oid" : "0123456789abcdef01234567" } })"},
        {R"({"_id":"0123456789abcdef0123456"})", R"({ "_id" : "0123456789abcdef0123456" })"},
        {R"({"_id":"0123456789abcdef0123456g"})", R"({ "_id" : "0123456789abcdef0123456g" })"},
        {R"({"_id":7})", R"({ "_id" : { "$numberLong" : "7" } })"},
        {R"({"code":"0123456789abcdef01234567"})", R"({ "code" : "0123456789abcdef01234567" })"},
        {R"({"a":1,"_id":"x"})", R"({ "a" : { "$numberLong" : "1" }, "_id" : "x" })"},
    };
    for (const auto& [key, filter] : cases) EXPECT_EQ(canonical(*primary_key_filter(Json::parse(key))), filter) << key;
    EXPECT_EQ(error_of([] { primary_key_filter(Json::parse("[1]")); }),
              "Invalid input: Expected JSON object for primary key");
    EXPECT_EQ(error_of([] { primary_key_filter(Json("abc")); }), "Invalid input: Expected JSON object for primary key");
    // An empty MongoDB filter matches every document, so a key without members has to be an error.
    EXPECT_EQ(error_of([] { primary_key_filter(Json::object()); }), "Invalid input: Primary key filter is empty");
}

TEST(MongoFilter, OneConditionPerOperator) {
    // A row carries only text, so 24 hexadecimal digits on "_id" become an ObjectId here, while
    // primary_key_filter keeps them a text. A missing value compares as "", and is_null ignores
    // the value it is given.
    const std::pair<FilterCondition, std::string> cases[] = {
        {row("name", "eq", "bo"), R"({ "name" : "bo" })"},
        {row("name", "eq"), R"({ "name" : "" })"},
        {row("_id", "eq", kHex), R"({ "_id" : { "$oid" : "0123456789abcdef01234567" } })"},
        {row("_id", "eq", "abc"), R"({ "_id" : "abc" })"},
        {row("name", "neq", "bo"), R"({ "name" : { "$ne" : "bo" } })"},
        {row("_id", "neq", kHex), R"({ "_id" : { "$ne" : { "$oid" : "0123456789abcdef01234567" } } })"},
        {row("age", "gt", "x"), R"({ "age" : { "$gt" : "x" } })"},
        {row("age", "gte", "x"), R"({ "age" : { "$gte" : "x" } })"},
        {row("age", "lt", "x"), R"({ "age" : { "$lt" : "x" } })"},
        {row("age", "lte", ""), R"({ "age" : { "$lte" : "" } })"},
        {row("name", "like", "a%_b"), R"({ "name" : { "$regex" : "^a.*.b$", "$options" : "i" } })"},
        {row("name", "not_like", "1.5"),
         R"({ "name" : { "$not" : { "$regex" : "^1\\.5$", "$options" : "i" } } })"},
        {row("name", "is_null", "ignored"), R"({ "name" : { "$eq" : null } })"},
        {row("name", "is_not_null"), R"({ "name" : { "$ne" : null } })"},
        {row("a.b", "eq", "x"), R"({ "a.b" : "x" })"},
    };
    for (const auto& [filter, expected] : cases) EXPECT_EQ(filter_of({filter}), expected) << filter.op;
}

// A value that is wholly a JSON number matches numeric fields as that number too.
TEST(MongoFilter, NumberTextsAlsoCompareAsNumbers) {
    // MongoDB's range operators compare only values of like type, hence an $or of a text and a
    // number comparison; eq and neq list both forms in $in and $nin. Integers within 64 signed
    // bits become $numberLong: -9223372036854775808 just fits, while 9223372036854775808 is one
    // too many and becomes a double, as do texts with a fraction or exponent.
    const std::pair<FilterCondition, std::string> cases[] = {
        {row("age", "eq", "30"), R"({ "age" : { "$in" : [ "30", { "$numberLong" : "30" } ] } })"},
        {row("age", "neq", "30"), R"({ "age" : { "$nin" : [ "30", { "$numberLong" : "30" } ] } })"},
        {row("age", "gt", "30"),
         R"({ "$or" : [ { "age" : { "$gt" : "30" } }, { "age" : { "$gt" : { "$numberLong" : "30" } } } ] })"},
        {row("age", "gte", "-1.5"),
         R"({ "$or" : [ { "age" : { "$gte" : "-1.5" } }, { "age" : { "$gte" : { "$numberDouble" : "-1.5" } } } ] })"},
        {row("age", "lt", "2e3"),
         R"({ "$or" : [ { "age" : { "$lt" : "2e3" } }, { "age" : { "$lt" : { "$numberDouble" : "2000.0" } } } ] })"},
        {row("age", "lte", "9223372036854775808"),
         R"({ "$or" : [ { "age" : { "$lte" : "9223372036854775808" } }, )"
         R"({ "age" : { "$lte" : { "$numberDouble" : "9223372036854775808.0" } } } ] })"},
        {row("age", "eq", "-9223372036854775808"),
         R"({ "age" : { "$in" : [ "-9223372036854775808", { "$numberLong" : "-9223372036854775808" } ] } })"},
        // Not wholly a number: compared as text only.
        {row("age", "gt", " 30"), R"({ "age" : { "$gt" : " 30" } })"},
        {row("age", "gt", "30 "), R"({ "age" : { "$gt" : "30 " } })"},
        {row("age", "eq", "+30"), R"({ "age" : "+30" })"},
        {row("age", "eq", "030"), R"({ "age" : "030" })"},
        {row("age", "eq", "1."), R"({ "age" : "1." })"},
        {row("age", "eq", "NaN"), R"({ "age" : "NaN" })"},
        {row("age", "like", "30"), R"({ "age" : { "$regex" : "^30$", "$options" : "i" } })"},
        // 24 decimal digits on "_id" are an ObjectId, not a number.
        {row("_id", "eq", "012345678901234567890123"), R"({ "_id" : { "$oid" : "012345678901234567890123" } })"},
    };
    // Each row of this table has a value, so the dereference holds; the table of operators above
    // has rows without one and prints the operator instead.
    for (const auto& [filter, expected] : cases) EXPECT_EQ(filter_of({filter}), expected) << *filter.value;
}

TEST(MongoFilter, RowsJoinedByTheirLogic) {
    // The values end in "x" so that none reads as a number, which would add a second comparison to
    // each expected filter.
    const auto c1 = row("a", "eq", "1x", "or");  // the first row's logic is never read
    const auto c2 = row("b", "eq", "2x", "and");
    const auto c3 = row("c", "eq", "3x", "OR");
    // No rows give the empty filter, which matches every document.
    EXPECT_EQ(filter_of({}), "{ }");
    EXPECT_EQ(filter_of({c1}), R"({ "a" : "1x" })");
    EXPECT_EQ(filter_of({c1, c2}), R"({ "$and" : [ { "a" : "1x" }, { "b" : "2x" } ] })");
    // One "or" after the first row, in either case, makes the whole list a single flat $or.
    EXPECT_EQ(filter_of({c1, c2, c3}), R"({ "$or" : [ { "a" : "1x" }, { "b" : "2x" }, { "c" : "3x" } ] })");
    // The AND group first, then the alternatives.
    EXPECT_EQ(filter_of({c1, row("b", "eq", "2x", "or"), row("c", "eq", "3x", "and")}),
              R"({ "$or" : [ { "a" : "1x" }, { "c" : "3x" }, { "b" : "2x" } ] })");
    // The logic is compared whole, without trimming: " or" and "orr" are not "or", and both rows
    // join by $and without an error.
    EXPECT_EQ(filter_of({c1, row("b", "eq", "2x", " or"), row("c", "eq", "3x", "orr")}),
              R"({ "$and" : [ { "a" : "1x" }, { "b" : "2x" }, { "c" : "3x" } ] })");
}

TEST(MongoFilter, RefusedRows) {
    // Both rows are bad, and the error names the first: rows are checked in order.
    EXPECT_EQ(error_of([] { rows_filter({row("", "eq", "x"), row("a", "equals", "x")}); }),
              "Invalid input: Filter column name is empty");
    EXPECT_EQ(error_of([] { rows_filter({row("a", "eq", "x"), row("a", "equals", "x")}); }),
              "Invalid input: Unknown filter operator: equals");
    // The explicit length 3 keeps the zero byte; built from the literal alone, the name would end
    // at "a". BSON field names are zero-terminated, so such a name could not be stored whole.
    EXPECT_EQ(error_of([] { rows_filter({row(std::string("a\0b", 3), "eq", "x")}); }),
              "Invalid input: Filter column name contains illegal character '\\0'");
}
