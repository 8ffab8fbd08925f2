// Row edits and column changes against the real server: refusals, bound
// values, matched-row checks, defaults and the statement cache after a
// change of structure.

#include <gtest/gtest.h>

#include <functional>

#include "mysql_test_support.hpp"

namespace qdb {
namespace {

using test::dump_rows;
using test::error_of;

using test::MySqlServerTest;

class MySqlEdit : public MySqlServerTest {};

TEST_F(MySqlEdit, RefusalsBeforeAnyStatement) {
    auto& d = driver();
    const std::string db = "any";
    struct Case {
        std::function<void()> call;
        std::string text;
    };
    const Json obj = {{"id", 1}};
    const Case cases[] = {
        {[&] { d.insert_row(db, "t", Json::array({1})); }, "Invalid input: Expected JSON object"},
        {[&] { d.insert_row(db, "t", 5); }, "Invalid input: Expected JSON object"},
        {[&] { d.insert_row(db, "t", Json::object()); },
         "Invalid input: INSERT requires at least one column"},
        {[&] { d.update_row(db, "t", 1, 2); }, "Invalid input: Expected JSON object for primary key"},
        {[&] { d.update_row(db, "t", obj, "x"); }, "Invalid input: Expected JSON object for data"},
        {[&] { d.update_row(db, "t", Json::object(), obj); },
         "Invalid input: UPDATE requires at least one column and a primary key"},
        {[&] { d.update_row(db, "t", obj, Json::object()); },
         "Invalid input: UPDATE requires at least one column and a primary key"},
        {[&] { d.delete_row(db, "t", Json::array()); },
         "Invalid input: Expected JSON object for primary key"},
        {[&] { d.delete_row(db, "t", Json::object()); },
         "Invalid input: DELETE requires a primary key filter"},
        // Names before the table; data names before key names.
        {[&] { d.insert_row(db, "bad`t", {{"bad`c", 1}}); },
         "Invalid input: column name contains illegal character '`': bad`c"},
        {[&] { d.update_row(db, "t", {{"bad`k", 1}}, {{"bad`d", 1}}); },
         "Invalid input: column name contains illegal character '`': bad`d"},
        {[&] { d.delete_row("", "bad`t", obj); }, "Invalid input: database name is empty"},
        // The data type before every name.
        {[&] { d.add_column(db, "bad`t", "c", "WIDGET", true, std::nullopt); },
         "Invalid input: data_type WIDGET is not in the allowlist for this driver"},
        {[&] { d.modify_column(db, "t", "c", "INT , DROP COLUMN x", true, std::nullopt); },
         "Invalid input: data_type contains unexpected word ,"},
        {[&] { d.drop_column(db, "bad`t", "bad`c"); },
         "Invalid input: table name contains illegal character '`': bad`t"},
        {[&] { d.rename_column(db, "t", "old", "new`"); },
         "Invalid input: column name contains illegal character '`': new`"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(error_of(c.call), c.text);
    }
}

TEST_F(MySqlEdit, ValuesAreBoundInMemberOrder) {
    db().sql("CREATE TABLE t (id INT PRIMARY KEY, name VARCHAR(40), flag BOOL, doc TEXT, "
             "n DOUBLE, s VARCHAR(5))");
    driver().insert_row(db().name(), "t",
                        Json::parse(R"({"name":"it's; DROP","id":1,"flag":true,
                                        "doc":{"a":[1,2]},"n":1.5,"s":"42"})"));
    driver().insert_row(db().name(), "t", Json::parse(R"({"id":2,"name":null,"flag":false})"));
    EXPECT_EQ(dump_rows(db().sql("SELECT * FROM t ORDER BY id")),
              R"([[1,"it's; DROP",true,"{\"a\":[1,2]}",1.5,"42"],[2,null,false,null,null,null]])");

    driver().update_row(db().name(), "t", {{"id", 2}}, {{"name", "b"}, {"n", 1e2}});
    // Writing the value a row already has still counts as a match.
    driver().update_row(db().name(), "t", {{"id", 2}}, {{"name", "b"}});
    EXPECT_EQ(dump_rows(db().sql("SELECT name, n FROM t WHERE id = 2")), R"([["b",100.0]])");

    driver().delete_row(db().name(), "t", {{"id", 1}});
    EXPECT_EQ(dump_rows(db().sql("SELECT id FROM t")), "[[2]]");
}

// A JSON value given for a text column is stored as the program writes JSON:
// floats in their shortest form.
TEST_F(MySqlEdit, JsonForATextColumnIsStoredInTheProgramsForm) {
    db().sql("CREATE TABLE t (id INT PRIMARY KEY, doc TEXT)");
    driver().insert_row(db().name(), "t", Json::parse(R"({"id":1,"doc":{"x":1e20,"y":[3.0,1e-6]}})"));
    driver().insert_row(db().name(), "t", {{"id", 2}, {"doc", Json::array({0.00001, -0.0, 1e15})}});
    EXPECT_EQ(dump_rows(db().sql("SELECT doc FROM t ORDER BY id")),
              R"([["{\"x\":1e20,\"y\":[3.0,1e-6]}"],["[0.00001,-0.0,1000000000000000.0]"]])");
}

TEST_F(MySqlEdit, EditsThatMatchNoRowFail) {
    db().sql("CREATE TABLE t (id INT PRIMARY KEY, v INT)");
    db().sql("INSERT INTO t VALUES (1, 1)");
    const std::string none = "Database error: No row matched the supplied primary key";
    EXPECT_EQ(error_of([&] { driver().update_row(db().name(), "t", {{"id", 9}}, {{"v", 2}}); }), none);
    EXPECT_EQ(error_of([&] { driver().delete_row(db().name(), "t", {{"id", 9}}); }), none);
    // A null key compares with NULL and matches nothing.
    EXPECT_EQ(error_of([&] { driver().delete_row(db().name(), "t", {{"id", nullptr}}); }), none);
    EXPECT_EQ(dump_rows(db().sql("SELECT * FROM t")), "[[1,1]]");
}

TEST_F(MySqlEdit, LargeUnsignedKeysStayExact) {
    db().sql("CREATE TABLE t (id BIGINT UNSIGNED PRIMARY KEY)");
    db().sql("INSERT INTO t VALUES (18446744073709549568), (18446744073709549569)");
    // As a double both keys would be 18446744073709549568.
    driver().delete_row(db().name(), "t", Json::parse("{\"id\":18446744073709549569}"));
    EXPECT_EQ(dump_rows(db().sql("SELECT id FROM t")), "[[18446744073709549568]]");
    driver().update_row(db().name(), "t", Json::parse("{\"id\":18446744073709549568}"),
                        Json::parse("{\"id\":9223372036854775808}"));
    EXPECT_EQ(dump_rows(db().sql("SELECT id FROM t")), "[[9223372036854775808]]");
}

// DECIMAL keys sent as numbers, read as the bridge reads arguments, go as
// their digits and find their own row; as doubles each would match its
// neighbour too.
TEST_F(MySqlEdit, DecimalKeysMatchByEveryDigit) {
    db().sql("CREATE TABLE t (k DECIMAL(40,0) PRIMARY KEY, v VARCHAR(10), d DECIMAL(40,30), txt TEXT, f DOUBLE)");
    const std::string keys[] = {"12345678901234567890123456789012345678", "12345678901234567890123456789012345679"};
    for (const std::string& k : keys) driver().insert_row(db().name(), "t", parse_json_exact(R"({"v":"old","k":)" + k + "}"));
    driver().update_row(db().name(), "t", parse_json_exact(R"({"k":)" + keys[0] + "}"),
                        parse_json_exact(R"({"v":"new","d":-0.123456789012345678901234567891,)"
                                         R"("txt":123456789012345678901234567890,"f":0.12345678901234567890123})"));
    EXPECT_EQ(dump_rows(db().sql("SELECT CAST(k AS CHAR), v, CAST(d AS CHAR), txt, f FROM t ORDER BY t.k")),
              "[[\"" + keys[0] + R"(","new","-0.123456789012345678901234567891","123456789012345678901234567890",)"
              R"(0.12345678901234568],[")" + keys[1] + R"(","old",null,null,null]])");
    driver().delete_row(db().name(), "t", parse_json_exact(R"({"k":)" + keys[1] + "}"));
    EXPECT_EQ(dump_rows(db().sql("SELECT v FROM t")), R"([["new"]])");
}

TEST_F(MySqlEdit, ColumnChangesAndTheirDefaults) {
    db().sql("CREATE TABLE t (id INT PRIMARY KEY)");
    db().sql("INSERT INTO t VALUES (1)");
    // Prepared once before the change; must see the new columns after it.
    EXPECT_EQ(driver().get_rows(db().name(), "t", 10, 0, {}).columns.size(), 1u);

    driver().add_column(db().name(), "t", "plain", "int", true, std::nullopt);
    driver().add_column(db().name(), "t", "zero", "INT", false, std::string_view("0"));
    driver().add_column(db().name(), "t", "quote", "varchar(20)", true, std::string_view("O'Brien"));
    driver().add_column(db().name(), "t", "slash", "VARCHAR(20)", true, std::string_view("a\\b'"));
    driver().add_column(db().name(), "t", "empty", "varchar(5)", false, std::string_view(""));
    const QueryResult after = driver().get_rows(db().name(), "t", 10, 0, {});
    ASSERT_EQ(after.columns.size(), 6u);
    EXPECT_EQ(dump_rows(after), R"([[1,null,0,"O'Brien","a\\b'",""]])");
    EXPECT_FALSE(after.columns[2].isNullable);

    driver().modify_column(db().name(), "t", "zero", "VARCHAR(3)", true, std::nullopt);
    // Same column count, other types: the prepared page reads the new ones.
    const QueryResult modified = driver().get_rows(db().name(), "t", 10, 0, {});
    EXPECT_EQ(modified.columns[2].dataType, "VARCHAR");
    EXPECT_EQ(modified.rows[0][2], "0");
    driver().modify_column(db().name(), "t", "zero", "BIGINT UNSIGNED", true, std::nullopt);
    driver().rename_column(db().name(), "t", "plain", "renamed näme");
    driver().drop_column(db().name(), "t", "empty");
    const auto columns = driver().list_columns(db().name(), "t");
    ASSERT_EQ(columns.size(), 5u);
    EXPECT_EQ(columns[1].name, "renamed näme");
    EXPECT_EQ(columns[2].dataType, "bigint");
    EXPECT_TRUE(columns[2].isNullable);
    EXPECT_TRUE(error_of([&] { driver().drop_column(db().name(), "t", "missing"); })
                    .starts_with("Database error: error returned from database: 1091"));
}

TEST_F(MySqlEdit, UnusualNamesRoundTrip) {
    test::TestDatabase odd(driver(), "qdb t-1 ");
    const std::string table = "tä ble$#-1";
    odd.sql("CREATE TABLE `" + table + "` (`k ey` INT PRIMARY KEY, `vä-l` VARCHAR(9))");
    driver().insert_row(odd.name(), table, {{"k ey", 1}, {"vä-l", "a"}});
    driver().update_row(odd.name(), table, {{"k ey", 1}}, {{"vä-l", "b"}});
    const std::vector<FilterCondition> filter{{"and", "vä-l", "eq", "b"}};
    const QueryResult r = driver().get_rows(odd.name(), table, 10, 0, filter);
    EXPECT_EQ(dump_rows(r), R"([[1,"b"]])");
    EXPECT_TRUE(r.columns.at(0).isPrimaryKey);
    driver().delete_row(odd.name(), table, {{"k ey", 1}});
    EXPECT_TRUE(driver().get_rows(odd.name(), table, 10, 0, {}).rows.empty());
}

}  // namespace
}  // namespace qdb
