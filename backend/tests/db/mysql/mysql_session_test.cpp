// Sessions that the server's init_connect leaves inside a transaction, on a
// MariaDB server of the test's own (own_mariadb.sh): init_connect there may
// open a transaction for every account without SUPER, which no other test
// would survive.

#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

#include "db/pool.hpp"
#include "mysql_test_support.hpp"
#include "own_mariadb.hpp"

namespace qdb {
namespace {

using test::dump_rows;
using test::error_of;
using test::own_server;
using test::shell_quoted;
using test::sql_quoted;

class MySqlSessionStart : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!test::mysql_config()) return;  // no MariaDB here at all
        s_dir = "/tmp/qdb_own_mariadb_" + std::to_string(::getpid());
        const auto port = own_server("start " + s_dir);
        if (!port || port->empty()) return;
        s_port = static_cast<std::uint16_t>(std::stoi(*port));
        sql("CREATE DATABASE d; CREATE TABLE d.t (id INT PRIMARY KEY, v INT) ENGINE=InnoDB;"
            "CREATE USER 'plain'@'%' IDENTIFIED BY 'pw'; GRANT ALL ON d.* TO 'plain'@'%';");
    }
    static void TearDownTestSuite() {
        if (!s_dir.empty()) own_server("stop " + s_dir);
    }
    void SetUp() override {
        if (!test::mysql_config()) GTEST_SKIP() << "QDB_MYSQL_HOST is not set (scripts/test sets it)";
        ASSERT_NE(s_port, 0) << "the test's own MariaDB did not start";
        sql("SET GLOBAL init_connect = ''; DELETE FROM d.t; INSERT INTO d.t VALUES (1, 0);");
    }

    static void sql(const std::string& text) {
        EXPECT_TRUE(own_server("sql " + s_dir + " " + shell_quoted(text))) << text;
    }
    // The rows' column x as a JSON array, read as root.
    static std::string rows(const std::string& text) {
        return own_server("sql " + s_dir + " " + shell_quoted("SELECT JSON_ARRAYAGG(x) FROM (" + text + ") q"))
            .value_or("failed");
    }
    // The account without SUPER, for which init_connect runs.
    static ConnectionConfig plain() {
        ConnectionConfig c = *test::mysql_config();
        c.host = "127.0.0.1";
        c.port = s_port;
        c.username = "plain";
        c.password = "pw";
        c.database = "d";
        return c;
    }

    static inline std::string s_dir;
    static inline std::uint16_t s_port = 0;
};

// What init_connect opened is ended before the first edit: each edit is
// committed when it is reported, also on a session the pool has reset.
TEST_F(MySqlSessionStart, EditsAreCommittedWhenInitConnectOpensATransaction) {
    for (const char* opening : {"START TRANSACTION", "BEGIN", "SET autocommit = 1; START TRANSACTION READ WRITE"}) {
        SCOPED_TRACE(opening);
        sql("DELETE FROM d.t WHERE id <> 1; UPDATE d.t SET v = 0;");
        sql(std::string("SET GLOBAL init_connect = ") + sql_quoted(opening));
        PoolSettings one;
        one.max_size = 1;
        {
            MySqlDriver d = MySqlDriver::connect(plain(), one);
            d.update_row("d", "t", {{"id", 1}}, {{"v", 5}});
            d.insert_row("d", "t", {{"id", 2}, {"v", 6}});
            // Seen by another client while the session lives: committed, no
            // lock left on the rows.
            EXPECT_EQ(rows("SELECT CONCAT(id, ':', v) AS x FROM d.t ORDER BY id"), "[\"1:5\",\"2:6\"]\n");
            sql("UPDATE d.t SET v = v + 1 WHERE id = 2");
            // A run resets the session; the edit after it is committed too.
            EXPECT_EQ(dump_rows(d.execute_query("SELECT v FROM t WHERE id = 2", "d")), "[[7]]");
            d.update_row("d", "t", {{"id", 2}}, {{"v", 8}});
            EXPECT_EQ(rows("SELECT v AS x FROM d.t WHERE id = 2"), "[8]\n");
        }
        EXPECT_EQ(rows("SELECT CONCAT(id, ':', v) AS x FROM d.t ORDER BY id"), "[\"1:5\",\"2:8\"]\n");
    }
}

// A transaction that COMMIT cannot end (XA) fails the connection, naming the
// server's setting, before anything is written.
TEST_F(MySqlSessionStart, ATransactionThatCannotBeEndedFailsTheConnection) {
    sql("SET GLOBAL init_connect = 'XA START ''qdb_init'''");
    const std::string error = error_of([] { MySqlDriver::connect(plain()); });
    // The refusal is the program's own: only COMMIT's failure is the server's.
    EXPECT_TRUE(error.starts_with("Database error: the session starts inside a transaction that COMMIT does not "
                                  "end (the server's init_connect opens it): "))
        << error;
    sql("SET GLOBAL init_connect = ''");
    MySqlDriver d = MySqlDriver::connect(plain());
    d.update_row("d", "t", {{"id", 1}}, {{"v", 3}});
    EXPECT_EQ(rows("SELECT v AS x FROM d.t"), "[3]\n");
}

}  // namespace
}  // namespace qdb
