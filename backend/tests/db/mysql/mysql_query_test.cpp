// Queries, the session of pooled connections, paging with filters, the
// catalogue and DDL text, against the real server.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "db/mysql/mysql_connection.hpp"
#include "db/pool.hpp"
#include "mysql_test_support.hpp"

namespace qdb {
namespace {

using test::dump_rows;
using test::error_of;

using test::MySqlServerTest;

// Drives the MySQL driver against a running server and compares answers as JSON text and failures
// as the text that error_of returns. Statements go through db().sql, which works in the database
// named db().name(), or straight to execute_query, where the test names a database or passes none.
// Tests that look at one connection (its id, its cached statements, its profile database) connect
// a driver of their own, so that no other caller shares its pool. Later checks in a test often
// build on rows or session changes left by earlier ones, so the order of statements matters.
class MySqlQuery : public MySqlServerTest {};

TEST_F(MySqlQuery, RowStatementsReturnRowsOthersTheirCount) {
    db().sql("CREATE TABLE t (a INT PRIMARY KEY, b VARCHAR(10))");
    struct Case {
        const char* sql;
        const char* rows;  // null for a change statement
        // Stays 0 for statements that return rows: the SELECT that gives [[1],[2]] still expects 0
        // here, not 2.
        std::uint64_t affected;
    };
    // The cases share one table and run in order. The first INSERT leaves rows 1 and 2, which is
    // why the UPDATE counts 2; rows 3 and 4 come and go with the two RETURNING cases, so the
    // labelled SELECT after the loop still finds row 1.
    const Case cases[] = {
        {"INSERT INTO t VALUES (1, 'x'), (2, 'y')", nullptr, 2},
        {"  -- note\n /* block */ select a FROM t ORDER BY a", "[[1],[2]]", 0},
        {"WITH c AS (SELECT 7 AS n) SELECT n FROM c", "[[7]]", 0},
        {"VALUES (3)", "[[3]]", 0},
        {"SHOW TABLES", "[[\"t\"]]", 0},
        {"DESC t", nullptr, 0},  // checked below: rows, two of them
        {"SELECT a FROM t WHERE a > 5", "[]", 0},
        // The first word ends only at white space: these run for a count.
        {"SELECT(1)", nullptr, 0},
        {"(SELECT 1)", nullptr, 0},
        // Matched rows are counted, also when the value does not change.
        {"UPDATE t SET b = b", nullptr, 2},
        {"DELETE FROM t WHERE a = 99", nullptr, 0},
        // Rows the change sends back are the rows it wrote or deleted.
        {"INSERT INTO t VALUES (3, 'z'), (4, 'w') RETURNING a", nullptr, 2},
        {"DELETE FROM t WHERE a > 2 RETURNING a, b", nullptr, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sql);
        const QueryResult r = db().sql(c.sql);
        // Must come before the general checks: its null rows would otherwise demand an empty
        // result. DESC gives one row per column of t, here a and b.
        if (std::string_view(c.sql) == "DESC t") {
            EXPECT_EQ(r.rows.size(), 2u);
            EXPECT_EQ(r.columns.at(0).name, "Field");
            continue;
        }
        EXPECT_EQ(r.affectedRows, c.affected);
        if (c.rows) {
            EXPECT_EQ(dump_rows(r), c.rows);
            // A result without rows carries no columns either, so the SELECT with a > 5 expects 0
            // columns although it names one. The other row cases here select a single column.
            EXPECT_EQ(r.columns.size(), r.rows.empty() ? 0u : 1u);
        } else {
            // Holds for the RETURNING cases too: their two rows show up in the count and are not
            // handed to the caller.
            EXPECT_TRUE(r.rows.empty());
            EXPECT_TRUE(r.columns.empty());
        }
    }
    // The names are the labels of the statement, not those of the table. The key flag stays false
    // although a is the primary key of t; get_rows is the call that reports it (see the paging
    // tests).
    const QueryResult labelled = db().sql("SELECT a AS `first one`, 'z' AS b FROM t WHERE a = 1");
    ASSERT_EQ(labelled.columns.size(), 2u);
    EXPECT_EQ(labelled.columns[0].name, "first one");
    EXPECT_EQ(labelled.columns[0].dataType, "INT");
    EXPECT_FALSE(labelled.columns[0].isPrimaryKey);
}

// Both texts end in 1064, the server's syntax error. Just the start is compared, because the rest
// of the message quotes the statement and varies with the server.
TEST_F(MySqlQuery, TextsThatCannotRunFailWithTheServersError) {
    // An unclosed comment hides nothing: the text goes to the server as written.
    EXPECT_TRUE(error_of([&] { db().sql("/* open select 1"); })
                    .starts_with("Database error: error returned from database: 1064"));
    // One prepared statement at a time.
    EXPECT_TRUE(error_of([&] { db().sql("SELECT 1; SELECT 2"); })
                    .starts_with("Database error: error returned from database: 1064"));
    EXPECT_EQ(dump_rows(db().sql("SELECT 1")), "[[1]]");  // the connection is still fine
}

// An empty name differs from no name: std::nullopt means that no database is chosen, while an
// empty string is refused as invalid input. A well-formed but unknown name gets as far as the
// server and comes back with its error.
TEST_F(MySqlQuery, DatabaseArgumentIsCheckedThenSelected) {
    EXPECT_EQ(error_of([&] { driver().execute_query("SELECT 1", std::string_view("")); }),
              "Invalid input: database name is empty");
    EXPECT_TRUE(error_of([&] {
                    driver().execute_query("SELECT 1", std::string_view("no_such_db_qdb"));
                }).find("Unknown database 'no_such_db_qdb'") != std::string::npos);
    EXPECT_EQ(dump_rows(driver().execute_query("SELECT DATABASE()", db().name())),
              "[[\"" + db().name() + "\"]]");
}

// A database chosen for one call, or a transaction left open, must not reach
// the next call that gets the same pooled connection.
TEST_F(MySqlQuery, SessionOfAPooledConnectionIsRestored) {
    // InnoDB is asked for by name because the test relies on rollback: in an engine without
    // transactions the inserted row would stay whatever happened to the transaction, and the count
    // below would prove nothing.
    db().sql("CREATE TABLE t (a INT PRIMARY KEY) ENGINE=InnoDB");
    // The calls follow each other, so the second can get the connection that the first has just
    // given back. Null shows that the database chosen for the first call is gone; six rounds
    // repeat the exchange.
    for (int i = 0; i < 6; ++i) {
        driver().execute_query("SELECT 1", db().name());
        EXPECT_EQ(dump_rows(driver().execute_query("SELECT DATABASE()", std::nullopt)), "[[null]]");
    }
    // Here the statement itself switches the database, with no database argument that could tell
    // the driver of it. The restore must undo this as well.
    driver().execute_query("USE `" + db().name() + "`", std::nullopt);
    EXPECT_EQ(dump_rows(driver().execute_query("SELECT DATABASE()", std::nullopt)), "[[null]]");

    // Each run is its own transaction: one left open is rolled back, and said so.
    EXPECT_EQ(error_of([&] { driver().execute_query("BEGIN", std::nullopt); }),
              "Invalid input: The statement left a transaction open, and it was rolled back: each run here is its "
              "own transaction");
    EXPECT_EQ(dump_rows(driver().execute_query("SELECT @@in_transaction", std::nullopt)), "[[0]]");
    // If this setting outlived its call, the INSERT below would open a transaction, be rolled back
    // when its run ends, and leave a count of 0 instead of 1.
    driver().execute_query("SET autocommit = 0", std::nullopt);
    driver().execute_query("INSERT INTO `" + db().name() + "`.t VALUES (1)", std::nullopt);
    EXPECT_EQ(dump_rows(driver().execute_query("SELECT @@autocommit", std::nullopt)), "[[1]]");
    EXPECT_EQ(dump_rows(db().sql("SELECT COUNT(*) FROM t")), "[[1]]");  // committed

    // A user variable lives as long as its session, so null in the next call shows that the whole
    // session state was cleared, not just the database and the transaction.
    driver().execute_query("SET @v = 5", std::nullopt);
    EXPECT_EQ(dump_rows(driver().execute_query("SELECT @v", std::nullopt)), "[[null]]");
    // The session statement holds again after the restore.
    EXPECT_EQ(dump_rows(driver().execute_query("SELECT 'a' || 'b', @@time_zone", std::nullopt)),
              R"([["ab","+00:00"]])");
}

// Restoring a connection means going back to the database of the profile, which is not the same as
// having none: after a call in information_schema the next one must see the profile's database
// again.
TEST_F(MySqlQuery, ProfileDatabaseComesBackAfterAnother) {
    auto config = test::mysql_config();
    config->database = db().name();
    MySqlDriver own = MySqlDriver::connect(*config);
    own.execute_query("SELECT 1", std::string_view("information_schema"));
    EXPECT_EQ(dump_rows(own.execute_query("SELECT DATABASE()", std::nullopt)),
              "[[\"" + db().name() + "\"]]");
}

TEST_F(MySqlQuery, SessionSettingsOfEveryConnection) {
    // 'a' || 'b' gives ab only while the SQL mode makes || join strings; by default MySQL reads it
    // as a logical OR, and the answer would be 0.
    EXPECT_EQ(dump_rows(db().sql("SELECT 'a' || 'b', @@session.time_zone, @@character_set_client, "
                                 "@@collation_connection")),
              R"([["ab","+00:00","utf8mb4","utf8mb4_unicode_ci"]])");
}

// CALL sends two result sets of different widths, one column and then two, followed by a closing
// status. All of it has to be read before the connection is used again, or SELECT 5 would take
// leftover packets for its own answer.
TEST_F(MySqlQuery, ProcedureResultsAreDrained) {
    db().sql("CREATE PROCEDURE p() BEGIN SELECT 1 AS a; SELECT 'x' AS b, 2 AS c; END");
    const QueryResult r = db().sql("CALL p()");
    EXPECT_TRUE(r.rows.empty());
    EXPECT_EQ(dump_rows(db().sql("SELECT 5")), "[[5]]");
}

// Three calls with the same text must share one prepared statement. A driver of its own keeps the
// count exact, since other tests' statements on a shared connection would add to it.
TEST_F(MySqlQuery, RepeatedStatementsStayPrepared) {
    MySqlDriver own = MySqlDriver::connect(*test::mysql_config());
    for (int i = 0; i < 3; ++i) own.list_tables(db().name());
    // The cache belongs to the connection, so the test has to lease it to look inside. Size 1
    // proves that the leased connection is the one that served all three calls.
    auto lease = own.pool()->acquire();  // the one connection, idle again
    EXPECT_EQ(own.pool()->size(), 1u);
    EXPECT_EQ(lease->cached_statements(), 1u);
}

// More callers than pooled connections, each with its own answer.
TEST_F(MySqlQuery, ConcurrentCallsShareThePool) {
    db().sql("CREATE TABLE t (id INT PRIMARY KEY)");
    db().sql("INSERT INTO t VALUES (1), (2), (3)");
    std::atomic<int> good{0};
    std::vector<std::thread> callers;
    // Caller i asks for the numbers i * 100 to i * 100 + 9, so caller 3 uses 300 to 309. No two
    // callers share a number, and an answer delivered to the wrong one cannot pass unnoticed.
    for (int i = 0; i < 12; ++i) {
        callers.emplace_back([&, i] {
            try {
                bool ok = true;
                for (int k = 0; k < 10; ++k) {
                    const std::string n = std::to_string(i * 100 + k);
                    ok = ok && dump_rows(driver().execute_query("SELECT " + n, db().name())) ==
                                   "[[" + n + "]]";
                    // Three rows, offset 1 and limit 2 leave exactly two rows.
                    ok = ok && driver().get_rows(db().name(), "t", 2, 1, {}).rows.size() == 2;
                }
                // A caller is counted only when all its rounds were right. A DbError is caught
                // because an exception that leaves a thread ends the whole program; it shows as a
                // total below 12 instead.
                if (ok) ++good;
            } catch (const DbError&) {
            }
        });
    }
    // The threads hold references to locals of this test, so they must all be joined before good
    // is read and before the locals go away.
    for (auto& t : callers) t.join();
    EXPECT_EQ(good.load(), 12);
    EXPECT_LE(driver().pool()->size(), 5u);
}

// Four rows chosen so that the filters tell them apart: two notes are null, two names contain an
// a, and one name holds a literal percent sign.
class MySqlPaging : public MySqlServerTest {
protected:
    void SetUp() override {
        MySqlServerTest::SetUp();
        // A skip in the base SetUp returns from that function alone. Without this check the
        // statements below would still run without a usable server.
        if (IsSkipped()) return;
        db().sql("CREATE TABLE p (id INT PRIMARY KEY, name VARCHAR(20) NOT NULL, note TEXT NULL)");
        db().sql("INSERT INTO p VALUES (1, 'ann', NULL), (2, 'bob', 'x'), (3, 'cy', 'y'), "
                 "(4, 'd%a', NULL)");
    }
    // Joins the first column of the rows into one string, so rows 2 and 3 read "23". This is
    // unambiguous only while the ids have one digit.
    std::string ids(const std::vector<FilterCondition>& filters, std::uint32_t limit = 100,
                    std::uint32_t offset = 0) {
        const QueryResult r = driver().get_rows(db().name(), "p", limit, offset, filters);
        std::string out;
        for (const Json& row : r.rows) out += std::to_string(row[0].get<int>());
        return out;
    }
};

TEST_F(MySqlPaging, EveryFilterOperator) {
    struct Case {
        std::vector<FilterCondition> filters;
        const char* ids;
    };
    // The logic word joins a condition to the one before it, so on a first condition it has
    // nothing to join. The "OR" case below is in capitals and \"and\" is not: both spellings must
    // work.
    auto f = [](const char* column, const char* op, std::optional<std::string> value,
                const char* logic = "and") { return FilterCondition{logic, column, op, value}; };
    const Case cases[] = {
        {{}, "1234"},
        {{f("name", "eq", "bob")}, "2"},
        {{f("name", "neq", "bob")}, "134"},
        {{f("id", "gt", "2")}, "34"},
        {{f("id", "gte", "2")}, "234"},
        {{f("id", "lt", "2")}, "1"},
        {{f("id", "lte", "2")}, "12"},
        {{f("name", "like", "%a%")}, "14"},
        {{f("name", "not_like", "%a%")}, "23"},
        {{f("note", "is_null", std::nullopt)}, "14"},
        {{f("note", "is_not_null", std::nullopt)}, "23"},
        {{f("id", "eq", "1"), f("id", "eq", "3", "OR")}, "13"},
        {{f("id", "gt", "1"), f("note", "is_null", std::nullopt)}, "4"},
        // A value is bound, never spliced.
        {{f("name", "eq", "x' OR '1'='1")}, ""},
    };
    for (const Case& c : cases) EXPECT_EQ(ids(c.filters), c.ids) << testing::PrintToString(c.ids);
    // Offset 1 skips row 1 and limit 2 stops before row 4.
    EXPECT_EQ(ids({}, 2, 1), "23");
}

// Unlike a free query, get_rows reports nullability and the primary key as the table defines them.
// With limit 0 there are no rows, and then the column list is empty as well.
TEST_F(MySqlPaging, ColumnsCarryCatalogueFlagsAndLimitZeroIsEmpty) {
    const QueryResult r = driver().get_rows(db().name(), "p", 1, 0, {});
    ASSERT_EQ(r.columns.size(), 3u);
    EXPECT_EQ(to_json(r.columns[0]).dump(),
              R"({"name":"id","dataType":"INT","isNullable":false,"isPrimaryKey":true})");
    EXPECT_TRUE(r.columns[2].isNullable);
    const QueryResult none = driver().get_rows(db().name(), "p", 0, 0, {});
    EXPECT_TRUE(none.rows.empty());
    EXPECT_TRUE(none.columns.empty());
}

TEST_F(MySqlPaging, RefusalsComeBeforeTheServer) {
    const std::vector<FilterCondition> bad_op{{"and", "id", "between", "1"}};
    // Table name and operator are both bad here, and the operator is the one reported: the filters
    // are checked before the name. The next call has no filters, so the name's own refusal shows.
    EXPECT_EQ(error_of([&] { driver().get_rows(db().name(), "bad`name", 10, 0, bad_op); }),
              "Invalid input: Unknown filter operator: between");
    EXPECT_TRUE(error_of([&] { driver().get_rows(db().name(), "bad`name", 10, 0, {}); })
                    .starts_with("Invalid input: table name contains illegal character"));
    // A legal name of a table that does not exist passes the local checks, and the server answers
    // 1146.
    EXPECT_TRUE(error_of([&] { driver().get_rows(db().name(), "missing", 10, 0, {}); })
                    .starts_with("Database error: error returned from database: 1146"));
}

class MySqlCatalogue : public MySqlServerTest {};

TEST_F(MySqlCatalogue, DatabasesTablesColumnsAndKeys) {
    db().sql("CREATE TABLE parent (a INT, b INT, label VARCHAR(5) DEFAULT 'x', PRIMARY KEY (a, b))");
    db().sql("CREATE TABLE child (id INT PRIMARY KEY, pa INT, pb INT, "
             "FOREIGN KEY (pa, pb) REFERENCES parent (a, b))");
    db().sql("INSERT INTO parent VALUES (1, 1, 'a'), (1, 2, 'b')");
    // The row count in the catalogue is an estimate for InnoDB; ANALYZE refreshes it so that the
    // count of 2 below can be expected.
    db().sql("ANALYZE TABLE parent");
    db().sql("CREATE VIEW v AS SELECT a FROM parent");

    const auto databases = driver().list_databases();
    EXPECT_NE(std::find(databases.begin(), databases.end(), db().name()), databases.end());
    EXPECT_NE(std::find(databases.begin(), databases.end(), "information_schema"), databases.end());

    const auto tables = driver().list_tables(db().name());
    // The list is sorted by name: child, parent, v.
    ASSERT_EQ(tables.size(), 3u);
    EXPECT_EQ(tables[0].name, "child");
    EXPECT_EQ(tables[1].name, "parent");
    EXPECT_EQ(tables[1].tableType, "BASE TABLE");
    // TABLE_ROWS comes unsigned from this server and is still read.
    EXPECT_EQ(tables[1].rowCount, std::optional<std::int64_t>(2));
    EXPECT_EQ(tables[2].tableType, "VIEW");
    // A view has no row count in the catalogue, which must arrive as an empty optional and not as
    // 0.
    EXPECT_FALSE(tables[2].rowCount.has_value());

    const auto columns = driver().list_columns(db().name(), "parent");
    ASSERT_EQ(columns.size(), 3u);
    // The type is the catalogue's lower-case \"int\", while the columns of a query result say
    // \"INT\".
    EXPECT_EQ(to_json(columns[0]).dump(),
              R"({"name":"a","dataType":"int","isNullable":false,"isPrimaryKey":true})");
    EXPECT_EQ(to_json(columns[2]).dump(),
              R"({"name":"label","dataType":"varchar","isNullable":true,"isPrimaryKey":false})");

    // One foreign key over two columns gives two entries, one for each column pair, in the order
    // of the key: pa to a, then pb to b.
    const auto keys = driver().list_foreign_keys(db().name());
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_EQ(to_json(keys[0]).dump(),
              R"({"tableName":"child","columnName":"pa","referencedTable":"parent","referencedColumn":"a"})");
    EXPECT_EQ(keys[1].columnName, "pb");
    EXPECT_EQ(keys[1].referencedColumn, "b");
    // An unknown database is no error here, just a list without entries.
    EXPECT_TRUE(driver().list_tables("no_such_db_qdb").empty());
}

TEST_F(MySqlCatalogue, TableAndViewDdl) {
    // A space, a hyphen and a letter outside ASCII make the name fail unless it is quoted and sent
    // in the right character set. The doubled quote in the default must come back as written.
    db().sql("CREATE TABLE `odd näme-1` (id INT PRIMARY KEY, s VARCHAR(3) DEFAULT 'a''b')");
    db().sql("CREATE VIEW v AS SELECT id FROM `odd näme-1`");
    const std::string table = driver().get_table_ddl(db().name(), "odd näme-1");
    EXPECT_TRUE(table.starts_with("CREATE TABLE `odd näme-1` (")) << table;
    EXPECT_NE(table.find("DEFAULT 'a''b'"), std::string::npos) << table;
    // The server puts further clauses between CREATE and VIEW, so the test looks for the middle of
    // the text instead of its start.
    EXPECT_NE(driver().get_table_ddl(db().name(), "v").find(" VIEW `" + db().name() + "`.`v` AS "),
              std::string::npos);
    EXPECT_TRUE(error_of([&] { driver().get_table_ddl(db().name(), "missing"); })
                    .starts_with("Database error: error returned from database: 1146"));
    EXPECT_EQ(error_of([&] { driver().get_table_ddl("", "v"); }),
              "Invalid input: database name is empty");
}


// The server's error after the column list (in place of a row) is the
// call's text, and the connection stays in use.
TEST_F(MySqlQuery, AServerErrorAmongTheRowsShowsTheServersMessage) {
    auto config = test::mysql_config();
    MySqlDriver own = MySqlDriver::connect(*config);
    // The id of the server session is kept to compare at the end: a reconnect between the cases
    // would change it.
    const std::string id = dump_rows(own.execute_query("SELECT CONNECTION_ID()", std::nullopt));
    struct Case {
        const char* sql;
        const char* error;
    };
    // The recursive case fails midway: s is CHAR(3) and grows by one letter a row, so a, aa and
    // aaa fit and the fourth row does not, hence \"at row 4\".
    const Case cases[] = {
        {"SELECT (SELECT 1 UNION ALL SELECT 2) AS x",
         "Database error: error returned from database: 1242 (21000): Subquery returns more than 1 row"},
        {"WITH RECURSIVE r (s) AS (SELECT CAST('a' AS CHAR(3)) UNION ALL SELECT CONCAT(s, 'a') FROM r "
         "WHERE LENGTH(s) < 9) SELECT * FROM r",
         "Database error: error returned from database: 1406 (22001): Data too long for column 's' at row 4"},
        {"SHOW GRANTS FOR nosuchuser",
         "Database error: error returned from database: 1141 (42000): There is no such grant defined for user "
         "'nosuchuser' on host '%'"},
    };
    // Repeating the cases on the same connection also covers statements that it has already
    // prepared and seen fail. The SELECT 1 after each failure would go wrong if packets of the
    // failed answer were left unread.
    for (int round = 0; round < 4; ++round) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.sql);
            EXPECT_EQ(error_of([&] { own.execute_query(c.sql, std::nullopt); }), c.error);
            EXPECT_EQ(dump_rows(own.execute_query("SELECT 1", std::nullopt)), "[[1]]");
        }
    }
    EXPECT_EQ(dump_rows(own.execute_query("SELECT CONNECTION_ID()", std::nullopt)), id)
        << "a server's error closed the connection";
}

}  // namespace
}  // namespace qdb
