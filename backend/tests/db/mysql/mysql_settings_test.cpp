// Edits and query runs under server settings that sessions start with:
// autocommit off (globally or by init_connect) and any sql_mode. These tests
// change server-wide settings, restored at their end; CTest runs them one at
// a time (see CMakeLists.txt), and init_connect is written to touch only the
// test's own account.

#include <gtest/gtest.h>

#include <algorithm>
#include <string_view>

#include "mysql_test_support.hpp"

namespace qdb {
namespace {

using test::dump_rows;
using test::error_of;
using test::MySqlServerTest;

// A global variable set for the scope, then put back as it was.
class GlobalSetting {
public:
    GlobalSetting(DatabaseDriver& admin, std::string name, const std::string& value)
        : m_admin(admin), m_name(std::move(name)) {
        const QueryResult r = admin.execute_query("SELECT @@GLOBAL." + m_name, std::nullopt);
        m_before = Json::parse("[" + r.rows.text() + "]").at(0).at(0);
        admin.execute_query("SET GLOBAL " + m_name + " = " + value, std::nullopt);
    }
    ~GlobalSetting() {
        try {
            const std::string old = m_before.is_string() ? quoted(m_before.get<std::string>()) : dump_json(m_before);
            m_admin.execute_query("SET GLOBAL " + m_name + " = " + old, std::nullopt);
        } catch (...) {
        }
    }
    static std::string quoted(const std::string& text) {
        std::string out = "'";
        for (char c : text) out += c == '\'' ? std::string("''") : std::string(1, c);
        return out + "'";
    }

private:
    DatabaseDriver& m_admin;
    std::string m_name;
    Json m_before;
};

// An account without SUPER, so that init_connect runs for it, with every
// right on the test's database.
class TestAccount {
public:
    TestAccount(DatabaseDriver& admin, const std::string& database)
        : m_admin(admin), m_user("qdb_s_" + test::random_suffix()) {
        admin.execute_query("CREATE USER '" + m_user + "'@'%' IDENTIFIED BY 'pw'", std::nullopt);
        admin.execute_query("GRANT ALL ON `" + database + "`.* TO '" + m_user + "'@'%'", std::nullopt);
    }
    ~TestAccount() {
        try {
            m_admin.execute_query("DROP USER '" + m_user + "'@'%'", std::nullopt);
        } catch (...) {
        }
    }
    ConnectionConfig config() const {
        ConnectionConfig c = *test::mysql_config();
        c.username = m_user;
        c.password = "pw";
        return c;
    }
    // init_connect that runs `statement` for this account alone.
    std::string init_connect(const std::string& variable, const std::string& value) const {
        return GlobalSetting::quoted("SET " + variable + " = IF(USER() LIKE '" + m_user + "@%', " + value + ", @@" +
                                     variable + ")");
    }

private:
    DatabaseDriver& m_admin;
    std::string m_user;
};

class MySqlServerSettings : public MySqlServerTest {
protected:
    // Edits and runs of `d` are committed as they are reported, also after
    // the pool has reset the session; runs that leave a transaction open
    // fail, rolled back.
    void expect_committed(MySqlDriver& d) {
        const std::string& name = db().name();
        d.insert_row(name, "t", {{"id", 2}, {"v", 0}});
        d.update_row(name, "t", {{"id", 1}}, {{"v", 1}});
        EXPECT_EQ(dump_rows(db().sql("SELECT id, v FROM t ORDER BY id")), "[[1,1],[2,0]]");

        // The run touches the session: the pool resets it afterwards.
        EXPECT_EQ(d.execute_query("UPDATE t SET v = 5 WHERE id = 2", name).affectedRows, 1u);
        EXPECT_EQ(dump_rows(db().sql("SELECT v FROM t WHERE id = 2")), "[[5]]");
        d.update_row(name, "t", {{"id", 2}}, {{"v", 6}});
        d.delete_row(name, "t", {{"id", 1}});
        EXPECT_EQ(dump_rows(db().sql("SELECT id, v FROM t ORDER BY id")), "[[2,6]]");

        for (const char* open : {"START TRANSACTION", "BEGIN", "XA START 'qdb_x'", "SET autocommit = 0"}) {
            SCOPED_TRACE(open);
            const std::string error = error_of([&] { d.execute_query(open, name); });
            if (std::string_view(open) == "SET autocommit = 0") {
                // Opens nothing yet; the reset puts autocommit back.
                EXPECT_EQ(error, "no error");
            } else {
                EXPECT_EQ(error,
                          "Invalid input: The statement left a transaction open, and it was rolled back: each run "
                          "here is its own transaction");
            }
            EXPECT_EQ(d.execute_query("UPDATE t SET v = v + 1 WHERE id = 2", name).affectedRows, 1u);
        }
        EXPECT_EQ(dump_rows(db().sql("SELECT v FROM t")), "[[10]]");
        // Nothing holds a lock on the row.
        db().sql("UPDATE t SET v = 0");
    }

    void SetUp() override {
        MySqlServerTest::SetUp();
        if (!s_driver) return;
        db().sql("CREATE TABLE t (id INT PRIMARY KEY, v INT) ENGINE=InnoDB");
        db().sql("INSERT INTO t VALUES (1, 0)");
    }
};

TEST_F(MySqlServerSettings, EditsAreCommittedWithAutocommitOffGlobally) {
    GlobalSetting off(driver(), "autocommit", "0");
    MySqlDriver d = MySqlDriver::connect(*test::mysql_config());
    expect_committed(d);
}

TEST_F(MySqlServerSettings, EditsAreCommittedWithAutocommitOffByInitConnect) {
    TestAccount account(driver(), db().name());
    GlobalSetting init(driver(), "init_connect", account.init_connect("autocommit", "0"));
    MySqlDriver d = MySqlDriver::connect(account.config());
    expect_committed(d);
}

// Column defaults store the text as typed whatever sql_mode the server
// gives the session, and the schema reads them as typed, without a
// character set's introducer (a TEXT column keeps its default's form).
TEST_F(MySqlServerSettings, DefaultsStoreTheTextUnderEverySqlMode) {
    const std::string typed = "C:\\temp\\ O'Brien";
    const std::string other = "\\'\"\\\\n%_";
    const char* modes[] = {"", "ANSI_QUOTES", "NO_BACKSLASH_ESCAPES", "ORACLE", "PAD_CHAR_TO_FULL_LENGTH",
                           "ANSI,NO_BACKSLASH_ESCAPES", "EMPTY_STRING_IS_NULL"};
    TestAccount account(driver(), db().name());
    int n = 0;
    for (const char* mode : modes) {
        SCOPED_TRACE(mode);
        const std::string table = "d" + std::to_string(n++);
        db().sql("CREATE TABLE " + table + " (id INT PRIMARY KEY, m VARCHAR(40))");
        GlobalSetting init(driver(), "init_connect", account.init_connect("sql_mode", GlobalSetting::quoted(mode)));
        MySqlDriver d = MySqlDriver::connect(account.config());
        d.add_column(db().name(), table, "a", "VARCHAR(40)", true, std::string_view(typed));
        d.add_column(db().name(), table, "e", "VARCHAR(40)", false, std::string_view(""));
        d.add_column(db().name(), table, "x", "TEXT", true, std::string_view(typed));
        d.modify_column(db().name(), table, "m", "VARCHAR(50)", false, std::string_view(other));
        // The changes ran in a session with the mode's words (ANSI stands for
        // several more); this run's reset ends that session's mode.
        std::string all = "SELECT 1";
        for (std::string_view rest = mode; !rest.empty();) {
            const std::string word(rest.substr(0, rest.find(',')));
            rest.remove_prefix(std::min(rest.size(), word.size() + 1));
            all += " AND FIND_IN_SET('" + word + "', @@sql_mode) > 0";
        }
        ASSERT_EQ(dump_rows(d.execute_query(all, std::nullopt)), "[[1]]");
        db().sql("INSERT INTO " + table + " (id) VALUES (1)");
        EXPECT_EQ(dump_rows(db().sql("SELECT a, e, m, x FROM " + table)),
                  "[" + dump_json(Json::array({typed, "", other, typed})) + "]");
        const std::string ddl = driver().get_table_ddl(db().name(), table);
        EXPECT_EQ(ddl.find("_utf8mb4"), std::string::npos) << ddl;
        EXPECT_NE(ddl.find("`x` text DEFAULT 'C:\\\\temp\\\\ O\\'Brien'"), std::string::npos) << ddl;
    }
}

}  // namespace
}  // namespace qdb
