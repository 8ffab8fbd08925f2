#pragma once
// A scripted PostgreSQL server on a free loopback port, speaking the v3
// protocol as far as libpq needs: it refuses TLS, logs in at once or starts a
// SCRAM exchange with the iteration count the test names, sends its
// ParameterStatus and ReadyForQuery, and hands each statement, simple or
// extended, to the test's script, whose messages go out between the
// protocol's own ParseComplete/BindComplete and ReadyForQuery.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "db/records.hpp"
#include "../loopback_listener.hpp"

namespace qdb::test {

namespace pgwire {

inline std::string int32(std::uint32_t v) {
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
            static_cast<char>(v)};
}
inline std::string int16(std::uint16_t v) { return {static_cast<char>(v >> 8), static_cast<char>(v)}; }
inline std::string cstr(std::string_view s) { return std::string(s) + '\0'; }

inline std::string message(char type, std::string_view body) {
    return type + int32(static_cast<std::uint32_t>(body.size() + 4)) + std::string(body);
}

struct Column {
    std::string name;
    std::uint32_t type;  // the type's oid
};
inline std::string row_description(const std::vector<Column>& columns) {
    std::string body = int16(static_cast<std::uint16_t>(columns.size()));
    for (const auto& c : columns)
        body += cstr(c.name) + int32(0) + int16(0) + int32(c.type) + int16(0xFFFF) + int32(0xFFFFFFFF) + int16(0);
    return message('T', body);
}
inline std::string data_row(const std::vector<std::optional<std::string>>& values) {
    std::string body = int16(static_cast<std::uint16_t>(values.size()));
    for (const auto& v : values) body += v ? int32(static_cast<std::uint32_t>(v->size())) + *v : int32(0xFFFFFFFF);
    return message('D', body);
}
inline std::string command_complete(std::string_view tag) { return message('C', cstr(tag)); }
inline std::string error_response(std::string_view text) {
    return message('E', "SERROR" + std::string(1, '\0') + "VERROR" + std::string(1, '\0') + "CXX000" +
                            std::string(1, '\0') + "M" + cstr(text) + std::string(1, '\0'));
}
inline std::string notice_response(std::string_view text) {
    return message('N', "SNOTICE" + std::string(1, '\0') + "VNOTICE" + std::string(1, '\0') + "C00000" +
                            std::string(1, '\0') + "M" + cstr(text) + std::string(1, '\0'));
}
inline std::string empty_query() { return message('I', ""); }
inline std::string notification(std::string_view channel) {
    return message('A', int32(7) + cstr(channel) + cstr(""));
}
inline std::string parameter_status(std::string_view name, std::string_view value) {
    return message('S', cstr(name) + cstr(value));
}
inline std::string no_data() { return message('n', ""); }
inline std::string parameter_description() { return message('t', int16(0)); }
// CopyInResponse 'G', CopyOutResponse 'H', CopyBothResponse 'W': text format, no columns.
inline std::string copy_response(char type) { return message(type, std::string(1, '\0') + int16(0)); }

// One text column and its rows, as a SELECT answers.
inline std::string rows_of(std::string_view column, std::uint32_t type, const std::vector<std::string>& values) {
    std::string out = row_description({{std::string(column), type}});
    for (const auto& v : values) out += data_row({v});
    return out + command_complete("SELECT " + std::to_string(values.size()));
}

}  // namespace pgwire

class ScriptedPostgres {
public:
    // The messages that answer one statement; nullopt: the server's plain answer.
    using Script = std::function<std::optional<std::string>(const std::string& sql)>;

    // `scram_iterations`: 0 logs in at once; otherwise the SCRAM exchange names
    // this count, and the server refuses the client's proof when it comes.
    explicit ScriptedPostgres(Script script, std::uint64_t scram_iterations = 0)
        : m_script(std::move(script)), m_iterations(scram_iterations) {
        m_listener = listen_on_loopback(16, m_port, "scripted postgres");
        m_thread = std::thread([this] { run(); });
    }
    ~ScriptedPostgres() {
        m_stop = true;
        m_thread.join();
        for (const auto& l : m_links) ::close(l.fd);
        ::close(m_listener);
    }
    ScriptedPostgres(const ScriptedPostgres&) = delete;
    ScriptedPostgres& operator=(const ScriptedPostgres&) = delete;

    ConnectionConfig config() const {
        ConnectionConfig c;
        c.id = "scripted";
        c.name = "scripted";
        c.driver = DriverType::Postgres;
        c.host = "127.0.0.1";
        c.port = m_port;
        c.username = "u";
        c.password = "p";
        c.sslMode = "disable";
        return c;
    }

    // When set, answers go out this many bytes every 10 ms.
    std::atomic<std::size_t> drip_bytes{0};

    // How many times a statement has been run (prepared ones when executed).
    int runs(const std::string& sql) const {
        const std::lock_guard lock(m_mutex);
        const auto found = m_runs.find(sql);
        return found == m_runs.end() ? 0 : found->second;
    }
    // When the client's SCRAM proof arrived, if it has.
    std::optional<std::chrono::steady_clock::time_point> proof_arrived() const {
        const std::lock_guard lock(m_mutex);
        return m_proof;
    }

    // What a real server answers to the statements the driver sends of itself.
    static std::string plain_answer(const std::string& sql) {
        using namespace pgwire;
        // A batch of the simple protocol ("RESET a; RESET b"): one answer a statement.
        // The empty text behind a batch's last semicolon answers nothing.
        if (const auto semicolon = sql.find("; "); semicolon != std::string::npos)
            return plain_answer(sql.substr(0, semicolon)) +
                   (semicolon + 2 == sql.size() ? std::string() : plain_answer(sql.substr(semicolon + 2)));
        const auto start = sql.find_first_not_of(" \n");
        if (start == std::string::npos) return empty_query();
        if (sql == "SELECT 1") return rows_of("?column?", 23, {"1"});
        // The reset's first statement: locks given up, and no statement of the user's prepared.
        if (sql.starts_with("SELECT pg_catalog.pg_advisory_unlock_all()"))
            return row_description({{"pg_advisory_unlock_all", 2278}, {"count", 20}}) + data_row({"", "0"}) +
                   command_complete("SELECT 1");
        const auto word = sql.substr(start, sql.find_first_of(" \n", start) - start);
        if (word == "SELECT" || word == "WITH") return rows_of("x", 25, {});
        if (word == "UPDATE" || word == "DELETE") return command_complete(word + " 1");
        if (word == "INSERT") return command_complete("INSERT 0 1");
        return command_complete(word);
    }

private:
    struct Link {
        int fd = -1;
        std::string in;
        bool started = false;  // the start-up message has come
        int sasl_step = 0;
        std::map<std::string, std::string> prepared;
        std::string portal_sql;
        std::string out;
    };

    static std::uint32_t read32(const std::string& s, std::size_t at) {
        return static_cast<std::uint32_t>(static_cast<unsigned char>(s[at])) << 24 |
               static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 1])) << 16 |
               static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 2])) << 8 |
               static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 3]));
    }

    std::string answer(const std::string& sql) {
        {
            const std::lock_guard lock(m_mutex);
            ++m_runs[sql];
        }
        auto scripted = m_script(sql);
        return scripted ? *scripted : plain_answer(sql);
    }

    void logged_in(Link& l) {
        using namespace pgwire;
        l.out += message('R', int32(0));
        for (const auto& [name, value] :
             {std::pair<const char*, const char*>{"server_version", "15.0"}, {"server_encoding", "UTF8"},
              {"client_encoding", "UTF8"}, {"DateStyle", "ISO, MDY"}, {"integer_datetimes", "on"},
              {"standard_conforming_strings", "on"}, {"TimeZone", "UTC"}})
            l.out += message('S', cstr(name) + cstr(value));
        l.out += message('K', int32(1) + int32(2)) + message('Z', "I");
    }

    // One whole message; false closes the link.
    bool handle(Link& l, char type, const std::string& body) {
        using namespace pgwire;
        switch (type) {
            case 'p':
                if (l.sasl_step == 1) {
                    // SASLInitialResponse: mechanism, length, "n,,n=,r=<nonce>".
                    const auto first = body.substr(body.find('\0') + 5);
                    const auto nonce = first.substr(first.find("r=") + 2);
                    l.out += message('R', int32(11) + "r=" + nonce + "srv,s=c2FsdHNhbHRzYWx0c2FsdA==,i=" +
                                              std::to_string(m_iterations));
                    l.sasl_step = 2;
                    return true;
                }
                {
                    const std::lock_guard lock(m_mutex);
                    m_proof = std::chrono::steady_clock::now();
                }
                l.out += error_response("password authentication failed");
                return false;
            case 'Q': l.out += answer(body.substr(0, body.find('\0'))) + message('Z', "I"); return true;
            case 'P': {
                const auto name = body.substr(0, body.find('\0'));
                const auto rest = body.substr(name.size() + 1);
                const auto sql = rest.substr(0, rest.find('\0'));
                l.prepared[name] = sql;
                l.out += message('1', "");
                return true;
            }
            case 'B': {
                const auto portal = body.substr(0, body.find('\0'));
                const auto rest = body.substr(portal.size() + 1);
                l.portal_sql = l.prepared[rest.substr(0, rest.find('\0'))];
                l.out += message('2', "");
                return true;
            }
            case 'E': l.out += answer(l.portal_sql); return true;
            case 'C': l.out += message('3', ""); return true;
            case 'S': l.out += message('Z', "I"); return true;
            case 'X': return false;
            default: return true;  // Describe and Flush: the script's answer holds what they ask for
        }
    }

    // Reads what has come; false when the link is done.
    bool serve(Link& l) {
        char buffer[16384];
        const ssize_t n = ::read(l.fd, buffer, sizeof buffer);
        if (n <= 0) return false;
        l.in.append(buffer, static_cast<std::size_t>(n));
        bool open = true;
        while (open) {
            if (!l.started) {
                if (l.in.size() < 8) break;
                const auto length = read32(l.in, 0);
                if (l.in.size() < length) break;
                const auto code = read32(l.in, 4);
                l.in.erase(0, length);
                if (code == 80877103 || code == 80877104) {  // SSLRequest, GSSENCRequest
                    l.out += 'N';
                    continue;
                }
                l.started = true;
                if (m_iterations == 0) {
                    logged_in(l);
                } else {
                    l.out += pgwire::message('R', pgwire::int32(10) + pgwire::cstr("SCRAM-SHA-256") + '\0');
                    l.sasl_step = 1;
                }
                continue;
            }
            if (l.in.size() < 5) break;
            const auto length = read32(l.in, 1);
            if (l.in.size() < length + 1) break;
            const char type = l.in[0];
            const std::string body = l.in.substr(5, length - 4);
            l.in.erase(0, length + 1);
            open = handle(l, type, body);
        }
        if (!l.out.empty()) {
            const std::size_t chunk = drip_bytes.load();
            if (chunk == 0) {
                (void)::send(l.fd, l.out.data(), l.out.size(), MSG_NOSIGNAL);
            } else {
                // A server that keeps sending, never silent for long.
                for (std::size_t at = 0; at < l.out.size(); at += chunk) {
                    if (::send(l.fd, l.out.data() + at, std::min(chunk, l.out.size() - at), MSG_NOSIGNAL) < 0) break;
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                }
            }
            l.out.clear();
        }
        return open;
    }

    void run() {
        while (!m_stop) {
            std::vector<pollfd> wait{{m_listener, POLLIN, 0}};
            for (const auto& l : m_links) wait.push_back({l.fd, POLLIN, 0});
            if (::poll(wait.data(), wait.size(), 50) <= 0) continue;
            for (std::size_t i = wait.size() - 1; i >= 1; --i) {
                if (!wait[i].revents) continue;
                if (!serve(m_links[i - 1])) {
                    ::close(m_links[i - 1].fd);
                    m_links.erase(m_links.begin() + static_cast<std::ptrdiff_t>(i - 1));
                }
            }
            if (wait[0].revents & POLLIN) {
                const int fd = ::accept(m_listener, nullptr, nullptr);
                if (fd >= 0) {
                    Link link;
                    link.fd = fd;
                    m_links.push_back(std::move(link));
                }
            }
        }
    }

    Script m_script;
    std::uint64_t m_iterations;
    int m_listener = -1;
    std::uint16_t m_port = 0;
    std::vector<Link> m_links;  // only the thread touches them
    mutable std::mutex m_mutex;
    std::map<std::string, int> m_runs;
    std::optional<std::chrono::steady_clock::time_point> m_proof;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

}  // namespace qdb::test
