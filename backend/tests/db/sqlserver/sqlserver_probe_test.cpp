// After a failed TLS log-in the driver opens one more connection to find
// the cause. A server that drips its answer to that probe (a header of
// 65,535 bytes, then one byte at a time) must not hold the connect past
// its bound: the bound is on the probe as a whole, not on each read.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "sqlserver_fixture.hpp"

namespace qdb::test {
namespace {

using namespace std::chrono_literals;

// Its first connection fails the TLS handshake with an alert; every later
// one answers PRELOGIN with a long packet's header and then one byte each
// `drip` until stopped.
class DrippingTds {
public:
    explicit DrippingTds(std::chrono::milliseconds drip) : m_drip(drip) {
        m_listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (::bind(m_listener, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(m_listener, 8) != 0 ||
            ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &size) != 0)
            throw std::runtime_error("DrippingTds: no listener");
        m_port = ntohs(address.sin_port);
        m_thread = std::thread([this] { serve(); });
    }
    ~DrippingTds() { stop(); }

    void stop() {
        if (m_stop.exchange(true)) return;
        m_thread.join();
        ::close(m_listener);
    }
    std::uint16_t port() const { return m_port; }
    int connections() const { return m_connections.load(); }

private:
    // Waits for `fd` to be readable, a tenth of a second at a time; false once stopped.
    bool readable(int fd) {
        while (!m_stop) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 100) > 0) return true;
        }
        return false;
    }
    // One whole TDS packet from the client (its payload is not looked at).
    bool read_packet(int fd) {
        std::string buffer;
        std::size_t want = 8;
        while (buffer.size() < want) {
            if (!readable(fd)) return false;
            char chunk[4096];
            const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0) return false;
            buffer.append(chunk, static_cast<std::size_t>(n));
            if (buffer.size() >= 4)
                want = (static_cast<unsigned char>(buffer[2]) << 8) | static_cast<unsigned char>(buffer[3]);
        }
        return true;
    }
    static void send_all(int fd, const std::string& bytes) {
        ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    }
    static std::string packet(const std::string& payload) {
        const std::size_t length = payload.size() + 8;
        std::string out{0x12, 0x01, static_cast<char>(length >> 8), static_cast<char>(length & 0xff), 0, 0, 1, 0};
        return out + payload;
    }

    void fail_tls(int fd) {
        if (!read_packet(fd)) return;
        // PRELOGIN answer: VERSION, ENCRYPTION = ENCRYPT_ON.
        std::string answer{0x00, 0x00, 0x0b, 0x00, 0x06, 0x01, 0x00, 0x11, 0x00, 0x01, static_cast<char>(0xff),
                           0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01};
        std::string reply = packet(answer);
        reply[0] = 0x04;
        send_all(fd, reply);
        if (!read_packet(fd)) return;  // the client's first TLS records
        send_all(fd, packet(std::string{0x15, 0x03, 0x03, 0x00, 0x02, 0x02, 0x28}));  // alert: handshake failure
    }

    void drip(int fd) {
        if (!read_packet(fd)) return;
        send_all(fd, std::string{0x04, 0x01, static_cast<char>(0xff), static_cast<char>(0xff), 0, 0, 1, 0});
        while (!m_stop) {
            std::this_thread::sleep_for(m_drip);
            if (::send(fd, "\0", 1, MSG_NOSIGNAL) != 1) return;
        }
    }

    void serve() {
        while (readable(m_listener)) {
            const int fd = ::accept(m_listener, nullptr, nullptr);
            if (fd < 0) continue;
            if (m_connections++ == 0)
                fail_tls(fd);
            else
                drip(fd);
            ::close(fd);
        }
    }

    std::chrono::milliseconds m_drip;
    int m_listener = -1;
    std::uint16_t m_port = 0;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_connections{0};
    std::thread m_thread;
};

TEST(SqlServerProbe, ADrippingAnswerEndsWithinTheBound) {
    DrippingTds server(200ms);
    ConnectionConfig profile;
    profile.id = "probe";
    profile.driver = DriverType::SqlServer;
    profile.host = "127.0.0.1";
    profile.port = server.port();
    profile.username = "u";
    profile.password = "pw";
    const auto start = std::chrono::steady_clock::now();
    auto connecting = std::async(std::launch::async, [&] {
        return error_of([&] { SqlServerDriver::connect(profile, std::chrono::seconds(2)); });
    });
    // The log-in and the probe, each within the bound of 2 s, and some slack.
    const bool ended = connecting.wait_for(8s) == std::future_status::ready;
    const auto took = std::chrono::steady_clock::now() - start;
    server.stop();  // ends a probe still reading, so the test itself ends
    const std::string text = connecting.get();
    EXPECT_TRUE(ended) << "connect still waiting after "
                       << std::chrono::duration_cast<std::chrono::seconds>(took).count() << " s";
    EXPECT_EQ(server.connections(), 2);
    EXPECT_EQ(text.rfind("Database error: SQL Server handshake failed: ", 0), 0u) << text;
}

}  // namespace
}  // namespace qdb::test
