#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "db/sqlite/sqlite.hpp"

namespace qdb::test {

// A fresh folder per test, removed afterwards.
class TempDir {
public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "qdb-sqlite-XXXXXX").string();
        if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        m_path = pattern;
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
    }
    const std::filesystem::path& path() const { return m_path; }
    std::string file(const std::string& name) const { return (m_path / name).string(); }

private:
    std::filesystem::path m_path;
};

inline ConnectionConfig sqlite_profile(std::optional<std::string> file_path,
                                       std::optional<std::string> database = std::nullopt) {
    ConnectionConfig config;
    config.id = "c1";
    config.name = "test";
    config.driver = DriverType::Sqlite;
    config.filePath = std::move(file_path);
    config.database = std::move(database);
    return config;
}

// A driver on a new database file, with statements to set it up.
class SqliteTest : public ::testing::Test {
protected:
    void SetUp() override { driver = SqliteDriver::connect(sqlite_profile(dir.file("t.db"))); }

    void exec(std::string_view sql) { driver->execute_query(sql, std::nullopt); }

    QueryResult query(std::string_view sql) { return driver->execute_query(sql, std::nullopt); }

    // The first column of each row, as JSON.
    Json column0(std::string_view sql) {
        Json out = Json::array();
        for (const Json& row : query(sql).rows) out.push_back(row.at(0));
        return out;
    }

    TempDir dir;
    std::shared_ptr<SqliteDriver> driver;
};

// Runs `fn` and returns the DbError it threw; fails the test when none.
template <class Fn>
DbError error_of(Fn&& fn) {
    try {
        fn();
    } catch (const DbError& e) {
        return e;
    }
    ADD_FAILURE() << "no DbError thrown";
    return DbError::database("<none>");
}

}  // namespace qdb::test
