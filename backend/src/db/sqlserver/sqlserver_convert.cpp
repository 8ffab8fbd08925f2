// Result cells as db-lib hands them over, written straight into the row text.
#include <cmath>
#include <cstring>

#include "db/sql_helpers.hpp"
#include "db/sqlserver/sqlserver_values.hpp"
#include "db/sqlserver/tds_client.hpp"

namespace qdb::mssql {

namespace {

constexpr int kUnique = 36;
constexpr std::int64_t kNsPerSecond = 1'000'000'000;
constexpr std::int64_t kNsPerDay = 86'400 * kNsPerSecond;

template <class T>
T load(const BYTE* data) {
    T v;
    std::memcpy(&v, data, sizeof v);
    return v;
}

void date_time(RowSet& rows, std::int64_t days, std::int64_t ns, char separator) {
    std::string& out = rows.begin_plain_string();
    append_date(out, days);
    out += separator;
    append_time(out, ns);
    rows.end_plain_string();
}

// date, time, datetime2 and datetimeoffset: db-lib's time counts 100 ns.
void date_time_all(RowSet& rows, int type, const DBDATETIMEALL& v) {
    std::int64_t days = v.date;
    std::int64_t ns = static_cast<std::int64_t>(v.time) * 100;
    std::string& out = rows.begin_plain_string();
    if (type == SYBMSTIME) {
        append_time(out, ns);
    } else if (type == SYBMSDATE) {
        append_date(out, days);
    } else {
        if (type == SYBMSDATETIMEOFFSET) {
            // Kept in UTC; shown in its own offset.
            std::int64_t local = days * kNsPerDay + ns + std::int64_t{v.offset} * 60 * kNsPerSecond;
            days = local >= 0 ? local / kNsPerDay : -((-local + kNsPerDay - 1) / kNsPerDay);
            ns = local - days * kNsPerDay;
        }
        append_date(out, days);
        out += type == SYBMSDATETIMEOFFSET ? 'T' : ' ';
        append_time(out, ns);
        if (type == SYBMSDATETIMEOFFSET) append_offset(out, v.offset);
    }
    rows.end_plain_string();
}

void money(RowSet& rows, std::int64_t units) { rows.add_double(static_cast<double>(units) / 10000.0); }

void finite(RowSet& rows, double v) {
    if (std::isfinite(v))
        rows.add_double(v);
    else
        rows.add_null();
}

}  // namespace

RowReader::RowReader(DBPROCESS* p, int columns) {
    m_types.reserve(static_cast<std::size_t>(columns));
    for (int c = 1; c <= columns; ++c) m_types.push_back(dbcoltype(p, c));
}

void RowReader::write_row(DBPROCESS* p, RowSet& rows) {
    rows.begin_row();
    for (std::size_t i = 0; i < m_types.size(); ++i) {
        const int column = static_cast<int>(i) + 1;
        const BYTE* data = dbdata(p, column);
        const DBINT len = dbdatlen(p, column);
        const int type = m_types[i];
        if (!data) {  // NULL of any type
            rows.add_null();
            continue;
        }
        switch (type) {
            case SYBINT1: rows.add_int(load<std::uint8_t>(data)); break;
            case SYBINT2: rows.add_int(load<std::int16_t>(data)); break;
            case SYBINT4: rows.add_int(load<std::int32_t>(data)); break;
            case SYBINT8: rows.add_int(load<std::int64_t>(data)); break;
            case SYBBIT:
            case SYBBITN: rows.add_bool(*data != 0); break;
            case SYBFLT8: finite(rows, load<double>(data)); break;
            case SYBREAL: finite(rows, load<float>(data)); break;
            case SYBMONEY: {
                const auto m = load<DBMONEY>(data);
                money(rows, static_cast<std::int64_t>(
                                (static_cast<std::uint64_t>(static_cast<std::uint32_t>(m.mnyhigh)) << 32) |
                                m.mnylow));
                break;
            }
            case SYBMONEY4: money(rows, load<DBMONEY4>(data).mny4); break;
            case SYBDATETIME: {
                const auto d = load<DBDATETIME>(data);
                // Three-hundredths of a second; one tick already needs nine digits.
                date_time(rows, d.dtdays, std::int64_t{d.dttime} * 10'000'000 / 3, ' ');
                break;
            }
            case SYBDATETIME4: {
                const auto d = load<DBDATETIME4>(data);
                date_time(rows, d.days, std::int64_t{d.minutes} * 60 * kNsPerSecond, ' ');
                break;
            }
            case SYBMSDATE:
            case SYBMSTIME:
            case SYBMSDATETIME2:
            case SYBMSDATETIMEOFFSET: date_time_all(rows, type, load<DBDATETIMEALL>(data)); break;
            case kUnique:
                if (len != 16) {
                    rows.add_null();
                    break;
                }
                append_guid(rows.begin_plain_string(), data);
                rows.end_plain_string();
                break;
            case SYBCHAR:
            case SYBVARCHAR:
            case SYBTEXT:
            case SYBNTEXT:
            case SYBNVARCHAR:
                rows.add_string({reinterpret_cast<const char*>(data), static_cast<std::size_t>(len)});
                break;
            case SYBBINARY:
            case SYBVARBINARY:
            case SYBIMAGE: {
                std::string& out = rows.begin_plain_string();
                out += "0x";
                bytes_to_hex({data, static_cast<std::size_t>(len)}, out);
                rows.end_plain_string();
                break;
            }
            default: {
                // decimal, numeric, sql_variant and the rest: db-lib's own text.
                m_scratch.resize(static_cast<std::size_t>(len) * 4 + 80);
                const DBINT n = dbconvert(p, type, data, len, SYBCHAR,
                                          reinterpret_cast<BYTE*>(m_scratch.data()),
                                          static_cast<DBINT>(m_scratch.size()));
                if (n < 0) {
                    rows.add_null();
                } else {
                    std::string_view text(m_scratch.data(), static_cast<std::size_t>(n));
                    while (!text.empty() && (text.back() == ' ' || text.back() == '\0'))
                        text.remove_suffix(1);
                    rows.add_string(text);
                }
            }
        }
    }
    rows.end_row();
}

}  // namespace qdb::mssql
