#pragma once

#include <utility>

#include "db/driver.hpp"

namespace qdb {

// A kind served by another kind's driver: it holds that driver by value and
// passes every operation on with the same arguments, its outcome unchanged.
// replace_document stays the interface's default; a kind overrides what it
// answers itself.
template <class Inner>
class ForwardingDriver : public DatabaseDriver {
public:
    explicit ForwardingDriver(Inner inner) : m_inner(std::move(inner)) {}

    void ping() override { m_inner.ping(); }
    QueryResult execute_query(std::string_view query,
                              std::optional<std::string_view> database) override {
        return m_inner.execute_query(query, database);
    }
    std::vector<std::string> list_databases() override { return m_inner.list_databases(); }
    std::vector<TableInfo> list_tables(std::string_view database) override {
        return m_inner.list_tables(database);
    }
    std::vector<ColumnInfo> list_columns(std::string_view database,
                                         std::string_view table) override {
        return m_inner.list_columns(database, table);
    }
    QueryResult get_rows(std::string_view database, std::string_view table, std::uint32_t limit,
                         std::uint32_t offset, const std::vector<FilterCondition>& filters) override {
        return m_inner.get_rows(database, table, limit, offset, filters);
    }
    void insert_row(std::string_view database, std::string_view table, Json data) override {
        m_inner.insert_row(database, table, std::move(data));
    }
    void update_row(std::string_view database, std::string_view table, Json primary_key,
                    Json data) override {
        m_inner.update_row(database, table, std::move(primary_key), std::move(data));
    }
    void delete_row(std::string_view database, std::string_view table, Json primary_key) override {
        m_inner.delete_row(database, table, std::move(primary_key));
    }
    std::string get_table_ddl(std::string_view database, std::string_view table) override {
        return m_inner.get_table_ddl(database, table);
    }
    std::vector<ForeignKeyInfo> list_foreign_keys(std::string_view database) override {
        return m_inner.list_foreign_keys(database);
    }
    void add_column(std::string_view database, std::string_view table,
                    std::string_view column_name, std::string_view data_type, bool nullable,
                    std::optional<std::string_view> default_value) override {
        m_inner.add_column(database, table, column_name, data_type, nullable, default_value);
    }
    void drop_column(std::string_view database, std::string_view table,
                     std::string_view column_name) override {
        m_inner.drop_column(database, table, column_name);
    }
    void rename_column(std::string_view database, std::string_view table,
                       std::string_view old_name, std::string_view new_name) override {
        m_inner.rename_column(database, table, old_name, new_name);
    }
    void modify_column(std::string_view database, std::string_view table,
                       std::string_view column_name, std::string_view new_data_type,
                       bool nullable, std::optional<std::string_view> default_value) override {
        m_inner.modify_column(database, table, column_name, new_data_type, nullable,
                              default_value);
    }

    const Inner& inner() const { return m_inner; }

protected:
    Inner m_inner;
};

}  // namespace qdb
