// Name look-ups of a Redis host: a name server that never answers holds a
// connect no longer than its bound, and disconnect ends the look-up at once.
// The silent name server is a UDP socket on 127.0.0.1:53 in private mount and
// network namespaces of a child process, whose /etc/resolv.conf names it;
// where they cannot be made (without root), the test is skipped.
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "db/redis/redis.hpp"
#include "db/redis/redis_connection.hpp"
#include "db/redis/redis_lookup.hpp"

using namespace qdb;
using namespace std::chrono_literals;

namespace {

constexpr int kCannotIsolate = 77;
constexpr const char* kName = "redis.qdb-test.example";

bool bring_loopback_up() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return false;
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    up = up && ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    ::close(fd);
    return up;
}

// A name server that takes every query and answers none; open until the child ends.
bool silent_name_server() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(53);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

// "what: N ms: outcome" for one call.
std::string timed(const char* what, const std::function<void()>& call) {
    const auto start = std::chrono::steady_clock::now();
    std::string outcome = "no error";
    try {
        call();
    } catch (const std::exception& e) {
        outcome = e.what();
    }
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    return std::string(what) + ": " + std::to_string(ms.count()) + " ms: " + outcome + "\n";
}

int in_namespaces(int out, const std::string& resolv_conf) {
    if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) return kCannotIsolate;
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return kCannotIsolate;
    if (::mount(resolv_conf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) return kCannotIsolate;
    if (!bring_loopback_up() || !silent_name_server()) return kCannotIsolate;
    RedisAddress address;
    address.host = kName;
    address.port = 6379;
    std::string report;
    report += timed("open", [&] { RedisConnection::open(address, 500ms); });
    auto interrupt = std::make_shared<RedisInterrupt>();
    std::thread disconnect([&] {
        std::this_thread::sleep_for(300ms);
        interrupt->interrupt();
    });
    report += timed("interrupted", [&] { RedisConnection::open(address, 20s, interrupt); });
    disconnect.join();
    ConnectionConfig profile;
    profile.driver = DriverType::Redis;
    profile.host = kName;
    profile.port = 6379;
    report += timed("ping", [&] { RedisDriver::connect(profile, 500ms).ping(); });
    return ::write(out, report.data(), report.size()) == static_cast<ssize_t>(report.size()) ? 0 : 1;
}

}  // namespace

TEST(RedisLookup, ASilentNameServerHoldsAConnectNoLongerThanItsBound) {
    char conf[] = "/tmp/qdb-resolv-XXXXXX";
    const int conf_fd = ::mkstemp(conf);
    ASSERT_GE(conf_fd, 0);
    // Left to itself, the resolver would wait 10 s for the silent server.
    const std::string text = "nameserver 127.0.0.1\noptions timeout:10 attempts:1\n";
    ASSERT_EQ(::write(conf_fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(conf_fd);
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(pipe_fds[0]);
        ::_exit(in_namespaces(pipe_fds[1], conf));
    }
    ::close(pipe_fds[1]);
    std::string report;
    char buffer[512];
    for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) report.append(buffer, static_cast<std::size_t>(n));
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    ::unlink(conf);
    if (WIFEXITED(status) && WEXITSTATUS(status) == kCannotIsolate)
        GTEST_SKIP() << "private mount and network namespaces need root";
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    std::printf("%s", report.c_str());

    // Each line: what, milliseconds, outcome.
    std::istringstream lines(report);
    for (std::string line; std::getline(lines, line);) {
        const auto first = line.find(": "), second = line.find(" ms: ");
        ASSERT_NE(second, std::string::npos) << line;
        const std::string what = line.substr(0, first);
        const long ms = std::stol(line.substr(first + 2, second - first - 2));
        const std::string outcome = line.substr(second + 5);
        if (what == "open") {
            EXPECT_EQ(outcome, "No answer within 500 ms");
            EXPECT_LT(ms, 2000) << what;
        } else if (what == "interrupted") {
            EXPECT_EQ(outcome, kDisconnectedText);
            EXPECT_LT(ms, 2000) << what;
        } else {
            // Plain, then TLS: each attempt's look-up within its own bound.
            EXPECT_EQ(outcome,
                      "Database error: Redis connection failed. Plain (redis://): Redis connection failed: No answer within 500 ms "
                      "(No answer within 500 ms). TLS (rediss://): Redis connection failed: No answer within 500 ms "
                      "(No answer within 500 ms)");
            EXPECT_LT(ms, 3000) << what;
        }
    }
}

// The look-up still finds what the system's resolver finds, literal
// addresses without asking it.
TEST(RedisLookup, NamesAndLiteralAddresses) {
    struct Case {
        const char* host;
        bool found;
    };
    const Case cases[] = {{"localhost", true}, {"127.0.0.1", true}, {"::1", true}, {"no-such-host.invalid", false}};
    for (const Case& c : cases) {
        std::vector<boost::asio::ip::tcp::endpoint> endpoints;
        const auto result =
            redis::look_up(c.host, 6379, std::chrono::steady_clock::now() + 10s, nullptr, endpoints);
        EXPECT_EQ(!result, c.found) << c.host << ": " << result.message();
        EXPECT_EQ(!endpoints.empty(), c.found) << c.host;
        for (const auto& endpoint : endpoints) {
            EXPECT_EQ(endpoint.port(), 6379) << c.host;
            EXPECT_TRUE(endpoint.address().is_loopback()) << c.host << " " << endpoint;
        }
    }
}
