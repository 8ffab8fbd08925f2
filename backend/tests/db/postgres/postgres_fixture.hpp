#pragma once
// Shared by the PostgreSQL tests: the server that scripts/test started
// (QDB_PG_HOST, QDB_PG_PORT, QDB_PG_USER, QDB_PG_PASSWORD) and a schema with a
// random, quote-worthy name that drops itself.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include "db/postgres/postgres.hpp"

namespace qdb::test {

inline std::string env_or(const char* name, std::string fallback = {}) {
    const char* value = std::getenv(name);
    return value && *value ? std::string(value) : fallback;
}

inline bool have_postgres() { return !env_or("QDB_PG_HOST").empty(); }

#define QDB_REQUIRE_POSTGRES() \
    if (!::qdb::test::have_postgres()) GTEST_SKIP() << "QDB_PG_HOST is not set"

inline ConnectionConfig pg_config() {
    ConnectionConfig config;
    config.id = "pg-test";
    config.name = "pg test";
    config.driver = DriverType::Postgres;
    config.host = env_or("QDB_PG_HOST");
    config.port = static_cast<std::uint16_t>(std::stoi(env_or("QDB_PG_PORT", "5432")));
    config.username = env_or("QDB_PG_USER", "postgres");
    config.password = env_or("QDB_PG_PASSWORD");
    return config;
}

inline std::string random_suffix() {
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    return std::to_string(rng() % 1'000'000'000);
}

// A schema named with a blank and capitals, so every statement must quote it.
class PgSchema {
public:
    explicit PgSchema(PostgresDriver& driver) : m_driver(driver), m_name("qdb Test " + random_suffix()) {
        m_driver.execute_query("CREATE SCHEMA \"" + m_name + "\"", std::nullopt);
    }
    ~PgSchema() {
        try {
            m_driver.execute_query("DROP SCHEMA \"" + m_name + "\" CASCADE", std::nullopt);
        } catch (...) {
        }
    }
    PgSchema(const PgSchema&) = delete;
    PgSchema& operator=(const PgSchema&) = delete;

    const std::string& name() const { return m_name; }
    QueryResult run(const std::string& sql) { return m_driver.execute_query(sql, m_name); }

private:
    PostgresDriver& m_driver;
    std::string m_name;
};

// A database of its own, for a test that reads the server's figures of a
// whole database (pg_stat_database); dropped with its sessions at the end.
class PgDatabase {
public:
    explicit PgDatabase(PostgresDriver& admin) : m_admin(admin), m_name("qdb_db_" + random_suffix()) {
        m_admin.execute_query("CREATE DATABASE " + m_name, std::nullopt);
    }
    ~PgDatabase() {
        try {
            m_admin.execute_query("DROP DATABASE IF EXISTS " + m_name + " WITH (FORCE)", std::nullopt);
        } catch (...) {
        }
    }
    PgDatabase(const PgDatabase&) = delete;
    PgDatabase& operator=(const PgDatabase&) = delete;

    const std::string& name() const { return m_name; }
    ConnectionConfig config() const {
        auto config = pg_config();
        config.database = m_name;
        return config;
    }
    // A session's figures reach pg_stat_database when it ends: false when
    // some are still open after 5 s.
    bool wait_for_no_sessions() {
        for (int i = 0; i < 100; ++i) {
            const auto left = m_admin.execute_query(
                "SELECT count(*) FROM pg_stat_activity WHERE datname = '" + m_name + "'", std::nullopt);
            if (left.rows.at(0).at(0) == 0) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
    // A column of this database's row in pg_stat_database, as JSON.
    Json figure(const std::string& column) {
        return m_admin
            .execute_query("SELECT " + column + " FROM pg_stat_database WHERE datname = '" + m_name + "'", std::nullopt)
            .rows.at(0)
            .at(0);
    }

private:
    PostgresDriver& m_admin;
    std::string m_name;
};

// A connected driver and a fresh schema per test.
class PgTest : public ::testing::Test {
protected:
    void SetUp() override {
        QDB_REQUIRE_POSTGRES();
        driver.emplace(PostgresDriver::connect(pg_config()));
        schema.emplace(*driver);
    }
    void TearDown() override {
        schema.reset();
        driver.reset();
    }
    const std::string& db() const { return schema->name(); }
    QueryResult run(const std::string& sql) { return schema->run(sql); }

    std::optional<PostgresDriver> driver;
    std::optional<PgSchema> schema;
};

// CREATE EXTENSION IF NOT EXISTS is not safe against itself: of two tests
// creating one at once, the later fails on the catalogue's unique index once
// the earlier commits. That failure leaves the extension in place.
inline void ensure_extension(PostgresDriver& driver, const std::string& name) {
    const std::string create = "CREATE EXTENSION IF NOT EXISTS " + name + " SCHEMA public";
    try {
        driver.execute_query(create, std::nullopt);
    } catch (const DbError&) {
        const auto found =
            driver.execute_query("SELECT count(*) FROM pg_extension WHERE extname = '" + name + "'", std::nullopt);
        if (found.rows.at(0).at(0) != 1) throw;
    }
}

// The DbError an expression throws, for comparing kind and text.
template <class F>
std::optional<DbError> error_of(F&& f) {
    try {
        f();
    } catch (const DbError& e) {
        return e;
    }
    return std::nullopt;
}

}  // namespace qdb::test
