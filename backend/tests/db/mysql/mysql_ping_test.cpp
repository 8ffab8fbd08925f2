// The ping against a scripted server that answers its first byte and then
// paces or stops the rest: the whole answer is bounded, not only its start.
#include <chrono>
#include <future>
#include <thread>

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


// A server that drips its greeting, or never answers the session statement
// after the log-in: the connect ends at its bound, whatever the pace.
class SlowSetUpPeer final : public MySqlPeer {
public:
    enum class Slow { Greeting, SessionStatement };
    explicit SlowSetUpPeer(Slow slow) : MySqlPeer(Statements{}), m_slow(slow) { start(); }
    ~SlowSetUpPeer() override { stop(); }

private:
    void send_greeting(int fd) override {
        if (m_slow != Slow::Greeting) return MySqlPeer::send_greeting(fd);
        for (char c : greeting()) {
            if (!send_all(fd, std::string(1, c))) return;
            for (int i = 0; i < 10 && !m_stop; ++i) std::this_thread::sleep_for(30ms);
        }
    }
    bool on_command(int fd, const std::string& command) override {
        if (m_slow == Slow::SessionStatement && command.starts_with("\x03SET sql_mode")) return true;
        return MySqlPeer::on_command(fd, command);
    }

    const Slow m_slow;
};

TEST(MySqlConnectBound, TheWholeSetUpIsBounded) {
    for (const auto slow : {SlowSetUpPeer::Slow::Greeting, SlowSetUpPeer::Slow::SessionStatement}) {
        SCOPED_TRACE(slow == SlowSetUpPeer::Slow::Greeting ? "a greeting a byte every 300 ms" : "a silent session");
        SlowSetUpPeer peer(slow);
        PoolSettings settings;
        settings.acquire_timeout = 1500ms;
        const auto asked = std::chrono::steady_clock::now();
        auto connect = std::async(std::launch::async, [&] {
            return error_of([&] { MySqlDriver::connect(peer_profile(peer.port()), settings); });
        });
        ASSERT_EQ(connect.wait_for(6s), std::future_status::ready) << "the connect waited past its bound";
        EXPECT_EQ(connect.get(), "Database error: pool timed out while waiting for an open connection");
        EXPECT_LT(std::chrono::steady_clock::now() - asked, 3500ms);
    }
}

}  // namespace
}  // namespace qdb::test
