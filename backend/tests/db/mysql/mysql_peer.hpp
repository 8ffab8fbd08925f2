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
#include <thread>
#include <vector>

#include "db/records.hpp"
#include "../loopback_listener.hpp"

namespace qdb::test {

// A profile for a peer on this port, without TLS.
inline ConnectionConfig peer_profile(std::uint16_t port) {
    ConnectionConfig c;
    c.id = c.name = "peer";
    c.driver = DriverType::MySql;
    c.host = "127.0.0.1";
    c.port = port;
    c.username = "u";
    c.password = "p";
    c.sslMode = "disabled";
    return c;
}

class MySqlPeer {
public:
    enum class Ping {
        Answer,            // the whole OK packet at once
        DripWhole,         // the whole OK packet, a byte every `pace`
        StallAfterFirst,   // the OK packet's first byte, then nothing
        DripEndlessly,     // a packet far too long to finish, a byte every `pace`
    };

    MySqlPeer(Ping ping, std::chrono::milliseconds pace) : m_ping(ping), m_pace(pace) {
        listen();
        start();
    }
    virtual ~MySqlPeer() {
        stop();
        ::close(m_listener);
    }
    MySqlPeer(const MySqlPeer&) = delete;
    MySqlPeer& operator=(const MySqlPeer&) = delete;

    std::uint16_t port() const { return m_port; }
    int pings() const { return m_pings.load(); }

protected:
    void listen() {
        m_listener = listen_on_loopback(4, m_port, "peer");
    }

protected:
    // For MySqlStatementPeer, which answers prepared statements instead.
    struct Statements {};
    explicit MySqlPeer(Statements) : m_ping(Ping::Answer), m_pace(0) { listen(); }
    void start() { m_thread = std::thread([this] { run(); }); }
    // A derived peer stops first: the thread calls its on_command.
    void stop() {
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
    }
    // False ends the connection.
    virtual bool on_command(int fd, const std::string& command) {
        answer_text(fd, command);
        return true;
    }

    static constexpr std::uint32_t kCapabilities = 0x0002 | 0x0004 | 0x0008 | 0x0200 | 0x2000 | 0x8000 | 0x10000 |
                                                   0x20000 | 0x40000 | 0x80000;

    // Waits for the socket, a slice at a time, so that a stop is seen; a
    // client silent for m_idle_close_ms (when set) is given up.
    bool ready(int fd) const {
        const auto since = std::chrono::steady_clock::now();
        while (!m_stop) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 50) > 0) return true;
            const int idle_ms = m_idle_close_ms.load();
            if (fd != m_listener && idle_ms > 0 &&
                std::chrono::steady_clock::now() - since > std::chrono::milliseconds(idle_ms))
                return false;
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

    virtual void send_greeting(int fd) { send_all(fd, greeting()); }

    // False: the connection is closed at once.
    bool serve(int fd) {
        send_greeting(fd);
        if (!read_packet(fd)) return true;  // the log-in, whatever it holds
        send_all(fd, ok_packet(2));
        while (auto command = read_packet(fd)) {
            if (command->empty() || (*command)[0] == '\x01') return true;  // COM_QUIT
            if (!on_command(fd, *command)) return false;
        }
        return true;
    }

    void answer_text(int fd, const std::string& command) {
        {
            if (command != std::string("\x03") + "SELECT 1") {
                send_all(fd, ok_packet(1));
                return;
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
            // Held open until the client closes or the peer stops: a stalled
            // answer must look like a silent server, not a closed one.
            char buffer[256];
            if (serve(fd))
                while (ready(fd) && ::recv(fd, buffer, sizeof buffer, 0) > 0) {
                }
            ::close(fd);
        }
    }

    const Ping m_ping;
    const std::chrono::milliseconds m_pace;
    int m_listener = -1;
    std::atomic<int> m_idle_close_ms{0};
    std::uint16_t m_port = 0;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_pings{0};
    std::thread m_thread;
};

// Values and rows in the binary protocol's encoding, for MySqlStatementPeer.
namespace wire {

inline std::string le(std::uint64_t value, int bytes) {
    std::string out;
    for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xff);
    return out;
}
inline std::string lenenc(std::uint64_t n) {
    if (n < 0xfb) return std::string(1, static_cast<char>(n));
    if (n <= 0xffff) return "\xfc" + le(n, 2);
    if (n <= 0xffffff) return "\xfd" + le(n, 3);
    return "\xfe" + le(n, 8);
}
inline std::string text(const std::string& s) { return lenenc(s.size()) + s; }

// Protocol type codes used by the tests.
enum Type : std::uint8_t {
    kLong = 3,
    kLongLong = 8,
    kVarString = 253,
    kNewDecimal = 246,
};

struct Column {
    std::string name;
    std::uint8_t type = kVarString;
    std::uint32_t length = 256;
    std::uint16_t flags = 0;
    std::uint8_t decimals = 0;
    std::uint16_t charset = 45;
};

// A binary row: its header, the null map (offset 2) and the encoded values
// of the columns that are not null.
inline std::string row(const std::vector<std::optional<std::string>>& values) {
    std::string nulls((values.size() + 9) / 8, '\0');
    std::string body;
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (!values[i]) nulls[(i + 2) / 8] = static_cast<char>(nulls[(i + 2) / 8] | (1 << ((i + 2) % 8)));
        else body += *values[i];
    }
    return std::string(1, '\0') + nulls + body;
}

inline std::string column_definition(const Column& c) {
    return text("def") + text("db") + text("t") + text("t") + text(c.name) + text(c.name) + "\x0c" + le(c.charset, 2) +
           le(c.length, 4) + static_cast<char>(c.type) + le(c.flags, 2) + static_cast<char>(c.decimals) +
           std::string(2, '\0');
}
inline std::string eof() { return std::string("\xfe\x00\x00\x02\x00", 5); }
inline std::string ok() { return std::string("\x00\x00\x00\x02\x00\x00\x00", 7); }

struct Result {
    std::vector<Column> columns;
    std::vector<std::string> rows;  // each made by row()
};

}  // namespace wire

// Answers prepared statements from a table of results keyed by statement
// text (any other statement gets OK); the test may change the packets of
// each answer, or its bytes on the wire, before they are sent. Serves one
// connection at a time.
class MySqlStatementPeer final : public MySqlPeer {
public:
    enum class Stage { Prepare, Execute };
    // The packets' bodies, without headers; sequence numbers are added after.
    using EditPackets = std::function<void(const std::string& sql, Stage, std::vector<std::string>&)>;
    // True: the connection is closed once the bytes are sent.
    using EditWire = std::function<bool(const std::string& sql, Stage, std::string&)>;

    explicit MySqlStatementPeer(std::map<std::string, wire::Result> results, EditPackets edit = {},
                                EditWire edit_wire = {})
        : MySqlPeer(Statements{}), m_results(std::move(results)), m_edit(std::move(edit)),
          m_edit_wire(std::move(edit_wire)) {
        start();
    }
    ~MySqlStatementPeer() override { stop(); }

    int executions() const { return m_executions.load(); }
    // Closes a connection whose client sent nothing for this long: a client
    // that waits for more of a cut answer then sees the end.
    void close_when_idle(std::chrono::milliseconds after) { m_idle_close_ms = static_cast<int>(after.count()); }

private:
    std::vector<std::string> answer(const std::string& sql, Stage stage) const {
        const auto found = m_results.find(sql);
        const std::size_t params = static_cast<std::size_t>(std::count(sql.begin(), sql.end(), '?'));
        std::vector<std::string> out;
        if (stage == Stage::Prepare) {
            const std::size_t columns = found == m_results.end() ? 0 : found->second.columns.size();
            out.push_back(std::string(1, '\0') + wire::le(m_next_id, 4) + wire::le(columns, 2) + wire::le(params, 2) +
                          std::string(3, '\0'));
            for (std::size_t i = 0; i < params; ++i) out.push_back(wire::column_definition({"?", wire::kVarString}));
            if (params > 0) out.push_back(wire::eof());
            if (columns == 0) return out;
        } else if (found == m_results.end()) {
            return {wire::ok()};
        } else {
            out.push_back(wire::lenenc(found->second.columns.size()));
        }
        for (const wire::Column& c : found->second.columns) out.push_back(wire::column_definition(c));
        out.push_back(wire::eof());
        if (stage == Stage::Execute) {
            for (const std::string& r : found->second.rows) out.push_back(r);
            out.push_back(wire::eof());
        }
        return out;
    }

    // False when the connection is to be closed.
    bool reply(int fd, const std::string& sql, Stage stage) {
        std::vector<std::string> bodies = answer(sql, stage);
        if (m_edit) m_edit(sql, stage, bodies);
        std::string bytes;
        std::uint8_t seq = 1;
        for (const std::string& b : bodies) bytes += packet(seq++, b);
        const bool close = m_edit_wire && m_edit_wire(sql, stage, bytes);
        send_all(fd, bytes);
        return !close;
    }

    bool on_command(int fd, const std::string& command) override {
        switch (static_cast<unsigned char>(command[0])) {
            case 0x16: {  // COM_STMT_PREPARE
                const std::string sql = command.substr(1);
                m_prepared[m_next_id] = sql;
                const bool open = reply(fd, sql, Stage::Prepare);
                ++m_next_id;
                return open;
            }
            case 0x17: {  // COM_STMT_EXECUTE
                ++m_executions;
                std::uint32_t id = 0;
                for (std::size_t i = 4; i >= 1; --i)
                    id = id << 8 | (i < command.size() ? static_cast<unsigned char>(command[i]) : 0u);
                const auto sql = m_prepared.find(id);
                return reply(fd, sql == m_prepared.end() ? std::string() : sql->second, Stage::Execute);
            }
            case 0x19: return true;  // COM_STMT_CLOSE: no answer
            default: return send_all(fd, packet(1, wire::ok()));
        }
    }

    const std::map<std::string, wire::Result> m_results;
    const EditPackets m_edit;
    const EditWire m_edit_wire;
    std::map<std::uint32_t, std::string> m_prepared;  // the peer's thread only
    std::uint32_t m_next_id = 1;
    std::atomic<int> m_executions{0};
};

}  // namespace qdb::test
