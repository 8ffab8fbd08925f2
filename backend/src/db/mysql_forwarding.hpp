/*
 * Lets a database kind reuse the MySQL driver by holding one and passing calls through, with no
 * SQL, retry or error handling of its own. A derived class opens the MySqlDriver, hands it to the
 * constructor and may override single operations. A call made through DatabaseDriver takes one
 * virtual step to the held driver, and its result or exception returns the same way. No lock is
 * taken here, so concurrent calls rest on what the held driver allows.
 */
#pragma once

#include "db/mysql.hpp"

namespace qdb {

// A kind served by the MySQL driver: every operation but replace_document
// goes to the held driver with the same arguments, and its outcome comes back
// unchanged.
class MySqlForwardingDriver : public DatabaseDriver {
public:
    explicit MySqlForwardingDriver(MySqlDriver inner) : m_inner(std::move(inner)) {}

    void ping() override { m_inner.ping(); }
    // An absent database is passed on as absent; no default is filled in here.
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
    // limit comes before offset; both are std::uint32_t, so swapping them would still compile.
    QueryResult get_rows(std::string_view database, std::string_view table, std::uint32_t limit,
                         std::uint32_t offset, const std::vector<FilterCondition>& filters) override {
        return m_inner.get_rows(database, table, limit, offset, filters);
    }
    // Json arrives by value and is moved on, which spares a second copy; data must not be read
    // after the call.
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
    // An absent default_value and an empty one stay distinct on the way through.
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

    // The reference is valid only while this wrapper lives.
    const MySqlDriver& inner() const { return m_inner; }

private:
    // Held by value, so the forwarding methods need no null check.
    MySqlDriver m_inner;
};

}  // namespace qdb
