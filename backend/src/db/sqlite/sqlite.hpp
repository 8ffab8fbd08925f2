#pragma once

#include <memory>
#include <string>

#include "db/driver.hpp"
#include "db/pool.hpp"

namespace qdb {

class SqliteConnection;  // db/sqlite_connection.hpp, private to the driver

// One SQLite database file, presented as the connection's only database;
// every operation ignores its `database` argument.
class SqliteDriver final : public DatabaseDriver {
public:
    using ConnectionPool = Pool<SqliteConnection>;

    // Opens the file named by the profile's filePath (else its database),
    // creating it when missing, and keeps that first connection idle.
    static std::shared_ptr<SqliteDriver> connect(const ConnectionConfig& config,
                                                 PoolSettings settings = {});

    SqliteDriver(std::string file_path, std::shared_ptr<ConnectionPool> pool,
                 std::unique_ptr<SqliteConnection> memory_keeper);
    ~SqliteDriver() override;

    void ping() override;
    QueryResult execute_query(std::string_view query,
                              std::optional<std::string_view> database) override;
    std::vector<std::string> list_databases() override;
    std::vector<TableInfo> list_tables(std::string_view database) override;
    std::vector<ColumnInfo> list_columns(std::string_view database,
                                         std::string_view table) override;
    QueryResult get_rows(std::string_view database, std::string_view table, std::uint32_t limit,
                         std::uint32_t offset, const std::vector<FilterCondition>& filters) override;
    void insert_row(std::string_view database, std::string_view table, Json data) override;
    void update_row(std::string_view database, std::string_view table, Json primary_key,
                    Json data) override;
    void delete_row(std::string_view database, std::string_view table, Json primary_key) override;
    std::string get_table_ddl(std::string_view database, std::string_view table) override;
    std::vector<ForeignKeyInfo> list_foreign_keys(std::string_view database) override;
    void add_column(std::string_view database, std::string_view table, std::string_view column_name,
                    std::string_view data_type, bool nullable,
                    std::optional<std::string_view> default_value) override;
    void drop_column(std::string_view database, std::string_view table,
                     std::string_view column_name) override;
    void rename_column(std::string_view database, std::string_view table,
                       std::string_view old_name, std::string_view new_name) override;
    void modify_column(std::string_view database, std::string_view table,
                       std::string_view column_name, std::string_view new_data_type, bool nullable,
                       std::optional<std::string_view> default_value) override;

private:
    std::string m_file_path;
    std::shared_ptr<ConnectionPool> m_pool;
    // Holds a ":memory:" database open while the pool may close all its
    // connections; null for files.
    std::unique_ptr<SqliteConnection> m_memory_keeper;
};

}  // namespace qdb
