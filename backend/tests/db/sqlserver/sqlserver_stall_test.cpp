// A server that stops answering: a ping ends at the answer bound, the user's
// statements wait (also on the client a ping used), and interrupt() (what disconnect calls) ends them and the
// calls waiting for one of the pool's clients.
#include <chrono>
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
