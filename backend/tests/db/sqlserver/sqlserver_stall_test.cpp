// A server that stops answering, trickles or sends what db-lib never ends: a
// ping ends at the answer bound, the user's statements wait (also on the
// client a ping used), and interrupt() (what disconnect calls) ends them and
// the calls waiting for one of the pool's clients.
#include <chrono>
#include <functional>
#include <future>

#include "sqlserver_fixture.hpp"

namespace qdb::test {
namespace {

using namespace std::chrono_literals;

TEST(SqlServerStall, PingIsBoundedAndInterruptEndsStatementsAndPoolWaiters) {
    QDB_REQUIRE_MSSQL();
    PeerUser user;
    user.answer("^SELECT 1$", Json::array({Json{{"silent", true}}}));
    user.answer("^WAITFOR", Json::array({Json{{"silent", true}}}));
    set_answer_bound(1s);
    auto driver = SqlServerDriver::connect(user.profile());
    set_answer_bound(30s);

    const auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(error_of([&] { driver->ping(); }), "Database error: The server did not answer within 1 s");
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 5s);

    // Five statements hold the pool's clients; the sixth waits for one.
    std::vector<std::future<std::string>> statements;
    for (int i = 0; i < 6; ++i)
        statements.push_back(std::async(std::launch::async, [&] {
            return error_of([&] { driver->execute_query("WAITFOR DELAY '01:00:00'", std::nullopt); });
        }));
    const auto sent = [&] {
        std::size_t n = 0;
        for (const auto& r : user.requests()) n += r.find("WAITFOR") != std::string::npos;
        return n;
    };
    for (int i = 0; i < 500 && (sent() < 5 || driver->waiting() < 1); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(sent(), 5u);
    ASSERT_EQ(driver->waiting(), 1u);
    EXPECT_EQ(statements[0].wait_for(1500ms), std::future_status::timeout);  // no bound on the user's own

    const std::string disconnected = "Database error: The connection was closed by disconnect";
    driver->interrupt();
    for (auto& s : statements) {
        ASSERT_EQ(s.wait_for(5s), std::future_status::ready);
        EXPECT_EQ(s.get(), disconnected);
    }
    EXPECT_EQ(error_of([&] { driver->ping(); }), disconnected);
    EXPECT_EQ(error_of([&] { driver->list_tables("master"); }), disconnected);
}

// The ping's bound ends with the ping: a user's statement on the client the
// ping used waits for its answer however long it takes.
TEST(SqlServerStall, ThePingsBoundEndsWithThePing) {
    QDB_REQUIRE_MSSQL();
    for (const char* statement : {"SELECT slow", "UPDATE slow"}) {
        SCOPED_TRACE(statement);
        PeerUser user;
        user.answer("^(SELECT|UPDATE) slow$", Json::array({Json{{"delay_ms", 2500}}, Json{{"count", 1}}}));
        set_answer_bound(1s);
        auto driver = SqlServerDriver::connect(user.profile());
        set_answer_bound(30s);
        driver->ping();
        std::uint64_t affected = 0;
        EXPECT_EQ(error_of([&] { affected = driver->execute_query(statement, std::nullopt).affectedRows; }), "no error");
        EXPECT_EQ(affected, std::string(statement) == "UPDATE slow" ? 1u : 0u);
        EXPECT_TRUE(user.log("attention").empty());
    }
}

// A server that acknowledges the cancel (as SQL Server does) ends the
// request at once; the statement still answers the disconnect, never a
// success with no rows.
TEST(SqlServerStall, AStatementCancelledByDisconnectIsNoSuccess) {
    QDB_REQUIRE_MSSQL();
    for (const char* statement : {"SELECT slow", "UPDATE slow"}) {
        SCOPED_TRACE(statement);
        PeerUser user;
        user.answer("^(SELECT|UPDATE) slow$", Json::array({Json{{"delay_ms", 5000}}, Json{{"count", 1}}}));
        auto driver = SqlServerDriver::connect(user.profile());
        auto running = std::async(std::launch::async, [&] {
            return error_of([&] { driver->execute_query(statement, std::nullopt); });
        });
        for (int i = 0; i < 200 && user.requests().empty(); ++i) std::this_thread::sleep_for(10ms);
        std::this_thread::sleep_for(100ms);
        driver->interrupt();
        ASSERT_EQ(running.wait_for(4s), std::future_status::ready);
        EXPECT_EQ(running.get(), "Database error: The connection was closed by disconnect");
    }
}

}  // namespace
}  // namespace qdb::test

namespace qdb::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const Json kDatabases =
    result(Json::array({col("name", "nvarchar(128)")}), Json::array({Json::array({"db"}), Json::array({"other"})}));
const Json kOneRow = result(Json::array({col("a", "int")}), Json::array({Json::array({1})}));
const Json kTables = result(Json::array({col("TABLE_NAME", "nvarchar(128)"), col("TABLE_TYPE", "varchar(10)")}),
                            Json::array({Json::array({"t", "BASE TABLE"})}));

// A call on `driver`: its error text, or its answer.
struct OwnRequest {
    const char* what;
    const char* match;
    const char* kind;
    std::function<std::string(SqlServerDriver&)> call;
    std::string expected;
};

std::string names_of(SqlServerDriver& d) {
    std::string out;
    for (const auto& n : d.list_databases()) out += n + ";";
    return out;
}

const std::vector<OwnRequest> kOwnRequests = {
    {"the ping", "^SELECT 1$", "rpc", [](SqlServerDriver& d) { return error_of([&] { d.ping(); }); },
     "Database error: The server did not answer within 1 s"},
    {"a catalogue call", "sys.databases", "rpc", [](SqlServerDriver& d) { return error_of([&] { (void)d.list_databases(); }); },
     "Database error: The server did not answer within 1 s"},
    {"a USE", "^USE \\[other\\]", "batch", [](SqlServerDriver& d) { return error_of([&] { (void)d.list_tables("other"); }); },
     "Database error: The server did not answer within 1 s"},
    // The user's answer is read: the rollback of the loan's end only costs the session.
    {"the rollback at a loan's end", "ROLLBACK", "batch",
     [](SqlServerDriver& d) {
         std::string rows;
         const std::string error = error_of([&] { rows = dump_rows(d.execute_query("SELECT a FROM t", std::nullopt)); });
         return error == "no error" ? rows : error;
     },
     "[[1]]"},
};

const std::string kStillRunning =
    "Database error: SQL Server handshake failed: Protocol error: an earlier request to this server as this user "
    "never came back from db-lib, and its thread still runs; no other is made until it ends";

void script_sound(PeerUser& user) {
    user.set("rules", Json::array());
    user.answer("sys.databases", kDatabases);
    user.answer("INFORMATION_SCHEMA.TABLES", kTables);
    user.answer("^SELECT a FROM t$", kOneRow);
}

// db-lib reads a FEATUREEXTACK token outside the log-in on past the
// answer's end, and once the socket is gone loops for good without reading.
// What the driver sends on its own account answers at its bound all the
// same, and the session is never lent again; while db-lib loops, the
// connection's later calls are refused before anything is sent (a new
// session would meet the same answer).
TEST(SqlServerStall, AnAnswerDbLibNeverEndsAnswersAtTheBound) {
    QDB_REQUIRE_MSSQL();
    const Json feature_ack = Json::array({Json{{"tokens", "AE0100000000"}}});
    {
        SCOPED_TRACE("the session's settings at log-in");
        PeerUser user;
        user.answer("^SET ANSI_NULLS", feature_ack, "batch");
        const auto started = Clock::now();
        EXPECT_EQ(error_of([&] { SqlServerDriver::connect(user.profile(), 2s); }),
                  "Database error: SQL Server handshake failed: The server did not answer within 2 s");
        EXPECT_LT(Clock::now() - started, 5s);
    }
    for (const auto& c : kOwnRequests) {
        SCOPED_TRACE(c.what);
        PeerUser user;
        script_sound(user);
        user.answer(c.match, feature_ack, c.kind);
        set_answer_bound(1s);
        auto driver = SqlServerDriver::connect(user.profile());
        set_answer_bound(30s);
        const auto started = Clock::now();
        EXPECT_EQ(c.call(*driver), c.expected);
        EXPECT_LT(Clock::now() - started, 3500ms);
        script_sound(user);
        const auto sent = user.log().size();
        EXPECT_EQ(error_of([&] { (void)names_of(*driver); }), kStillRunning);
        EXPECT_EQ(error_of([&] { driver->ping(); }), kStillRunning);
        EXPECT_EQ(user.log().size(), sent);
        EXPECT_EQ(driver->open_clients(), 0u);
    }
}

// A server that trickles (an INFO token every 0.4 s) never leaves db-lib a
// second without bytes, the only time it asks whether to stop: a bound
// and a disconnect end the call all the same, at once.
TEST(SqlServerStall, ATrickleEndsAtTheBoundAndAtDisconnect) {
    QDB_REQUIRE_MSSQL();
    const Json trickle = Json::array(
        {Json{{"trickle", {{"every_ms", 400}, {"for_ms", 60000}, {"columns", Json::array({col("", "int")})}}}}});
    {
        SCOPED_TRACE("the session's settings at log-in");
        PeerUser user;
        user.answer("^SET ANSI_NULLS", trickle, "batch");
        const auto started = Clock::now();
        EXPECT_EQ(error_of([&] { SqlServerDriver::connect(user.profile(), 2s); }),
                  "Database error: SQL Server handshake failed: The server did not answer within 2 s");
        EXPECT_LT(Clock::now() - started, 5s);
    }
    for (const auto& c : kOwnRequests) {
        SCOPED_TRACE(c.what);
        PeerUser user;
        script_sound(user);
        user.answer(c.match, trickle, c.kind);
        set_answer_bound(1s);
        auto driver = SqlServerDriver::connect(user.profile());
        set_answer_bound(30s);
        const auto started = Clock::now();
        EXPECT_EQ(c.call(*driver), c.expected);
        EXPECT_LT(Clock::now() - started, 3s);
        script_sound(user);
        EXPECT_EQ(error_of([&] { EXPECT_EQ(names_of(*driver), "db;other;"); }), "no error");
    }
    {
        SCOPED_TRACE("a user's statement, which has no bound, at disconnect");
        PeerUser user;
        user.answer("^SELECT slow$", trickle);
        auto driver = SqlServerDriver::connect(user.profile());
        auto running = std::async(std::launch::async, [&] {
            return error_of([&] { driver->execute_query("SELECT slow", std::nullopt); });
        });
        ASSERT_EQ(running.wait_for(2500ms), std::future_status::timeout);
        const auto asked = Clock::now();
        driver->interrupt();
        ASSERT_EQ(running.wait_for(3s), std::future_status::ready);
        EXPECT_LT(Clock::now() - asked, 1s);
        EXPECT_EQ(running.get(), "Database error: The connection was closed by disconnect");
    }
    {
        SCOPED_TRACE("a call opening a client, at disconnect");
        PeerUser user;
        auto driver = SqlServerDriver::connect(user.profile());
        driver->execute_query("SET NOCOUNT ON", std::nullopt);  // its session is not lent again
        ASSERT_EQ(driver->open_clients(), 0u);
        user.set("login", Json{{"delay_ms", 10000}});
        auto running = std::async(std::launch::async, [&] { return error_of([&] { driver->ping(); }); });
        for (int i = 0; i < 300 && user.log("login").size() < 2; ++i) std::this_thread::sleep_for(10ms);
        ASSERT_EQ(running.wait_for(300ms), std::future_status::timeout);
        const auto asked = Clock::now();
        driver->interrupt();
        ASSERT_EQ(running.wait_for(3s), std::future_status::ready);
        EXPECT_LT(Clock::now() - asked, 1s);
        EXPECT_EQ(running.get(), "Database error: The connection was closed by disconnect");
    }
}

}  // namespace
}  // namespace qdb::test
