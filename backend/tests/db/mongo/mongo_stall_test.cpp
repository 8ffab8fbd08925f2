// A server that answers the handshake (hello) and nothing else: the driver's
// own exchanges end at the answer bound, statements wait, and interrupt()
// (what disconnect calls) ends every wait at once.
#include <gtest/gtest.h>
#include <mongoc/mongoc.h>

#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <thread>

#include "commands/driver_factory.hpp"

using namespace qdb;
using namespace std::chrono_literals;

namespace {

std::string error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const DbError& e) {
        return e.display();
    }
    return "no error";
}

class HelloOnlyServer {
public:
    HelloOnlyServer() : m_acceptor(m_io, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
        accept();
        m_thread = std::thread([this] { m_io.run(); });
    }
    ~HelloOnlyServer() {
        m_io.stop();
        m_thread.join();
    }
    std::uint16_t port() const { return m_acceptor.local_endpoint().port(); }
    int stalled() const { return m_stalled.load(); }

    bool wait_for_stalled(int count) const {
        const auto end = std::chrono::steady_clock::now() + 10s;
        while (m_stalled.load() < count)
            if (std::chrono::steady_clock::now() > end) return false;
            else std::this_thread::sleep_for(5ms);
        return true;
    }

private:
    using tcp = boost::asio::ip::tcp;
    static constexpr std::int32_t kOpReply = 1, kOpQuery = 2004, kOpMsg = 2013;

    struct Link {
        explicit Link(tcp::socket s) : socket(std::move(s)) {}
        tcp::socket socket;
        std::array<char, 16384> buffer{};
        std::string pending;
        std::vector<std::shared_ptr<std::string>> out;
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
            if (ec) return;
            link->pending.append(link->buffer.data(), n);
            while (link->pending.size() >= 16) {
                const std::int32_t length = field(link->pending, 0);
                if (link->pending.size() < static_cast<std::size_t>(length)) break;
                answer(link, link->pending.substr(0, static_cast<std::size_t>(length)));
                link->pending.erase(0, static_cast<std::size_t>(length));
            }
            read(link);
        });
    }

    static std::int32_t field(const std::string& message, std::size_t at) {
        std::int32_t value = 0;
        std::memcpy(&value, message.data() + at, sizeof value);
        return value;
    }
    static void put(std::string& out, std::int32_t value) { out.append(reinterpret_cast<const char*>(&value), 4); }

    // The command document of an OP_QUERY or of an OP_MSG's body section.
    static const char* command_name(const std::string& message, std::int32_t opcode, bson_t* doc) {
        std::size_t at = 16;
        if (opcode == kOpQuery) {
            at += 4;                                        // flags
            at += std::strlen(message.data() + at) + 1;     // collection name
            at += 8;                                        // skip, return
        } else if (opcode == kOpMsg) {
            at += 4 + 1;  // flag bits, section kind 0
        } else {
            return nullptr;
        }
        const std::int32_t size = field(message, at);
        if (!bson_init_static(doc, reinterpret_cast<const std::uint8_t*>(message.data() + at), static_cast<std::size_t>(size)))
            return nullptr;
        bson_iter_t iter;
        return bson_iter_init(&iter, doc) && bson_iter_next(&iter) ? bson_iter_key(&iter) : nullptr;
    }

    void answer(const std::shared_ptr<Link>& link, const std::string& message) {
        const std::int32_t request_id = field(message, 4);
        const std::int32_t opcode = field(message, 12);
        bson_t doc;
        const char* name = command_name(message, opcode, &doc);
        const std::string command = name ? name : "";
        if (command != "isMaster" && command != "ismaster" && command != "hello") {
            ++m_stalled;
            return;
        }
        bson_t* reply = BCON_NEW("ismaster", BCON_BOOL(true), "isWritablePrimary", BCON_BOOL(true), "helloOk",
                                 BCON_BOOL(true), "maxWireVersion", BCON_INT32(8), "minWireVersion", BCON_INT32(0),
                                 "maxBsonObjectSize", BCON_INT32(16777216), "maxMessageSizeBytes",
                                 BCON_INT32(48000000), "maxWriteBatchSize", BCON_INT32(100000), "ok", BCON_DOUBLE(1));
        const std::string body(reinterpret_cast<const char*>(bson_get_data(reply)), reply->len);
        bson_destroy(reply);
        auto out = std::make_shared<std::string>();
        std::string tail;
        if (opcode == kOpQuery) {
            put(tail, 0);  // response flags
            tail.append(8, '\0');  // cursor id
            put(tail, 0);  // starting from
            put(tail, 1);  // number returned
        } else {
            put(tail, 0);  // flag bits
            tail += '\0';  // section kind 0
        }
        tail += body;
        put(*out, static_cast<std::int32_t>(16 + tail.size()));
        put(*out, ++m_next_id);
        put(*out, request_id);
        put(*out, opcode == kOpQuery ? kOpReply : kOpMsg);
        *out += tail;
        boost::asio::async_write(link->socket, boost::asio::buffer(*out), [link, out](auto, auto) {});
    }

    boost::asio::io_context m_io;
    tcp::acceptor m_acceptor;
    std::atomic<int> m_stalled{0};
    std::int32_t m_next_id = 0;
    std::thread m_thread;
};

ConnectionConfig stalled_profile(std::uint16_t port) {
    ConnectionConfig c;
    c.id = "mongo-stall";
    c.name = "mongo stall";
    c.driver = DriverType::MongoDb;
    c.host = "127.0.0.1";
    c.port = port;
    c.database = "app";
    return c;
}

class MongoStall : public ::testing::Test {
protected:
    void SetUp() override { set_answer_bound(500ms); }
    void TearDown() override { set_answer_bound(30s); }

    HelloOnlyServer server;
};

}  // namespace

TEST_F(MongoStall, ShortExchangesEndAtTheAnswerBound) {
    DriverPtr driver = create_driver(stalled_profile(server.port()));
    struct Case {
        const char* what;
        std::function<void()> call;
    };
    const std::vector<Case> cases = {
        {"ping", [&] { driver->ping(); }},
        {"list_databases", [&] { driver->list_databases(); }},
        {"list_tables", [&] { driver->list_tables("app"); }},
        {"get_rows", [&] { driver->get_rows("app", "c", 10, 0, {}); }},
        {"delete_row", [&] { driver->delete_row("app", "c", Json{{"_id", 1}}); }},
    };
    for (const Case& c : cases) {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(error_of(c.call), "Database error: The server did not answer within 500 ms") << c.what;
        EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << c.what;
    }
}

TEST_F(MongoStall, InterruptEndsStatementsAndRefusesLaterCalls) {
    DriverPtr driver = create_driver(stalled_profile(server.port()));
    auto statement = std::async(std::launch::async, [&] {
        return error_of([&] { driver->execute_query(R"({"find":"c","filter":{}})", std::nullopt); });
    });
    ASSERT_TRUE(server.wait_for_stalled(1));
    // The user's statement is not held to the answer bound.
    EXPECT_EQ(statement.wait_for(1500ms), std::future_status::timeout);

    const std::string disconnected = "Database error: The connection was closed by disconnect";
    driver->interrupt();
    ASSERT_EQ(statement.wait_for(2s), std::future_status::ready);
    EXPECT_EQ(statement.get(), disconnected);
    EXPECT_EQ(error_of([&] { driver->ping(); }), disconnected);
    EXPECT_EQ(error_of([&] { driver->list_tables("app"); }), disconnected);
}
