#include "db/mysql/mysql_bind.hpp"

#include "db/sql_helpers.hpp"

namespace qdb::mysql {

void bind_json_value(Params& params, const Json& value) {
    switch (value.type()) {
        case Json::value_t::null: params.add_null(); break;
        case Json::value_t::boolean: params.add_bool(value.get<bool>()); break;
        case Json::value_t::number_integer: params.add_int(value.get<std::int64_t>()); break;
        case Json::value_t::number_unsigned: {
            const auto v = value.get<std::uint64_t>();
            // Above the signed range the value stays exact as unsigned: as a
            // double, a key like 18446744073709549569 would match its neighbour.
            if (v > static_cast<std::uint64_t>(INT64_MAX))
                params.add_uint(v);
            else
                params.add_int(static_cast<std::int64_t>(v));
            break;
        }
        case Json::value_t::number_float: params.add_double(value.get<double>()); break;
        case Json::value_t::string: params.add_text(value.get<std::string>()); break;
        // Documents, and an exact number as its digits (the server compares
        // those with a DECIMAL column as a decimal).
        default: params.add_text(dump_json(value)); break;
    }
}

std::string quoted_name(std::string_view name, std::string_view kind) {
    validate_identifier(name, kind);
    return quote_identifier(name, '`', '`');
}

std::string qualified_table(std::string_view database, std::string_view table) {
    std::string out = quoted_name(database, "database");
    out += '.';
    out += quoted_name(table, "table");
    return out;
}

bool is_row_statement(std::string_view upper_text) {
    const std::string_view word = first_word(upper_text);
    if (word == "SELECT" || word == "VALUES" || word == "EXPLAIN" || word == "DESCRIBE" ||
        word == "SHOW" || word == "DESC")
        return true;
    return word == "WITH" && !contains_write_keyword_mysql(upper_text);
}

std::string text_literal(std::string_view text, bool backslash_escapes) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'' || (c == '\\' && backslash_escapes)) out += c;
        out += c;
    }
    out += '\'';
    return out;
}

}  // namespace qdb::mysql
