#pragma once
// The DynamoDB Local server that scripts/test starts (see
// scripts/lib/servers.sh), an account of its own for each test, and small
// loopback peers for what a real service never does.
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "call_error.hpp"
#include "db/dynamodb/dynamodb.hpp"
#include "db/dynamodb/dynamodb_client.hpp"

namespace qdb::test {

inline std::string env_or(const char* name, std::string fallback = {}) {
    const char* value = std::getenv(name);
    return value && *value ? std::string(value) : fallback;
}

#define QDB_REQUIRE_DYNAMODB() \
    if (::qdb::test::env_or("QDB_DYNAMODB_HOST").empty()) GTEST_SKIP() << "QDB_DYNAMODB_HOST is not set (scripts/test sets it)"

inline ConnectionConfig dynamodb_profile(std::string host, std::uint16_t port, std::string key_id = "qdbtest") {
    ConnectionConfig c;
    c.id = "dynamodb-test";
    c.name = "dynamodb test";
    c.driver = DriverType::DynamoDb;
    c.host = std::move(host);
    c.port = port;
    c.username = std::move(key_id);
    c.password = "not-checked-by-dynamodb-local";
    return c;
}

inline std::string dump_rows(const QueryResult& r) { return "[" + r.rows.text() + "]"; }

inline std::string column_flags(const std::vector<ColumnInfo>& columns) {
    std::string out;
    for (const ColumnInfo& c : columns)
        out += c.name + ":" + c.dataType + (c.isNullable ? "" : ":not-null") + (c.isPrimaryKey ? ":key" : "") + " ";
    return out;
}

// DynamoDB Local keeps the tables of each key id (letters and digits only)
// and region apart: every
// test gets a fresh key id, so an account with nothing in it.
class DynamoDbServerTest : public ::testing::Test {
public:
    // Requests the driver never sends (CreateTable, BatchWriteItem), straight to the server.
    Json call(std::string_view operation, const Json& body) { return m_admin->call(operation, body); }

protected:
    void SetUp() override {
        QDB_REQUIRE_DYNAMODB();
        static thread_local std::mt19937_64 random{std::random_device{}()};
        m_profile = dynamodb_profile(env_or("QDB_DYNAMODB_HOST"),
                                     static_cast<std::uint16_t>(std::stoi(env_or("QDB_DYNAMODB_PORT", "0"))),
                                     "qdbtest" + std::to_string(random()));
        m_driver = std::make_unique<DynamoDbDriver>(DynamoDbDriver::connect(m_profile));
        dynamodb::ClientConfig config{"us-east-1", {m_profile.username, m_profile.password, {}},
                                      "http://" + m_profile.host + ":" + std::to_string(m_profile.port), {}};
        m_admin = std::make_unique<dynamodb::Client>(config);
    }

    DynamoDbDriver& driver() { return *m_driver; }

    // A table keyed by `pk` (S), and `sk` (N) when asked.
    void create_table(const std::string& name, bool sort_key = false) {
        Json request = Json::parse(R"({"BillingMode":"PAY_PER_REQUEST",
            "AttributeDefinitions":[{"AttributeName":"pk","AttributeType":"S"}],
            "KeySchema":[{"AttributeName":"pk","KeyType":"HASH"}]})");
        request["TableName"] = name;
        if (sort_key) {
            request["AttributeDefinitions"].push_back({{"AttributeName", "sk"}, {"AttributeType", "N"}});
            request["KeySchema"].push_back({{"AttributeName", "sk"}, {"KeyType", "RANGE"}});
        }
        call("CreateTable", request);
    }
    void put(const std::string& table, const char* item) {
        call("PutItem", Json{{"TableName", table}, {"Item", Json::parse(item)}});
    }
    // Items "pk" = item-000 ... with a `pad` of `pad_bytes`, written 25 at a time.
    void fill(const std::string& table, int count, std::size_t pad_bytes = 0, int every_nth_match = 0) {
        Json batch = Json::array();
        for (int i = 0; i < count; ++i) {
            char pk[32];
            std::snprintf(pk, sizeof pk, "item-%06d", i);
            Json item{{"pk", {{"S", pk}}}, {"n", {{"N", std::to_string(i)}}}};
            if (pad_bytes) item["pad"] = {{"S", std::string(pad_bytes, 'x')}};
            if (every_nth_match && i % every_nth_match == every_nth_match - 1) item["tag"] = {{"S", "match"}};
            batch.push_back({{"PutRequest", {{"Item", item}}}});
            if (batch.size() == 25 || i == count - 1) {
                call("BatchWriteItem", Json{{"RequestItems", {{table, batch}}}});
                batch = Json::array();
            }
        }
    }

    ConnectionConfig m_profile;
    std::unique_ptr<DynamoDbDriver> m_driver;
    std::unique_ptr<dynamodb::Client> m_admin;
};

// A loopback peer on a free port that is no DynamoDB: silent after accepting,
// a non-HTTP answer, or HTTP 200 with a body that is no JSON. It keeps what
// each client sent.
class FakePeer {
public:
    enum class Mode { Silent, NotHttp, NotJson };
    explicit FakePeer(Mode mode) : m_mode(mode), m_acceptor(m_io, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
        accept();
        m_thread = std::thread([this] { m_io.run(); });
    }
    ~FakePeer() {
        m_io.stop();
        m_thread.join();
    }
    std::uint16_t port() const { return m_acceptor.local_endpoint().port(); }
    std::string received() {
        std::lock_guard lock(m_mutex);
        return m_received;
    }

private:
    using tcp = boost::asio::ip::tcp;
    struct Link {
        explicit Link(tcp::socket s) : socket(std::move(s)) {}
        tcp::socket socket;
        std::array<char, 16384> buffer{};
        std::string request;
    };
    void accept() {
        m_acceptor.async_accept([this](boost::system::error_code ec, tcp::socket socket) {
            if (ec) return;
            auto link = std::make_shared<Link>(std::move(socket));
            m_links.push_back(link);
            read(link);
            accept();
        });
    }
    void read(std::shared_ptr<Link> link) {
        link->socket.async_read_some(boost::asio::buffer(link->buffer), [this, link](auto ec, std::size_t n) {
            if (ec) return;
            link->request.append(link->buffer.data(), n);
            {
                std::lock_guard lock(m_mutex);
                m_received.append(link->buffer.data(), n);
            }
            const auto head_end = link->request.find("\r\n\r\n");
            if (head_end == std::string::npos || m_mode == Mode::Silent) return read(link);
            static const std::string kNotHttp = "+PONG\r\n-ERR this is no web server\r\n";
            static const std::string kNotJson =
                "HTTP/1.1 200 OK\r\nContent-Type: application/x-amz-json-1.0\r\nContent-Length: 15\r\n\r\n<html>oops</ht>";
            const std::string& answer = m_mode == Mode::NotHttp ? kNotHttp : kNotJson;
            boost::asio::async_write(link->socket, boost::asio::buffer(answer), [link](auto, auto) {
                boost::system::error_code ignored;
                link->socket.shutdown(tcp::socket::shutdown_both, ignored);
            });
        });
    }

    Mode m_mode;
    boost::asio::io_context m_io;
    tcp::acceptor m_acceptor;
    std::mutex m_mutex;
    std::string m_received;
    std::vector<std::shared_ptr<Link>> m_links;
    std::thread m_thread;
};

// A loopback port that nothing listens on.
inline std::uint16_t closed_port() {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    return acceptor.local_endpoint().port();
}

}  // namespace qdb::test
