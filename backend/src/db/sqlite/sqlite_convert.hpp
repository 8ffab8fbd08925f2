#pragma once

// Internal to the SQLite driver: result column kinds and row conversion.

#include <sqlite3.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/json.hpp"
#include "db/records.hpp"

namespace qdb {

enum class SqliteColumnKind { Null, Integer, Real, Text, Blob, Boolean, Date, Time, DateTime };

const char* sqlite_column_kind_name(SqliteColumnKind kind);

// From a column's declared type; no declared type (an expression) gives Null.
SqliteColumnKind sqlite_column_kind(std::optional<std::string_view> declared_type);

// The kinds of a prepared statement's result columns, fixed before any row.
std::vector<SqliteColumnKind> sqlite_statement_kinds(sqlite3_stmt* stmt);

// One ColumnInfo per result column: its name (alias), kind name, nullable,
// not a key.
std::vector<ColumnInfo> sqlite_result_columns(sqlite3_stmt* stmt,
                                              const std::vector<SqliteColumnKind>& kinds);

// The current row written as a JSON array, one value per column in order.
void sqlite_write_row(sqlite3_stmt* stmt, const std::vector<SqliteColumnKind>& kinds, RowSet& rows);

// A column of a catalogue row read as text; "" when it is not text.
std::string sqlite_text_or_empty(sqlite3_stmt* stmt, int column);
// A column of a catalogue row read as an integer, when it holds one.
std::optional<std::int64_t> sqlite_integer(sqlite3_stmt* stmt, int column);


}  // namespace qdb
