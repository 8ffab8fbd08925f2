/*
 * Builds a connection config from environment variables and gives tests a database each; without
 * the variables they are skipped, not failed. The fixture opens one driver for a suite, SetUp
 * creates a fresh database through it, and TearDown drops that database while the driver still
 * exists.
 */
#pragma once

// The MariaDB server that scripts/test starts, and self-dropping test
// databases on it.

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>

#include "call_error.hpp"
#include "db/mysql/mysql.hpp"

namespace qdb::test {

inline std::optional<ConnectionConfig> mysql_config() {
    const char* host = std::getenv("QDB_MYSQL_HOST");
    const char* port = std::getenv("QDB_MYSQL_PORT");
    if (!host || !port) return std::nullopt;
    ConnectionConfig c;
    c.id = "test";
    c.name = "test";
    c.driver = DriverType::MySql;
    c.host = host;
    c.port = static_cast<std::uint16_t>(std::stoi(port));
    const char* user = std::getenv("QDB_MYSQL_USER");
    const char* password = std::getenv("QDB_MYSQL_PASSWORD");
    c.username = user ? user : "root";
    c.password = password ? password : "";
    return c;
}

// Declares `config` in the caller's scope. GTEST_SKIP returns from the enclosing function, so this
// belongs directly in the body of a test or another void function.
#define QDB_REQUIRE_MYSQL(config)                                                \
    auto config = ::qdb::test::mysql_config();                                   \
    if (!config) GTEST_SKIP() << "QDB_MYSQL_HOST is not set (scripts/test sets it)"

// The rows' text has no outer brackets; adding them makes one JSON array, so rows (1,1) and (2,0)
// read [[1,1],[2,0]].
inline std::string dump_rows(const QueryResult& r) { return "[" + r.rows.text() + "]"; }

inline std::string random_suffix() {
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::string s;
    // sizeof counts the terminating null as well, so one is taken off to leave the 36 letters and
    // digits.
    for (int i = 0; i < 8; ++i) s += kChars[rng() % (sizeof kChars - 1)];
    return s;
}

// A database with a random name, dropped again at the end of the test.
class TestDatabase {
public:
    explicit TestDatabase(DatabaseDriver& driver, std::string prefix = "qdbt_")
        : m_driver(driver), m_name(prefix + random_suffix()) {
        m_driver.execute_query("CREATE DATABASE `" + m_name + "` CHARACTER SET utf8mb4", std::nullopt);
    }
    ~TestDatabase() {
        try {
            // An exception leaving a destructor would end the whole test program, so a failed drop
            // is swallowed.
            m_driver.execute_query("DROP DATABASE IF EXISTS `" + m_name + "`", std::nullopt);
        } catch (...) {
        }
    }
    TestDatabase(const TestDatabase&) = delete;
    TestDatabase& operator=(const TestDatabase&) = delete;

    const std::string& name() const { return m_name; }
    // Runs in this database.
    QueryResult sql(const std::string& text) { return m_driver.execute_query(text, m_name); }

private:
    // Held by reference: the driver has to outlive this object, whose destructor still uses it.
    DatabaseDriver& m_driver;
    std::string m_name;
};

// One driver for all tests of a suite.
class MySqlServerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (auto c = mysql_config()) s_driver = std::make_shared<MySqlDriver>(MySqlDriver::connect(*c));
    }
    static void TearDownTestSuite() { s_driver.reset(); }
    void SetUp() override {
        // The skip returns from this function only. A derived SetUp goes on after calling it and
        // must check s_driver itself before using db().
        if (!s_driver) GTEST_SKIP() << "QDB_MYSQL_HOST is not set (scripts/test sets it)";
        m_db = std::make_unique<TestDatabase>(*s_driver);
    }
    void TearDown() override { m_db.reset(); }

    MySqlDriver& driver() { return *s_driver; }
    TestDatabase& db() { return *m_db; }

    static inline std::shared_ptr<MySqlDriver> s_driver;
    std::unique_ptr<TestDatabase> m_db;
};

}  // namespace qdb::test
