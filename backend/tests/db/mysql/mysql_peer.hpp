#pragma once
// A MySQL-protocol server of the test's own on a free loopback port: it logs
// any user in and answers every statement with OK, except "SELECT 1" (the
// ping), which it answers as its Ping mode says. Serves one connection at a
// time; stopped and joined by its destructor.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

namespace qdb::test {

class MySqlPeer {
public:
    enum class Ping {
        Answer,            // the whole OK packet at once
        DripWhole,         // the whole OK packet, a byte every `pace`
        StallAfterFirst,   // the OK packet's first byte, then nothing
        DripEndlessly,     // a packet far too long to finish, a byte every `pace`
    };

    MySqlPeer(Ping ping, std::chrono::milliseconds pace) : m_ping(ping), m_pace(pace) {
        m_listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof at;
        if (m_listener < 0 || ::bind(m_listener, reinterpret_cast<sockaddr*>(&at), size) != 0 ||
            ::listen(m_listener, 4) != 0 || ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&at), &size) != 0)
            throw std::runtime_error("peer: no listening socket");
        m_port = ntohs(at.sin_port);
        m_thread = std::thread([this] { run(); });
    }
    ~MySqlPeer() {
        m_stop = true;
        m_thread.join();
        ::close(m_listener);
    }
    MySqlPeer(const MySqlPeer&) = delete;
    MySqlPeer& operator=(const MySqlPeer&) = delete;

    std::uint16_t port() const { return m_port; }
    int pings() const { return m_pings.load(); }

private:
    static constexpr std::uint32_t kCapabilities = 0x0002 | 0x0004 | 0x0008 | 0x0200 | 0x2000 | 0x8000 | 0x10000 |
                                                   0x20000 | 0x40000 | 0x80000;

    // Waits for the socket, a slice at a time, so that a stop is seen.
    bool ready(int fd) const {
        while (!m_stop) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 50) > 0) return true;
        }
        return false;
    }
    bool read_exact(int fd, std::string& out, std::size_t n) const {
        out.clear();
        while (out.size() < n) {
            if (!ready(fd)) return false;
            char buffer[4096];
            const ssize_t got = ::recv(fd, buffer, std::min(sizeof buffer, n - out.size()), 0);
            if (got <= 0) return false;
            out.append(buffer, static_cast<std::size_t>(got));
        }
        return true;
    }
    std::optional<std::string> read_packet(int fd) const {
        std::string head, body;
        if (!read_exact(fd, head, 4)) return std::nullopt;
        const std::size_t size = static_cast<unsigned char>(head[0]) | static_cast<unsigned char>(head[1]) << 8 |
                                 static_cast<unsigned char>(head[2]) << 16;
        if (!read_exact(fd, body, size)) return std::nullopt;
        return body;
    }
    static std::string packet(std::uint8_t seq, const std::string& body) {
        std::string out;
        out += static_cast<char>(body.size() & 0xff);
        out += static_cast<char>((body.size() >> 8) & 0xff);
        out += static_cast<char>((body.size() >> 16) & 0xff);
        out += static_cast<char>(seq);
        return out + body;
    }
    static std::string ok_packet(std::uint8_t seq) { return packet(seq, std::string("\x00\x00\x00\x02\x00\x00\x00", 7)); }
    static bool send_all(int fd, const std::string& data) {
        return ::send(fd, data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size());
    }

    // Until the client goes away.
    void drip(int fd, const std::string& data) const {
        for (char c : data) {
            if (m_stop || !send_all(fd, std::string(1, c))) return;
            std::this_thread::sleep_for(m_pace);
        }
    }

    static std::string greeting() {
        std::string g;
        g += '\x0a';
        g += std::string("5.5.5-10.11.0-MariaDB") + '\0';
        g += std::string("\x01\x00\x00\x00", 4);
        g += "abcdefgh";
        g += '\0';
        g += static_cast<char>(kCapabilities & 0xff);
        g += static_cast<char>((kCapabilities >> 8) & 0xff);
        g += '\x2d';  // utf8mb4_general_ci
        g += std::string("\x02\x00", 2);
        g += static_cast<char>((kCapabilities >> 16) & 0xff);
        g += static_cast<char>((kCapabilities >> 24) & 0xff);
        g += '\x15';
        g += std::string(10, '\0');
        g += "ijklmnopqrst";
        g += '\0';
        g += std::string("mysql_native_password") + '\0';
        return packet(0, g);
    }

    void serve(int fd) {
        send_all(fd, greeting());
        if (!read_packet(fd)) return;  // the log-in, whatever it holds
        send_all(fd, ok_packet(2));
        while (auto command = read_packet(fd)) {
            if (command->empty() || (*command)[0] == '\x01') return;  // COM_QUIT
            if (*command != std::string("\x03") + "SELECT 1") {
                send_all(fd, ok_packet(1));
                continue;
            }
            ++m_pings;
            const std::string answer = ok_packet(1);
            switch (m_ping) {
                case Ping::Answer: send_all(fd, answer); break;
                case Ping::DripWhole: drip(fd, answer); break;
                case Ping::StallAfterFirst: send_all(fd, answer.substr(0, 1)); break;
                case Ping::DripEndlessly: drip(fd, packet(1, std::string(60000, '\0'))); break;
            }
        }
    }

    void run() {
        while (ready(m_listener)) {
            const int fd = ::accept(m_listener, nullptr, nullptr);
            if (fd < 0) continue;
            serve(fd);
            // Held open until the client closes or the peer stops: a stalled
            // answer must look like a silent server, not a closed one.
            char buffer[256];
            while (ready(fd) && ::recv(fd, buffer, sizeof buffer, 0) > 0) {
            }
            ::close(fd);
        }
    }

    const Ping m_ping;
    const std::chrono::milliseconds m_pace;
    int m_listener = -1;
    std::uint16_t m_port = 0;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_pings{0};
    std::thread m_thread;
};

}  // namespace qdb::test
