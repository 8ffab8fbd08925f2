// Queries, session hygiene of pooled connections, catalogue listings, paging.
#include <algorithm>
#include <future>

#include "postgres_fixture.hpp"

namespace qdb::test {
namespace {

class PgQueryTest : public PgTest {};

TEST_F(PgQueryTest, StatementsAreToldApartByTheirFirstWord) {
    run("CREATE TABLE t (a int)");
    struct Case {
        const char* sql;
        bool rows;
        std::uint64_t affected;
    };
    const Case cases[] = {
        {"select 1", true, 0},
        {"-- note\n/* block */ SELECT 1", true, 0},
        {"  \n\tVALUES (1)", true, 0},
        {"TABLE t", false, 0},  // no rows yet: empty columns and rows
        {"EXPLAIN SELECT 1", true, 0},
        {"SHOW TimeZone", true, 0},
        {"WITH x AS (SELECT 1 AS a) SELECT * FROM x", true, 0},
        {"(SELECT 1)", false, 1},
        {"INSERT INTO t VALUES (1), (2)", false, 2},
        {"WITH x AS ( INSERT INTO t VALUES (3) RETURNING a ) SELECT * FROM x", false, 1},
        {"UPDATE t SET a = a + 10", false, 3},
        {"WITH d AS ( DELETE FROM t WHERE a = 13 RETURNING a ) SELECT count(*) FROM d", false, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sql);
        const auto result = run(c.sql);
        EXPECT_EQ(result.affectedRows, c.affected);
        if (c.rows) {
            EXPECT_FALSE(result.rows.empty());
            EXPECT_FALSE(result.columns.empty());
        } else {
            EXPECT_TRUE(result.rows.empty());
            EXPECT_TRUE(result.columns.empty());
        }
    }
    EXPECT_EQ(run("SHOW TimeZone").rows[0], Json::array({"UTC"}));
    EXPECT_EQ(run("SELECT a FROM t WHERE a > 100").columns.size(), 0u);
}

// PostgreSQL nests block comments, so a leading nested comment can hide the
// whole statement: the server finds none, and the result is empty.
TEST_F(PgQueryTest, TextsTheServerFindsNoStatementInAreEmptyResults) {
    for (const char* sql : {"/* outer /* inner */ SELECT 1 */", "/* /* */ SHOW work_mem */",
                            "/* x /* y */ WITH a AS (SELECT 1) SELECT * FROM a */",
                            "-- SELECT 1\n-- FROM t\n-- WHERE false", "", "  \n", "-- only a note"}) {
        SCOPED_TRACE(sql);
        const auto result = run(sql);
        EXPECT_TRUE(result.rows.empty());
        EXPECT_TRUE(result.columns.empty());
        EXPECT_EQ(result.affectedRows, 0u);
    }
}

TEST_F(PgQueryTest, ServerRefusalsAreDatabaseErrors) {
    for (const char* sql : {"SELECT 1; SELECT 2", "/* never closed SELECT 1", "SELEC 1",
                            "SELECT * FROM no_such_table"}) {
        SCOPED_TRACE(sql);
        const auto error = error_of([&] { run(sql); });
        ASSERT_TRUE(error);
        EXPECT_EQ(error->kind(), DbError::Kind::Database);
        EXPECT_TRUE(error->message().starts_with("error returned from database: "))
            << error->message();
    }
}

// The time reported leaves out the client's work on rows it has, never the
// server's between rows: a server that sleeps before each of three rows took
// those sleeps.
TEST_F(PgQueryTest, ExecutionTimeKeepsTheServersTimeBetweenRows) {
    const auto result = run("SELECT g, pg_sleep(0.1) FROM generate_series(1, 3) g");
    EXPECT_EQ(result.rows.size(), 3u);
    EXPECT_GE(result.executionTimeMs, 300u);
    EXPECT_LT(result.executionTimeMs, 10'000u);
}

TEST_F(PgQueryTest, SchemaNamesAreCheckedBeforeTheSearchPathIsSet) {
    const auto empty = error_of([&] { driver->execute_query("SELECT 1", ""); });
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->display(), "Invalid input: schema name is empty");
    const auto quote = error_of([&] { driver->execute_query("SELECT 1", "a\"b"); });
    ASSERT_TRUE(quote);
    EXPECT_EQ(quote->kind(), DbError::Kind::InvalidInput);
}

// One connection in the pool, so every call below gets the same session.
class PgSessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        QDB_REQUIRE_POSTGRES();
        PoolSettings one;
        one.max_size = 1;
        one.acquire_timeout = std::chrono::milliseconds(3000);
        driver.emplace(PostgresDriver::connect(pg_config(), one));
        schema.emplace(*driver);
        schema->run("CREATE TABLE only_here (a int)");
    }
    void TearDown() override {
        schema.reset();
        driver.reset();
    }
    std::optional<PostgresDriver> driver;
    std::optional<PgSchema> schema;
};

TEST_F(PgSessionTest, SearchPathOfAQueryDoesNotReachTheNextOne) {
    const auto error = error_of([&] { driver->execute_query("SELECT * FROM only_here", std::nullopt); });
    ASSERT_TRUE(error);
    EXPECT_NE(error->message().find("only_here"), std::string::npos);
    EXPECT_EQ(driver->execute_query("SHOW search_path", std::nullopt).rows[0],
              Json::array({"\"$user\", public"}));
}

// What a user's statement sets of the parameters the program reads and
// writes by (encoding, date and interval styles, zone, float digits, bytea
// form, string escapes, search path) is undone before the next operation,
// as is every other setting.
TEST_F(PgSessionTest, WhatAUserSetsDoesNotChangeWhatTheProgramReadsOrWrites) {
    schema->run("CREATE TABLE words (id int PRIMARY KEY, note text, at timestamp, span interval, "
                "ratio float8, raw bytea)");
    schema->run("INSERT INTO words VALUES (1, 'café', '2024-01-02 03:04:05', '1 day 02:00:00', 0.1, "
                "'\\x00ff')");
    const Json expected = Json::array({1, "café", "2024-01-02 03:04:05", "1 day 02:00:00", 0.1, "\\x00ff"});
    for (const char* set : {"SET client_encoding = 'LATIN1'", "SET DateStyle = 'German'",
                            "SET IntervalStyle = 'sql_standard'", "SET extra_float_digits = -15",
                            "SET bytea_output = 'escape'", "SET standard_conforming_strings = off",
                            "SET TimeZone = 'Asia/Tokyo'", "SET search_path = pg_catalog",
                            "SELECT set_config('DateStyle', 'SQL, DMY', false)"}) {
        SCOPED_TRACE(set);
        driver->execute_query(set, std::nullopt);
        const auto page = driver->get_rows(schema->name(), "words", 10, 0, {});
        ASSERT_EQ(page.rows.size(), 1u);
        EXPECT_EQ(page.rows[0], expected);
        driver->update_row(schema->name(), "words", Json::parse(R"({"id": 1})"),
                           Json::parse(R"({"note": "naïve ☃ it's \\"})"));
        EXPECT_EQ(schema->run("SELECT note = E'naïve \\u2603 it''s \\\\' FROM words").rows[0],
                  Json::array({true}));
        driver->update_row(schema->name(), "words", Json::parse(R"({"id": 1})"), Json::parse(R"({"note": "café"})"));
    }
    for (const char* name : {"client_encoding", "DateStyle", "IntervalStyle", "extra_float_digits",
                             "bytea_output", "standard_conforming_strings", "TimeZone", "search_path"}) {
        SCOPED_TRACE(name);
        const Json before = driver->execute_query(std::string("SHOW ") + name, std::nullopt).rows[0];
        driver->execute_query(std::string("SET ") + name + " TO DEFAULT", std::nullopt);
        EXPECT_EQ(driver->execute_query(std::string("SHOW ") + name, std::nullopt).rows[0], before);
    }
    const Json work_mem = driver->execute_query("SHOW work_mem", std::nullopt).rows[0];
    driver->execute_query("SET work_mem = '7MB'", std::nullopt);
    EXPECT_EQ(driver->execute_query("SHOW work_mem", std::nullopt).rows[0], work_mem);
    EXPECT_EQ(driver->open_connections(), 1u);
}

// A transaction a query opens ends with that query: the next statement on the
// same connection runs on its own and commits.
TEST_F(PgSessionTest, AnOpenTransactionDoesNotOutliveItsQuery) {
    EXPECT_TRUE(error_of([&] { schema->run("BEGIN"); }));
    const auto outside = error_of([&] { schema->run("SAVEPOINT s"); });
    ASSERT_TRUE(outside);
    EXPECT_NE(outside->message().find("transaction blocks"), std::string::npos);
    EXPECT_TRUE(error_of([&] { schema->run("BEGIN"); }));
    schema->run("INSERT INTO only_here VALUES (1)");
    EXPECT_EQ(schema->run("SELECT count(*) FROM only_here").rows[0], Json::array({1}));
}

// Rows arrive one by one; a failure after some of them, or a COPY, must
// leave the session usable for the next caller.
TEST_F(PgSessionTest, FailuresInsideAResultLeaveTheSessionUsable) {
    const auto late = error_of([&] {
        driver->execute_query("SELECT 10 / (3 - g) FROM generate_series(1, 5) g", std::nullopt);
    });
    ASSERT_TRUE(late);
    EXPECT_EQ(late->display(), "Database error: error returned from database: division by zero");
    for (const char* copy : {"COPY (SELECT 1) TO STDOUT", "COPY only_here FROM STDIN"}) {
        SCOPED_TRACE(copy);
        const auto error = error_of([&] { schema->run(copy); });
        ASSERT_TRUE(error);
        EXPECT_EQ(error->kind(), DbError::Kind::Database);
    }
    EXPECT_EQ(driver->execute_query("SELECT 2", std::nullopt).rows[0], Json::array({2}));
}

// The connection keeps the program's statements prepared, at most 100 of
// them, never a user's text; a kept statement whose table changed shape, or
// that someone closed, still runs.
TEST_F(PgSessionTest, KeptStatementsStayBoundedAndFollowChanges) {
    // Seen by a query tab before its reset forgets them.
    const auto kept = [&] {
        return driver->execute_query("SELECT count(*) FROM pg_prepared_statements", std::nullopt).rows[0][0];
    };
    for (std::uint32_t i = 1; i <= 150; ++i) driver->get_rows(schema->name(), "only_here", i, 0, {});
    EXPECT_EQ(kept(), 100);
    for (int i = 0; i < 3; ++i) driver->execute_query("SELECT 'mine'", std::nullopt);
    EXPECT_EQ(kept(), 100);
    EXPECT_EQ(driver->execute_query("SELECT count(*) FROM pg_prepared_statements WHERE statement LIKE '%mine%'",
                                    std::nullopt).rows[0][0],
              0);

    schema->run("INSERT INTO only_here VALUES (1)");
    EXPECT_EQ(dump_json(schema->run("SELECT * FROM only_here").rows), "[[1]]");
    schema->run("ALTER TABLE only_here ADD COLUMN b text DEFAULT 'x'");
    const auto wider = schema->run("SELECT * FROM only_here");
    EXPECT_EQ(dump_json(wider.rows), R"([[1,"x"]])");
    EXPECT_EQ(wider.columns.size(), 2u);

    driver->execute_query("DEALLOCATE ALL", std::nullopt);
    EXPECT_EQ(dump_json(schema->run("SELECT * FROM only_here").rows), R"([[1,"x"]])");
    EXPECT_EQ(driver->get_rows(schema->name(), "only_here", 10, 0, {}).rows.size(), 1u);

    // A name of ours taken by the user's own PREPARE: the statement runs unnamed.
    driver->execute_query(
        "DO $$ BEGIN FOR i IN 1..5000 LOOP IF NOT EXISTS (SELECT FROM pg_prepared_statements "
        "WHERE name = 'quenfeldb_' || i) THEN EXECUTE format('PREPARE quenfeldb_%s AS SELECT 1', i); "
        "END IF; END LOOP; END $$",
        std::nullopt);
    EXPECT_EQ(driver->execute_query("SELECT 'still runs'", std::nullopt).rows[0][0], "still runs");
    EXPECT_EQ(driver->execute_query("SELECT 'still runs'", std::nullopt).rows[0][0], "still runs");
}

// get_rows gives its connection back before it looks up the columns.
TEST_F(PgSessionTest, GetRowsNeedsOnlyOneConnection) {
    const auto result = driver->get_rows(schema->name(), "only_here", 100, 0, {});
    EXPECT_TRUE(result.rows.empty());
}

TEST_F(PgQueryTest, ListingsOfSchemasTablesAndColumns) {
    const std::string lookalike = "pgq" + random_suffix();
    driver->execute_query("CREATE SCHEMA " + lookalike, std::nullopt);
    const auto schemas = driver->list_databases();
    driver->execute_query("DROP SCHEMA " + lookalike, std::nullopt);
    EXPECT_NE(std::find(schemas.begin(), schemas.end(), lookalike), schemas.end());
    EXPECT_NE(std::find(schemas.begin(), schemas.end(), db()), schemas.end());
    EXPECT_NE(std::find(schemas.begin(), schemas.end(), "public"), schemas.end());
    for (const char* hidden : {"pg_catalog", "information_schema", "pg_toast"})
        EXPECT_EQ(std::find(schemas.begin(), schemas.end(), hidden), schemas.end()) << hidden;

    run("CREATE TABLE b_table (id int, code varchar(10) NOT NULL, PRIMARY KEY (id, code), "
        "note timestamptz)");
    run("CREATE TABLE other (id int PRIMARY KEY, code int)");
    run("CREATE VIEW a_view AS SELECT 1 AS one");
    const auto tables = driver->list_tables(db());
    ASSERT_EQ(tables.size(), 3u);
    EXPECT_EQ(tables[0].name, "a_view");
    EXPECT_EQ(tables[0].tableType, "VIEW");
    EXPECT_EQ(tables[1].name, "b_table");
    EXPECT_EQ(tables[1].tableType, "BASE TABLE");
    EXPECT_FALSE(tables[1].rowCount);

    const auto columns = driver->list_columns(db(), "b_table");
    ASSERT_EQ(columns.size(), 3u);
    EXPECT_EQ(to_json(columns[0]), Json::parse(R"({"name":"id","dataType":"integer","isNullable":false,"isPrimaryKey":true})"));
    EXPECT_EQ(to_json(columns[1]), Json::parse(R"({"name":"code","dataType":"character varying","isNullable":false,"isPrimaryKey":true})"));
    EXPECT_EQ(to_json(columns[2]), Json::parse(R"({"name":"note","dataType":"timestamp with time zone","isNullable":true,"isPrimaryKey":false})"));
    EXPECT_TRUE(driver->list_columns(db(), "missing").empty());
    EXPECT_TRUE(driver->list_tables("no such schema").empty());
}

// The bounds of the driver's own answers pass the largest real catalogue: a
// table of the most columns PostgreSQL allows, each with a long default, and
// a schema of many tables and keys.
TEST_F(PgQueryTest, TheLargestCataloguesPassTheBoundsOfAnswers) {
    run("DO $$ BEGIN EXECUTE (SELECT 'CREATE TABLE wide (' || string_agg(format('c%s text DEFAULT %L', i, "
        "repeat('d', 1000)), ', ') || ', PRIMARY KEY (c1))' FROM generate_series(1, 1600) i); END $$");
    for (int i = 0; i < 50; ++i)
        run("CREATE TABLE t" + std::to_string(i) + " (id int PRIMARY KEY, w text REFERENCES wide (c1))");
    EXPECT_EQ(driver->list_columns(db(), "wide").size(), 1600u);
    const auto ddl = driver->get_table_ddl(db(), "wide");
    EXPECT_NE(ddl.find("\"c1600\" TEXT DEFAULT '" + std::string(1000, 'd') + "'::text"), std::string::npos);
    EXPECT_EQ(driver->list_tables(db()).size(), 51u);
    EXPECT_EQ(driver->list_foreign_keys(db()).size(), 50u);
}

class PgRowsTest : public PgTest {
protected:
    void SetUp() override {
        PgTest::SetUp();
        if (!driver) return;
        run("CREATE TABLE items (id int PRIMARY KEY, name text, born date, price numeric(8,2), "
            "code uuid, note varchar(20))");
        run("INSERT INTO items VALUES "
            "(1, 'apple', '2020-01-01', 1.50, 'a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11', NULL), "
            "(2, 'banana', '2021-06-15', 0.25, 'b0eebc99-9c0b-4ef8-bb6d-6bb9bd380a12', 'ripe'), "
            "(3, 'cherry', '2022-12-31', 10.00, 'c0eebc99-9c0b-4ef8-bb6d-6bb9bd380a13', 'red')");
    }

    std::vector<int> ids(const std::vector<FilterCondition>& filters) {
        const auto result = driver->get_rows(db(), "items", 100, 0, filters);
        std::vector<int> out;
        for (const auto& row : result.rows) out.push_back(row[0].get<int>());
        std::sort(out.begin(), out.end());
        return out;
    }
};

TEST_F(PgRowsTest, EveryOperatorFiltersTextAndOtherColumns) {
    struct Case {
        const char* column;
        const char* op;
        std::optional<std::string> value;
        std::vector<int> expected;
    };
    const Case cases[] = {
        {"id", "eq", "2", {2}},
        {"id", "neq", "2", {1, 3}},
        {"id", "gt", "1", {2, 3}},
        {"id", "gte", "2", {2, 3}},
        {"id", "lt", "2", {1}},
        {"id", "lte", "2", {1, 2}},
        {"born", "gt", "2021-01-01", {2, 3}},
        {"price", "gte", "1.5", {1, 3}},
        {"code", "eq", "B0EEBC99-9C0B-4EF8-BB6D-6BB9BD380A12", {2}},
        {"name", "eq", "apple", {1}},
        {"name", "neq", "apple", {2, 3}},
        {"name", "lt", "b", {1}},
        {"name", "like", "%an%", {2}},
        {"name", "not_like", "a%", {2, 3}},
        {"note", "like", "r%", {2, 3}},
        {"note", "is_null", std::nullopt, {1}},
        {"price", "is_not_null", std::nullopt, {1, 2, 3}},
        {"note", "eq", std::nullopt, {}},  // an absent value compares with the empty text
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.column) + " " + c.op);
        EXPECT_EQ(ids({{"and", c.column, c.op, c.value}}), c.expected);
    }
    // OR joins to what comes before it; AND binds tighter.
    EXPECT_EQ(ids({{"", "id", "eq", "1"}, {"OR", "id", "eq", "3"}, {"and", "name", "eq", "cherry"}}),
              (std::vector<int>{1, 3}));
    EXPECT_EQ(ids({{"", "id", "gt", "1"}, {"and", "note", "eq", "red"}}), (std::vector<int>{3}));
}

TEST_F(PgRowsTest, FilterRefusals) {
    const auto like_int = error_of([&] { ids({{"", "id", "like", "1%"}}); });
    ASSERT_TRUE(like_int);
    EXPECT_EQ(like_int->kind(), DbError::Kind::Database);
    const auto bad_date = error_of([&] { ids({{"", "born", "eq", "not a date"}}); });
    ASSERT_TRUE(bad_date);
    EXPECT_EQ(bad_date->kind(), DbError::Kind::Database);
    const auto bad_column = error_of([&] { ids({{"", "a.b", "eq", "1"}}); });
    ASSERT_TRUE(bad_column);
    EXPECT_EQ(bad_column->kind(), DbError::Kind::InvalidInput);
    const auto bad_table = error_of([&] { driver->get_rows(db(), "", 1, 0, {}); });
    ASSERT_TRUE(bad_table);
    EXPECT_EQ(bad_table->display(), "Invalid input: table name is empty");
}

TEST_F(PgRowsTest, PagesCarryTheCatalogueFlagsAndTheClientTypeNames) {
    const auto page = driver->get_rows(db(), "items", 2, 1, {});
    EXPECT_EQ(page.rows.size(), 2u);
    EXPECT_EQ(page.affectedRows, 0u);
    ASSERT_EQ(page.columns.size(), 6u);
    EXPECT_EQ(to_json(page.columns[0]), Json::parse(R"({"name":"id","dataType":"INT4","isNullable":false,"isPrimaryKey":true})"));
    EXPECT_EQ(to_json(page.columns[3]), Json::parse(R"({"name":"price","dataType":"NUMERIC","isNullable":true,"isPrimaryKey":false})"));
    EXPECT_EQ(driver->get_rows(db(), "items", 100, 3, {}).rows.size(), 0u);
    const auto first = driver->get_rows(db(), "items", 100, 0, {{"", "id", "eq", "1"}});
    EXPECT_EQ(first.rows.at(0), Json::array({1, "apple", "2020-01-01", "1.50",
                                             "a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11", nullptr}));
}

// Five pages at once on a pool of five: nobody holds one connection while
// waiting for another.
TEST_F(PgRowsTest, ConcurrentPagesDoNotExhaustThePool) {
    PoolSettings five;
    five.acquire_timeout = std::chrono::milliseconds(5000);
    auto shared = PostgresDriver::connect(pg_config(), five);
    std::vector<std::future<std::size_t>> pages;
    for (int i = 0; i < 5; ++i)
        pages.push_back(std::async(std::launch::async, [&] {
            return shared.get_rows(db(), "items", 100, 0, {}).rows.size();
        }));
    for (auto& page : pages) EXPECT_EQ(page.get(), 3u);
}

}  // namespace
}  // namespace qdb::test
