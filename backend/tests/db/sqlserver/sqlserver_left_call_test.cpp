// What a call cut short leaves behind: once its connections are gone, no
// thread of the program still runs for a call db-lib never ends, and no
// request a cut stopped half-way stays allocated.
#include <dirent.h>
#include <unistd.h>
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include "sqlserver_fixture.hpp"

namespace qdb::test {
namespace {

using namespace std::chrono_literals;

struct Threads {
    std::size_t count = 0;
    double cpu_seconds = 0;  // of all of them so far
};

// The process's threads, from /proc/self/task/*/stat (user and system time).
Threads threads_now() {
    Threads out;
    const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
    DIR* dir = ::opendir("/proc/self/task");
    if (!dir) return out;
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        std::ifstream in(std::string("/proc/self/task/") + entry->d_name + "/stat");
        std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const auto name_end = stat.rfind(')');
        if (name_end == std::string::npos) continue;
        std::istringstream fields(stat.substr(name_end + 2));
        std::string field;
        // After the name: state is field 3; utime and stime are 14 and 15.
        double utime = 0, stime = 0;
        for (int i = 3; i <= 15 && fields >> field; ++i) {
            if (i == 14) utime = std::stod(field);
            if (i == 15) stime = std::stod(field);
        }
        ++out.count;
        out.cpu_seconds += (utime + stime) / tick;
    }
    ::closedir(dir);
    return out;
}

// db-lib reads a FEATUREEXTACK token outside the log-in on past the
// answer's end and, once the socket is shut, loops for good without a
// system call. Each ping fails at its bound; with the connections dropped,
// the threads of the process and their processor time at rest are what
// they were before.
TEST(SqlServerLeftCall, LoopsDbLibNeverEndsLeaveNoThreadBehind) {
    QDB_REQUIRE_MSSQL();
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer runs signal handlers late: such threads are not ended under it";
#endif
    constexpr int kConnections = 5;
    {
        PeerUser warm;
        SqlServerDriver::connect(warm.profile())->ping();
    }
    const std::size_t before = threads_now().count;
    set_answer_bound(1s);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        std::vector<std::unique_ptr<PeerUser>> users;
        std::vector<std::future<std::string>> pings;
        for (int i = 0; i < kConnections; ++i) {
            users.push_back(std::make_unique<PeerUser>());
            users.back()->answer("^SELECT 1$", Json::array({Json{{"tokens", "AE0100000000"}}}));
            pings.push_back(std::async(std::launch::async, [&user = *users.back()] {
                auto driver = SqlServerDriver::connect(user.profile());
                return error_of([&] { driver->ping(); });
            }));
        }
        for (auto& p : pings) EXPECT_EQ(p.get(), "Database error: The server did not answer within 1 s");
    }
    set_answer_bound(30s);
    // The calls are over and their drivers gone.
    Threads rest = threads_now();
    for (int i = 0; i < 100 && rest.count > before; ++i) {
        std::this_thread::sleep_for(20ms);
        rest = threads_now();
    }
    EXPECT_LE(rest.count, before);
    std::this_thread::sleep_for(500ms);
    const Threads later = threads_now();
    EXPECT_LT(later.cpu_seconds - rest.cpu_seconds, 0.1);
}

// db-lib frees a request it failed to send only while its session lives.
// A disconnect that comes while a statement is still being sent (the
// server reads it after a pause) lets the send end; the call still answers
// the disconnect.
TEST(SqlServerLeftCall, ADisconnectWhileAStatementIsSentLeavesNoRequestBehind) {
    QDB_REQUIRE_MSSQL();
    PeerUser user;
    auto driver = SqlServerDriver::connect(user.profile());
    user.set("stall_read_ms", 400);
    // Past what the sockets' buffers hold, so that the send waits for the server.
    const std::string sql = "SELECT 1 -- " + std::string(5u << 19, 'x');
    auto running = std::async(std::launch::async, [&] {
        return error_of([&] { driver->execute_query(sql, std::nullopt); });
    });
    // The send has begun, and waits for the server.
    for (int i = 0; i < 500 && user.log("stalled").empty(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(user.log("stalled").size(), 1u);
    std::this_thread::sleep_for(50ms);
    driver->interrupt();
    ASSERT_EQ(running.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(running.get(), "Database error: The connection was closed by disconnect");
    std::size_t received = 0;
    for (int i = 0; i < 100 && (received = user.log("rpc").size()) == 0; ++i) std::this_thread::sleep_for(30ms);
    EXPECT_EQ(received, 1u);
#if defined(__SANITIZE_ADDRESS__)
    EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0);
#endif
}

}  // namespace
}  // namespace qdb::test
