// Document pages for the grid and the filters they send, and the catalogue.
#include "mongo_fixture.hpp"

using namespace qdb;
using namespace qdb::test;

class MongoRows : public MongoPeerTest {
protected:
    FilterCondition row(std::string column, std::string op, std::optional<std::string> value = std::nullopt,
                        std::string logic = "and") {
        return {std::move(logic), std::move(column), std::move(op), std::move(value)};
    }
    // The _id values of a page.
    std::string ids(const std::vector<FilterCondition>& filters, std::uint32_t limit = 100, std::uint32_t offset = 0) {
        const QueryResult r = driver().get_rows(db(), "people", limit, offset, filters);
        std::string out;
        for (const Json& cells : r.rows) out += dump_json(cells[0]) + " ";
        return out;
    }
};

// Pages follow "_id", not the order documents were written in.
TEST_F(MongoRows, PagesInIdOrder) {
    seed("people", {R"({"_id": 3})", R"({"_id": 1})", R"({"_id": 4})", R"({"_id": 2})", R"({"_id": 5})"});
    EXPECT_EQ(ids({}, 2, 0), "1 2 ");
    EXPECT_EQ(ids({}, 2, 2), "3 4 ");
    EXPECT_EQ(ids({}, 2, 4), "5 ");
    EXPECT_EQ(ids({}, 0, 0), "1 2 3 4 5 ");  // limit 0 is no limit
    EXPECT_EQ(without_envelope(logged("find").back()),
              Json::parse(R"({"find": "people", "filter": {}, "sort": {"_id": {"$numberInt": "1"}},
                              "limit": {"$numberLong": "0"}, "skip": {"$numberLong": "0"}})"));
}

TEST_F(MongoRows, ColumnsAndCellsOfAPage) {
    seed("people", {R"({"_id": 1, "name": "ann"})", R"({"_id": 2, "age": null, "name": {"$numberInt": "5"}})"});
    const QueryResult r = driver().get_rows(db(), "people", 100, 0, {});
    EXPECT_EQ(columns_text(r.columns), "_id:Int32?* name:String? age:Null? ");
    EXPECT_EQ(dump_rows(r), R"([[1,"ann",{"$undefined":true}],[2,5,null]])");
    EXPECT_EQ(r.affectedRows, 0u);
}

// A value that reads as a number matches numeric fields as that number and
// text fields as the text: "age > 30" finds the age 40 stored as a number.
TEST_F(MongoRows, NumberValuesMatchNumbersAndTexts) {
    seed("people", {R"({"_id": 1, "age": 40})", R"({"_id": 2, "age": "40"})", R"({"_id": 3, "age": 30})",
                    R"({"_id": 4, "age": "30"})", R"({"_id": 5, "age": 25.5})", R"({"_id": 6})"});
    EXPECT_EQ(ids({row("age", "gt", "30")}), "1 2 ");
    EXPECT_EQ(ids({row("age", "gte", "30")}), "1 2 3 4 ");
    EXPECT_EQ(ids({row("age", "lt", "30")}), "5 ");
    EXPECT_EQ(ids({row("age", "lte", "25.5")}), "5 ");
    EXPECT_EQ(ids({row("age", "eq", "30")}), "3 4 ");
    EXPECT_EQ(ids({row("age", "neq", "30")}), "1 2 5 6 ");
    EXPECT_EQ(ids({row("age", "eq", "040")}), "");
    EXPECT_EQ(ids({row("_id", "eq", "2")}), "2 ");
    EXPECT_EQ(without_envelope(logged("find").back())["filter"],
              Json::parse(R"({"_id": {"$in": ["2", {"$numberLong": "2"}]}})"));
}

TEST_F(MongoRows, FiltersAsSent) {
    seed("people", {R"({"_id": {"$oid": "0123456789abcdef01234567"}, "name": "Ann", "city": "Rome"})",
                    R"({"_id": "0123456789abcdef01234567", "name": "bob", "city": null})",
                    R"({"_id": "x", "name": "a%_b.c"})"});
    const std::pair<std::vector<FilterCondition>, std::string> cases[] = {
        {{row("_id", "eq", "0123456789abcdef01234567")}, R"({"$oid":"0123456789abcdef01234567"} )"},
        {{row("_id", "neq", "0123456789abcdef01234567")}, R"("0123456789abcdef01234567" "x" )"},
        // Strings sort before ObjectIds.
        {{row("name", "like", "a%")}, R"("x" {"$oid":"0123456789abcdef01234567"} )"},
        {{row("name", "not_like", "a%")}, R"("0123456789abcdef01234567" )"},
        {{row("name", "like", "a\\%_b.c")}, ""},  // no escape character: the backslash is literal
        {{row("name", "like", "a%_b.c")}, R"("x" )"},
        {{row("city", "is_null")}, R"("0123456789abcdef01234567" "x" )"},
        {{row("city", "is_not_null")}, R"({"$oid":"0123456789abcdef01234567"} )"},
        {{row("name", "eq", "Ann"), row("city", "eq", "Rome", "and")}, R"({"$oid":"0123456789abcdef01234567"} )"},
        {{row("name", "eq", "Ann"), row("name", "eq", "bob", "OR")},
         R"("0123456789abcdef01234567" {"$oid":"0123456789abcdef01234567"} )"},
        {{row("name", "eq"), row("name", "eq", "x", " or")}, ""},
    };
    for (const auto& [filters, expected] : cases) EXPECT_EQ(ids(filters), expected) << filters[0].op;
    ids({row("name", "like", "a%_b"), row("city", "gt", "R", "or"), row("name", "is_null", std::nullopt, "and")});
    EXPECT_EQ(without_envelope(logged("find").back())["filter"],
              Json::parse(R"({"$or": [{"name": {"$regex": "^a.*.b$", "$options": "i"}},
                                      {"name": {"$eq": null}}, {"city": {"$gt": "R"}}]})"));
}

TEST_F(MongoRows, RefusedFiltersSendNothing) {
    const std::size_t before = logged("find").size();
    EXPECT_EQ(error_of([&] { driver().get_rows(db(), "people", 10, 0, {row("", "eq", "x"), row("a", "equals")}); }),
              "Invalid input: Filter column name is empty");
    EXPECT_EQ(error_of([&] { driver().get_rows(db(), "people", 10, 0, {row("a", "equals")}); }),
              "Invalid input: Unknown filter operator: equals");
    EXPECT_EQ(logged("find").size(), before);
}

class MongoCatalogue : public MongoPeerTest {};

TEST_F(MongoCatalogue, DatabasesAndCollections) {
    seed("b_coll", {R"({"a": 1})"});
    seed("a_coll", {R"({"a": 1})"});
    const auto databases = driver().list_databases();
    EXPECT_NE(std::find(databases.begin(), databases.end(), "admin"), databases.end());
    EXPECT_NE(std::find(databases.begin(), databases.end(), db()), databases.end());
    const auto tables = driver().list_tables(db());
    ASSERT_EQ(tables.size(), 2u);
    for (const TableInfo& t : tables) {
        EXPECT_EQ(t.tableType, "collection");
        EXPECT_FALSE(t.rowCount);
    }
    EXPECT_EQ(tables[0].name, "b_coll");  // the server's order
    EXPECT_EQ(dump_json(to_json(tables[0])), R"({"name":"b_coll","tableType":"collection","rowCount":null})");
    EXPECT_TRUE(driver().list_tables(db() + "_none").empty());
    EXPECT_TRUE(driver().list_foreign_keys("anything").empty());
}

TEST_F(MongoCatalogue, SampledColumns) {
    seed("c", {R"({"_id": {"$oid": "0123456789abcdef01234567"}, "b": null, "a": 1})", R"({"b": "x", "c": true})"});
    // The first value decides, null included; "_id" first, then byte order.
    EXPECT_EQ(columns_text(driver().list_columns(db(), "c")), "_id:ObjectId?* a:Int32? b:Null? c:Boolean? ");
    seed("names", {R"({"ab": 1, "a": 1, "B": 1, "_id": 1, "é": 1, "Z": {}, "aa": []})"});
    EXPECT_EQ(columns_text(driver().list_columns(db(), "names")),
              "_id:Int32?* B:Int32? Z:Document? a:Int32? aa:Array? ab:Int32? é:Int32? ");
    // Only the first 50 documents are read.
    std::vector<std::string> docs;
    for (int i = 1; i <= 200; ++i) docs.push_back(i == 60 ? R"({"late": 1})" : R"({"n": 1})");
    seed("big", docs);
    EXPECT_EQ(columns_text(driver().list_columns(db(), "big")), "_id:ObjectId?* n:Int32? ");
    EXPECT_EQ(dump_json(logged("find").back()["limit"]), R"({"$numberLong":"50"})");
    EXPECT_TRUE(driver().list_columns(db(), "empty").empty());
}
