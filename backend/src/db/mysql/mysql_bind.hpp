#pragma once

// Values and names as they enter MySQL statements.

#include <string>
#include <string_view>

#include "db/json.hpp"
#include "db/mysql/mysql_connection.hpp"

namespace qdb::mysql {

// Appends one parameter: null as a null text, booleans as 1/0, integers as
// signed or (from 2^63 on) unsigned 64-bit, other numbers as doubles,
// strings as text, arrays and objects as their compact JSON text.
void bind_json_value(Params& params, const Json& value);

// `database`.`table`, each checked first (database before table).
std::string qualified_table(std::string_view database, std::string_view table);

// A checked, back-quoted name of the given kind ("column", "database").
std::string quoted_name(std::string_view name, std::string_view kind);

// Whether a query text returns rows (SELECT, SHOW, a WITH without writes...)
// or runs for its affected-row count; judged after leading comments.
bool is_row_statement(std::string_view upper_text);

// The text as a quoted literal: single quotes doubled, and backslashes
// doubled where the session reads them as escapes (not under
// NO_BACKSLASH_ESCAPES). ANSI_QUOTES leaves single quotes a text's.
std::string text_literal(std::string_view text, bool backslash_escapes);

}  // namespace qdb::mysql
