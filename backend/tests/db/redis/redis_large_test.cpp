// Values of hundreds of MiB from a scripted peer that makes their bytes as
// it sends them: a page holds at most 256 MiB of values, one reply at most
// 512 MiB, and the program's peak stays within a bound while it reads them.
#include <gtest/gtest.h>

#include <malloc.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "call_error.hpp"
#include "db/redis/redis.hpp"
#include "db/redis/resp_codec.hpp"

namespace qdb::test {
namespace {

using tcp = boost::asio::ip::tcp;

// An answer as head, `count` times `unit`, tail: large ones are never held whole.
struct Answer {
    std::string head;
    std::string unit;
    std::size_t count = 0;
    std::string tail;
};

class GeneratingRedis {
public:
    using Script = std::function<Answer(const std::vector<std::string>& command)>;
    explicit GeneratingRedis(Script script)
        : m_script(std::move(script)), m_acceptor(m_io, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
        accept();
        m_thread = std::thread([this] { m_io.run(); });
    }
    ~GeneratingRedis() {
        m_io.stop();
        m_thread.join();
    }
    std::uint16_t port() const { return m_acceptor.local_endpoint().port(); }
    std::uint64_t sent() const { return m_sent.load(); }

private:
    struct Link {
        explicit Link(tcp::socket s) : socket(std::move(s)) {}
        tcp::socket socket;
        std::array<char, 16384> buffer{};
        RespParser parser;
        std::vector<Answer> answers;
        std::size_t at = 0;  // the answer being written
        std::size_t units = 0;  // of it, units written
        std::string chunk;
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
            link->answers.clear();
            link->at = link->units = 0;
            while (auto command = link->parser.next()) {
                std::vector<std::string> words;
                for (const RedisReply& word : command->elements()) words.emplace_back(word.text());
                link->answers.push_back(m_script(words));
            }
            write(link);
        });
    }
    // Up to about 1 MiB of what is left to send, then the rest.
    void write(std::shared_ptr<Link> link) {
        if (link->at == link->answers.size()) return read(link);
        Answer& answer = link->answers[link->at];
        std::string& chunk = link->chunk;
        chunk.clear();
        if (link->units == 0) chunk += answer.head;
        while (link->units < answer.count && chunk.size() < (1 << 20)) {
            chunk += answer.unit;
            ++link->units;
        }
        if (link->units == answer.count) {
            chunk += answer.tail;
            ++link->at;
            link->units = 0;
        }
        boost::asio::async_write(link->socket, boost::asio::buffer(chunk), [this, link](auto error, std::size_t n) {
            m_sent += n;
            if (!error) write(link);
        });
    }

    Script m_script;
    std::atomic<std::uint64_t> m_sent{0};
    boost::asio::io_context m_io;
    tcp::acceptor m_acceptor;
    std::vector<std::shared_ptr<Link>> m_links;
    std::thread m_thread;
};

constexpr std::size_t kMiB = 1 << 20;

Answer bulk_of(std::size_t mib, char byte = 'v') {
    return {"$" + std::to_string(mib * kMiB) + "\r\n", std::string(kMiB, byte), mib, "\r\n"};
}

// `keys` keys "k1".. of `mib` MiB each of `byte`; a list key "l" of that
// many MiB in 100-byte members.
GeneratingRedis::Script values_of(int keys, std::size_t mib, char byte = 'v') {
    return [=](const std::vector<std::string>& command) -> Answer {
        const std::string& name = command.front();
        if (name == "PING") return {"+PONG\r\n", "", 0, ""};
        if (name == "TTL") return {":-1\r\n", "", 0, ""};
        if (name == "SCAN") {
            std::string head = "*2\r\n$1\r\n0\r\n*" + std::to_string(keys) + "\r\n";
            for (int i = 1; i <= keys; ++i) {
                const std::string key = (command.back() == "list" ? "l" : "k") + std::to_string(i);
                head += "$" + std::to_string(key.size()) + "\r\n" + key + "\r\n";
            }
            return {head, "", 0, ""};
        }
        if (name == "GET") return bulk_of(mib, byte);
        if (name == "LRANGE") return {"*" + std::to_string(mib * kMiB / 100) + "\r\n", "$94\r\n" + std::string(94, 'm') + "\r\n", mib * kMiB / 100, ""};
        return {"-ERR unknown\r\n", "", 0, ""};
    };
}

ConnectionConfig profile_for(const GeneratingRedis& peer) {
    ConnectionConfig c;
    c.id = "redis-large";
    c.name = "redis large";
    c.driver = DriverType::Redis;
    c.host = "127.0.0.1";
    c.port = peer.port();
    return c;
}

std::size_t status_kib(const std::string& field) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with(field + ":")) return std::stoul(line.substr(field.size() + 1));
    return 0;
}

// The growth of the resident peak over the resident size before `f`, in MiB.
std::size_t peak_growth_mib(const std::function<void()>& f) {
    mallopt(M_TOP_PAD, 256 * 1024 * 1024);  // as the program runs
    std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from here
    const std::size_t before = status_kib("VmRSS");
    f();
    return (status_kib("VmHWM") - before) / 1024;
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kMeasures = false;  // the sanitizer's own memory would count
#else
constexpr bool kMeasures = true;
#endif

// A first page read without filters fails in a tab with no filter bar: its text names none.
constexpr const char* kPageTooLarge =
    "Database error: The page holds more than 256 MiB of values as the answer writes them (JSON text, where a NUL "
    "byte takes 6 bytes); read fewer values from a query tab";
constexpr const char* kFilteredPageTooLarge =
    "Database error: The page holds more than 256 MiB of values as the answer writes them (JSON text, where a NUL "
    "byte takes 6 bytes); narrow the filter, or read fewer values from a query tab";

TEST(RedisLarge, APageOfValuesPast256MiBIsRefusedWithinItsBound) {
    GeneratingRedis peer(values_of(4, 200));
    RedisDriver driver = RedisDriver::connect(profile_for(peer));
    std::string error;
    const auto start = std::chrono::steady_clock::now();
    const std::size_t growth = peak_growth_mib([&] { error = error_of([&] { driver.get_rows("0", "string", 100, 0, {}); }); });
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    EXPECT_EQ(error, kPageTooLarge);
    if (kMeasures) {
        EXPECT_LT(growth, 768u);
    }
    std::printf("4 keys of 200 MiB: refused after %lld ms, peak growth %zu MiB, %llu MiB sent\n",
                static_cast<long long>(took.count()), growth, static_cast<unsigned long long>(peer.sent() >> 20));
    // The second value was refused on its header, not read.
    EXPECT_LT(peer.sent(), 300 * kMiB + 300 * kMiB);
}

// The bound counts the page as its answer writes it: 63 MiB of NUL bytes
// take 378 MiB there, and the refusal says how it counts.
TEST(RedisLarge, ThePageBoundCountsTheAnswersEscapedText) {
    struct Case {
        const char* what;
        char byte;
        std::vector<FilterCondition> filters;
        const char* expected;  // the error, or "" for a page
    };
    const std::vector<FilterCondition> every_key = {{"AND", "key", "like", "%"}};
    const Case cases[] = {
        {"21 keys of 3 MiB of letters", 'v', {}, ""},
        {"21 keys of 3 MiB of NUL bytes", '\0', {}, kPageTooLarge},
        {"21 keys of 3 MiB of NUL bytes, filtered", '\0', every_key, kFilteredPageTooLarge},
    };
    for (const Case& c : cases) {
        GeneratingRedis peer(values_of(21, 3, c.byte));
        RedisDriver driver = RedisDriver::connect(profile_for(peer));
        std::size_t rows = 0;
        const std::string error =
            error_of([&] { rows = driver.get_rows("0", "string", 100, 0, c.filters).rows.size(); });
        EXPECT_EQ(error, *c.expected ? c.expected : "no error") << c.what;
        if (!*c.expected) {
            EXPECT_EQ(rows, 21u) << c.what;
        }
    }
}

TEST(RedisLarge, AValueJustUnderThePageBoundIsServedHeldOnce) {
    GeneratingRedis peer(values_of(1, 250));
    RedisDriver driver = RedisDriver::connect(profile_for(peer));
    std::size_t size = 0;
    const std::size_t growth = peak_growth_mib([&] {
        const QueryResult page = driver.get_rows("0", "string", 100, 0, {});
        ASSERT_EQ(page.rows.size(), 1u);
        size = page.rows.text_size();
    });
    EXPECT_GT(size, 250 * kMiB);
    if (kMeasures) {
        EXPECT_LT(growth, 768u);
    }
    std::printf("1 key of 250 MiB: served, peak growth %zu MiB\n", growth);
}

TEST(RedisLarge, ALongListPastTheBoundIsRefused) {
    GeneratingRedis peer(values_of(1, 300));
    RedisDriver driver = RedisDriver::connect(profile_for(peer));
    std::string error;
    const std::size_t growth = peak_growth_mib([&] { error = error_of([&] { driver.get_rows("0", "list", 100, 0, {}); }); });
    EXPECT_EQ(error, kPageTooLarge);
    if (kMeasures) {
        EXPECT_LT(growth, 768u);
    }
    std::printf("a list of 300 MiB in 100-byte members: refused, peak growth %zu MiB\n", growth);
}

// Names of 400 KiB (each of its own length), three to a SCAN reply over five replies: each reply is
// kept for its names rather than copied, and every row still names its own
// key, reads its own value and shows a name that is not UTF-8 replaced.
TEST(RedisLarge, LongNamesAreReadWhereTheirScanRepliesHoldThem) {
    const auto name_of = [](int reply, int i) {
        std::string name = "k" + std::to_string(reply) + std::to_string(i) + std::string(400 * 1024 + reply * 3 + i, 'n');
        if (reply == 2 && i == 1) name[1] = '\xff';
        return name;
    };
    GeneratingRedis peer([&](const std::vector<std::string>& command) -> Answer {
        const std::string& name = command.front();
        if (name == "PING") return {"+PONG\r\n", "", 0, ""};
        if (name == "TTL") return {":" + std::to_string(command[1].size()) + "\r\n", "", 0, ""};
        if (name == "GET") {
            const std::string value = "v" + std::to_string(command[1].size());
            return {"$" + std::to_string(value.size()) + "\r\n" + value + "\r\n", "", 0, ""};
        }
        if (name != "SCAN") return {"-ERR unknown\r\n", "", 0, ""};
        const int reply = std::stoi(command[1]);
        const std::string next = reply == 4 ? "0" : std::to_string(reply + 1);
        std::string head = "*2\r\n$" + std::to_string(next.size()) + "\r\n" + next + "\r\n*3\r\n";
        for (int i = 0; i < 3; ++i) head += "$" + std::to_string(name_of(reply, i).size()) + "\r\n" + name_of(reply, i) + "\r\n";
        return {head, "", 0, ""};
    });
    RedisDriver driver = RedisDriver::connect(profile_for(peer));
    const QueryResult page = driver.get_rows("0", "string", 100, 0, {});
    ASSERT_EQ(page.rows.size(), 15u);
    std::vector<std::string> names;
    for (int reply = 0; reply < 5; ++reply)
        for (int i = 0; i < 3; ++i) names.push_back(name_of(reply, i));
    std::sort(names.begin(), names.end());
    for (std::size_t row = 0; row < names.size(); ++row) {
        const Json cells = page.rows[row];
        const std::string& raw = names[row];
        const std::string shown = raw[1] == '\xff' ? "k\xEF\xBF\xBD" + raw.substr(2) : raw;
        EXPECT_EQ(cells[0].get<std::string>(), shown) << row;
        EXPECT_EQ(cells[1].get<std::string>(), "v" + std::to_string(raw.size())) << row;
        EXPECT_EQ(cells[2].get<std::int64_t>(), static_cast<std::int64_t>(raw.size())) << row;
    }
}

TEST(RedisLarge, AConsoleReplyPast512MiBIsRefusedOnItsHeader) {
    GeneratingRedis peer([](const std::vector<std::string>& command) -> Answer {
        if (command.front() == "PING") return {"+PONG\r\n", "", 0, ""};
        return bulk_of(600);
    });
    RedisDriver driver = RedisDriver::connect(profile_for(peer));
    std::string error;
    const std::size_t growth = peak_growth_mib([&] { error = error_of([&] { driver.execute_query("GET big", "0"); }); });
    EXPECT_EQ(error, "Database error: Redis error: The reply is larger than 512 MiB");
    if (kMeasures) {
        EXPECT_LT(growth, 64u);
    }
}

}  // namespace
}  // namespace qdb::test
