// Key comparisons and filters of the driver against the server's own
// answer of the same comparison: each means what the column's type means by
// it, domains over extensions' types, domains over domains, enums, arrays
// and keys of several columns included; and a correct edit runs only its
// own statement, so nothing fails and nothing is rolled back.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "postgres_fixture.hpp"

namespace qdb::test {
namespace {

std::vector<std::string> compared_column(const QueryResult& result) {
    std::vector<std::string> out;
    for (const auto& row : result.rows) out.push_back(row[0].is_string() ? row[0].get<std::string>() : row[0].dump());
    std::sort(out.begin(), out.end());
    return out;
}

std::string sql_literal(const std::string& text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("''") : std::string(1, c);
    return out + "'";
}

class PgCompareTest : public PgTest {
protected:
    void SetUp() override {
        PgTest::SetUp();
        if (!driver) return;
        for (const char* extension : {"citext", "ltree", "hstore", "cube", "isn"}) ensure_extension(*driver, extension);
        for (const char* sql : {"CREATE DOMAIN d_lt AS public.ltree", "CREATE DOMAIN d_hs AS public.hstore",
                                "CREATE DOMAIN d_ci AS public.citext", "CREATE DOMAIN d_ci2 AS d_ci",
                                "CREATE DOMAIN d_cube AS public.cube", "CREATE DOMAIN d_isbn AS public.isbn",
                                "CREATE TYPE mood AS ENUM ('calm', 'glad', 'sad')", "CREATE DOMAIN d_mood AS mood"})
            run(sql);
    }
    // The rows the server's own comparison selects, read as text; nullopt
    // when it refuses the comparison.
    std::optional<std::vector<std::string>> server_answer(const std::string& table, const std::string& where) {
        try {
            return compared_column(driver->execute_query(
                "SELECT k::text FROM \"" + db() + "\"." + table + " WHERE " + where, std::nullopt));
        } catch (const DbError&) {
            return std::nullopt;
        }
    }
};

struct ComparedType {
    const char* type;
    std::vector<std::string> stored;
    const char* key;  // an edit's key, as the user typed it
    std::vector<std::pair<const char*, const char*>> filters;  // operator, value
};

const ComparedType kComparedTypes[] = {
    {"d_lt", {"a.b", "a.c", "b"}, "a.c", {{"eq", "a.c"}, {"gt", "a.b"}, {"lte", "a.c"}, {"neq", "b"}, {"like", "a%"}}},
    {"d_hs", {"a=>1", "b=>2"}, "\"b\"=>\"2\"", {{"eq", "b=>2"}, {"neq", "b=>2"}, {"gt", "a=>1"}}},
    {"d_ci", {"Abc", "bcd", "CDE"}, "BCD",
     {{"eq", "BCD"}, {"like", "BCD"}, {"not_like", "b%"}, {"gt", "bcd"}, {"gt", "BCD"}, {"lt", "ABD"}}},
    {"d_ci2", {"Abc", "bcd", "CDE"}, "abc", {{"eq", "ABC"}, {"like", "c%"}, {"gte", "BCD"}}},
    {"public.citext", {"Abc", "bcd"}, "ABC", {{"eq", "BCD"}, {"like", "a%"}}},
    {"d_cube", {"(1,2)", "(3)"}, "(3)", {{"eq", "(1, 2)"}, {"gt", "(1,2)"}}},
    {"d_isbn", {"0-306-40615-2", "0-201-63361-2"}, "0306406152", {{"eq", "0201633612"}, {"lt", "0-306-40615-2"}}},
    {"d_mood", {"calm", "glad", "sad"}, "glad", {{"eq", "sad"}, {"gt", "calm"}, {"like", "c%"}}},
    {"public.citext[]", {"{A,b}", "{c}"}, "{a,B}", {{"eq", "{C}"}, {"gt", "{a,B}"}}},
    {"d_ci[]", {"{A,b}", "{c}"}, "{a,B}", {{"eq", "{C}"}, {"lt", "{C}"}}},
    {"d_lt[]", {"{a.b}", "{a.c,b}"}, "{a.c,b}", {{"eq", "{a.b}"}}},
};

// Filters on a column of each type select the rows that the server's own
// comparison selects, and fail where it refuses the comparison.
TEST_F(PgCompareTest, FiltersSelectWhatTheServersOwnComparisonSelects) {
    int n = 0;
    for (const auto& c : kComparedTypes) {
        SCOPED_TRACE(c.type);
        // A table of its own for each type: a kept statement's values keep
        // the types the server first inferred for them.
        const std::string f = "f" + std::to_string(++n);
        run("CREATE TABLE " + f + " (k " + c.type + ", v text)");
        for (const auto& value : c.stored) run("INSERT INTO " + f + " VALUES (" + sql_literal(value) + ", 'x')");
        for (const auto& [op, value] : c.filters) {
            SCOPED_TRACE(std::string(op) + " " + value);
            const std::string sql_op = op == std::string("eq")         ? "="
                                       : op == std::string("neq")      ? "<>"
                                       : op == std::string("gt")       ? ">"
                                       : op == std::string("gte")      ? ">="
                                       : op == std::string("lt")       ? "<"
                                       : op == std::string("lte")      ? "<="
                                       : op == std::string("like")     ? "LIKE"
                                                                       : "NOT LIKE";
            const auto expected = server_answer(f, "k " + sql_op + " " + sql_literal(value));
            // The server has an = for every type here but a domain over an enum.
            if (sql_op == "=") {
                EXPECT_EQ(expected.has_value(), c.type != std::string("d_mood"));
            }
            std::optional<std::vector<std::string>> got;
            try {
                got = compared_column(
                    driver->get_rows(db(), f, 100, 0, {{"and", "k", std::string(op), std::string(value)}}));
            } catch (const DbError&) {
            }
            EXPECT_EQ(got, expected);
        }
    }
}

// Edits keyed by each type, and by a key of several columns of mixed kinds,
// change the rows the server's own = finds for the key, and only those.
TEST_F(PgCompareTest, EditsChangeTheRowsTheServersOwnEqualityFinds) {
    int n = 0;
    for (const auto& c : kComparedTypes) {
        SCOPED_TRACE(c.type);
        const std::string e = "e" + std::to_string(++n);
        run("CREATE TABLE " + e + " (k " + c.type + " PRIMARY KEY, v text)");
        for (const auto& value : c.stored) run("INSERT INTO " + e + " VALUES (" + sql_literal(value) + ", 'x')");
        const auto expected = server_answer(e, std::string("k = ") + sql_literal(c.key));
        EXPECT_EQ(expected.has_value(), c.type != std::string("d_mood"));
        if (!expected) {  // a domain over an enum: the server finds no = for it and a text
            EXPECT_TRUE(error_of(
                [&] { driver->update_row(db(), e, Json{{"k", std::string(c.key)}}, Json{{"v", "y"}}); }));
            continue;
        }
        ASSERT_EQ(expected->size(), 1u);
        driver->update_row(db(), e, Json{{"k", std::string(c.key)}}, Json{{"v", "changed"}});
        EXPECT_EQ(server_answer(e, "v = 'changed'"), expected);
        driver->delete_row(db(), e, Json{{"k", std::string(c.key)}});
        EXPECT_EQ(server_answer(e, "v = 'changed'"), std::vector<std::string>{});
        EXPECT_EQ(server_answer(e, "true")->size(), c.stored.size() - 1);
    }
    // A name that must be quoted in the catalogue look-up's array of names.
    run("CREATE TABLE m (a d_ci2, b integer, \"C ł#\" d_lt, d mood, v text, "
        "PRIMARY KEY (a, b, \"C ł#\", d))");
    run("INSERT INTO m VALUES ('Abc', 1, 'x.y', 'calm', 'x'), ('Abc', 2, 'x.y', 'calm', 'x'), "
        "('Abc', 1, 'x.z', 'calm', 'x')");
    driver->update_row(db(), "m", Json{{"a", "aBC"}, {"b", 1}, {"C ł#", "x.y"}, {"d", "calm"}},
                       Json{{"v", "changed"}});
    EXPECT_EQ(compared_column(run("SELECT b || \"C ł#\"::text FROM m WHERE v = 'changed'")),
              std::vector<std::string>{"1x.y"});
    // A type without an equality of its own is refused by the server, as
    // the same comparison in psql is.
    run("CREATE TABLE n (j json, p point, x xml, v text)");
    run("INSERT INTO n VALUES ('{}', '(1,1)', '<a/>', 'x')");
    for (const char* column : {"j", "p", "x"}) {
        SCOPED_TRACE(column);
        const std::string value = column == std::string("j") ? "{}" : column == std::string("p") ? "(1,1)" : "<a/>";
        const auto error = error_of(
            [&] { driver->update_row(db(), "n", Json{{std::string(column), value}}, Json{{"v", "y"}}); });
        ASSERT_TRUE(error);
        EXPECT_NE(error->message().find("operator does not exist"), std::string::npos) << error->message();
    }
}

// After a key's type changed under the same table name, an edit still
// compares by the new type's own =.
TEST_F(PgCompareTest, AKeyWhoseTypeChangedComparesByItsNewType) {
    run("CREATE TABLE c (k d_ci PRIMARY KEY, v text)");
    run("INSERT INTO c VALUES ('Abc', 'x'), ('abc2', 'x')");
    driver->update_row(db(), "c", Json{{"k", "ABC"}}, Json{{"v", "one"}});
    run("ALTER TABLE c ALTER COLUMN k TYPE text");
    EXPECT_TRUE(error_of([&] { driver->update_row(db(), "c", Json{{"k", "ABC"}}, Json{{"v", "two"}}); }));
    driver->update_row(db(), "c", Json{{"k", "abc2"}}, Json{{"v", "two"}});
    EXPECT_EQ(compared_column(run("SELECT v FROM c")), (std::vector<std::string>{"one", "two"}));
}

// Correct edits of tables keyed by citext, an enum and a domain: the server
// rolls back no transaction and logs no error of theirs. A database of its
// own, so that other tests' work does not count.
TEST(PgCleanEdits, CorrectEditsLeaveNoErrorAndNoRollback) {
    QDB_REQUIRE_POSTGRES();
    PostgresDriver admin = PostgresDriver::connect(pg_config());
    PgDatabase database(admin);
    const auto config = database.config();
    const auto wait_for_no_sessions = [&] { ASSERT_TRUE(database.wait_for_no_sessions()) << "sessions left"; };
    const auto rollbacks = [&] { return database.figure("xact_rollback").dump(); };
    // The log of the server scripts/test starts, beside its data directory.
    const std::string log = "current_setting('data_directory') || '/../server.log'";
    const auto log_size = [&] {
        return admin.execute_query("SELECT (pg_stat_file(" + log + ")).size", std::nullopt)
            .rows.at(0)
            .at(0)
            .get<std::int64_t>();
    };
    {
        PostgresDriver setup = PostgresDriver::connect(config);
        for (const char* sql : {"CREATE EXTENSION citext", "CREATE TYPE mood AS ENUM ('calm', 'glad')",
                                "CREATE DOMAIN code AS text", "CREATE DOMAIN email AS citext",
                                "CREATE TABLE ci (k citext PRIMARY KEY, v int)",
                                "CREATE TABLE en (k mood PRIMARY KEY, v int)",
                                "CREATE TABLE dt (k code PRIMARY KEY, v int)",
                                "CREATE TABLE de (k email PRIMARY KEY, v int)", "INSERT INTO ci VALUES ('Abc', 0)",
                                "INSERT INTO en VALUES ('glad', 0)", "INSERT INTO dt VALUES ('a', 0)",
                                "INSERT INTO de VALUES ('a@b', 0)"})
            setup.execute_query(sql, "public");
    }
    wait_for_no_sessions();
    const auto before = rollbacks();
    const auto logged = log_size();
    {
        PostgresDriver driver = PostgresDriver::connect(config);
        const std::pair<const char*, const char*> keys[] = {{"ci", "ABC"}, {"en", "glad"}, {"dt", "a"}, {"de", "a@b"}};
        for (int i = 1; i <= 20; ++i)
            for (const auto& [table, key] : keys) driver.update_row("public", table, Json{{"k", key}}, Json{{"v", i}});
        for (const auto& [table, key] : keys) driver.delete_row("public", table, Json{{"k", key}});
    }
    wait_for_no_sessions();
    EXPECT_EQ(rollbacks(), before);
    const auto grown = log_size() - logged;
    const auto text = admin.execute_query("SELECT pg_read_file(" + log + ", " + std::to_string(logged) + ", " +
                                              std::to_string(grown) + ")",
                                          std::nullopt)
                          .rows.at(0)
                          .at(0)
                          .get<std::string>();
    // Other tests' errors may be there; none names a table of this database's.
    for (const char* table : {"\"ci\"", "\"en\"", "\"dt\"", "\"de\""})
        EXPECT_EQ(text.find(table), std::string::npos) << text;
}

}  // namespace
}  // namespace qdb::test
