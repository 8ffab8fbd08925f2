// Built with AddressSanitizer, the program checks its own leaks as it ends:
// a block that a preloaded library leaked is reported, and the program's
// status says so. (Calls stuck on a server at the end are no leak: their
// threads still hold what they use, as the stop-signal tests of serve_tests
// show under the same check.)
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

std::string read_all(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

TEST(ProgramLeakCheck, ALeakIsReportedWhenTheProgramEnds) {
    const auto folder = std::filesystem::temp_directory_path() / ("qdb-leak-check-" + std::to_string(::getpid()));
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder / "config");
    // The program's own environment, but for where the sanitizer reports go
    // (not among the sanitizer pass's own) and the preloaded leak.
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        if (entry.starts_with("ASAN_OPTIONS=") || entry.starts_with("LD_PRELOAD=") ||
            entry.starts_with("XDG_CONFIG_HOME="))
            continue;
        env.push_back(entry);
    }
    env.push_back("ASAN_OPTIONS=detect_leaks=1:verify_asan_link_order=0:log_path=" + (folder / "asan").string());
    env.push_back(std::string("LD_PRELOAD=") + QDB_LEAK_AT_LOAD);
    env.push_back("XDG_CONFIG_HOME=" + (folder / "config").string());
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = {QDB_BINARY, "--serve", "--port", "0"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, QDB_BINARY, &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    FILE* stream = ::fdopen(out[0], "r");
    char line[512] = {};
    const bool started = std::fgets(line, sizeof line, stream) != nullptr;
    std::fclose(stream);
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(started) << "the program printed no address";

    std::string reports;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        if (entry.path().filename().string().starts_with("asan")) reports += read_all(entry.path());
    std::filesystem::remove_all(folder);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0) << "wait status " << status;
    EXPECT_NE(reports.find("LeakSanitizer: detected memory leaks"), std::string::npos) << reports;
    EXPECT_NE(reports.find("4096 byte(s)"), std::string::npos) << reports;
}
