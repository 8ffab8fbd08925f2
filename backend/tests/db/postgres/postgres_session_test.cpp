// What a query tab's statement leaves on its pooled session never reaches the
// program's later reads and writes, nor a later query.
#include "postgres_fixture.hpp"

namespace qdb::test {
namespace {

// One connection, so that every call gets the session the last one used.
class PgLeftoverTest : public ::testing::Test {
protected:
    void SetUp() override {
        QDB_REQUIRE_POSTGRES();
        PoolSettings one;
        one.max_size = 1;
        one.acquire_timeout = std::chrono::milliseconds(5000);
        driver.emplace(PostgresDriver::connect(pg_config(), one));
        schema.emplace(*driver);
    }
    void TearDown() override {
        schema.reset();
        if (driver && !role.empty()) {
            try {
                driver->execute_query("DROP ROLE IF EXISTS " + role, std::nullopt);
            } catch (...) {
            }
        }
        driver.reset();
    }
    const std::string& db() const { return schema->name(); }
    QueryResult run(const std::string& sql) { return schema->run(sql); }
    Json one(const std::string& sql) { return run(sql).rows.at(0).at(0); }

    std::optional<PostgresDriver> driver;
    std::optional<PgSchema> schema;
    std::string role;
};

// Each leftover, then a page and an edit of every kind of value, checked in
// SQL, and a look at the session as the next query tab finds it.
TEST_F(PgLeftoverTest, NoStatementOfAQueryTabReachesLaterCalls) {
    role = "qdb_reader_" + random_suffix();
    driver->execute_query("CREATE ROLE " + role, std::nullopt);
    run("GRANT USAGE ON SCHEMA \"" + db() + "\" TO " + role);
    run("CREATE TABLE vals (id int PRIMARY KEY, t text, n numeric(12,3), at timestamptz, raw bytea, doc jsonb)");
    run("INSERT INTO vals VALUES (1, 'a', 1.5, '2024-01-02 03:04:05+00', '\\x01', '[1]'), "
        "(2, 'b', 2, NULL, NULL, NULL), (3, 'c', 3, NULL, NULL, NULL)");
    run("GRANT SELECT ON vals TO " + role);
    // Under the reader's role a page would show two rows of three.
    run("ALTER TABLE vals ENABLE ROW LEVEL SECURITY");
    run("CREATE POLICY few ON vals USING (id < 3)");
    run("CREATE TABLE child (id int PRIMARY KEY, parent int REFERENCES vals)");
    // Slow enough that a page of it passes any statement time-out of 1 ms.
    run("CREATE VIEW slow AS SELECT id, pg_sleep(0.01) IS NULL AS slept FROM vals");
    run("CREATE TABLE audit (n int)");
    run("CREATE FUNCTION audited() RETURNS trigger LANGUAGE plpgsql SET search_path FROM CURRENT AS $$ BEGIN "
        "INSERT INTO audit VALUES (NEW.id); RETURN NULL; END $$");
    run("CREATE TRIGGER audit AFTER INSERT ON vals FOR EACH ROW EXECUTE FUNCTION audited()");
    const auto first_page = driver->get_rows(db(), "vals", 100, 0, {});
    ASSERT_EQ(first_page.rows.size(), 3u);

    struct Case {
        std::string statement;
        std::string probe;  // run afterwards as a query tab; answers as on a fresh session
        Json fresh;
    };
    const std::string login = pg_config().username;
    const Case cases[] = {
        {"SET session_replication_role = replica", "SHOW session_replication_role", "origin"},
        {"SET ROLE " + role, "SELECT session_user || ' ' || current_user", login + " " + login},
        {"SET SESSION AUTHORIZATION " + role, "SELECT session_user || ' ' || current_user", login + " " + login},
        {"SET default_transaction_read_only = on", "SHOW transaction_read_only", "off"},
        {"SET SESSION CHARACTERISTICS AS TRANSACTION READ ONLY", "SHOW transaction_read_only", "off"},
        {"SET statement_timeout = 1", "SHOW statement_timeout", "0"},
        {"SET idle_in_transaction_session_timeout = 1", "SHOW idle_in_transaction_session_timeout", "0"},
        {"SELECT pg_advisory_lock(4242)",
         "SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND objid = 4242", 0},
        {"LISTEN somewhere", "SELECT count(*) FROM pg_listening_channels()", 0},
        {"DECLARE kept CURSOR WITH HOLD FOR SELECT 1", "SELECT count(*) FROM pg_cursors WHERE name = 'kept'", 0},
        {"PREPARE mine AS SELECT 1", "SELECT count(*) FROM pg_prepared_statements WHERE from_sql", 0},
    };
    int id = 100;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.statement);
        driver->execute_query(c.statement, std::nullopt);
        const auto page = driver->get_rows(db(), "vals", 100, 0, {});
        EXPECT_EQ(page.rows, first_page.rows);
        EXPECT_EQ(driver->get_rows(db(), "slow", 100, 0, {}).rows.size(), 3u);

        ++id;
        const std::string key = R"({"id": )" + std::to_string(id) + "}";
        driver->insert_row(db(), "vals", Json::parse(R"({"id": )" + std::to_string(id) + R"(, "t": "naïve ☃ it's",
            "n": "12345.678", "at": "2024-01-02 03:04:05.5+02", "raw": "\\x00ff", "doc": {"a": [1, null]}})"));
        EXPECT_EQ(one("SELECT t = 'naïve ☃ it''s' AND n = 12345.678 AND at = '2024-01-02 01:04:05.5+00' "
                      "AND raw = '\\x00ff'::bytea AND doc = '{\"a\": [1, null]}' FROM vals WHERE id = " +
                      std::to_string(id)),
                  true);
        // The AFTER trigger fired for it.
        EXPECT_EQ(one("SELECT count(*) FROM audit WHERE n = " + std::to_string(id)), 1);
        driver->update_row(db(), "vals", Json::parse(key),
                           Json::parse(R"({"n": -0.001, "at": "1999-12-31 23:59:59+00", "raw": "\\xdead",
                                           "doc": {"b": "c"}, "t": "x"})"));
        EXPECT_EQ(one("SELECT t = 'x' AND n = -0.001 AND at = '1999-12-31 23:59:59+00' AND raw = '\\xdead'::bytea "
                      "AND doc = '{\"b\": \"c\"}' FROM vals WHERE id = " + std::to_string(id)),
                  true);
        // The foreign key holds.
        const auto orphan = error_of([&] {
            driver->insert_row(db(), "child", Json::parse(R"({"id": 1, "parent": 999})"));
        });
        ASSERT_TRUE(orphan);
        EXPECT_NE(orphan->message().find("foreign key"), std::string::npos) << orphan->message();
        driver->delete_row(db(), "vals", Json::parse(key));
        EXPECT_EQ(one("SELECT count(*) FROM vals"), 3);

        EXPECT_EQ(driver->execute_query(c.probe, std::nullopt).rows.at(0).at(0), c.fresh) << c.probe;
    }
}

// The reset keeps the session and the program's prepared statements, and
// what others can see of a query's leftovers (its advisory locks) is gone
// as the query returns, while the session waits in the pool.
TEST_F(PgLeftoverTest, AQueryLeavesTheSessionReusedAndItsLocksGiven) {
    run("CREATE TABLE t (id int PRIMARY KEY)");
    driver->get_rows(db(), "t", 10, 0, {});
    const Json pid = one("SELECT pg_backend_pid()");
    run("SELECT pg_advisory_lock(4243)");
    auto other = PostgresDriver::connect(pg_config());
    EXPECT_EQ(other.execute_query("SELECT pg_try_advisory_lock(4243)", std::nullopt).rows.at(0).at(0), true);
    run("SET work_mem = '8MB'");
    driver->get_rows(db(), "t", 10, 0, {});
    EXPECT_EQ(one("SELECT pg_backend_pid()"), pid);
    EXPECT_GT(one("SELECT count(*) FROM pg_prepared_statements WHERE NOT from_sql"), 0);
    EXPECT_EQ(driver->open_connections(), 1u);
    // A query tab's own prepared statement does not reach the next query either.
    run("PREPARE mine AS SELECT 1");
    EXPECT_TRUE(error_of([&] { run("EXECUTE mine"); }));

    // A page whose statements a query closed, or whose filter the server
    // refuses, still gives its rows and flags, or the server's error.
    run("INSERT INTO t VALUES (7)");
    run("DEALLOCATE ALL");
    const auto page = driver->get_rows(db(), "t", 10, 0, {});
    ASSERT_EQ(page.rows.size(), 1u);
    ASSERT_EQ(page.columns.size(), 1u);
    EXPECT_TRUE(page.columns[0].isPrimaryKey);
    const auto refused = error_of([&] { driver->get_rows(db(), "t", 10, 0, {{"AND", "id", "eq", "seven"}}); });
    ASSERT_TRUE(refused);
    EXPECT_NE(refused->message().find("invalid input syntax for type integer"), std::string::npos)
        << refused->message();
    EXPECT_EQ(driver->get_rows(db(), "t", 10, 0, {}).rows.size(), 1u);
    EXPECT_EQ(one("SELECT pg_backend_pid()"), pid);
}

// The program's statements are its own: a user's PREPARE under one of their
// names never runs in their place.
TEST_F(PgLeftoverTest, AUsersPrepareNeverStandsInForTheProgramsStatement) {
    run("CREATE TABLE t (id int PRIMARY KEY, note text)");
    run("CREATE TABLE other (id int PRIMARY KEY, note text)");
    run("INSERT INTO t VALUES (1, 't')");
    run("INSERT INTO other VALUES (1, 'other')");
    driver->update_row(db(), "t", Json::parse(R"({"id": 1})"), Json::parse(R"({"note": "first"})"));
    // While a page's statement runs, the program's update is still kept on the session.
    const auto kept = driver->get_rows(db(), "t", 10, 0, {});
    ASSERT_EQ(kept.rows.size(), 1u);
    const auto names = driver->execute_query(
        "SELECT coalesce(string_agg(name, ' '), '') FROM pg_prepared_statements WHERE statement LIKE 'UPDATE%'",
        std::nullopt);
    std::string name = names.rows.at(0).at(0).get<std::string>();
    if (name.empty()) name = "quenfeldb_1";  // nothing kept: the name the program would take first
    name = name.substr(0, name.find(' '));
    error_of([&] { driver->execute_query("DEALLOCATE " + name, std::nullopt); });
    run("PREPARE " + name + " (text, bigint) AS UPDATE \"" + db() + "\".other SET note = $1 WHERE id = $2");
    driver->update_row(db(), "t", Json::parse(R"({"id": 1})"), Json::parse(R"({"note": "second"})"));
    EXPECT_EQ(one("SELECT note FROM t"), "second");
    EXPECT_EQ(one("SELECT note FROM other"), "other");
}

// A user's text is analysed afresh at each run, and so answers what psql answers.
TEST_F(PgLeftoverTest, AQueryRunAgainSeesWhatChangedSince) {
    run("CREATE TYPE rainbow AS ENUM ('red')");
    run("CREATE FUNCTION echo_me(anyelement) RETURNS text LANGUAGE sql AS $$ SELECT $1::text || 'omg' $$");
    const std::string echo = "SELECT echo_me('red'::rainbow)";
    EXPECT_EQ(one(echo), "redomg");
    run("CREATE FUNCTION echo_me(rainbow) RETURNS text LANGUAGE sql AS $$ SELECT $1::text || 'wtf' $$");
    EXPECT_EQ(one(echo), "redwtf");

    run("CREATE DOMAIN di AS int");
    run("CREATE FUNCTION dom_check(int) RETURNS di LANGUAGE plpgsql IMMUTABLE AS $$ "
        "DECLARE d di; BEGIN d := $1::di; RETURN d; END $$");
    EXPECT_EQ(one("SELECT dom_check(0)"), 0);
    run("ALTER DOMAIN di ADD CONSTRAINT pos CHECK (VALUE > 0)");
    const auto error = error_of([&] { run("SELECT dom_check(0)"); });
    ASSERT_TRUE(error);
    EXPECT_NE(error->message().find("violates check constraint \"pos\""), std::string::npos) << error->message();
}

// Each run is its own transaction: a BEGIN, COMMIT or ROLLBACK alone does
// nothing, and says so instead of reading as success.
TEST_F(PgLeftoverTest, TransactionStatementsAloneFailAndSayWhy) {
    run("CREATE TABLE t (id int PRIMARY KEY)");
    run("INSERT INTO t VALUES (1), (2)");
    for (const char* open : {"BEGIN", "START TRANSACTION ISOLATION LEVEL SERIALIZABLE"}) {
        SCOPED_TRACE(open);
        const auto error = error_of([&] { run(open); });
        ASSERT_TRUE(error);
        EXPECT_EQ(error->display(),
                  std::string("Invalid input: ") + kTransactionLeftOpen);
    }
    run("DELETE FROM t WHERE id = 2");
    for (const char* end : {"ROLLBACK", "COMMIT", "END"}) {
        SCOPED_TRACE(end);
        const auto error = error_of([&] { run(end); });
        ASSERT_TRUE(error);
        EXPECT_EQ(error->display(),
                  "Invalid input: The server answered \"there is no transaction in progress\": each run here is "
                  "its own transaction, so this statement did nothing");
    }
    EXPECT_EQ(one("SELECT count(*) FROM t"), 1);
}

// A role the server refuses a function the restore calls (revoked from
// PUBLIC) keeps its one session through every kind of call, and what its
// query tab left is still gone by the next call.
TEST(PgRestoreRefused, ARoleWithoutTheFunctionKeepsItsSessionAndItGoesBack) {
    QDB_REQUIRE_POSTGRES();
    auto admin = PostgresDriver::connect(pg_config());
    const std::string role = "qdb_plain_" + random_suffix();
    admin.execute_query("CREATE ROLE " + role + " LOGIN PASSWORD 'plain'", std::nullopt);
    struct Dropped {
        PostgresDriver& admin;
        std::string role;
        ~Dropped() {
            try {
                admin.execute_query("DROP ROLE " + role, std::nullopt);
            } catch (...) {
            }
        }
    } dropped{admin, role};
    PgSchema schema(admin);
    const std::string quoted = "\"" + schema.name() + "\"";
    schema.run("CREATE TABLE t (k int PRIMARY KEY, v text)");
    schema.run("INSERT INTO t VALUES (1, 'a'), (2, 'b')");
    schema.run("GRANT USAGE ON SCHEMA " + quoted + " TO " + role);
    schema.run("GRANT SELECT, UPDATE ON t TO " + role);
    auto config = pg_config();
    config.username = role;
    config.password = "plain";
    PoolSettings one;
    one.max_size = 1;
    const std::string key = random_suffix();
    for (const char* function : {"pg_catalog.pg_prepared_statement()", "pg_catalog.pg_advisory_unlock_all()"}) {
        SCOPED_TRACE(function);
        admin.execute_query(std::string("REVOKE EXECUTE ON FUNCTION ") + function + " FROM PUBLIC", std::nullopt);
        struct Granted {
            PostgresDriver& admin;
            std::string function;
            ~Granted() { admin.execute_query("GRANT EXECUTE ON FUNCTION " + function + " TO PUBLIC", std::nullopt); }
        } granted{admin, function};
        auto driver = PostgresDriver::connect(config, one);
        const auto backend = driver.execute_query("SELECT pg_backend_pid()", std::nullopt).rows.at(0).at(0);
        const auto work_mem = driver.execute_query("SHOW work_mem", std::nullopt).rows.at(0).at(0);
        for (int call = 0; call < 3; ++call) {
            SCOPED_TRACE(call);
            driver.execute_query("SET work_mem = '9MB'", std::nullopt);
            driver.execute_query("PREPARE mine AS SELECT 1", std::nullopt);
            driver.execute_query("SELECT pg_advisory_lock(" + key + ")", std::nullopt);
            EXPECT_EQ(driver.get_rows(schema.name(), "t", 100, 0, {}).rows.size(), 2u);
            driver.update_row(schema.name(), "t", Json{{"k", 1}}, Json{{"v", std::to_string(call)}});
            EXPECT_EQ(driver.execute_query("SHOW work_mem", std::nullopt).rows.at(0).at(0), work_mem);
            EXPECT_TRUE(error_of([&] { driver.execute_query("EXECUTE mine", std::nullopt); }));
            EXPECT_EQ(admin.execute_query("SELECT pg_try_advisory_lock(" + key + ")", std::nullopt).rows.at(0).at(0),
                      true);
            admin.execute_query("SELECT pg_advisory_unlock(" + key + ")", std::nullopt);
            EXPECT_EQ(schema.run("SELECT v FROM t WHERE k = 1").rows.at(0).at(0), std::to_string(call));
        }
        EXPECT_EQ(driver.execute_query("SELECT pg_backend_pid()", std::nullopt).rows.at(0).at(0), backend);
    }
}

}  // namespace
}  // namespace qdb::test
