#include <gtest/gtest.h>

#include "sqlite_fixture.hpp"

namespace qdb {
namespace {

using test::error_of;
using test::SqliteTest;

class SqliteEditTest : public SqliteTest {
protected:
    void SetUp() override {
        SqliteTest::SetUp();
        exec("CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT NOT NULL, n);"
             "INSERT INTO t VALUES (1, 'one', NULL), (5, 'five', NULL);"
             "CREATE TABLE e (x)");
    }
    std::string rows(std::string_view table = "t") {
        return dump_json(Json(query("SELECT * FROM " + std::string(table) + " ORDER BY 1").rows));
    }
};

TEST_F(SqliteEditTest, RowEditRefusals) {
    struct Case {
        std::function<void(SqliteDriver&)> call;
        const char* display;
    };
    const Json null;
    const Json id1 = {{"id", 1}};
    const Case cases[] = {
        {[](SqliteDriver& d) { d.insert_row("", "t", Json::array({1})); },
         "Invalid input: Expected JSON object"},
        {[](SqliteDriver& d) { d.insert_row("", "t", Json::object()); },
         "Invalid input: INSERT requires at least one column"},
        {[](SqliteDriver& d) { d.insert_row("", "bad.table", Json{{"a.b", 1}}); },
         "Invalid input: column name contains illegal character '.': a.b"},
        {[](SqliteDriver& d) { d.insert_row("", "bad.table", Json{{"a", 1}}); },
         "Invalid input: table name contains illegal character '.': bad.table"},
        {[&](SqliteDriver& d) { d.update_row("", "t", null, null); },
         "Invalid input: Expected JSON object for primary key"},
        {[&](SqliteDriver& d) { d.update_row("", "t", id1, Json::array()); },
         "Invalid input: Expected JSON object for data"},
        {[&](SqliteDriver& d) { d.update_row("", "t", id1, Json::object()); },
         "Invalid input: UPDATE requires at least one column and a primary key"},
        {[](SqliteDriver& d) { d.update_row("", "t", Json::object(), Json{{"name", "x"}}); },
         "Invalid input: UPDATE requires at least one column and a primary key"},
        {[&](SqliteDriver& d) { d.update_row("", "t", Json{{"i;d", 1}}, Json{{"name", "x"}}); },
         "Invalid input: column name contains illegal character ';': i;d"},
        {[](SqliteDriver& d) { d.delete_row("", "t", Json("id")); },
         "Invalid input: Expected JSON object for primary key"},
        {[](SqliteDriver& d) { d.delete_row("", "t", Json::object()); },
         "Invalid input: DELETE requires a primary key filter"},
        {[](SqliteDriver& d) { d.insert_row("", "t", Json{{"id", 1}, {"name", "dup"}}); },
         "Database error: UNIQUE constraint failed: t.id"},
        {[](SqliteDriver& d) { d.insert_row("", "t", Json{{"id", 9}}); },
         "Database error: NOT NULL constraint failed: t.name"},
        {[](SqliteDriver& d) { d.insert_row("", "t", Json{{"nope", 9}}); },
         "Database error: table t has no column named nope"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of([&] { c.call(*driver); }).display(), c.display);
    EXPECT_EQ(rows(), R"j([[1,"one",null],[5,"five",null]])j");
}

TEST_F(SqliteEditTest, InsertUpdateDeleteBindTheirValues) {
    driver->insert_row("", "t", Json{{"name", "it's"}, {"n", Json::array({1, 2})}, {"id", 7}});
    driver->update_row("", "t", Json{{"id", 5}}, Json{{"name", "n"}, {"n", 2.5}});
    driver->delete_row("", "t", Json{{"id", 1}, {"name", "one"}});
    EXPECT_EQ(rows(), R"j([[5,"n",2.5],[7,"it's","[1,2]"]])j");
}

// A number no double holds, read as the bridge reads arguments, is bound as
// its digits: a column without an affinity keeps them, and a key finds them.
TEST_F(SqliteEditTest, ExactNumbersBindTheirDigits) {
    driver->insert_row("", "t", parse_json_exact(R"({"id":8,"name":"x","n":12345678901234567890123456789})"));
    driver->update_row("", "t", parse_json_exact(R"({"n":12345678901234567890123456789})"),
                       parse_json_exact(R"({"name":-0.12345678901234567890123})"));
    EXPECT_EQ(rows(), R"j([[1,"one",null],[5,"five",null],[8,"-0.12345678901234567890123","12345678901234567890123456789"]])j");
    driver->delete_row("", "t", parse_json_exact(R"({"n":12345678901234567890123456789})"));
    EXPECT_EQ(rows(), R"j([[1,"one",null],[5,"five",null]])j");
}

// An edit that reaches no row is reported, so the grid does not show it as
// saved.
TEST_F(SqliteEditTest, EditsThatMatchNoRowFail) {
    const char* const kNoRow = "Database error: No row matched the supplied primary key";
    EXPECT_EQ(error_of([&] { driver->update_row("", "t", Json{{"id", 2}}, Json{{"name", "x"}}); })
                  .display(),
              kNoRow);
    EXPECT_EQ(error_of([&] { driver->update_row("", "t", Json{{"id", nullptr}}, Json{{"name", "x"}}); })
                  .display(),
              kNoRow);
    EXPECT_EQ(error_of([&] { driver->delete_row("", "t", Json{{"id", 2}}); }).display(), kNoRow);
    EXPECT_EQ(error_of([&] { driver->delete_row("", "t", Json{{"id", 1}, {"name", "ONE"}}); }).display(),
              kNoRow);
    EXPECT_EQ(rows(), R"j([[1,"one",null],[5,"five",null]])j");
    // Setting a value to what it already holds still matches the row.
    driver->update_row("", "t", Json{{"id", 1}}, Json{{"name", "one"}});
}

// SQLite takes an unknown name in double quotes for a string: unqualified,
// {"idx": "idx"} would be 'idx' = 'idx', true for every row.
TEST_F(SqliteEditTest, UnknownKeyColumnsFailAndChangeNothing) {
    exec("CREATE TABLE \"order items\" (id INTEGER PRIMARY KEY, v);"
         "INSERT INTO \"order items\" VALUES (1, 'a')");
    struct Case {
        std::function<void(SqliteDriver&)> call;
        const char* display;
    };
    const Case cases[] = {
        {[](SqliteDriver& d) { d.delete_row("", "t", Json{{"idx", "idx"}}); },
         "Database error: no such column: t.idx"},
        {[](SqliteDriver& d) { d.delete_row("", "t", Json{{"id", 1}, {"nosuch", "nosuch"}}); },
         "Database error: no such column: t.nosuch"},
        {[](SqliteDriver& d) { d.update_row("", "t", Json{{"nosuch", "nosuch"}}, Json{{"name", "x"}}); },
         "Database error: no such column: t.nosuch"},
        {[](SqliteDriver& d) { d.update_row("", "t", Json{{"id", 1}}, Json{{"nosuch", "nosuch"}}); },
         "Database error: no such column: nosuch"},
        {[](SqliteDriver& d) { d.delete_row("", "order items", Json{{"idx", "idx"}}); },
         "Database error: no such column: order items.idx"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of([&] { c.call(*driver); }).display(), c.display);
    EXPECT_EQ(rows(), R"j([[1,"one",null],[5,"five",null]])j");
    EXPECT_EQ(rows("\"order items\""), R"j([[1,"a"]])j");

    // Known names still work through the qualified form, a blank in the table's name included.
    driver->update_row("", "order items", Json{{"id", 1}}, Json{{"v", "b"}});
    driver->delete_row("", "t", Json{{"id", 5}, {"name", "five"}});
    EXPECT_EQ(rows("\"order items\""), R"j([[1,"b"]])j");
    EXPECT_EQ(rows(), R"j([[1,"one",null]])j");
}

TEST_F(SqliteEditTest, AddColumn) {
    driver->add_column("", "t", "c1", "VARCHAR(20)", true, std::nullopt);
    driver->add_column("", "t", "c2", "INTEGER", false, "0");
    driver->add_column("", "t", "c3", "TEXT", true, "O'Brien");
    driver->add_column("", "t", "c4", "TEXT", true, "'); DROP TABLE t; --");
    driver->add_column("", "t", "c5", "TEXT", true, "");
    driver->add_column("", "e", "c6", "INT", false, std::nullopt);  // an empty table takes it

    EXPECT_EQ(dump_json(query("SELECT type, \"notnull\", dflt_value FROM pragma_table_info('t') "
                              "WHERE name LIKE 'c%'")
                            .rows),
              R"j([["VARCHAR(20)",0,null],["INTEGER",1,"'0'"],["TEXT",0,"'O''Brien'"],)j"
              R"j(["TEXT",0,"'''); DROP TABLE t; --'"],["TEXT",0,"''"]])j");
    EXPECT_EQ(dump_json(query("SELECT c2, c3, c4, c5 FROM t WHERE id = 1").rows.at(0)),
              R"j([0,"O'Brien","'); DROP TABLE t; --",""])j");

    struct Case {
        const char* table;
        const char* column;
        const char* type;
        bool nullable;
        const char* display;
    };
    const Case refused[] = {
        {"bad.t", "c", "INT[]", true, "Invalid input: data_type contains illegal character '['"},
        {"bad.t", "c", "VARCHAR2(10)", true,
         "Invalid input: data_type VARCHAR2 is not in the allowlist for this driver"},
        {"bad.t", "b.c", "INT", true, "Invalid input: table name contains illegal character '.': bad.t"},
        {"t", "b.c", "INT", true, "Invalid input: column name contains illegal character '.': b.c"},
        {"t", "c7", "INT", false, "Database error: Cannot add a NOT NULL column with default value NULL"},
        {"t", "c8", "INTEGER PRIMARY KEY", true,
         "Invalid input: data_type contains unexpected word PRIMARY"},
        {"t", "c1", "INT", true, "Database error: duplicate column name: c1"},
    };
    for (const auto& c : refused) {
        EXPECT_EQ(error_of([&] { driver->add_column("", c.table, c.column, c.type, c.nullable, std::nullopt); })
                      .display(),
                  c.display);
    }
}

// SQLite's tokenizer stops at a NUL byte: a default holding one was refused
// as an "unrecognized token", and a query holding one ran only the part
// before it.
TEST_F(SqliteEditTest, TextsHoldingNulAreRefused) {
    using namespace std::string_literals;
    EXPECT_EQ(error_of([&] { driver->add_column("", "t", "d", "TEXT", true, "a\0b"s); }).display(),
              "Invalid input: default value contains illegal character '\\0'");
    EXPECT_EQ(error_of([&] { driver->execute_query("DELETE FROM t\0 WHERE id = 9"s, std::nullopt); })
                  .display(),
              "Invalid input: query contains illegal character '\\0'");
    EXPECT_EQ(rows(), R"j([[1,"one",null],[5,"five",null]])j");
    // Bound values carry their length and keep the byte.
    driver->update_row("", "t", Json{{"id", 1}}, Json{{"name", "a\0b"s}});
    EXPECT_EQ(dump_json(query("SELECT length(CAST(name AS BLOB)) FROM t WHERE id = 1").rows), "[[3]]");
}

TEST_F(SqliteEditTest, DropRenameAndModifyColumns) {
    driver->rename_column("", "t", "n", "note");
    driver->drop_column("", "t", "note");
    EXPECT_EQ(rows(), R"j([[1,"one"],[5,"five"]])j");

    EXPECT_EQ(error_of([&] { driver->drop_column("", "e", "x"); }).kind(), DbError::Kind::Database);
    EXPECT_EQ(error_of([&] { driver->drop_column("", "t", "id"); }).kind(), DbError::Kind::Database);
    EXPECT_EQ(error_of([&] { driver->rename_column("", "t", "name", "a.b"); }).display(),
              "Invalid input: column name contains illegal character '.': a.b");
    EXPECT_EQ(error_of([&] { driver->rename_column("", "t", "missing", "x"); }).kind(),
              DbError::Kind::Database);
    for (const char* table : {"t", "no such table", ""}) {
        EXPECT_EQ(error_of([&] { driver->modify_column("", table, "", "INT", true, std::nullopt); })
                      .display(),
                  "Invalid input: SQLite does not support modifying existing column types. Recreate "
                  "the table to change a column definition.");
    }
}

}  // namespace
}  // namespace qdb
