#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "db/driver.hpp"

namespace qdb {

namespace mongo {
class ClientPool;
}

// The most bytes of values a page of documents (get_rows) holds: the
// documents as read, and their JSON text, each at most 256 MiB. Past it the
// page fails with a Database error. Tests shrink it; drivers read it when made.
std::size_t mongo_page_value_limit();
void set_mongo_page_value_limit(std::size_t bytes);

// The driver of MongoDB connections: databases are databases, collections
// tables, top-level fields columns. One libmongoc client pool serves every
// operation (a single client is not thread-safe); each operation takes a
// client from it for its duration.
class MongoDriver final : public DatabaseDriver {
public:
    // Parses the connection text and makes the pool; contacts no server.
    static MongoDriver connect(const ConnectionConfig& config);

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
    void replace_document(std::string_view database, std::string_view collection, Json id,
                          Json replacement) override;

    const std::optional<std::string>& default_database() const { return m_default_database; }

private:
    MongoDriver(std::optional<std::string> default_database, std::shared_ptr<mongo::ClientPool> pool)
        : m_default_database(std::move(default_database)), m_pool(std::move(pool)) {}

    std::optional<std::string> m_default_database;
    std::shared_ptr<mongo::ClientPool> m_pool;
    std::size_t m_page_value_limit = mongo_page_value_limit();
};

// The connection text of a profile: its connection string when that holds
// more than white space, else one built from host, port and the user name
// and password, percent-encoded. It may carry the password.
std::string mongo_connection_text(const ConnectionConfig& config);

}  // namespace qdb
