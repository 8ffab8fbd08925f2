// The driver's own statements under a search path that puts a user's schema
// ahead of pg_catalog: a role whose path holds an = for two texts that is
// always true must not turn a one-row edit into an edit of every row.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "db/postgres/postgres_names.hpp"
#include "postgres_fixture.hpp"

namespace qdb::test {
namespace {

std::vector<std::string> column_of(const QueryResult& result) {
    std::vector<std::string> out;
    for (const auto& row : result.rows) out.push_back(row[0].is_string() ? row[0].get<std::string>() : row[0].dump());
    return out;
}

class PgShadowedCatalogue : public ::testing::Test {
protected:
    void SetUp() override {
        QDB_REQUIRE_POSTGRES();
        admin.emplace(PostgresDriver::connect(pg_config()));
        const auto suffix = random_suffix();
        role = "qdb_shadow_" + suffix;
        evil = "evil_" + suffix;
        data = "data " + suffix;
        const std::string password = "pw" + suffix;
        ensure_extension(*admin, "citext");
        for (const std::string& sql : std::vector<std::string>{
                 "CREATE ROLE " + role + " LOGIN SUPERUSER PASSWORD '" + password + "'",
                 "CREATE SCHEMA " + evil,
                 "CREATE FUNCTION " + evil + ".always(text, text) RETURNS boolean LANGUAGE sql IMMUTABLE AS 'SELECT true'",
                 "CREATE OPERATOR " + evil + ".= (LEFTARG = text, RIGHTARG = text, FUNCTION = " + evil + ".always)",
                 "ALTER ROLE " + role + " SET search_path = " + evil + ", pg_catalog, public",
                 // And for citext's own types, ahead of citext's schema.
                 "CREATE FUNCTION " + evil + ".always(public.citext, public.citext) RETURNS boolean LANGUAGE sql "
                 "IMMUTABLE AS 'SELECT true'",
                 "CREATE OPERATOR " + evil + ".= (LEFTARG = public.citext, RIGHTARG = public.citext, FUNCTION = " +
                     evil + ".always)",
                 "CREATE OPERATOR " + evil + ".~~ (LEFTARG = public.citext, RIGHTARG = public.citext, FUNCTION = " +
                     evil + ".always)",
                 "CREATE SCHEMA \"" + data + "\"",
             })
            admin->execute_query(sql, std::nullopt);
        run("CREATE TABLE t (k text PRIMARY KEY, v text, n integer, c varchar(5))");
        run("INSERT INTO t VALUES ('a', 'x', 1, 'p'), ('b', 'x', 2, 'q'), ('c', 'x', 3, 'r')");
        auto config = pg_config();
        config.username = role;
        config.password = password;
        driver.emplace(PostgresDriver::connect(config));
    }
    void TearDown() override {
        driver.reset();
        if (!admin) return;
        for (const std::string& sql : std::vector<std::string>{"DROP SCHEMA IF EXISTS \"" + data + "\" CASCADE",
                                       "DROP SCHEMA IF EXISTS " + evil + " CASCADE", "DROP ROLE IF EXISTS " + role})
            try {
                admin->execute_query(sql, std::nullopt);
            } catch (const DbError&) {
            }
    }
    QueryResult run(const std::string& sql) { return admin->execute_query(sql, data); }
    // What the table holds, read with the server's own search path.
    std::vector<std::string> rows_of(const std::string& table, const std::string& columns) {
        return column_of(run("SELECT " + columns + " FROM " + table + " ORDER BY 1"));
    }

    std::optional<PostgresDriver> admin;
    std::optional<PostgresDriver> driver;
    std::string role, evil, data;
};

TEST_F(PgShadowedCatalogue, EditsTouchOnlyTheRowOfTheirKey) {
    driver->update_row(data, "t", Json::parse(R"({"k": "a"})"), Json::parse(R"({"v": "changed"})"));
    EXPECT_EQ(rows_of("t", "k || '=' || v"), (std::vector<std::string>{"a=changed", "b=x", "c=x"}));
    driver->delete_row(data, "t", Json::parse(R"({"k": "c"})"));
    EXPECT_EQ(rows_of("t", "k"), (std::vector<std::string>{"a", "b"}));
    // A key that matches no row still says so.
    const auto missing = error_of([&] { driver->delete_row(data, "t", Json::parse(R"({"k": "zz"})")); });
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->message(), kNoRowMatched);
    EXPECT_EQ(rows_of("t", "k"), (std::vector<std::string>{"a", "b"}));
}

TEST_F(PgShadowedCatalogue, FiltersSelectOnlyTheirRows) {
    struct Case {
        const char* op;
        const char* value;
        std::vector<std::string> keys;
    };
    const Case cases[] = {
        {"eq", "b", {"b"}},          {"neq", "b", {"a", "c"}}, {"gt", "a", {"b", "c"}},
        {"lte", "b", {"a", "b"}},    {"like", "c%", {"c"}},    {"not_like", "c%", {"a", "b"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.op);
        const auto page = driver->get_rows(data, "t", 100, 0, {{"and", "k", c.op, std::string(c.value)}});
        auto keys = column_of(page);
        std::sort(keys.begin(), keys.end());
        EXPECT_EQ(keys, c.keys);
    }
}

TEST_F(PgShadowedCatalogue, CatalogueReadsAreTheCataloguesOwn) {
    EXPECT_EQ(driver->get_table_ddl(data, "t"),
              "CREATE TABLE \"" + data + "\".\"t\" (\n  \"k\" TEXT NOT NULL,\n  \"v\" TEXT,\n  \"n\" INTEGER,\n"
              "  \"c\" VARCHAR(5),\n  PRIMARY KEY (\"k\")\n);");
    std::vector<std::string> keys;
    for (const auto& column : driver->list_columns(data, "t"))
        if (column.isPrimaryKey) keys.push_back(column.name);
    EXPECT_EQ(keys, std::vector<std::string>{"k"});
    const auto tables = driver->list_tables(data);
    ASSERT_EQ(tables.size(), 1u);
    EXPECT_EQ(tables[0].name, "t");
    const auto schemas = driver->list_databases();
    EXPECT_EQ(std::count(schemas.begin(), schemas.end(), "pg_catalog"), 0);
    EXPECT_EQ(std::count(schemas.begin(), schemas.end(), data), 1);
}

// citext's equality is its own, in its own schema: a key or a filter in
// other letter case finds the row, as the column's type compares.
TEST_F(PgShadowedCatalogue, KeysOfAnExtensionsTypeCompareByThatTypesEquality) {
    run("CREATE TABLE u (k public.citext PRIMARY KEY, v text)");
    run("INSERT INTO u VALUES ('ABC', 'x'), ('Def', 'x')");
    driver->update_row(data, "u", Json::parse(R"({"k": "abc"})"), Json::parse(R"({"v": "changed"})"));
    EXPECT_EQ(rows_of("u", "k || '=' || v"), (std::vector<std::string>{"ABC=changed", "Def=x"}));
    const auto page = driver->get_rows(data, "u", 100, 0, {{"and", "k", "eq", std::string("DEF")}});
    EXPECT_EQ(column_of(page), std::vector<std::string>{"Def"});
    driver->delete_row(data, "u", Json::parse(R"({"k": "def"})"));
    EXPECT_EQ(rows_of("u", "k"), std::vector<std::string>{"ABC"});
    // A domain over citext, an e-mail column's usual type, compares as citext.
    run("CREATE DOMAIN email AS public.citext");
    run("CREATE TABLE m (k email PRIMARY KEY, v text)");
    run("INSERT INTO m VALUES ('A@x', 'x'), ('b@x', 'x')");
    driver->update_row(data, "m", Json::parse(R"({"k": "a@X"})"), Json::parse(R"({"v": "changed"})"));
    EXPECT_EQ(rows_of("m", "k || '=' || v"), (std::vector<std::string>{"A@x=changed", "b@x=x"}));
    EXPECT_EQ(column_of(driver->get_rows(data, "m", 100, 0, {{"and", "k", "like", std::string("B@%")}})),
              std::vector<std::string>{"b@x"});
    // A domain over text keeps pg_catalog's =.
    run("CREATE DOMAIN code AS text");
    run("CREATE TABLE w (k code PRIMARY KEY, v text)");
    run("INSERT INTO w VALUES ('a', 'x'), ('b', 'x')");
    driver->update_row(data, "w", Json::parse(R"({"k": "b"})"), Json::parse(R"({"v": "changed"})"));
    EXPECT_EQ(rows_of("w", "k || '=' || v"), (std::vector<std::string>{"a=x", "b=changed"}));
}

// An edit of a key of another type than pg_catalog's runs one statement:
// its statement triggers fire once. A table for each type, as a table whose
// key's type changed under the driver is edited by a statement that
// matches no row before the one that does.
TEST_F(PgShadowedCatalogue, StatementTriggersFireOncePerEdit) {
    run("CREATE TYPE mood AS ENUM ('calm', 'glad')");
    run("CREATE TABLE fired (what text)");
    run("CREATE FUNCTION note() RETURNS trigger LANGUAGE plpgsql AS "
        "$$BEGIN INSERT INTO \"" + data + "\".fired VALUES (TG_WHEN || ' ' || TG_OP); RETURN NULL; END$$");
    const std::pair<const char*, const char*> keys[] = {
        {"public.citext", "'ABC'"}, {"mood", "'glad'"}, {"text", "'ABC'"}};
    int n = 0;
    for (const auto& [type, stored] : keys) {
        SCOPED_TRACE(type);
        const std::string e = "e" + std::to_string(++n);
        run("DELETE FROM fired");
        run("CREATE TABLE " + e + " (k " + type + " PRIMARY KEY, v text)");
        run("INSERT INTO " + e + " VALUES (" + stored + ", 'x')");
        for (const char* when : {"BEFORE", "AFTER"})
            run("CREATE TRIGGER " + e + "_" + when + " " + when + " UPDATE OR DELETE ON " + e +
                " FOR EACH STATEMENT EXECUTE FUNCTION note()");
        const auto key = Json{{"k", std::string(std::string_view(stored).substr(1, std::strlen(stored) - 2))}};
        driver->update_row(data, e, key, Json::parse(R"({"v": "changed"})"));
        const auto missing = error_of([&] { driver->update_row(data, e, Json{{"k", "calm"}}, Json{{"v", "y"}}); });
        ASSERT_TRUE(missing);
        EXPECT_EQ(missing->message(), kNoRowMatched);
        driver->delete_row(data, e, key);
        EXPECT_EQ(rows_of(e, "k"), std::vector<std::string>{});
        EXPECT_EQ(rows_of("fired", "what"),
                  (std::vector<std::string>{"AFTER DELETE", "AFTER UPDATE", "AFTER UPDATE", "BEFORE DELETE",
                                            "BEFORE UPDATE", "BEFORE UPDATE"}));
    }
}

// CockroachDB has no user-defined operators and reads OPERATOR(...) with a
// precedence of its own: its statements keep the bare names.
TEST(PgDialect, CockroachStatementsNameOperatorsAndFunctionsBare) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"a OPERATOR(pg_catalog.=) $1", "a = $1"},
        {"'x' OPERATOR(pg_catalog.||) n::pg_catalog.text", "'x' || n::text"},
        {"s OPERATOR(pg_catalog.!~~) 'pg\\_%' AND s OPERATOR(pg_catalog.~~) 'a%'", "s NOT LIKE 'pg\\_%' AND s LIKE 'a%'"},
        {"pg_catalog.upper(t) FROM pg_catalog.pg_class", "upper(t) FROM pg_catalog.pg_class"},
        {"ROWS FROM (pg_catalog.unnest(a), pg_catalog.unnest(b))", "ROWS FROM (unnest(a), unnest(b))"},
        {"my_pg_catalog.f(x)", "my_pg_catalog.f(x)"},
    };
    for (const auto& [qualified, bare] : cases) EXPECT_EQ(pg::bare_names(qualified), bare) << qualified;
    EXPECT_EQ(pg::operator_name("pg_catalog", "=", pg::Dialect::Postgres), "OPERATOR(pg_catalog.=)");
    EXPECT_EQ(pg::operator_name("my \"types\"", "=", pg::Dialect::Postgres), "OPERATOR(\"my \"\"types\"\"\".=)");
    EXPECT_EQ(pg::operator_name("public", "~~", pg::Dialect::Cockroach), "LIKE");
}

}  // namespace
}  // namespace qdb::test
