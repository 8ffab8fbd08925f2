/*
 * These tests pin down how DynamoDB values become grid text and how edited JSON becomes DynamoDB
 * values again, without any server. Values enter as JSON text in DynamoDB's typed form, such as
 * {"N":"7"}, and results are compared as exact text, because digits, order and spelling are what
 * matter. Number handling is the thread through most of them: row text, write-back and filters
 * must agree on the same digits, also where a double can't hold them. The rest covers filter
 * logic, column flags and order, rows, and the text that describes a table.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <set>
#include <string>

#include "call_error.hpp"
#include "db/dynamodb/dynamodb_convert.hpp"
#include "db/dynamodb/dynamodb_session.hpp"
#include "db/error.hpp"

namespace qdb::dynamodb {
namespace {

// Starts from an empty string because the converter appends to what it is given and returns
// nothing.
std::string json_text(const char* attribute) {
    std::string out;
    append_attribute_json(out, Json::parse(attribute));
    return out;
}

using qdb::test::error_of;

TEST(DynamoDbAttributeToJson, EveryTypeAsRowText) {
    // Numbers in a list are bare, whereas the members of a number set stay quoted with their
    // digits untouched, as in "2.50". Map members keep their given order, b before a. Binary
    // values show only a placeholder, so their bytes can't be read back from a cell.
    const std::pair<const char*, const char*> cases[] = {
        {R"({"S":"x"})", R"("x")"},
        {R"({"S":"a\"b\n"})", R"("a\"b\n")"},
        {R"({"N":"7"})", "7"},
        {R"({"N":"-0"})", "0"},
        {R"({"N":"+5"})", "5"},
        {R"({"N":"-9223372036854775808"})", "-9223372036854775808"},
        {R"({"N":"1.50"})", "1.5"},
        {R"({"N":"1E+3"})", "1000.0"},
        {R"({"N":"0.00001"})", "0.00001"},
        {R"({"N":"1e20"})", "1e20"},
        {R"({"N":"-0.0"})", "-0.0"},
        // More digits than a double holds: the number's own digits.
        {R"({"N":"12345678901234567890123"})", "12345678901234567890123"},
        {R"({"N":"9223372036854775808"})", "9223372036854775808"},
        {R"({"N":"0.12345678901234567890"})", "0.1234567890123456789"},
        {R"({"N":"-1.2345678901234567890123E+40"})", "-1.2345678901234567890123e40"},
        {R"({"N":"1.00000000000000000000000000000000000001E-130"})",
         "1.00000000000000000000000000000000000001e-130"},
        {R"({"N":"0.000000000000000000001"})", "1e-21"},
        // Past any double: still the number, not null.
        {R"({"N":"1e400"})", "1e400"},
        {R"({"N":"-1E+400"})", "-1e400"},
        {R"({"N":"1e-400"})", "1e-400"},
        {R"({"N":"abc"})", R"("abc")"},
        {R"({"N":"inf"})", "null"},
        {R"({"N":"NaN"})", "null"},
        {R"({"BOOL":true})", "true"},
        {R"({"BOOL":false})", "false"},
        {R"({"NULL":true})", "null"},
        {R"({"L":[{"S":"a"},{"N":"1.5"},{"L":[]}]})", R"(["a",1.5,[]])"},
        {R"({"M":{"b":{"N":"1"},"a":{"NULL":true},"c":{"M":{"d":{"N":"123456789012345678901"}}}}})",
         R"({"b":1,"a":null,"c":{"d":123456789012345678901}})"},
        {R"({"SS":["a","b"]})", R"(["a","b"])"},
        {R"({"NS":["1","2.50"]})", R"(["1","2.50"])"},
        {R"({"B":"AAE="})", R"("[Binary]")"},
        {R"({"BS":["AAE="]})", R"("[Binary Set]")"},
        {R"({"X":"1"})", R"("Unknown")"},
        {R"({})", R"("Unknown")"},
    };
    for (const auto& [attribute, expected] : cases) EXPECT_EQ(json_text(attribute), expected) << attribute;
}

// The samples are already spelled as a cell spells them. A value like 1.50 would not fit here,
// because its cell reads 1.5 and the final zero is gone.
TEST(DynamoDbAttributeToJson, CellsReadBackAsTheSameNumber) {
    // A cell the grid sends back unchanged, read as the bridge reads arguments,
    // is written as the N it was read from: digits no double holds included.
    for (const char* n : {"7", "-3", "2.5", "1e-7", "9223372036854775807", "18446744073709551615",
                          "12345678901234567890123456789012345678", "-0.12345678901234567890123",
                          "1.0000000000000000000001", "9.9999999999999999999999999999999999999e125"}) {
        // The exact parser matters: an ordinary parse would turn a 38-digit number into a double
        // and lose digits before the write.
        const Json cell = parse_json_exact(json_text((std::string(R"({"N":")") + n + "\"}").c_str()));
        EXPECT_EQ(json_to_attribute(cell), Json({{"N", n}})) << n;
    }
}

// The JSON kind alone decides the type: "42" in quotes stays a string, and an array becomes a list
// even when it holds only strings, not a string set. 7 and 7.0 are kept apart, and the largest
// unsigned 64-bit integer passes without turning negative.
TEST(DynamoDbJsonToAttribute, EveryJsonKind) {
    const Json data = Json::parse(
        R"({"i":7,"f":7.0,"u":18446744073709551615,"neg":-3,"e":1e20,"s":"42","arr":["a","b"],"obj":{"n":null},"t":true,"z":null})");
    EXPECT_EQ(json_to_attribute_map(data), Json::parse(R"({
        "i":{"N":"7"},"f":{"N":"7.0"},"u":{"N":"18446744073709551615"},"neg":{"N":"-3"},"e":{"N":"1e20"},
        "s":{"S":"42"},"arr":{"L":[{"S":"a"},{"S":"b"}]},"obj":{"M":{"n":{"NULL":true}}},"t":{"BOOL":true},
        "z":{"NULL":true}})"));
}

// An item is a set of named attributes, so arrays, scalars and null are refused instead of being
// wrapped.
TEST(DynamoDbJsonToAttribute, OnlyObjectsMakeMaps) {
    for (const char* text : {"null", "[1]", "\"x\"", "3"})
        EXPECT_EQ(error_of([&] { json_to_attribute_map(Json::parse(text)); }), "Invalid input: Expected JSON object")
            << text;
}

// Numbers are compared as numbers only if the attribute is an N and the text parses whole: 10 is
// above 9, but the string "10" is below "9", since '1' sorts before '9'. " 5" has a leading blank,
// so it falls back to text, where '5' sorts after the blank and the result is 1.
TEST(DynamoDbFilterValue, Comparisons) {
    struct Case {
        const char* attribute;  // nullptr: missing
        const char* text;
        int expected;  // -1 less, 0 equal, 1 greater
    };
    const Case cases[] = {
        {R"({"N":"10"})", "9", 1},       {R"({"S":"10"})", "9", -1},       {R"({"N":"10"})", "abc", -1},
        {R"({"BOOL":true})", "true", 0}, {R"({"N":"5"})", "5.0", 0},       {R"({"N":"5"})", "NaN", 0},
        {R"({"N":"5"})", "-inf", 1},     {R"({"N":"5"})", "+5e0", 0},      {R"({"N":"5"})", " 5", 1},
        {R"({"N":"1.5"})", ".5", 1},     {nullptr, "a", -1},               {R"({"NULL":true})", "", 0},
        {R"({"S":"ab"})", "abc", -1},    {R"({"S":"\u00e9"})", "z", 1},    {R"({"N":"-0"})", "0", 0},
    };
    for (const Case& c : cases) {
        // filter_value takes a pointer, with nullptr for an attribute the item lacks, which is not
        // the same as one present with the NULL type. The parsed value is kept in a local so that
        // the pointer stays valid during the comparison.
        const Json attribute = c.attribute ? Json::parse(c.attribute) : Json();
        const auto order = compare_with_text(filter_value(c.attribute ? &attribute : nullptr), c.text);
        // Only the sign of the ordering counts, so it is reduced to -1, 0 or 1 to match the table.
        const int got = order < 0 ? -1 : order > 0 ? 1 : 0;
        EXPECT_EQ(got, c.expected) << (c.attribute ? c.attribute : "missing") << " vs " << c.text;
    }
}

// The filter sees what the grid shows: 1.50 is matched as 1.5, a list as its JSON text and NULL as
// empty text. An object with two type members has no single type and so reads Unknown.
TEST(DynamoDbFilterValue, Texts) {
    const std::pair<const char*, const char*> cases[] = {
        {R"({"S":"x y"})", "x y"}, {R"({"N":"1.50"})", "1.5"}, {R"({"NULL":true})", ""},
        {R"({"BOOL":false})", "false"}, {R"({"L":[{"S":"a"},{"N":"1"}]})", R"(["a",1])"},
        {R"({"B":"AA=="})", "[Binary]"}, {R"({"N":"12345678901234567890123"})", "12345678901234567890123"},
        // Values of no known shape: their cell reads Unknown, and so does the filter.
        {R"({"X":"1"})", "Unknown"}, {"{}", "Unknown"}, {R"({"S":"a","N":"1"})", "Unknown"}, {R"("S")", "Unknown"},
    };
    for (const auto& [attribute, text] : cases) {
        const Json value = Json::parse(attribute);
        EXPECT_EQ(filter_value(&value).text, text) << attribute;
    }
    EXPECT_EQ(filter_value(nullptr).text, "");
}

// The pattern must cover the whole text and case counts. % stands for any run, also an empty one,
// and _ for one character, not one byte, so the two bytes of \xc3\xa9 match a single _. A
// backslash has no special meaning.
TEST(DynamoDbLike, Patterns) {
    struct Case {
        const char* text;
        const char* pattern;
        bool expected;
    };
    // mississippi against m%s_s%p_ needs a second try: s_s fails at the first s, where "ssi"
    // follows, and matches later at "sis"; then % takes "sip" and p_ takes "pi".
    const Case cases[] = {
        {"abc", "a%c", true},   {"ac", "a%c", true},     {"abcd", "a%c", false},  {"abc", "a_c", true},
        {"ac", "a_c", false},   {"ABC", "abc", false},   {"100", "100%", true},   {"1000", "100%", true},
        {"", "%", true},        {"", "_", false},        {"", "", true},          {"a", "", false},
        {"a\\b", "a\\b", true}, {"axb", "a\\b", false},  {"\xc3\xa9", "_", true}, {"\xc3\xa9t\xc3\xa9", "_t_", true},
        {"abab", "%ab", true},  {"aab", "%%a_", true},   {"mississippi", "%iss%pi", true},
        {"mississippi", "m%s_s%p_", true}, {"mississippi", "m%s_s%q_", false},              {"xay", "%a%", true},    {"xy", "%a%", false},
    };
    for (const Case& c : cases) EXPECT_EQ(dynamodb_like(c.text, c.pattern), c.expected) << c.text << " ~ " << c.pattern;
}

// The text has no b, so a matcher that tried each way of sharing out the a's among the percent
// signs would practically never finish. Without the final b the same pattern matches.
TEST(DynamoDbLike, ManyPercentSignsStayFast) {
    const std::string text(20000, 'a');
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(dynamodb_like(text, "%a%a%a%a%a%a%a%a%a%a%a%a%a%a%a%a%a%a%a%a%b"));
    EXPECT_TRUE(dynamodb_like(text, "%a%a%a%a%a%a%a%a%a%a%a%a%a%a%a%a%a%a%a%a%"));
    // A steady clock isn't moved by changes to the system time. Five seconds is far more than a
    // matcher without that blow-up needs, so a slow machine still passes.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

// The value may be left out, as is_null and is_not_null need none.
FilterCondition cond(const char* logic, const char* column, const char* op, std::optional<std::string> value = {}) {
    return {logic, column, op, std::move(value)};
}

// eq and neq compare text while the ordering operators compare numbers, so for n = 5 "eq 5.0" is
// false although "gt 4.5" is true. A missing attribute acts as empty text: it equals a condition
// without a value and is less than "a". Operators are case-sensitive, and an unknown one matches
// nothing, so "EQ apple" is false even for apple.
TEST(DynamoDbItemFilters, OperatorsAndLogic) {
    const Json item = Json::parse(R"({"n":{"N":"5"},"s":{"S":"apple"},"z":{"NULL":true}})");
    struct Case {
        std::vector<FilterCondition> filters;
        bool expected;
    };
    // The last case tells the two readings of " or" apart. Taken as "or", it would give n = 5 and
    // (s = x or s = apple), which is true; taken as part of the AND chain, s = x must hold, so the
    // result is false. Unlike operators, the logic word ignores case. No filters at all let every
    // item through.
    const Case cases[] = {
        {{}, true},
        {{cond("and", "n", "eq", "5")}, true},
        {{cond("and", "n", "eq", "5.0")}, false},
        {{cond("and", "n", "neq", "5")}, false},
        {{cond("and", "n", "gt", "4.5")}, true},
        {{cond("and", "n", "lte", "5")}, true},
        {{cond("and", "n", "lt", "5")}, false},
        {{cond("and", "s", "like", "a%")}, true},
        {{cond("and", "s", "like", "A%")}, false},
        {{cond("and", "s", "not_like", "%le")}, false},
        {{cond("and", "missing", "eq")}, true},
        {{cond("and", "z", "eq", "")}, true},
        {{cond("and", "missing", "lt", "a")}, true},
        {{cond("and", "z", "is_null")}, true},
        {{cond("and", "missing", "is_null")}, true},
        {{cond("and", "z", "is_not_null")}, false},
        {{cond("and", "s", "is_not_null")}, true},
        {{cond("and", "s", "EQ", "apple")}, false},
        {{cond("and", "s", "contains", "apple")}, false},
        // A, B (or), C (or): A and (B or C).
        {{cond("and", "n", "eq", "5"), cond("or", "s", "eq", "x"), cond("OR", "s", "eq", "apple")}, true},
        {{cond("and", "n", "eq", "6"), cond("or", "s", "eq", "x"), cond("OR", "s", "eq", "apple")}, false},
        // A, B (or): A and B.
        {{cond("and", "n", "eq", "5"), cond("Or", "s", "eq", "x")}, false},
        {{cond("or", "n", "eq", "5"), cond("and", "s", "eq", "apple")}, true},
        // "or" with blanks joins the AND chain.
        {{cond("and", "n", "eq", "5"), cond(" or", "s", "eq", "x"), cond("or", "s", "eq", "apple")}, false},
    };
    // The index stands in for the filters in a failure message.
    for (std::size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(item_matches_filters(cases[i].filters, item), cases[i].expected) << "case " << i;
}

// Key flags come from a map of attribute name to key role, built first and then handed to the
// functions that make columns.
TEST(DynamoDbColumns, KeyFlags) {
    const KeyTypeMap keys = key_type_map(Json::parse(
        R"([{"AttributeName":"pk","KeyType":"RANGE"},{"AttributeName":"pk","KeyType":"HASH"},{"AttributeName":"sk","KeyType":"RANGE"}])"));
    // pk is listed twice, first as RANGE and then as HASH: the later entry wins.
    EXPECT_EQ(keys.at("pk"), "HASH");
    const auto columns = attribute_columns(
        Json::parse(R"([{"AttributeName":"pk","AttributeType":"S"},{"AttributeName":"sk","AttributeType":"N"},
                        {"AttributeName":"gsi","AttributeType":"B"},{"AttributeName":"odd","AttributeType":"Z"}])"),
        keys);
    // The checks below index into the list, so a wrong size has to end the test here.
    ASSERT_EQ(columns.size(), 4u);
    const auto flags = [](const ColumnInfo& c) {
        return c.name + " " + c.dataType + (c.isNullable ? " null" : " not-null") + (c.isPrimaryKey ? " key" : "");
    };
    // The sort key addresses the item together with the partition key.
    EXPECT_EQ(flags(columns[0]), "pk String not-null key");
    EXPECT_EQ(flags(columns[1]), "sk Number not-null key");
    // gsi is declared but not part of the table's key, so it may be null and carries no key flag.
    EXPECT_EQ(flags(columns[2]), "gsi Binary null");
    EXPECT_EQ(flags(columns[3]), "odd Unknown null");
    // A scan knows names but not declared types, so sk reads String here although it is a Number
    // above. The key flags still come from the map.
    const auto scanned = scan_column_infos({"a", "pk", "sk"}, keys);
    EXPECT_EQ(flags(scanned[0]), "a String null");
    EXPECT_EQ(flags(scanned[1]), "pk String not-null key");
    EXPECT_EQ(flags(scanned[2]), "sk String not-null key");
    // Columns of a statement's result get no key map, so even pk appears as an ordinary nullable
    // column.
    EXPECT_EQ(flags(statement_column_infos({"pk"})[0]), "pk String null");
}

TEST(DynamoDbRows, ColumnsSortByTheirBytes) {
    // The sort looks at eight bytes first: names alike there, one the start
    // of another, a zero byte, bytes past ASCII (after 'z', unsigned).
    const std::vector<std::string> names = {"attribute_b", "attribute_a", "attribut", "attribute",
                                            "z",           "\xc3\xa9",    "Z",        "a",
                                            std::string("a\0", 2), "",   "a",        "attribute_a1"};
    ColumnNames columns;
    for (const std::string& name : names) columns.add(name);
    // A std::set of strings orders by unsigned byte and drops duplicates, so it gives the expected
    // answer by an independent route.
    const std::set<std::string> expected(names.begin(), names.end());
    const std::vector<std::string> sorted = columns.sort();
    EXPECT_EQ(sorted, std::vector<std::string>(expected.begin(), expected.end()));
    // Each name must be found at its sorted place, because rows put their cells there. A name
    // never added gives npos.
    for (std::size_t place = 0; place < sorted.size(); ++place) EXPECT_EQ(columns.position_of(sorted[place]), place);
    EXPECT_EQ(columns.position_of("b"), std::string::npos);
}

// The names are added as b, a but the row follows the sorted order, so a, which the item lacks,
// fills the first cell with null. The cells would shift under the wrong headings if it were
// skipped.
TEST(DynamoDbRows, MissingAttributesAreNull) {
    ColumnNames columns;
    columns.add("b");
    columns.add("a");
    EXPECT_EQ(columns.sort(), (std::vector<std::string>{"a", "b"}));
    RowSet rows;
    append_item_row(rows, Json::parse(R"({"b":{"N":"123456789012345678901234"}})"), columns);
    // The 24 digits arrive unrounded, so rows use the same exact number text as single values.
    EXPECT_EQ(rows.text(), "[null,123456789012345678901234]");
}

}  // namespace
}  // namespace qdb::dynamodb

namespace qdb::dynamodb {
namespace {

// Status and billing mode are respelled, ACTIVE as Active and PAY_PER_REQUEST as
// Some(PayPerRequest), and attributes keep the order in which they were declared. The second
// argument is a fallback name, unused here because the table has its own. The text ends without a
// line break.
TEST(DynamoDbDescription, OrdersExample) {
    const Json table = Json::parse(R"({"TableName":"Orders","TableStatus":"ACTIVE","ItemCount":42,"TableSizeBytes":1024,
        "KeySchema":[{"AttributeName":"pk","KeyType":"HASH"},{"AttributeName":"sk","KeyType":"RANGE"}],
        "AttributeDefinitions":[{"AttributeName":"customer","AttributeType":"S"},{"AttributeName":"pk","AttributeType":"S"},
                                {"AttributeName":"sk","AttributeType":"N"}],
        "BillingModeSummary":{"BillingMode":"PAY_PER_REQUEST"},
        "GlobalSecondaryIndexes":[{"IndexName":"by_customer","KeySchema":[{"AttributeName":"customer","KeyType":"HASH"}]}]})");
    EXPECT_EQ(table_description_text(table, "ignored"),
              "-- DynamoDB Table: Orders\n-- Status: Active\n-- Item Count (estimated): 42\n-- Table Size (bytes): 1024\n"
              "\nKEY SCHEMA:\n"
              "  pk                             String  HASH (Partition Key)\n"
              "  sk                             Number  RANGE (Sort Key)\n"
              "\nATTRIBUTE DEFINITIONS (key attributes only):\n"
              "  customer                       String\n"
              "  pk                             String\n"
              "  sk                             Number\n"
              "\nBILLING MODE: Some(PayPerRequest)\n"
              "\nGLOBAL SECONDARY INDEXES:\n"
              "  by_customer\n"
              "    customer \u2192 HASH (Partition Key)");
}

// An empty description still gives the name line and the first two headings, but status, counts,
// billing and indexes vanish along with their data.
TEST(DynamoDbDescription, MissingMembersAndUnknownValues) {
    EXPECT_EQ(table_description_text(Json::object(), "t"),
              "-- DynamoDB Table: t\n\nKEY SCHEMA:\n\nATTRIBUTE DEFINITIONS (key attributes only):");
    const Json table = Json::parse(R"({"TableStatus":"FROZEN","BillingModeSummary":{},"GlobalSecondaryIndexes":[],
        "KeySchema":[{"AttributeName":"\u00e9t\u00e9","KeyType":"OTHER"}],
        "AttributeDefinitions":[{"AttributeName":"x","AttributeType":"Z"}]})");
    EXPECT_EQ(table_description_text(table, "t"),
              "-- DynamoDB Table: t\n-- Status: Unknown(UnknownVariantValue(\"FROZEN\"))\n"
              "\nKEY SCHEMA:\n"
              "  \u00e9t\u00e9                            Unknown  UNKNOWN\n"
              "\nATTRIBUTE DEFINITIONS (key attributes only):\n"
              "  x                              Unknown\n"
              "\nBILLING MODE: None");
    // An index without a name is shown as (unnamed), and its empty key list adds no lines under
    // it.
    const Json provisioned = Json::parse(R"({"BillingModeSummary":{"BillingMode":"PROVISIONED"},
        "GlobalSecondaryIndexes":[{"KeySchema":[]}]})");
    const std::string text = table_description_text(provisioned, "t");
    // Only the part from the billing line on is compared, as the sections before it are covered
    // above.
    EXPECT_NE(text.find("\nBILLING MODE: Some(Provisioned)\n\nGLOBAL SECONDARY INDEXES:\n  (unnamed)"), std::string::npos)
        << text;
}

}  // namespace
}  // namespace qdb::dynamodb
