#pragma once
// Internal to the SQL Server driver: bound values, bracket quoting and the
// text forms of cells. No client-library header here, so the unit tests
// reach all of it without a server.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "db/json.hpp"

namespace qdb::mssql {

// One bound value: none (NULL), bit, bigint, float(53) or Unicode text.
using SqlServerParam = std::variant<std::monostate, bool, std::int64_t, double, std::string>;

// Integers that fit 64 bits stay integers; arrays and objects travel as
// their compact JSON text.
SqlServerParam json_to_sqlserver_param(const Json& value);

// Texts up to this many UTF-8 bytes are declared nvarchar(4000), longer ones
// nvarchar(max), so that no value is cut at the declared length.
inline constexpr std::size_t kShortTextBytes = 4000;

// "bigint", "nvarchar(4000)" ...; a NULL never reaches a declaration (row
// edits write it into the statement), but declares as "int" if it did.
std::string_view param_type(const SqlServerParam& param);
// The second argument of sp_executesql: "@P1 bigint,@P2 nvarchar(4000)".
std::string param_declarations(const std::vector<SqlServerParam>& params);

// Validates the name with the kind word and puts it in brackets.
std::string sqlserver_quote_identifier(std::string_view kind, std::string_view name);
// Brackets without the check, for names the catalogue gives.
std::string bracket(std::string_view name);
// A Unicode string literal: N'...' with inner quotes doubled.
std::string nvarchar_literal(std::string_view text);

// Cell text forms. Days count from 1900-01-01 (negative before it), as the
// client library hands them over; times are nanoseconds since midnight.
void append_date(std::string& out, std::int64_t days_since_1900);
// HH:MM:SS and a fraction of 3, 6 or 9 digits, the shortest that is exact.
void append_time(std::string& out, std::int64_t nanoseconds);
// "+HH:MM" / "-HH:MM".
void append_offset(std::string& out, int minutes);
// A 16-byte uniqueidentifier as SQL Server writes it: the first three groups
// are little-endian on the wire.
void append_guid(std::string& out, const unsigned char* bytes);

}  // namespace qdb::mssql
