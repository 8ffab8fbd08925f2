#pragma once
// The Redis servers that scripts/test starts (plain, TLS only, password;
// see scripts/lib/servers.sh), a logical database of one of them for each
// test, and small TCP peers for what a real server never does.
#include <gtest/gtest.h>

#include <array>
#include <boost/asio.hpp>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "call_error.hpp"
#include "db/redis/redis.hpp"

namespace qdb::test {

inline std::string env_or(const char* name, std::string fallback = {}) {
    const char* value = std::getenv(name);
    return value && *value ? std::string(value) : fallback;
}

#define QDB_REQUIRE_REDIS() \
    if (::qdb::test::env_or("QDB_REDIS_HOST").empty()) GTEST_SKIP() << "QDB_REDIS_HOST is not set (scripts/test sets it)"

inline std::uint16_t env_port(const char* name) { return static_cast<std::uint16_t>(std::stoi(env_or(name, "0"))); }

inline ConnectionConfig redis_profile(std::uint16_t port, std::string username = {}, std::string password = {},
                                      std::optional<std::string> database = std::nullopt) {
    ConnectionConfig c;
    c.id = "redis-test";
    c.name = "redis test";
    c.driver = DriverType::Redis;
    c.host = env_or("QDB_REDIS_HOST", "127.0.0.1");
    c.port = port;
    c.username = std::move(username);
    c.password = std::move(password);
    c.database = std::move(database);
    return c;
}

// The primary key of one key's row.
inline Json pk(const std::string& key) { return Json{{"key", key}}; }

inline ConnectionConfig plain_profile() { return redis_profile(env_port("QDB_REDIS_PORT")); }
inline ConnectionConfig auth_profile() {
    return redis_profile(env_port("QDB_REDIS_AUTH_PORT"), "", env_or("QDB_REDIS_PASSWORD"));
}
// The TLS server's certificate names "localhost" and comes from the test CA.
inline ConnectionConfig tls_profile() {
    ConnectionConfig c = redis_profile(env_port("QDB_REDIS_TLS_PORT"), "", env_or("QDB_REDIS_PASSWORD"));
    c.host = "localhost";
    return c;
}
inline void trust_test_ca() { ::setenv("SSL_CERT_FILE", env_or("QDB_REDIS_TLS_CA").c_str(), 1); }

inline std::string dump_rows(const QueryResult& r) { return "[" + r.rows.text() + "]"; }

// A logical database of its own for the test: tests run in parallel
// processes, so one is claimed with a key in database 0; it is emptied
// before and after.
class RedisTestDb {
public:
    explicit RedisTestDb(const ConnectionConfig& profile) : m_driver(RedisDriver::connect(profile)) {
        static thread_local std::mt19937_64 random{std::random_device{}()};
        const std::string token = std::to_string(random());
        for (int n = 1; n < 100 && m_index == 0; ++n) {
            const auto r = m_driver.execute_query("SET qdb-test-db:" + std::to_string(n) + " " + token + " NX EX 600", "0");
            if (r.rows.text() == R"(["OK"])") m_index = n;
        }
        if (m_index == 0) throw std::runtime_error("no free logical database");
        run("FLUSHDB");
    }
    ~RedisTestDb() {
        try {
            run("FLUSHDB");
            m_driver.execute_query("DEL qdb-test-db:" + std::to_string(m_index), "0");
        } catch (...) {
        }
    }
    RedisTestDb(const RedisTestDb&) = delete;
    RedisTestDb& operator=(const RedisTestDb&) = delete;

    std::string name() const { return std::to_string(m_index); }
    int index() const { return m_index; }
    RedisDriver& driver() { return m_driver; }
    QueryResult run(const std::string& command) { return m_driver.execute_query(command, name()); }

private:
    RedisDriver m_driver;
    int m_index = 0;
};

class RedisServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        QDB_REQUIRE_REDIS();
        m_db.emplace(plain_profile());
    }
    RedisTestDb& db() { return *m_db; }
    RedisDriver& driver() { return m_db->driver(); }
    QueryResult run(const std::string& command) { return m_db->run(command); }

    std::optional<RedisTestDb> m_db;
};

// A loopback peer on a free port that is not a Redis server: it accepts and
// then stays silent, or answers with other text and hangs up.
class FakePeer {
public:
    enum class Mode { Silent, Garbage };
    explicit FakePeer(Mode mode)
        : m_mode(mode), m_acceptor(m_io, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
        accept();
        m_thread = std::thread([this] { m_io.run(); });
    }
    ~FakePeer() {
        m_io.stop();
        m_thread.join();
    }
    std::uint16_t port() const { return m_acceptor.local_endpoint().port(); }

private:
    void accept() {
        m_acceptor.async_accept([this](boost::system::error_code ec, boost::asio::ip::tcp::socket socket) {
            if (ec) return;
            auto held = std::make_shared<boost::asio::ip::tcp::socket>(std::move(socket));
            if (m_mode == Mode::Garbage) {
                static const std::string kAnswer = "HTTP/1.1 400 Bad Request\r\n\r\n";
                boost::asio::async_write(*held, boost::asio::buffer(kAnswer), [held](auto, auto) { held->close(); });
            } else {
                m_held.push_back(held);
            }
            accept();
        });
    }

    Mode m_mode;
    boost::asio::io_context m_io;
    boost::asio::ip::tcp::acceptor m_acceptor;
    std::vector<std::shared_ptr<boost::asio::ip::tcp::socket>> m_held;
    std::thread m_thread;
};

// Passes every connection on to a real server and keeps what each client
// sent, to see what went over the wire before TLS. With `cut_at`, the server
// is lost in the middle of a reply: once its bytes reach that text, the relay
// passes on what came before it, hangs up and takes no further connection.
class RecordingRelay {
public:
    explicit RecordingRelay(std::uint16_t upstream, std::string cut_at = {})
        : m_upstream(boost::asio::ip::make_address("127.0.0.1"), upstream),
          m_acceptor(m_io, {boost::asio::ip::make_address("127.0.0.1"), 0}),
          m_cut_at(std::move(cut_at)) {
        accept();
        m_thread = std::thread([this] { m_io.run(); });
    }
    ~RecordingRelay() {
        m_io.stop();
        m_thread.join();
    }
    std::uint16_t port() const { return m_acceptor.local_endpoint().port(); }
    // What the client sent on each connection, in the order they came.
    std::vector<std::string> sent() {
        std::lock_guard lock(m_mutex);
        std::vector<std::string> out;
        for (const auto& link : m_links) out.push_back(link->sent);
        return out;
    }

private:
    using tcp = boost::asio::ip::tcp;
    struct Link : std::enable_shared_from_this<Link> {
        Link(tcp::socket c, RecordingRelay& r) : client(std::move(c)), server(client.get_executor()), relay(r) {}
        tcp::socket client, server;
        std::array<char, 16384> from_client{}, from_server{};
        std::string sent;
        std::string received_tail;  // the server's last bytes, to find the cut across reads
        RecordingRelay& relay;

        void close() {
            boost::system::error_code ignored;
            client.close(ignored);
            server.close(ignored);
        }
        void pump(tcp::socket& from, tcp::socket& to, std::array<char, 16384>& buffer, bool record) {
            auto self = shared_from_this();
            from.async_read_some(boost::asio::buffer(buffer), [self, &from, &to, &buffer, record](auto ec, std::size_t n) {
                if (ec) return self->close();
                if (record) {
                    std::lock_guard lock(self->relay.m_mutex);
                    self->sent.append(buffer.data(), n);
                }
                bool cut = false;
                if (!record && !self->relay.m_cut_at.empty()) {
                    const std::string& marker = self->relay.m_cut_at;
                    const std::size_t kept = self->received_tail.size();
                    self->received_tail.append(buffer.data(), n);
                    const std::size_t at = self->received_tail.find(marker);
                    if (at != std::string::npos) {
                        cut = true;
                        n = at > kept ? at - kept : 0;
                    } else if (self->received_tail.size() >= marker.size()) {
                        self->received_tail.erase(0, self->received_tail.size() - marker.size() + 1);
                    }
                }
                boost::asio::async_write(to, boost::asio::buffer(buffer.data(), n),
                                         [self, &from, &to, &buffer, record, cut](auto write_ec, std::size_t) {
                                             if (cut) {
                                                 self->relay.m_acceptor.close();
                                                 return self->close();
                                             }
                                             if (write_ec) return self->close();
                                             self->pump(from, to, buffer, record);
                                         });
            });
        }
    };
    void accept() {
        m_acceptor.async_accept([this](boost::system::error_code ec, tcp::socket socket) {
            if (ec) return;
            auto link = std::make_shared<Link>(std::move(socket), *this);
            {
                std::lock_guard lock(m_mutex);
                m_links.push_back(link);
            }
            link->server.async_connect(m_upstream, [link](boost::system::error_code connect_ec) {
                if (connect_ec) return link->close();
                link->pump(link->client, link->server, link->from_client, true);
                link->pump(link->server, link->client, link->from_server, false);
            });
            accept();
        });
    }

    tcp::endpoint m_upstream;
    boost::asio::io_context m_io;
    tcp::acceptor m_acceptor;
    std::string m_cut_at;
    std::mutex m_mutex;
    std::vector<std::shared_ptr<Link>> m_links;
    std::thread m_thread;
};

}  // namespace qdb::test
