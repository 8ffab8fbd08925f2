// Bound values, declarations, quoting and cell text forms, without a server.
#include <gtest/gtest.h>

#include "db/error.hpp"
#include "db/sqlserver/sqlserver_values.hpp"

namespace qdb::mssql {
namespace {

// Only DbError is turned into text; another exception type escapes and fails the test. When
// nothing is thrown the result is "no error", which matches none of the expected messages.
std::string invalid_text(const std::function<void()>& f) {
    try {
        f();
    } catch (const DbError& e) {
        return e.display();
    }
    return "no error";
}

TEST(SqlServerParams, JsonValuesBindAsTheirKindAndDeclareItsType) {
    struct Case {
        Json value;
        std::string_view declared;
        SqlServerParam bound;
    };
    // The smallest 64-bit integer is written as a subtraction because its digits without the sign
    // do not fit a long long. The largest unsigned value exceeds int64 and is bound as a double
    // instead, rounded to 2^64. A null still needs a declared type, and int is used for it.
    const Case cases[] = {
        {1, "bigint", std::int64_t{1}},
        {-9223372036854775807LL - 1, "bigint", std::int64_t{-9223372036854775807LL - 1}},
        {1.0, "float(53)", 1.0},
        {18446744073709551615ULL, "float(53)", 18446744073709551615.0},
        {true, "bit", true},
        {"x", "nvarchar(4000)", std::string("x")},
        {Json::parse(R"({"a":1})"), "nvarchar(4000)", std::string(R"({"a":1})")},
        {Json::parse(R"([1, "b", {"c": null}])"), "nvarchar(4000)",
         std::string(R"([1,"b",{"c":null}])")},
        {nullptr, "int", std::monostate{}},
        // Numbers no double holds go as their digits, which the server converts to the column's type.
        {parse_json_exact("12345678901234567890123456789012345678"), "nvarchar(4000)",
         std::string("12345678901234567890123456789012345678")},
        {parse_json_exact("-0.12345678901234567890123"), "nvarchar(4000)", std::string("-0.12345678901234567890123")},
    };
    for (const auto& c : cases) {
        // The declaration is derived from the bound value, not from the JSON, so both are checked
        // on the same parameter.
        const SqlServerParam p = json_to_sqlserver_param(c.value);
        EXPECT_EQ(p, c.bound) << c.value;
        EXPECT_EQ(param_type(p), c.declared) << c.value;
    }
}

// The limit counts UTF-8 bytes, not characters. The 2001 two-byte letters make 4002 bytes and so
// declare nvarchar(max), although they are far fewer than 4000 characters.
TEST(SqlServerParams, TextsPastFourThousandUtf8BytesDeclareMax) {
    EXPECT_EQ(param_type(std::string(4000, 'a')), "nvarchar(4000)");
    EXPECT_EQ(param_type(std::string(4001, 'a')), "nvarchar(max)");
    std::string two_byte;
    for (int i = 0; i < 2001; ++i) two_byte += "\xc3\xa9";  // é
    EXPECT_EQ(param_type(two_byte), "nvarchar(max)");
}

TEST(SqlServerParams, DeclarationListJoinsWithCommasAndNoBlank) {
    EXPECT_EQ(param_declarations({}), "");
    // Numbers start at 1 and follow the list position, which ties each declaration to the
    // placeholder of the same number in the statement.
    EXPECT_EQ(param_declarations({std::int64_t{1}, std::string("x"), 2.5, false}),
              "@P1 bigint,@P2 nvarchar(4000),@P3 float(53),@P4 bit");
}

// The first argument is used only for the wording of a refusal. A blank inside a name is allowed,
// while a dot is refused because it would read as a separator between name parts.
TEST(SqlServerQuoting, NamesAreCheckedThenBracketed) {
    EXPECT_EQ(sqlserver_quote_identifier("table", "order items"), "[order items]");
    EXPECT_EQ(sqlserver_quote_identifier("column", "a#$-_1"), "[a#$-_1]");
    EXPECT_EQ(sqlserver_quote_identifier("schema", "dbo"), "[dbo]");
    EXPECT_EQ(invalid_text([] { sqlserver_quote_identifier("table", "a]b"); }),
              "Invalid input: table name contains illegal character ']': a]b");
    EXPECT_EQ(invalid_text([] { sqlserver_quote_identifier("table", "a.b"); }),
              "Invalid input: table name contains illegal character '.': a.b");
    EXPECT_EQ(invalid_text([] { sqlserver_quote_identifier("database", ""); }),
              "Invalid input: database name is empty");
    EXPECT_EQ(invalid_text([] { sqlserver_quote_identifier("table", std::string(129, 'a')); }),
              "Invalid input: table name is too long (>128 chars)");
    // Names from the catalogue are bracketed unchecked, their "]" doubled.
    EXPECT_EQ(bracket("a]b"), "[a]]b]");
    // An opening bracket has no meaning inside a bracketed name, so only the closing one is
    // doubled.
    EXPECT_EQ(bracket("a[b"), "[a[b]");
}

TEST(SqlServerQuoting, UnicodeLiteralsDoubleTheirQuotes) {
    EXPECT_EQ(nvarchar_literal("0"), "N'0'");
    EXPECT_EQ(nvarchar_literal("it's"), "N'it''s'");
    // The leading quote is doubled, so the literal does not end there and the rest stays text up
    // to the final quote.
    EXPECT_EQ(nvarchar_literal("'); DROP TABLE t; --"), "N'''); DROP TABLE t; --'");
    EXPECT_EQ(nvarchar_literal(""), "N''");
}

TEST(SqlServerCells, DatesCountFrom1900BothWays) {
    struct Case {
        std::int64_t days;
        const char* text;
    };
    // Day 0 is the first of January 1900, and negative counts go back from it. For 2024 the sum is
    // 124 years of 365 days plus 30 leap days, 45290. The year 1900 has no leap day but 2000 does,
    // which 36583 checks.
    const Case cases[] = {
        {0, "1900-01-01"},     {-1, "1899-12-31"},   {-693595, "0001-01-01"},
        {2958463, "9999-12-31"}, {45290, "2024-01-01"}, {36583, "2000-02-29"},
    };
    for (const auto& c : cases) {
        std::string out;
        append_date(out, c.days);
        EXPECT_EQ(out, c.text) << c.days;
    }
}

// The input is nanoseconds since midnight. The fraction is cut to three, six or nine digits, the
// shortest that loses nothing, and is left out when zero: half a second gives .500, while 100 ns
// needs all nine digits.
TEST(SqlServerCells, TimesCarryTheShortestExactFraction) {
    struct Case {
        std::int64_t ns;
        const char* text;
    };
    const Case cases[] = {
        {12LL * 3600 * 1'000'000'000, "12:00:00"},
        {12LL * 3600 * 1'000'000'000 + 100, "12:00:00.000000100"},
        {500'000'000, "00:00:00.500"},
        {1'000, "00:00:00.000001"},
        {86399LL * 1'000'000'000 + 999'999'900, "23:59:59.999999900"},
        // One datetime tick, 1/300 s: nine digits.
        {1'000'000'000 / 300, "00:00:00.003333333"},
    };
    for (const auto& c : cases) {
        std::string out;
        append_time(out, c.ns);
        EXPECT_EQ(out, c.text) << c.ns;
    }
}

TEST(SqlServerCells, OffsetsAndGuids) {
    // The functions append to the string and do not clear it, so three offsets can be gathered in
    // one.
    std::string out;
    append_offset(out, 120);
    out += ' ';
    // Offsets are in minutes. The sign is written once and the hours and minutes come from the
    // absolute value: 330 is 5 times 60 plus 30, giving -05:30.
    append_offset(out, -330);
    out += ' ';
    append_offset(out, 0);
    EXPECT_EQ(out, "+02:00 -05:30 +00:00");

    // The first three groups of a GUID arrive with their lowest byte first and are reversed for
    // display; the last eight bytes keep their order.
    const unsigned char wire[16] = {0xff, 0x19, 0x96, 0x6f, 0x86, 0x8b, 0x11, 0xd0,
                                    0xb4, 0x2d, 0x00, 0xc0, 0x4f, 0xc9, 0x64, 0xff};
    std::string guid;
    append_guid(guid, wire);
    EXPECT_EQ(guid, "6F9619FF-8B86-D011-B42D-00C04FC964FF");
}

}  // namespace
}  // namespace qdb::mssql
