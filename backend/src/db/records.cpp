/*
 * Turns JSON arguments into typed records, and typed results back into JSON. Connection and filter
 * records arrive either as an object, matched by key, or as an array, matched by position; both
 * forms reduce to a field index that one switch per record acts on, so the name tables and the
 * switches must agree on numbering. A refused value throws ReadError before the record is
 * returned, so a caller never sees a half-filled one. On the way out, to_json builds an object for
 * a single record, while to_reply writes a whole query result straight into text pieces.
 */
#include "db/records.hpp"

#include <array>
#include <bitset>
#include <limits>

namespace qdb {

namespace {

// Position is meaning here: driver_from_name casts the index to DriverType and driver_type_name
// indexes by the enum value. "postgres" sits at 2, which is DriverType::Postgres. A driver has to
// be added at the same place in both lists, or names map to the wrong driver without any error.
constexpr std::array<const char*, 11> kDriverNames = {
    "mysql", "mongodb", "postgres", "redis",  "sqlserver", "sqlite",
    "mariadb", "cockroachdb", "tidb", "oracle", "dynamodb",
};

// Being noreturn lets callers use it as a guard, or as the last statement of a function that
// returns a value, with no return after it.
[[noreturn]] void invalid_type(const Json& found, std::string_view expected) {
    throw ReadError("invalid type: " + describe_json_value(found) + ", expected " +
                    std::string(expected));
}

std::string grave(std::string_view text) { return "`" + std::string(text) + "`"; }

std::string read_text(const Json& v) {
    if (!v.is_string()) invalid_type(v, "a string");
    return v.get<std::string>();
}

// An explicit null gives the same empty optional as a field that was never present, so later code
// can't tell the two apart.
std::optional<std::string> read_optional_text(const Json& v) {
    if (v.is_null()) return std::nullopt;
    return read_text(v);
}

// Two different refusals: 1.5 or "80" is an invalid type, while -1 or 70000 is an integer that
// doesn't fit and so an invalid value.
std::uint16_t read_u16(const Json& v) {
    if (!is_json_integer(v)) invalid_type(v, "u16");
    // Also empty for an integer held only as exact digits, which passed the check above; it is
    // then reported as out of range, not as the wrong type.
    const auto n = read_unsigned_integer(v, std::numeric_limits<std::uint16_t>::max());
    if (!n) throw ReadError("invalid value: " + describe_json_value(v) + ", expected u16");
    return static_cast<std::uint16_t>(*n);
}

std::optional<bool> read_optional_bool(const Json& v) {
    if (v.is_null()) return std::nullopt;
    if (!v.is_boolean()) invalid_type(v, "a boolean");
    return v.get<bool>();
}

std::string expected_variants() {
    std::string out;
    for (const char* name : kDriverNames) {
        if (!out.empty()) out += ", ";
        out += grave(name);
    }
    return out;
}

// The match is exact and case-sensitive. On failure the message lists each accepted name, in table
// order.
DriverType driver_from_name(const std::string& name) {
    for (std::size_t i = 0; i < kDriverNames.size(); ++i)
        if (name == kDriverNames[i]) return static_cast<DriverType>(i);
    throw ReadError("unknown variant " + grave(name) + ", expected one of " + expected_variants());
}

// The index of a name is its field number everywhere below: the case in read_config_field, the bit
// in the seen set, the entry in kConfigRequired and the position in the array form. Inserting a
// name in the middle shifts all of them; the literal 15s in read_connection_config must follow the
// size.
constexpr std::array<const char*, 15> kConfigFields = {
    "id",       "name",    "driver",       "connectionString",       "host",
    "port",     "username", "password",    "database",               "sslMode",
    "instanceName", "trustServerCertificate", "encrypt", "appName",  "filePath",
};

// Indices into kConfigFields that an object must contain: id, name, driver, host, port, username
// and password. Being required means the key is present; an empty string still passes.
constexpr int kConfigRequired[] = {0, 1, 2, 4, 5, 6, 7};

void read_config_field(ConnectionConfig& c, int field, const Json& v) {
    switch (field) {
        case 0: c.id = read_text(v); break;
        case 1: c.name = read_text(v); break;
        case 2: c.driver = read_driver_type(v); break;
        case 3: c.connectionString = read_optional_text(v); break;
        case 4: c.host = read_text(v); break;
        case 5: c.port = read_u16(v); break;
        case 6: c.username = read_text(v); break;
        case 7: c.password = read_text(v); break;
        case 8: c.database = read_optional_text(v); break;
        case 9: c.sslMode = read_optional_text(v); break;
        case 10: c.instanceName = read_optional_text(v); break;
        case 11: c.trustServerCertificate = read_optional_bool(v); break;
        case 12: c.encrypt = read_optional_text(v); break;
        case 13: c.appName = read_optional_text(v); break;
        case 14: c.filePath = read_optional_text(v); break;
        default: break;
    }
}

// Returns -1 for an unknown key, which the caller takes as a sign to skip it.
int match_connection_config_key(const std::string& key) {
    for (std::size_t i = 0; i < kConfigFields.size(); ++i)
        if (key == kConfigFields[i]) return static_cast<int>(i);
    return -1;
}

// Field numbers follow kFields in read_filter_condition, where 2 is the key "operator", stored as
// op.
void read_filter_field(FilterCondition& f, int field, const Json& v) {
    switch (field) {
        case 0: f.logic = read_text(v); break;
        case 1: f.column = read_text(v); break;
        case 2: f.op = read_text(v); break;
        case 3: f.value = read_optional_text(v); break;
        default: break;
    }
}

}  // namespace

// The text test serves numbers kept as their literal: "123" counts as an integer, "1e3" and "1.0"
// don't, even though their values are whole.
bool is_json_integer(const Json& value) {
    if (value.is_number_integer()) return true;
    const auto literal = exact_number_text(value);
    return literal && literal->find_first_of(".eE") == std::string_view::npos;
}

std::optional<std::uint64_t> read_unsigned_integer(const Json& value, std::uint64_t max) {
    if (!value.is_number_integer()) return std::nullopt;  // past 64 bits
    std::uint64_t n = 0;
    // Unsigned values are read as such first, because one above the int64 maximum, such as
    // 18446744073709551615, would not survive the signed read below.
    if (value.is_number_unsigned()) {
        n = value.get<std::uint64_t>();
    } else {
        const auto signed_value = value.get<std::int64_t>();
        if (signed_value < 0) return std::nullopt;
        n = static_cast<std::uint64_t>(signed_value);
    }
    if (n > max) return std::nullopt;
    return n;
}

// at() makes an enum value outside the table throw std::out_of_range instead of reading past its
// end.
const char* driver_type_name(DriverType type) {
    return kDriverNames.at(static_cast<std::size_t>(type));
}

std::string describe_json_value(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned: return "integer `" + value.dump() + "`";
        case Json::value_t::number_float: return "floating point `" + value.dump() + "`";
        case Json::value_t::string:
            // With the replace handler, invalid UTF-8 becomes replacement characters; the default
            // handler would throw from dump and hide the error being described.
            return "string " + value.dump(-1, ' ', false, Json::error_handler_t::replace);
        case Json::value_t::array: return "sequence";
        case Json::value_t::object: return "map";
        case Json::value_t::binary:
            // A binary value can carry a number as its exact text, which is quoted digit for
            // digit. Any other binary falls through to the plain "value".
            if (const auto literal = exact_number_text(value))
                return (is_json_integer(value) ? "integer `" : "floating point `") + std::string(*literal) + "`";
            break;
        case Json::value_t::discarded: break;
    }
    return "value";
}

// Accepts a driver as "mysql" or as {"mysql": null}. With {"mysql": 1} the name is resolved first,
// then the 1 is refused as not a unit variant.
DriverType read_driver_type(const Json& value) {
    if (value.is_string()) return driver_from_name(value.get<std::string>());
    if (value.is_object()) {
        // Also guards begin() below, which has no element to refer to in an empty map.
        if (value.size() != 1)
            throw ReadError("invalid value: map, expected map with a single key");
        auto it = value.begin();
        const DriverType type = driver_from_name(it.key());
        if (!it.value().is_null()) invalid_type(it.value(), "unit variant");
        return type;
    }
    invalid_type(value, "enum DriverType");
}

ConnectionConfig read_connection_config(const Json& value) {
    ConnectionConfig config;
    if (value.is_array()) {
        const std::size_t length = value.size();
        for (int i = 0; i < 15; ++i) {
            if (static_cast<std::size_t>(i) >= length) {
                // connectionString alone may be left off; every field up to
                // database must be there, the rest may be left off the end.
                if (i == 3) continue;
                // Nine elements, id to database, are thus enough: with length 9 the loop reaches i
                // = 9 and stops, leaving sslMode and the later fields empty.
                if (i <= 8)
                    throw ReadError("invalid length " + std::to_string(i) +
                                    ", expected struct ConnectionConfig with 15 elements");
                break;
            }
            read_config_field(config, i, value[static_cast<std::size_t>(i)]);
        }
        // Checked after the fields are read, so a bad value among the first 15 is reported ahead
        // of the excess length.
        if (length > 15)
            throw ReadError("invalid length " + std::to_string(length) +
                            ", expected fewer elements in array");
        return config;
    }
    if (!value.is_object()) invalid_type(value, "struct ConnectionConfig");

    std::bitset<15> seen;
    for (auto it = value.begin(); it != value.end(); ++it) {
        const int field = match_connection_config_key(it.key());
        // Unknown keys are ignored, so a sender may include extra members without being refused.
        if (field < 0) continue;
        if (seen.test(static_cast<std::size_t>(field)))
            throw ReadError("duplicate field " + grave(it.key()));
        seen.set(static_cast<std::size_t>(field));
        read_config_field(config, field, it.value());
    }
    // Runs once all members are read, so a wrongly typed member is reported before a missing one.
    // Of several missing fields, the first in table order is named.
    for (int field : kConfigRequired)
        if (!seen.test(static_cast<std::size_t>(field)))
            throw ReadError("missing field " + grave(kConfigFields[static_cast<std::size_t>(field)]));
    return config;
}

// The array form needs all four elements, with null allowed for value; the object form may leave
// value out altogether.
FilterCondition read_filter_condition(const Json& value) {
    static constexpr std::array<const char*, 4> kFields = {"logic", "column", "operator", "value"};
    FilterCondition filter;
    if (value.is_array()) {
        const std::size_t length = value.size();
        for (std::size_t i = 0; i < kFields.size(); ++i) {
            if (i >= length)
                throw ReadError("invalid length " + std::to_string(length) +
                                ", expected struct FilterCondition with 4 elements");
            read_filter_field(filter, static_cast<int>(i), value[i]);
        }
        if (length > kFields.size())
            throw ReadError("invalid length " + std::to_string(length) +
                            ", expected fewer elements in array");
        return filter;
    }
    if (!value.is_object()) invalid_type(value, "struct FilterCondition");
    std::bitset<4> seen;
    for (auto it = value.begin(); it != value.end(); ++it) {
        int field = -1;
        for (std::size_t i = 0; i < kFields.size(); ++i)
            if (it.key() == kFields[i]) field = static_cast<int>(i);
        if (field < 0) continue;
        if (seen.test(static_cast<std::size_t>(field)))
            throw ReadError("duplicate field " + grave(it.key()));
        seen.set(static_cast<std::size_t>(field));
        read_filter_field(filter, field, it.value());
    }
    // Stops at 3 because value, at index 3, is optional.
    for (std::size_t i = 0; i < 3; ++i)
        if (!seen.test(i)) throw ReadError("missing field " + grave(kFields[i]));
    return filter;
}

// Names are compared exactly and the first catalogue match wins. A result column with no match,
// such as a computed one, keeps the flags it came with; two result columns of the same name both
// get the flags.
void merge_column_flags(std::vector<ColumnInfo>& columns, const std::vector<ColumnInfo>& catalogue) {
    for (ColumnInfo& column : columns) {
        for (const ColumnInfo& known : catalogue) {
            if (known.name != column.name) continue;
            column.isNullable = known.isNullable;
            column.isPrimaryKey = known.isPrimaryKey;
            break;
        }
    }
}

Json to_json(const ColumnInfo& column) {
    Json out = Json::object();
    out["name"] = column.name;
    out["dataType"] = column.dataType;
    out["isNullable"] = column.isNullable;
    out["isPrimaryKey"] = column.isPrimaryKey;
    return out;
}

Json to_json(const TableInfo& table) {
    Json out = Json::object();
    out["name"] = table.name;
    out["tableType"] = table.tableType;
    // An absent count is written as null, not 0, so the key is present either way and an unknown
    // count stays distinct from an empty table.
    out["rowCount"] = table.rowCount ? Json(*table.rowCount) : Json(nullptr);
    return out;
}

Json to_json(const ForeignKeyInfo& key) {
    Json out = Json::object();
    out["tableName"] = key.tableName;
    out["columnName"] = key.columnName;
    out["referencedTable"] = key.referencedTable;
    out["referencedColumn"] = key.referencedColumn;
    return out;
}

// Takes the result by value because its row pieces are moved out. The column text below repeats
// the keys of to_json(const ColumnInfo&), so a change to one has to be made in the other.
ReplyValue to_reply(QueryResult result) {
    // The columns written as to_json's objects would dump, without building
    // them: a wide result has tens of thousands.
    std::string head = "{\"columns\":[";
    for (const auto& column : result.columns) {
        // Comparing addresses spots the first column, so a comma goes only between entries and no
        // columns gives "[]".
        if (&column != result.columns.data()) head += ',';
        head += "{\"name\":";
        append_json_string(head, column.name);
        head += ",\"dataType\":";
        append_json_string(head, column.dataType);
        head += column.isNullable ? ",\"isNullable\":true" : ",\"isNullable\":false";
        head += column.isPrimaryKey ? ",\"isPrimaryKey\":true}" : ",\"isPrimaryKey\":false}";
    }
    head += "],\"rows\":[";
    // The rows' pieces between a head and a tail, none copied: a second copy
    // of a large result would double its peak memory.
    TextPieces pieces;
    // The count is read before take_pieces empties the rows; the extra 2 are the head and the
    // tail.
    pieces.reserve(result.rows.pieces().size() + 2);
    pieces.push_back(std::move(head));
    // Nothing is inserted between pieces, so they must already hold the commas that separate rows.
    for (std::string& piece : result.rows.take_pieces()) pieces.push_back(std::move(piece));
    pieces.push_back("],\"affectedRows\":" + std::to_string(result.affectedRows) +
                     ",\"executionTimeMs\":" + std::to_string(result.executionTimeMs) + "}");
    return ReplyValue::from_pieces(std::move(pieces));
}

}  // namespace qdb
