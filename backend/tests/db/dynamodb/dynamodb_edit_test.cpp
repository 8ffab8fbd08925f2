// Against DynamoDB Local: item writes and their refusals.
#include <algorithm>

#include "dynamodb_fixture.hpp"

namespace qdb::test {
namespace {

using DynamoDbEdit = DynamoDbServerTest;

// Items compared without regard to the order of their attributes.
using Plain = nlohmann::json;

Plain get_item(DynamoDbServerTest& test, const std::string& table, const char* key) {
    Json answer = test.call("GetItem", Json{{"TableName", table}, {"Key", Json::parse(key)}});
    return answer.contains("Item") ? Plain::parse(dump_json(answer["Item"])) : Plain();
}

TEST_F(DynamoDbEdit, InsertUpdateDelete) {
    create_table("edits");
    driver().insert_row("default", "edits", Json::parse(R"({"pk":"a","n":42,"s":"42","z":null,"l":[1,"x"],"m":{"k":true}})"));
    EXPECT_EQ(get_item(*this, "edits", R"({"pk":{"S":"a"}})"),
              Plain::parse(R"({"pk":{"S":"a"},"n":{"N":"42"},"s":{"S":"42"},"z":{"NULL":true},
                  "l":{"L":[{"N":"1"},{"S":"x"}]},"m":{"M":{"k":{"BOOL":true}}}})"));

    // Names with blanks, dots and reserved words go through placeholders.
    driver().update_row("default", "edits", Json::parse(R"({"pk":"a"})"),
                        Json::parse(R"({"n":43,"a b.c":"x","status":2.5})"));
    const Plain item = get_item(*this, "edits", R"({"pk":{"S":"a"}})");
    EXPECT_EQ(item["n"], Plain::parse(R"({"N":"43"})"));
    EXPECT_EQ(item["a b.c"], Plain::parse(R"({"S":"x"})"));
    EXPECT_EQ(item["status"], Plain::parse(R"({"N":"2.5"})"));
    EXPECT_EQ(item["s"], Plain::parse(R"({"S":"42"})"));  // untouched

    driver().delete_row("default", "edits", Json::parse(R"({"pk":"a"})"));
    EXPECT_TRUE(get_item(*this, "edits", R"({"pk":{"S":"a"}})").is_null());
}

TEST_F(DynamoDbEdit, KeysThatMatchNoItemOrAnExistingOne) {
    create_table("keyed");
    put("keyed", R"({"pk":{"S":"a"},"v":{"S":"old"}})");
    EXPECT_EQ(error_of([&] { driver().insert_row("default", "keyed", Json::parse(R"({"pk":"a","v":"new"})")); }),
              "Database error: An item with the same key already exists");
    EXPECT_EQ(get_item(*this, "keyed", R"({"pk":{"S":"a"}})")["v"], Plain::parse(R"({"S":"old"})"));

    EXPECT_EQ(error_of([&] { driver().update_row("default", "keyed", Json::parse(R"({"pk":"b"})"), Json::parse(R"({"v":1})")); }),
              "Database error: No row matched the supplied primary key");
    EXPECT_TRUE(get_item(*this, "keyed", R"({"pk":{"S":"b"}})").is_null());
    EXPECT_EQ(error_of([&] { driver().delete_row("default", "keyed", Json::parse(R"({"pk":"b"})")); }),
              "Database error: No row matched the supplied primary key");
    EXPECT_EQ(error_of([&] { driver().insert_row("default", "missing", Json::parse(R"({"pk":"a"})")); }),
              "Database error: service error");
}

TEST_F(DynamoDbEdit, SortKeyTablesTakeTheWholeKey) {
    create_table("sorted", true);
    put("sorted", R"({"pk":{"S":"a"},"sk":{"N":"1"},"v":{"S":"one"}})");
    put("sorted", R"({"pk":{"S":"a"},"sk":{"N":"2"},"v":{"S":"two"}})");
    // The grid's key is every key column of get_rows: both keys.
    std::string key_columns;
    for (const ColumnInfo& c : driver().get_rows("default", "sorted", 100, 0, {}).columns)
        if (c.isPrimaryKey) key_columns += c.name + " ";
    EXPECT_EQ(key_columns, "pk sk ");
    // A page that ends before the table does names the key by its last key.
    key_columns.clear();
    for (const ColumnInfo& c : driver().get_rows("default", "sorted", 1, 0, {}).columns)
        if (c.isPrimaryKey) key_columns += c.name + " ";
    EXPECT_EQ(key_columns, "pk sk ");
    driver().update_row("default", "sorted", Json::parse(R"({"pk":"a","sk":2})"), Json::parse(R"({"v":"TWO"})"));
    EXPECT_EQ(get_item(*this, "sorted", R"({"pk":{"S":"a"},"sk":{"N":"2"}})")["v"], Plain::parse(R"({"S":"TWO"})"));
    EXPECT_EQ(get_item(*this, "sorted", R"({"pk":{"S":"a"},"sk":{"N":"1"}})")["v"], Plain::parse(R"({"S":"one"})"));
    EXPECT_EQ(error_of([&] { driver().update_row("default", "sorted", Json::parse(R"({"pk":"a"})"), Json::parse(R"({"v":1})")); }),
              "Database error: service error");
    EXPECT_EQ(error_of([&] { driver().update_row("default", "sorted", Json::parse(R"({"pk":"a","sk":2})"), Json::parse(R"({"sk":3})")); }),
              "Database error: service error");
    driver().delete_row("default", "sorted", Json::parse(R"({"pk":"a","sk":1})"));
    EXPECT_EQ(driver().get_rows("default", "sorted", 100, 0, {}).rows.size(), 1u);
}

TEST_F(DynamoDbEdit, ArgumentRefusals) {
    EXPECT_EQ(error_of([&] { driver().insert_row("d", "t", Json::parse("[1]")); }),
              "Invalid input: Expected JSON object");
    EXPECT_EQ(error_of([&] { driver().update_row("d", "t", Json::parse("[1]"), Json::parse("\"x\"")); }),
              "Invalid input: Expected JSON object");
    EXPECT_EQ(error_of([&] { driver().update_row("d", "t", Json::parse(R"({"pk":"a"})"), Json::parse("\"x\"")); }),
              "Invalid input: Expected JSON object for data");
    EXPECT_EQ(error_of([&] { driver().delete_row("d", "t", Json("x")); }), "Invalid input: Expected JSON object");
    // Nothing to set: no request at all, even for a table that is not there.
    driver().update_row("d", "no-such-table", Json::parse(R"({"pk":"a"})"), Json::object());
}

TEST_F(DynamoDbEdit, NumbersOfTheGridGoBackWithTheirDigits) {
    create_table("numbers");
    put("numbers", R"({"pk":{"S":"a"},"n":{"N":"18446744073709551615"},"f":{"N":"0.1"}})");
    const QueryResult r = driver().get_rows("default", "numbers", 100, 0, {});
    // What the grid read, sent back unchanged, writes the same numbers.
    Json row = Json::parse("[" + r.rows.text() + "]")[0];
    driver().update_row("default", "numbers", Json::parse(R"({"pk":"a"})"), Json{{"n", row[1]}, {"f", row[0]}});
    const Plain item = get_item(*this, "numbers", R"({"pk":{"S":"a"}})");
    EXPECT_EQ(item["n"], Plain::parse(R"({"N":"18446744073709551615"})"));
    EXPECT_EQ(item["f"], Plain::parse(R"({"N":"0.1"})"));
}

// Numbers of 38 digits, read as the bridge reads arguments, are written as
// keys and values with those digits, read back with them, and address the
// item they name: a double would make them a neighbour.
TEST_F(DynamoDbEdit, NumbersOfThirtyEightDigitsKeepThem) {
    call("CreateTable", Json::parse(R"({"TableName":"exact","BillingMode":"PAY_PER_REQUEST",
        "AttributeDefinitions":[{"AttributeName":"pk","AttributeType":"N"}],
        "KeySchema":[{"AttributeName":"pk","KeyType":"HASH"}]})"));
    const std::string key = "12345678901234567890123456789012345678";
    const std::string stored = R"({"pk":{"N":")" + key + R"("}})";
    driver().insert_row("default", "exact", parse_json_exact(R"({"pk":)" + key + R"(,
        "v":0.12345678901234567890123456789012345678,"w":-98765432109876543210987654321098765432})"));
    EXPECT_EQ(get_item(*this, "exact", stored.c_str()),
              Plain::parse(R"({"pk":{"N":")" + key + R"("},"v":{"N":"0.12345678901234567890123456789012345678"},
                  "w":{"N":"-98765432109876543210987654321098765432"}})"));
    // The grid's row holds the same digits...
    const QueryResult r = driver().get_rows("default", "exact", 100, 0, {});
    Json row = Json::object();
    const Json cells = parse_json_exact(r.rows.text());
    for (std::size_t i = 0; i < r.columns.size(); ++i) row[r.columns[i].name] = cells[i];
    EXPECT_EQ(dump_json(row["pk"]), key);
    EXPECT_EQ(dump_json(row["v"]), "0.12345678901234567890123456789012345678");
    // ...and sent back as its key, they find the item.
    const Json grid_key{{"pk", row["pk"]}};
    driver().update_row("default", "exact", grid_key, parse_json_exact(R"({"v":99999999999999999999999999999999999999})"));
    EXPECT_EQ(get_item(*this, "exact", stored.c_str())["v"], Plain::parse(R"({"N":"99999999999999999999999999999999999999"})"));
    EXPECT_EQ(error_of([&] {
                  driver().delete_row("default", "exact", parse_json_exact(R"({"pk":12345678901234567890123456789012345679})"));
              }),
              "Database error: No row matched the supplied primary key");
    EXPECT_EQ(error_of([&] { driver().insert_row("default", "exact", parse_json_exact(R"({"pk":)" + key + "}")); }),
              "Database error: An item with the same key already exists");
    driver().delete_row("default", "exact", grid_key);
    EXPECT_TRUE(get_item(*this, "exact", stored.c_str()).is_null());
}

// Sets come back in no fixed order: sorted, they compare as sets.
Plain sorted_sets(Plain value) {
    if (value.is_object()) {
        for (auto& [type, inner] : value.items()) {
            if ((type == "NS" || type == "SS" || type == "BS") && inner.is_array()) std::sort(inner.begin(), inner.end());
            else inner = sorted_sets(inner);
        }
    } else if (value.is_array()) {
        for (auto& element : value) element = sorted_sets(element);
    }
    return value;
}

// The grid shows bytes as "[Binary]" and sets as lists; an edit of one member
// sends the whole map or list back, and what the user did not change keeps
// its stored kind.
TEST_F(DynamoDbEdit, EditsKeepTheKindsTheUserDidNotChange) {
    create_table("kinds");
    put("kinds", R"({"pk":{"S":"a"},
        "m":{"M":{"bin":{"B":"AQI="},"ns":{"NS":["1","2.50"]},"ss":{"SS":["x","y"]},"s":{"S":"old"},"n":{"N":"1.50"}}},
        "tags":{"NS":["1","2"]}, "names":{"SS":["p","q"]},
        "list":{"L":[{"S":"drop me"},{"B":"AwQ="},{"M":{"b":{"B":"BQY="},"v":{"N":"1"}}}]},
        "same":{"L":[{"B":"AQI="},{"S":"x"}]}})");
    const QueryResult r = driver().get_rows("default", "kinds", 100, 0, {});
    Json row = Json::object();
    const Json cells = parse_json_exact(r.rows.text());
    for (std::size_t i = 0; i < r.columns.size(); ++i) row[r.columns[i].name] = cells[i];
    ASSERT_EQ(row["m"]["bin"], "[Binary]");

    Json m = row["m"];
    m["s"] = "new";
    Json list = row["list"];
    list.erase(list.begin());     // the first element removed
    list[1]["v"] = 2;             // and a member of a map in it changed
    Json same = row["same"];
    same[1] = "y";                // the same length: matched by place
    driver().update_row("default", "kinds", Json::parse(R"({"pk":"a"})"),
                        Json{{"m", m}, {"tags", Json::parse(R"(["1","2",3])")}, {"names", Json::parse(R"(["p","r"])")},
                             {"list", list}, {"same", same}});
    EXPECT_EQ(sorted_sets(get_item(*this, "kinds", R"({"pk":{"S":"a"}})")), sorted_sets(Plain::parse(R"({"pk":{"S":"a"},
        "m":{"M":{"bin":{"B":"AQI="},"ns":{"NS":["1","2.50"]},"ss":{"SS":["x","y"]},"s":{"S":"new"},"n":{"N":"1.50"}}},
        "tags":{"NS":["1","2","3"]}, "names":{"SS":["p","r"]},
        "list":{"L":[{"B":"AwQ="},{"M":{"b":{"B":"BQY="},"v":{"N":"2"}}}]},
        "same":{"L":[{"B":"AQI="},{"S":"y"}]}})")));

    // A set whose elements no longer fit it becomes a list; an empty one too (there is no empty set).
    driver().update_row("default", "kinds", Json::parse(R"({"pk":"a"})"),
                        Json::parse(R"({"tags":["1","x"],"names":[]})"));
    const Plain item = get_item(*this, "kinds", R"({"pk":{"S":"a"}})");
    EXPECT_EQ(item["tags"], Plain::parse(R"({"L":[{"S":"1"},{"S":"x"}]})"));
    EXPECT_EQ(item["names"], Plain::parse(R"({"L":[]})"));
}

TEST_F(DynamoDbEdit, PlaceholdersAreNeverWritten) {
    create_table("bytes");
    put("bytes", R"({"pk":{"S":"a"},"m":{"M":{"bin":{"B":"AQI="}}},"l":{"L":[{"S":"x"}]},"s":{"S":"old"}})");
    const std::string refused = "Invalid input: Binary data is shown as [Binary] and cannot be written from that text";
    const std::pair<const char*, const char*> cases[] = {
        {R"({"m":{"bin":"[Binary]","other":"[Binary]"}})", "a member that was not there"},
        {R"({"l":["[Binary]"]})", "a list element that was a string"},
        {R"({"s":"[Binary]","m":{"bin":"[Binary]"}})", "a string attribute"},
        {R"({"new":["[Binary]"]})", "an attribute that was not there"},
    };
    for (const auto& [data, what] : cases)
        EXPECT_EQ(error_of([&] { driver().update_row("default", "bytes", Json::parse(R"({"pk":"a"})"), Json::parse(data)); }),
                  refused) << what;
    EXPECT_EQ(get_item(*this, "bytes", R"({"pk":{"S":"a"}})"),
              Plain::parse(R"({"pk":{"S":"a"},"m":{"M":{"bin":{"B":"AQI="}}},"l":{"L":[{"S":"x"}]},"s":{"S":"old"}})"));
    // The read before the write finds no item: nothing is created.
    EXPECT_EQ(error_of([&] { driver().update_row("default", "bytes", Json::parse(R"({"pk":"b"})"), Json::parse(R"({"m":{}})")); }),
              "Database error: No row matched the supplied primary key");
    EXPECT_TRUE(get_item(*this, "bytes", R"({"pk":{"S":"b"}})").is_null());
}

}  // namespace
}  // namespace qdb::test
