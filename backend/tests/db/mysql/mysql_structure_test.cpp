// Edits and pages after the table's structure changed under the page: by
// another client (the suite's own driver, a pool of its own), or by the
// program itself through another name of the same table.

#include <gtest/gtest.h>

#include <unistd.h>

#include "db/pool.hpp"
#include "mysql_test_support.hpp"
#include "own_mariadb.hpp"

namespace qdb {
namespace {

using test::dump_rows;
using test::error_of;
using test::MySqlServerTest;

class MySqlStructure : public MySqlServerTest {
protected:
    // The program's driver, one connection, so that a page's statement is
    // the one its edits would meet.
    MySqlDriver program() {
        PoolSettings one;
        one.max_size = 1;
        return MySqlDriver::connect(*test::mysql_config(), one);
    }
};

// A value typed in the grid's form is bound by the kind the column has when
// the edit runs, not the one the page showed.
TEST_F(MySqlStructure, AnEditBindsByTheKindsTheServerHoldsNow) {
    struct Change {
        const char* before;  // the column's type when the page is read
        const char* after;   // set by the other client
        Json typed;
        std::string stored;  // HEX(c), or the refusal
    };
    const Change cases[] = {
        {"VARCHAR(40)", "BIT(8)", "5", "5"},
        {"VARCHAR(40)", "VARBINARY(8)", "0x41", "41"},
        {"VARBINARY(8)", "VARCHAR(40)", "0x41", "30783431"},
        {"TINYINT(1)", "VARCHAR(40)", "true", "74727565"},
        {"TIMESTAMP NULL", "VARCHAR(40)", "2024-01-02T03:04:05+00:00", "323032342D30312D30325430333A30343A30352B30303A3030"},
        {"VARCHAR(40)", "VARBINARY(8)", "0x4",
         "Invalid input: The value for column `c` begins with 0x but is not whole bytes in hexadecimal (two digits a "
         "byte)"},
    };
    MySqlDriver d = program();
    const std::string& name = db().name();
    for (const Change& c : cases) {
        for (const bool insert : {false, true}) {
            SCOPED_TRACE(std::string(c.before) + " -> " + c.after + (insert ? ", insert" : ", update"));
            db().sql("DROP TABLE IF EXISTS t");
            db().sql(std::string("CREATE TABLE t (id INT PRIMARY KEY, c ") + c.before + ")");
            db().sql("INSERT INTO t (id) VALUES (1)");
            ASSERT_EQ(d.get_rows(name, "t", 100, 0, {}).columns.size(), 2u);
            d.update_row(name, "t", {{"id", 1}}, {{"c", nullptr}});  // an edit under the old kinds
            db().sql(std::string("ALTER TABLE t MODIFY c ") + c.after);
            const std::string error = error_of([&] {
                if (insert)
                    d.insert_row(name, "t", {{"id", 2}, {"c", c.typed}});
                else
                    d.update_row(name, "t", {{"id", 1}}, {{"c", c.typed}});
            });
            const std::string row = insert ? "2" : "1";
            if (c.stored.starts_with("Invalid input")) {
                EXPECT_EQ(error, c.stored);
                EXPECT_EQ(dump_rows(db().sql("SELECT COUNT(*) FROM t WHERE c IS NOT NULL")), "[[0]]");
            } else {
                EXPECT_EQ(error, "no error");
                EXPECT_EQ(dump_rows(db().sql("SELECT HEX(c) FROM t WHERE id = " + row)), "[[\"" + c.stored + "\"]]");
            }
        }
    }
}

// The column dropped and added again, and the table made anew, by the other
// client; and a view's base table changed by the program itself.
TEST_F(MySqlStructure, AnEditAfterTheTableWasMadeAnewBindsByItsNewKinds) {
    MySqlDriver d = program();
    const std::string& name = db().name();
    db().sql("CREATE TABLE t (id INT PRIMARY KEY, c VARCHAR(8))");
    db().sql("INSERT INTO t VALUES (1, 'a')");
    d.get_rows(name, "t", 100, 0, {});
    db().sql("ALTER TABLE t DROP COLUMN c");
    db().sql("ALTER TABLE t ADD COLUMN c VARBINARY(8)");
    d.update_row(name, "t", {{"id", 1}}, {{"c", "0x41"}});
    EXPECT_EQ(dump_rows(db().sql("SELECT HEX(c) FROM t")), R"([["41"]])");

    d.get_rows(name, "t", 100, 0, {});
    db().sql("DROP TABLE t");
    db().sql("CREATE TABLE t (id INT PRIMARY KEY, c BIT(8))");
    db().sql("INSERT INTO t VALUES (1, 0)");
    d.update_row(name, "t", {{"id", 1}}, {{"c", "5"}});
    EXPECT_EQ(dump_rows(db().sql("SELECT HEX(c) FROM t")), R"([["5"]])");

    db().sql("CREATE TABLE tv (id INT PRIMARY KEY, c VARCHAR(8), d VARCHAR(8))");
    db().sql("INSERT INTO tv VALUES (1, NULL, NULL)");
    db().sql("CREATE VIEW v AS SELECT * FROM tv");
    d.get_rows(name, "v", 100, 0, {});
    d.modify_column(name, "tv", "c", "BIT(8)", true, std::nullopt);
    d.modify_column(name, "tv", "d", "VARBINARY(8)", true, std::nullopt);
    d.update_row(name, "v", {{"id", 1}}, {{"c", "5"}, {"d", "0x41"}});
    EXPECT_EQ(dump_rows(db().sql("SELECT HEX(c), HEX(d) FROM tv")), R"([["5","41"]])");
}

// Another client swaps two columns' names: an edit typed under the page's
// heading is refused, and the next page shows the server's names.
TEST_F(MySqlStructure, ColumnsRenamedUnderThePage) {
    MySqlDriver d = program();
    MySqlDriver pages = program();  // reads pages only
    const std::string& name = db().name();
    db().sql("CREATE TABLE t (id INT PRIMARY KEY, a INT, b INT)");
    db().sql("INSERT INTO t VALUES (1, 10, 20)");
    const QueryResult before = d.get_rows(name, "t", 100, 0, {});
    EXPECT_EQ(before.columns.at(1).name, "a");
    pages.get_rows(name, "t", 100, 0, {});
    db().sql("ALTER TABLE t RENAME COLUMN a TO x, RENAME COLUMN b TO a");
    db().sql("ALTER TABLE t RENAME COLUMN x TO b");
    const QueryResult renamed = pages.get_rows(name, "t", 100, 0, {});
    ASSERT_EQ(renamed.columns.size(), 3u);
    EXPECT_EQ(renamed.columns[1].name, "b");
    EXPECT_EQ(renamed.columns[2].name, "a");

    const std::string refusal =
        "Invalid input: The table changed since its page was read: its columns are not the ones the page showed; "
        "read the page again";
    EXPECT_EQ(error_of([&] { d.update_row(name, "t", {{"id", 1}}, {{"a", 11}}); }), refusal);
    EXPECT_EQ(error_of([&] { d.insert_row(name, "t", {{"id", 2}, {"a", 12}}); }), refusal);
    EXPECT_EQ(error_of([&] { d.delete_row(name, "t", {{"id", 1}, {"a", 20}}); }), refusal);
    EXPECT_EQ(dump_rows(db().sql("SELECT id, b, a FROM t")), "[[1,10,20]]");

    const QueryResult after = d.get_rows(name, "t", 100, 0, {});
    ASSERT_EQ(after.columns.size(), 3u);
    EXPECT_EQ(after.columns[1].name, "b");
    EXPECT_EQ(after.columns[2].name, "a");
    EXPECT_EQ(dump_rows(after), "[[1,10,20]]");
    d.update_row(name, "t", {{"id", 1}}, {{"a", 21}});
    EXPECT_EQ(dump_rows(db().sql("SELECT id, b, a FROM t")), "[[1,10,21]]");

    // One column dropped and the other given its name: the name holds the
    // other's values where the page showed its own. A column added after
    // the page's changes nothing shown.
    db().sql("ALTER TABLE t DROP COLUMN a, RENAME COLUMN b TO a");
    EXPECT_EQ(error_of([&] { d.update_row(name, "t", {{"id", 1}}, {{"a", 11}}); }), refusal);
    d.get_rows(name, "t", 100, 0, {});
    db().sql("ALTER TABLE t ADD COLUMN z INT");
    d.update_row(name, "t", {{"id", 1}}, {{"a", 12}});
    EXPECT_EQ(dump_rows(db().sql("SELECT id, a, z FROM t")), "[[1,12,null]]");
}

// The edit's read of the columns tests its connection: one the server
// closed while it was idle is replaced, and the edit is written once.
TEST_F(MySqlStructure, AnEditOnAConnectionClosedWhileIdleGoesOnANewOne) {
    MySqlDriver d = program();
    const std::string& name = db().name();
    db().sql("CREATE TABLE t (id INT PRIMARY KEY, c VARBINARY(8), n INT)");
    db().sql("INSERT INTO t VALUES (1, NULL, 0)");
    d.get_rows(name, "t", 100, 0, {});
    const QueryResult id = d.execute_query("SELECT CONNECTION_ID()", std::nullopt);
    db().sql("KILL " + id.rows.at(0).at(0).dump());
    d.update_row(name, "t", {{"id", 1}}, {{"c", "0x41"}});
    const QueryResult again = d.execute_query("SELECT CONNECTION_ID()", std::nullopt);
    db().sql("KILL " + again.rows.at(0).at(0).dump());
    d.insert_row(name, "t", {{"id", 2}, {"c", "0x42"}});
    EXPECT_EQ(dump_rows(db().sql("SELECT id, HEX(c) FROM t ORDER BY id")), R"([[1,"41"],[2,"42"]])");
}

// On a server of the test's own that folds table names to lower case: a
// change made through one spelling of the name is met by an edit through
// another.
TEST(MySqlFoldedNames, AnEditAfterAChangeUnderAnotherSpellingBindsByTheNewKinds) {
    auto config = test::mysql_config();
    if (!config) GTEST_SKIP() << "QDB_MYSQL_HOST is not set (scripts/test sets it)";
    const std::string dir = "/tmp/qdb_own_mariadb_lc_" + std::to_string(::getpid());
    struct Stop {
        std::string dir;
        ~Stop() { test::own_server("stop " + dir); }
    } stop{dir};
    const auto port = test::own_server("start " + dir + " --lower-case-table-names=1");
    ASSERT_TRUE(port && !port->empty()) << "the test's own MariaDB did not start";
    ASSERT_TRUE(test::own_server("sql " + dir + " " +
                                 test::shell_quoted("CREATE USER 'u'@'%' IDENTIFIED BY 'pw'; GRANT ALL ON *.* TO 'u'@'%';"
                                                    "CREATE DATABASE mixdb; CREATE TABLE mixdb.mixtab "
                                                    "(id INT PRIMARY KEY, c VARCHAR(8)); "
                                                    "INSERT INTO mixdb.mixtab VALUES (1, NULL);")));
    config->port = static_cast<std::uint16_t>(std::stoi(*port));
    config->username = "u";
    config->password = "pw";
    PoolSettings one;
    one.max_size = 1;
    MySqlDriver d = MySqlDriver::connect(*config, one);
    d.get_rows("mixdb", "mixtab", 100, 0, {});
    d.modify_column("MixDb", "MixTab", "c", "VARBINARY(8)", true, std::nullopt);
    d.update_row("mixdb", "mixtab", {{"id", 1}}, {{"c", "0x41"}});
    EXPECT_EQ(dump_rows(d.execute_query("SELECT HEX(c) FROM mixtab", "mixdb")), R"([["41"]])");
}

}  // namespace
}  // namespace qdb
