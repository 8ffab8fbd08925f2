#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "db/driver.hpp"

namespace qdb {

class RedisConnection;
class RedisInterrupt;
namespace redis {
class ServedKeys;
}

// The driver of Redis connections: a logical database is a database, a key
// type a table. It holds the address only and opens a connection of its
// own for every operation, plain first and then TLS. It remembers what its
// pages served, so that an edit never overwrites what the page did not show.
class RedisDriver final : public DatabaseDriver {
public:
    static constexpr std::chrono::milliseconds kSetupBound{10'000};

    // Checks the address; contacts nothing. `setup_bound` limits each
    // connection attempt (TCP, TLS and the first replies).
    static RedisDriver connect(const ConnectionConfig& config,
                               std::chrono::milliseconds setup_bound = kSetupBound);

    void interrupt() override;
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
    void add_column(std::string_view database, std::string_view table,
                    std::string_view column_name, std::string_view data_type, bool nullable,
                    std::optional<std::string_view> default_value) override;
    void drop_column(std::string_view database, std::string_view table,
                     std::string_view column_name) override;
    void rename_column(std::string_view database, std::string_view table,
                       std::string_view old_name, std::string_view new_name) override;
    void modify_column(std::string_view database, std::string_view table,
                       std::string_view column_name, std::string_view new_data_type,
                       bool nullable, std::optional<std::string_view> default_value) override;

    const std::string& base_url() const { return m_base_url; }
    std::uint8_t db_index() const { return m_db_index; }

    // The URL of one connection attempt (it may carry the password).
    friend std::string build_redis_url(const RedisDriver& driver, std::string_view scheme,
                                       std::uint8_t db);

private:
    RedisDriver() = default;
    RedisConnection connect_redis(std::uint8_t db) const;
    RedisConnection open_redis_connection(std::string_view scheme, std::uint8_t db) const;

    std::string m_base_url;
    std::string m_username;
    std::string m_password;
    std::uint8_t m_db_index = 0;
    std::chrono::milliseconds m_setup_bound = kSetupBound;
    // Every wait of the driver's own short exchanges; the console has none.
    std::chrono::milliseconds m_answer_bound = answer_bound();
    std::shared_ptr<RedisInterrupt> m_interrupt;
    std::shared_ptr<redis::ServedKeys> m_served;
};

std::string build_redis_url(const RedisDriver& driver, std::string_view scheme, std::uint8_t db);

// The words of a console line: blanks, tabs and line feeds separate them,
// single or double quotes keep them together; there is no escape character.
std::vector<std::string> split_redis_command_line(std::string_view line);

}  // namespace qdb
