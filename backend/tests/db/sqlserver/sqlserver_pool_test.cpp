// The driver's own pool: one log-in per client, at most five, waiters in
// arrival order; what a loan leaves behind and what a dead client costs.
#include <atomic>
#include <set>
#include <thread>

#include "sqlserver_fixture.hpp"

namespace qdb::test {
namespace {

std::size_t logins(const PeerUser& user) { return user.log("login").size(); }

TEST(SqlServerPool, FirstClientIsReusedAndSixCallsShareFive) {
    QDB_REQUIRE_MSSQL();
    PeerUser user;
    user.answer("^SELECT slow$", Json::array({Json{{"delay_ms", 400}}, Json{{"count", 0}}}));
    auto driver = SqlServerDriver::connect(user.profile());
    EXPECT_EQ(logins(user), 1u);
    driver->ping();
    EXPECT_EQ(logins(user), 1u);
    EXPECT_EQ(driver->open_clients(), 1u);

    std::vector<std::thread> calls;
    std::atomic<int> done{0};
    for (int i = 0; i < 6; ++i)
        calls.emplace_back([&] {
            driver->execute_query("SELECT slow", std::nullopt);
            ++done;
        });
    // Five run, the sixth waits for the first one back.
    for (int i = 0; i < 100 && driver->waiting() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(driver->waiting(), 1u);
    EXPECT_LE(driver->open_clients(), SqlServerDriver::kPoolSize);
    for (auto& t : calls) t.join();
    EXPECT_EQ(done, 6);
    EXPECT_EQ(logins(user), 5u);
    EXPECT_EQ(driver->open_clients(), 5u);
}

// Idle clients are taken at the front and given back at the back: calls one
// after another go round all of them, the one given back first next.
TEST(SqlServerPool, SuccessiveCallsRotateThroughTheIdleClients) {
    QDB_REQUIRE_MSSQL();
    PeerUser user;
    user.answer("^SELECT slow$", Json::array({Json{{"delay_ms", 300}}, Json{{"count", 0}}}));
    auto driver = SqlServerDriver::connect(user.profile());
    std::vector<std::thread> calls;
    for (int i = 0; i < 3; ++i) calls.emplace_back([&] { driver->execute_query("SELECT slow", std::nullopt); });
    for (auto& t : calls) t.join();
    ASSERT_EQ(driver->open_clients(), 3u);

    const std::size_t before = user.log("rpc").size();
    for (int i = 0; i < 4; ++i) driver->ping();
    std::vector<int> sessions;
    const auto rpcs = user.log("rpc");
    for (std::size_t i = before; i < rpcs.size(); ++i) sessions.push_back(rpcs[i]["session"].get<int>());
    ASSERT_EQ(sessions.size(), 4u);
    EXPECT_EQ(std::set<int>(sessions.begin(), sessions.begin() + 3).size(), 3u) << testing::PrintToString(sessions);
    EXPECT_EQ(sessions[3], sessions[0]) << testing::PrintToString(sessions);
    EXPECT_EQ(logins(user), 3u);
}

TEST(SqlServerPool, WaitersAreServedInArrivalOrder) {
    QDB_REQUIRE_MSSQL();
    PeerUser user;
    // Held long enough that all three waiters queue before a client comes back,
    // also when the machine is busy running the other tests; the clients come
    // back one at a time, so that a waiter served first also sends first.
    for (int i = 0; i < 5; ++i)
        user.answer("^SELECT hold " + std::to_string(i) + "$",
                    Json::array({Json{{"delay_ms", 2000 + 400 * i}}, Json{{"count", 0}}}));
    user.answer("^SELECT mark ", Json::array({Json{{"count", 0}}}));
    auto driver = SqlServerDriver::connect(user.profile());
    std::vector<std::thread> holders;
    for (int i = 0; i < 5; ++i)
        holders.emplace_back([&, i] { driver->execute_query("SELECT hold " + std::to_string(i), std::nullopt); });
    for (int i = 0; i < 100 && driver->open_clients() < 5; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; ++i) {
        waiters.emplace_back([&, i] { driver->execute_query("SELECT mark " + std::to_string(i), std::nullopt); });
        for (int n = 0; n < 100 && driver->waiting() < static_cast<std::size_t>(i + 1); ++n)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    for (auto& t : holders) t.join();
    for (auto& t : waiters) t.join();
    std::vector<std::string> marks;
    for (const auto& r : user.requests())
        if (r.find("mark") != std::string::npos) marks.push_back(r);
    EXPECT_EQ(marks, (std::vector<std::string>{"rpc: SELECT mark 0", "rpc: SELECT mark 1", "rpc: SELECT mark 2"}));
    EXPECT_EQ(logins(user), 5u);
}

TEST(SqlServerPool, AFailedStatementGivesTheClientBack) {
    QDB_REQUIRE_MSSQL();
    PeerUser user;
    user.answer("^SELECT bad$", Json::array({Json{{"error", {{"number", 208}, {"message", "Invalid object name 'bad'."}}}}}));
    auto driver = SqlServerDriver::connect(user.profile());
    EXPECT_NE(error_of([&] { driver->execute_query("SELECT bad", std::nullopt); }), "no error");
    driver->ping();
    EXPECT_EQ(logins(user), 1u);
}

TEST(SqlServerPool, ADroppedConnectionIsReplacedOnTheNextDemand) {
    QDB_REQUIRE_MSSQL();
    PeerUser user;
    Json drop = {{"match", "^SELECT drop$"}, {"times", 1}, {"respond", Json::array({Json{{"drop", true}}})}};
    user.set("rules", Json::array({drop}));
    auto driver = SqlServerDriver::connect(user.profile());
    const std::string text = error_of([&] { driver->execute_query("SELECT drop", std::nullopt); });
    EXPECT_EQ(text.rfind("Database error: An error occured during the attempt of performing I/O: ", 0), 0u) << text;
    EXPECT_NO_THROW(driver->ping());
    EXPECT_EQ(logins(user), 2u);
    EXPECT_EQ(driver->open_clients(), 1u);
}

TEST(SqlServerPool, IdleClientsOfARestartedServerAreNotHandedOut) {
    QDB_REQUIRE_MSSQL();
    PeerUser user;
    auto driver = SqlServerDriver::connect(user.profile());
    driver->ping();
    user.set("generation", 1);  // the peer closes this user's sessions
    for (int i = 0; i < 100 && user.log("killed").empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_NO_THROW(driver->ping());
    EXPECT_EQ(logins(user), 2u);
}

TEST(SqlServerPool, NoLoanInheritsAnOpenTransaction) {
    QDB_REQUIRE_MSSQL();
    PeerUser user;
    user.answer("^BEGIN TRANSACTION; UPDATE", Json::array({Json{{"begin", true}}, Json{{"count", 2}}}));
    user.answer("^EXEC opens", Json::array({Json{{"begin", true}},
                                            result(Json::array({{{"name", "n"}, {"type", "int"}}}),
                                                   Json::array({Json::array({1})}))[0]}));
    auto driver = SqlServerDriver::connect(user.profile());
    // A plain batch's session is closed, and its transaction ends with it.
    EXPECT_EQ(driver->execute_query("BEGIN TRANSACTION; UPDATE t SET a = 1", std::nullopt).affectedRows, 2u);
    const int batch_session = user.log("batch").back()["session"].get<int>();
    driver->ping();
    EXPECT_NE(user.log("rpc").back()["session"].get<int>(), batch_session);
    for (int i = 0; i < 100 && user.log("rolled_back").empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(user.log("rolled_back").size(), 1u);
    EXPECT_EQ(user.log("rolled_back")[0]["session"], batch_session);

    // A statement through sp_executesql keeps its session, rolled back.
    EXPECT_EQ(driver->execute_query("EXEC opens", std::nullopt).rows.size(), 1u);
    driver->ping();
    const auto r = user.requests();
    ASSERT_GE(r.size(), 3u);
    EXPECT_EQ(r[r.size() - 3], "rpc: EXEC opens");
    EXPECT_EQ(r[r.size() - 2], "batch: IF @@TRANCOUNT > 0 ROLLBACK TRANSACTION");
    EXPECT_EQ(r.back(), "rpc: SELECT 1");
    // The driver's own reads leave no transaction: no rollback after them.
    driver->ping();
    EXPECT_EQ(user.requests().back(), "rpc: SELECT 1");
    EXPECT_EQ(user.requests()[user.requests().size() - 2], "rpc: SELECT 1");
    EXPECT_EQ(logins(user), 2u);
}

// The rollback of a loan's end goes with the statement: after a statement
// that failed inside its transaction too, the session is rolled back and
// lent again, and the statement's time leaves the rollback out.
TEST(SqlServerPool, TheRollbackAtALoansEndFollowsEveryStatement) {
    QDB_REQUIRE_MSSQL();
    PeerUser user;
    user.answer("^EXEC fails", Json::array({Json{{"begin", true}},
                                            Json{{"error", {{"number", 50000}, {"message", "it failed"}}}}}));
    user.answer("^EXEC opens", Json::array({Json{{"begin", true}},
                                            result(Json::array({{{"name", "n"}, {"type", "int"}}}),
                                                   Json::array({Json::array({1})}))[0]}));
    auto driver = SqlServerDriver::connect(user.profile());
    EXPECT_NE(error_of([&] { driver->execute_query("EXEC fails", std::nullopt); }).find("it failed"), std::string::npos);
    driver->ping();
    auto r = user.requests();
    ASSERT_GE(r.size(), 3u);
    EXPECT_EQ(r[r.size() - 3], "rpc: EXEC fails");
    EXPECT_EQ(r[r.size() - 2], "batch: IF @@TRANCOUNT > 0 ROLLBACK TRANSACTION");
    EXPECT_EQ(logins(user), 1u);

    user.answer("ROLLBACK", Json::array({Json{{"delay_ms", 400}}, Json{{"count", 0}}}), "batch");
    const auto started = std::chrono::steady_clock::now();
    const auto out = driver->execute_query("EXEC opens", std::nullopt);
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(400));
    EXPECT_EQ(out.rows.size(), 1u);
    EXPECT_LT(out.executionTimeMs, 300u);
    driver->ping();
    EXPECT_EQ(logins(user), 1u);
}

TEST(SqlServerPool, EveryCallSetsItsOwnDatabaseFirst) {
    QDB_REQUIRE_MSSQL();
    PeerUser user;
    user.answer("^SELECT here$", result(Json::array({{{"name", "n"}, {"type", "int"}}}), Json::array({Json::array({1})})));
    auto profile = user.profile();
    profile.database = "home";
    auto driver = SqlServerDriver::connect(profile);
    driver->execute_query("SELECT here", "other");
    driver->execute_query("SELECT here", std::nullopt);
    driver->execute_query("SELECT here", std::nullopt);
    std::vector<std::string> seen;
    for (const auto& e : user.log())
        if (e.value("event", "") == "rpc" && e["params"][0]["value"] == "SELECT here") seen.push_back(e["database"]);
        else if (e.value("event", "") == "batch" && e["sql"].get<std::string>().rfind("USE", 0) == 0)
            seen.push_back(e["sql"]);
    EXPECT_EQ(seen, (std::vector<std::string>{"USE [other]", "other", "USE [home]", "home", "home"}));
    // A database name that fails the check is refused; the client goes back.
    EXPECT_EQ(error_of([&] { driver->execute_query("SELECT here", ""); }), "Invalid input: database name is empty");
    EXPECT_EQ(driver->idle_clients(), 1u);
}

}  // namespace
}  // namespace qdb::test
