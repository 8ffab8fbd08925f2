// Result rows to JSON, result column names and the parameter binder. The row
// conversion is the hot path of every result: one pass over the rows, each
// value read straight from libpq's buffer into its JSON value.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "db/postgres/postgres_session.hpp"
#include "db/sql_helpers.hpp"

namespace qdb {

namespace {

struct BuiltinType {
    Oid oid;
    Oid array_oid;
    std::string_view name;
};

// The types the client names itself; every other type reads as pg_type names it.
constexpr BuiltinType kBuiltinTypes[] = {
    {16, 1000, "BOOL"},          {17, 1001, "BYTEA"},        {18, 1002, "\"CHAR\""},
    {19, 1003, "NAME"},          {20, 1016, "INT8"},         {21, 1005, "INT2"},
    {23, 1007, "INT4"},          {25, 1009, "TEXT"},         {26, 1028, "OID"},
    {114, 199, "JSON"},          {600, 1017, "POINT"},       {601, 1018, "LSEG"},
    {602, 1019, "PATH"},         {603, 1020, "BOX"},         {604, 1027, "POLYGON"},
    {628, 629, "LINE"},          {650, 651, "CIDR"},         {700, 1021, "FLOAT4"},
    {701, 1022, "FLOAT8"},       {705, 0, "UNKNOWN"},        {718, 719, "CIRCLE"},
    {774, 775, "MACADDR8"},      {790, 791, "MONEY"},        {829, 1040, "MACADDR"},
    {869, 1041, "INET"},         {1042, 1014, "CHAR"},       {1043, 1015, "VARCHAR"},
    {1082, 1182, "DATE"},        {1083, 1183, "TIME"},       {1114, 1115, "TIMESTAMP"},
    {1184, 1185, "TIMESTAMPTZ"}, {1186, 1187, "INTERVAL"},   {1266, 1270, "TIMETZ"},
    {1560, 1561, "BIT"},         {1562, 1563, "VARBIT"},     {1700, 1231, "NUMERIC"},
    {2249, 2287, "RECORD"},      {2278, 0, "VOID"},          {2950, 2951, "UUID"},
    {3802, 3807, "JSONB"},       {3904, 3905, "INT4RANGE"},  {3906, 3907, "NUMRANGE"},
    {3908, 3909, "TSRANGE"},     {3910, 3911, "TSTZRANGE"},  {3912, 3913, "DATERANGE"},
    {3926, 3927, "INT8RANGE"},   {4072, 4073, "JSONPATH"},
};

std::optional<std::string> builtin_type_name(Oid type) {
    for (const auto& t : kBuiltinTypes) {
        if (t.oid == type) return std::string(t.name);
        if (t.array_oid == type && t.array_oid != 0) return std::string(t.name) + "[]";
    }
    return std::nullopt;
}

const pg::OwnSql kTypeNameSql{
    R"sql(SELECT typname FROM pg_catalog.pg_type WHERE oid OPERATOR(pg_catalog.=) $1)sql"};

// How a column's values become JSON; chosen once per column.
enum class ValueKind : unsigned char {
    Text,  // the server's text as a string: text kinds and every type without a JSON form
    Integer,
    Bool,
    Float4,
    Float8,
    Document,  // json and jsonb
    Bytea,
    Time,
    TimeTz,
    Timestamp,
    TimestampTz,
};

ValueKind value_kind(Oid type) {
    switch (type) {
        case 20: case 21: case 23: case 26: return ValueKind::Integer;
        case 16: return ValueKind::Bool;
        case 700: return ValueKind::Float4;
        case 701: return ValueKind::Float8;
        case 114: case 3802: return ValueKind::Document;
        case 17: return ValueKind::Bytea;
        case 1083: return ValueKind::Time;
        case 1266: return ValueKind::TimeTz;
        case 1114: return ValueKind::Timestamp;
        case 1184: return ValueKind::TimestampTz;
        default: return ValueKind::Text;
    }
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool all_digits(const char* p, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
        if (!is_digit(p[i])) return false;
    return n > 0;
}

bool two_digits(const char* p) { return is_digit(p[0]) && is_digit(p[1]); }

// The forms the server writes time values in. Only text of these forms is
// written unescaped; anything else is the server's text, escaped as any
// string. The checks read each character once: they run for every value.

// The length of the "HH:MM:SS", then optionally a point and digits, that a
// text begins with; 0 when it begins otherwise.
std::size_t time_length(std::string_view t) {
    const char* p = t.data();
    if (t.size() < 8 || !two_digits(p) || p[2] != ':' || !two_digits(p + 3) || p[5] != ':' || !two_digits(p + 6))
        return 0;
    if (t.size() == 8 || p[8] != '.') return 8;
    std::size_t end = 9;
    while (end < t.size() && is_digit(p[end])) ++end;
    return end > 9 ? end : 0;
}

bool is_time_text(std::string_view t) {
    const std::size_t length = time_length(t);
    return length != 0 && length == t.size();
}

// "YYYY-MM-DD", the year of four digits or more.
bool is_date_text(std::string_view d) {
    const std::size_t n = d.size();
    return n >= 10 && all_digits(d.data(), n - 6) && d[n - 6] == '-' && two_digits(d.data() + n - 5) &&
           d[n - 3] == '-' && two_digits(d.data() + n - 2);
}

// "+HH", "+HH:MM" or "+HH:MM:SS", or the same with "-".
bool is_offset_text(std::string_view o) {
    if (o.size() != 3 && o.size() != 6 && o.size() != 9) return false;
    if ((o[0] != '+' && o[0] != '-') || !two_digits(o.data() + 1)) return false;
    for (std::size_t at = 3; at < o.size(); at += 3)
        if (o[at] != ':' || !two_digits(o.data() + at + 1)) return false;
    return true;
}

// A time text split from its zone offset; false when either is not of its form.
bool split_zoned_time(std::string_view text, std::string_view& time, std::string_view& offset) {
    const std::size_t length = time_length(text);
    if (length == 0) return false;
    time = text.substr(0, length);
    offset = text.substr(length);
    return is_offset_text(offset);
}

// A fraction of 1 to 6 digits, written with 3 digits when it is whole
// milliseconds and 6 otherwise; none when it is zero.
void append_fraction(std::string& out, std::string_view fraction) {
    char digits[7] = {'.', '0', '0', '0', '0', '0', '0'};
    for (std::size_t i = 0; i < fraction.size() && i < 6; ++i) digits[i + 1] = fraction[i];
    const bool micro = digits[4] != '0' || digits[5] != '0' || digits[6] != '0';
    if (!micro && digits[1] == '0' && digits[2] == '0' && digits[3] == '0') return;
    out.append(digits, micro ? 7 : 4);
}

// "HH:MM:SS" and its optional fraction, of a text time_length accepts whole.
void append_time(std::string& out, std::string_view time) {
    out.append(time.data(), 8);
    if (time.size() > 9) append_fraction(out, time.substr(9));
}

// A date, one space and the rest: values the readings below do not
// understand (BC dates, infinity) keep the server's text rather than turning
// into null. What follows the space is checked by its own reading, which
// takes no further space.
bool plain_timestamp(std::string_view text, std::size_t& space) {
    space = text.find(' ');
    return space != std::string_view::npos && is_date_text(text.substr(0, space));
}

template <class Int>
bool read_int(std::string_view text, Int& value) {
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() && end == text.data() + text.size();
}

// A 64-bit integer as the writer writes it: no sign but a minus, no
// leading zero, no "-0".
bool is_plain_integer(std::string_view text) {
    const std::size_t sign = !text.empty() && text[0] == '-';
    const std::string_view digits = text.substr(sign);
    if (digits.empty() || digits.size() > 19 || !all_digits(digits.data(), digits.size())) return false;
    if (digits.size() == 19 && digits > (sign ? "9223372036854775808" : "9223372036854775807")) return false;
    return digits[0] != '0' || (digits.size() == 1 && !sign);
}

// An offset is_offset_text accepts, in seconds east of UTC.
long offset_seconds(std::string_view text) {
    long parts[3] = {0, 0, 0};
    for (std::size_t i = 0, at = 1; at < text.size(); ++i, at += 3) read_int(text.substr(at, 2), parts[i]);
    return (parts[0] * 3600 + parts[1] * 60 + parts[2]) * (text[0] == '-' ? -1 : 1);
}

// Past PostgreSQL's last year (294276), a text no server writes.
constexpr long long kLastYear = 294277;

// Days since 1970-01-01 of a date of the proleptic Gregorian calendar, and
// back (H. Hinnant's algorithms), for any year a long long holds.
long long days_from_civil(long long year, unsigned month, unsigned day) {
    year -= month <= 2;
    const long long era = (year >= 0 ? year : year - 399) / 400;
    const long long year_of_era = year - era * 400;
    const long long day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const long long day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    return era * 146097 + day_of_era - 719468;
}

void civil_from_days(long long days, long long& year, unsigned& month, unsigned& day) {
    days += 719468;
    const long long era = (days >= 0 ? days : days - 146096) / 146097;
    const long long day_of_era = days - era * 146097;
    const long long year_of_era =
        (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
    const long long day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    const long long shifted_month = (5 * day_of_year + 2) / 153;
    day = static_cast<unsigned>(day_of_year - (153 * shifted_month + 2) / 5 + 1);
    month = static_cast<unsigned>(shifted_month < 10 ? shifted_month + 3 : shifted_month - 9);
    year = year_of_era + era * 400 + (month <= 2);
}

// The instant in UTC, "YYYY-MM-DDTHH:MM:SS[.fff|.ffffff]+00:00"; false
// (out unchanged or partly written) when the text does not read that way.
bool append_timestamptz(std::string& out, std::string_view text) {
    std::size_t space = 0;
    if (!plain_timestamp(text, space)) return false;
    const auto date = text.substr(0, space);
    std::string_view time, offset;
    if (!split_zoned_time(text.substr(space + 1), time, offset)) return false;
    if (offset == "+00") {  // the session's own zone: no arithmetic
        out += date;
        out += 'T';
        append_time(out, time);
        out += "+00:00";
        return true;
    }
    const long shift = offset_seconds(offset);
    long long year = 0;
    unsigned month = 0, day = 0;
    long hour = 0, minute = 0, second = 0;
    if (!read_int(date.substr(0, date.size() - 6), year) ||
        !read_int(date.substr(date.size() - 5, 2), month) ||
        !read_int(date.substr(date.size() - 2, 2), day) || !read_int(time.substr(0, 2), hour) ||
        !read_int(time.substr(3, 2), minute) || !read_int(time.substr(6, 2), second))
        return false;
    if (year > kLastYear || month < 1 || month > 12 || day < 1 || day > 31) return false;
    // Whole days and seconds in 64 bits: the server's years run to 294276,
    // past what std::chrono::year holds.
    long long seconds = days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 +
                        second - shift;
    long long days = seconds / 86400;
    seconds %= 86400;
    if (seconds < 0) {
        seconds += 86400;
        --days;
    }
    civil_from_days(days, year, month, day);
    if (year < 1) return false;  // BC in UTC: the server's text says it
    char head[48];
    const int written = std::snprintf(head, sizeof head, "%04lld-%02u-%02uT%02lld:%02lld:%02lld", year,
                                      month, day, seconds / 3600, seconds / 60 % 60, seconds % 60);
    out.append(head, static_cast<std::size_t>(written));
    if (const auto dot = time.find('.'); dot != std::string_view::npos)
        append_fraction(out, time.substr(dot + 1));
    out += "+00:00";
    return true;
}

// One value, written straight from libpq's buffer into the row text.
void write_value(ValueKind kind, const char* data, int length, RowSet& rows, std::string& scratch) {
    const std::string_view text(data, static_cast<std::size_t>(length));
    switch (kind) {
        case ValueKind::Text: return rows.add_string(text);
        case ValueKind::Integer: {
            // The server's own digits are the number as written: copied.
            if (is_plain_integer(text)) {
                rows.begin_value().append(text);
                return;
            }
            std::int64_t value = 0;
            return read_int(text, value) ? rows.add_int(value) : rows.add_string(text);
        }
        case ValueKind::Bool: return rows.add_bool(text == "t");
        case ValueKind::Float4: {
            float value = 0;
            const auto [end, ec] = std::from_chars(data, data + length, value);
            if (ec != std::errc() || !std::isfinite(value)) return rows.add_null();
            return rows.add_double(static_cast<double>(value));
        }
        case ValueKind::Float8: {
            double value = 0;
            const auto [end, ec] = std::from_chars(data, data + length, value);
            if (ec != std::errc() || !std::isfinite(value)) return rows.add_null();
            return rows.add_double(value);
        }
        case ValueKind::Document:
            // The server's text is JSON already: written as it parses, numbers
            // as written (a double would round 0.1000000000000000000001), and
            // json's duplicate names as sent. A text past even that reading
            // stays the server's, as a string.
            if (!rows.add_document(text, true)) rows.add_string(text);
            return;
        case ValueKind::Bytea: {
            if (text.starts_with("\\x")) return rows.add_string(text);  // already the hex form
            std::size_t size = 0;
            unsigned char* bytes =
                PQunescapeBytea(reinterpret_cast<const unsigned char*>(data), &size);
            if (!bytes) return rows.add_null();
            std::string& out = rows.begin_plain_string();
            out += "\\\\x";  // the backslash, escaped
            bytes_to_hex({bytes, size}, out);
            rows.end_plain_string();
            PQfreemem(bytes);
            return;
        }
        case ValueKind::Time:
            if (!is_time_text(text)) return rows.add_string(text);
            append_time(rows.begin_plain_string(), text);
            return rows.end_plain_string();
        case ValueKind::TimeTz: {
            std::string_view time, offset;
            if (!split_zoned_time(text, time, offset)) return rows.add_string(text);
            append_time(rows.begin_plain_string(), time);
            return rows.end_plain_string();
        }
        case ValueKind::Timestamp: {
            std::size_t space = 0;
            if (!plain_timestamp(text, space) || !is_time_text(text.substr(space + 1)))
                return rows.add_string(text);
            std::string& out = rows.begin_plain_string();
            out.append(text.substr(0, space + 1));
            append_time(out, text.substr(space + 1));
            return rows.end_plain_string();
        }
        case ValueKind::TimestampTz: {
            std::size_t space = 0;
            std::string_view time, offset;
            if (!plain_timestamp(text, space) || !split_zoned_time(text.substr(space + 1), time, offset))
                return rows.add_string(text);
            if (offset == "+00") {  // the session's own zone: no arithmetic
                std::string& out = rows.begin_plain_string();
                out.append(text.data(), space);
                out += 'T';
                append_time(out, time);
                out += "+00:00";
                return rows.end_plain_string();
            }
            scratch.clear();
            if (!append_timestamptz(scratch, text)) return rows.add_string(text);
            rows.begin_plain_string() += scratch;
            return rows.end_plain_string();
        }
    }
    rows.add_string(text);
}

// The raw road: the same text as write_value, written through a pointer
// into room made once a row. Each writer answers the end of what it wrote,
// or nullptr for a value it leaves to write_value (the row is then written
// again by that road, which is the reference).

char* put(char* out, std::string_view text) {
    std::memcpy(out, text.data(), text.size());
    return out + text.size();
}

char* put_fraction(char* out, std::string_view fraction) {
    char digits[7] = {'.', '0', '0', '0', '0', '0', '0'};
    for (std::size_t i = 0; i < fraction.size() && i < 6; ++i) digits[i + 1] = fraction[i];
    const bool micro = digits[4] != '0' || digits[5] != '0' || digits[6] != '0';
    if (!micro && digits[1] == '0' && digits[2] == '0' && digits[3] == '0') return out;
    return put(out, {digits, micro ? 7u : 4u});
}

char* put_time(char* out, std::string_view time) {
    out = put(out, time.substr(0, 8));
    return time.size() > 9 ? put_fraction(out, time.substr(9)) : out;
}

// The most a value of this length takes: the 6 bytes of \u00xx a byte of
// text, a time's fraction widened and "+00" become "+00:00", "null".
std::size_t raw_room(ValueKind kind, std::size_t length) {
    switch (kind) {
        case ValueKind::Text:
        case ValueKind::Bytea: return 6 * length + 2;
        case ValueKind::Float4:
        case ValueKind::Float8: return 32;
        case ValueKind::Time:
        case ValueKind::TimeTz:
        case ValueKind::Timestamp:
        case ValueKind::TimestampTz: return length + 16;
        default: return std::max<std::size_t>(length, 5);
    }
}

char* put_float(char* out, double value, bool read, std::string& scratch) {
    if (!read || !std::isfinite(value)) return put(out, "null");
    scratch.clear();
    append_json_number(scratch, value);
    return scratch.size() <= 32 ? put(out, scratch) : nullptr;
}

char* put_value(ValueKind kind, std::string_view text, char* out, std::string& scratch) {
    switch (kind) {
        case ValueKind::Text: return write_json_string(out, text);
        case ValueKind::Integer: return is_plain_integer(text) ? put(out, text) : nullptr;
        case ValueKind::Bool: return put(out, text == "t" ? "true" : "false");
        case ValueKind::Float4: {
            float value = 0;
            const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
            return put_float(out, static_cast<double>(value), ec == std::errc(), scratch);
        }
        case ValueKind::Float8: {
            double value = 0;
            const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
            return put_float(out, value, ec == std::errc(), scratch);
        }
        case ValueKind::Document: return copy_compact_document(out, text);
        case ValueKind::Bytea: return text.starts_with("\\x") ? write_json_string(out, text) : nullptr;
        case ValueKind::Time:
            if (!is_time_text(text)) return nullptr;
            *out++ = '"';
            out = put_time(out, text);
            *out++ = '"';
            return out;
        case ValueKind::TimeTz: {
            std::string_view time, offset;
            if (!split_zoned_time(text, time, offset)) return nullptr;
            *out++ = '"';
            out = put_time(out, time);
            *out++ = '"';
            return out;
        }
        case ValueKind::Timestamp: {
            std::size_t space = 0;
            if (!plain_timestamp(text, space) || !is_time_text(text.substr(space + 1))) return nullptr;
            *out++ = '"';
            out = put_time(put(out, text.substr(0, space + 1)), text.substr(space + 1));
            *out++ = '"';
            return out;
        }
        case ValueKind::TimestampTz: {
            std::size_t space = 0;
            std::string_view time, offset;
            if (!plain_timestamp(text, space) || !split_zoned_time(text.substr(space + 1), time, offset))
                return nullptr;
            *out++ = '"';
            if (offset == "+00") {  // the session's own zone: no arithmetic
                out = put(out, text.substr(0, space));
                *out++ = 'T';
                out = put(put_time(out, time), "+00:00");
            } else {
                scratch.clear();
                if (!append_timestamptz(scratch, text) || scratch.size() > text.size() + 14) return nullptr;
                out = put(out, scratch);
            }
            *out++ = '"';
            return out;
        }
    }
    return nullptr;
}

}  // namespace

const std::string& PgSession::type_name(Oid type) {
    auto found = m_type_names.find(type);
    if (found != m_type_names.end()) return found->second;
    pg::Params params;
    params.add(pg::kUntypedOid, std::to_string(type));
    std::string name = std::to_string(type);
    try {
        auto result = exec(sql(kTypeNameSql), params, pg::Expect::rows());
        if (PQntuples(result.get()) == 1) name = pg::text_or(result.get(), 0, 0, name);
    } catch (const DbError&) {
        // The number is still a usable name; the rows are what matters.
    }
    return m_type_names.emplace(type, std::move(name)).first->second;
}

namespace pg {

std::vector<ColumnInfo> result_columns(PgSession& session, const PGresult* result) {
    std::vector<ColumnInfo> columns;
    if (PQntuples(result) == 0) return columns;
    const int count = PQnfields(result);
    columns.reserve(static_cast<std::size_t>(count));
    for (int c = 0; c < count; ++c) {
        const Oid type = PQftype(result, c);
        auto name = builtin_type_name(type);
        columns.push_back({PQfname(result, c), name ? std::move(*name) : session.type_name(type),
                           false, false});
    }
    return columns;
}

RowConverter::RowConverter(const PGresult* result) {
    const int width = PQnfields(result);
    m_kinds.reserve(static_cast<std::size_t>(width));
    for (int c = 0; c < width; ++c)
        m_kinds.push_back(static_cast<unsigned char>(value_kind(PQftype(result, c))));
}

// One row through the raw road; false (nothing written) for a row too wide
// for its room or with a value that road leaves alone.
bool RowConverter::write_raw(const PGresult* result, int row, RowSet& rows) {
    const std::size_t width = m_kinds.size();
    m_lengths.resize(width);
    std::size_t bound = width;  // the commas
    for (std::size_t c = 0; c < width; ++c) {
        m_lengths[c] = PQgetlength(result, row, static_cast<int>(c));
        const std::size_t room = raw_room(static_cast<ValueKind>(m_kinds[c]), static_cast<std::size_t>(m_lengths[c]));
        bound += std::max<std::size_t>(room, 4);  // a null's "null"
    }
    if (bound > RowSet::kRawRowRoom) return false;
    char* out = rows.begin_raw_row(bound);
    for (std::size_t c = 0; c < width && out; ++c) {
        const int column = static_cast<int>(c);
        if (c != 0) *out++ = ',';
        const int length = m_lengths[c];
        if (length == 0 && PQgetisnull(result, row, column))
            out = put(out, "null");
        else
            out = put_value(static_cast<ValueKind>(m_kinds[c]),
                            {PQgetvalue(result, row, column), static_cast<std::size_t>(length)}, out,
                            m_scratch);
    }
    rows.end_raw_row(out);
    return out != nullptr;
}

// postgres_row_to_json: one row straight from libpq's buffers into the text.
void RowConverter::write(const PGresult* result, int row, RowSet& rows) {
    if (write_raw(result, row, rows)) return;
    rows.begin_row();
    for (std::size_t c = 0; c < m_kinds.size(); ++c) {
        const int column = static_cast<int>(c);
        // libpq gives a NULL the length 0: only an empty value needs asking.
        const int length = PQgetlength(result, row, column);
        if (length == 0 && PQgetisnull(result, row, column))
            rows.add_null();
        else
            write_value(static_cast<ValueKind>(m_kinds[c]), PQgetvalue(result, row, column), length, rows,
                        m_scratch);
    }
    rows.end_row();
}

std::uint64_t affected_rows(const PGresult* result) {
    std::uint64_t count = 0;
    const std::string_view text = PQcmdTuples(const_cast<PGresult*>(result));
    return read_int(text, count) ? count : 0;
}

std::string text_or(const PGresult* result, int row, int column, std::string_view fallback) {
    if (PQgetisnull(result, row, column)) return std::string(fallback);
    return std::string(PQgetvalue(result, row, column),
                       static_cast<std::size_t>(PQgetlength(result, row, column)));
}

void bind_json_value(Params& params, const Json& value) {
    const auto add_double = [&params](double number) {
        char buffer[32];
        const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, number);
        params.add(kFloat8Oid, std::string(buffer, end));
    };
    switch (value.type()) {
        case Json::value_t::null:
        case Json::value_t::discarded: params.add_null(); return;
        case Json::value_t::boolean: params.add(kBoolOid, value.get<bool>() ? "t" : "f"); return;
        case Json::value_t::number_integer:
            params.add(kInt8Oid, std::to_string(value.get<std::int64_t>()));
            return;
        case Json::value_t::number_unsigned: {
            // Above bigint the digits go untyped, as an exact number's do: as a
            // float8 a numeric key would match its neighbours.
            const auto number = value.get<std::uint64_t>();
            const bool bigint = number <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
            params.add(bigint ? kInt8Oid : kUntypedOid, std::to_string(number));
            return;
        }
        case Json::value_t::number_float: add_double(value.get<double>()); return;
        case Json::value_t::string: params.add(kUntypedOid, value.get<std::string>()); return;
        case Json::value_t::binary:
            // An exact number's digits, read by the server as the column's type (numeric keeps them all).
            if (const auto literal = exact_number_text(value)) {
                params.add(kUntypedOid, std::string(*literal));
                return;
            }
            [[fallthrough]];
        case Json::value_t::array:
        case Json::value_t::object: params.add(kJsonbOid, dump_json(value)); return;
    }
}

std::string string_literal(PGconn* conn, std::string_view text) {
    // libpq knows whether this session reads backslashes as escapes.
    std::string out(text.size() * 2 + 3, '\0');
    int error = 0;
    const auto written =
        PQescapeStringConn(conn, out.data() + 1, text.data(), text.size(), &error);
    if (error) throw DbError::invalid_input("default value is not valid text");
    out[0] = '\'';
    out.resize(written + 1);
    out += '\'';
    return out;
}

}  // namespace pg

}  // namespace qdb
