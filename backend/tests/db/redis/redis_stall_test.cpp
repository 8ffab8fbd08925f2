// A server that answers PING and nothing else: the driver's own short
// exchanges end at the answer bound, the console waits, and interrupt()
// (what disconnect calls) ends everything at once.
#include <chrono>
#include <future>

#include "commands/driver_factory.hpp"
#include "redis_fixture.hpp"
#include "stalled_redis.hpp"

using namespace qdb;
using namespace qdb::test;
using namespace std::chrono_literals;

namespace {

ConnectionConfig stalled_profile(std::uint16_t port) {
    ConnectionConfig profile = redis_profile(port);
    profile.host = "127.0.0.1";
    return profile;
}

class RedisStall : public ::testing::Test {
protected:
    void SetUp() override { set_answer_bound(300ms); }
    void TearDown() override { set_answer_bound(30s); }

    StalledRedis server;
};

}  // namespace

TEST_F(RedisStall, ShortExchangesEndAtTheAnswerBound) {
    DriverPtr driver = create_driver(stalled_profile(server.port()));
    EXPECT_NO_THROW(driver->ping());
    const std::string no_answer = "The server did not answer within 300 ms";
    struct Case {
        const char* what;
        std::function<void()> call;
    };
    const std::vector<Case> cases = {
        {"list_databases", [&] { driver->list_databases(); }},
        {"list_tables", [&] { driver->list_tables("0"); }},
        {"get_rows", [&] { driver->get_rows("0", "string", 10, 0, {}); }},
        {"delete_row", [&] { driver->delete_row("0", "string", Json{{"key", "k"}}); }},
    };
    for (const Case& c : cases) {
        const auto start = std::chrono::steady_clock::now();
        const std::string error = error_of(c.call);
        EXPECT_NE(error.find(no_answer), std::string::npos) << c.what << ": " << error;
        EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << c.what;
    }
}

TEST_F(RedisStall, InterruptEndsRunningCallsAndRefusesLaterOnes) {
    DriverPtr driver = create_driver(stalled_profile(server.port()));
    set_answer_bound(30s);
    DriverPtr patient = create_driver(stalled_profile(server.port()));
    // The console waits as long as the server takes (BLPOP k 0 blocks on purpose); so does a
    // short exchange within its bound.
    auto console = std::async(std::launch::async, [&] { return error_of([&] { driver->execute_query("BLPOP k 0", {}); }); });
    auto page = std::async(std::launch::async, [&] { return error_of([&] { patient->get_rows("0", "string", 10, 0, {}); }); });
    ASSERT_TRUE(server.wait_for_stalled(2));
    EXPECT_EQ(console.wait_for(600ms), std::future_status::timeout);

    const std::string disconnected = "Database error: The connection was closed by disconnect";
    driver->interrupt();
    ASSERT_EQ(console.wait_for(2s), std::future_status::ready);
    EXPECT_EQ(console.get(), disconnected);
    EXPECT_EQ(page.wait_for(100ms), std::future_status::timeout);  // another driver's calls go on
    patient->interrupt();
    ASSERT_EQ(page.wait_for(2s), std::future_status::ready);
    EXPECT_EQ(page.get(), disconnected);

    EXPECT_EQ(error_of([&] { driver->ping(); }), disconnected);
    EXPECT_EQ(error_of([&] { driver->execute_query("GET k", {}); }), disconnected);
    // Both stuck sockets were closed, not left to the server.
    const auto end = std::chrono::steady_clock::now() + 2s;
    while (server.closed() < 2 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(server.closed(), 2);
}
