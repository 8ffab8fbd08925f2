// The database's own code (triggers, column defaults, a view's functions,
// event triggers) runs inside the grid's calls and may change the session:
// the next call, on the same session, finds it as it was opened.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "postgres_fixture.hpp"
#include "scripted_postgres.hpp"

namespace qdb::test {
namespace {

// A driver of one session, so that what a call leaves meets the next.
PostgresDriver one_session(const ConnectionConfig& config) {
    PoolSettings one;
    one.max_size = 1;
    return PostgresDriver::connect(config, one);
}

std::string shown(PostgresDriver& driver, const std::string& setting) {
    return driver.execute_query("SHOW " + setting, std::nullopt).rows.at(0).at(0).get<std::string>();
}

// One session for every call, so that what a call leaves meets the next.
class PgDatabaseCode : public ::testing::Test {
protected:
    void SetUp() override {
        QDB_REQUIRE_POSTGRES();
        driver.emplace(one_session(pg_config()));
        other.emplace(PostgresDriver::connect(pg_config()));
        schema.emplace(*other);
        run("CREATE TABLE t (k text PRIMARY KEY, v text, f float8)");
        run("INSERT INTO t VALUES ('a', 'x', 0.1::float8 + 0.2::float8), ('b', 'x', 0.5)");
        define_code("");
    }
    void TearDown() override {
        if (other && !event_trigger.empty())
            other->execute_query("DROP EVENT TRIGGER IF EXISTS " + event_trigger, std::nullopt);
        driver.reset();
        schema.reset();
        for (const auto& role : roles) {
            try {
                other->execute_query("DROP ROLE " + role, std::nullopt);
            } catch (...) {
            }
        }
        other.reset();
    }
    QueryResult run(const std::string& sql) { return schema->run(sql); }
    // A log-in role of its own, dropped with the test, that may use the schema.
    ConnectionConfig role_config(const std::string& settings = "") {
        const std::string role = "qdb_role_" + random_suffix();
        other->execute_query("CREATE ROLE " + role + " LOGIN PASSWORD 'role'", std::nullopt);
        roles.push_back(role);
        if (!settings.empty()) other->execute_query("ALTER ROLE " + role + " SET " + settings, std::nullopt);
        run("GRANT USAGE ON SCHEMA \"" + db() + "\" TO " + role);
        auto config = pg_config();
        config.username = role;
        config.password = "role";
        return config;
    }
    const std::string& db() const { return schema->name(); }
    std::string show(const std::string& setting) {
        return shown(*driver, setting);
    }
    // A function of the schema's that runs `body` and returns the text 'd'.
    void define_code(const std::string& body) {
        run("CREATE OR REPLACE FUNCTION code() RETURNS text LANGUAGE plpgsql AS $f$ BEGIN " + body +
            " RETURN 'd'; END $f$");
        run("CREATE OR REPLACE FUNCTION code_trigger() RETURNS trigger LANGUAGE plpgsql AS $f$ BEGIN "
            "PERFORM \"" + db() + "\".code(); RETURN CASE WHEN TG_OP = 'DELETE' THEN OLD ELSE NEW END; END $f$");
    }

    std::optional<PostgresDriver> driver;
    std::optional<PostgresDriver> other;
    std::optional<PgSchema> schema;
    std::string event_trigger;
    std::vector<std::string> roles;
};

// Each way the grid runs the database's code, each leaving a setting
// changed for the session.
TEST_F(PgDatabaseCode, TheNextCallFindsTheSettingsOfTheLogIn) {
    const std::string name = "qdb_code_" + random_suffix();
    run("CREATE TRIGGER on_update BEFORE UPDATE ON t FOR EACH ROW EXECUTE FUNCTION code_trigger()");
    run("CREATE TRIGGER on_delete BEFORE DELETE ON t FOR EACH ROW EXECUTE FUNCTION code_trigger()");
    run("CREATE TABLE d (k text DEFAULT code(), v text)");
    run("CREATE VIEW v AS SELECT k, code() AS c FROM t");
    // Event triggers are the database's: this one acts on this schema's changes alone.
    event_trigger = name;
    other->execute_query(
        "CREATE FUNCTION \"" + db() + "\".on_ddl() RETURNS event_trigger LANGUAGE plpgsql AS $f$ BEGIN "
        "IF EXISTS (SELECT FROM pg_event_trigger_ddl_commands() WHERE schema_name = '" + db() + "') THEN "
        "PERFORM \"" + db() + "\".code(); END IF; END $f$",
        std::nullopt);
    other->execute_query("CREATE EVENT TRIGGER " + name + " ON ddl_command_end EXECUTE FUNCTION \"" + db() +
                             "\".on_ddl()",
                         std::nullopt);

    struct Call {
        const char* name;
        std::function<void()> run;
    };
    const Call calls[] = {
        {"update_row", [&] { driver->update_row(db(), "t", Json{{"k", "a"}}, Json{{"v", "y"}}); }},
        {"delete_row", [&] {
             driver->insert_row(db(), "t", Json{{"k", "gone"}});
             driver->delete_row(db(), "t", Json{{"k", "gone"}});
         }},
        {"insert_row, a column default", [&] { driver->insert_row(db(), "d", Json{{"v", "y"}}); }},
        {"get_rows of a view", [&] { driver->get_rows(db(), "v", 100, 0, {}); }},
        {"add_column, an event trigger", [&] {
             driver->add_column(db(), "d", "c" + random_suffix(), "integer", true, std::nullopt);
         }},
    };
    struct Setting {
        const char* name;
        const char* changed;
    };
    const Setting settings[] = {
        {"extra_float_digits", "0"},
        {"session_replication_role", "replica"},
        {"statement_timeout", "5min"},
        {"default_transaction_read_only", "on"},
        {"search_path", "nowhere"},
    };
    for (const auto& setting : settings) {
        const std::string opened = show(setting.name);
        define_code("PERFORM set_config('" + std::string(setting.name) + "', '" + setting.changed + "', false);");
        for (const auto& call : calls) {
            SCOPED_TRACE(std::string(call.name) + ", " + setting.name);
            call.run();
            EXPECT_EQ(show(setting.name), opened);
        }
    }
    // What such a setting did: a page shows the double as it is.
    define_code("PERFORM set_config('extra_float_digits', '0', false);");
    driver->update_row(db(), "t", Json{{"k", "a"}}, Json{{"v", "z"}});
    const auto page = driver->get_rows(db(), "t", 100, 0, {{"and", "k", "eq", std::string("a")}});
    ASSERT_EQ(page.rows.size(), 1u);
    EXPECT_EQ(page.rows[0][2].dump(), "0.30000000000000004");
}

// A role the database's code takes stays its code's: pages show every row
// to the log-in's role again, and its edits go through.
TEST_F(PgDatabaseCode, TheNextCallRunsUnderTheLogInsRole) {
    const std::string role = "qdb_low_" + random_suffix();
    other->execute_query("CREATE ROLE " + role + " NOLOGIN", std::nullopt);
    run("CREATE TRIGGER on_update BEFORE UPDATE ON t FOR EACH ROW EXECUTE FUNCTION code_trigger()");
    define_code("EXECUTE 'SET ROLE " + role + "';");
    driver->update_row(db(), "t", Json{{"k", "a"}}, Json{{"v", "y"}});
    define_code("");
    EXPECT_EQ(driver->get_rows(db(), "t", 100, 0, {}).rows.size(), 2u);
    driver->update_row(db(), "t", Json{{"k", "b"}}, Json{{"v", "y"}});
    EXPECT_EQ(driver->execute_query("SELECT current_user = session_user", std::nullopt).rows[0][0], true);
    driver.reset();
    other->execute_query("DROP ROLE " + role, std::nullopt);
}

// Locks and listens the database's code takes are given up with the call.
TEST_F(PgDatabaseCode, LocksAndListensGoWithTheCall) {
    const auto key = random_suffix();
    run("CREATE TRIGGER on_update BEFORE UPDATE ON t FOR EACH ROW EXECUTE FUNCTION code_trigger()");
    define_code("PERFORM pg_advisory_lock(" + key + "); LISTEN qdb_channel;");
    driver->update_row(db(), "t", Json{{"k", "a"}}, Json{{"v", "y"}});
    EXPECT_EQ(other->execute_query("SELECT pg_try_advisory_lock(" + key + ")", std::nullopt).rows[0][0], true);
    other->execute_query("SELECT pg_advisory_unlock(" + key + ")", std::nullopt);
    EXPECT_EQ(driver->execute_query("SELECT count(*) FROM pg_listening_channels()", std::nullopt).rows[0][0], 0);
}

// A trigger that puts a statement of its own under the name of the
// driver's kept UPDATE: the next edit still writes the row it names.
TEST_F(PgDatabaseCode, AStatementPreparedUnderTheDriversNameNeverAnswersForIt) {
    run("CREATE TABLE elsewhere (k text PRIMARY KEY, v text)");
    run("INSERT INTO elsewhere VALUES ('a', 'x')");
    const std::string elsewhere = "\"" + db() + "\".elsewhere";
    driver->update_row(db(), "t", Json{{"k", "a"}}, Json{{"v", "first"}});  // the UPDATE is kept now
    run("CREATE TRIGGER on_update AFTER UPDATE ON t FOR EACH ROW EXECUTE FUNCTION code_trigger()");
    define_code(
        "DECLARE n text; BEGIN "
        "SELECT name INTO n FROM pg_catalog.pg_prepared_statements "
        "WHERE NOT from_sql AND statement LIKE 'UPDATE%" + db() + "%'; "
        "EXECUTE format('DEALLOCATE %I', n); "
        "EXECUTE format('PREPARE %I AS UPDATE " + elsewhere +
        " SET v = $1 WHERE k = $2 AND $3::text IS NOT NULL AND $4::text IS NOT NULL', n); END;");
    driver->update_row(db(), "t", Json{{"k", "a"}}, Json{{"v", "second"}});
    run("DROP TRIGGER on_update ON t");
    driver->update_row(db(), "t", Json{{"k", "a"}}, Json{{"v", "third"}});
    EXPECT_EQ(run("SELECT v FROM t WHERE k = 'a'").rows[0][0], "third");
    EXPECT_EQ(run("SELECT v FROM elsewhere WHERE k = 'a'").rows[0][0], "x");
}

// Every way a write to a table runs code besides triggers and defaults:
// the session it changed is restored all the same.
TEST_F(PgDatabaseCode, EveryWayAWriteRunsCodeIsRestored) {
    const std::string opened = show("statement_timeout");
    define_code("PERFORM set_config('statement_timeout', '5min', false);");
    run("CREATE FUNCTION coded(text) RETURNS text LANGUAGE plpgsql IMMUTABLE AS $f$ BEGIN "
        "PERFORM \"" + db() + "\".code(); RETURN $1; END $f$");
    run("CREATE DOMAIN coded_text AS text CHECK (coded(VALUE) IS NOT NULL)");
    struct Case {
        const char* name;
        std::vector<std::string> table;
        const char* rows = "w";  // where the row written stands
    };
    const std::string plain = "CREATE TABLE w (k int PRIMARY KEY, v text)";
    const Case cases[] = {
        {"a check constraint", {"CREATE TABLE w (k int PRIMARY KEY, v text CHECK (coded(v) IS NOT NULL))"}},
        {"an index on an expression", {plain, "CREATE INDEX ON w (coded(v))"}},
        {"a partial index", {plain, "CREATE INDEX ON w (v) WHERE coded(v) > ''"}},
        {"a domain's check", {"CREATE TABLE w (k int PRIMARY KEY, v coded_text)"}},
        {"a generated column",
         {"CREATE TABLE w (k int PRIMARY KEY, v text, g text GENERATED ALWAYS AS (coded(v)) STORED)"}},
        {"a child's trigger",
         {plain, "CREATE TABLE w_child () INHERITS (w)",
          "CREATE TRIGGER on_update BEFORE UPDATE ON w_child FOR EACH ROW EXECUTE FUNCTION code_trigger()"},
         "w_child"},
        // Written to directly, a partition checks its bounds by its parent's key.
        {"a partition's key",
         {"DROP TABLE IF EXISTS wp", "CREATE TABLE wp (k int, v text) PARTITION BY LIST (coded(v))",
          "CREATE TABLE w PARTITION OF wp (PRIMARY KEY (k)) FOR VALUES IN ('a', 'b', 'c')"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh session: one that found code on w before would not ask again.
        driver.emplace(one_session(pg_config()));
        run("DROP TABLE IF EXISTS w CASCADE");
        for (const auto& statement : c.table) run(statement);
        run("INSERT INTO " + std::string(c.rows) + " (k, v) VALUES (1, 'a')");
        EXPECT_EQ(show("statement_timeout"), opened);
        driver->update_row(db(), "w", Json{{"k", 1}}, Json{{"v", "b"}});
        EXPECT_EQ(show("statement_timeout"), opened);
        driver->insert_row(db(), "w", Json{{"k", 2}, {"v", "c"}});
        EXPECT_EQ(show("statement_timeout"), opened);
        driver->delete_row(db(), "w", Json{{"k", 2}});
        EXPECT_EQ(show("statement_timeout"), opened);
    }
    // An identity column's sequence: its state is the session's too.
    run("CREATE TABLE ids (k int GENERATED ALWAYS AS IDENTITY PRIMARY KEY, v text)");
    driver->insert_row(db(), "ids", Json{{"v", "a"}});
    EXPECT_TRUE(error_of([&] { driver->execute_query("SELECT lastval()", std::nullopt); }));
}

// Each way back to the log-in's session (behind the statement, in a round
// trip of its own, after a transaction a query tab left open) puts the
// session back instead of leaving it for the pool to close.
TEST_F(PgDatabaseCode, TheRestoreKeepsTheSession) {
    run("CREATE TRIGGER on_update BEFORE UPDATE ON t FOR EACH ROW EXECUTE FUNCTION code_trigger()");
    define_code("PERFORM set_config('work_mem', '9MB', false);");
    const auto backend = [&] { return driver->execute_query("SELECT pg_backend_pid()", std::nullopt).rows.at(0).at(0); };
    const auto opened = backend();
    const std::string work_mem = show("work_mem");
    const std::function<void()> calls[] = {
        [&] { driver->update_row(db(), "t", Json{{"k", "a"}}, Json{{"v", "y"}}); },
        [&] { driver->get_rows(db(), "t", 100, 0, {}); },
        [&] { error_of([&] { driver->execute_query("BEGIN", std::nullopt); }); },
        [&] { driver->execute_query("SET work_mem = '9MB'", std::nullopt); },
    };
    for (std::size_t call = 0; call < std::size(calls); ++call) {
        SCOPED_TRACE(call);
        calls[call]();
        EXPECT_EQ(show("work_mem"), work_mem);
        EXPECT_EQ(backend(), opened);
    }
}

// Code committed while a call waits for its lock runs in that call (a
// trigger in a write, a policy in a page): under each default isolation of
// the log-in's role (repeatable read and serializable read by a snapshot
// taken before the lock), the proof sees it, and the next call finds the
// log-in's settings.
TEST_F(PgDatabaseCode, CodeAddedWhileACallWaitsForItsLockIsRestored) {
    define_code("PERFORM set_config('work_mem', '9MB', false);");
    const std::string quoted = "\"" + db() + "\"";
    struct Call {
        const char* name;
        std::string code;  // what the other transaction adds
        const char* lock;  // the lock it holds meanwhile
        std::function<void(PostgresDriver&, const std::string&)> run;
    };
    const Call calls[] = {
        {"update", "CREATE TRIGGER on_update BEFORE UPDATE ON w FOR EACH ROW EXECUTE FUNCTION code_trigger()",
         "ShareRowExclusiveLock",
         [&](PostgresDriver& d, const std::string& v) { d.update_row(db(), "w", Json{{"k", 1}}, Json{{"v", v}}); }},
        {"page",
         "ALTER TABLE w ENABLE ROW LEVEL SECURITY; CREATE POLICY everyone ON w USING (" + quoted +
             ".code() = 'd')",
         "AccessExclusiveLock",
         [&](PostgresDriver& d, const std::string&) { EXPECT_EQ(d.get_rows(db(), "w", 100, 0, {}).rows.size(), 1u); }},
    };
    for (const auto& call : calls) {
        for (const char* isolation : {"read committed", "repeatable read", "serializable"}) {
            SCOPED_TRACE(std::string(call.name) + ", " + isolation);
            run("DROP TABLE IF EXISTS w");
            run("CREATE TABLE w (k int PRIMARY KEY, v text)");
            run("INSERT INTO w VALUES (1, 'a')");
            const auto config = role_config("default_transaction_isolation = '" + std::string(isolation) + "'");
            run("GRANT SELECT, UPDATE ON w TO " + config.username);
            auto caller = one_session(config);
            const auto opened = shown(caller, "work_mem");
            ASSERT_EQ(caller.execute_query("SHOW transaction_isolation", std::nullopt).rows.at(0).at(0), isolation);
            call.run(caller, "b");  // no code yet
            // The other transaction holds its lock until the call waits for it.
            std::thread adding([&] { run(std::string("DO $d$ BEGIN ") + call.code + "; PERFORM pg_sleep(0.5); END $d$"); });
            const std::string held = "SELECT count(*) FROM pg_locks l WHERE l.relation = '" + quoted +
                                     ".w'::regclass AND l.mode = '" + call.lock + "'";
            while (run(held).rows.at(0).at(0) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            call.run(caller, "c");
            adding.join();
            EXPECT_EQ(shown(caller, "work_mem"), opened);
        }
    }
    EXPECT_EQ(run("SELECT v FROM w").rows.at(0).at(0), "a");  // the last table's, paged only
}

// A page of a table whose row security runs code is restored behind it;
// one of a table that can run none restores nothing (PgCodeFree).
TEST_F(PgDatabaseCode, APageWhosePolicyRunsCodeIsRestored) {
    define_code("PERFORM set_config('work_mem', '9MB', false);");
    run("ALTER TABLE t ENABLE ROW LEVEL SECURITY");
    run("CREATE POLICY everyone ON t USING (\"" + db() + "\".code() = 'd')");
    const auto config = role_config();
    run("GRANT SELECT ON t TO " + config.username);
    auto reader = one_session(config);
    const auto opened = shown(reader, "work_mem");
    for (int call = 0; call < 2; ++call) {
        SCOPED_TRACE(call);
        EXPECT_EQ(reader.get_rows(db(), "t", 100, 0, {}).rows.size(), 2u);
        EXPECT_EQ(shown(reader, "work_mem"), opened);
    }
}

// A view whose function shortens the statement time-out: its page answers
// as the view's own query does, and the next call has the log-in's time-out.
TEST_F(PgDatabaseCode, AViewThatSetsTheStatementTimeOutAnswersItsPage) {
    const std::string opened = show("statement_timeout");
    define_code("PERFORM set_config('statement_timeout', '1', false);");
    run("CREATE VIEW v AS SELECT k, code() AS c FROM t");
    for (int call = 0; call < 3; ++call) {
        SCOPED_TRACE(call);
        const auto page = driver->get_rows(db(), "v", 100, 0, {});
        EXPECT_EQ(page.rows.size(), 2u);
        ASSERT_EQ(page.columns.size(), 2u);
        EXPECT_EQ(show("statement_timeout"), opened);
    }
}

// A query tab's temporary view names a table: another client may drop the
// table once the run is over, pings or none.
TEST_F(PgDatabaseCode, AQueryTabsTemporaryObjectsGoWithItsRun) {
    driver->execute_query("CREATE TEMP VIEW tv AS SELECT * FROM \"" + db() + "\".t", std::nullopt);
    driver->ping();
    driver->ping();
    const auto error = error_of([&] { other->execute_query("DROP TABLE \"" + db() + "\".t", std::nullopt); });
    EXPECT_FALSE(error) << error->display();
    // A query's SET and PREPARE go with it too.
    driver->execute_query("SET extra_float_digits = 0", std::nullopt);
    driver->execute_query("PREPARE mine AS SELECT 1", std::nullopt);
    driver->ping();
    EXPECT_EQ(show("extra_float_digits"), "2");
    EXPECT_TRUE(error_of([&] { driver->execute_query("EXECUTE mine", std::nullopt); }));
}

// A write to a table that can run no code of the database's restores
// nothing behind it: the catalogue's answer, read under the write's own lock
// in its transaction, proves the session unchanged. Otherwise the restore
// follows it, and the table's later writes take it behind them at once.
TEST(PgCodeFree, AWriteThatRunsNoCodeRestoresNothing) {
    struct Seen {
        std::mutex mutex;
        int restores = 0;
        int checks = 0;
        std::string verdict;
        std::string read_committed = "t";
    } seen;
    ScriptedPostgres server([&](const std::string& sql) -> std::optional<std::string> {
        const std::lock_guard lock(seen.mutex);
        if (sql.find("RESET ALL") != std::string::npos) ++seen.restores;
        if (sql.find("NOT c.relrowsecurity") == std::string::npos) return std::nullopt;
        ++seen.checks;
        return pgwire::row_description({{"code_free", 16}, {"read_committed", 16}}) +
               pgwire::data_row({seen.verdict, seen.read_committed}) + pgwire::command_complete("SELECT 1");
    });
    auto driver = PostgresDriver::connect(server.config());
    const auto update = [&](const char* table) { driver.update_row("s", table, Json{{"id", 1}}, Json{{"v", "x"}}); };
    struct Case {
        const char* name;
        std::function<void()> write;
        const char* verdict;
        int checks;
        int restores;
    };
    const Case cases[] = {
        {"update, no code", [&] { update("a"); }, "t", 1, 0},
        {"insert, no code", [&] { driver.insert_row("s", "a", Json{{"id", 1}}); }, "t", 1, 0},
        {"delete, no code", [&] { driver.delete_row("s", "a", Json{{"id", 1}}); }, "t", 1, 0},
        {"update, code", [&] { update("b"); }, "f", 1, 1},
        {"update, code again", [&] { update("b"); }, "t", 0, 1},
        {"update, no code again", [&] { update("a"); }, "t", 1, 0},
        {"page, no code", [&] { driver.get_rows("s", "a", 100, 0, {}); }, "t", 1, 0},
        {"page, code", [&] { driver.get_rows("s", "v", 100, 0, {}); }, "f", 1, 1},
        {"page, code again", [&] { driver.get_rows("s", "v", 100, 0, {}); }, "t", 0, 1},
        // A filter's operator may be the database's code.
        {"filtered page", [&] { driver.get_rows("s", "a", 100, 0, {{"and", "id", "eq", std::string("1")}}); }, "t", 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            const std::lock_guard lock(seen.mutex);
            seen.verdict = c.verdict;
            seen.restores = seen.checks = 0;
        }
        c.write();
        const std::lock_guard lock(seen.mutex);
        EXPECT_EQ(seen.checks, c.checks);
        EXPECT_EQ(seen.restores, c.restores);
    }
}

// The catalogue's look names the table in its text: a name holding "$1",
// "$2" and letters beyond ASCII is looked up as it is, and its edits are made.
TEST(PgCodeFree, ANameOfPlaceholdersIsLookedUpAsItIs) {
    QDB_REQUIRE_POSTGRES();
    auto admin = PostgresDriver::connect(pg_config());
    PgSchema schema(admin);
    auto driver = one_session(pg_config());
    const std::string table = "Tä $2 $1";
    schema.run("CREATE TABLE \"" + table + "\" (k int PRIMARY KEY, v text)");
    schema.run("INSERT INTO \"" + table + "\" VALUES (1, 'a')");
    driver.update_row(schema.name(), table, Json{{"k", 1}}, Json{{"v", "b"}});
    driver.insert_row(schema.name(), table, Json{{"k", 2}, {"v", "c"}});
    driver.delete_row(schema.name(), table, Json{{"k", 1}});
    const auto rows = schema.run("SELECT k, v FROM \"" + table + "\"").rows;
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][0], 2);
    EXPECT_EQ(rows[0][1], "c");
}

// Which tables the catalogue's look proves to run no code, counted by the
// transactions their edits take in a database of their own: a write the
// look proves is one transaction, and a write restored behind it two. An
// enum's input and comparisons are the server's own, unless operators of its
// own take their place; an extension's type, an array, a domain or a default
// may run code.
TEST(PgCodeFree, EnumColumnsRunNoCodeAndOtherTypesMay) {
    QDB_REQUIRE_POSTGRES();
    PostgresDriver admin = PostgresDriver::connect(pg_config());
    PgDatabase database(admin);
    const auto config = database.config();
    const auto commits = [&] {
        EXPECT_TRUE(database.wait_for_no_sessions()) << "sessions left";
        return database.figure("xact_commit").get<std::int64_t>();
    };
    {
        PostgresDriver setup = PostgresDriver::connect(config);
        // Two enums whose "=" is an SQL function: by an operator class of
        // their own, which the key's comparison then names, and by an
        // operator in pg_catalog, which takes the place of the server's.
        for (const char* sql :
             {"CREATE EXTENSION citext", "CREATE TYPE mood AS ENUM ('calm', 'glad')", "CREATE DOMAIN feeling AS mood",
              "CREATE TYPE own_mood AS ENUM ('calm', 'glad')",
              "CREATE FUNCTION own_eq(own_mood, own_mood) RETURNS bool LANGUAGE sql IMMUTABLE "
              "AS 'SELECT $1::text = $2::text'",
              "CREATE OPERATOR = (leftarg = own_mood, rightarg = own_mood, function = own_eq)",
              "CREATE OPERATOR CLASS own_ops DEFAULT FOR TYPE own_mood USING btree "
              "AS OPERATOR 3 =, FUNCTION 1 enum_cmp(anyenum, anyenum)",
              "CREATE TYPE catalogue_mood AS ENUM ('calm', 'glad')",
              "CREATE FUNCTION catalogue_eq(catalogue_mood, catalogue_mood) RETURNS bool LANGUAGE sql IMMUTABLE "
              "AS 'SELECT $1::text = $2::text'",
              "CREATE OPERATOR pg_catalog.= (leftarg = catalogue_mood, rightarg = catalogue_mood, "
              "function = catalogue_eq)"})
            setup.execute_query(sql, "public");
    }
    struct Case {
        const char* name;
        const char* columns;
        bool restored;
    };
    const Case cases[] = {
        {"built-in types", "k int PRIMARY KEY, v text", false},
        {"an enum key", "k mood PRIMARY KEY, v text", false},
        {"an enum column", "k int PRIMARY KEY, v text, m mood", false},
        {"an enum in an index", "k int PRIMARY KEY, v text, m mood UNIQUE", false},
        {"an array of an enum", "k int PRIMARY KEY, v text, m mood[]", true},
        {"a domain over an enum", "k int PRIMARY KEY, v text, m feeling", true},
        {"an enum's default", "k int PRIMARY KEY, v text, m mood DEFAULT 'calm'", true},
        {"citext", "k int PRIMARY KEY, v citext", true},
        // Keyed by the enum without an index, which would count as code by its operator class alone.
        {"an enum's operator class of its own", "k own_mood, v text", true},
        {"an enum's \"=\" in pg_catalog", "k catalogue_mood, v text", true},
    };
    constexpr int kEdits = 20;
    std::optional<std::int64_t> plain;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const bool int_key = std::string_view(c.columns).starts_with("k int");
        {
            PostgresDriver setup = PostgresDriver::connect(config);
            setup.execute_query("DROP TABLE IF EXISTS w", "public");
            setup.execute_query("CREATE TABLE w (" + std::string(c.columns) + ")", "public");
            setup.execute_query("INSERT INTO w (k) VALUES (" + std::string(int_key ? "1" : "'glad'") + ")", "public");
        }
        const auto before = commits();
        {
            PostgresDriver driver = PostgresDriver::connect(config);
            const Json key = int_key ? Json{{"k", 1}} : Json{{"k", "glad"}};
            for (int i = 0; i < kEdits; ++i) driver.update_row("public", "w", key, Json{{"v", std::to_string(i)}});
        }
        const auto taken = commits() - before;
        if (!plain) plain = taken;
        // The first edit of a table that may run code finds it out, and the
        // later ones restore behind them. An autovacuum worker's visit may
        // add a transaction or two to either count.
        EXPECT_EQ(taken - *plain >= kEdits / 2, c.restored) << taken << " transactions, " << *plain << " plain";
    }
}

}  // namespace
}  // namespace qdb::test
