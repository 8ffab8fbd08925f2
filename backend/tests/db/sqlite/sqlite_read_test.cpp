#include <gtest/gtest.h>

#include <string>

#include "sqlite_fixture.hpp"

namespace qdb {
namespace {

using test::error_of;
using test::SqliteTest;

constexpr std::string_view kThreeRows =
    "DROP TABLE IF EXISTS t; CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT);"
    "INSERT INTO t VALUES (1, 'a'), (2, 'b'), (3, 'c')";

std::string long_with_early_delete() {
    std::string sql = "WITH x AS (SELECT 1 /* DELETE */ AS v) SELECT v";
    for (int i = 0; i < 40; ++i) sql += " + 0";  // 80 words after the DELETE
    return sql + " FROM x";
}

// Row statements return rows; every other text runs as a change and reports
// the rows it changed.
TEST_F(SqliteTest, ExecuteQueryTellsRowsFromChanges) {
    struct Case {
        std::string sql;
        std::size_t rows;
        std::uint64_t affected;
    };
    const Case cases[] = {
        {"SELECT * FROM t", 3, 0},
        {"select name from t", 3, 0},
        {" \t-- note\n\n/* block */ pragma table_info(t)", 2, 0},
        {"VALUES (1), (2)", 2, 0},
        {"EXPLAIN QUERY PLAN SELECT * FROM t", 1, 0},
        {"WITH x AS (SELECT 1) SELECT * FROM x", 1, 0},
        {"WITH x AS (SELECT 1 AS \"v\") SELECT * FROM x /* DELETE; */", 1, 0},
        {long_with_early_delete(), 1, 0},
        {"SELECT * FROM t WHERE id = 99", 0, 0},
        // Change statements: their rows, if any, are not returned.
        {"SELECT(1)", 0, 0},
        {"/* unclosed SELECT * FROM t", 0, 0},
        {"WITH x AS (SELECT 1) SELECT * FROM x -- then UPDATE", 0, 0},
        {"WITH x AS (SELECT 3) DELETE FROM t WHERE id IN (SELECT * FROM x)", 0, 1},
        {"INSERT INTO t VALUES (4, 'd')", 0, 1},
        {"insert into t values (4, 'd')", 0, 1},
        {"UPDATE t SET name = 'z'", 0, 3},
        {"DELETE FROM t; INSERT INTO t VALUES (9, 'n'); SELECT 1", 0, 4},
        {"CREATE TABLE u (x)", 0, 0},
        {"", 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sql);
        exec(kThreeRows);
        const QueryResult r = query(c.sql);
        EXPECT_EQ(r.rows.size(), c.rows);
        EXPECT_EQ(r.columns.empty(), c.rows == 0);
        EXPECT_EQ(r.affectedRows, c.affected);
    }
}

TEST_F(SqliteTest, ExecuteQueryKeepsEachStatementsOwnKinds) {
    exec(kThreeRows);
    const QueryResult r = query("SELECT id FROM t WHERE id = 1; SELECT name FROM t WHERE id = 1");
    ASSERT_EQ(r.columns.size(), 1u);
    EXPECT_EQ(r.columns[0].name, "id");
    EXPECT_EQ(r.columns[0].dataType, "INTEGER");
    EXPECT_EQ(dump_json(Json(r.rows)), R"j([[1],["a"]])j");
    // The database argument is not used.
    EXPECT_EQ(driver->execute_query("SELECT count(*) FROM t", "elsewhere").rows,
              driver->execute_query("SELECT count(*) FROM t", std::nullopt).rows);
}

TEST_F(SqliteTest, ExecuteQueryFailuresAreDatabaseErrors) {
    const DbError e = error_of([&] { query("SELECT * FROM missing"); });
    EXPECT_EQ(e.display(), "Database error: no such table: missing");
    // A later statement's failure keeps what the earlier ones committed.
    exec(kThreeRows);
    EXPECT_EQ(error_of([&] { query("INSERT INTO t VALUES (5, 'e'); INSERT INTO t VALUES (5, 'f')"); })
                  .kind(),
              DbError::Kind::Database);
    EXPECT_EQ(column0("SELECT name FROM t WHERE id = 5"), Json::parse(R"j(["e"])j"));
}

// A BEGIN without COMMIT must not swallow the next borrower's edits.
TEST_F(SqliteTest, TransactionLeftOpenIsRolledBackBeforeReuse) {
    exec(kThreeRows);
    query("BEGIN; INSERT INTO t VALUES (10, 'pending')");
    driver->insert_row("", "t", Json{{"id", 11}, {"name", "saved"}});
    auto other = SqliteDriver::connect(test::sqlite_profile(dir.file("t.db")));
    EXPECT_EQ(dump_json(other->execute_query("SELECT id FROM t WHERE id > 3", std::nullopt).rows),
              "[[11]]");
}

TEST_F(SqliteTest, ListTablesNamesTablesAndViewsInBinaryOrder) {
    exec("CREATE TABLE b (x); CREATE TABLE A (x); CREATE VIEW v AS SELECT * FROM b;"
         "CREATE TABLE s (id INTEGER PRIMARY KEY AUTOINCREMENT); CREATE INDEX bx ON b (x);"
         "CREATE TRIGGER tr AFTER INSERT ON b BEGIN SELECT 1; END");
    Json listed = Json::array();
    for (const TableInfo& t : driver->list_tables("any")) {
        listed.push_back({t.name, t.tableType});
        EXPECT_FALSE(t.rowCount);
    }
    EXPECT_EQ(dump_json(listed),
              R"j([["A","TABLE"],["b","TABLE"],["s","TABLE"],["sqlite_sequence","TABLE"],["v","VIEW"]])j");
    EXPECT_EQ(driver->list_databases(), std::vector<std::string>{dir.file("t.db")});
}

TEST_F(SqliteTest, ListColumnsReadsTheDeclaration) {
    exec("CREATE TABLE c (a INTEGER, name varchar(255) NOT NULL, note, b TEXT, PRIMARY KEY (b, a))");
    Json got = Json::array();
    for (const ColumnInfo& c : driver->list_columns("", "c"))
        got.push_back({c.name, c.dataType, c.isNullable, c.isPrimaryKey});
    EXPECT_EQ(dump_json(got),
              R"j([["a","INTEGER",true,true],["name","varchar(255)",false,false],)j"
              R"j(["note","",true,false],["b","TEXT",true,true]])j");
    EXPECT_TRUE(driver->list_columns("", "missing").empty());
    const DbError e = error_of([&] { driver->list_columns("", "a.b"); });
    EXPECT_EQ(e.kind(), DbError::Kind::InvalidInput);
    EXPECT_EQ(e.message().rfind("table name contains illegal character", 0), 0u) << e.message();
}

TEST_F(SqliteTest, ListForeignKeysByTableThenPragmaOrder) {
    exec("CREATE TABLE p (id INTEGER PRIMARY KEY, x, y, UNIQUE (x, y));"
         "CREATE TABLE child (pid REFERENCES p (id), bare REFERENCES p);"
         "CREATE TABLE a_pair (u, v, FOREIGN KEY (u, v) REFERENCES p (x, y));"
         "CREATE TABLE \"odd.name\" (z REFERENCES p (id))");
    Json got = Json::array();
    for (const ForeignKeyInfo& k : driver->list_foreign_keys(""))
        got.push_back({k.tableName, k.columnName, k.referencedTable, k.referencedColumn});
    // "odd.name" cannot pass the name check and is left out.
    EXPECT_EQ(dump_json(got), R"j([["a_pair","u","p","x"],["a_pair","v","p","y"],)j"
                              R"j(["child","bare","p",""],["child","pid","p","id"]])j");
}

class SqliteRowsTest : public SqliteTest {
protected:
    void SetUp() override {
        SqliteTest::SetUp();
        exec("CREATE TABLE people (id INTEGER PRIMARY KEY, name TEXT NOT NULL, age INTEGER, city);"
             "INSERT INTO people VALUES (1, 'Ann', 30, 'Rome'), (2, 'bob', 17, NULL),"
             "(3, 'Cid', 45, 'Oslo'), (4, 'Dee', NULL, 'Rome')");
    }

    static FilterCondition f(std::string column, std::string op, std::optional<std::string> value,
                             std::string logic = "and") {
        return FilterCondition{std::move(logic), std::move(column), std::move(op), std::move(value)};
    }

    Json ids(const std::vector<FilterCondition>& filters, std::uint32_t limit = 100,
             std::uint32_t offset = 0) {
        Json out = Json::array();
        for (const Json& row : driver->get_rows("", "people", limit, offset, filters).rows)
            out.push_back(row.at(0));
        return out;
    }
};

TEST_F(SqliteRowsTest, EveryFilterOperatorWithBoundValues) {
    struct Case {
        std::vector<FilterCondition> filters;
        const char* ids;
    };
    const Case cases[] = {
        {{}, "[1,2,3,4]"},
        {{f("age", "eq", "30")}, "[1]"},
        {{f("city", "neq", "Rome")}, "[3]"},
        {{f("age", "gt", "30")}, "[3]"},
        {{f("age", "gte", "30")}, "[1,3]"},
        {{f("age", "lt", "30")}, "[2]"},
        {{f("age", "lte", "30")}, "[1,2]"},
        {{f("name", "like", "%e%")}, "[4]"},
        {{f("name", "like", "B%")}, "[2]"},
        {{f("name", "not_like", "%o%")}, "[1,3,4]"},
        {{f("age", "is_null", "ignored")}, "[4]"},
        {{f("city", "is_not_null", std::nullopt)}, "[1,3,4]"},
        {{f("city", "eq", "Rome"), f("age", "lt", "18", "OR")}, "[1,2,4]"},
        {{f("city", "eq", "Rome"), f("age", "gt", "20", "xor")}, "[1]"},
        // Values are bound, never spliced into the text.
        {{f("name", "eq", std::nullopt)}, "[]"},
        {{f("name", "eq", "x' OR '1'='1")}, "[]"},
        {{f("name", "eq", "Ann' --")}, "[]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ids);
        EXPECT_EQ(dump_json(ids(c.filters)), c.ids);
    }
}

TEST_F(SqliteRowsTest, PagesAndCatalogueFlags) {
    EXPECT_EQ(dump_json(ids({}, 2, 1)), "[2,3]");
    EXPECT_EQ(dump_json(ids({}, 100, 4)), "[]");

    const QueryResult page = driver->get_rows("", "people", 1, 0, {});
    Json columns = Json::array();
    for (const ColumnInfo& c : page.columns)
        columns.push_back({c.name, c.dataType, c.isNullable, c.isPrimaryKey});
    EXPECT_EQ(dump_json(columns), R"j([["id","INTEGER",true,true],["name","TEXT",false,false],)j"
                                  R"j(["age","INTEGER",true,false],["city","NULL",true,false]])j");
    EXPECT_EQ(dump_json(page.rows.at(0)), R"j([1,"Ann",30,"Rome"])j");
    EXPECT_EQ(page.affectedRows, 0u);

    const QueryResult none = driver->get_rows("", "people", 0, 0, {});
    EXPECT_TRUE(none.rows.empty());
    EXPECT_TRUE(none.columns.empty());
}

TEST_F(SqliteRowsTest, RefusalsComeBeforeAnyStatement) {
    struct Case {
        const char* table;
        std::vector<FilterCondition> filters;
        const char* starts;
    };
    const Case cases[] = {
        {"bad.table", {f("age", "between", "1")}, "Invalid input: Unknown filter operator: between"},
        {"people", {f("a.b", "between", "1")}, "Invalid input: filter column name contains illegal"},
        {"bad.table", {}, "Invalid input: table name contains illegal character"},
        {"", {}, "Invalid input: table name is empty"},
        {"nope", {}, "Database error: no such table: nope"},
        // An unknown column is no string literal that every row passes.
        {"people", {f("nosuch", "is_not_null", std::nullopt)},
         "Database error: no such column: people.nosuch"},
        {"people", {f("nosuch", "eq", "nosuch")}, "Database error: no such column: people.nosuch"},
    };
    for (const auto& c : cases) {
        const DbError e = error_of([&] { driver->get_rows("", c.table, 10, 0, c.filters); });
        EXPECT_EQ(e.display().rfind(c.starts, 0), 0u) << e.display();
    }
}

TEST_F(SqliteTest, UnusualButValidNamesRoundTrip) {
    for (const std::string table : {"order items", "café-1", "#t$"}) {
        SCOPED_TRACE(table);
        exec("CREATE TABLE \"" + table + "\" (\"my col\" TEXT)");
        driver->insert_row("", table, Json{{"my col", "v"}});
        const QueryResult r = driver->get_rows("", table, 10, 0, {{"and", "my col", "eq", "v"}});
        EXPECT_EQ(dump_json(Json(r.rows)), R"j([["v"]])j");
        EXPECT_EQ(driver->list_columns("", table).at(0).name, "my col");
    }
}

TEST_F(SqliteTest, TableDdlIsTheStoredText) {
    exec("CREATE TABLE t (\n  id integer primary key,  Name TEXT\n); CREATE VIEW w AS SELECT 1");
    EXPECT_EQ(driver->get_table_ddl("", "t"),
              "CREATE TABLE t (\n  id integer primary key,  Name TEXT\n);");
    for (const char* name : {"T", "w", "x' OR '1'='1"}) {
        const DbError e = error_of([&] { driver->get_table_ddl("", name); });
        EXPECT_EQ(e.display(), std::string("Invalid input: Table '") + name + "' not found");
    }
}

}  // namespace
}  // namespace qdb
