// The ping against a scripted server that answers its first byte and then
// paces or stops the rest: the whole answer is bounded, not only its start.
#include <chrono>
#include <future>

#include "db/mysql/mysql.hpp"
#include "db/pool.hpp"
#include "mysql_peer.hpp"
#include "mysql_test_support.hpp"

namespace qdb::test {
namespace {

using namespace std::chrono_literals;

struct ShortAnswerBound {
    ShortAnswerBound() { set_answer_bound(1s); }
    ~ShortAnswerBound() { set_answer_bound(30s); }
};

TEST(MySqlPing, TheWholeAnswerIsBounded) {
    struct Case {
        const char* what;
        MySqlPeer::Ping ping;
        std::chrono::milliseconds pace;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"answered at once", MySqlPeer::Ping::Answer, 0ms, "no error"},
        {"a whole answer paced within the bound", MySqlPeer::Ping::DripWhole, 40ms, "no error"},
        {"a first byte, then silence", MySqlPeer::Ping::StallAfterFirst, 0ms,
         "Database error: The server did not answer within 1 s"},
        {"a byte every 100 ms without end", MySqlPeer::Ping::DripEndlessly, 100ms,
         "Database error: The server did not answer within 1 s"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::optional<MySqlDriver> driver;
        std::future<std::string> ping;
        // Gone first, should the ping still wait: its sockets close, and the ping ends.
        MySqlPeer peer(c.ping, c.pace);
        {
            ShortAnswerBound bound;
            driver.emplace(MySqlDriver::connect(peer_profile(peer.port())));
        }
        const auto asked = std::chrono::steady_clock::now();
        ping = std::async(std::launch::async, [&] { return error_of([&] { driver->ping(); }); });
        ASSERT_EQ(ping.wait_for(4s), std::future_status::ready) << "the ping waited past its bound";
        EXPECT_EQ(ping.get(), c.expected);
        EXPECT_LT(std::chrono::steady_clock::now() - asked, 2s);
        EXPECT_EQ(peer.pings(), 1);
        // A connection whose answer may still come is closed, not pooled.
        EXPECT_EQ(driver->pool()->size(), c.expected == "no error" ? 1u : 0u);
    }
}

}  // namespace
}  // namespace qdb::test
