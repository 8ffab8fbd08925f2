// A server that answers PING and nothing else: the driver's own short
// exchanges end at the answer bound, the console waits, and interrupt()
// (what disconnect calls) ends everything at once.
#include <chrono>
#include <future>

#include "commands/driver_factory.hpp"
#include "redis_fixture.hpp"

using namespace qdb;
using namespace qdb::test;
using namespace std::chrono_literals;

namespace {

class StalledRedis {
public:
    StalledRedis() : m_acceptor(m_io, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
        accept();
        m_thread = std::thread([this] { m_io.run(); });
    }
    ~StalledRedis() {
        m_io.stop();
        m_thread.join();
    }
    std::uint16_t port() const { return m_acceptor.local_endpoint().port(); }

    // Commands other than PING received so far, and connections the client has closed.
    int stalled() const { return m_stalled.load(); }
    int closed() const { return m_closed.load(); }

    bool wait_for_stalled(int count, std::chrono::milliseconds limit = 5s) const {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (m_stalled.load() < count)
            if (std::chrono::steady_clock::now() > end) return false;
            else std::this_thread::sleep_for(5ms);
        return true;
    }

private:
    using tcp = boost::asio::ip::tcp;
    struct Link {
        explicit Link(tcp::socket s) : socket(std::move(s)) {}
        tcp::socket socket;
        std::array<char, 4096> buffer{};
        std::string pending;
    };

    void accept() {
        m_acceptor.async_accept([this](boost::system::error_code ec, tcp::socket socket) {
            if (ec) return;
            read(std::make_shared<Link>(std::move(socket)));
            accept();
        });
    }

    void read(std::shared_ptr<Link> link) {
        link->socket.async_read_some(boost::asio::buffer(link->buffer), [this, link](auto ec, std::size_t n) {
            if (ec) {
                ++m_closed;
                return;
            }
            link->pending.append(link->buffer.data(), n);
            answer(*link);
            read(link);
        });
    }

    // Each whole command in `pending`: PING is answered, anything else is not.
    void answer(Link& link) {
        std::string& in = link.pending;
        for (;;) {
            std::size_t at = 0;
            std::vector<std::string> words;
            if (!parse_command(in, at, words)) return;
            in.erase(0, at);
            if (!words.empty() && words[0] == "PING") {
                boost::asio::write(link.socket, boost::asio::buffer(std::string("+PONG\r\n")));
            } else {
                ++m_stalled;
            }
        }
    }

    static bool parse_command(const std::string& in, std::size_t& at, std::vector<std::string>& words) {
        const auto line = [&](std::string& out) {
            const auto end = in.find("\r\n", at);
            if (end == std::string::npos) return false;
            out = in.substr(at, end - at);
            at = end + 2;
            return true;
        };
        std::string head;
        if (!line(head) || head.empty() || head[0] != '*') return false;
        const int count = std::stoi(head.substr(1));
        for (int i = 0; i < count; ++i) {
            std::string size;
            if (!line(size)) return false;
            const auto length = static_cast<std::size_t>(std::stoul(size.substr(1)));
            if (in.size() < at + length + 2) return false;
            words.push_back(in.substr(at, length));
            at += length + 2;
        }
        return true;
    }

    boost::asio::io_context m_io;
    tcp::acceptor m_acceptor;
    std::atomic<int> m_stalled{0};
    std::atomic<int> m_closed{0};
    std::thread m_thread;
};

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
