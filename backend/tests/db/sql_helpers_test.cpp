/*
 * Fixes the exact output of the SQL text helpers: quoting and validating identifiers and types,
 * building WHERE clauses, hex output and classifying statements. Validators are run through
 * refusal(), which turns a thrown DbError into its message, so a table row can state acceptance as
 * an empty string and rejection as the full text. The WHERE tests compare the clause and the bound
 * values separately, since placeholders and values must stay in step. The helpers are called
 * directly, with no database involved.
 */
#include <gtest/gtest.h>

#include "db/error.hpp"
#include "db/sql_helpers.hpp"

namespace qdb {
namespace {

// The InvalidInput message of a call, or "" when it passed.
template <class Fn>
std::string refusal(Fn&& fn) {
    // A call that passes falls through to the empty return. An exception of another type is not
    // caught here and fails the test that made the call.
    try {
        fn();
    } catch (const DbError& e) {
        EXPECT_EQ(e.kind(), DbError::Kind::InvalidInput);
        return e.message();
    }
    return "";
}

// Inside a quoted name just the closing character can end it, so that is the one doubled: with
// brackets a]b becomes [a]]b], but a[b keeps its single bracket. Where both quotes are the same
// character, as with the backtick, that character is doubled.
TEST(QuoteIdentifier, DoublesOnlyTheClosingCharacter) {
    EXPECT_EQ(quote_identifier("a`b", '`', '`'), "`a``b`");
    EXPECT_EQ(quote_identifier("a]b", '[', ']'), "[a]]b]");
    EXPECT_EQ(quote_identifier("a[b", '[', ']'), "[a[b]");
    EXPECT_EQ(quote_identifier("say \"hi\"", '"', '"'), "\"say \"\"hi\"\"\"");
    EXPECT_EQ(quote_identifier("café", '"', '"'), "\"café\"");
}

TEST(ValidateIdentifier, Cases) {
    struct Case {
        std::string name;
        std::string expected;
    };
    // The limit of 128 counts bytes, although the message says chars: 43 euro signs take 3 bytes
    // each, 129 in all, and are refused. Letters outside ASCII pass, but a combining accent or a
    // no-break space does not, and is shown by its code point. The last literal is split in two
    // because a "b" directly after \xA0 would be read as part of the hex escape.
    const std::vector<Case> cases = {
        {"order items", ""},
        {"café", ""},
        {"#temp", ""},
        {"$x", ""},
        {"a-b", ""},
        {"表格_1", ""},
        {"Ⅻ", ""},
        {std::string(128, 'a'), ""},
        {"", "table name is empty"},
        {std::string(129, 'a'), "table name is too long (>128 chars)"},
        {[] { std::string s; for (int i = 0; i < 43; ++i) s += "€"; return s; }(),
         "table name is too long (>128 chars)"},
        {"a.b", "table name contains illegal character '.': a.b"},
        {"a;b", "table name contains illegal character ';': a;b"},
        {"it's", "table name contains illegal character '\\'': it's"},
        {"a\"b", "table name contains illegal character '\"': a\"b"},
        {"a\tb", "table name contains illegal character '\\t': a\tb"},
        {"e\xCC\x81", "table name contains illegal character '\\u{301}': e\xCC\x81"},
        {"a\xC2\xA0" "b", "table name contains illegal character '\\u{a0}': a\xC2\xA0" "b"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(refusal([&] { validate_identifier(c.name, "table"); }), c.expected) << c.name;
}

// Names that travel as values are refused only for a NUL, with the text
// validate_identifier gives for it.
TEST(RefuseNul, NamesAndOtherTexts) {
    using namespace std::string_literals;
    const std::string name = "t\0x"s;
    // Both checks must word a NUL refusal identically, so a caller sees the same error whichever
    // way the name travels.
    EXPECT_EQ(refusal([&] { refuse_nul_in_name(name, "table"); }),
              refusal([&] { validate_identifier(name, "table"); }));
    EXPECT_EQ(refusal([&] { refuse_nul_in_name(name, "table"); }),
              "table name contains illegal character '\\0': "s + name);
    // Dots, semicolons and quotes pass here, though validate_identifier refuses them, because a
    // bound value is never parsed as SQL.
    EXPECT_EQ(refusal([] { refuse_nul_in_name("t.x; \"y\"", "table"); }), "");
    // This variant leaves the offending text out of its message, unlike refuse_nul_in_name, which
    // appends the name.
    EXPECT_EQ(refusal([] { refuse_nul("\0"s, "default value"); }),
              "default value contains illegal character '\\0'");
    EXPECT_EQ(refusal([] { refuse_nul("a b", "default value"); }), "");
}

TEST(ValidateDataType, Cases) {
    struct Case {
        std::string type;
        // A view that owns nothing, so the type list it refers to must outlive the case. Here they
        // are the named per-driver lists.
        std::span<const std::string_view> list;
        std::string expected;
    };
    // The type is trimmed, and the word before the bracket is looked up without regard to case.
    // "(INT)" has nothing before its bracket, hence the two spaces in its message. Illegal
    // characters are reported ahead of the allowlist and of stray words, and the first stray word
    // is the one named: "INT , DROP COLUMN x" stops at the comma. Words are reported in upper
    // case, so abc comes back as ABC. A modifier must be complete: TIMESTAMP WITH is refused at
    // WITH.
    const std::vector<Case> cases = {
        {"  varchar(255) ", kMySqlDataTypes, ""},
        {"DECIMAL(10, 2)", kMySqlDataTypes, ""},
        {"DECIMAL(10, 2)", kSqliteDataTypes, ""},
        {"DECIMAL(10, 2)", kPostgresDataTypes, ""},
        {"DECIMAL(10, 2)", kSqlServerDataTypes, ""},
        {"double precision", kPostgresDataTypes, ""},
        {"int unsigned", kMySqlDataTypes, ""},
        {"int(11) unsigned zerofill", kMySqlDataTypes, ""},
        {"TIMESTAMP WITH TIME ZONE", kPostgresDataTypes, ""},
        {"timestamp(3) without time zone", kPostgresDataTypes, ""},
        {"character varying(20)", kPostgresDataTypes, ""},
        {"nvarchar(max)", kSqlServerDataTypes, ""},
        {"", kMySqlDataTypes, "data_type is empty"},
        {" \t ", kMySqlDataTypes, "data_type is empty"},
        {std::string(65, 'A'), kMySqlDataTypes, "data_type is too long (>64 chars)"},
        {"VARCHAR2(10)", kMySqlDataTypes, "data_type VARCHAR2 is not in the allowlist for this driver"},
        {"(INT)", kMySqlDataTypes, "data_type  is not in the allowlist for this driver"},
        {"INT[]", kPostgresDataTypes, "data_type contains illegal character '['"},
        {"ENUM('a','b')", kMySqlDataTypes, "data_type contains illegal character '\\''"},
        {"INT\nX", kMySqlDataTypes, "data_type contains illegal character '\\n'"},
        // Anything beyond modifiers and one list of numbers would reach the DDL as SQL.
        {"INT , DROP COLUMN x", kMySqlDataTypes, "data_type contains unexpected word ,"},
        {"INT DROP TABLE users SELECT 1", kSqlServerDataTypes,
         "data_type contains unexpected word DROP"},
        {"VARCHAR(10)(20)", kMySqlDataTypes, "data_type contains unexpected word ("},
        {"VARCHAR(abc)", kMySqlDataTypes, "data_type contains unexpected word ABC"},
        {"TIMESTAMP WITH", kPostgresDataTypes, "data_type contains unexpected word WITH"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(refusal([&] { validate_data_type(c.type, c.list); }), c.expected) << c.type;
}

TEST(ParseFilterOperator, ExactTextsOnly) {
    EXPECT_EQ(parse_filter_operator("not_like"), FilterOperator::NotLike);
    // Case matters for operators, unlike for data types or the joining words of a filter.
    EXPECT_EQ(refusal([] { parse_filter_operator("EQ"); }), "Unknown filter operator: EQ");
    EXPECT_EQ(refusal([] { parse_filter_operator("Like"); }), "Unknown filter operator: Like");
}

TEST(BuildWhereClause, StylesJoiningAndValues) {
    // No filters give an empty clause without the WHERE keyword, so the result can be appended to
    // a query as it is.
    EXPECT_EQ(build_where_clause({}, '"', '"', PlaceholderStyle::Dollar).clause, "");

    // The joining word of the first condition is ignored, as nothing stands before it, and an
    // unknown one such as "xor" becomes AND. IS NULL takes neither a placeholder nor a value, so
    // city gets number 2 although it is the third condition.
    const std::vector<FilterCondition> filters = {
        {"and", "age", "gte", "18"},
        {"OR", "name", "is_null", std::nullopt},
        {"xor", "city", "eq", "Rome"},
    };
    const auto ss = build_where_clause(filters, '[', ']', PlaceholderStyle::AtP);
    EXPECT_EQ(ss.clause, " WHERE [age] >= @P1 OR [name] IS NULL AND [city] = @P2");
    EXPECT_EQ(ss.values, (std::vector<std::string>{"18", "Rome"}));
    EXPECT_EQ(build_where_clause(filters, '"', '"', PlaceholderStyle::Dollar).clause,
              " WHERE \"age\" >= $1 OR \"name\" IS NULL AND \"city\" = $2");
    // Question marks carry no number, so the values must be bound in the order in which the
    // placeholders appear.
    EXPECT_EQ(build_where_clause(filters, '`', '`', PlaceholderStyle::Question).clause,
              " WHERE `age` >= ? OR `name` IS NULL AND `city` = ?");
    // The optional prefix is put before the quoted column unchanged, so the caller has to quote it
    // beforehand.
    EXPECT_EQ(build_where_clause(filters, '"', '"', PlaceholderStyle::Question, "\"t\".").clause,
              " WHERE \"t\".\"age\" >= ? OR \"t\".\"name\" IS NULL AND \"t\".\"city\" = ?");

    // The joining word is matched in any case but not trimmed: "oR" gives OR, while " or" falls
    // back to AND. A missing value for an operator that needs one is bound as an empty string, and
    // LIKE wildcards pass through unescaped.
    const auto logic = build_where_clause(
        {{"", "a", "eq", "1"}, {"oR", "b", "like", "%x_"}, {" or", "c", "neq", std::nullopt}}, '"',
        '"', PlaceholderStyle::Dollar);
    EXPECT_EQ(logic.clause, " WHERE \"a\" = $1 OR \"b\" LIKE $2 AND \"c\" != $3");
    EXPECT_EQ(logic.values, (std::vector<std::string>{"1", "%x_", ""}));
}

TEST(BuildWhereClause, ColumnCheckedBeforeOperator) {
    // The second filter has both a bad column and a bad operator, and the column is the one
    // reported. The valid filter before it does not save the call: one bad condition refuses the
    // whole clause.
    EXPECT_EQ(refusal([] {
                  build_where_clause({{"and", "a", "eq", "1"}, {"and", "b.c", "between", "1"}},
                                     '"', '"', PlaceholderStyle::Dollar);
              }),
              "filter column name contains illegal character '.': b.c");
    EXPECT_EQ(refusal([] {
                  build_where_clause({{"and", "b", "between", "1"}}, '"', '"',
                                     PlaceholderStyle::Dollar);
              }),
              "Unknown filter operator: between");
}

TEST(BytesToHex, AppendsLowerCase) {
    // Existing content must survive, since the function appends. Each byte gives two digits, so 10
    // becomes 0a and not a.
    std::string out = "0x";
    const unsigned char bytes[] = {0, 10, 255};
    bytes_to_hex(bytes, out);
    EXPECT_EQ(out, "0x000aff");
}

TEST(WriteKeyword, LooksAtTheLast64WordsOnly) {
    EXPECT_TRUE(contains_write_keyword("WITH X AS (SELECT 1) DELETE FROM T"));
    // Words are split at whitespace and compared whole, so "DELETE;" with its semicolon is not the
    // keyword DELETE.
    EXPECT_FALSE(contains_write_keyword("WITH X AS (SELECT 1) DELETE; "));
    // REPLACE counts as a write in the MySQL variant alone.
    EXPECT_FALSE(contains_write_keyword("WITH X AS (SELECT 1) REPLACE INTO T"));
    EXPECT_TRUE(contains_write_keyword_mysql("WITH X AS (SELECT 1) REPLACE INTO T"));
    // Sixty-four words follow DELETE, which makes it the 65th from the end and just out of reach.
    std::string text = "WITH X AS (SELECT 1) DELETE";
    for (int i = 0; i < 64; ++i) text += " W";
    EXPECT_FALSE(contains_write_keyword(text));
    // With 63 words after it, UPDATE is the 64th from the end and still seen. Tabs separate words
    // here as spaces do.
    text = "WITH UPDATE";
    for (int i = 0; i < 63; ++i) text += "\tW";
    EXPECT_TRUE(contains_write_keyword(text));
    // A vertical tab does not separate words, so this is one long word.
    EXPECT_FALSE(contains_write_keyword("WITH\vDELETE"));
}

TEST(StatementClassification, CommentsAndFirstWord) {
    struct Case {
        std::string sql;
        std::string first;
    };
    // Leading whitespace and closed comments are skipped, but an unclosed block comment is left in
    // place and its opening becomes the first word. The word ends at whitespace and not at a
    // bracket, so SELECT(1) stays whole. Upper-casing follows Unicode and can lengthen the text: ß
    // becomes SS. A leading em space is dropped, yet a vertical tab inside the text does not end a
    // word.
    const std::vector<Case> cases = {
        {"  -- note\n/* block */ select 1", "SELECT"},
        {"/* unclosed select 1", "/*"},
        {"-- only a comment", ""},
        {"SELECT(1)", "SELECT(1)"},
        {"\xE2\x80\x83with t as (select 1) select * from t", "WITH"},
        {"straße x", "STRASSE"},
        {"select\vx", "SELECT\vX"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(first_word(upper_after_leading_comments(c.sql)), c.first) << c.sql;
}

}  // namespace
}  // namespace qdb
