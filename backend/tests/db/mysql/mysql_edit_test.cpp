// Row edits and column changes against the real server: refusals, bound
// values, matched-row checks, defaults and the statement cache after a
// change of structure.

#include <gtest/gtest.h>

#include <functional>

#include "db/pool.hpp"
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
    // A null key names no stored value: it is refused before any statement.
    EXPECT_EQ(error_of([&] { driver().delete_row(db().name(), "t", {{"id", nullptr}}); }),
              "Invalid input: The row cannot be edited by its key: its key column `id` holds a value that is shown "
              "as null");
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
    // Same column count and types, another name: the page shows the new one.
    EXPECT_EQ(driver().get_rows(db().name(), "t", 10, 0, {}).columns.at(1).name, "renamed näme");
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


// The key of a page's first row as the grid builds it: the key columns'
// values as shown.
Json shown_key(const QueryResult& page) {
    const Json rows = Json::parse("[" + page.rows.text() + "]");
    Json key = Json::object();
    for (std::size_t i = 0; i < page.columns.size(); ++i)
        if (page.columns[i].isPrimaryKey) key[page.columns[i].name] = rows.at(0).at(i);
    return key;
}

// Rows keyed by each kind, found by the key the grid shows for them.
TEST_F(MySqlEdit, EveryKeyKindFindsItsRow) {
    struct Case {
        const char* type;
        const char* stored;  // SQL for the key's value
    };
    const Case cases[] = {
        {"VARBINARY(16)", "UNHEX('00FF0A')"},
        {"BINARY(16)", "UNHEX('0123456789ABCDEF0123456789ABCDEF')"},
        {"VARBINARY(4)", "''"},
        {"TIMESTAMP", "'2020-01-01 10:00:00'"},
        {"TIMESTAMP(3)", "'2020-01-01 10:00:00.500'"},
        {"TIMESTAMP(6)", "'2038-01-19 03:14:07.000120'"},
        {"DATETIME(6)", "'2024-01-02 03:04:05.123456'"},
        {"TIME", "'23:59:59'"},
        {"TIME(3)", "'00:00:00.250'"},
        {"DATE", "'2024-02-29'"},
        {"BIT(8)", "b'10000001'"},
        {"DECIMAL(5,5)", "-0.00001"},
        {"BIGINT UNSIGNED", "18446744073709551615"},
        {"CHAR(3)", "'é'"},
        {"YEAR", "2155"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        db().sql("DROP TABLE IF EXISTS k");
        db().sql(std::string("CREATE TABLE k (id ") + c.type + " NOT NULL PRIMARY KEY, v INT)");
        db().sql(std::string("INSERT INTO k VALUES (") + c.stored + ", 1)");
        const Json key = shown_key(driver().get_rows(db().name(), "k", 100, 0, {}));
        ASSERT_EQ(error_of([&] { driver().update_row(db().name(), "k", key, {{"v", 2}}); }), "no error");
        EXPECT_EQ(dump_rows(db().sql(std::string("SELECT v FROM k WHERE id = ") + c.stored)), "[[2]]");
        ASSERT_EQ(error_of([&] { driver().delete_row(db().name(), "k", key); }), "no error");
        EXPECT_EQ(dump_rows(db().sql("SELECT COUNT(*) FROM k")), "[[0]]");
    }
}

// A time past 23:59:59 is shown as null: its row is not offered for edits
// by that key, and nothing is changed.
TEST_F(MySqlEdit, AKeyShownAsNullIsRefusedClearly) {
    db().sql("CREATE TABLE k (id TIME PRIMARY KEY, v INT)");
    db().sql("INSERT INTO k VALUES ('25:00:00', 1), ('-01:00:00', 1)");
    const Json key = shown_key(driver().get_rows(db().name(), "k", 100, 0, {}));
    ASSERT_TRUE(key.at("id").is_null());
    const std::string refusal =
        "Invalid input: The row cannot be edited by its key: its key column `id` holds a value that is shown as null";
    EXPECT_EQ(error_of([&] { driver().update_row(db().name(), "k", key, {{"v", 2}}); }), refusal);
    EXPECT_EQ(error_of([&] { driver().delete_row(db().name(), "k", key); }), refusal);
    EXPECT_EQ(dump_rows(db().sql("SELECT SUM(v) FROM k")), R"([["2"]])");
}

// Values typed in the form the grid shows them in store what they show.
TEST_F(MySqlEdit, ShownFormsWriteTheStoredValue) {
    db().sql("CREATE TABLE c (id INT PRIMARY KEY, b1 BIT(1), b9 BIT(9), b64 BIT(64), ts TIMESTAMP(3) NULL, "
             "flag BOOL, vb VARBINARY(8), bl BLOB, txt VARCHAR(8))");
    driver().insert_row(db().name(), "c",
                        {{"id", 1}, {"b1", "1"}, {"b9", "3"}, {"b64", "5"}, {"ts", "2020-01-01T10:00:00.500+00:00"},
                         {"flag", "true"}, {"vb", "0x0102"}, {"bl", "0x00ff"}, {"txt", "0x41"}});
    const char* check =
        "SELECT b1 + 0, b9 + 0, b64 + 0, CAST(ts AS CHAR), flag + 0, HEX(vb), HEX(bl), txt FROM c";
    EXPECT_EQ(dump_rows(db().sql(check)), R"([[1,3,5,"2020-01-01 10:00:00.500",1,"0102","00FF","0x41"]])");
    driver().update_row(db().name(), "c", {{"id", 1}},
                        {{"b1", "0"}, {"b9", "257"}, {"b64", "18446744073709551615"},
                         {"ts", "2021-06-30T23:59:59.001Z"}, {"flag", "false"}, {"vb", "0x"}, {"bl", "0XaBcD"}});
    EXPECT_EQ(dump_rows(db().sql(check)),
              R"([[0,257,18446744073709551615,"2021-06-30 23:59:59.001",0,"","ABCD","0x41"]])");
    // Numbers and booleans as JSON values land as before.
    driver().update_row(db().name(), "c", {{"id", 1}}, {{"b9", 511}, {"flag", true}});
    EXPECT_EQ(dump_rows(db().sql("SELECT b9 + 0, flag + 0 FROM c")), "[[511,1]]");
}

// A binary value typed as 0x and hex that is not whole bytes is refused,
// never stored as its characters.
TEST_F(MySqlEdit, HexThatIsNotWholeBytesIsRefused) {
    db().sql("CREATE TABLE c (id INT PRIMARY KEY, vb VARBINARY(8), bl BLOB, txt VARCHAR(8))");
    db().sql("INSERT INTO c VALUES (1, 0x01, 0x02, 'a')");
    for (const char* text : {"0xABC", "0x1", "0xZZ", "0x0g", "0x 1"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(error_of([&] { driver().update_row(db().name(), "c", {{"id", 1}}, {{"vb", text}}); }),
                  "Invalid input: The value for column `vb` begins with 0x but is not whole bytes in hexadecimal "
                  "(two digits a byte)");
        EXPECT_EQ(error_of([&] { driver().insert_row(db().name(), "c", {{"id", 2}, {"bl", text}}); }),
                  "Invalid input: The value for column `bl` begins with 0x but is not whole bytes in hexadecimal "
                  "(two digits a byte)");
    }
    // A text column takes the same characters as text.
    driver().update_row(db().name(), "c", {{"id", 1}}, {{"txt", "0xABC"}});
    EXPECT_EQ(dump_rows(db().sql("SELECT id, HEX(vb), HEX(bl), txt FROM c")), R"([[1,"01","02","0xABC"]])");
}

// TINYINT(1) shows every number but 0 as true: where true stands for more
// than the stored 1, the key names no single row and the edit is refused.
TEST_F(MySqlEdit, ABooleanKeyShownTrueForOtherNumbersIsRefused) {
    db().sql("CREATE TABLE k (id TINYINT(1) PRIMARY KEY, v INT)");
    db().sql("INSERT INTO k VALUES (0, 0), (1, 0), (5, 0)");
    const std::string refusal =
        "Invalid input: The row cannot be edited by its key: its key column `id` is shown as true for a stored "
        "value other than 1, so true names no single row";
    for (const Json& shown : {Json(true), Json("true")}) {
        SCOPED_TRACE(dump_json(shown));
        EXPECT_EQ(error_of([&] { driver().update_row(db().name(), "k", {{"id", shown}}, {{"v", 2}}); }), refusal);
        EXPECT_EQ(error_of([&] { driver().delete_row(db().name(), "k", {{"id", shown}}); }), refusal);
    }
    EXPECT_EQ(dump_rows(db().sql("SELECT id + 0, v FROM k ORDER BY id")), "[[0,0],[1,0],[5,0]]");
    // False names the stored 0 alone.
    driver().update_row(db().name(), "k", {{"id", false}}, {{"v", 3}});
    EXPECT_EQ(dump_rows(db().sql("SELECT id + 0, v FROM k ORDER BY id")), "[[0,3],[1,0],[5,0]]");

    // With the other key columns, true is refused only where it is unclear.
    db().sql("CREATE TABLE k2 (a TINYINT(1), b INT, v INT, PRIMARY KEY (a, b))");
    db().sql("INSERT INTO k2 VALUES (1, 1, 0), (-3, 2, 0)");
    driver().update_row(db().name(), "k2", {{"a", true}, {"b", 1}}, {{"v", 1}});
    EXPECT_EQ(error_of([&] { driver().delete_row(db().name(), "k2", {{"b", 2}, {"a", true}}); }),
              "Invalid input: The row cannot be edited by its key: its key column `a` is shown as true for a stored "
              "value other than 1, so true names no single row");
    EXPECT_EQ(dump_rows(db().sql("SELECT a + 0, b, v FROM k2 ORDER BY b")), "[[1,1,1],[-3,2,0]]");
}

// The count of SELECTs this connection ran (the pool holds one).
std::int64_t selects_run(MySqlDriver& d) {
    const QueryResult r = d.execute_query("SHOW SESSION STATUS LIKE 'Com_select'", std::nullopt);
    return std::stoll(Json::parse("[" + r.rows.text() + "]").at(0).at(1).get<std::string>());
}

// An edit runs its one statement: the table's columns are read with it by a
// prepare, which runs nothing on the server.
TEST_F(MySqlEdit, AnEditIsOneStatementOnTheServer) {
    db().sql("CREATE TABLE t (id INT PRIMARY KEY, v INT, b VARBINARY(4))");
    db().sql("INSERT INTO t VALUES (1, 0, NULL)");
    PoolSettings one;
    one.max_size = 1;
    MySqlDriver d = MySqlDriver::connect(*test::mysql_config(), one);
    d.update_row(db().name(), "t", {{"id", 1}}, {{"v", 1}});
    // Read twice: the first read's run resets the session, whose counts
    // may start again from there.
    selects_run(d);
    const std::int64_t before = selects_run(d);
    for (int i = 0; i < 50; ++i) d.update_row(db().name(), "t", {{"id", 1}}, {{"v", i}});
    d.insert_row(db().name(), "t", {{"id", 2}, {"b", "0x01"}});
    d.delete_row(db().name(), "t", {{"id", 2}});
    EXPECT_EQ(selects_run(d) - before, 0);

    // A column the program added is known to the next edit.
    d.add_column(db().name(), "t", "nb", "VARBINARY(4)", true, std::nullopt);
    d.update_row(db().name(), "t", {{"id", 1}}, {{"nb", "0x41"}});
    // Changed by another client, the table fails an edit of the old name,
    // and the new name takes its kind.
    db().sql("ALTER TABLE t CHANGE b w VARBINARY(4)");
    EXPECT_TRUE(error_of([&] { d.update_row(db().name(), "t", {{"id", 1}}, {{"b", "0x42"}}); })
                    .starts_with("Database error: error returned from database: 1054"));
    d.update_row(db().name(), "t", {{"id", 1}}, {{"w", "0x42"}});
    // A structure changed in a query tab of the program is read anew too.
    d.execute_query("ALTER TABLE t MODIFY v VARBINARY(4)", db().name());
    d.update_row(db().name(), "t", {{"id", 1}}, {{"v", "0x43"}});
    EXPECT_EQ(dump_rows(db().sql("SELECT HEX(nb), HEX(w), HEX(v) FROM t")), R"([["41","42","43"]])");
}

}  // namespace
}  // namespace qdb
