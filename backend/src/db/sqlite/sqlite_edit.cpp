// Row edits and column changes of the SQLite driver.

#include <string>
#include <vector>

#include "db/error.hpp"
#include "db/sql_helpers.hpp"
#include "db/sqlite/sqlite.hpp"
#include "db/sqlite/sqlite_connection.hpp"
#include "db/sqlite/sqlite_sql.hpp"

namespace qdb {

namespace {

constexpr std::string_view kInsertSql = "INSERT INTO {} ({}) VALUES ({})";
constexpr std::string_view kUpdateSql = "UPDATE {} SET {} WHERE {}";
constexpr std::string_view kDeleteSql = "DELETE FROM {} WHERE {}";
constexpr std::string_view kAddColumnSql = "ALTER TABLE {} ADD COLUMN {} {}{}{}";
constexpr std::string_view kDropColumnSql = "ALTER TABLE {} DROP COLUMN {}";
constexpr std::string_view kRenameColumnSql = "ALTER TABLE {} RENAME COLUMN {} TO {}";

constexpr const char* kModifyRefusal =
    "SQLite does not support modifying existing column types. Recreate the table to change a "
    "column definition.";

// "{} = ?" for each member, joined by `separator`, each name after
// `qualifier`; the values are appended to `params` in member order.
std::string key_conditions(const Json& object, std::string_view separator,
                           std::string_view qualifier, std::vector<Json>& params) {
    std::string out;
    for (const auto& [key, value] : object.items()) {
        if (!out.empty()) out += separator;
        out += qualifier;
        out += sqlite_sql::quoted(key, "column");
        out += " = ?";
        params.push_back(value);
    }
    return out;
}

std::string string_literal(std::string_view text) {
    std::string out = "'";
    for (char c : text) {
        out += c;
        if (c == '\'') out += '\'';
    }
    out += '\'';
    return out;
}

}  // namespace

void SqliteDriver::insert_row(std::string_view, std::string_view table, Json data) {
    check_insert_data(data);
    std::string columns;
    std::string placeholders;
    std::vector<Json> params;
    for (const auto& [key, value] : data.items()) {
        if (!columns.empty()) {
            columns += ", ";
            placeholders += ", ";
        }
        columns += sqlite_sql::quoted(key, "column");
        placeholders += '?';
        params.push_back(value);
    }
    const std::string sql =
        sqlite_sql::fill(kInsertSql, {sqlite_sql::quoted(table, "table"), columns, placeholders});
    auto conn = m_pool->acquire();
    conn->run(sql, params);
}

void SqliteDriver::update_row(std::string_view, std::string_view table, Json primary_key,
                              Json data) {
    check_update_objects(primary_key, data);
    if (data.empty() || primary_key.empty())
        throw DbError::invalid_input("UPDATE requires at least one column and a primary key");
    std::vector<Json> params;
    // SET takes no qualified name, and an unknown one there is an error anyway.
    const std::string assignments = key_conditions(data, ", ", {}, params);
    const std::string conditions =
        key_conditions(primary_key, " AND ", sqlite_sql::column_qualifier(table), params);
    const std::string sql = sqlite_sql::fill(
        kUpdateSql, {sqlite_sql::quoted(table, "table"), assignments, conditions});
    auto conn = m_pool->acquire();
    // Reporting success for an edit that reached no row would lose it silently.
    if (conn->run(sql, params) == 0) throw DbError::database(kNoRowMatched);
}

void SqliteDriver::delete_row(std::string_view, std::string_view table, Json primary_key) {
    check_delete_key(primary_key);
    std::vector<Json> params;
    const std::string conditions =
        key_conditions(primary_key, " AND ", sqlite_sql::column_qualifier(table), params);
    const std::string sql =
        sqlite_sql::fill(kDeleteSql, {sqlite_sql::quoted(table, "table"), conditions});
    auto conn = m_pool->acquire();
    if (conn->run(sql, params) == 0) throw DbError::database(kNoRowMatched);
}

void SqliteDriver::add_column(std::string_view, std::string_view table, std::string_view column_name,
                              std::string_view data_type, bool nullable,
                              std::optional<std::string_view> default_value) {
    validate_data_type(data_type, kSqliteDataTypes);
    // SQLite's tokenizer ends the statement at a NUL: "unrecognized token".
    if (default_value) refuse_nul(*default_value, "default value");
    const std::string not_null = nullable ? "" : " NOT NULL";
    const std::string default_clause =
        default_value ? " DEFAULT " + string_literal(*default_value) : std::string();
    const std::string quoted_table = sqlite_sql::quoted(table, "table");
    const std::string sql =
        sqlite_sql::fill(kAddColumnSql, {quoted_table, sqlite_sql::quoted(column_name, "column"),
                                         data_type, not_null, default_clause});
    auto conn = m_pool->acquire();
    conn->run(sql);
}

void SqliteDriver::drop_column(std::string_view, std::string_view table,
                               std::string_view column_name) {
    const std::string quoted_table = sqlite_sql::quoted(table, "table");
    const std::string sql = sqlite_sql::fill(
        kDropColumnSql, {quoted_table, sqlite_sql::quoted(column_name, "column")});
    auto conn = m_pool->acquire();
    conn->run(sql);
}

void SqliteDriver::rename_column(std::string_view, std::string_view table,
                                 std::string_view old_name, std::string_view new_name) {
    const std::string quoted_table = sqlite_sql::quoted(table, "table");
    const std::string quoted_old = sqlite_sql::quoted(old_name, "column");
    const std::string sql = sqlite_sql::fill(
        kRenameColumnSql, {quoted_table, quoted_old, sqlite_sql::quoted(new_name, "column")});
    auto conn = m_pool->acquire();
    conn->run(sql);
}

void SqliteDriver::modify_column(std::string_view, std::string_view, std::string_view,
                                 std::string_view, bool, std::optional<std::string_view>) {
    throw DbError::invalid_input(kModifyRefusal);
}

}  // namespace qdb
