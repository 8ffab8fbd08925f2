// One table of values and statements as the real server answers them, read
// by the driver and by psql under other session zones and date styles: every
// answer a correct server gives must pass the driver's checks, and each value
// must read as psql shows it (in the driver's own forms where it has one).
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "postgres_fixture.hpp"

namespace qdb::test {
namespace {

using WideJson = nlohmann::basic_json<nlohmann::ordered_map, std::vector, std::string, bool, std::int64_t,
                                      std::uint64_t, long double>;

bool have_psql() { return std::system("psql --version >/dev/null 2>&1") == 0; }

// Lines psql -At prints for a script, run with PGOPTIONS = options (values
// of one row joined by the unit separator).
std::vector<std::string> psql_lines(const std::string& script, const std::string& options) {
    const std::string file = ::testing::TempDir() + "qdb_psql_" + random_suffix() + ".sql";
    std::ofstream(file) << script;
    ::setenv("PGPASSWORD", env_or("QDB_PG_PASSWORD").c_str(), 1);
    ::setenv("PGOPTIONS", options.c_str(), 1);
    const std::string command = "psql -X -At -q -v ON_ERROR_STOP=1 -F $'\\x1f' -h " + env_or("QDB_PG_HOST") +
                                " -p " + env_or("QDB_PG_PORT") + " -U " + env_or("QDB_PG_USER") +
                                " -d postgres -f " + file + " 2>&1";
    std::vector<std::string> lines;
    if (FILE* out = ::popen(("bash -c \"" + command + "\"").c_str(), "r")) {
        std::string all;
        char buffer[4096];
        while (const std::size_t n = std::fread(buffer, 1, sizeof buffer, out)) all.append(buffer, n);
        ::pclose(out);
        std::istringstream in(all);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
    }
    ::unsetenv("PGPASSWORD");
    ::unsetenv("PGOPTIONS");
    std::remove(file.c_str());
    return lines;
}

std::vector<std::string> split_units(const std::string& line) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t at; (at = line.find('\x1f', start)) != std::string::npos; start = at + 1)
        out.push_back(line.substr(start, at - start));
    out.push_back(line.substr(start));
    return out;
}

// The driver's form of a time of day as psql shows it in ISO: the fraction in
// 3 digits when it is whole milliseconds, else 6, none when zero.
std::string fraction_form(const std::string& text) {
    const auto dot = text.find('.');
    if (dot == std::string::npos) return text;
    std::size_t end = dot + 1;
    while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]))) ++end;
    std::string digits = text.substr(dot + 1, end - dot - 1);
    digits.resize(6, '0');
    std::string fraction;
    if (digits != "000000") fraction = "." + (digits.substr(3) == "000" ? digits.substr(0, 3) : digits);
    return text.substr(0, dot) + fraction + text.substr(end);
}

bool iso_time_text(const std::string& text) {
    return text.size() >= 8 && text[2] == ':' && text[5] == ':' && text.find(' ') == std::string::npos;
}

// The session settings the table runs under; a DateStyle other than ISO
// leaves every time value the server's text.
struct Session {
    const char* name;
    const char* options;
    bool iso;
};
constexpr Session kSessions[] = {
    {"UTC", "", true},
    {"Asia/Kolkata", "-c TimeZone=Asia/Kolkata", true},
    {"German, America/St_Johns", "-c DateStyle=German -c TimeZone=America/St_Johns", false},
};

constexpr const char* kTypes = R"sql(
SET client_min_messages = warning;
DROP SCHEMA IF EXISTS qdb_real CASCADE;
CREATE SCHEMA qdb_real;
CREATE TYPE qdb_real.mood AS ENUM ('sad', 'ok', 'happy');
CREATE DOMAIN qdb_real.short_text AS text CHECK (length(VALUE) < 10);
CREATE DOMAIN qdb_real.positive AS int CHECK (VALUE > 0);
CREATE TYPE qdb_real.pair AS (a int, b text);
)sql";

// Each value, written as a literal; the driver's value is compared with what
// psql prints for the same literal.
const char* const kValues[] = {
    "'03:04:05'::time", "'03:04:05.1'::time", "'03:04:05.12'::time", "'03:04:05.123'::time",
    "'03:04:05.1234'::time", "'03:04:05.12345'::time", "'03:04:05.123456'::time", "'24:00:00'::time",
    "'03:04:05.5+05:30'::timetz", "'03:04:05-03:30:15'::timetz", "'23:59:59.999999+14'::timetz",
    "'2024-01-02 03:04:05'::timestamp", "'2024-01-02 03:04:05.000001'::timestamp",
    "'0001-01-01 00:00:00'::timestamp", "'0044-03-15 12:00:00 BC'::timestamp",
    "'4713-01-01 00:00:00 BC'::timestamp", "'12345-06-07 08:09:10.25'::timestamp",
    "'294276-12-31 23:59:59.999999'::timestamp", "'infinity'::timestamp", "'-infinity'::timestamp",
    "'2024-01-02 03:04:05.5+02'::timestamptz", "'2024-01-02 03:04:05+05:30'::timestamptz",
    "'2024-01-02 03:04:05-03:30:15'::timestamptz", "'1900-01-01 00:00:00+00'::timestamptz",
    "'0001-01-02 00:00:00+00'::timestamptz", "'0001-01-01 00:00:00+00'::timestamptz",
    "'0100-02-03 04:05:06+00 BC'::timestamptz", "'4713-11-24 00:00:00+00 BC'::timestamptz",
    "'10000-01-01 00:00:00+00'::timestamptz", "'40000-01-01 00:00:00.123+00'::timestamptz",
    "'294276-12-31 00:00:00+00'::timestamptz", "'infinity'::timestamptz", "'-infinity'::timestamptz",
    "'2024-02-29'::date", "'0001-01-01 BC'::date", "'5874897-12-31'::date", "'infinity'::date",
    "'1 year 2 mons 3 days 04:05:06.789'::interval", "'-1 day'::interval",
    "ARRAY['03:04:05.5'::time, NULL]", "ARRAY['2024-01-02 03:04:05+00'::timestamptz]",
    "ARRAY['2024-01-02'::date, 'infinity']", "tstzrange('2024-01-01 00:00+00', '2024-01-02 00:00+00')",
    "tsrange('2024-01-01 00:00', NULL)", "daterange('2024-01-01', '2024-02-01')",
    "'[03:00,04:00)'::text", "0::int2", "(-32768)::int2", "2147483647::int4", "'-9223372036854775808'::int8",
    "4294967295::oid", "true", "false", "1.5::float4", "0.1::float8", "1e308::float8", "'NaN'::float8",
    "'-Infinity'::float8", "'1e-320'::float8", "12.50::numeric(10,2)", "'NaN'::numeric",
    "'-123456789012345678901234567890.123456789012345678901234567890'::numeric", "'Infinity'::numeric",
    "1e-200::numeric", "'12.34'::money", "'-92233720368547758.08'::money", "'\\x00ff'::bytea", "''::bytea",
    "'{\"a\": [1, 2.50, 1e400], \"b\": null}'::json", "'{\"big\": 123456789012345678901234567890}'::jsonb",
    "'[0.1000000000000000000001, \"\\u00e9\\n\"]'::jsonb", "'\"x\"'::jsonb", "'a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11'::uuid",
    "'192.168.0.1/24'::inet", "'::1'::inet", "'10.0.0.0/8'::cidr", "'08:00:2b:01:02:03'::macaddr",
    "'happy'::qdb_real.mood", "'short'::qdb_real.short_text", "7::qdb_real.positive",
    "ROW(1, 'x, \"y\"')::qdb_real.pair", "ARRAY[ROW(2, NULL)::qdb_real.pair]", "'{1,NULL,3}'::int[]",
    "'caf\u00e9 \u2603'::text", "'  pad'::char(8)", "'B'::\"char\"", "'x'::name", "'101'::bit(3)",
    "'(1,2)'::point", "'<(1,2),3>'::circle", "'a & b'::tsquery", "NULL::int", "NULL::timestamptz",
};

// What the driver's value must be, from psql's text of the same value and,
// for timestamptz, the instant's UTC text.
Json expected_value(const std::string& type, const std::string& text, const std::string& utc, bool iso,
                    bool is_null) {
    if (is_null) return nullptr;
    if (type == "INT2" || type == "INT4" || type == "INT8" || type == "OID") return std::stoll(text);
    if (type == "BOOL") return text == "t";
    if (type == "FLOAT4" || type == "FLOAT8") {
        const double value = type == "FLOAT4" ? static_cast<double>(std::strtof(text.c_str(), nullptr))
                                              : std::strtod(text.c_str(), nullptr);
        return std::isfinite(value) ? Json(value) : Json();
    }
    // Times of day have one form in every DateStyle.
    if (type == "TIME" && iso_time_text(text)) return fraction_form(text);
    if (type == "TIMETZ") {
        const auto sign = text.find_first_of("+-", 8);
        return fraction_form(text.substr(0, sign));
    }
    if (!iso) return text;
    if (type == "TIMESTAMP" && text.find("BC") == std::string::npos && text.find("infinity") == std::string::npos)
        return fraction_form(text);
    if (type == "TIMESTAMPTZ" && text.find("BC") == std::string::npos && text.find("infinity") == std::string::npos &&
        utc.find("BC") == std::string::npos)
        return fraction_form(utc) + "+00:00";
    return text;
}

TEST(PgRealAnswers, ValuesReadAsPsqlShowsThem) {
    QDB_REQUIRE_POSTGRES();
    if (!have_psql()) GTEST_SKIP() << "psql is not installed";
    const auto made = psql_lines(kTypes, "");
    ASSERT_TRUE(made.empty()) << made[0];
    std::string script;
    for (const std::string value : kValues) {
        const bool instant = value.ends_with("::timestamptz");
        script += "SELECT v IS NULL, v, " + std::string(instant ? "v AT TIME ZONE 'UTC'" : "NULL") +
                  " FROM (SELECT " + value + " AS v) s;\n";
    }
    // The UTC text of an instant, as an ISO session writes it: "YYYY-MM-DD HH:MM:SS" becomes "...T...".
    for (const auto& session : kSessions) {
        SCOPED_TRACE(session.name);
        const auto lines = psql_lines("SET DateStyle = ISO; SET TimeZone = UTC;\n" + script, "");
        const auto shown = psql_lines(script, session.options);
        ASSERT_EQ(lines.size(), std::size(kValues)) << (lines.empty() ? "" : lines.back());
        ASSERT_EQ(shown.size(), std::size(kValues)) << (shown.empty() ? "" : shown.back());
        ::setenv("PGOPTIONS", session.options, 1);
        auto driver = PostgresDriver::connect(pg_config());
        ::unsetenv("PGOPTIONS");
        for (std::size_t i = 0; i < std::size(kValues); ++i) {
            SCOPED_TRACE(kValues[i]);
            const auto result = driver.execute_query(std::string("SELECT ") + kValues[i] + " AS v", std::nullopt);
            ASSERT_EQ(result.rows.size(), 1u);
            ASSERT_EQ(result.columns.size(), 1u);
            const auto here = split_units(shown[i]);
            const auto utc = split_units(lines[i]);
            ASSERT_EQ(here.size(), 3u);
            std::string utc_text = utc[2];
            if (const auto space = utc_text.find(' '); space != std::string::npos) utc_text[space] = 'T';
            const std::string& type = result.columns[0].dataType;
            if (type == "JSON" || type == "JSONB") {
                // Numbers past a double's range: both read wide.
                const std::string row = result.rows.text();
                EXPECT_EQ(WideJson::parse(row.substr(1, row.size() - 2)), WideJson::parse(here[1])) << row;
                continue;
            }
            const Json expected = expected_value(type, here[1], utc_text, session.iso, here[0] == "t");
            EXPECT_EQ(result.rows[0][0], expected) << type << " shown as " << here[1];
        }
        // The session's own settings are as the profile and PGOPTIONS made them.
        EXPECT_EQ(driver.execute_query("SHOW TimeZone", std::nullopt).rows[0][0],
                  session.options[0] ? split_units(psql_lines("SHOW TimeZone;", session.options).at(0))[0] : "UTC");
    }
    psql_lines("DROP SCHEMA qdb_real CASCADE;", "");
}

// The statement kinds of a query tab: each answers as psql reports it, none
// is refused by the driver's checks of the answer.
TEST(PgRealAnswers, StatementKindsOfAQueryTab) {
    QDB_REQUIRE_POSTGRES();
    if (!have_psql()) GTEST_SKIP() << "psql is not installed";
    PoolSettings one;
    one.max_size = 1;
    auto driver = PostgresDriver::connect(pg_config(), one);
    PgSchema schema(driver);
    schema.run("CREATE TABLE t (id int PRIMARY KEY, v text)");
    schema.run("CREATE TABLE u (id int PRIMARY KEY, v text)");
    schema.run("CREATE PROCEDURE p(n int) LANGUAGE plpgsql AS $$ BEGIN INSERT INTO t VALUES (n, 'p'); END $$");
    struct Case {
        const char* sql;
        std::vector<Json> rows;  // empty: no rows
        std::uint64_t affected;
    };
    const Case cases[] = {
        {"DO $$ BEGIN RAISE NOTICE 'note'; RAISE WARNING 'warn'; END $$", {}, 0},
        {"CALL p(1)", {}, 0},
        {"INSERT INTO t VALUES (2, 'a'), (3, 'b') RETURNING id", {}, 2},
        // Its write keyword is not a word of its own here: a row statement.
        {"WITH w AS (UPDATE t SET v = 'c' WHERE id = 2 RETURNING id) SELECT * FROM w", {Json::array({2})}, 0},
        {"MERGE INTO u USING t ON u.id = t.id WHEN NOT MATCHED THEN INSERT VALUES (t.id, t.v)", {}, 3},
        {"SELECT id, v INTO copied FROM t", {}, 0},
        {"LISTEN qdb_channel", {}, 0},
        {"NOTIFY qdb_channel, 'x'", {}, 0},
        {"SELECT pg_notify('qdb_channel', 'y')", {Json::array({""})}, 0},
        {"UNLISTEN *", {}, 0},
        // A run's settings end with it (a BEGIN or COMMIT alone fails: each run is its own transaction).
        {"SET work_mem = '5MB'", {}, 0},
        {"SHOW work_mem", {Json::array({"4MB"})}, 0},
        {"EXPLAIN (ANALYZE, COSTS OFF, TIMING OFF, SUMMARY OFF) SELECT 1", {Json::array({"Result (actual rows=1 loops=1)"})}, 0},
        {"TABLE u ORDER BY id", {Json::array({1, "p"}), Json::array({2, "c"}), Json::array({3, "b"})}, 0},
        {"", {}, 0},
        {"-- a note alone", {}, 0},
        {"/* outer /* inner */ SELECT 1 */", {}, 0},
        {"/* x */\n-- y\nSELECT 1 AS one", {Json::array({1})}, 0},
        {"DELETE FROM u WHERE id > 1", {}, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sql);
        QueryResult result;
        const auto error = error_of([&] { result = schema.run(c.sql); });
        ASSERT_FALSE(error) << error->display();
        EXPECT_EQ(result.rows, c.rows);
        EXPECT_EQ(result.affectedRows, c.affected);
    }
    // psql reads the same table.
    const auto lines = psql_lines("SELECT id, v FROM \"" + schema.name() + "\".u ORDER BY id;", "");
    EXPECT_EQ(lines, std::vector<std::string>{"1\x1fp"});
}

// Edits through a view, an INSTEAD OF trigger and a trigger that changes the
// row: each is checked in the database as psql reads it.
TEST(PgRealAnswers, EditsThroughViewsTriggersAndRules) {
    QDB_REQUIRE_POSTGRES();
    if (!have_psql()) GTEST_SKIP() << "psql is not installed";
    auto driver = PostgresDriver::connect(pg_config());
    PgSchema schema(driver);
    const std::string q = "\"" + schema.name() + "\"";
    schema.run("CREATE TABLE base (id int PRIMARY KEY, v text, stamped text)");
    schema.run("CREATE VIEW plain AS SELECT id, v FROM base");
    schema.run("CREATE VIEW redirected AS SELECT id, v FROM base");
    schema.run("CREATE FUNCTION redirect() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
               "IF TG_OP = 'INSERT' THEN INSERT INTO " + q + ".base VALUES (NEW.id, NEW.v, 'view'); RETURN NEW; "
               "ELSIF TG_OP = 'UPDATE' THEN UPDATE " + q + ".base SET v = NEW.v WHERE id = OLD.id; RETURN NULL; "
               "ELSE DELETE FROM " + q + ".base WHERE id = OLD.id; RETURN OLD; END IF; END $$");
    schema.run("CREATE TRIGGER r INSTEAD OF INSERT OR UPDATE OR DELETE ON redirected FOR EACH ROW "
               "EXECUTE FUNCTION redirect()");
    schema.run("CREATE FUNCTION stamp() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
               "NEW.stamped = coalesce(NEW.stamped, 'trigger'); RETURN NEW; END $$");
    schema.run("CREATE TRIGGER s BEFORE INSERT ON base FOR EACH ROW EXECUTE FUNCTION stamp()");

    driver.insert_row(schema.name(), "plain", Json::parse(R"({"id": 1, "v": "a"})"));
    driver.insert_row(schema.name(), "redirected", Json::parse(R"({"id": 2, "v": "b"})"));
    driver.update_row(schema.name(), "plain", Json::parse(R"({"id": 1})"), Json::parse(R"({"v": "a2"})"));
    // The INSTEAD OF trigger wrote, yet returned NULL: the server counts UPDATE 0.
    const auto update = error_of([&] {
        driver.update_row(schema.name(), "redirected", Json::parse(R"({"id": 2})"), Json::parse(R"({"v": "b2"})"));
    });
    ASSERT_TRUE(update);
    EXPECT_EQ(update->display(), "Database error: No row matched the supplied primary key");
    EXPECT_EQ(psql_lines("SELECT id, v, stamped FROM " + q + ".base ORDER BY id;", ""),
              (std::vector<std::string>{"1\x1f" "a2\x1ftrigger", "2\x1f" "b2\x1fview"}));
    driver.delete_row(schema.name(), "redirected", Json::parse(R"({"id": 2})"));
    driver.delete_row(schema.name(), "plain", Json::parse(R"({"id": 1})"));
    EXPECT_TRUE(psql_lines("SELECT id FROM " + q + ".base;", "").empty());
}

}  // namespace
}  // namespace qdb::test
