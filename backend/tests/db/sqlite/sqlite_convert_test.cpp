/*
 * Checks how values cross between SQLite and JSON in both directions, and how a column's kind is
 * derived from its declared type. The first two tests call the conversion helpers directly, while
 * the others use the SqliteTest fixture to write rows and read them back through a query. The
 * column kind follows the declaration, but the JSON value follows what is actually stored, so the
 * two may disagree. Results are compared as dumped JSON text, which keeps 3 and 3.0 apart.
 */
#include <gtest/gtest.h>

#include "db/sqlite/sqlite_convert.hpp"
#include "sqlite_fixture.hpp"

namespace qdb {
namespace {

using test::SqliteTest;

TEST(SqliteColumnKind, FollowsTheDeclaredType) {
    struct Case {
        std::optional<std::string_view> declared;
        const char* kind;
    };
    // Apart from the date and boolean words, the type is searched for fragments in any case, so
    // "point" counts as INTEGER because it contains "int". A missing declaration and an
    // unrecognised one both give the kind NULL, which says nothing about the values in the column.
    const Case cases[] = {
        {std::nullopt, "NULL"},
        {"INT4", "INTEGER"},       {"int8", "INTEGER"},        {"BIGINT", "INTEGER"},
        {"Bool", "BOOLEAN"},       {"boolean", "BOOLEAN"},     {"DATE", "DATE"},
        {"time", "TIME"},          {"DateTime", "DATETIME"},   {"timestamp", "DATETIME"},
        {"VARCHAR(255)", "TEXT"},  {"clob", "TEXT"},           {"nText", "TEXT"},
        {"tinyblob", "BLOB"},      {"REAL", "REAL"},           {"FLOAT", "REAL"},
        {"double precision", "REAL"},
        // "int" is tested first, as in SQLite's own affinity rules.
        {"point", "INTEGER"},      {"floating point", "INTEGER"}, {"charint", "INTEGER"},
        // Exact words only for the date and boolean kinds.
        {"date time", "NULL"},     {"timestamp with time zone", "NULL"}, {"booleans", "NULL"},
        {"numeric", "NULL"},       {"decimal(10,2)", "NULL"},  {"json", "NULL"},
        {"uuid", "NULL"},          {"", "NULL"},
    };
    for (const auto& c : cases) {
        EXPECT_STREQ(sqlite_column_kind_name(sqlite_column_kind(c.declared)), c.kind)
            << (c.declared ? std::string(*c.declared) : "<none>");
    }
}

TEST(Utf8, AcceptsWellFormedTextOnly) {
    struct Case {
        std::string bytes;
        bool valid;
    };
    // A sequence cut off at the end makes the whole text invalid, however sound the part before it
    // is. Empty text is valid.
    const Case cases[] = {
        {"", true},
        {"plain", true},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", true},
        {"\xff", false},
        {"\xc3", false},              // cut short
        {"\xc0\xaf", false},          // overlong
        {"\xe0\x80\xaf", false},      // overlong
        {"\xed\xa0\x80", false},      // surrogate
        {"\xf4\x90\x80\x80", false},  // above U+10FFFF
        {"a\xe2\x82", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << testing::PrintToString(c.bytes);
}

// Values stored under each declared type and read back through a query.
TEST_F(SqliteTest, RowValuesConvertByStorageClass) {
    // The last column has no declared type and therefore no affinity, so it keeps a value in
    // whatever form it was inserted.
    exec("CREATE TABLE v (i INTEGER, r REAL, b BLOB, s TEXT, d NUMERIC, bo BOOLEAN, dt DATE, n)");
    struct Case {
        const char* column;
        const char* literal;
        const char* kind;
        const char* json;
    };
    // The literal is pasted into the INSERT as SQL, so column affinity applies before anything is
    // read: 3 in the REAL column comes back as 3.0. Blobs become X'..' strings with lower-case
    // digits. 9e999 overflows to infinity, which JSON has no number for, hence null. Bad bytes are
    // replaced one by one: 61 FF 62 C3 gives a, U+FFFD, b, U+FFFD.
    const Case cases[] = {
        {"i", "7", "INTEGER", "7"},
        {"i", "-9223372036854775808", "INTEGER", "-9223372036854775808"},
        {"r", "1.5", "REAL", "1.5"},
        {"r", "3", "REAL", "3.0"},  // REAL affinity stores a real
        {"b", "X'00FF'", "BLOB", "\"X'00ff'\""},
        {"b", "X''", "BLOB", "\"X''\""},
        {"b", "'hi'", "BLOB", "\"X'6869'\""},  // text in a blob column shows its bytes
        {"s", "'x'", "TEXT", "\"x\""},
        {"d", "2.5", "NULL", "2.5"},
        {"d", "'abc'", "NULL", "\"abc\""},
        {"bo", "1", "BOOLEAN", "1"},
        {"dt", "'2024-01-31'", "DATE", "\"2024-01-31\""},
        {"n", "X'0A'", "NULL", "\"X'0a'\""},
        // Present values that do not fit the column's kind keep a value.
        {"i", "1.5", "INTEGER", "1.5"},
        {"i", "'seven'", "INTEGER", "\"seven\""},
        {"s", "X'0aff'", "TEXT", "\"X'0aff'\""},
        {"b", "5", "BLOB", "5"},
        // What JSON cannot carry.
        {"r", "9e999", "REAL", "null"},
        // Text that is not UTF-8 is still a present value: U+FFFD per bad byte.
        {"s", "CAST(X'FF' AS TEXT)", "TEXT", "\"\xEF\xBF\xBD\""},
        {"s", "CAST(X'61FF62C3' AS TEXT)", "TEXT", "\"a\xEF\xBF\xBD" "b\xEF\xBF\xBD\""},
        {"n", "CAST(X'FF' AS TEXT)", "NULL", "\"\xEF\xBF\xBD\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.column) + " = " + c.literal);
        // Emptied before each case, so the single row read back is the one just inserted.
        exec("DELETE FROM v");
        exec(std::string("INSERT INTO v (") + c.column + ") VALUES (" + c.literal + ")");
        const QueryResult result = query(std::string("SELECT ") + c.column + " FROM v");
        // ASSERT rather than EXPECT, because the lines below index the first row and must not run
        // without one.
        ASSERT_EQ(result.rows.size(), 1u);
        EXPECT_EQ(result.columns.at(0).dataType, c.kind);
        EXPECT_EQ(dump_json(result.rows[0][0]), c.json);
    }

    // A row of defaults holds NULL in all eight columns, and NULL stays null whatever type was
    // declared, BLOB included.
    exec("DELETE FROM v; INSERT INTO v DEFAULT VALUES");
    EXPECT_EQ(dump_json(query("SELECT * FROM v").rows.at(0)),
              "[null,null,null,null,null,null,null,null]");
}

TEST_F(SqliteTest, ExpressionsHaveNoDeclaredType) {
    const QueryResult result = query("SELECT 1.5 AS v, X'01' AS blob, 'a' || 'b', 2 + 2");
    ASSERT_EQ(result.columns.size(), 4u);
    for (const ColumnInfo& c : result.columns) {
        EXPECT_EQ(c.dataType, "NULL");
        EXPECT_TRUE(c.isNullable);
        EXPECT_FALSE(c.isPrimaryKey);
    }
    EXPECT_EQ(result.columns[0].name, "v");
    // Without an alias the column is named after the text of the expression, spaces and quotes
    // included.
    EXPECT_EQ(result.columns[2].name, "'a' || 'b'");
    EXPECT_EQ(dump_json(result.rows.at(0)), R"([1.5,"X'01'","ab",4])");
    // Replacement of bad bytes does not depend on a table column: a computed text gets it too.
    EXPECT_EQ(dump_json(query("SELECT CAST(x'ff' AS TEXT)").rows.at(0)), "[\"\xEF\xBF\xBD\"]");
}

// What each JSON kind becomes when bound, seen through typeof() in a column
// without affinity.
TEST_F(SqliteTest, JsonValuesBindByKind) {
    exec("CREATE TABLE b (id INTEGER PRIMARY KEY, x)");
    struct Case {
        const char* json;
        const char* storage;
        const char* read_back;
    };
    // Whole numbers bind as integers while they fit 64 signed bits: 9223372036854775807 still
    // does, one more becomes a real and loses digits. A decimal point or exponent makes a real
    // even when the value is whole, as 1e2 shows. Booleans become 1 and 0, and arrays and objects
    // are stored as compact JSON text, without the spaces of the input.
    const Case cases[] = {
        {"null", "null", "null"},
        {"true", "integer", "1"},
        {"false", "integer", "0"},
        {"9223372036854775807", "integer", "9223372036854775807"},
        {"-9223372036854775808", "integer", "-9223372036854775808"},
        {"9223372036854775808", "real", "9.223372036854776e18"},
        {"18446744073709551615", "real", "1.8446744073709552e19"},
        {"1", "integer", "1"},
        {"1.0", "real", "1.0"},
        {"1e2", "real", "100.0"},
        {"\"42\"", "text", "\"42\""},
        {"\"\"", "text", "\"\""},
        {"[1,2]", "text", "\"[1,2]\""},
        {R"({ "a" : [1, 2], "b" : "é" })", "text", R"("{\"a\":[1,2],\"b\":\"é\"}")"},
    };
    int id = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        // A new id for each case picks out its own row, so the table need not be emptied in
        // between.
        ++id;
        driver->insert_row("", "b", Json{{"id", id}, {"x", Json::parse(c.json)}});
        const QueryResult r =
            query("SELECT typeof(x), x FROM b WHERE id = " + std::to_string(id));
        ASSERT_EQ(r.rows.size(), 1u);
        // The storage class is checked apart from the value, since "42" as text and 42 as an
        // integer are different results in SQLite.
        EXPECT_EQ(r.rows[0][0], c.storage);
        EXPECT_EQ(dump_json(r.rows[0][1]), c.read_back);
    }
}

}  // namespace
}  // namespace qdb
