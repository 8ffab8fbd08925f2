// Type names and values of MySQL result columns: the name rules with
// synthetic column descriptions, then every kind of value through a real
// server.

#include <gtest/gtest.h>

#include "db/mysql/mysql_convert.hpp"
#include "mysql_test_support.hpp"

namespace qdb {
namespace {

using mysql::Field;

// The cases pair these two text collations with charset 63, MySQL's binary charset, which the
// server also reports for numeric columns. Charset, not the flags, is what separates VARCHAR from
// VARBINARY and TEXT from BLOB below.
constexpr unsigned kUtf8 = 45;  // utf8mb4_general_ci
constexpr unsigned kUtf8Bin = 46;

// One row holds the four column properties the name depends on and the name they must give
// together.
struct NameCase {
    enum_field_types type;
    unsigned flags;
    // Decides between names for TINYINT: length 1 gives BOOLEAN, signed or unsigned, while 3 and 4
    // keep the integer name.
    unsigned long length;
    unsigned charset;
    const char* name;
};

TEST(MySqlTypeNames, FollowCodeFlagsLengthAndCharset) {
    // Neighbouring rows mostly differ in one property, so a failure points at the rule that broke.
    // UNSIGNED_FLAG adds a suffix to TINYINT and BIGINT but not to BOOLEAN or YEAR, and SET_FLAG
    // leaves a string column as CHAR where ENUM_FLAG renames it.
    const NameCase cases[] = {
        {MYSQL_TYPE_NEWDECIMAL, 0, 12, 63, "DECIMAL"},
        {MYSQL_TYPE_TINY, 0, 1, 63, "BOOLEAN"},
        {MYSQL_TYPE_TINY, UNSIGNED_FLAG, 1, 63, "BOOLEAN"},
        {MYSQL_TYPE_TINY, UNSIGNED_FLAG, 3, 63, "TINYINT UNSIGNED"},
        {MYSQL_TYPE_TINY, 0, 4, 63, "TINYINT"},
        {MYSQL_TYPE_LONGLONG, UNSIGNED_FLAG, 20, 63, "BIGINT UNSIGNED"},
        {MYSQL_TYPE_INT24, 0, 9, 63, "MEDIUMINT"},
        {MYSQL_TYPE_VAR_STRING, BINARY_FLAG, 40, 63, "VARBINARY"},
        // The binary flag alone (a _bin collation) leaves a column text.
        {MYSQL_TYPE_VAR_STRING, BINARY_FLAG, 40, kUtf8Bin, "VARCHAR"},
        {MYSQL_TYPE_BLOB, BINARY_FLAG, 65535, 63, "BLOB"},
        {MYSQL_TYPE_BLOB, BINARY_FLAG, 65535, kUtf8Bin, "TEXT"},
        {MYSQL_TYPE_LONG_BLOB, 0, 0, kUtf8, "LONGTEXT"},
        {MYSQL_TYPE_STRING, BINARY_FLAG, 2, 63, "BINARY"},
        {MYSQL_TYPE_STRING, ENUM_FLAG, 1, kUtf8, "ENUM"},
        {MYSQL_TYPE_STRING, SET_FLAG, 3, kUtf8, "CHAR"},
        {MYSQL_TYPE_JSON, BINARY_FLAG, 0, 63, "JSON"},
        {MYSQL_TYPE_YEAR, UNSIGNED_FLAG | ZEROFILL_FLAG, 4, 63, "YEAR"},
        {MYSQL_TYPE_GEOMETRY, BINARY_FLAG, 0, 63, "GEOMETRY"},
        {MYSQL_TYPE_NULL, 0, 0, 63, "NULL"},
    };
    for (const NameCase& c : cases) {
        Field f;
        f.type = c.type;
        f.flags = c.flags;
        f.length = c.length;
        f.charsetnr = c.charset;
        // All rows share this one check, so the message carries type and flags to tell which row
        // failed.
        EXPECT_EQ(mysql::column_type_name(f), c.name) << "type " << c.type << " flags " << c.flags;
    }
}

TEST(MySqlValues, JsonColumnsParseAndBadTextGivesNull) {
    Field f;
    f.type = MYSQL_TYPE_JSON;
    f.charsetnr = 63;
    // The reader is chosen once from the column's description and then serves each cell of that
    // column.
    const auto reader = mysql::reader_for(f);
    mysql::Cell cell;
    // With this false, every null in the expected text comes from the JSON reader and none from an
    // SQL NULL.
    cell.is_null = false;
    RowSet rows;
    rows.begin_row();
    // In order: valid JSON, the valid JSON literal null, and two texts that break off or fail to
    // parse.
    for (const char* text : {R"({"b": [1, 2.50], "a": null})", "null", "{oops", "[1,"}) {
        cell.bytes = text;
        mysql::write_cell(cell, reader, rows);
    }
    rows.end_row();
    // Members keep their order, b before a, and 2.50 is rewritten as 2.5. Bad text still fills its
    // cell with one null and leaves no partial output such as "[1,", so later cells would keep
    // their positions.
    EXPECT_EQ(rows.text(), R"([{"b":[1,2.5],"a":null},null,null,null])");
}

using test::MySqlServerTest;

struct ValueCase {
    // Pasted into CREATE TABLE as it stands, so it may carry a clause such as COLLATE.
    const char* sql_type;
    // An SQL expression pasted into the INSERT unescaped: strings bring their own quotes, and
    // calls such as REPEAT run on the server.
    const char* literal;
    const char* type_name;
    // Includes JSON's quotes, which tell a string from a number: DECIMAL 12.5 is expected as the
    // string "12.50", DOUBLE 0.1 as a bare number.
    std::string json;  // as dumped
};

// One table, one column per case; read back through get_rows and
// execute_query, which must agree.
class MySqlConversion : public MySqlServerTest {};

TEST_F(MySqlConversion, EveryKindOfValue) {
    // Values the program cannot show come out as null: zero dates, times below zero or past
    // 23:59:59, and 200 in a BOOLEAN column. FLOAT 0.1 shows the digits of the stored
    // single-precision value widened to double. BIT(8) b'10000001' reads as 128 + 1 = 129.
    const ValueCase cases[] = {
        {"TINYINT(1)", "1", "BOOLEAN", "true"},
        {"BOOL", "0", "BOOLEAN", "false"},
        {"TINYINT(1) UNSIGNED", "200", "BOOLEAN", "null"},
        {"TINYINT", "-128", "TINYINT", "-128"},
        {"TINYINT UNSIGNED", "255", "TINYINT UNSIGNED", "255"},
        {"SMALLINT", "-32768", "SMALLINT", "-32768"},
        {"SMALLINT UNSIGNED", "65535", "SMALLINT UNSIGNED", "65535"},
        {"MEDIUMINT", "-8388608", "MEDIUMINT", "-8388608"},
        {"MEDIUMINT UNSIGNED", "16777215", "MEDIUMINT UNSIGNED", "16777215"},
        {"INT", "-2147483648", "INT", "-2147483648"},
        {"INT UNSIGNED", "4294967295", "INT UNSIGNED", "4294967295"},
        {"BIGINT", "-9223372036854775808", "BIGINT", "-9223372036854775808"},
        {"BIGINT UNSIGNED", "18446744073709551615", "BIGINT UNSIGNED", "18446744073709551615"},
        {"INT", "NULL", "INT", "null"},
        {"FLOAT", "0.1", "FLOAT", "0.10000000149011612"},
        {"FLOAT", "1.5", "FLOAT", "1.5"},
        {"DOUBLE", "0.1", "DOUBLE", "0.1"},
        {"DOUBLE", "-1e300", "DOUBLE", "-1e300"},
        {"DECIMAL(10,2)", "12.5", "DECIMAL", R"("12.50")"},
        {"DECIMAL(10,2)", "-0.5", "DECIMAL", R"("-0.50")"},
        {"DECIMAL(38,28)", "1234567890.1234567890123456789012345678", "DECIMAL",
         R"("1234567890.1234567890123456789012345678")"},
        {"DATE", "'2024-01-02'", "DATE", R"("2024-01-02")"},
        {"DATE", "'0000-00-00'", "DATE", "null"},
        {"DATETIME(3)", "'2024-01-02 03:04:05.123'", "DATETIME", R"("2024-01-02 03:04:05.123")"},
        {"DATETIME(6)", "'2024-01-02 03:04:05.000120'", "DATETIME",
         R"("2024-01-02 03:04:05.000120")"},
        {"DATETIME", "'2024-01-02 03:04:05'", "DATETIME", R"("2024-01-02 03:04:05")"},
        {"DATETIME", "'0000-00-00 00:00:00'", "DATETIME", "null"},
        {"TIMESTAMP(6)", "'2024-01-02 03:04:05.000120'", "TIMESTAMP",
         R"("2024-01-02T03:04:05.000120+00:00")"},
        {"TIMESTAMP", "'0000-00-00 00:00:00'", "TIMESTAMP", "null"},
        {"TIME", "'25:00:00'", "TIME", "null"},
        {"TIME", "'-01:00:00'", "TIME", "null"},
        {"TIME(3)", "'23:59:59.5'", "TIME", R"("23:59:59.500")"},
        {"TIME", "'00:00:00'", "TIME", R"("00:00:00")"},
        {"YEAR", "2024", "YEAR", "2024"},
        {"BIT(8)", "b'10000001'", "BIT", "129"},
        {"BIT(64)", "18446744073709551615", "BIT", "18446744073709551615"},
        {"CHAR(3)", "'abc'", "CHAR", R"("abc")"},
        {"VARCHAR(10)", "'Ünï ✓'", "VARCHAR", R"("Ünï ✓")"},
        {"VARCHAR(10) COLLATE utf8mb4_bin", "'Ünï'", "VARCHAR", R"("Ünï")"},
        {"TEXT", "'hello'", "TEXT", R"("hello")"},
        // Longer than the first fetch buffer.
        {"LONGTEXT", "REPEAT('x', 3000)", "TEXT", '"' + std::string(3000, 'x') + '"'},
        {"JSON", R"('{"a": [1, 2]}')", "TEXT", R"("{\"a\": [1, 2]}")"},
        {"VARBINARY(4)", "x'00ff'", "VARBINARY", R"("0x00ff")"},
        {"VARBINARY(4)", "''", "VARBINARY", R"("0x")"},
        {"BINARY(2)", "x'0102'", "BINARY", R"("0x0102")"},
        {"BLOB", "x'ff'", "BLOB", R"("0xff")"},
        {"ENUM('x','y')", "'y'", "ENUM", R"("y")"},
        {"SET('a','b')", "'a,b'", "CHAR", R"("a,b")"},
        {"POINT", "ST_GeomFromText('POINT(1 2)')", "GEOMETRY",
         R"("0x000000000101000000000000000000f03f0000000000000040")"},
    };
    std::string create = "CREATE TABLE t (id INT PRIMARY KEY";
    std::string insert = "INSERT INTO t VALUES (1";
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        // Naming columns by index lets cases repeat a type; case 0 adds ", c0 TINYINT(1) NULL".
        // The explicit NULL matters for TIMESTAMP, which some server settings otherwise make NOT
        // NULL with an automatic default.
        create += ", c" + std::to_string(i) + " " + cases[i].sql_type + " NULL";
        insert += std::string(", ") + cases[i].literal;
    }
    db().sql(create + ")");
    // One INSERT carries every literal, so a single value the server rejects, such as a zero date
    // under a strict sql_mode, loses the row for all cases.
    db().sql(insert + ")");

    const QueryResult paged = driver().get_rows(db().name(), "t", 100, 0, {});
    const QueryResult queried = db().sql("SELECT * FROM t");
    ASSERT_EQ(paged.rows.size(), 1u);
    // The extra column is id. This and the row count are assertions because the loop below indexes
    // by position.
    ASSERT_EQ(paged.columns.size(), std::size(cases) + 1);
    // Comparing the whole row here lets the loop check values on the paged result alone.
    EXPECT_EQ(dump_json(paged.rows[0]), dump_json(queried.rows[0]));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(std::string(cases[i].sql_type) + " " + cases[i].literal);
        // Adding 1 skips id: case 0 sits in column 1.
        EXPECT_EQ(paged.columns[i + 1].dataType, cases[i].type_name);
        EXPECT_EQ(queried.columns[i + 1].dataType, cases[i].type_name);
        EXPECT_EQ(dump_json(paged.rows[0][i + 1]), cases[i].json);
    }
}

}  // namespace
}  // namespace qdb
