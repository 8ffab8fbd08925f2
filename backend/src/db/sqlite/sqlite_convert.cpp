#include "db/sqlite/sqlite_convert.hpp"

#include <cmath>
#include <span>

#include "db/sql_helpers.hpp"

namespace qdb {

namespace {

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::string_view column_bytes(sqlite3_stmt* stmt, int column, bool as_text) {
    // Ask for the pointer first, then the size, as the library documents.
    const void* data = as_text ? static_cast<const void*>(sqlite3_column_text(stmt, column))
                               : sqlite3_column_blob(stmt, column);
    const int size = sqlite3_column_bytes(stmt, column);
    if (!data || size <= 0) return {};
    return {static_cast<const char*>(data), static_cast<std::size_t>(size)};
}

void write_hex_literal(RowSet& rows, std::string_view bytes) {
    std::string& out = rows.begin_plain_string();
    out += "X'";
    bytes_to_hex(std::span(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()), out);
    out += '\'';
    rows.end_plain_string();
}

}  // namespace

const char* sqlite_column_kind_name(SqliteColumnKind kind) {
    switch (kind) {
        case SqliteColumnKind::Null: return "NULL";
        case SqliteColumnKind::Integer: return "INTEGER";
        case SqliteColumnKind::Real: return "REAL";
        case SqliteColumnKind::Text: return "TEXT";
        case SqliteColumnKind::Blob: return "BLOB";
        case SqliteColumnKind::Boolean: return "BOOLEAN";
        case SqliteColumnKind::Date: return "DATE";
        case SqliteColumnKind::Time: return "TIME";
        case SqliteColumnKind::DateTime: return "DATETIME";
    }
    return "NULL";
}

SqliteColumnKind sqlite_column_kind(std::optional<std::string_view> declared_type) {
    if (!declared_type) return SqliteColumnKind::Null;
    const std::string t = ascii_lower(*declared_type);
    if (t == "int4" || t == "int8") return SqliteColumnKind::Integer;
    if (t == "bool" || t == "boolean") return SqliteColumnKind::Boolean;
    if (t == "date") return SqliteColumnKind::Date;
    if (t == "time") return SqliteColumnKind::Time;
    if (t == "datetime" || t == "timestamp") return SqliteColumnKind::DateTime;
    const auto has = [&t](std::string_view part) { return t.find(part) != std::string::npos; };
    if (has("int")) return SqliteColumnKind::Integer;
    if (has("char") || has("clob") || has("text")) return SqliteColumnKind::Text;
    if (has("blob")) return SqliteColumnKind::Blob;
    if (has("real") || has("floa") || has("doub")) return SqliteColumnKind::Real;
    return SqliteColumnKind::Null;
}

std::vector<SqliteColumnKind> sqlite_statement_kinds(sqlite3_stmt* stmt) {
    const int count = sqlite3_column_count(stmt);
    std::vector<SqliteColumnKind> kinds;
    kinds.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        const char* declared = sqlite3_column_decltype(stmt, i);
        kinds.push_back(declared ? sqlite_column_kind(declared) : SqliteColumnKind::Null);
    }
    return kinds;
}

std::vector<ColumnInfo> sqlite_result_columns(sqlite3_stmt* stmt,
                                              const std::vector<SqliteColumnKind>& kinds) {
    std::vector<ColumnInfo> columns;
    columns.reserve(kinds.size());
    for (std::size_t i = 0; i < kinds.size(); ++i) {
        const char* name = sqlite3_column_name(stmt, static_cast<int>(i));
        columns.push_back(ColumnInfo{name ? name : "", sqlite_column_kind_name(kinds[i]), true, false});
    }
    return columns;
}

// A present value keeps a JSON form whatever the column's declared kind: a
// number stays a number and a blob becomes its X'..' text. Only a BLOB column
// shows text by its bytes, as blob columns are expected to read.
void sqlite_write_row(sqlite3_stmt* stmt, const std::vector<SqliteColumnKind>& kinds, RowSet& rows) {
    rows.begin_row();
    for (std::size_t i = 0; i < kinds.size(); ++i) {
        const int col = static_cast<int>(i);
        switch (sqlite3_column_type(stmt, col)) {
            case SQLITE_INTEGER: rows.add_int(sqlite3_column_int64(stmt, col)); break;
            case SQLITE_FLOAT: rows.add_double(sqlite3_column_double(stmt, col)); break;  // non-finite: null
            case SQLITE_BLOB: write_hex_literal(rows, column_bytes(stmt, col, false)); break;
            case SQLITE_TEXT: {
                if (kinds[i] == SqliteColumnKind::Blob) {
                    write_hex_literal(rows, column_bytes(stmt, col, false));
                    break;
                }
                // Bytes that are not UTF-8 become U+FFFD, as in every other
                // text written: a present value never reads as NULL.
                rows.add_string(column_bytes(stmt, col, true));
                break;
            }
            default: rows.add_null(); break;
        }
    }
    rows.end_row();
}

std::string sqlite_text_or_empty(sqlite3_stmt* stmt, int column) {
    if (sqlite3_column_type(stmt, column) != SQLITE_TEXT) return {};
    const std::string_view text = column_bytes(stmt, column, true);
    return is_valid_utf8(text) ? std::string(text) : std::string();
}

std::optional<std::int64_t> sqlite_integer(sqlite3_stmt* stmt, int column) {
    if (sqlite3_column_type(stmt, column) != SQLITE_INTEGER) return std::nullopt;
    return sqlite3_column_int64(stmt, column);
}

}  // namespace qdb
