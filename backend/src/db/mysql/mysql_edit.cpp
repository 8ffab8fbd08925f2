// The MySQL driver's row edits and column changes: one statement each (a key
// of TINYINT(1) shown as true is checked first), names checked and
// back-quoted, every row value bound.

#include <algorithm>

#include "db/error.hpp"
#include "db/mysql/mysql.hpp"
#include "db/mysql/mysql_bind.hpp"
#include "db/mysql/mysql_convert.hpp"
#include "db/mysql/mysql_kinds.hpp"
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
// values by these, so an edit reads them back by the same. Read once, then
// kept (see TableKinds).
TableKinds::Fields table_fields(TableKinds& kinds, Connection& c, std::string_view database,
                                std::string_view table) {
    if (auto kept = kinds.find(database, table)) return kept;
    struct Columns final : ResultHandler {
        void on_columns(std::span<const Field> f) override { fields.assign(f.begin(), f.end()); }
        void on_row(std::span<const Cell>) override {}
        void on_ok(std::uint64_t) override {}
        std::vector<Field> fields;
    } out;
    Params none;
    const std::string sql = "SELECT * FROM " + qualified_table(database, table) + " LIMIT 0";
    c.run(sql, none, out);
    c.forget_statement(sql);  // next time prepared anew, so that the names are current
    return kinds.keep(database, table, std::move(out.fields));
}

const Field* field_named(std::span<const Field> fields, std::string_view name) {
    for (const Field& f : fields)
        if (f.name == name) return &f;
    return nullptr;
}

void bind_members(Params& params, const Json& object, std::span<const Field> fields) {
    for (const auto& [name, value] : object.items()) bind_shown_value(params, value, field_named(fields, name));
}

// A key value shown as null names no stored value (a primary key holds no
// null; a time past 23:59:59 is shown as null): no row would match it.
void check_key_values(const Json& key) {
    for (const auto& [name, value] : key.items())
        if (value.is_null())
            throw DbError::invalid_input("The row cannot be edited by its key: its key column `" + name +
                                         "` holds a value that is shown as null");
}

// TINYINT(1) shows every number but 0 as true, and true is bound as 1: a key
// shown as true names its row only when no row it could stand for holds
// another number. Checked only for such keys, by one read of the table.
bool is_true(const Json& value) { return value == true || value == "true"; }

bool shown_true(const Json& value, const Field* field) {
    return field && is_true(value) && reader_for(*field) == Reader::Boolean;
}

void check_true_keys(Connection& c, const std::string& table_ref, const Json& key,
                     std::span<const Field> fields) {
    const auto items = key.items();
    if (std::none_of(items.begin(), items.end(), [&](const auto& m) {
            return is_true(m.value()) && shown_true(m.value(), field_named(fields, m.key()));
        }))
        return;
    std::string where;
    std::string other_than_one;
    std::string first;  // the first such column, named by the refusal
    Params params;
    for (const auto& [name, value] : key.items()) {
        const Field* field = field_named(fields, name);
        if (!where.empty()) where += " AND ";
        const std::string column = quoted_name(name, "column");
        if (shown_true(value, field)) {
            where += column + " <> 0";
            if (!other_than_one.empty()) other_than_one += " OR ";
            other_than_one += column + " <> 1";
            if (first.empty()) first = name;
        } else {
            where += column + " = ?";
            bind_shown_value(params, value, field);
        }
    }
    bool found = false;
    EachRow sink([&](std::span<const Field>, std::span<const Cell>) { found = true; });
    c.run("SELECT 1 FROM " + table_ref + " WHERE " + where + " AND (" + other_than_one + ") LIMIT 1", params, sink);
    if (found)
        throw DbError::invalid_input("The row cannot be edited by its key: its key column `" + first +
                                     "` is shown as true for a stored value other than 1, so true names no single "
                                     "row");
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

// A change of the table's structure: its kinds are read anew by the next
// edit, also when the change failed part way.
void MySqlDriver::changed(std::string_view database, std::string_view table, const std::string& sql) {
    Params none;
    try {
        run_change(*m_pool, sql, none);
    } catch (...) {
        m_kinds->forget(database, table);
        throw;
    }
    m_kinds->forget(database, table);
}

// The edit on one connection with the table's kinds; a failure forgets the
// kinds, which may be what failed it.
template <class Edit>
void MySqlDriver::edit(std::string_view database, std::string_view table, Edit&& run) {
    auto lease = m_pool->acquire();
    try {
        const TableKinds::Fields fields = table_fields(*m_kinds, *lease, database, table);
        run(*lease, *fields);
    } catch (...) {
        m_kinds->forget(database, table);
        throw;
    }
}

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
    edit(database, table, [&](Connection& c, std::span<const Field> fields) {
        Params params;
        bind_members(params, data, fields);
        run_change(c, sql, params);
    });
}

void MySqlDriver::update_row(std::string_view database, std::string_view table, Json primary_key,
                             Json data) {
    check_update_objects(primary_key, data);
    if (data.empty() || primary_key.empty())
        throw DbError::invalid_input("UPDATE requires at least one column and a primary key");
    const std::string set = assignments(data, ", ");
    const std::string where = assignments(primary_key, " AND ");
    const std::string ref = qualified_table(database, table);
    const std::string sql = "UPDATE " + ref + " SET " + set + " WHERE " + where;
    check_key_values(primary_key);
    edit(database, table, [&](Connection& c, std::span<const Field> fields) {
        check_true_keys(c, ref, primary_key, fields);
        Params params;
        bind_members(params, data, fields);
        bind_members(params, primary_key, fields);
        // The connection counts matched rows, so writing an unchanged value counts.
        if (run_change(c, sql, params) == 0) throw DbError::database(kNoRowMatched);
    });
}

void MySqlDriver::delete_row(std::string_view database, std::string_view table, Json primary_key) {
    check_delete_key(primary_key);
    const std::string where = assignments(primary_key, " AND ");
    const std::string ref = qualified_table(database, table);
    const std::string sql = "DELETE FROM " + ref + " WHERE " + where;
    check_key_values(primary_key);
    edit(database, table, [&](Connection& c, std::span<const Field> fields) {
        check_true_keys(c, ref, primary_key, fields);
        Params params;
        bind_members(params, primary_key, fields);
        if (run_change(c, sql, params) == 0) throw DbError::database(kNoRowMatched);
    });
}

void MySqlDriver::change_column(const char* verb, std::string_view database,
                                std::string_view table, std::string_view column_name,
                                std::string_view data_type, bool nullable,
                                std::optional<std::string_view> default_value) {
    validate_data_type(data_type, kMySqlDataTypes);
    std::string tail = nullable ? "NULL" : "NOT NULL";
    if (default_value) tail += " DEFAULT " + text_literal(*default_value);
    const std::string ref = qualified_table(database, table);
    const std::string column = quoted_name(column_name, "column");
    const std::string sql = "ALTER TABLE " + ref + " " + verb + " COLUMN " + column + " " +
                            std::string(data_type) + " " + tail;
    changed(database, table, sql);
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
    changed(database, table, sql);
}

void MySqlDriver::rename_column(std::string_view database, std::string_view table,
                                std::string_view old_name, std::string_view new_name) {
    const std::string ref = qualified_table(database, table);
    const std::string from = quoted_name(old_name, "column");
    const std::string to = quoted_name(new_name, "column");
    const std::string sql = "ALTER TABLE " + ref + " RENAME COLUMN " + from + " TO " + to;
    changed(database, table, sql);
}

}  // namespace qdb
