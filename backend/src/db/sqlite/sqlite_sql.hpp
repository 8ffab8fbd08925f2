#pragma once

// Internal to the SQLite driver: statement texts built from templates.

#include <initializer_list>
#include <string>
#include <string_view>

#include "db/sql_helpers.hpp"

namespace qdb::sqlite_sql {

// Fills each "{}" of `tmpl` with the next piece, in order.
inline std::string fill(std::string_view tmpl, std::initializer_list<std::string_view> pieces) {
    std::string out;
    auto piece = pieces.begin();
    for (std::size_t i = 0; i < tmpl.size(); ++i) {
        if (tmpl[i] == '{' && i + 1 < tmpl.size() && tmpl[i + 1] == '}' && piece != pieces.end()) {
            out += *piece++;
            ++i;
        } else {
            out += tmpl[i];
        }
    }
    return out;
}

// Checks a name and double-quotes it; the refusal is the helpers' InvalidInput.
inline std::string quoted(std::string_view name, std::string_view kind) {
    validate_identifier(name, kind);
    return quote_identifier(name, '"', '"');
}

// "\"t\"." to put before a column of `table`. SQLite reads an unknown name in
// double quotes as a string literal, so `WHERE "nosuch" = 'nosuch'` would
// match every row; a qualified unknown name is an error instead. The name
// is not checked here: the statement's own table reference checks it.
inline std::string column_qualifier(std::string_view table) {
    return quote_identifier(table, '"', '"') + '.';
}

}  // namespace qdb::sqlite_sql
