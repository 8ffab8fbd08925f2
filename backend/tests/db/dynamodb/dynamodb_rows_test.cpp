// Against DynamoDB Local: table pages through Scan with filters, and PartiQL.
#include <ctime>
#include <functional>
#include <set>

#include "dynamodb_fixture.hpp"

namespace qdb::test {
namespace {

using DynamoDbRows = DynamoDbServerTest;

std::vector<std::string> column_names(const QueryResult& r) {
    std::vector<std::string> names;
    for (const ColumnInfo& c : r.columns) names.push_back(c.name);
    return names;
}

TEST_F(DynamoDbRows, EveryAttributeTypeAsCells) {
    create_table("types");
    put("types", R"({"pk":{"S":"a"},"s":{"S":"x"},"n":{"N":"7"},"f":{"N":"1.50"},
        "big":{"N":"12345678901234567890123456789"},"b":{"B":"AAE="},"t":{"BOOL":true},"z":{"NULL":true},
        "l":{"L":[{"S":"a"},{"N":"1.5"}]},"m":{"M":{"k":{"N":"-0.000000000000000000000123456789012345"}}},
        "ss":{"SS":["b","a"]},"ns":{"NS":["2","1"]},"bs":{"BS":["AAE=","AAI="]}})");
    const QueryResult r = driver().get_rows("default", "types", 100, 0, {});
    EXPECT_EQ(column_names(r), (std::vector<std::string>{"b", "big", "bs", "f", "l", "m", "n", "ns", "pk", "s",
                                                          "ss", "t", "z"}));
    ASSERT_EQ(r.rows.size(), 1u);
    const Json row = r.rows[0];
    EXPECT_EQ(row[0], "[Binary]");
    EXPECT_EQ(row[2], "[Binary Set]");
    EXPECT_EQ(row[3], 1.5);
    EXPECT_EQ(row[4], Json::parse(R"(["a",1.5])"));
    EXPECT_EQ(row[6], 7);
    EXPECT_EQ(row[11], true);
    EXPECT_TRUE(row[12].is_null());
    EXPECT_EQ(row[7].size(), 2u);
    EXPECT_EQ(row[10].size(), 2u);
    // Numbers keep their digits in the row text.
    const std::string text = r.rows.text();
    EXPECT_NE(text.find(",12345678901234567890123456789,"), std::string::npos) << text;
    EXPECT_NE(text.find(R"({"k":-1.23456789012345e-22})"), std::string::npos) << text;
}

TEST_F(DynamoDbRows, ColumnsAreTheUnionSortedWithBothKeys) {
    create_table("keys", true);
    put("keys", R"({"pk":{"S":"a"},"sk":{"N":"1"},"Zed":{"S":"z"}})");
    put("keys", R"({"pk":{"S":"b"},"sk":{"N":"2"},"age":{"N":"30"}})");
    const QueryResult r = driver().get_rows("default", "keys", 100, 0, {});
    EXPECT_EQ(column_flags(r.columns), "Zed:String age:String pk:String:not-null:key sk:String:not-null:key ");
    EXPECT_EQ(r.rows.size(), 2u);
    for (const Json& row : r.rows) EXPECT_TRUE(row[0].is_null() != row[1].is_null()) << row;
}

TEST_F(DynamoDbRows, PagesPastTheFirstScanPage) {
    // 60 items of 40 KB: a Scan page holds at most 1 MB, about 25 of them.
    create_table("wide");
    fill("wide", 60, 40'000, 20);
    std::set<std::string> seen;
    for (std::uint32_t offset = 0; offset < 60; offset += 25) {
        const QueryResult r = driver().get_rows("default", "wide", 25, offset, {});
        EXPECT_EQ(r.rows.size(), std::min<std::size_t>(25, 60 - offset)) << offset;
        for (const Json& row : r.rows) seen.insert(row[2].get<std::string>());
    }
    EXPECT_EQ(seen.size(), 60u);
    EXPECT_TRUE(driver().get_rows("default", "wide", 25, 60, {}).rows.empty());

    // Three items carry the tag, spread over every Scan page.
    const std::vector<FilterCondition> tagged{{"and", "tag", "eq", "match"}};
    const QueryResult matches = driver().get_rows("default", "wide", 100, 0, tagged);
    EXPECT_EQ(matches.rows.size(), 3u);
    const QueryResult second = driver().get_rows("default", "wide", 1, 2, tagged);
    ASSERT_EQ(second.rows.size(), 1u);
    EXPECT_EQ(column_names(second), (std::vector<std::string>{"n", "pad", "pk", "tag"}));
}

// `count` printable names of `length` bytes whose std::hash (the fixed
// hash names were once looked up by) falls in the first 256 of every table
// of up to 2^16 slots, and so in a few runs of any larger one: about 256
// tries a name.
std::vector<std::string> colliding_names(std::size_t count, std::size_t length, std::uint64_t salt) {
    std::vector<std::string> names;
    std::string name(length, 'a');
    for (std::uint64_t n = salt << 40; names.size() < count; ++n) {
        std::uint64_t digits = n;
        for (std::size_t i = 0; i < length; ++i, digits /= 26) name[length - 1 - i] = static_cast<char>('a' + digits % 26);
        if ((std::hash<std::string_view>{}(name) & 0xFFFF) < 256) names.push_back(name);
    }
    return names;
}

std::vector<std::string> ordinary_names(std::size_t count, std::size_t length, std::uint64_t salt) {
    std::vector<std::string> names;
    std::string name(length, 'a');
    for (std::uint64_t n = salt << 40; names.size() < count; n += 257) {
        std::uint64_t digits = n;
        for (std::size_t i = 0; i < length; ++i, digits /= 26) name[length - 1 - i] = static_cast<char>('a' + digits % 26);
        names.push_back(name);
    }
    return names;
}

double thread_seconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Names a table stores cannot make its page cost more than others do: four
// items of 10,000 names that share a slot under a fixed hash (four runs of
// 10,000 in its table of 2^18 slots) cost the processor time of as many
// ordinary names, not their square.
TEST_F(DynamoDbRows, NamesThatCollideUnderAFixedHashCostNoMore) {
    const auto store = [&](const std::string& table,
                           const std::function<std::vector<std::string>(std::size_t, std::size_t, std::uint64_t)>& names) {
        create_table(table);
        for (std::uint64_t item = 0; item < 4; ++item) {
            Json attributes{{"pk", {{"S", "item" + std::to_string(item)}}}};
            auto& members = attributes.get_ref<Json::object_t&>();  // names of their own: appended, not looked up
            for (const std::string& name : names(10'000, 16, item + 1)) members.emplace_back(name, Json{{"N", "1"}});
            call("PutItem", Json{{"TableName", table}, {"Item", std::move(attributes)}});
        }
    };
    store("colliding", colliding_names);
    store("ordinary", ordinary_names);
    const auto page_seconds = [&](const std::string& table) {
        const double start = thread_seconds();
        const QueryResult page = driver().get_rows("default", table, 100, 0, {});
        const double spent = thread_seconds() - start;
        EXPECT_EQ(page.columns.size(), 40'001u) << table;
        EXPECT_EQ(page.rows.size(), 4u) << table;
        return spent;
    };
    page_seconds("colliding");  // the first read of each warms the server and the heap
    page_seconds("ordinary");
    const double colliding = page_seconds("colliding");
    const double ordinary = page_seconds("ordinary");
    std::printf("page of 4 items of 10,000 names: colliding %.3f s, ordinary %.3f s of processor time\n", colliding,
                ordinary);
    EXPECT_LT(colliding, 3 * ordinary + 0.2);
}

TEST_F(DynamoDbRows, FiltersAndTheirEdges) {
    create_table("filters");
    put("filters", R"({"pk":{"S":"a"},"n":{"N":"5"},"s":{"S":"apple"}})");
    put("filters", R"({"pk":{"S":"b"},"n":{"N":"10"},"s":{"S":"Apple"},"z":{"NULL":true}})");
    put("filters", R"({"pk":{"S":"c"},"s":{"S":"\u00e9t\u00e9"}})");
    const auto count = [&](std::vector<FilterCondition> filters) {
        return driver().get_rows("default", "filters", 100, 0, filters).rows.size();
    };
    EXPECT_EQ(count({{"and", "n", "gt", "9"}}), 1u);        // numeric: 10 > 9, 5 not
    EXPECT_EQ(count({{"and", "n", "lt", "9"}}), 2u);        // 5 and the missing one
    EXPECT_EQ(count({{"and", "n", "eq", "5.0"}}), 0u);      // eq compares texts
    EXPECT_EQ(count({{"and", "s", "like", "a%"}}), 1u);     // case counts
    EXPECT_EQ(count({{"and", "s", "like", "_t_"}}), 1u);    // characters, not bytes
    EXPECT_EQ(count({{"and", "z", "is_null", {}}}), 3u);
    EXPECT_EQ(count({{"and", "z", "is_not_null", {}}}), 0u);
    EXPECT_EQ(count({{"and", "n", "eq", {}}}), 1u);             // no value: the missing attribute
    EXPECT_EQ(count({{"and", "s", "like", "%pple"}, {"OR", "n", "eq", "5"}}), 1u);
    EXPECT_EQ(count({{"and", "n", "unknown", "5"}}), 0u);
    // Filtered out entirely: no columns either.
    const QueryResult none = driver().get_rows("default", "filters", 100, 0, {{"and", "s", "eq", "kiwi"}});
    EXPECT_TRUE(none.columns.empty());
    EXPECT_TRUE(none.rows.empty());
    // limit 0 with a filter: no rows, the columns of what matched.
    const QueryResult zero = driver().get_rows("default", "filters", 0, 0, {{"and", "pk", "eq", "b"}});
    EXPECT_TRUE(zero.rows.empty());
    EXPECT_EQ(column_names(zero), (std::vector<std::string>{"n", "pk", "s", "z"}));
}

TEST_F(DynamoDbRows, PartiqlStatements) {
    create_table("queries");
    EXPECT_EQ(dump_rows(driver().execute_query("SELECT * FROM queries", "whatever")), "[]");
    const QueryResult inserted = driver().execute_query(R"(INSERT INTO queries VALUE {'pk': 'a', 'name': 'x'})", {});
    EXPECT_TRUE(inserted.columns.empty());
    EXPECT_EQ(inserted.affectedRows, 0u);
    driver().execute_query(R"(  INSERT INTO queries VALUE {'pk': 'b', 'age': 42, 'm': {'k': [1, 'two']}}  )", {});
    const QueryResult r = driver().execute_query("SELECT * FROM queries", {});
    EXPECT_EQ(column_flags(r.columns), "age:String m:String name:String pk:String ");
    EXPECT_EQ(r.rows.size(), 2u);
    for (const Json& row : r.rows) {
        const char* expected = row[3] == "b" ? R"([42,{"k":[1,"two"]},null,"b"])" : R"([null,null,"x","a"])";
        EXPECT_EQ(row, Json::parse(expected));
    }
    EXPECT_EQ(error_of([&] { driver().execute_query("SELEKT * FROM queries", {}); }),
              "Database error: PartiQL error: service error");
    EXPECT_EQ(error_of([&] { driver().execute_query("SELECT * FROM missing_table", {}); }),
              "Database error: PartiQL error: service error");
}

TEST_F(DynamoDbRows, PartiqlAnswersOverSeveralPages) {
    create_table("big");
    fill("big", 60, 40'000);
    const QueryResult r = driver().execute_query("SELECT pk FROM big", {});
    EXPECT_EQ(r.rows.size(), 60u);
    const QueryResult wide = driver().execute_query("SELECT * FROM big", {});
    EXPECT_EQ(wide.rows.size(), 60u);
}

}  // namespace
}  // namespace qdb::test
