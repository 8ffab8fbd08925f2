#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/records.hpp"

namespace qdb {

enum class FilterOperator { Eq, Neq, Gt, Gte, Lt, Lte, Like, NotLike, IsNull, IsNotNull };

const char* filter_operator_sql(FilterOperator op);

// Placeholders of the three families: "?", "$1", "@P1".
enum class PlaceholderStyle { Question, Dollar, AtP };

struct WhereClause {
    std::string clause;               // "" or " WHERE ..." with its leading blank
    std::vector<std::string> values;  // bound in placeholder order
};

// Base type words each family accepts in DDL.
extern const std::vector<std::string_view> kMySqlDataTypes;
extern const std::vector<std::string_view> kSqliteDataTypes;
extern const std::vector<std::string_view> kPostgresDataTypes;
extern const std::vector<std::string_view> kSqlServerDataTypes;

std::string escape_identifier(std::string_view name, char close);
std::string quote_identifier(std::string_view name, char open, char close);

// Throw DbError (InvalidInput) with the fixed texts.
void validate_identifier(std::string_view name, std::string_view kind);
void validate_data_type(std::string_view data_type, std::span<const std::string_view> allow_list);
// A client library that reads a text up to its first NUL byte would send it
// cut short, so such texts are refused before they reach one: a name that
// travels as a value (not through validate_identifier) with that function's
// text, any other text as "{what} contains illegal character '\0'".
void refuse_nul_in_name(std::string_view name, std::string_view kind);
void refuse_nul(std::string_view text, std::string_view what);
FilterOperator parse_filter_operator(std::string_view text);
// The argument refusals the SQL drivers' row edits share, before any statement.
void check_insert_data(const Json& data);
void check_update_objects(const Json& primary_key, const Json& data);
void check_delete_key(const Json& primary_key);

// `qualifier` goes before each quoted column ("\"t\"." in SQLite, where an
// unqualified unknown name in double quotes would be read as a string).
// `spell`, when set, writes the comparison operators (all but IS NULL and
// IS NOT NULL) of a column, in place of their plain symbols.
using OperatorSpelling = std::function<std::string(std::string_view column, FilterOperator op)>;
WhereClause build_where_clause(const std::vector<FilterCondition>& filters, char open, char close,
                               PlaceholderStyle style, std::string_view qualifier = {},
                               const OperatorSpelling& spell = {});

void bytes_to_hex(std::span<const unsigned char> bytes, std::string& out);

// Callers pass the statement upper-cased and ask only for WITH statements.
bool contains_write_keyword(std::string_view upper_text);
bool contains_write_keyword_mysql(std::string_view upper_text);

// Statement classification shared by the SQL drivers: the text after leading
// white space and comments, fully upper-cased (Unicode), and its first word
// (up to blank, tab, line feed, form feed or carriage return).
std::string upper_after_leading_comments(std::string_view sql);
std::string_view first_word(std::string_view upper_text);

// Unicode helpers (ICU) used by the checks above and by the drivers.
std::string to_upper_unicode(std::string_view text);
std::string_view trim_unicode_whitespace(std::string_view text);

}  // namespace qdb
