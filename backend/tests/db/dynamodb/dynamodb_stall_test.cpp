// A service that stalls: silent after the request, or dripping its answer.
// Page-sized requests end at the answer bound, statements wait longer, and
// interrupt() (what disconnect calls) ends every request under way.
#include <atomic>
#include <chrono>
#include <future>

#include "dynamodb_fixture.hpp"

using namespace qdb;
using namespace qdb::test;
using namespace std::chrono_literals;

namespace {

class StalledService {
public:
    enum class Mode { Silent, Drip };
    explicit StalledService(Mode mode) : m_mode(mode), m_acceptor(m_io, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
        accept();
        m_thread = std::thread([this] { m_io.run(); });
    }
    ~StalledService() {
        m_io.stop();
        m_thread.join();
    }
    std::uint16_t port() const { return m_acceptor.local_endpoint().port(); }
    int requests() const { return m_requests.load(); }
    int closed() const { return m_closed.load(); }

    bool wait_for(const std::atomic<int>& counter, int count) const {
        const auto end = std::chrono::steady_clock::now() + 5s;
        while (counter.load() < count)
            if (std::chrono::steady_clock::now() > end) return false;
            else std::this_thread::sleep_for(5ms);
        return true;
    }
    bool wait_for_requests(int count) const { return wait_for(m_requests, count); }
    bool wait_for_closed(int count) const { return wait_for(m_closed, count); }

private:
    using tcp = boost::asio::ip::tcp;
    struct Link {
        explicit Link(boost::asio::io_context& io, tcp::socket s) : socket(std::move(s)), timer(io) {}
        tcp::socket socket;
        boost::asio::steady_timer timer;
        std::array<char, 16384> buffer{};
        std::string request;
        std::size_t dripped = 0;
    };
    void accept() {
        m_acceptor.async_accept([this](boost::system::error_code ec, tcp::socket socket) {
            if (ec) return;
            read(std::make_shared<Link>(m_io, std::move(socket)));
            accept();
        });
    }
    void read(std::shared_ptr<Link> link) {
        link->socket.async_read_some(boost::asio::buffer(link->buffer), [this, link](auto ec, std::size_t n) {
            if (ec) {
                ++m_closed;
                link->timer.cancel();
                return;
            }
            const bool had_head = link->request.find("\r\n\r\n") != std::string::npos;
            link->request.append(link->buffer.data(), n);
            if (!had_head && link->request.find("\r\n\r\n") != std::string::npos) {
                ++m_requests;
                if (m_mode == Mode::Drip) drip(link);
            }
            read(link);
        });
    }
    // A well-formed answer whose body of blanks comes a byte every 50 ms.
    void drip(std::shared_ptr<Link> link) {
        static const std::string kAnswer = "HTTP/1.1 200 OK\r\nContent-Type: application/x-amz-json-1.0\r\n"
                                           "Content-Length: 100002\r\n\r\n{" + std::string(100'000, ' ') + "}";
        const std::size_t size = link->dripped == 0 ? kAnswer.find("\r\n\r\n") + 4 : 1;
        boost::asio::async_write(link->socket, boost::asio::buffer(kAnswer.data() + link->dripped, size),
                                 [this, link, size](auto ec, std::size_t) {
                                     if (ec) return;
                                     link->dripped += size;
                                     link->timer.expires_after(50ms);
                                     link->timer.async_wait([this, link](auto wait_ec) {
                                         if (!wait_ec) drip(link);
                                     });
                                 });
    }

    Mode m_mode;
    boost::asio::io_context m_io;
    tcp::acceptor m_acceptor;
    std::atomic<int> m_requests{0};
    std::atomic<int> m_closed{0};
    std::thread m_thread;
};

class DynamoDbStall : public ::testing::Test {
protected:
    void SetUp() override { set_answer_bound(1s); }
    void TearDown() override { set_answer_bound(30s); }
};

}  // namespace

// Bytes keep coming, too few to make a page in any reasonable time.
TEST_F(DynamoDbStall, DrippedAnswerEndsAtTheAnswerBound) {
    StalledService service(StalledService::Mode::Drip);
    auto driver = DynamoDbDriver::connect(dynamodb_profile("127.0.0.1", service.port()));
    struct Case {
        const char* what;
        std::function<void()> call;
    };
    const std::vector<Case> cases = {
        {"ping", [&] { driver.ping(); }},
        {"list_tables", [&] { driver.list_tables("default"); }},
        {"list_columns", [&] { driver.list_columns("default", "t"); }},
        {"get_rows", [&] { driver.get_rows("default", "t", 10, 0, {}); }},
        {"delete_row", [&] { driver.delete_row("default", "t", Json{{"pk", "a"}}); }},
    };
    for (const Case& c : cases) {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(error_of(c.call), "Database error: request has timed out") << c.what;
        EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << c.what;
    }
}

TEST_F(DynamoDbStall, InterruptEndsRequestsUnderWayAndRefusesLaterOnes) {
    StalledService service(StalledService::Mode::Silent);
    set_answer_bound(30s);
    auto driver = DynamoDbDriver::connect(dynamodb_profile("127.0.0.1", service.port()));
    auto ping = std::async(std::launch::async, [&] { return error_of([&] { driver.ping(); }); });
    auto statement =
        std::async(std::launch::async, [&] { return error_of([&] { driver.execute_query("SELECT * FROM t", {}); }); });
    ASSERT_TRUE(service.wait_for_requests(2));
    EXPECT_EQ(ping.wait_for(200ms), std::future_status::timeout);

    const std::string disconnected = "Database error: The connection was closed by disconnect";
    driver.interrupt();
    ASSERT_EQ(ping.wait_for(3s), std::future_status::ready);
    ASSERT_EQ(statement.wait_for(3s), std::future_status::ready);
    EXPECT_EQ(ping.get(), disconnected);
    EXPECT_EQ(statement.get(), disconnected);
    EXPECT_TRUE(service.wait_for_closed(2));
    EXPECT_EQ(error_of([&] { driver.list_tables("default"); }), disconnected);
    EXPECT_EQ(error_of([&] { driver.insert_row("default", "t", Json{{"pk", "a"}}); }), disconnected);
    EXPECT_EQ(service.requests(), 2);
}
