// Many Redis connections to a server that answers their set-up and then never
// again, each with as many stuck calls as may run at once: what needs no
// server, and the calls of another connection, answer at once; disconnect
// ends its own connection's calls; the workers they held end afterwards.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <iostream>
#include <utility>

#include "../db/redis/stalled_redis.hpp"
#include "app/bridge.hpp"
#include "app/connection_lanes.hpp"
#include "app/dispatcher.hpp"
#include "app/task_runner.hpp"
#include "app/threads.hpp"
#include "state/app_state.hpp"

namespace qdb {
namespace {

using namespace std::chrono_literals;

int thread_count() {
    return static_cast<int>(std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                                          std::filesystem::directory_iterator()));
}

struct Answer {
    bool ok = false;
    Json value;
};

class StuckConnections : public ::testing::Test {
protected:
    static constexpr int kStuckConnections = 40;
    static constexpr int kPerConnection = static_cast<int>(ConnectionLanes::kPerLane);
    static constexpr auto kIdleExit = 300ms;

    StuckConnections() {
        // Each stuck call holds a few descriptors here and one in the server.
        rlimit limit{};
        ::getrlimit(RLIMIT_NOFILE, &limit);
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
    ~StuckConnections() override {
        // Whatever failed above, nothing stays blocked for the runners' destructors.
        for (int i = 0; i < kStuckConnections; ++i)
            if (DriverPtr driver = state->get_connection(id(i))) driver->interrupt();
    }

    static std::string id(int i) { return "stuck" + std::to_string(i); }

    // As the window sends it: the body is read on a worker too.
    std::future<Answer> call(std::string_view command, const Json& args) {
        auto promise = std::make_shared<std::promise<Answer>>();
        auto future = promise->get_future();
        bridge.call_body(std::string(command), CallOrigin{}, args.dump(),
                         [promise](bool ok, ReplyValue value) { promise->set_value({ok, value.json()}); });
        return future;
    }
    Json ok(std::string_view command, const Json& args) {
        auto answer = call(command, args);
        if (answer.wait_for(10s) != std::future_status::ready) {
            ADD_FAILURE() << command << " got no answer";
            return nullptr;
        }
        Answer a = answer.get();
        EXPECT_TRUE(a.ok) << command << ": " << a.value.dump();
        return a.value;
    }
    Json profile(const std::string& connection, const std::string& kind, Json fields) {
        Json config = {{"id", connection}, {"name", "n"},     {"driver", kind},
                       {"host", "127.0.0.1"}, {"port", 0}, {"username", ""}, {"password", ""}};
        config.update(fields);
        return Json{{"config", config}};
    }

    test::StalledRedis server;
    std::shared_ptr<AppState> state = std::make_shared<AppState>();
    TaskRunner calls{kIdleExit};
    TaskRunner control{kIdleExit};
    Dispatcher dispatcher{state, calls, control};
    Bridge bridge{dispatcher, control};
};

TEST_F(StuckConnections, OthersAnswerAndDisconnectEndsItsCalls) {
    const int at_start = thread_count();
    for (int i = 0; i < kStuckConnections; ++i) ok("connect", profile(id(i), "redis", {{"port", server.port()}}));
    ok("connect", profile("healthy", "sqlite", {{"filePath", ":memory:"}}));
    ok("execute_query", {{"connectionId", "healthy"}, {"query", "CREATE TABLE t (a INTEGER)"}});
    std::this_thread::sleep_for(kIdleExit * 3);
    const int connected = thread_count();

    std::vector<std::vector<std::future<Answer>>> stuck(kStuckConnections);
    for (int i = 0; i < kStuckConnections; ++i)
        for (int j = 0; j < kPerConnection; ++j)
            stuck[i].push_back(call("execute_query", {{"connectionId", id(i)}, {"query", "BLPOP k 0"}}));
    const int total = kStuckConnections * kPerConnection;
    ASSERT_TRUE(server.wait_for_stalled(total, 20s)) << server.stalled() << " of " << total << " reached the server";
    std::this_thread::sleep_for(kIdleExit * 3);  // the workers that read the bodies have ended
    const int during = thread_count();
    // One worker per stuck call, and no more threads of its own.
    EXPECT_LE(during - connected, total + 8);

    struct Case {
        const char* what;
        const char* command;
        Json args;
        bool ok;
        Json answer;
    };
    const std::vector<Case> cases = {
        {"another connection's page", "get_rows",
         {{"connectionId", "healthy"}, {"database", "main"}, {"table", "t"}, {"limit", 100}, {"offset", 0}},
         true, nullptr},
        {"an unknown command", "no_such_command", Json::object(), false, "Command no_such_command not found"},
        {"a refused argument", "list_tables", {{"connectionId", 5}}, false,
         "invalid args `connectionId` for command `list_tables`: invalid type: integer `5`, expected a string"},
        {"disconnect", "disconnect", {{"connectionId", id(0)}}, true, nullptr},
    };
    for (const Case& c : cases) {
        const auto asked = std::chrono::steady_clock::now();
        auto answer = call(c.command, c.args);
        ASSERT_EQ(answer.wait_for(2s), std::future_status::ready) << c.what;
        const Answer a = answer.get();
        EXPECT_EQ(a.ok, c.ok) << c.what << ": " << a.value.dump();
        if (!c.answer.is_null()) {
            EXPECT_EQ(a.value, c.answer) << c.what;
        }
        std::cout << c.what << " answered in "
                  << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked).count()
                  << " ms beside " << total << " stuck calls\n";
    }
    for (auto& call : stuck[0]) {
        ASSERT_EQ(call.wait_for(2s), std::future_status::ready);
        EXPECT_EQ(call.get().value, "Database error: The connection was closed by disconnect");
    }
    EXPECT_EQ(stuck[1][0].wait_for(0ms), std::future_status::timeout);  // the others' calls go on waiting

    for (int i = 1; i < kStuckConnections; ++i) ok("disconnect", {{"connectionId", id(i)}});
    for (int i = 1; i < kStuckConnections; ++i)
        for (auto& call : stuck[i]) {
            ASSERT_EQ(call.wait_for(5s), std::future_status::ready);
            EXPECT_FALSE(call.get().ok);
        }
    // The workers the stuck calls held end once idle; what is left is what the start had.
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (thread_count() > connected && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
    const int after = thread_count();
    EXPECT_LE(after, connected);
    std::cout << "threads: " << at_start << " at start, " << connected << " connected, " << during << " with "
              << total << " stuck calls, " << after << " after disconnect\n";
}


// With a ceiling on the process's threads filled by calls stuck on a server,
// a call that no worker can take is answered at once with the error saying
// so, a file write is refused before it begins, and disconnect still ends the
// stuck calls; the threads they free serve the next calls. The runners are
// the program's: idle workers stay 30 s, so that no thread frees itself
// meanwhile, and the control runner keeps two for disconnect.
TEST(OutOfThreads, CallsAreRefusedAtOnceAndDisconnectFreesTheirThreads) {
    constexpr int kStalledConnections = 4;
    constexpr std::size_t kSpare = 12;
    test::StalledRedis server;
    auto state = std::make_shared<AppState>();
    TaskRunner calls;
    TaskRunner control(TaskRunner::kIdleExit, 2);
    Dispatcher dispatcher(state, calls, control);
    Bridge bridge(dispatcher, control);
    const auto stalled = [](int i) { return "stalled" + std::to_string(i); };
    // Whatever fails below, the ceiling goes and nothing stays blocked for the runners' destructors.
    struct Release {
        std::function<void()> release;
        ~Release() { release(); }
    } release{[&] {
        set_test_thread_ceiling(0);
        for (int i = 0; i < kStalledConnections; ++i)
            if (DriverPtr driver = state->get_connection(stalled(i))) driver->interrupt();
    }};
    const auto call = [&](std::string_view command, const Json& args) {
        auto promise = std::make_shared<std::promise<Answer>>();
        auto future = promise->get_future();
        bridge.call_body(std::string(command), CallOrigin{}, args.dump(),
                         [promise](bool ok, ReplyValue value) { promise->set_value({ok, value.json()}); });
        return future;
    };
    const auto answer = [&](std::string_view command, const Json& args) {
        auto future = call(command, args);
        if (future.wait_for(2s) != std::future_status::ready) return Answer{false, "(no answer within 2 s)"};
        return future.get();
    };
    const auto profile = [](const std::string& id, Json fields) {
        Json config = {{"id", id},         {"name", "n"},     {"driver", "redis"},
                       {"host", "127.0.0.1"}, {"port", 0}, {"username", ""}, {"password", ""}};
        config.update(fields);
        return Json{{"config", config}};
    };
    for (int i = 0; i < kStalledConnections; ++i)
        ASSERT_TRUE(answer("connect", profile(stalled(i), {{"port", server.port()}})).ok);
    ASSERT_TRUE(answer("connect", profile("healthy", {{"driver", "sqlite"}, {"filePath", ":memory:"}})).ok);
    ASSERT_TRUE(answer("execute_query", {{"connectionId", "healthy"}, {"query", "CREATE TABLE t (a INTEGER)"}}).ok);
    const Json page = {
        {"connectionId", "healthy"}, {"database", "main"}, {"table", "t"}, {"limit", 100}, {"offset", 0}};
    const Json refused = "Database error: " + std::string(kNoThreadText);

    set_test_thread_ceiling(static_cast<std::size_t>(thread_count()) + kSpare);
    std::vector<std::future<Answer>> stuck;
    std::optional<Answer> first_refusal;
    for (int i = 0; i < 100 && !first_refusal; ++i) {
        const int before = server.stalled();
        stuck.push_back(
            call("execute_query", {{"connectionId", stalled(i % kStalledConnections)}, {"query", "BLPOP k 0"}}));
        const auto until = std::chrono::steady_clock::now() + 5s;
        while (server.stalled() == before && stuck.back().wait_for(5ms) != std::future_status::ready &&
               std::chrono::steady_clock::now() < until) {
        }
        if (server.stalled() == before) {
            first_refusal = stuck.back().wait_for(0s) == std::future_status::ready
                                ? stuck.back().get()
                                : Answer{false, "(no answer within 5 s)"};
            stuck.pop_back();
        }
    }
    const int stuck_calls = server.stalled();
    std::cout << stuck_calls << " calls stuck with " << kSpare << " threads to spare\n";
    ASSERT_TRUE(first_refusal) << "never out of threads";
    EXPECT_EQ(first_refusal->value, refused);

    const auto file = std::filesystem::temp_directory_path() / ("qdb-threads-" + std::to_string(::getpid()) + ".csv");
    std::filesystem::remove(file);
    struct Case {
        const char* what;
        const char* command;
        Json args;
    };
    const std::vector<Case> cases = {
        {"another connection's page", "get_rows", page},
        {"a file write", "write_file", {{"path", file.string()}, {"content", "a,b\n"}}},
    };
    for (const Case& c : cases) {
        const Answer a = answer(c.command, c.args);
        EXPECT_FALSE(a.ok) << c.what;
        EXPECT_EQ(a.value, refused) << c.what;
    }
    EXPECT_FALSE(std::filesystem::exists(file));

    for (int i = 0; i < kStalledConnections; ++i) {
        const Answer closed = answer("disconnect", {{"connectionId", stalled(i)}});
        EXPECT_TRUE(closed.ok) << closed.value.dump();
    }
    for (auto& s : stuck) {
        ASSERT_EQ(s.wait_for(5s), std::future_status::ready);
        EXPECT_EQ(s.get().value, "Database error: The connection was closed by disconnect");
    }
    const Answer after = answer("get_rows", page);
    EXPECT_TRUE(after.ok) << after.value.dump();
    std::filesystem::remove(file);
}

// Credential commands that wait on the keyring's unlock prompt hold no
// worker that disconnect and the reading of calls need: two waits begun
// while threads were to be had, and two more asked once the system has none
// (refused at once), still leave a disconnect answered at once.
TEST(OutOfThreads, PromptsThatWaitLeaveDisconnectAnswered) {
    auto state = std::make_shared<AppState>();
    TaskRunner calls;
    TaskRunner control(TaskRunner::kIdleExit, 2);
    Dispatcher dispatcher(state, calls, control);
    std::promise<void> unlocked;
    std::shared_future<void> unlock = unlocked.get_future().share();
    std::atomic<int> waiting{0};
    dispatcher.add_command("secret_read", [unlock, &waiting](const Args&) -> Json {
        ++waiting;
        unlock.wait();
        return "secret";
    });
    Bridge bridge(dispatcher, control);
    // Whatever fails below, the ceiling goes and the prompts end for the runners' destructors.
    bool released = false;
    const auto release_all = [&] {
        set_test_thread_ceiling(0);
        if (!std::exchange(released, true)) unlocked.set_value();
    };
    struct Release {
        std::function<void()> release;
        ~Release() { release(); }
    } release{release_all};
    const auto call = [&](std::string_view command, const Json& args) {
        auto promise = std::make_shared<std::promise<Answer>>();
        auto future = promise->get_future();
        bridge.call_body(std::string(command), CallOrigin{}, args.dump(),
                         [promise](bool ok, ReplyValue value) { promise->set_value({ok, value.json()}); });
        return future;
    };
    std::vector<std::future<Answer>> prompts;
    for (int i = 0; i < 2; ++i) prompts.push_back(call("secret_read", {{"id", "p" + std::to_string(i)}}));
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (waiting < 2 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(waiting, 2);

    set_test_thread_ceiling(static_cast<std::size_t>(thread_count()));
    for (int i = 2; i < 4; ++i) {
        auto refused = call("secret_read", {{"id", "p" + std::to_string(i)}});
        ASSERT_EQ(refused.wait_for(2s), std::future_status::ready) << "a prompt asked for without a thread waited";
        EXPECT_EQ(refused.get().value, "Database error: " + std::string(kNoThreadText));
    }
    auto closed = call("disconnect", {{"connectionId", "gone"}});
    ASSERT_EQ(closed.wait_for(2s), std::future_status::ready) << "disconnect waited behind the prompts";
    EXPECT_EQ(closed.get().value, "Connection not found: gone");

    release_all();
    for (auto& p : prompts) {
        ASSERT_EQ(p.wait_for(5s), std::future_status::ready);
        EXPECT_EQ(p.get().value, "secret");
    }
}

}  // namespace
}  // namespace qdb
