// The MySQL driver's row edits and column changes: one statement each, names
// checked and back-quoted, every row value bound.

#include <charconv>

#include "db/error.hpp"
#include "db/mysql/mysql.hpp"
#include "db/mysql/mysql_bind.hpp"
#include "db/mysql/mysql_convert.hpp"
#include "db/mysql/mysql_run.hpp"
#include "db/pool.hpp"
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

// The table's columns as a result of it reports them: the grid showed its
// values by these, so an edit reads them back by the same.
std::vector<Field> table_fields(Connection& c, std::string_view database, std::string_view table) {
    struct Columns final : ResultHandler {
        void on_columns(std::span<const Field> f) override { fields.assign(f.begin(), f.end()); }
        void on_row(std::span<const Cell>) override {}
        void on_ok(std::uint64_t) override {}
        std::vector<Field> fields;
    } out;
    Params none;
    c.run("SELECT * FROM " + qualified_table(database, table) + " LIMIT 0", none, out);
    return std::move(out.fields);
}

const Field* field_named(std::span<const Field> fields, std::string_view name) {
    for (const Field& f : fields)
        if (f.name == name) return &f;
    return nullptr;
}

std::optional<std::string> bytes_from_hex(std::string_view text) {
    if (text.size() < 2 || text[0] != '0' || (text[1] != 'x' && text[1] != 'X') || text.size() % 2 != 0)
        return std::nullopt;
    std::string out;
    out.reserve(text.size() / 2 - 1);
    for (std::size_t i = 2; i < text.size(); i += 2) {
        unsigned value = 0;
        const auto [end, ec] = std::from_chars(text.data() + i, text.data() + i + 2, value, 16);
        if (ec != std::errc() || end != text.data() + i + 2) return std::nullopt;
        out += static_cast<char>(value);
    }
    return out;
}

// "2020-01-01T10:00:00.5+00:00" (or with Z) as the server takes it in the
// session's zone, which is UTC: "2020-01-01 10:00:00.5".
std::optional<std::string> utc_timestamp_text(std::string_view text) {
    std::string_view zone;
    if (text.ends_with("+00:00")) zone = "+00:00";
    else if (text.ends_with('Z') || text.ends_with('z')) zone = "Z";
    else return std::nullopt;
    if (text.size() < 19 + zone.size() || (text[10] != 'T' && text[10] != 't')) return std::nullopt;
    std::string out(text.substr(0, text.size() - zone.size()));
    out[10] = ' ';
    return out;
}

// One value of a column, bound as what the column stores when it comes in
// the form the grid shows it in: bytes as "0x" and hex, bits as their
// number, booleans as true or false, a timestamp with its UTC zone. Any
// other value is bound as it is.
void bind_column_value(Params& params, const Json& value, const Field* field) {
    if (field && value.is_string()) {
        const std::string& text = value.get_ref<const std::string&>();
        switch (reader_for(*field)) {
            case Reader::Bytes:
                if (auto bytes = bytes_from_hex(text)) return params.add_bytes(std::move(*bytes));
                break;
            case Reader::BitNumber: {
                std::uint64_t n = 0;
                const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
                if (!text.empty() && ec == std::errc() && end == text.data() + text.size()) return params.add_uint(n);
                break;
            }
            case Reader::Boolean:
                if (text == "true" || text == "false") return params.add_bool(text == "true");
                break;
            case Reader::Timestamp:
                if (auto utc = utc_timestamp_text(text)) return params.add_text(std::move(*utc));
                break;
            default: break;
        }
    }
    bind_json_value(params, value);
}

void bind_members(Params& params, const Json& object, std::span<const Field> fields) {
    for (const auto& [name, value] : object.items()) bind_column_value(params, value, field_named(fields, name));
}

// A key value shown as null names no stored value (a primary key holds no
// null; a time past 23:59:59 is shown as null): no row would match it.
void check_key_values(const Json& key) {
    for (const auto& [name, value] : key.items())
        if (value.is_null())
            throw DbError::invalid_input("The row cannot be edited by its key: its key column `" + name +
                                         "` holds a value that is shown as null");
}

std::uint64_t run_change(Connection& c, const std::string& sql, Params& params) {
    IgnoreResults sink;
    c.run(sql, params, sink);
    return sink.affected_rows;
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
    auto lease = m_pool->acquire();
    const std::vector<Field> fields = table_fields(*lease, database, table);
    Params params;
    bind_members(params, data, fields);
    run_change(*lease, sql, params);
}

void MySqlDriver::update_row(std::string_view database, std::string_view table, Json primary_key,
                             Json data) {
    check_update_objects(primary_key, data);
    if (data.empty() || primary_key.empty())
        throw DbError::invalid_input("UPDATE requires at least one column and a primary key");
    const std::string set = assignments(data, ", ");
    const std::string where = assignments(primary_key, " AND ");
    const std::string sql = "UPDATE " + qualified_table(database, table) + " SET " + set + " WHERE " + where;
    check_key_values(primary_key);
    auto lease = m_pool->acquire();
    const std::vector<Field> fields = table_fields(*lease, database, table);
    Params params;
    bind_members(params, data, fields);
    bind_members(params, primary_key, fields);
    // The connection counts matched rows, so writing an unchanged value counts.
    if (run_change(*lease, sql, params) == 0) throw DbError::database(kNoRowMatched);
}

void MySqlDriver::delete_row(std::string_view database, std::string_view table, Json primary_key) {
    check_delete_key(primary_key);
    const std::string where = assignments(primary_key, " AND ");
    const std::string sql = "DELETE FROM " + qualified_table(database, table) + " WHERE " + where;
    check_key_values(primary_key);
    auto lease = m_pool->acquire();
    const std::vector<Field> fields = table_fields(*lease, database, table);
    Params params;
    bind_members(params, primary_key, fields);
    if (run_change(*lease, sql, params) == 0) throw DbError::database(kNoRowMatched);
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
