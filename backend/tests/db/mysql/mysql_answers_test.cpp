// What the driver reads from the real server, value by value, against what
// the server's own client prints for the same statement (`mariadb --batch
// --raw`): every check of a reply must let each of these answers through.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "db/json.hpp"
#include "mysql_test_support.hpp"

namespace qdb {
namespace {

using test::error_of;
using test::MySqlServerTest;

// The client's output of one statement in `database`, or nullopt when the
// client is not installed. `failed` gets its error output.
std::optional<std::string> client_output(const std::string& database, const std::string& sql,
                                         std::string& failed) {
    if (std::system("command -v mariadb >/dev/null 2>&1") != 0) return std::nullopt;
    char in_name[] = "/tmp/qdb-answers-XXXXXX";
    const int fd = mkstemp(in_name);
    if (fd < 0) return std::nullopt;
    ::close(fd);
    std::ofstream(in_name) << sql << ";\n";
    const std::string err_name = std::string(in_name) + ".err";
    // The password through the environment: never on a command line.
    ::setenv("MYSQL_PWD", std::getenv("QDB_MYSQL_PASSWORD") ? std::getenv("QDB_MYSQL_PASSWORD") : "", 1);
    const std::string command =
        std::string("mariadb --no-defaults --batch --raw --skip-column-names --skip-ssl ") +
        "--default-character-set=utf8mb4 --max-allowed-packet=1G -h " + std::getenv("QDB_MYSQL_HOST") + " -P " +
        std::getenv("QDB_MYSQL_PORT") + " -u " + std::getenv("QDB_MYSQL_USER") + " -D " + database + " <" + in_name +
        " 2>" + err_name;
    std::string out;
    if (FILE* p = ::popen(command.c_str(), "r")) {
        char buffer[1 << 16];
        std::size_t got;
        while ((got = std::fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, got);
        ::pclose(p);
    }
    std::ifstream err(err_name);
    failed.assign(std::istreambuf_iterator<char>(err), {});
    std::remove(in_name);
    std::remove(err_name.c_str());
    return out;
}

bool is_bytes_type(const std::string& t) {
    return t == "VARBINARY" || t == "BINARY" || t == "TINYBLOB" || t == "BLOB" || t == "MEDIUMBLOB" ||
           t == "LONGBLOB" || t == "GEOMETRY";
}
bool is_time_type(const std::string& t) {
    return t == "DATE" || t == "TIME" || t == "DATETIME" || t == "TIMESTAMP";
}

// Walks the client's output a value at a time: tabs between values, a line
// feed after each row.
class ClientText {
public:
    explicit ClientText(std::string text) : m_text(std::move(text)) {}
    bool at_end() const { return m_at == m_text.size(); }
    std::size_t at() const { return m_at; }
    // Takes `value` and the separator after it.
    bool take(std::string_view value, char separator) {
        if (m_text.compare(m_at, value.size(), value) != 0) return false;
        if (m_at + value.size() >= m_text.size() || m_text[m_at + value.size()] != separator) return false;
        m_at += value.size() + 1;
        return true;
    }
    // Takes whatever stands up to the separator (no separator inside).
    std::optional<std::string> token(char separator) {
        const std::size_t end = m_text.find(separator, m_at);
        if (end == std::string::npos) return std::nullopt;
        std::string out = m_text.substr(m_at, end - m_at);
        if (out.find_first_of("\t\n") != std::string::npos) return std::nullopt;
        m_at = end + 1;
        return out;
    }
    std::string near() const { return m_text.substr(m_at, 80); }

private:
    std::string m_text;
    std::size_t m_at = 0;
};

std::string from_hex(std::string_view hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
    return out;
}

// Whether the next value of the client's output is `value` of a column of
// this type, in the client's form.
bool matches(ClientText& client, const Json& value, const std::string& type, char separator) {
    if (value.is_null()) {
        // Dates and times with no form of ours (a zero date, 25:00:00) are null.
        if (is_time_type(type)) return client.token(separator).has_value();
        return client.take("NULL", separator);
    }
    if (value.is_boolean()) return client.take(value.get<bool>() ? "1" : "0", separator);
    if (type == "BIT") {
        // The client prints a bit value's bytes, as many as the column's width.
        const std::uint64_t v = value.get<std::uint64_t>();
        for (int width = 1; width <= 8; ++width) {
            if (width < 8 && (v >> (8 * width)) != 0) continue;
            std::string bytes;
            for (int i = width - 1; i >= 0; --i) bytes += static_cast<char>((v >> (8 * i)) & 0xff);
            ClientText trial = client;
            if (trial.take(bytes, separator)) {
                client = trial;
                return true;
            }
        }
        return false;
    }
    if (value.is_number_integer()) {
        // A ZEROFILL column's zeros are the client's display.
        const auto token = client.token(separator);
        if (!token) return false;
        const std::size_t digits = token->find_first_not_of('0');
        return *token == value.dump() || (digits != std::string::npos && token->substr(digits) == value.dump());
    }
    if (value.is_number_float()) {
        const auto token = client.token(separator);
        if (!token) return false;
        const double theirs = std::strtod(token->c_str(), nullptr);
        const double ours = value.get<double>();
        // The client prints a FLOAT with six digits.
        const double tolerance = type == "FLOAT" ? 1e-5 : 1e-15;
        return theirs == ours || std::fabs(theirs - ours) <= tolerance * std::fabs(ours);
    }
    if (!value.is_string()) return client.take(dump_json(value), separator);
    std::string text = value.get<std::string>();
    if (is_bytes_type(type) && text.starts_with("0x")) return client.take(from_hex(text.substr(2)), separator);
    if (is_time_type(type)) {
        // Ours: "T" and "+00:00" in a timestamp, no zeros after the point;
        // the client's: the column's number of fraction digits.
        if (type == "TIMESTAMP" && text.size() > 10 && text[10] == 'T' && text.ends_with("+00:00")) {
            text[10] = ' ';
            text.resize(text.size() - 6);
        }
        const auto token = client.token(separator);
        if (!token || !token->starts_with(text)) return false;
        std::string_view rest = std::string_view(*token).substr(text.size());
        if (text.find('.') == std::string::npos && rest.starts_with('.')) rest.remove_prefix(1);
        return rest.find_first_not_of('0') == std::string_view::npos;
    }
    return client.take(text, separator);
}

struct Case {
    std::string sql;
    // Columns compared only for being there: their values change from run to run.
    std::vector<std::size_t> volatile_columns = {};
};

class MySqlAnswers : public MySqlServerTest {
protected:
    // Runs the statement through the driver and the client, and compares.
    void compare(const Case& c) { compare(driver(), c); }
    void compare(DatabaseDriver& with, const Case& c) {
        SCOPED_TRACE(c.sql);
        QueryResult ours;
        const std::string error = error_of([&] { ours = with.execute_query(c.sql, db().name()); });
        ASSERT_EQ(error, "no error");
        std::string failed;
        const auto theirs = client_output(db().name(), c.sql, failed);
        ASSERT_TRUE(theirs) << "the mariadb client is not installed (scripts/install-deps installs it)";
        ASSERT_EQ(failed, "");
        const Json rows = Json::parse("[" + ours.rows.text() + "]");
        ClientText client(*theirs);
        for (std::size_t r = 0; r < rows.size(); ++r) {
            const Json& row = rows[r];
            ASSERT_EQ(row.size(), ours.columns.size());
            for (std::size_t i = 0; i < row.size(); ++i) {
                const char separator = i + 1 == row.size() ? '\n' : '\t';
                const bool volatile_column =
                    std::find(c.volatile_columns.begin(), c.volatile_columns.end(), i) != c.volatile_columns.end();
                if (volatile_column) {
                    // The last value of a one-row answer: its text may hold tabs and line feeds.
                    EXPECT_FALSE(row[i].is_null()) << "column " << ours.columns[i].name;
                    return;
                }
                const std::size_t before = client.at();
                ASSERT_TRUE(matches(client, row[i], ours.columns[i].dataType, separator))
                    << "row " << r + 1 << ", column " << ours.columns[i].name << " ("
                    << ours.columns[i].dataType << "): ours " << row[i].dump().substr(0, 200)
                    << ", the client's from offset " << before << ": " << client.near();
            }
        }
        EXPECT_TRUE(client.at_end()) << "the client printed more: " << client.near();
    }
};

TEST_F(MySqlAnswers, TypesAtTheirLimitsReadAsTheClientPrintsThem) {
    db().sql("CREATE TABLE ints (id INT PRIMARY KEY, t TINYINT, tu TINYINT UNSIGNED, s SMALLINT, "
             "su SMALLINT UNSIGNED, m MEDIUMINT, mu MEDIUMINT UNSIGNED, i INT, iu INT UNSIGNED, b BIGINT, "
             "bu BIGINT UNSIGNED, y YEAR, bo BOOL, z INT(4) ZEROFILL)");
    db().sql("INSERT INTO ints VALUES (1, -128, 0, -32768, 0, -8388608, 0, -2147483648, 0, "
             "-9223372036854775808, 0, 1901, 0, 1), (2, 127, 255, 32767, 65535, 8388607, 16777215, 2147483647, "
             "4294967295, 9223372036854775807, 18446744073709551615, 2155, 1, 12345), "
             "(3, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL)");
    db().sql("CREATE TABLE decs (id INT PRIMARY KEY, w DECIMAL(65,30), r DECIMAL(5,5) UNSIGNED, s DECIMAL(5,5), "
             "n DECIMAL(65,0), p DECIMAL(10,2), c DECIMAL(65,2))");
    db().sql("INSERT INTO decs VALUES (1, '-99999999999999999999999999999999999.999999999999999999999999999999', "
             "0.5, -0.5, -99999999999999999999999999999999999999999999999999999999999999999, -12.5, "
             "-999999999999999999999999999999999999999999999999999999999999999.99), "
             "(2, 0.000000000000000000000000000001, 0.99999, -0.00001, 0, 0, 0.01)");
    db().sql("CREATE TABLE bits (id INT PRIMARY KEY, a BIT(1), b BIT(9), c BIT(64))");
    db().sql("INSERT INTO bits VALUES (1, 1, 257, 18446744073709551615), (2, 0, 511, 5), (3, 0, 0, 0)");
    db().sql("CREATE TABLE texts (id INT PRIMARY KEY, v VARCHAR(10), c CHAR(5), t TINYTEXT, e ENUM('a','bé'), "
             "st SET('x','y','z'), j JSON, l LONGTEXT)");
    db().sql("INSERT INTO texts VALUES (1, REPEAT('\xF0\x9F\x98\x80', 10), REPEAT('\xC3\xA9', 5), "
             "REPEAT('\xE2\x82\xAC', 85), 'bé', 'x,z', '{\"a\": [1, 2.5, \"x\"]}', REPEAT('ab', 5000)), "
             "(2, '', '', '', 'a', '', '[]', '')");
    db().sql("CREATE TABLE bins (id INT PRIMARY KEY, b BINARY(16), v VARBINARY(8), tb TINYBLOB, bl BLOB, "
             "g GEOMETRY, pt POINT)");
    db().sql("INSERT INTO bins VALUES (1, UNHEX('00112233445566778899AABBCCDDEEFF'), UNHEX('00FF0A09'), "
             "REPEAT(UNHEX('FE'), 255), UNHEX('000102'), ST_GeomFromText('LINESTRING(0 0, 1 1, 2 5)'), "
             "POINT(1.5, -2)), (2, UNHEX('01'), UNHEX(''), UNHEX(''), NULL, NULL, NULL)");
    db().sql("CREATE TABLE times (id INT PRIMARY KEY, d DATE, dt DATETIME, dt6 DATETIME(6), ts TIMESTAMP NULL, "
             "ts3 TIMESTAMP(3) NULL, tm TIME, tm6 TIME(6), y YEAR)");
    db().sql("INSERT INTO times VALUES (1, '1000-01-01', '1000-01-01 00:00:00', '9999-12-31 23:59:59.999999', "
             "'1970-01-01 00:00:01', '2038-01-19 03:14:07.999', '-838:59:59', '838:59:59.000000', 1901), "
             "(2, '2024-02-29', '2024-01-02 03:04:05', '2024-01-02 03:04:05.000120', '2020-01-01 10:00:00', "
             "'2020-01-01 10:00:00.500', '10:00:00', '23:59:59.5', 2155), "
             "(3, '0000-00-00', '0000-00-00 00:00:00', NULL, NULL, NULL, '25:00:00', '-00:00:01', NULL)");
    db().sql("CREATE TABLE floats (id INT PRIMARY KEY, f FLOAT, d DOUBLE)");
    db().sql("INSERT INTO floats VALUES (1, 0.1, 0.1), (2, -1.5, -2.2250738585072014e-308), "
             "(3, 3.40282e38, 1.7976931348623157e308), (4, 0, 1e20)");

    const Case cases[] = {
        {"SELECT * FROM ints ORDER BY id"},
        {"SELECT * FROM decs ORDER BY id"},
        {"SELECT * FROM bits ORDER BY id"},
        {"SELECT * FROM texts ORDER BY id"},
        {"SELECT * FROM bins ORDER BY id"},
        {"SELECT * FROM times ORDER BY id"},
        {"SELECT * FROM floats ORDER BY id"},
    };
    for (const Case& c : cases) compare(c);
}

// Values longer than their columns declare, in ordinary answers.
TEST_F(MySqlAnswers, ComputedAndServerStatementsReadAsTheClientPrintsThem) {
    db().sql("CREATE TABLE t (id INT PRIMARY KEY, r DECIMAL(5,5) UNSIGNED, s DECIMAL(5,5))");
    db().sql("INSERT INTO t VALUES (1, 0.5, -0.5), (2, 0.00001, -0.00001)");
    db().sql("CREATE TABLE w (a DECIMAL(65,30), b DECIMAL(65,30), c DECIMAL(65,2))");
    db().sql("INSERT INTO w VALUES (99999999999999999999999999999999999.999999999999999999999999999999, "
             "99999999999999999999999999999999999.999999999999999999999999999999, "
             "999999999999999999999999999999999999999999999999999999999999999.99), (1, 2, 3)");
    db().sql("CREATE VIEW v AS SELECT a + b AS sum FROM w");
    db().sql("CREATE TABLE f (d DOUBLE)");
    db().sql("INSERT INTO f VALUES (-2.2250738585072014e-308)");
    db().sql("CREATE FUNCTION half() RETURNS DECIMAL(5,5) DETERMINISTIC RETURN -0.5");

    const Case cases[] = {
        {"SELECT * FROM t ORDER BY id"},
        {"SELECT -.5, CAST(-0.1 AS DECIMAL(2,2)), half()"},
        {"SELECT MIN(r), MAX(s), MIN(s), ROUND(s, 2), IFNULL(r, s), IFNULL(s, r) FROM t"},
        {"SELECT r FROM t UNION ALL SELECT s FROM t"},
        {"SELECT AVG(CAST(1 AS DECIMAL(65,30)))"},
        {"SELECT CAST('99999999999999999999999999999999999.999999999999999999999999999999' AS DECIMAL(65,30)) / 3"},
        {"SELECT AVG(c), SUM(a), AVG(a) FROM w"},
        {"SELECT * FROM v"},
        {"SELECT CAST(d AS BINARY), CAST(d AS CHAR) FROM f"},
        {"SELECT JSON_ARRAY(x'0102030405'), JSON_OBJECT('k', x'ff')"},
        {"EXPLAIN FORMAT=JSON SELECT * FROM t WHERE id > 0"},
        {"SHOW CREATE TABLE t"},
        {"SHOW FULL COLUMNS FROM w"},
        {"SELECT TABLE_NAME, COLUMN_NAME, ORDINAL_POSITION, COLUMN_DEFAULT, IS_NULLABLE, DATA_TYPE, "
         "CHARACTER_MAXIMUM_LENGTH, NUMERIC_PRECISION, NUMERIC_SCALE, COLUMN_TYPE, COLUMN_KEY "
         "FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = DATABASE() ORDER BY TABLE_NAME, ORDINAL_POSITION"},
        {"SELECT * FROM performance_schema.setup_consumers ORDER BY NAME"},
        {"SHOW ENGINE INNODB STATUS", {2}},
    };
    for (const Case& c : cases) compare(c);

    // Statements whose rows are read but not kept (they run for a count):
    // their answers pass the checks all the same.
    for (const char* sql : {"HELP 'SELECT'", "ANALYZE FORMAT=JSON SELECT * FROM t", "HELP 'contents'"}) {
        SCOPED_TRACE(sql);
        EXPECT_EQ(error_of([&] { db().sql(sql); }), "no error");
    }

    // A procedure's rows are read, not kept: the call ends and its changes stay.
    db().sql("CREATE TABLE log (n INT)");
    db().sql("CREATE PROCEDURE p() BEGIN INSERT INTO log VALUES (1); SELECT MIN(s), half() FROM t; "
             "SHOW ENGINE INNODB STATUS; EXPLAIN FORMAT=JSON SELECT * FROM t; END");
    EXPECT_EQ(error_of([&] { db().sql("CALL p()"); }), "no error");
    EXPECT_EQ(error_of([&] { db().sql("CALL p()"); }), "no error");
    EXPECT_EQ(test::dump_rows(db().sql("SELECT COUNT(*) FROM log")), "[[2]]");
}

// A value of 20 MB comes in pieces of 16 MiB; it is read whole.
TEST_F(MySqlAnswers, ALongBlobIsReadWhole) {
    const std::string before = db().sql("SELECT @@global.max_allowed_packet").rows.text();
    db().sql("SET GLOBAL max_allowed_packet = 67108864");
    {
        // The global value holds for connections opened from now on.
        MySqlDriver fresh = MySqlDriver::connect(*test::mysql_config());
        fresh.execute_query("CREATE TABLE `" + db().name() + "`.big (id INT PRIMARY KEY, b LONGBLOB)", std::nullopt);
        fresh.execute_query("INSERT INTO `" + db().name() + "`.big VALUES (1, REPEAT(UNHEX('A5'), 20000000))",
                            std::nullopt);
        const QueryResult r = fresh.execute_query("SELECT id, b FROM `" + db().name() + "`.big", std::nullopt);
        const Json rows = Json::parse("[" + r.rows.text() + "]");
        ASSERT_EQ(rows.size(), 1u);
        const std::string hex = rows[0][1].get<std::string>();
        EXPECT_EQ(hex.size(), 2u + 40'000'000u);
        EXPECT_EQ(hex.find_first_not_of("a5", 2), std::string::npos);
        compare(fresh, {"SELECT id, b FROM big"});
    }
    db().sql("SET GLOBAL max_allowed_packet = " + before.substr(1, before.size() - 2));
}

}  // namespace
}  // namespace qdb
