#include "db/sqlserver/sqlserver_values.hpp"

#include <cstdio>
#include <limits>

#include "db/sql_helpers.hpp"

namespace qdb::mssql {

SqlServerParam json_to_sqlserver_param(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null: return std::monostate{};
        case Json::value_t::boolean: return value.get<bool>();
        case Json::value_t::number_integer: return value.get<std::int64_t>();
        case Json::value_t::number_unsigned: {
            const auto u = value.get<std::uint64_t>();
            if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                return static_cast<std::int64_t>(u);
            return static_cast<double>(u);
        }
        case Json::value_t::number_float: return value.get<double>();
        case Json::value_t::string: return value.get<std::string>();
        default: return dump_json(value);  // documents, and an exact number's digits
    }
}

std::string_view param_type(const SqlServerParam& param) {
    switch (param.index()) {
        case 0: return "int";
        case 1: return "bit";
        case 2: return "bigint";
        case 3: return "float(53)";
        default:
            return std::get<std::string>(param).size() <= kShortTextBytes ? "nvarchar(4000)"
                                                                          : "nvarchar(max)";
    }
}

std::string param_declarations(const std::vector<SqlServerParam>& params) {
    std::string out;
    for (std::size_t i = 0; i < params.size(); ++i) {
        if (i > 0) out += ',';
        out += "@P" + std::to_string(i + 1) + ' ';
        out += param_type(params[i]);
    }
    return out;
}

std::string sqlserver_quote_identifier(std::string_view kind, std::string_view name) {
    validate_identifier(name, kind);
    return quote_identifier(name, '[', ']');
}

std::string bracket(std::string_view name) { return quote_identifier(name, '[', ']'); }

std::string nvarchar_literal(std::string_view text) {
    std::string out = "N'";
    for (char c : text) {
        out += c;
        if (c == '\'') out += '\'';
    }
    out += '\'';
    return out;
}

namespace {

void append_digits(std::string& out, std::int64_t value, int width) {
    char buffer[24];
    std::snprintf(buffer, sizeof buffer, "%0*lld", width, static_cast<long long>(value));
    out += buffer;
}

}  // namespace

void append_date(std::string& out, std::int64_t days_since_1900) {
    // Civil date from a day count (H. Hinnant's algorithm), epoch 1970-01-01.
    std::int64_t z = days_since_1900 - 25567 + 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const std::int64_t doe = z - era * 146097;
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
    const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
    const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
    append_digits(out, year, 4);
    out += '-';
    append_digits(out, month, 2);
    out += '-';
    append_digits(out, day, 2);
}

void append_time(std::string& out, std::int64_t nanoseconds) {
    const std::int64_t seconds = nanoseconds / 1'000'000'000;
    const std::int64_t fraction = nanoseconds % 1'000'000'000;
    append_digits(out, seconds / 3600, 2);
    out += ':';
    append_digits(out, seconds / 60 % 60, 2);
    out += ':';
    append_digits(out, seconds % 60, 2);
    if (fraction == 0) return;
    out += '.';
    if (fraction % 1'000'000 == 0)
        append_digits(out, fraction / 1'000'000, 3);
    else if (fraction % 1000 == 0)
        append_digits(out, fraction / 1000, 6);
    else
        append_digits(out, fraction, 9);
}

void append_offset(std::string& out, int minutes) {
    out += minutes < 0 ? '-' : '+';
    const int m = minutes < 0 ? -minutes : minutes;
    append_digits(out, m / 60, 2);
    out += ':';
    append_digits(out, m % 60, 2);
}

void append_guid(std::string& out, const unsigned char* b) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    // Wire order of the bytes that SQL Server prints in sequence.
    static constexpr int kOrder[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        const unsigned char v = b[kOrder[i]];
        out += kHex[v >> 4];
        out += kHex[v & 0x0f];
    }
}

}  // namespace qdb::mssql
