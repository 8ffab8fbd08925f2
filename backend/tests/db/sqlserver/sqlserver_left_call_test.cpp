// What a call cut short leaves behind: once its connections are gone, at
// most one thread a connection still runs for a call db-lib never ends, and
// no request a cut stopped half-way stays allocated.
#include <dirent.h>
#include <sched.h>
#include <unistd.h>
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include "db/sqlserver/dblib_request.hpp"
#include "sqlserver_fixture.hpp"

namespace qdb::test {
namespace {

using namespace std::chrono_literals;

struct Threads {
    std::size_t count = 0;
    std::size_t lowest_priority = 0;  // run as SCHED_IDLE
};

// The process's threads, from /proc/self/task/*/stat (their policy).
Threads threads_now() {
    Threads out;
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
        // After the name: state is field 3, the scheduling policy field 41.
        int policy = -1;
        for (int i = 3; i <= 41 && fields >> field; ++i)
            if (i == 41) policy = std::stoi(field);
        ++out.count;
        out.lowest_priority += policy == SCHED_IDLE;
    }
    ::closedir(dir);
    return out;
}

// db-lib reads a FEATUREEXTACK token on past its end and, once the socket
// is shut, loops for good without a system call: in a log-in's answer and
// outside it. The first such call answers at its bound and keeps its
// thread, at the lowest priority; the connection's later attempts are
// refused at once, without a log-in, however often they come.
TEST(SqlServerLeftCall, LoopsDbLibNeverEndsLeaveAtMostOneThreadAConnection) {
    QDB_REQUIRE_MSSQL();
    const std::string refused =
        "Database error: SQL Server handshake failed: Protocol error: an earlier request to this server as this "
        "user never came back from db-lib, and its thread still runs; no other is made until it ends";
    struct Case {
        const char* what;
        std::function<void(PeerUser&)> script;
        std::string first;
    };
    const std::vector<Case> cases = {
        {"a log-in", [](PeerUser& u) { u.set("login", Json{{"loginack_token", 0xAE}}); },
         "Database error: SQL Server handshake failed: the log-in did not end within 2 s"},
        {"a ping", [](PeerUser& u) { u.answer("^SELECT 1$", Json::array({Json{{"tokens", "AE0100000000"}}})); },
         "Database error: The server did not answer within 1 s"},
    };
    {
        PeerUser warm;
        SqlServerDriver::connect(warm.profile())->ping();
    }
    set_answer_bound(1s);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Threads before = threads_now();
        PeerUser user;
        c.script(user);
        for (int attempt = 0; attempt < 4; ++attempt) {
            SCOPED_TRACE(attempt);
            const auto logins = user.log("login").size();
            const auto started = std::chrono::steady_clock::now();
            const std::string text = error_of([&] { SqlServerDriver::connect(user.profile(), 2s)->ping(); });
            if (attempt == 0) {
                EXPECT_EQ(text, c.first);
                continue;
            }
            EXPECT_EQ(text, refused);
            EXPECT_LT(std::chrono::steady_clock::now() - started, 500ms);
            EXPECT_EQ(user.log("login").size(), logins);
        }
        // The drivers are gone; their sessions' threads with them.
        Threads rest = threads_now();
        for (int i = 0; i < 100 && rest.count > before.count + 1; ++i) {
            std::this_thread::sleep_for(20ms);
            rest = threads_now();
        }
        EXPECT_LE(rest.count, before.count + 1);
        EXPECT_EQ(rest.lowest_priority, before.lowest_priority + 1);
    }
    set_answer_bound(30s);
}

// db-lib frees a request it failed to send only while its session lives.
// A disconnect that comes while a statement is still being sent (the
// server reads it after a pause) lets the send end; the call answers the
// disconnect at once all the same. A send that outlasts the call's
// come-back keeps the connection's later calls out until it has ended; a
// server that takes none of it for the driver's own bound ends it there. A
// server that resets the connection as it reads ends the session inside
// the send: the call answers the lost link. A send that ended the session
// leaves its request to the driver to free.
TEST(SqlServerLeftCall, ADisconnectWhileAStatementIsSentLeavesNoRequestBehind) {
    QDB_REQUIRE_MSSQL();
    // Past what the sockets' buffers hold, so that the send waits for the server.
    const std::string big(5u << 19, 'x');
    const auto query = [&](SqlServerDriver& d) { d.execute_query("SELECT 1 -- " + big, std::nullopt); };
    // Parameters of each kind db-lib keeps a node and a name for.
    const auto insert = [&](SqlServerDriver& d) {
        d.insert_row("db", "t", Json{{"note", big}, {"n", 3}, {"ok", true}, {"r", 0.5}, {"gone", nullptr}});
    };
    struct Case {
        const char* what;
        std::function<void(SqlServerDriver&)> send;
        const char* reading;  // how the peer reads the statement
        int value;
        std::chrono::milliseconds bound;  // the driver's own
        const char* waits_for;  // the peer's note that the send is under way
        bool disconnect;
        std::string answer;
        std::size_t rpcs;  // read whole: the statement once sent, and the ping (or the ping alone)
    };
    const std::vector<Case> cases = {
        {"a disconnect, read after 0.4 s", query, "stall_read_ms", 400, 30s, "stalled", true,
         "Database error: The connection was closed by disconnect", 2},
        {"a disconnect, read after 1.5 s", query, "stall_read_ms", 1500, 30s, "stalled", true,
         "Database error: The connection was closed by disconnect", 2},
        {"a disconnect, nothing read for past the bound", query, "stall_read_ms", 3000, 1s, "stalled", true,
         "Database error: The connection was closed by disconnect", 1},
        {"a reset as the server reads", query, "reset_read_after", 1 << 16, 30s, "read_reset", false,
         "Database error: An error occured during the attempt of performing I/O: Write to the server failed", 1},
        {"a reset as the server reads an insert", insert, "reset_read_after", 1 << 16, 30s, "read_reset", false,
         "Database error: An error occured during the attempt of performing I/O: Write to the server failed", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::size_t dropped = mssql::DbLibRequest::dropped();
        PeerUser user;
        set_answer_bound(c.bound);
        auto driver = SqlServerDriver::connect(user.profile());
        set_answer_bound(30s);
        user.set(c.reading, c.value);
        auto running = std::async(std::launch::async, [&] { return error_of([&] { c.send(*driver); }); });
        // The send has begun, and waits for the server.
        for (int i = 0; i < 500 && user.log(c.waits_for).empty(); ++i) std::this_thread::sleep_for(10ms);
        ASSERT_EQ(user.log(c.waits_for).size(), 1u);
        if (c.disconnect) {
            std::this_thread::sleep_for(50ms);
            const auto asked = std::chrono::steady_clock::now();
            driver->interrupt();
            ASSERT_EQ(running.wait_for(5s), std::future_status::ready);
            EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s);
        }
        ASSERT_EQ(running.wait_for(5s), std::future_status::ready);
        // The system's words for the cause, where db-lib had them, aside.
        const std::string answer = running.get();
        EXPECT_EQ(answer.substr(0, answer.find(" (")), c.answer) << answer;
        driver.reset();
        user.set(c.reading, 0);
        std::string again;
        for (int i = 0; i < 100; ++i) {
            again = error_of([&] { SqlServerDriver::connect(user.profile())->ping(); });
            if (again == "no error") break;
            std::this_thread::sleep_for(50ms);
        }
        EXPECT_EQ(again, "no error");
        // The peer may note the statement after the ping: it parses and logs 5 MB first.
        for (int i = 0; i < 200 && user.log("rpc").size() < c.rpcs; ++i) std::this_thread::sleep_for(50ms);
        EXPECT_EQ(user.log("rpc").size(), c.rpcs);
        // What db-lib could not free itself (the send ended the session), freed once.
        EXPECT_EQ(mssql::DbLibRequest::dropped(), dropped + (c.rpcs == 1 ? 1 : 0));
#if defined(__SANITIZE_ADDRESS__)
        EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0);
#endif
    }
}

}  // namespace
}  // namespace qdb::test
