// A server that goes silent after the log-in: the ping ends at the answer
// bound and drops its connection; the user's statements still wait.
#include <chrono>
#include <future>

#include "../stall_relay.hpp"
#include "db/mysql/mysql_connection.hpp"
#include "db/pool.hpp"
#include "mysql_test_support.hpp"

namespace qdb::test {
namespace {

using namespace std::chrono_literals;

struct ShortAnswerBound {
    ShortAnswerBound() { set_answer_bound(1s); }
    ~ShortAnswerBound() { set_answer_bound(30s); }
};

TEST(MySqlStall, PingEndsAtTheBoundAndStatementsWait) {
    QDB_REQUIRE_MYSQL(config);
    StallRelay relay(config->host, config->port);
    config->host = "127.0.0.1";
    config->port = relay.port();
    std::optional<MySqlDriver> driver;
    {
        ShortAnswerBound bound;
        driver.emplace(MySqlDriver::connect(*config));
    }
    driver->ping();

    relay.hold();
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(error_of([&] { driver->ping(); }), "Database error: The server did not answer within 1 s");
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 5s);
    EXPECT_EQ(driver->pool()->size(), 0u);  // its answer may still come: closed, not pooled

    auto statement = std::async(std::launch::async, [&] {
        return dump_rows(driver->execute_query("SELECT 2 AS n", std::nullopt));
    });
    EXPECT_EQ(statement.wait_for(1500ms), std::future_status::timeout);
    relay.resume();
    ASSERT_EQ(statement.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(statement.get(), "[[2]]");
    driver->ping();
}

}  // namespace
}  // namespace qdb::test
