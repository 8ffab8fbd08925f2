#pragma once

// Result columns' type names and the conversion of their values to JSON.

#include <span>
#include <string>
#include <vector>

#include "db/json.hpp"
#include "db/mysql/mysql_connection.hpp"
#include "db/records.hpp"

namespace qdb::mysql {

// How a column's values become JSON, decided once per result column.
enum class Reader {
    Null,
    Signed,
    Unsigned,
    Boolean,
    Float,
    Double,
    Decimal,
    Date,
    Time,
    DateTime,
    Timestamp,
    Json,
    Bytes,
    Text,
    BitNumber,
};

std::string column_type_name(const Field& field);
Reader reader_for(const Field& field);

// One record per column: label, type name, not nullable, not a key.
std::vector<ColumnInfo> result_columns(std::span<const Field> fields);

// Values written into the row text; a value that cannot be read becomes null.
void write_cell(const Cell& cell, Reader reader, RowSet& rows);
void write_row(std::span<const Cell> cells, std::span<const Reader> readers, RowSet& rows);

// The inverse of the row conversion, for edits: one value of a column (the
// field, when the table has it) bound as what the column stores when it comes
// in the form the grid shows it in: bytes as "0x" and hex, bits as their
// number, booleans as true or false, a timestamp with its UTC zone. Any other
// value is bound as it is. A binary value in the shown form that is not whole
// bytes is refused.
void bind_shown_value(Params& params, const Json& value, const Field* field);

// Text and integer reads of catalogue rows: nullopt when the value is null or
// of a kind the read does not take.
std::optional<std::string> read_text(const Field& field, const Cell& cell);
std::optional<std::int64_t> read_int64(const Cell& cell);

}  // namespace qdb::mysql
