// The MySQL driver's row edits and column changes: one statement each, names
// checked and back-quoted, every row value bound.

#include "db/error.hpp"
#include "db/mysql/mysql.hpp"
#include "db/mysql/mysql_bind.hpp"
#include "db/mysql/mysql_run.hpp"
#include "db/sql_helpers.hpp"

namespace qdb {

using namespace mysql;

namespace {

// "`a` = ?, `b` = ?" (or joined by " AND "), the names checked in order.
std::string assignments(const Json& object, const char* separator) {
    std::string out;
    for (const auto& [name, value] : object.items()) {
        if (!out.empty()) out += separator;
        out += quoted_name(name, "column");
        out += " = ?";
    }
    return out;
}

void bind_members(Params& params, const Json& object) {
    for (const auto& [name, value] : object.items()) bind_json_value(params, value);
}

std::uint64_t run_change(Pool<Connection>& pool, const std::string& sql, Params& params) {
    IgnoreResults sink;
    run_statement(pool, sql, params, sink);
    return sink.affected_rows;
}

}  // namespace

void MySqlDriver::insert_row(std::string_view database, std::string_view table, Json data) {
    check_insert_data(data);
    std::string columns;
    std::string marks;
    for (const auto& [name, value] : data.items()) {
        if (!columns.empty()) {
            columns += ", ";
            marks += ", ";
        }
        columns += quoted_name(name, "column");
        marks += '?';
    }
    const std::string sql =
        "INSERT INTO " + qualified_table(database, table) + " (" + columns + ") VALUES (" + marks + ")";
    Params params;
    bind_members(params, data);
    run_change(*m_pool, sql, params);
}

void MySqlDriver::update_row(std::string_view database, std::string_view table, Json primary_key,
                             Json data) {
    check_update_objects(primary_key, data);
    if (data.empty() || primary_key.empty())
        throw DbError::invalid_input("UPDATE requires at least one column and a primary key");
    const std::string set = assignments(data, ", ");
    const std::string where = assignments(primary_key, " AND ");
    const std::string sql = "UPDATE " + qualified_table(database, table) + " SET " + set + " WHERE " + where;
    Params params;
    bind_members(params, data);
    bind_members(params, primary_key);
    // The connection counts matched rows, so writing an unchanged value counts.
    if (run_change(*m_pool, sql, params) == 0) throw DbError::database(kNoRowMatched);
}

void MySqlDriver::delete_row(std::string_view database, std::string_view table, Json primary_key) {
    check_delete_key(primary_key);
    const std::string where = assignments(primary_key, " AND ");
    const std::string sql = "DELETE FROM " + qualified_table(database, table) + " WHERE " + where;
    Params params;
    bind_members(params, primary_key);
    if (run_change(*m_pool, sql, params) == 0) throw DbError::database(kNoRowMatched);
}

void MySqlDriver::change_column(const char* verb, std::string_view database,
                                std::string_view table, std::string_view column_name,
                                std::string_view data_type, bool nullable,
                                std::optional<std::string_view> default_value) {
    validate_data_type(data_type, kMySqlDataTypes);
    std::string tail = nullable ? "NULL" : "NOT NULL";
    if (default_value) tail += " DEFAULT " + string_literal(*default_value);
    const std::string ref = qualified_table(database, table);
    const std::string column = quoted_name(column_name, "column");
    const std::string sql = "ALTER TABLE " + ref + " " + verb + " COLUMN " + column + " " +
                            std::string(data_type) + " " + tail;
    Params none;
    run_change(*m_pool, sql, none);
}

void MySqlDriver::add_column(std::string_view database, std::string_view table,
                             std::string_view column_name, std::string_view data_type,
                             bool nullable, std::optional<std::string_view> default_value) {
    change_column("ADD", database, table, column_name, data_type, nullable, default_value);
}

void MySqlDriver::modify_column(std::string_view database, std::string_view table,
                                std::string_view column_name, std::string_view new_data_type,
                                bool nullable, std::optional<std::string_view> default_value) {
    change_column("MODIFY", database, table, column_name, new_data_type, nullable, default_value);
}

void MySqlDriver::drop_column(std::string_view database, std::string_view table,
                              std::string_view column_name) {
    const std::string ref = qualified_table(database, table);
    const std::string sql = "ALTER TABLE " + ref + " DROP COLUMN " + quoted_name(column_name, "column");
    Params none;
    run_change(*m_pool, sql, none);
}

void MySqlDriver::rename_column(std::string_view database, std::string_view table,
                                std::string_view old_name, std::string_view new_name) {
    const std::string ref = qualified_table(database, table);
    const std::string from = quoted_name(old_name, "column");
    const std::string to = quoted_name(new_name, "column");
    const std::string sql = "ALTER TABLE " + ref + " RENAME COLUMN " + from + " TO " + to;
    Params none;
    run_change(*m_pool, sql, none);
}

}  // namespace qdb
