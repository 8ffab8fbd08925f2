#pragma once

#include <chrono>
#include <memory>

#include "db/driver.hpp"

namespace qdb {

namespace mysql {
class Connection;
class TableKinds;
}
template <class Conn>
class Pool;
struct PoolSettings;

// The driver of MySQL connections (MariaDB and TiDB wrap it): every statement
// runs prepared on a connection lent by the driver's pool.
class MySqlDriver final : public DatabaseDriver {
public:
    using ConnectionPool = Pool<mysql::Connection>;

    // Opens the pool's first connection before it returns.
    static MySqlDriver connect(const ConnectionConfig& config);
    static MySqlDriver connect(const ConnectionConfig& config, const PoolSettings& settings);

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

    // For tests: the pool behind the driver.
    const std::shared_ptr<ConnectionPool>& pool() const { return m_pool; }

private:
    explicit MySqlDriver(std::shared_ptr<ConnectionPool> pool);
    template <class Edit>
    void edit(std::string_view database, std::string_view table, const Json& data, const Json* key, Edit&& run);
    template <class Build>
    void changed(Build&& build);

    std::shared_ptr<ConnectionPool> m_pool;
    std::shared_ptr<mysql::TableKinds> m_kinds;  // shared by copies of the driver, as the pool is
    std::chrono::milliseconds m_answer_bound = answer_bound();  // the ping's; statements wait
};

}  // namespace qdb
