// Answers no Redis server gives, from a scripted peer on a free port: a
// scan whose cursor never comes back to 0, replies that announce more
// values than any server holds.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "call_error.hpp"
#include "db/redis/redis.hpp"
#include "db/redis/resp_codec.hpp"

namespace qdb::test {
namespace {

using tcp = boost::asio::ip::tcp;

// Reads commands with the client's own codec (a command is an array of bulk
// strings) and answers each with the raw bytes its script gives.
class ScriptedRedis {
public:
    using Script = std::function<std::string(const std::vector<std::string>& command)>;
    explicit ScriptedRedis(Script script)
        : m_script(std::move(script)), m_acceptor(m_io, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
        accept();
        m_thread = std::thread([this] { m_io.run(); });
    }
    ~ScriptedRedis() {
        m_io.stop();
        m_thread.join();
    }
    std::uint16_t port() const { return m_acceptor.local_endpoint().port(); }
    int commands(const std::string& name) const { return name == "SCAN" ? m_scans.load() : 0; }

private:
    struct Link {
        explicit Link(tcp::socket s) : socket(std::move(s)) {}
        tcp::socket socket;
        std::array<char, 16384> buffer{};
        RespParser parser;
        std::string answer;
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
            link->parser.feed(std::string_view(link->buffer.data(), n));
            link->answer.clear();
            while (auto command = link->parser.next()) {
                std::vector<std::string> words;
                for (const RedisReply& word : command->elements()) words.emplace_back(word.text());
                if (!words.empty() && words.front() == "SCAN") ++m_scans;
                link->answer += m_script(words);
            }
            boost::asio::async_write(link->socket, boost::asio::buffer(link->answer),
                                     [this, link](auto error, auto) {
                                         if (!error) read(link);
                                     });
        });
    }

    Script m_script;
    std::atomic<int> m_scans{0};
    boost::asio::io_context m_io;
    tcp::acceptor m_acceptor;
    std::vector<std::shared_ptr<Link>> m_links;
    std::thread m_thread;
};

ConnectionConfig profile_for(const ScriptedRedis& peer) {
    ConnectionConfig c;
    c.id = "redis-hostile";
    c.name = "redis hostile";
    c.driver = DriverType::Redis;
    c.host = "127.0.0.1";
    c.port = peer.port();
    return c;
}

// A scan ends at its bound of keys looked at, and says that it did not
// reach the end rather than answer an empty page.
TEST(RedisHostile, ScanWithoutEndStopsAtItsBoundAndSaysSo) {
    ScriptedRedis peer([](const std::vector<std::string>& command) -> std::string {
        if (command.front() == "SCAN") return "*2\r\n$2\r\n17\r\n*0\r\n";  // no keys, and more to come
        return "+PONG\r\n";
    });
    RedisDriver driver = RedisDriver::connect(profile_for(peer));
    const std::vector<FilterCondition> pattern{{"and", "key", "like", "user:%"}};
    for (const std::vector<FilterCondition>& filters : {std::vector<FilterCondition>{}, pattern})
        EXPECT_EQ(error_of([&] { driver.get_rows("0", "string", 50, 0, filters); }),
                  "Invalid input: The key scan looked at 20,000,000 keys without reaching the end of the database; "
                  "filter on one exact key name (eq) to read that key directly");
    EXPECT_EQ(peer.commands("SCAN"), 2 * 20'000);
}

// A filter that names one key reads it without walking the key space.
TEST(RedisHostile, AnExactKeyFilterScansNothing) {
    ScriptedRedis peer([](const std::vector<std::string>& command) -> std::string {
        const std::string& name = command.front();
        if (name == "SCAN") return "*2\r\n$2\r\n17\r\n*0\r\n";
        if (name == "TYPE") return command.at(1) == "user:7" ? "+string\r\n" : "+hash\r\n";
        if (name == "GET") return "$5\r\nseven\r\n";
        if (name == "TTL") return ":-1\r\n";
        return "+PONG\r\n";
    });
    RedisDriver driver = RedisDriver::connect(profile_for(peer));
    const auto page = [&](const char* op, const char* key) {
        return driver.get_rows("0", "string", 50, 0, {{"and", "key", op, key}}).rows.text();
    };
    EXPECT_EQ(page("eq", "user:7"), R"(["user:7","seven",-1])");
    EXPECT_EQ(page("like", "user:7"), R"(["user:7","seven",-1])");
    EXPECT_EQ(page("eq", "user:8"), "");  // a key of another type
    EXPECT_EQ(peer.commands("SCAN"), 0);
}

TEST(RedisHostile, AnInflatedCountIsRefusedAtOnce) {
    // Four billion values announced, then nulls for as long as the client reads.
    const std::string inflated = "*4294967296\r\n" + [] {
        std::string nulls;
        for (int i = 0; i < 100'000; ++i) nulls += "_\r\n";
        return nulls;
    }();
    ScriptedRedis peer([&](const std::vector<std::string>& command) {
        return command.front() == "PING" ? std::string("+PONG\r\n") : inflated;
    });
    RedisDriver driver = RedisDriver::connect(profile_for(peer));
    EXPECT_EQ(error_of([&] { driver.execute_query("LRANGE big 0 -1", "0"); }),
              "Database error: Redis error: Protocol error: an aggregate of 4294967296 values");
}

}  // namespace
}  // namespace qdb::test
