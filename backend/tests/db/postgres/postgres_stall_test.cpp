// A server that goes silent after the log-in: the ping ends at the answer
// bound and drops its connection; the user's statements still wait.
#include <chrono>
#include <future>

#include "../stall_relay.hpp"
#include "postgres_fixture.hpp"

namespace qdb::test {
namespace {

using namespace std::chrono_literals;

struct ShortAnswerBound {
    ShortAnswerBound() { set_answer_bound(1s); }
    ~ShortAnswerBound() { set_answer_bound(30s); }
};

TEST(PgStall, PingEndsAtTheBoundAndStatementsWait) {
    QDB_REQUIRE_POSTGRES();
    StallRelay relay(env_or("QDB_PG_HOST"), pg_config().port);
    auto config = pg_config();
    config.host = "127.0.0.1";
    config.port = relay.port();
    std::optional<PostgresDriver> driver;
    {
        ShortAnswerBound bound;
        driver.emplace(PostgresDriver::connect(config));
    }
    driver->ping();

    relay.hold();
    const auto asked = std::chrono::steady_clock::now();
    const auto error = error_of([&] { driver->ping(); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->display(), "Database error: The server did not answer within 1 s");
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 5s);
    EXPECT_EQ(driver->open_connections(), 0u);  // mid-query: closed, not pooled

    auto statement = std::async(std::launch::async, [&] {
        return driver->execute_query("SELECT 2 AS n", std::nullopt).rows.at(0).dump();
    });
    EXPECT_EQ(statement.wait_for(1500ms), std::future_status::timeout);
    relay.resume();
    ASSERT_EQ(statement.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(statement.get(), "[2]");
    driver->ping();
}

}  // namespace
}  // namespace qdb::test
