#pragma once

// A Redis peer on a free loopback port that answers each command as its
// script says: for answers no Redis server gives, or gives only when limited.

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "call_error.hpp"
#include "db/records.hpp"
#include "db/redis/redis.hpp"
#include "db/redis/resp_codec.hpp"

namespace qdb::test {

// Reads commands with the client's own codec (a command is an array of bulk
// strings) and answers each with the raw bytes its script gives; none: the
// peer sends what it has and hangs up. In an answer, kPause holds back what
// follows it for 20 ms, kLate for 300 ms. With a refusal, the peer sends that to each client
// as it connects and hangs up, as a server that takes no more clients does.
constexpr std::string_view kPause = "<pause>";
constexpr std::string_view kLate = "<late>";

class ScriptedRedis {
    using tcp = boost::asio::ip::tcp;

public:
    using Script = std::function<std::optional<std::string>(const std::vector<std::string>& command)>;
    explicit ScriptedRedis(Script script, std::optional<std::string> refusal = std::nullopt)
        : m_script(std::move(script)),
          m_refusal(std::move(refusal)),
          m_acceptor(m_io, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
        accept();
        m_thread = std::thread([this] { m_io.run(); });
    }
    ~ScriptedRedis() {
        m_io.stop();
        m_thread.join();
    }
    std::uint16_t port() const { return m_acceptor.local_endpoint().port(); }
    // How many commands of that name the peer was sent.
    int commands(const std::string& name) const {
        std::lock_guard lock(m_mutex);
        const auto counted = m_counts.find(name);
        return counted == m_counts.end() ? 0 : counted->second;
    }

private:
    struct Link {
        explicit Link(tcp::socket s) : socket(std::move(s)), timer(socket.get_executor()) {}
        tcp::socket socket;
        boost::asio::steady_timer timer;
        std::array<char, 16384> buffer{};
        RespParser parser;
        std::string answer;
    };
    void accept() {
        m_acceptor.async_accept([this](boost::system::error_code ec, tcp::socket socket) {
            if (ec) return;
            auto link = std::make_shared<Link>(std::move(socket));
            m_links.push_back(link);
            if (m_refusal) {
                link->answer = *m_refusal;
                write(link, 0, true);
            } else {
                read(link);
            }
            accept();
        });
    }
    // Writes the answer from `from` up to the next pause, then the rest after it.
    void write(std::shared_ptr<Link> link, std::size_t from, bool hang_up) {
        const std::size_t pause = std::min(link->answer.find(kPause, from), link->answer.find(kLate, from));
        const bool late = pause != std::string::npos && link->answer.compare(pause, kLate.size(), kLate) == 0;
        const std::size_t end = pause == std::string::npos ? link->answer.size() : pause;
        boost::asio::async_write(
            link->socket, boost::asio::buffer(link->answer.data() + from, end - from),
            [this, link, pause, late, hang_up](auto error, auto) {
                if (error) return;
                if (pause != std::string::npos) {
                    link->timer.expires_after(std::chrono::milliseconds(late ? 300 : 20));
                    link->timer.async_wait([this, link, pause, late, hang_up](auto) {
                        write(link, pause + (late ? kLate : kPause).size(), hang_up);
                    });
                } else if (hang_up) {
                    boost::system::error_code ignored;
                    link->socket.shutdown(tcp::socket::shutdown_both, ignored);
                    link->socket.close(ignored);
                } else {
                    read(link);
                }
            });
    }
    void read(std::shared_ptr<Link> link) {
        link->socket.async_read_some(boost::asio::buffer(link->buffer), [this, link](auto ec, std::size_t n) {
            if (ec) return;
            link->parser.feed(std::string_view(link->buffer.data(), n));
            link->answer.clear();
            bool hang_up = false;
            while (auto command = link->parser.next()) {
                std::vector<std::string> words;
                for (const RedisReply& word : command->elements()) words.emplace_back(word.text());
                if (words.empty()) continue;
                {
                    std::lock_guard lock(m_mutex);
                    ++m_counts[words.front()];
                }
                const std::optional<std::string> answer = m_script(words);
                if (!answer) {
                    hang_up = true;
                    break;
                }
                link->answer += *answer;
            }
            write(link, 0, hang_up);
        });
    }

    Script m_script;
    std::optional<std::string> m_refusal;
    mutable std::mutex m_mutex;
    std::map<std::string, int> m_counts;  // by command name
    boost::asio::io_context m_io;
    tcp::acceptor m_acceptor;
    std::vector<std::shared_ptr<Link>> m_links;
    std::thread m_thread;
};

inline ConnectionConfig profile_for(const ScriptedRedis& peer) {
    ConnectionConfig c;
    c.id = "redis-hostile";
    c.name = "redis hostile";
    c.driver = DriverType::Redis;
    c.host = "127.0.0.1";
    c.port = peer.port();
    return c;
}

// A page of the keys a, b and c of `table` from a peer that answers a
// command by its name ("SCAN", "PING") or its name and key ("TTL c") as
// `answers` says, and every other command as a server would.
inline std::string page_answering(const std::string& table, const std::map<std::string, std::string>& answers) {
    ScriptedRedis peer([&](const std::vector<std::string>& command) -> std::optional<std::string> {
        const std::string& name = command.front();
        const auto given = answers.find(command.size() > 1 && name != "SCAN" ? name + " " + command[1] : name);
        if (given != answers.end()) return given->second;
        if (const auto any = answers.find(name); any != answers.end()) return any->second;
        if (name == "SCAN") return "*2\r\n$1\r\n0\r\n*3\r\n$1\r\nc\r\n$1\r\na\r\n$1\r\nb\r\n";
        if (name == "TTL") return ":-1\r\n";
        if (name == "PING") return "+PONG\r\n";
        if (name == "GET") return "$2\r\n" + command.at(1) + "1\r\n";
        if (name == "ZRANGE") return "*2\r\n$1\r\nm\r\n$1\r\n1\r\n";
        if (name == "HGETALL") return "*2\r\n$1\r\nf\r\n$2\r\n" + command.at(1) + "1\r\n";
        return "*1\r\n$2\r\n" + command.at(1) + "1\r\n";
    });
    RedisDriver driver = RedisDriver::connect(profile_for(peer));
    std::string page;
    const std::string error = error_of([&] { page = driver.get_rows("0", table, 50, 0, {}).rows.text(); });
    return error == "no error" ? page : error;
}

inline std::string wrong_answer(const std::string& command, const std::string& kind) {
    return "Database error: Protocol error: the server answered " + command + " with " + kind +
           ", which it never answers";
}

}  // namespace qdb::test
