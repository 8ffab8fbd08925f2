#pragma once

// A Redis server on a loopback port of its own that answers PING and nothing
// else, counting what it left unanswered and the connections the client closed.
// Stuck on a command, it answers nothing after it, as a server does.

#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace qdb::test {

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

    bool wait_for_stalled(int count, std::chrono::milliseconds limit = std::chrono::seconds(5)) const {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (m_stalled.load() < count)
            if (std::chrono::steady_clock::now() > end) return false;
            else std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return true;
    }

private:
    using tcp = boost::asio::ip::tcp;
    struct Link {
        explicit Link(tcp::socket s) : socket(std::move(s)) {}
        tcp::socket socket;
        std::array<char, 4096> buffer{};
        std::string pending;
        bool stuck = false;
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

    // Each whole command in `pending`: PING is answered until anything else comes.
    void answer(Link& link) {
        std::string& in = link.pending;
        for (;;) {
            std::size_t at = 0;
            std::vector<std::string> words;
            if (!parse_command(in, at, words)) return;
            in.erase(0, at);
            if (!words.empty() && words[0] == "PING") {
                if (!link.stuck) boost::asio::write(link.socket, boost::asio::buffer(std::string("+PONG\r\n")));
            } else {
                link.stuck = true;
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

}  // namespace qdb::test
