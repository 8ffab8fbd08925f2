// One Scan item of N short attributes (a correct server sends up to about
// 40,000 of them in a 400 KB item), read through get_rows from a loopback
// peer. Prints the median of several reads for each N (more for the small,
// whose few milliseconds a busy machine blurs) and its ratio to the cost of
// 1,000 attributes: a linear read stays near N / 1,000.
// With --peer it only serves, for the program's own bridge (see
// dynamodb_wide_bench.sh): prints its port, and stops when its input ends.
// The table "wN" is one item of N attributes.
// Usage: build/backend/bench/dynamodb_wide_bench [--peer | N ...]
#include <algorithm>
#include <atomic>
#include <utility>

#include <boost/asio.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <malloc.h>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "db/dynamodb/dynamodb.hpp"

namespace {

using tcp = boost::asio::ip::tcp;

std::string wide_item_page(int attributes);

// Answers every request of each connection, on a thread of its own: a
// Scan of table "wN" with one item of N attributes, anything else (the
// DescribeTable) with an empty object.
class Peer {
public:
    Peer() : m_acceptor(m_io, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
        m_thread = std::thread([this] { serve(); });
    }
    // The driver is gone first, its connections closed, and the peer waits in
    // accept: a last connection of our own wakes it to stop.
    ~Peer() {
        m_stopping = true;
        boost::system::error_code ignored;
        tcp::socket wake(m_io);
        wake.connect(m_acceptor.local_endpoint(), ignored);
        m_thread.join();
        for (std::thread& connection : m_connections) connection.join();
    }
    std::uint16_t port() const { return m_acceptor.local_endpoint().port(); }

private:
    void serve() {
        while (true) {
            boost::system::error_code ec;
            tcp::socket socket(m_io);
            m_acceptor.accept(socket, ec);
            if (ec || m_stopping) return;
            m_connections.emplace_back([this, socket = std::move(socket)]() mutable {
                std::string buffer;
                while (answer_one(socket, buffer)) {
                }
            });
        }
    }
    // One body of each size, made on its first request (a run the median leaves out).
    const std::string& scan_body(const std::string& request) {
        int attributes = 1;
        if (const auto at = request.find(R"("TableName":"w)"); at != std::string::npos)
            attributes = std::atoi(request.c_str() + at + 14);
        std::lock_guard lock(m_mutex);
        auto [found, added] = m_bodies.try_emplace(attributes);
        if (added) found->second = wide_item_page(attributes);
        return found->second;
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
        const std::string request = buffer.substr(head_end + 4, length);
        buffer.erase(0, head_end + 4 + length);
        const bool scan = head.find("DynamoDB_20120810.Scan\r\n") != std::string::npos;
        const std::string& body = scan ? scan_body(request) : m_empty;
        const std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: application/x-amz-json-1.0\r\nContent-Length: " +
                                   std::to_string(body.size()) + "\r\n\r\n" + body;
        boost::asio::write(socket, boost::asio::buffer(answer), ec);
        return !ec;
    }

    boost::asio::io_context m_io;
    tcp::acceptor m_acceptor;
    std::mutex m_mutex;
    std::map<int, std::string> m_bodies;  // node-based: a body stays put while it is sent
    std::atomic<bool> m_stopping{false};
    const std::string m_empty = "{}";
    std::vector<std::thread> m_connections;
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

// Processor time of this thread, where get_rows does all its work: the
// figures of a shared machine's wall clock swing by more than the costs measured.
double thread_seconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

struct Figures {
    double wall = 0;
    double cpu = 0;
};

Figures median_seconds(qdb::DynamoDbDriver& driver, int attributes) {
    std::vector<double> walls;
    std::vector<double> cpus;
    const int runs = std::max(5, 100'000 / attributes) | 1;
    for (int run = 0; run < runs; ++run) {
        const auto start = std::chrono::steady_clock::now();
        const double cpu_start = thread_seconds();
        const qdb::QueryResult result = driver.get_rows("default", "w" + std::to_string(attributes), 10, 0, {});
        cpus.push_back(thread_seconds() - cpu_start);
        walls.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        if (result.columns.size() != static_cast<std::size_t>(attributes)) {
            std::fprintf(stderr, "read %zu columns, not %d\n", result.columns.size(), attributes);
            std::exit(1);
        }
    }
    std::sort(walls.begin(), walls.end());
    std::sort(cpus.begin(), cpus.end());
    return {walls[walls.size() / 2], cpus[cpus.size() / 2]};
}

}  // namespace

int main(int argc, char** argv) {
    // The program's heap setting (app/run.cpp): without it each read of a
    // wide item grows the heap page by page and hands it back after, and
    // the page faults, not the read, make most of the cost of the largest.
    mallopt(M_TOP_PAD, 256 * 1024 * 1024);
    if (argc == 2 && std::string(argv[1]) == "--peer") {
        Peer peer;
        std::printf("%u\n", static_cast<unsigned>(peer.port()));
        std::fflush(stdout);
        std::string line;
        while (std::getline(std::cin, line)) {
        }
        return 0;
    }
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

    std::printf("%-12s %10s %10s %10s %10s\n", "attributes", "wall s", "x 1,000", "cpu s", "x 1,000");
    Figures base;
    for (const int n : sizes) {
        const Figures figures = median_seconds(driver, n);
        if (n == 1'000) base = figures;
        std::printf("%-12d %10.4f %10.1f %10.4f %10.1f\n", n, figures.wall, figures.wall / base.wall, figures.cpu,
                    figures.cpu / base.cpu);
    }
}
