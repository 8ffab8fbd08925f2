// Values and type names of result columns, read back from the real server.
#include <cstdio>
#include <cstdlib>

#include "postgres_fixture.hpp"

namespace qdb::test {
namespace {

struct ValueCase {
    const char* expression;
    Json expected;
    const char* type_name;
};

class PgConvertTest : public PgTest {};

TEST_F(PgConvertTest, EachTypeReadsAsItsJsonValueAndName) {
    run("CREATE TYPE mood AS ENUM ('happy', 'sad')");
    const ValueCase cases[] = {
        {"1::int2", 1, "INT2"},
        {"(-2147483648)::int4", -2147483648LL, "INT4"},
        {"9223372036854775807::int8", 9223372036854775807LL, "INT8"},
        {"42::oid", 42, "OID"},
        {"true", true, "BOOL"},
        {"false", false, "BOOL"},
        {"0.1::real", 0.10000000149011612, "FLOAT4"},
        {"'Infinity'::real", nullptr, "FLOAT4"},
        {"1.5::float8", 1.5, "FLOAT8"},
        {"'NaN'::float8", nullptr, "FLOAT8"},
        {"12.5::numeric(10,2)", "12.50", "NUMERIC"},
        {"-0.001::numeric", "-0.001", "NUMERIC"},
        // Beyond what a 96-bit decimal holds: still the server's digits.
        {"123456789012345678901234567890.5::numeric", "123456789012345678901234567890.5", "NUMERIC"},
        {"1e-30::numeric", "0.000000000000000000000000000001", "NUMERIC"},
        {"'NaN'::numeric", "NaN", "NUMERIC"},
        {R"('{"b": [1, 2], "a": null}'::jsonb)", Json::parse(R"({"a":null,"b":[1,2]})"), "JSONB"},
        {R"('{"b": 1, "a": "x"}'::json)", Json::parse(R"({"b":1,"a":"x"})"), "JSON"},
        {R"('{"n": [1.50, -0, 18446744073709551615], "s": "\u00e9\n"}'::jsonb)",
         Json::parse(R"({"n":[1.5,0,18446744073709551615],"s":"\u00e9\n"})"), "JSONB"},
        {R"('{"a": 1, "a": 2}'::json)", Json::parse(R"({"a":2})"), "JSON"},
        {"'A0EEBC99-9C0B-4EF8-BB6D-6BB9BD380A11'::uuid", "a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11", "UUID"},
        {"'\\x00ff'::bytea", "\\x00ff", "BYTEA"},
        {"''::bytea", "\\x", "BYTEA"},
        {"'2024-01-02'::date", "2024-01-02", "DATE"},
        {"'03:04:05'::time", "03:04:05", "TIME"},
        {"'03:04:05.5'::time", "03:04:05.500", "TIME"},
        {"'03:04:05.1234'::time", "03:04:05.123400", "TIME"},
        {"'03:04:05.123456'::time", "03:04:05.123456", "TIME"},
        {"'03:04:05.25+02'::timetz", "03:04:05.250", "TIMETZ"},
        {"'2024-01-02 03:04:05'::timestamp", "2024-01-02 03:04:05", "TIMESTAMP"},
        {"'2024-01-02 03:04:05.000001'::timestamp", "2024-01-02 03:04:05.000001", "TIMESTAMP"},
        {"'infinity'::timestamp", "infinity", "TIMESTAMP"},
        {"'2024-01-02 03:04:05.5+02'::timestamptz", "2024-01-02T01:04:05.500+00:00", "TIMESTAMPTZ"},
        {"'text'::text", "text", "TEXT"},
        {"''::text", "", "TEXT"},
        {"'v'::varchar(5)", "v", "VARCHAR"},
        {"'c'::char(3)", "c  ", "CHAR"},
        {"'n'::name", "n", "NAME"},
        {"'x'::\"char\"", "x", "\"CHAR\""},
        // Types without a JSON form of their own keep the server's text.
        {"ARRAY[1, 2]::int4[]", "{1,2}", "INT4[]"},
        {"ARRAY['a b', NULL]::text[]", "{\"a b\",NULL}", "TEXT[]"},
        {"'1 day 02:00:00'::interval", "1 day 02:00:00", "INTERVAL"},
        {"'12.34'::money", "$12.34", "MONEY"},
        {"'10.0.0.1/32'::inet", "10.0.0.1", "INET"},
        {"B'101'", "101", "BIT"},
        {"'(1,2)'::point", "(1,2)", "POINT"},
        {"'[1,5)'::int4range", "[1,5)", "INT4RANGE"},
        {"'happy'::mood", "happy", "mood"},
        {"ARRAY['sad']::mood[]", "{sad}", "_mood"},
        {"NULL::int4", nullptr, "INT4"},
        {"NULL::text", nullptr, "TEXT"},
        {"NULL::jsonb", nullptr, "JSONB"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expression);
        const auto result = run(std::string("SELECT ") + c.expression + " AS v");
        ASSERT_EQ(result.rows.size(), 1u);
        EXPECT_EQ(result.rows[0], Json::array({c.expected}));
        ASSERT_EQ(result.columns.size(), 1u);
        EXPECT_EQ(result.columns[0].name, "v");
        EXPECT_EQ(result.columns[0].dataType, c.type_name);
    }
}

// The answer text writes every float in its shortest form; numbers inside json
// and jsonb stay as the server wrote them (jsonb writes 1e20 as its digits).
TEST_F(PgConvertTest, FloatsAreWrittenInTheirShortestForm) {
    const auto result = run(R"(SELECT 1e20::float8, '{"x":1e20}'::jsonb, '{"x":1e20,"y":[1E-7,3.0]}'::json, )"
                            R"(1e15::float8, 1e16::float8, 0.00001::float8, 1e-6::float8, '-0'::float8, )"
                            R"(3::float8, 2.5::real)");
    EXPECT_EQ(result.rows.text(),
              R"([1e20,{"x":100000000000000000000},{"x":1e20,"y":[1E-7,3.0]},1000000000000000.0,1e16,0.00001,1e-6,-0.0,3.0,2.5])");
}

// json and jsonb reach the answer as the server wrote them: no digit of a
// number lost, a number past a double's range still a number.
TEST_F(PgConvertTest, JsonNumbersStayAsTheServerWroteThem) {
    const auto result = run(R"(SELECT '{"big":123456789012345678901234567890}'::jsonb, )"
                            R"('[0.1000000000000000000001]'::jsonb, '{"x":1e400,"y":-1E-400}'::json, )"
                            R"('[18446744073709551616,-9223372036854775809,1.5e300]'::json, )"
                            R"('{"a":1,"a":2}'::json, '12345678901234567890.5'::jsonb)");
    EXPECT_EQ(result.rows.text(),
              R"([{"big":123456789012345678901234567890},[0.1000000000000000000001],{"x":1e400,"y":-1E-400},)"
              R"([18446744073709551616,-9223372036854775809,1.5e300],{"a":1,"a":2},12345678901234567890.5])");
}

// The hard values of a large result, byte for byte as the answer has always
// written them: documents deep and wide, numbers no double holds, every
// escape the server writes and control characters in text.
TEST_F(PgConvertTest, HardValuesKeepTheirExactText) {
    std::string wide;
    for (int i = 1; i <= 2000; ++i) {
        char number[16];
        std::snprintf(number, sizeof number, "%d.%02d", i / 4, i % 4 * 25);
        wide += (i > 1 ? "," : "") + std::string(number);
    }
    std::string nested;
    for (int i = 0; i < 100; ++i) nested += R"({"a":[)";
    nested += '0';
    for (int i = 0; i < 100; ++i) nested += "]}";
    const struct {
        const char* expression;
        std::string text;
    } cases[] = {
        {R"('{"score": 2.50, "n": [1.0, -0.0, 0e5]}'::jsonb)", R"({"n":[1.0,0.0,0],"score":2.50})"},
        {"(repeat('[', 300) || '1.10' || repeat(']', 300))::jsonb",
         std::string(300, '[') + "1.10" + std::string(300, ']')},
        {R"((repeat('{"a": [', 100) || '-0' || repeat(']}', 100))::jsonb)", nested},
        {"(SELECT jsonb_agg((g::numeric / 4)::numeric(10,2) ORDER BY g) FROM generate_series(1, 2000) g)",
         "[" + wide + "]"},
        {"'[123456789012345678901234567890.123456789, 1e400, -0.000000000000000000000000000001, 1e20]'::jsonb",
         "[123456789012345678901234567890.123456789,1" + std::string(400, '0') +
             ",-0.000000000000000000000000000001,100000000000000000000]"},
        {"9007199254740993::int8", "9007199254740993"},
        {"(-9223372036854775808)::int8", "-9223372036854775808"},
        {"12345678901234567890.123456789012345678::numeric", R"("12345678901234567890.123456789012345678")"},
        {R"(E'{"s": "q\\"b\\\\s/ \\u00e9 \\ud83d\\ude00 \\u0001\\u001f\\b\\f\\n\\r\\t\\u007f"}'::jsonb)",
         "{\"s\":\"q\\\"b\\\\s/ \xc3\xa9 \xf0\x9f\x98\x80 \\u0001\\u001f\\b\\f\\n\\r\\t\x7f\"}"},
        {R"('{"s": "\/\u00E9", "a": 1, "a": 2, "x": 1E-7}'::json)", "{\"s\":\"/\xc3\xa9\",\"a\":1,\"a\":2,\"x\":1E-7}"},
        {R"(E'a\x01b\x1fc\td\x7f"\\'::text)", "\"a\\u0001b\\u001fc\\td\x7f\\\"\\\\\""},
        {R"(E'"\\u0002 \\u00e9"'::jsonb)", "\"\\u0002 \xc3\xa9\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expression);
        EXPECT_EQ(run(std::string("SELECT ") + c.expression).rows.text(), "[" + c.text + "]");
    }
}

// A row goes through room made for it once, or, too wide for that room or
// with a value of an unusual form, value by value: either way the same text,
// and rows of both kinds join as one answer.
TEST_F(PgConvertTest, RowsOfEitherRoadJoinAsOneAnswer) {
    const auto result = run(
        "SELECT NULL::int AS i, NULL::text AS t, NULL::bool AS b, NULL::float8 AS f, NULL::jsonb AS d, "
        "NULL::bytea AS r, NULL::time AS tm, NULL::timetz AS tt, NULL::timestamp AS ts, NULL::timestamptz AS tz "
        R"(UNION ALL SELECT 2, 'x', true, 1.5, '{"a": 1}', '\x41', '10:00:00.5', '10:00:00+02', )"
        "'2024-01-01 10:00:00', '2024-01-01 10:00:00.25+00' "
        "UNION ALL SELECT 3, repeat('\"', 9000), false, 'NaN', '[]', '', '00:00:00', '00:00:00-01', "
        "'-infinity', 'infinity' "
        R"(UNION ALL SELECT 4, E'\u00e9', NULL, -0.5, '"s"', NULL, NULL, NULL, NULL, NULL ORDER BY i NULLS FIRST)");
    std::string quotes;
    for (int i = 0; i < 9000; ++i) quotes += "\\\"";
    EXPECT_EQ(result.rows.text(),
              "[null,null,null,null,null,null,null,null,null,null],"
              R"([2,"x",true,1.5,{"a":1},"\\x41","10:00:00.500","10:00:00","2024-01-01 10:00:00",)"
              R"("2024-01-01T10:00:00.250+00:00"],)"
              R"([3,")" + quotes + R"(",false,null,[],"\\x","00:00:00","00:00:00","-infinity","infinity"],)"
              "[4,\"\xc3\xa9\",null,-0.5,\"s\",null,null,null,null,null]");
}

TEST_F(PgConvertTest, RowsKeepColumnOrderAndLabels) {
    const auto result = run("SELECT 1 AS \"b\", 'x' AS \"A a\", NULL AS c UNION ALL SELECT 2, 'y', 'z'");
    ASSERT_EQ(result.columns.size(), 3u);
    EXPECT_EQ(result.columns[1].name, "A a");
    EXPECT_EQ(result.rows, (std::vector<Json>{Json::array({1, "x", nullptr}),
                                              Json::array({2, "y", "z"})}));
}

// PGOPTIONS may name another session zone: the instant is still written in
// UTC, over PostgreSQL's whole range; what has no UTC form of ours (BC,
// infinity) stays the server's text.
TEST(PgConvert, TimestamptzOfAnotherSessionZoneIsWrittenInUtc) {
    QDB_REQUIRE_POSTGRES();
    struct Case {
        const char* value;
        const char* utc;  // nullptr: the server's text in that zone
    };
    const Case cases[] = {
        {"2024-01-01 01:00:00.25+00", "2024-01-01T01:00:00.250+00:00"},
        {"2024-03-10 23:59:59+00", "2024-03-10T23:59:59+00:00"},
        {"1900-01-01 00:00:00.000001+00", "1900-01-01T00:00:00.000001+00:00"},
        {"0001-01-02 00:00:00+00", "0001-01-02T00:00:00+00:00"},
        {"9999-12-31 23:59:59+00", "9999-12-31T23:59:59+00:00"},
        {"10000-01-01 00:00:00+00", "10000-01-01T00:00:00+00:00"},
        {"32768-03-01 12:00:00+00", "32768-03-01T12:00:00+00:00"},
        {"40000-01-01 00:00:00+00", "40000-01-01T00:00:00+00:00"},
        {"294276-12-31 00:00:00+00", "294276-12-31T00:00:00+00:00"},
        {"4713-11-24 00:00:00+00 BC", nullptr},
        {"infinity", nullptr},
        {"-infinity", nullptr},
    };
    for (const char* zone : {"Asia/Tokyo", "Asia/Kolkata", "America/St_Johns"}) {
        SCOPED_TRACE(zone);
        const std::string options = std::string("-c TimeZone=") + zone;
        ::setenv("PGOPTIONS", options.c_str(), 1);
        auto driver = PostgresDriver::connect(pg_config());
        ::unsetenv("PGOPTIONS");
        ASSERT_EQ(driver.execute_query("SHOW TimeZone", std::nullopt).rows.at(0), Json::array({zone}));
        for (const auto& c : cases) {
            SCOPED_TRACE(c.value);
            const std::string literal = std::string("'") + c.value + "'::timestamptz";
            const auto result = driver.execute_query("SELECT " + literal + ", " + literal + "::text", std::nullopt);
            const Json row = result.rows.at(0);
            EXPECT_EQ(row[0], c.utc ? Json(c.utc) : row[1]);
        }
    }
}

}  // namespace
}  // namespace qdb::test
