// The whole program in window mode, with calls stuck on a server that never
// answers: closing its window ends the process at once. The test runs its own
// binary as the program (the page's calls are made by a script run in it) and
// tells it through a pipe when to close the window.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <thread>

#include "../db/redis/stalled_redis.hpp"
#include "app/run.hpp"
#include "window_page.hpp"

extern char** environ;

namespace qdb {
namespace {

constexpr const char* kProgramMode = "QDB_TEST_RUN_PROGRAM";  // the Redis port
constexpr const char* kCloseFd = "QDB_TEST_CLOSE_FD";
constexpr int kStuckCalls = 8;

// In the page: connect to the Redis at PORT, then start the stuck calls without awaiting them.
constexpr std::string_view kStartStuckCalls = R"js(
(() => {
  const call = (command, args) => fetch('/ipc/' + command, {
    method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(args) });
  call('connect', { config: { id: 'stalled', name: 'n', driver: 'redis', host: '127.0.0.1', port: Number(PORT),
                              username: '', password: '' } })
    .then(() => { for (let i = 0; i < COUNT; ++i) call('execute_query', { connectionId: 'stalled', query: 'BLPOP k 0' }); });
  return 'started';
})()
)js";

struct ProgramSide {
    std::string port;
    int close_fd = -1;
    bool started = false;
};

gboolean start_calls_once_loaded(gpointer data) {
    auto* side = static_cast<ProgramSide*>(data);
    WebKitWebView* view = test::find_web_view();
    if (!view || webkit_web_view_is_loading(view)) return G_SOURCE_CONTINUE;
    std::string script(kStartStuckCalls);
    script.replace(script.find("PORT"), 4, side->port);
    script.replace(script.find("COUNT"), 5, std::to_string(kStuckCalls));
    test::evaluate(view, script, [](std::string) {});
    return G_SOURCE_REMOVE;
}

gboolean close_window(gpointer) {
    if (WebKitWebView* view = test::find_web_view())
        gtk_window_close(GTK_WINDOW(gtk_widget_get_toplevel(GTK_WIDGET(view))));
    return G_SOURCE_REMOVE;
}

// The program's side: the real run(), beside a thread that waits for the
// test's word to close the window.
int run_program(const char* self) {
    static ProgramSide side;
    side.port = std::getenv(kProgramMode);
    side.close_fd = std::atoi(std::getenv(kCloseFd));
    g_timeout_add(100, start_calls_once_loaded, &side);
    std::thread([] {
        char byte = 0;
        if (::read(side.close_fd, &byte, 1) == 1) g_idle_add(close_window, nullptr);
    }).detach();  // the process ends with run(); the thread touches only statics
    char* argv[] = {const_cast<char*>(self), nullptr};
    return run(1, argv);
}

std::string self_path() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

TEST(WindowExit, ClosingTheWindowEndsTheProgramBesideStuckCalls) {
    test::StalledRedis redis;
    const auto config = std::filesystem::temp_directory_path() / ("qdb-window-exit-" + std::to_string(::getpid()));
    std::filesystem::create_directories(config);
    int close_pipe[2];
    ASSERT_EQ(::pipe(close_pipe), 0);

    const std::string program = self_path();
    std::vector<std::string> env_text = {std::string(kProgramMode) + "=" + std::to_string(redis.port()),
                                         std::string(kCloseFd) + "=" + std::to_string(close_pipe[0]),
                                         "XDG_CONFIG_HOME=" + config.string()};
    for (char** e = environ; *e; ++e) {
        const std::string_view entry(*e);
        if (!entry.starts_with("XDG_CONFIG_HOME=")) env_text.emplace_back(entry);
    }
    std::vector<char*> env;
    for (auto& e : env_text) env.push_back(e.data());
    env.push_back(nullptr);
    char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, env.data()), 0);
    ::close(close_pipe[0]);

    const bool stuck = redis.wait_for_stalled(kStuckCalls, std::chrono::seconds(60));
    const auto asked = std::chrono::steady_clock::now();
    ASSERT_EQ(::write(close_pipe[1], "c", 1), 1);
    ::close(close_pipe[1]);
    int status = 0;
    bool ended = false;
    while (std::chrono::steady_clock::now() - asked < std::chrono::seconds(5))
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            ended = true;
            break;
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    const auto took = std::chrono::steady_clock::now() - asked;
    if (!ended) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    }
    std::filesystem::remove_all(config);
    ASSERT_TRUE(stuck) << "the page's calls never reached the server (" << redis.stalled() << ")";
    ASSERT_TRUE(ended) << "still running 5 s after its window was closed";
    std::cout << "ended " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
              << " ms after the window was closed, " << kStuckCalls << " calls stuck\n";
    EXPECT_LT(took, std::chrono::seconds(2));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
}

}  // namespace

bool program_mode() { return std::getenv(kProgramMode) != nullptr; }
int program_main(const char* self) { return run_program(self); }

}  // namespace qdb

int main(int argc, char** argv) {
    if (qdb::program_mode()) return qdb::program_main(argv[0]);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
