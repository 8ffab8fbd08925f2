#include "db/mysql/mysql_convert.hpp"

#include <charconv>
#include <cmath>

#include "db/error.hpp"
#include "db/mysql/mysql_bind.hpp"
#include "db/sql_helpers.hpp"

namespace qdb::mysql {

namespace {

bool is_binary(const Field& f) { return f.charsetnr == kBinaryCharset; }

std::string with_sign(const char* name, const Field& f) {
    std::string out(name);
    if (f.flags & UNSIGNED_FLAG) out += " UNSIGNED";
    return out;
}

void put2(std::string& out, unsigned int v) {
    out += static_cast<char>('0' + (v / 10) % 10);
    out += static_cast<char>('0' + v % 10);
}

void put_digits(std::string& out, unsigned long v, int width) {
    char buf[12];
    for (int i = width - 1; i >= 0; --i) {
        buf[i] = static_cast<char>('0' + v % 10);
        v /= 10;
    }
    out.append(buf, static_cast<std::size_t>(width));
}

bool leap(unsigned int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Zero dates, zero months or days, and days past the month's end do not read.
bool valid_date(const MYSQL_TIME& t) {
    static constexpr unsigned int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (t.year > 9999 || t.month < 1 || t.month > 12 || t.day < 1) return false;
    const unsigned int last = kDays[t.month - 1] + (t.month == 2 && leap(t.year) ? 1 : 0);
    return t.day <= last;
}

bool valid_clock(const MYSQL_TIME& t) {
    return !t.neg && t.hour < 24 && t.minute < 60 && t.second < 60 && t.second_part < 1'000'000;
}

void put_date(std::string& out, const MYSQL_TIME& t) {
    put_digits(out, t.year, 4);
    out += '-';
    put2(out, t.month);
    out += '-';
    put2(out, t.day);
}

// Fractions only when not zero: milliseconds when whole, else microseconds.
void put_clock(std::string& out, const MYSQL_TIME& t) {
    put2(out, t.hour);
    out += ':';
    put2(out, t.minute);
    out += ':';
    put2(out, t.second);
    if (t.second_part == 0) return;
    out += '.';
    if (t.second_part % 1000 == 0)
        put_digits(out, t.second_part / 1000, 3);
    else
        put_digits(out, t.second_part, 6);
}

bool is_decimal_text(std::string_view s) {
    std::size_t i = 0;
    if (i < s.size() && s[i] == '-') ++i;
    std::size_t digits = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) ++digits;
    if (i < s.size() && s[i] == '.') {
        ++i;
        for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) ++digits;
    }
    return digits > 0 && i == s.size();
}

}  // namespace

std::string column_type_name(const Field& f) {
    switch (f.type) {
        case MYSQL_TYPE_DECIMAL:
        case MYSQL_TYPE_NEWDECIMAL: return "DECIMAL";
        case MYSQL_TYPE_TINY: return f.length == 1 ? "BOOLEAN" : with_sign("TINYINT", f);
        case MYSQL_TYPE_SHORT: return with_sign("SMALLINT", f);
        case MYSQL_TYPE_LONG: return with_sign("INT", f);
        case MYSQL_TYPE_FLOAT: return "FLOAT";
        case MYSQL_TYPE_DOUBLE: return "DOUBLE";
        case MYSQL_TYPE_NULL: return "NULL";
        case MYSQL_TYPE_TIMESTAMP: return "TIMESTAMP";
        case MYSQL_TYPE_LONGLONG: return with_sign("BIGINT", f);
        case MYSQL_TYPE_INT24: return with_sign("MEDIUMINT", f);
        case MYSQL_TYPE_DATE: return "DATE";
        case MYSQL_TYPE_TIME: return "TIME";
        case MYSQL_TYPE_DATETIME: return "DATETIME";
        case MYSQL_TYPE_YEAR: return "YEAR";
        case MYSQL_TYPE_VARCHAR:
        case MYSQL_TYPE_VAR_STRING: return is_binary(f) ? "VARBINARY" : "VARCHAR";
        case MYSQL_TYPE_BIT: return "BIT";
        case MYSQL_TYPE_JSON: return "JSON";
        case MYSQL_TYPE_ENUM: return "ENUM";
        case MYSQL_TYPE_SET: return "SET";
        case MYSQL_TYPE_TINY_BLOB: return is_binary(f) ? "TINYBLOB" : "TINYTEXT";
        case MYSQL_TYPE_MEDIUM_BLOB: return is_binary(f) ? "MEDIUMBLOB" : "MEDIUMTEXT";
        case MYSQL_TYPE_LONG_BLOB: return is_binary(f) ? "LONGBLOB" : "LONGTEXT";
        case MYSQL_TYPE_BLOB: return is_binary(f) ? "BLOB" : "TEXT";
        case MYSQL_TYPE_STRING:
            if (is_binary(f)) return "BINARY";
            return (f.flags & ENUM_FLAG) ? "ENUM" : "CHAR";
        case MYSQL_TYPE_GEOMETRY: return "GEOMETRY";
        default: return "UNKNOWN";
    }
}

Reader reader_for(const Field& f) {
    const bool unsigned_ = (f.flags & UNSIGNED_FLAG) != 0;
    switch (f.type) {
        case MYSQL_TYPE_DECIMAL:
        case MYSQL_TYPE_NEWDECIMAL: return Reader::Decimal;
        case MYSQL_TYPE_TINY:
            if (f.length == 1) return Reader::Boolean;
            return unsigned_ ? Reader::Unsigned : Reader::Signed;
        case MYSQL_TYPE_SHORT:
        case MYSQL_TYPE_LONG:
        case MYSQL_TYPE_LONGLONG:
        case MYSQL_TYPE_INT24:
        case MYSQL_TYPE_YEAR: return unsigned_ ? Reader::Unsigned : Reader::Signed;
        case MYSQL_TYPE_FLOAT: return Reader::Float;
        case MYSQL_TYPE_DOUBLE: return Reader::Double;
        case MYSQL_TYPE_TIMESTAMP: return Reader::Timestamp;
        case MYSQL_TYPE_DATE: return Reader::Date;
        case MYSQL_TYPE_TIME: return Reader::Time;
        case MYSQL_TYPE_DATETIME: return Reader::DateTime;
        case MYSQL_TYPE_BIT: return Reader::BitNumber;
        case MYSQL_TYPE_JSON: return Reader::Json;
        case MYSQL_TYPE_GEOMETRY: return Reader::Bytes;
        case MYSQL_TYPE_VARCHAR:
        case MYSQL_TYPE_VAR_STRING:
        case MYSQL_TYPE_TINY_BLOB:
        case MYSQL_TYPE_MEDIUM_BLOB:
        case MYSQL_TYPE_LONG_BLOB:
        case MYSQL_TYPE_BLOB:
        case MYSQL_TYPE_STRING: return is_binary(f) ? Reader::Bytes : Reader::Text;
        case MYSQL_TYPE_ENUM: return Reader::Text;
        // NULL columns, SET under its own code and unknown codes never read.
        default: return Reader::Null;
    }
}

std::vector<ColumnInfo> result_columns(std::span<const Field> fields) {
    std::vector<ColumnInfo> out;
    out.reserve(fields.size());
    for (const Field& f : fields) out.push_back({f.name, column_type_name(f), false, false});
    return out;
}

void write_cell(const Cell& c, Reader reader, RowSet& rows) {
    if (c.is_null) return rows.add_null();
    switch (reader) {
        case Reader::Null: break;
        case Reader::Signed:
            if (c.slot != Slot::Integer || c.is_unsigned) break;
            return rows.add_int(static_cast<std::int64_t>(c.integer));
        case Reader::Unsigned:
            if (c.slot != Slot::Integer || !c.is_unsigned) break;
            return rows.add_uint(static_cast<std::uint64_t>(c.integer));
        case Reader::Boolean:
            if (c.slot != Slot::Integer) break;
            if (c.is_unsigned ? static_cast<std::uint64_t>(c.integer) > 127
                              : (c.integer < -128 || c.integer > 127))
                break;
            return rows.add_bool(c.integer != 0);
        case Reader::Float:
            if (c.slot != Slot::Float || !std::isfinite(c.single)) break;
            return rows.add_double(static_cast<double>(c.single));
        case Reader::Double:
            if (c.slot != Slot::Double || !std::isfinite(c.real)) break;
            return rows.add_double(c.real);
        case Reader::Decimal:
            if (c.slot != Slot::Bytes || !is_decimal_text(c.bytes)) break;
            rows.begin_plain_string() += c.bytes;
            return rows.end_plain_string();
        case Reader::Date:
            if (c.slot != Slot::Time || !valid_date(c.time)) break;
            put_date(rows.begin_plain_string(), c.time);
            return rows.end_plain_string();
        case Reader::Time:
            // Negative and 24 hours or more have no time-of-day form.
            if (c.slot != Slot::Time || c.time.day != 0 || !valid_clock(c.time)) break;
            put_clock(rows.begin_plain_string(), c.time);
            return rows.end_plain_string();
        case Reader::DateTime:
        case Reader::Timestamp: {
            if (c.slot != Slot::Time || !valid_date(c.time) || !valid_clock(c.time)) break;
            std::string& out = rows.begin_plain_string();
            put_date(out, c.time);
            out += reader == Reader::Timestamp ? 'T' : ' ';
            put_clock(out, c.time);
            if (reader == Reader::Timestamp) out += "+00:00";
            return rows.end_plain_string();
        }
        case Reader::Json:
            // The server sends its JSON type normalised: written as it parses, no tree.
            if (c.slot != Slot::Bytes || !rows.add_document(c.bytes)) break;
            return;
        case Reader::Bytes: {
            if (c.slot != Slot::Bytes) break;
            std::string& out = rows.begin_plain_string();
            out += "0x";
            bytes_to_hex({reinterpret_cast<const unsigned char*>(c.bytes.data()), c.bytes.size()}, out);
            return rows.end_plain_string();
        }
        case Reader::Text:
            if (c.slot != Slot::Bytes) break;
            return rows.add_string(c.bytes);
        case Reader::BitNumber: {
            if (c.slot != Slot::Bytes || c.bytes.size() > 8) break;
            std::uint64_t v = 0;
            for (char b : c.bytes) v = (v << 8) | static_cast<unsigned char>(b);
            return rows.add_uint(v);
        }
    }
    rows.add_null();
}

void write_row(std::span<const Cell> cells, std::span<const Reader> readers, RowSet& rows) {
    rows.begin_row();
    for (std::size_t i = 0; i < cells.size(); ++i) write_cell(cells[i], readers[i], rows);
    rows.end_row();
}

// The shown forms back to the stored values.

namespace {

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

}  // namespace

void bind_shown_value(Params& params, const Json& value, const Field* field) {
    if (field && value.is_string()) {
        const std::string& text = value.get_ref<const std::string&>();
        switch (reader_for(*field)) {
            case Reader::Bytes:
                if (auto bytes = bytes_from_hex(text)) return params.add_bytes(std::move(*bytes));
                // The grid's form, not whole bytes: stored as its characters
                // it would be another value than the one typed.
                if (text.starts_with("0x") || text.starts_with("0X"))
                    throw DbError::invalid_input("The value for column `" + field->name +
                                                 "` begins with 0x but is not whole bytes in hexadecimal (two "
                                                 "digits a byte)");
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

std::optional<std::string> read_text(const Field& field, const Cell& cell) {
    if (cell.is_null || cell.slot != Slot::Bytes) return std::nullopt;
    switch (field.type) {
        case MYSQL_TYPE_VARCHAR:
        case MYSQL_TYPE_VAR_STRING:
        case MYSQL_TYPE_ENUM:
        case MYSQL_TYPE_TINY_BLOB:
        case MYSQL_TYPE_MEDIUM_BLOB:
        case MYSQL_TYPE_LONG_BLOB:
        case MYSQL_TYPE_BLOB:
        case MYSQL_TYPE_STRING: return std::string(cell.bytes);
        default: return std::nullopt;
    }
}

std::optional<std::int64_t> read_int64(const Cell& cell) {
    if (cell.is_null || cell.slot != Slot::Integer) return std::nullopt;
    if (cell.is_unsigned && cell.integer < 0) return std::nullopt;  // above the signed range
    return static_cast<std::int64_t>(cell.integer);
}

}  // namespace qdb::mysql
