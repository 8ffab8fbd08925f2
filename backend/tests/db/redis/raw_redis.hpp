#pragma once
// The tests' own Redis client on raw RESP2, apart from the program's codec:
// it sets up bytes and reads them back exactly as the server holds them.
// And a relay that makes the real server answer as Redis 5.0 does.
#include <sys/socket.h>

#include <utility>

#include <algorithm>
#include <boost/asio.hpp>
#include <cctype>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace qdb::test {

// The end of the RESP2 value that starts at `at`; npos while incomplete.
inline std::size_t resp_value_end(std::string_view bytes, std::size_t at = 0) {
    const std::size_t line_end = bytes.find("\r\n", at);
    if (line_end == std::string_view::npos) return std::string_view::npos;
    const char type = bytes[at];
    const std::size_t next = line_end + 2;
    if (type != '$' && type != '*') return next;
    const long long count = std::stoll(std::string(bytes.substr(at + 1, line_end - at - 1)));
    if (count < 0) return next;
    if (type == '$') return bytes.size() >= next + count + 2 ? next + count + 2 : std::string_view::npos;
    std::size_t end = next;
    for (long long i = 0; i < count; ++i) {
        end = resp_value_end(bytes, end);
        if (end == std::string_view::npos) return end;
    }
    return end;
}

inline std::string resp_command(const std::vector<std::string>& args) {
    std::string out = "*" + std::to_string(args.size()) + "\r\n";
    for (const std::string& arg : args) out += "$" + std::to_string(arg.size()) + "\r\n" + arg + "\r\n";
    return out;
}

// A complete RESP2 value as text: bulk strings quoted with every byte
// outside printable ASCII as \xNN, arrays as [a,b], nil as nil, integers
// and simple strings as they are, errors with a leading '-'.
inline std::string resp_shown(std::string_view bytes, std::size_t& at) {
    const std::size_t line_end = bytes.find("\r\n", at);
    const std::string line(bytes.substr(at + 1, line_end - at - 1));
    const char type = bytes[at];
    at = line_end + 2;
    if (type == '+' || type == ':') return line;
    if (type == '-') return "-" + line;
    const long long count = std::stoll(line);
    if (count < 0) return "nil";
    if (type == '*') {
        std::string out = "[";
        for (long long i = 0; i < count; ++i) out += (i ? "," : "") + resp_shown(bytes, at);
        return out + "]";
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out = "\"";
    for (const char c : bytes.substr(at, static_cast<std::size_t>(count))) {
        const auto b = static_cast<unsigned char>(c);
        if (b >= 0x20 && b < 0x7f && c != '"' && c != '\\') {
            out += c;
        } else {
            out += "\\x";
            out += kHex[b >> 4];
            out += kHex[b & 15];
        }
    }
    at += static_cast<std::size_t>(count) + 2;
    return out + "\"";
}

class RawRedis {
public:
    RawRedis(std::uint16_t port, int db) : m_socket(m_io) {
        m_socket.connect({boost::asio::ip::make_address("127.0.0.1"), port});
        call({"SELECT", std::to_string(db)});
    }
    // One command, its reply shown as resp_shown does.
    std::string call(const std::vector<std::string>& args) {
        boost::asio::write(m_socket, boost::asio::buffer(resp_command(args)));
        std::size_t end = std::string::npos;
        while ((end = resp_value_end(m_in)) == std::string::npos) {
            char buffer[16384];
            const std::size_t n = m_socket.read_some(boost::asio::buffer(buffer));
            m_in.append(buffer, n);
        }
        std::size_t at = 0;
        std::string shown = resp_shown(m_in, at);
        m_in.erase(0, end);
        return shown;
    }

private:
    boost::asio::io_context m_io;
    boost::asio::ip::tcp::socket m_socket;
    std::string m_in;
};

// Passes commands on to a real server one at a time, except that it answers
// INFO as Redis 5.0.7 and refuses SET ... KEEPTTL as 5.0 does (a syntax
// error, which inside MULTI aborts the transaction). Keeps every command.
class Redis5Relay {
public:
    explicit Redis5Relay(std::uint16_t upstream)
        : m_upstream(boost::asio::ip::make_address("127.0.0.1"), upstream),
          m_acceptor(m_io, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
        accept();
        m_thread = std::thread([this] { m_io.run(); });
    }
    ~Redis5Relay() {
        m_io.stop();
        m_thread.join();
        for (auto& link : m_links) {
            ::shutdown(link->client.native_handle(), SHUT_RDWR);
            link->thread.join();
        }
    }
    std::uint16_t port() const { return m_acceptor.local_endpoint().port(); }
    // Every command the clients sent, as resp_shown shows them.
    std::vector<std::string> commands() {
        std::lock_guard lock(m_mutex);
        return m_commands;
    }

private:
    using tcp = boost::asio::ip::tcp;
    struct Link {
        explicit Link(tcp::socket c) : client(std::move(c)), server(client.get_executor()) {}
        tcp::socket client, server;
        std::thread thread;
    };

    void accept() {
        m_acceptor.async_accept([this](boost::system::error_code ec, tcp::socket socket) {
            if (ec) return;
            auto link = std::make_unique<Link>(std::move(socket));
            Link& held = *link;
            m_links.push_back(std::move(link));
            held.thread = std::thread([this, &held] { serve(held); });
            accept();
        });
    }

    static std::string next_value(tcp::socket& from, std::string& pending) {
        std::size_t end = std::string::npos;
        while ((end = resp_value_end(pending)) == std::string::npos) {
            char buffer[16384];
            const std::size_t n = from.read_some(boost::asio::buffer(buffer));
            pending.append(buffer, n);
        }
        std::string value = pending.substr(0, end);
        pending.erase(0, end);
        return value;
    }

    // The command's words, upper-cased, without their bytes' quoting.
    static std::vector<std::string> words(const std::string& command) {
        std::vector<std::string> out;
        std::size_t at = command.find("\r\n") + 2;
        while (at < command.size()) {
            const std::size_t line_end = command.find("\r\n", at);
            const std::size_t size = std::stoul(command.substr(at + 1, line_end - at - 1));
            std::string word = command.substr(line_end + 2, size);
            for (char& c : word) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            out.push_back(std::move(word));
            at = line_end + 2 + size + 2;
        }
        return out;
    }

    void serve(Link& link) {
        try {
            link.server.connect(m_upstream);
            std::string from_client, from_server;
            bool in_multi = false, aborted = false;
            for (;;) {
                const std::string command = next_value(link.client, from_client);
                const std::vector<std::string> w = words(command);
                {
                    std::lock_guard lock(m_mutex);
                    std::size_t at = 0;
                    m_commands.push_back(resp_shown(command, at));
                }
                const bool keepttl = !w.empty() && w[0] == "SET" &&
                                     std::find(w.begin(), w.end(), "KEEPTTL") != w.end();
                std::string answer;
                if (!w.empty() && w[0] == "INFO") {
                    const std::string info = "# Server\r\nredis_version:5.0.7\r\nredis_mode:standalone\r\n";
                    answer = "$" + std::to_string(info.size()) + "\r\n" + info + "\r\n";
                } else if (keepttl) {
                    answer = "-ERR syntax error\r\n";
                    aborted = in_multi;
                } else if (!w.empty() && w[0] == "EXEC" && aborted) {
                    boost::asio::write(link.server, boost::asio::buffer(resp_command({"DISCARD"})));
                    next_value(link.server, from_server);
                    answer = "-EXECABORT Transaction discarded because of previous errors.\r\n";
                    in_multi = aborted = false;
                } else {
                    if (!w.empty() && w[0] == "MULTI") in_multi = true;
                    if (!w.empty() && (w[0] == "EXEC" || w[0] == "DISCARD")) in_multi = false;
                    boost::asio::write(link.server, boost::asio::buffer(command));
                    answer = next_value(link.server, from_server);
                }
                boost::asio::write(link.client, boost::asio::buffer(answer));
            }
        } catch (const std::exception&) {
            // the client hung up
        }
    }

    tcp::endpoint m_upstream;
    boost::asio::io_context m_io;
    tcp::acceptor m_acceptor;
    std::mutex m_mutex;
    std::vector<std::string> m_commands;
    std::vector<std::unique_ptr<Link>> m_links;
    std::thread m_thread;
};

}  // namespace qdb::test
