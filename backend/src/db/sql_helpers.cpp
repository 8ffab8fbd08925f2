/*
 * Checks and builds the text pieces the SQL drivers put into statements: quoted names, data type
 * words, WHERE clauses and the classification of a query. The checks throw DbError on the first
 * thing they refuse. Names and data types are read code point by code point through ICU, so
 * malformed UTF-8 is noticed rather than copied on. build_where_clause joins several helpers: it
 * validates each column name, quotes it, maps the operator text through one table, and returns the
 * values apart from the clause text. The functions keep no state between calls.
 */
#include "db/sql_helpers.hpp"

#include <unicode/uchar.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <array>
#include <cstdio>

#include "db/error.hpp"

namespace qdb {

// Entries are base words only. validate_data_type compares the text up to the first blank or
// parenthesis, so VARCHAR also covers VARCHAR(255) and INT covers INT UNSIGNED. The extern
// declaration in the header gives this const vector external linkage; without it the name would be
// local to this source file.
const std::vector<std::string_view> kMySqlDataTypes = {
    "BOOL",      "BOOLEAN",   "BIT",        "TINYINT",  "SMALLINT",   "MEDIUMINT",  "INT",
    "INTEGER",   "BIGINT",    "FLOAT",      "DOUBLE",   "DECIMAL",    "NUMERIC",    "CHAR",
    "VARCHAR",   "TINYTEXT",  "TEXT",       "MEDIUMTEXT", "LONGTEXT", "BINARY",     "VARBINARY",
    "TINYBLOB",  "BLOB",      "MEDIUMBLOB", "LONGBLOB", "DATE",       "TIME",       "DATETIME",
    "TIMESTAMP", "YEAR",      "JSON",       "ENUM",     "SET",        "GEOMETRY",   "POINT",
    "LINESTRING", "POLYGON",
};

const std::vector<std::string_view> kSqliteDataTypes = {
    "INTEGER", "INT",     "TINYINT", "SMALLINT", "MEDIUMINT", "BIGINT",   "REAL",      "DOUBLE",
    "FLOAT",   "NUMERIC", "DECIMAL", "TEXT",     "VARCHAR",   "CHAR",     "CLOB",      "BLOB",
    "BOOLEAN", "BOOL",    "DATE",    "DATETIME", "TIMESTAMP", "TIME",     "JSON",
};

// A type of several words is found by its first one: CHARACTER VARYING(20) matches CHARACTER here,
// and check_type_suffix then accepts VARYING and the list.
const std::vector<std::string_view> kPostgresDataTypes = {
    "BOOL",     "BOOLEAN",   "INT2",        "INT4",      "INT8",        "SMALLINT", "INTEGER",
    "INT",      "BIGINT",    "SERIAL",      "BIGSERIAL", "SMALLSERIAL", "FLOAT4",   "FLOAT8",
    "REAL",     "DOUBLE",    "NUMERIC",     "DECIMAL",   "MONEY",       "TEXT",     "VARCHAR",
    "CHAR",     "CHARACTER", "CITEXT",      "BYTEA",     "DATE",        "TIME",     "TIMETZ",
    "TIMESTAMP", "TIMESTAMPTZ", "INTERVAL", "JSON",      "JSONB",       "UUID",     "CIDR",
    "INET",     "MACADDR",   "BIT",         "VARBIT",    "XML",         "POINT",    "LINE",
    "LSEG",     "BOX",       "PATH",        "POLYGON",   "CIRCLE",
};

const std::vector<std::string_view> kSqlServerDataTypes = {
    "BIT",      "TINYINT",   "SMALLINT", "INT",      "BIGINT",        "DECIMAL",
    "NUMERIC",  "FLOAT",     "REAL",     "MONEY",    "SMALLMONEY",    "CHAR",
    "NCHAR",    "VARCHAR",   "NVARCHAR", "TEXT",     "NTEXT",         "BINARY",
    "VARBINARY", "IMAGE",    "DATE",     "TIME",     "DATETIME",      "DATETIME2",
    "SMALLDATETIME", "DATETIMEOFFSET", "UNIQUEIDENTIFIER", "XML", "ROWVERSION", "TIMESTAMP",
    "SQL_VARIANT",
};

namespace {

struct OperatorText {
    const char* text;
    const char* sql;
};

// The position of a row is the numeric value of its FilterOperator: parse_filter_operator casts
// the index to the enum and filter_operator_sql casts back. A new operator must go to the same
// place in both, or filters would silently use a neighbour's SQL.
constexpr std::array<OperatorText, 10> kOperators = {{
    {"eq", "="},
    {"neq", "!="},
    {"gt", ">"},
    {"gte", ">="},
    {"lt", "<"},
    {"lte", "<="},
    {"like", "LIKE"},
    {"not_like", "NOT LIKE"},
    {"is_null", "IS NULL"},
    {"is_not_null", "IS NOT NULL"},
}};

// Decodes the code point at text[i] and advances i.
UChar32 next_code_point(std::string_view text, std::size_t& i) {
    UChar32 c = 0;
    int32_t offset = static_cast<int32_t>(i);
    // U8_NEXT sets c to a negative value on malformed UTF-8 but still moves the offset forward, so
    // callers' loops end. It expects i to be below text.size().
    U8_NEXT(reinterpret_cast<const uint8_t*>(text.data()), offset,
            static_cast<int32_t>(text.size()), c);
    i = static_cast<std::size_t>(offset);
    return c;
}

void append_utf8(std::string& out, UChar32 c) {
    char buffer[U8_MAX_LENGTH];
    int32_t length = 0;
    UBool error = false;
    // U8_APPEND sets the error flag for a value that has no UTF-8 form, and then nothing is
    // appended.
    U8_APPEND(reinterpret_cast<uint8_t*>(buffer), length, U8_MAX_LENGTH, c, error);
    if (!error) out.append(buffer, static_cast<std::size_t>(length));
}

bool needs_unicode_escape(UChar32 c) {
    // The plain blank is itself a space separator, so it must be let through before the switch,
    // which escapes that whole category.
    if (c == ' ') return false;
    if (u_hasBinaryProperty(c, UCHAR_GRAPHEME_EXTEND)) return true;
    switch (u_charType(c)) {
        case U_CONTROL_CHAR:
        case U_FORMAT_CHAR:
        case U_SURROGATE:
        case U_PRIVATE_USE_CHAR:
        case U_UNASSIGNED:
        case U_LINE_SEPARATOR:
        case U_PARAGRAPH_SEPARATOR:
        case U_SPACE_SEPARATOR: return true;
        default: return false;
    }
}

// A character written as a character literal: 'x', '\n', '\u{301}'.
std::string char_literal(UChar32 c) {
    std::string out = "'";
    switch (c) {
        case '\t': out += "\\t"; break;
        case '\r': out += "\\r"; break;
        case '\n': out += "\\n"; break;
        case '\0': out += "\\0"; break;
        case '\\': out += "\\\\"; break;
        case '\'': out += "\\'"; break;
        default:
            if (c < 0 || needs_unicode_escape(c)) {
                char buffer[16];
                std::snprintf(buffer, sizeof buffer, "\\u{%x}", static_cast<unsigned>(c < 0 ? 0xfffd : c));
                out += buffer;
            } else {
                append_utf8(out, c);
            }
    }
    out += "'";
    return out;
}

// Returns the error instead of throwing it, so validate_identifier and refuse_nul_in_name give the
// same text. A table named a;b gives: table name contains illegal character ';': a;b
DbError illegal_name_character(std::string_view name, std::string_view kind, UChar32 c) {
    return DbError::invalid_input(std::string(kind) + " name contains illegal character " +
                                  char_literal(c) + ": " + std::string(name));
}

// Letters and digits of any script pass, and so do blank, #, $, - and _. Dots, quotes, brackets
// and semicolons do not, so a name such as a.b is refused rather than read as two parts.
bool is_identifier_char(UChar32 c) {
    if (c == ' ' || c == '#' || c == '$' || c == '-' || c == '_') return true;
    if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
    const auto type = u_charType(c);
    return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

bool is_ascii_alnum(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool ascii_iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (ascii_upper(a[i]) != ascii_upper(b[i])) return false;
    return true;
}

bool is_word_separator(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

// What may follow the base type word: modifiers and at most one list of
// numbers (or MAX) in parentheses. Anything else is refused, so a data type
// can never carry a second clause into the DDL.
void check_type_suffix(std::string_view upper) {
    // Works on text that validate_data_type has already limited to letters, digits, blank,
    // underscore, comma and parentheses. Any other character would give an empty token below and
    // leave i where it is, so the loop would not end. DECIMAL(10, 2) UNSIGNED becomes DECIMAL ( 10
    // , 2 ) UNSIGNED, seven tokens.
    std::vector<std::string> tokens;
    for (std::size_t i = 0; i < upper.size();) {
        const char c = upper[i];
        if (c == ' ') {
            ++i;
        } else if (c == '(' || c == ')' || c == ',') {
            tokens.emplace_back(1, c);
            ++i;
        } else {
            std::size_t end = i;
            while (end < upper.size() && (is_ascii_alnum(upper[end]) || upper[end] == '_')) ++end;
            tokens.emplace_back(upper.substr(i, end - i));
            i = end;
        }
    }
    auto unexpected = [](const std::string& word) {
        throw DbError::invalid_input("data_type contains unexpected word " + word);
    };
    auto is_number = [](const std::string& t) {
        return !t.empty() && t.find_first_not_of("0123456789") == std::string::npos;
    };
    static constexpr std::array<std::string_view, 5> kModifiers = {
        "UNSIGNED", "SIGNED", "ZEROFILL", "PRECISION", "VARYING"};
    bool had_list = false;
    // tokens[0] is the base word (possibly empty text before "(").
    std::size_t i = upper.empty() || upper[0] == '(' ? 0 : 1;
    while (i < tokens.size()) {
        const std::string& t = tokens[i];
        if (t == "(") {
            // A second list is refused, so VARCHAR(10)(20) fails at its second opening
            // parenthesis.
            if (had_list) unexpected(t);
            had_list = true;
            ++i;
            if (i < tokens.size() && tokens[i] == "MAX") {
                ++i;
            } else {
                // Reads number, comma, number and so on. Each comma must be followed by another
                // number, so (10,) and () both fail. When the text ends inside the list, the error
                // names the opening parenthesis, as there is no token left to show.
                while (true) {
                    if (i >= tokens.size() || !is_number(tokens[i]))
                        unexpected(i < tokens.size() ? tokens[i] : std::string("("));
                    ++i;
                    if (i < tokens.size() && tokens[i] == ",") {
                        ++i;
                        continue;
                    }
                    break;
                }
            }
            if (i >= tokens.size() || tokens[i] != ")")
                unexpected(i < tokens.size() ? tokens[i] : std::string("("));
            ++i;
        } else if (t == "WITH" || t == "WITHOUT") {
            // WITH and WITHOUT are accepted only as the start of the full three words, as in
            // TIMESTAMP(3) WITH TIME ZONE; all three tokens are consumed together.
            if (i + 2 < tokens.size() && tokens[i + 1] == "TIME" && tokens[i + 2] == "ZONE")
                i += 3;
            else
                unexpected(t);
        } else {
            bool modifier = false;
            for (auto m : kModifiers) modifier = modifier || t == m;
            if (!modifier) unexpected(t);
            ++i;
        }
    }
}

}  // namespace

const char* filter_operator_sql(FilterOperator op) {
    // at() throws std::out_of_range for an enum value beyond the table instead of reading past its
    // end.
    return kOperators.at(static_cast<std::size_t>(op)).sql;
}

// Doubles only the closing quote character, since that alone can end a quoted name. With ] as
// close, a]b becomes a]]b, while an opening [ stays single. The result has no quotes around it;
// quote_identifier adds them.
std::string escape_identifier(std::string_view name, char close) {
    std::string out;
    out.reserve(name.size() + 2);
    for (char c : name) {
        out += c;
        if (c == close) out += c;
    }
    return out;
}

std::string quote_identifier(std::string_view name, char open, char close) {
    std::string out(1, open);
    out += escape_identifier(name, close);
    out += close;
    return out;
}

void check_insert_data(const Json& data) {
    if (!data.is_object()) throw DbError::invalid_input("Expected JSON object");
    if (data.empty()) throw DbError::invalid_input("INSERT requires at least one column");
}

void check_update_objects(const Json& primary_key, const Json& data) {
    if (!primary_key.is_object()) throw DbError::invalid_input("Expected JSON object for primary key");
    if (!data.is_object()) throw DbError::invalid_input("Expected JSON object for data");
}

void check_delete_key(const Json& primary_key) {
    if (!primary_key.is_object()) throw DbError::invalid_input("Expected JSON object for primary key");
    // An empty key would give no condition, and a DELETE without one reaches every row.
    if (primary_key.empty()) throw DbError::invalid_input("DELETE requires a primary key filter");
}

void validate_identifier(std::string_view name, std::string_view kind) {
    const std::string k(kind);
    if (name.empty()) throw DbError::invalid_input(k + " name is empty");
    // The length is counted in UTF-8 bytes, so a name in a script of two bytes a letter reaches
    // the limit at 64 letters.
    if (name.size() > 128) throw DbError::invalid_input(k + " name is too long (>128 chars)");
    for (std::size_t i = 0; i < name.size();) {
        const UChar32 c = next_code_point(name, i);
        if (c < 0 || !is_identifier_char(c)) throw illegal_name_character(name, kind, c);
    }
}

void refuse_nul_in_name(std::string_view name, std::string_view kind) {
    // Looks for NUL alone and leaves other characters be, because such a name travels as a value
    // and needs no identifier rules.
    if (name.find('\0') != std::string_view::npos) throw illegal_name_character(name, kind, 0);
}

void refuse_nul(std::string_view text, std::string_view what) {
    if (text.find('\0') != std::string_view::npos)
        throw DbError::invalid_input(std::string(what) + " contains illegal character " +
                                     char_literal(0));
}

void validate_data_type(std::string_view data_type, std::span<const std::string_view> allow_list) {
    // Outer white space is dropped before the length is measured. Inside the text only the plain
    // blank is accepted, so a tab between two words is refused.
    const std::string_view text = trim_unicode_whitespace(data_type);
    if (text.empty()) throw DbError::invalid_input("data_type is empty");
    if (text.size() > 64) throw DbError::invalid_input("data_type is too long (>64 chars)");
    for (std::size_t i = 0; i < text.size();) {
        const UChar32 c = next_code_point(text, i);
        // The range test must come before the cast to char: U+0141 cut down to one byte would be
        // 0x41, the letter A, and would pass as ASCII.
        const bool ok = (c < 128 && is_ascii_alnum(static_cast<char>(c))) || c == ' ' ||
                        c == '(' || c == ')' || c == ',' || c == '_';
        if (!ok)
            throw DbError::invalid_input("data_type contains illegal character " + char_literal(c));
    }
    std::string upper(text);
    for (char& c : upper) c = ascii_upper(c);
    // The base word ends at the first blank or opening parenthesis, or takes the whole text if
    // there is neither. A comma does not end it, so INT,TEXT is looked up as one word and refused.
    const std::string base = upper.substr(0, upper.find_first_of(" ("));
    bool allowed = false;
    for (auto entry : allow_list) allowed = allowed || ascii_iequals(base, entry);
    if (!allowed)
        throw DbError::invalid_input("data_type " + base + " is not in the allowlist for this driver");
    check_type_suffix(upper);
}

FilterOperator parse_filter_operator(std::string_view text) {
    // The match is exact and case-sensitive: gte is found, GTE is not and throws.
    for (std::size_t i = 0; i < kOperators.size(); ++i)
        if (text == kOperators[i].text) return static_cast<FilterOperator>(i);
    throw DbError::invalid_input("Unknown filter operator: " + std::string(text));
}

WhereClause build_where_clause(const std::vector<FilterCondition>& filters, char open, char close,
                               PlaceholderStyle style, std::string_view qualifier,
                               const OperatorSpelling& spell) {
    WhereClause out;
    // Without filters the clause stays empty, so a caller can insert it into a statement
    // unconditionally.
    if (filters.empty()) return out;
    std::string conditions;
    for (std::size_t i = 0; i < filters.size(); ++i) {
        const FilterCondition& f = filters[i];
        validate_identifier(f.column, "filter column");
        std::string condition(qualifier);
        condition += quote_identifier(f.column, open, close);
        const FilterOperator op = parse_filter_operator(f.op);
        condition += ' ';
        // IS NULL and IS NOT NULL take no operand, so they get neither a placeholder nor a bound
        // value, and the spell callback is not asked about them.
        const bool compares = op != FilterOperator::IsNull && op != FilterOperator::IsNotNull;
        condition += compares && spell ? spell(f.column, op) : std::string(filter_operator_sql(op));
        if (compares) {
            // The value is stored first and the count afterwards is its number, so placeholders
            // follow the values and not the filters. With id eq, name is_null, age gt in Dollar
            // style, id gets $1 and age gets $2. A missing value is bound as empty text.
            out.values.push_back(f.value.value_or(std::string()));
            const std::string n = std::to_string(out.values.size());
            condition += ' ';
            switch (style) {
                case PlaceholderStyle::Question: condition += '?'; break;
                case PlaceholderStyle::Dollar: condition += '$' + n; break;
                case PlaceholderStyle::AtP: condition += "@P" + n; break;
            }
        }
        // A filter's logic joins it to the one before, so that of the first filter is ignored.
        // Anything other than "or", in either case, means AND. No parentheses are added, so SQL's
        // own precedence applies: a OR b AND c groups as a OR (b AND c).
        if (i > 0) conditions += ascii_iequals(f.logic, "or") ? " OR " : " AND ";
        conditions += condition;
    }
    out.clause = " WHERE " + conditions;
    return out;
}

// Appends to out and keeps what is already there, so a caller can write a prefix first. Each byte
// gives two lower-case digits, high half first: 0x3f becomes 3f.
void bytes_to_hex(std::span<const unsigned char> bytes, std::string& out) {
    static constexpr char kDigits[] = "0123456789abcdef";
    out.reserve(out.size() + bytes.size() * 2);
    for (unsigned char b : bytes) {
        out += kDigits[b >> 4];
        out += kDigits[b & 0x0f];
    }
}

namespace {
// Walks backwards from the end over at most 64 words split at ASCII white space, and compares each
// whole word case-sensitively; hence the upper-cased input the callers must pass. In a WITH
// statement the main verb comes after the named subqueries, nearer the end.
bool last_words_contain(std::string_view text, std::span<const std::string_view> keywords) {
    int examined = 0;
    std::size_t end = text.size();
    while (end > 0 && examined < 64) {
        while (end > 0 && is_word_separator(text[end - 1])) --end;
        if (end == 0) break;
        std::size_t start = end;
        while (start > 0 && !is_word_separator(text[start - 1])) --start;
        const std::string_view word = text.substr(start, end - start);
        for (auto k : keywords)
            if (word == k) return true;
        ++examined;
        end = start;
    }
    return false;
}
}  // namespace

bool contains_write_keyword(std::string_view upper_text) {
    static constexpr std::array<std::string_view, 4> kWords = {"INSERT", "UPDATE", "DELETE", "MERGE"};
    return last_words_contain(upper_text, kWords);
}

bool contains_write_keyword_mysql(std::string_view upper_text) {
    static constexpr std::array<std::string_view, 4> kWords = {"INSERT", "UPDATE", "DELETE",
                                                               "REPLACE"};
    return last_words_contain(upper_text, kWords);
}

std::string_view trim_unicode_whitespace(std::string_view text) {
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t next = start;
        const UChar32 c = next_code_point(text, next);
        // Malformed UTF-8 stops the trimming and stays in the result, so a later check can still
        // refuse it.
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        start = next;
    }
    std::size_t end = text.size();
    while (end > start) {
        int32_t offset = static_cast<int32_t>(end);
        UChar32 c = 0;
        // U8_PREV steps back one whole code point and leaves offset at its first byte, which
        // becomes the new end. The lower bound 0 is the start of the buffer; the loop condition
        // keeps end from passing start.
        U8_PREV(reinterpret_cast<const uint8_t*>(text.data()), 0, offset, c);
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        end = static_cast<std::size_t>(offset);
    }
    // The result is a view into the caller's text and is valid only as long as that text.
    return text.substr(start, end - start);
}

std::string to_upper_unicode(std::string_view text) {
    bool ascii = true;
    for (char c : text) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    // Plain ASCII is converted byte by byte and needs no trip through UTF-16.
    if (ascii) {
        std::string out(text);
        for (char& c : out) c = ascii_upper(c);
        return out;
    }
    std::string out;
    // The root locale keeps the result independent of the machine's language; under Turkish rules
    // the i of insert would become a dotted capital and miss INSERT. The length can change, as ß
    // becomes SS, so offsets into the result do not fit the input.
    icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))
        .toUpper(icu::Locale::getRoot())
        .toUTF8String(out);
    return out;
}

std::string upper_after_leading_comments(std::string_view sql) {
    std::string_view rest = sql;
    while (true) {
        std::size_t start = 0;
        while (start < rest.size()) {
            std::size_t next = start;
            const UChar32 c = next_code_point(rest, next);
            if (c < 0 || !u_isUWhiteSpace(c)) break;
            start = next;
        }
        rest.remove_prefix(start);
        if (rest.starts_with("--")) {
            const auto newline = rest.find('\n');
            // A line comment without a line feed runs to the end of the text, so nothing is left
            // and the result is empty.
            rest = newline == std::string_view::npos ? std::string_view() : rest.substr(newline + 1);
            continue;
        }
        if (rest.starts_with("/*")) {
            const auto close = rest.find("*/", 2);
            if (close == std::string_view::npos) break;
            rest.remove_prefix(close + 2);
            continue;
        }
        break;
    }
    return to_upper_unicode(rest);
}

std::string_view first_word(std::string_view upper_text) {
    std::size_t end = 0;
    while (end < upper_text.size() && !is_word_separator(upper_text[end])) ++end;
    // The view points into upper_text, so the caller must keep that string alive while using the
    // word. Empty text, or text with leading white space, gives an empty word.
    return upper_text.substr(0, end);
}

}  // namespace qdb
