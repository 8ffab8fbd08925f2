// One Scan item of N short attributes (a correct server sends up to about
// 40,000 of them in a 400 KB item), read through get_rows from a loopback
// peer. Prints the median of five reads for each N and its ratio to the
// cost of 1,000 attributes: a linear read stays near N / 1,000.
// Usage: build/backend/bench/dynamodb_wide_bench [N ...]
#include <algorithm>
#include <atomic>
#include <utility>

#include <boost/asio.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "db/dynamodb/dynamodb.hpp"

namespace {

using tcp = boost::asio::ip::tcp;

// Answers every request on one kept-alive connection at a time with `body`
// for a Scan and an empty object for anything else (the DescribeTable).
class Peer {
public:
    Peer() : m_acceptor(m_io, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
        m_thread = std::thread([this] { serve(); });
    }
    // The driver is gone first, so the peer waits in accept: a last
    // connection of our own wakes it to stop.
    ~Peer() {
        m_stopping = true;
        boost::system::error_code ignored;
        tcp::socket wake(m_io);
        wake.connect(m_acceptor.local_endpoint(), ignored);
        m_thread.join();
    }
    std::uint16_t port() const { return m_acceptor.local_endpoint().port(); }
    void set_body(std::string body) { m_body = std::move(body); }  // only between reads

private:
    void serve() {
        while (true) {
            boost::system::error_code ec;
            tcp::socket socket(m_io);
            m_acceptor.accept(socket, ec);
            if (ec || m_stopping) return;
            std::string buffer;
            while (answer_one(socket, buffer)) {
            }
        }
    }
    bool answer_one(tcp::socket& socket, std::string& buffer) {
        boost::system::error_code ec;
        std::size_t head_end = 0;
        while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
            char chunk[65536];
            const std::size_t n = socket.read_some(boost::asio::buffer(chunk), ec);
            if (ec) return false;
            buffer.append(chunk, n);
        }
        const std::string head = buffer.substr(0, head_end);
        std::size_t length = 0;
        if (const auto at = head.find("Content-Length: "); at != std::string::npos)
            length = std::stoul(head.substr(at + 16));
        while (buffer.size() < head_end + 4 + length) {
            char chunk[65536];
            const std::size_t n = socket.read_some(boost::asio::buffer(chunk), ec);
            if (ec) return false;
            buffer.append(chunk, n);
        }
        buffer.erase(0, head_end + 4 + length);
        const bool scan = head.find("DynamoDB_20120810.Scan\r\n") != std::string::npos;
        const std::string& body = scan ? m_body : m_empty;
        const std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: application/x-amz-json-1.0\r\nContent-Length: " +
                                   std::to_string(body.size()) + "\r\n\r\n" + body;
        boost::asio::write(socket, boost::asio::buffer(answer), ec);
        return !ec;
    }

    boost::asio::io_context m_io;
    tcp::acceptor m_acceptor;
    std::string m_body;
    std::atomic<bool> m_stopping{false};
    const std::string m_empty = "{}";
    std::thread m_thread;
};

// Attribute names as a client writes them: short, unsorted (reverse order here).
std::string wide_item_page(int attributes) {
    std::string page = R"({"Items":[{"pk":{"S":"k"})";
    char name[16];
    for (int i = attributes - 1; i > 0; --i) {
        std::snprintf(name, sizeof name, "a%05d", i);
        page += ",\"" + std::string(name) + R"(":{"N":"1"})";
    }
    return page + "}]}";
}

double median_seconds(qdb::DynamoDbDriver& driver, int attributes) {
    std::vector<double> times;
    for (int run = 0; run < 5; ++run) {
        const auto start = std::chrono::steady_clock::now();
        const qdb::QueryResult result = driver.get_rows("default", "t", 10, 0, {});
        times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        if (result.columns.size() != static_cast<std::size_t>(attributes)) {
            std::fprintf(stderr, "read %zu columns, not %d\n", result.columns.size(), attributes);
            std::exit(1);
        }
    }
    std::sort(times.begin(), times.end());
    return times[2];
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<int> sizes;
    for (int i = 1; i < argc; ++i) sizes.push_back(std::atoi(argv[i]));
    if (sizes.empty()) sizes = {1'000, 5'000, 10'000, 20'000, 40'000};
    if (std::find(sizes.begin(), sizes.end(), 1'000) == sizes.end()) sizes.insert(sizes.begin(), 1'000);

    Peer peer;
    qdb::ConnectionConfig profile;
    profile.id = profile.name = "bench";
    profile.driver = qdb::DriverType::DynamoDb;
    profile.host = "127.0.0.1";
    profile.port = peer.port();
    profile.username = "bench";
    profile.password = "bench";
    qdb::DynamoDbDriver driver = qdb::DynamoDbDriver::connect(profile);

    std::printf("%-12s %12s %10s\n", "attributes", "get_rows s", "x 1,000");
    double base = 0;
    for (const int n : sizes) {
        peer.set_body(wide_item_page(n));
        const double seconds = median_seconds(driver, n);
        if (n == 1'000) base = seconds;
        std::printf("%-12d %12.4f %10.1f\n", n, seconds, seconds / base);
    }
}
