// The MySQL driver's row edits and column changes: one statement each (the
// table's columns are read with an edit, a key of TINYINT(1) shown as true is
// checked first, and a modified column's definition is read before MODIFY
// states it anew), names checked and back-quoted, every row value bound.

#include <algorithm>

#include "db/error.hpp"
#include "db/mysql/mysql.hpp"
#include "db/mysql/mysql_bind.hpp"
#include "db/mysql/mysql_column.hpp"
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

// The table's columns as the server holds them now, by the lightest means
// it offers (a prepare, never run): values typed in the grid's form are
// bound by these, never by kinds another client may have changed since.
std::vector<Field> table_fields(Connection& c, const std::string& table_ref) {
    return c.result_fields("SELECT * FROM " + table_ref + " LIMIT 0");
}

// Whether binding needs the kinds: only texts (and a key's true) are read
// by them.
bool reads_by_kind(const Json& object, bool is_key) {
    for (const auto& [name, value] : object.items())
        if (value.is_string() || (is_key && value == true)) return true;
    return false;
}

// The user typed under the page's headings: once another client renamed,
// moved or dropped a column since (two names swapped, say), a name may stand
// for other values than the page showed under it, and the edit is refused.
// Columns added after the page's change nothing shown.
void check_as_shown(std::span<const Field> page, std::span<const Field> now) {
    bool same = now.size() >= page.size();
    for (std::size_t i = 0; same && i < page.size(); ++i) same = page[i].name == now[i].name;
    if (!same)
        throw DbError::invalid_input("The table changed since its page was read: its columns are not the ones the "
                                     "page showed; read the page again");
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

}  // namespace

// A change of the table's structure, its statement built on the connection
// that runs it. Kept statements are prepared anew afterwards, also when the
// change failed part way.
template <class Build>
void MySqlDriver::changed(Build&& build) {
    struct Changed {
        TableKinds& kinds;
        ~Changed() { kinds.structure_changed(); }
    } changed{*m_kinds};
    auto lease = m_pool->acquire();
    Params none;
    run_change(*lease, build(*lease), none);
}

// The edit on one connection, with the table's columns as the server holds
// them when it runs (read only when a value or a kept page needs them). That
// read, which writes nothing, is the connection's test as well: a connection
// the server closed while idle fails it, and the edit goes on a new one.
template <class Edit>
void MySqlDriver::edit(std::string_view database, std::string_view table, const Json& data,
                       const Json* key, Edit&& run) {
    const std::string ref = qualified_table(database, table);
    const TableKinds::Fields page = m_kinds->find(database, table);
    if (!page && !reads_by_kind(data, false) && !(key && reads_by_kind(*key, true))) {
        auto lease = m_pool->acquire();
        run(*lease, std::span<const Field>{});
        return;
    }
    for (int attempt = 0;; ++attempt) {
        auto lease = m_pool->acquire(attempt == 0 ? ConnectionPool::Check::None : ConnectionPool::Check::Idle);
        std::vector<Field> fields;
        try {
            fields = table_fields(*lease, ref);
        } catch (const DbError&) {
            if (attempt > 0 || !lease->broken()) throw;
            continue;  // the lease closes the dead connection on its way back
        }
        if (page) check_as_shown(*page, fields);
        run(*lease, fields);
        return;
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
    edit(database, table, data, nullptr, [&](Connection& c, std::span<const Field> fields) {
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
    edit(database, table, data, &primary_key, [&](Connection& c, std::span<const Field> fields) {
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
    edit(database, table, Json::object(), &primary_key, [&](Connection& c, std::span<const Field> fields) {
        check_true_keys(c, ref, primary_key, fields);
        Params params;
        bind_members(params, primary_key, fields);
        if (run_change(c, sql, params) == 0) throw DbError::database(kNoRowMatched);
    });
}

void MySqlDriver::add_column(std::string_view database, std::string_view table,
                             std::string_view column_name, std::string_view data_type,
                             bool nullable, std::optional<std::string_view> default_value) {
    validate_data_type(data_type, kMySqlDataTypes);
    const std::string ref = qualified_table(database, table);
    const std::string column = quoted_name(column_name, "column");
    changed([&](Connection& c) {
        return "ALTER TABLE " + ref + " ADD COLUMN " + column + " " +
               added_definition(c, data_type, nullable, default_value);
    });
}

void MySqlDriver::modify_column(std::string_view database, std::string_view table,
                                std::string_view column_name, std::string_view new_data_type,
                                bool nullable, std::optional<std::string_view> default_value) {
    validate_data_type(new_data_type, kMySqlDataTypes);
    const std::string ref = qualified_table(database, table);
    const std::string column = quoted_name(column_name, "column");
    changed([&](Connection& c) {
        return "ALTER TABLE " + ref + " MODIFY COLUMN " + column + " " +
               modified_definition(c, database, table, column_name, new_data_type, nullable, default_value);
    });
}

void MySqlDriver::drop_column(std::string_view database, std::string_view table,
                              std::string_view column_name) {
    const std::string ref = qualified_table(database, table);
    const std::string sql = "ALTER TABLE " + ref + " DROP COLUMN " + quoted_name(column_name, "column");
    changed([&](Connection&) { return sql; });
}

void MySqlDriver::rename_column(std::string_view database, std::string_view table,
                                std::string_view old_name, std::string_view new_name) {
    const std::string ref = qualified_table(database, table);
    const std::string from = quoted_name(old_name, "column");
    const std::string to = quoted_name(new_name, "column");
    const std::string sql = "ALTER TABLE " + ref + " RENAME COLUMN " + from + " TO " + to;
    changed([&](Connection&) { return sql; });
}

}  // namespace qdb
