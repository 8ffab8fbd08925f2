#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <atomic>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

#include "app/serve.hpp"
#include "app/threads.hpp"
#include "db/json.hpp"
#include "../db/redis/stalled_redis.hpp"

extern char** environ;

namespace qdb {
namespace {

namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;

// The real program with --serve, as a browser or an end-to-end test meets it.
class ServeTest : public ::testing::Test {
protected:
    // The default is a program without further options; a fixture that needs options overrides
    // this and calls start itself.
    void SetUp() override { start({}); }

    // Spawns the program with its standard output on a pipe and waits for the first line, which
    // carries the port and the token. Seeing that line also means the child got as far as
    // announcing its address, so callers connect without retrying.
    void start(std::vector<std::string> extra) {
        int out[2];
        ASSERT_EQ(::pipe(out), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The child's standard output becomes the pipe's write end; standard error stays that of
        // the test, so the program's complaints show in the test log.
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        // Port 0 leaves the choice of a free port to the system, so runs side by side do not
        // collide; the chosen number is read back from the printed address.
        std::vector<std::string> args = {QDB_BINARY, "--serve", "--port", "0"};
        args.insert(args.end(), extra.begin(), extra.end());
        std::vector<char*> argv;
        // These pointers lead into the strings of args, so args must neither grow nor go away
        // before the spawn, and the list must end with a null pointer.
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        ASSERT_EQ(posix_spawn(&m_pid, QDB_BINARY, &actions, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        FILE* stream = ::fdopen(out[0], "r");
        char line[512] = {};
        // Blocks until a whole line arrives. The test's own copy of the write end is closed by
        // now, so a program that ends without printing gives end of file and a null here instead
        // of a wait without end.
        ASSERT_NE(std::fgets(line, sizeof line, stream), nullptr);
        // Closes the pipe's read end too, since fdopen took the descriptor over; nothing reads the
        // program's output after its first line.
        std::fclose(stream);
        std::cmatch m;
        ASSERT_TRUE(std::regex_search(line, m, std::regex(R"(^http://127\.0\.0\.1:(\d+)/\?token=([A-Za-z0-9_-]+)\n$)")))
            << line;
        m_port = m[1].str();
        m_token = m[2].str();
    }
    // Stops the program and reaps it. A test that has already waited for the program sets m_pid to
    // 0 first; without the check, kill with 0 would signal the test's own process group.
    void TearDown() override {
        if (m_pid <= 0) return;
        ::kill(m_pid, SIGTERM);
        ::waitpid(m_pid, nullptr, 0);
    }

    // One blocking call over a connection of its own, which closes on return. An empty token
    // leaves the header out altogether, and an empty host stands for the address the program
    // printed.
    http::response<http::string_body> post(const std::string& target, const std::string& body,
                                           const std::string& token, const std::string& host = "") {
        boost::asio::io_context io;
        tcp::socket socket(io);
        tcp::resolver resolver(io);
        boost::asio::connect(socket, resolver.resolve("127.0.0.1", m_port));
        // 11 is Beast's way to write HTTP/1.1.
        http::request<http::string_body> req{http::verb::post, target, 11};
        req.set(http::field::host, host.empty() ? "127.0.0.1:" + m_port : host);
        if (!token.empty()) req.set("X-Quenfeldb-Token", token);
        req.set(http::field::content_type, "application/json");
        req.body() = body;
        // Sets Content-Length from the body, so it must come after the body is assigned and before
        // the write.
        req.prepare_payload();
        http::write(socket, req);
        boost::beast::flat_buffer buffer;
        http::response<http::string_body> res;
        http::read(socket, buffer, res);
        return res;
    }

    // Process id of the running program; 0 means there is none to stop.
    pid_t m_pid = 0;
    std::string m_port;
    std::string m_token;
};

TEST_F(ServeTest, CallsAnswerLikeTheWindowBridge) {
    auto ok = post("/ipc/is_packaged_msix", "{}", m_token);
    EXPECT_EQ(ok.result_int(), 200);
    EXPECT_EQ(ok.body(), "false");
    // Without this header a browser does not let a page of another origin read the answer.
    EXPECT_TRUE(ok[http::field::access_control_allow_origin].empty());

    // The arguments are well formed but no such connection was made: an error answers with 400 and
    // the message as a JSON string.
    auto missing = post("/ipc/list_tables", R"({"connectionId":"c1","database":"d"})", m_token);
    EXPECT_EQ(missing.result_int(), 400);
    EXPECT_EQ(Json::parse(missing.body()), "Connection not found: c1");

    // The command name is percent-decoded before it is looked up: %5F becomes an underscore and
    // %20 a trailing space. The name is then "list_tables " with the space kept, which is why the
    // message has two spaces and the command is not found.
    auto unknown = post("/ipc/list%5Ftables%20", "{}", m_token);
    EXPECT_EQ(Json::parse(unknown.body()), "Command list_tables  not found");

    // A body that is not JSON is treated as raw bytes, so the error names the first expected
    // argument and the bytes payload, in the words of the window bridge.
    auto bytes = post("/ipc/get_rows", "not json", m_token);
    EXPECT_EQ(bytes.result_int(), 400);
    EXPECT_EQ(Json::parse(bytes.body()),
              "invalid args `connectionId` for command `get_rows`: command get_rows expected a value "
              "for key connectionId but the IPC call used a bytes payload");
}

// A large answer leaves in several pieces; it must arrive whole, in order,
// with a length that counts them all.
TEST_F(ServeTest, ALargeAnswerArrivesWhole) {
    auto connected = post("/ipc/connect",
                          R"({"config":{"id":"m","name":"m","driver":"sqlite","host":"","port":0,"username":"",)"
                          R"("password":"","filePath":":memory:"}})",
                          m_token);
    ASSERT_EQ(connected.result_int(), 200) << connected.body();
    // The recursion starts at 1 and adds rows while i is below 30000, so the last row is 30000.
    // With 100 padded digits in each row the answer exceeds 3 MB.
    auto res = post("/ipc/execute_query",
                    R"({"connectionId":"m","query":"WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n )"
                    R"(WHERE i < 30000) SELECT i, printf('%0100d', i) FROM n"})",
                    m_token);
    ASSERT_EQ(res.result_int(), 200) << res.body().substr(0, 300);
    // The header is compared with the bytes that really arrived, so a length that left out one of
    // the pieces would show.
    EXPECT_EQ(res[http::field::content_length], std::to_string(res.body().size()));
    const Json answer = Json::parse(res.body());
    const Json& rows = answer.at("rows");
    ASSERT_EQ(rows.size(), 30000u);
    // Row 0 holds 1, row 1 holds 2 and so on. Checking each number and each text's length shows a
    // lost, repeated or swapped piece that the row count alone could hide.
    for (std::size_t i = 0; i < rows.size(); ++i) {
        ASSERT_EQ(rows[i].at(0), i + 1) << i;
        ASSERT_EQ(rows[i].at(1).get<std::string>().size(), 100u) << i;
    }
    EXPECT_TRUE(answer.contains("executionTimeMs"));
}

TEST_F(ServeTest, TokenAndHostAreChecked) {
    EXPECT_EQ(post("/ipc/is_packaged_msix", "{}", "").result_int(), 401);
    EXPECT_EQ(post("/ipc/is_packaged_msix", "{}", m_token + "x").result_int(), 401);
    EXPECT_EQ(post("/ipc/is_packaged_msix", "{}", m_token, "evil.example:" + m_port).result_int(), 403);
    EXPECT_EQ(post("/ipc/is_packaged_msix", "{}", m_token, "localhost:" + m_port).result_int(), 403);
}

// Plain sockets, so that a test can send part of a request and wait with a
// time limit of its own.
class RawConnection {
public:
    // Connects at once and leaves the outcome in connected rather than throwing. SOCK_CLOEXEC
    // keeps the socket out of programs spawned later, whose inherited copy would hold the
    // connection open after this object closes it.
    explicit RawConnection(const std::string& port) : m_fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(std::stoi(port)));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected = ::connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~RawConnection() { ::close(m_fd); }
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    // The kernel may take fewer bytes than offered, so the loop goes on with the rest. False means
    // the connection failed part-way, and some of the data may have gone out.
    bool send(std::string_view data) {
        while (!data.empty()) {
            // MSG_NOSIGNAL turns a write to a connection the server has closed into an error
            // return; the default SIGPIPE would end the whole test program.
            const ssize_t n = ::send(m_fd, data.data(), data.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            data.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }
    // What arrives until the server closes; nothing if it is still open at the limit.
    std::optional<std::string> read_to_close(std::chrono::milliseconds limit) {
        std::string out;
        // One deadline covers the whole wait. Were the limit counted anew for each piece, a server
        // sending slowly could stretch the call without bound.
        const auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            // The remainder is cut to whole milliseconds, so less than one left counts as the
            // limit having passed. What came so far is dropped then: the caller only learns that
            // the connection was still open.
            if (left.count() <= 0) return std::nullopt;
            pollfd p{m_fd, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
            char buffer[4096];
            const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
            // An orderly close (0) and a reset (-1) both count as closed. The text may be empty,
            // which callers must tell apart from the nothing returned at the limit.
            if (n <= 0) return out;
            out.append(buffer, static_cast<std::size_t>(n));
        }
    }

    // One whole answer (its head and a body of its Content-Length), the
    // connection left open; what came if it ended or the limit passed first.
    std::optional<std::string> read_answer(std::chrono::milliseconds limit) {
        std::string out;
        const auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            // The search starts from the front after each piece, since a piece may end anywhere,
            // even inside the blank line that ends the head.
            const auto head_end = out.find("\r\n\r\n");
            if (head_end != std::string::npos) {
                std::smatch length;
                const std::string head = out.substr(0, head_end);
                // A head without a Content-Length is returned as soon as it is complete. Otherwise
                // the answer is whole at head, blank line and body: with head_end 60 and a length
                // of 17, at 60 + 4 + 17 = 81 bytes.
                if (!std::regex_search(head, length, std::regex("\r\nContent-Length: (\\d+)")) ||
                    out.size() >= head_end + 4 + std::stoul(length[1].str()))
                    return out;
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            pollfd p{m_fd, POLLIN, 0};
            // At the limit a partial answer is returned as it stands; nothing is returned only
            // when not a single byte came.
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
                return out.empty() ? std::nullopt : std::optional(out);
            char buffer[4096];
            const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
            // The server closed: what came is returned, an empty string if it sent nothing, so an
            // ended connection differs from one that stayed silent.
            if (n <= 0) return out;
            out.append(buffer, static_cast<std::size_t>(n));
        }
    }
    // Whether something (an answer, or the server's close) arrives within the limit.
    bool readable(std::chrono::milliseconds limit) {
        // poll reads nothing, so whatever arrived is still there for read_to_close or read_answer.
        pollfd p{m_fd, POLLIN, 0};
        return ::poll(&p, 1, static_cast<int>(limit.count())) > 0;
    }

    // Set once in the constructor; a later close by the server does not change it.
    bool connected = false;

private:
    int m_fd;
};

// Returns what follows the colon, with its leading white space: "Threads:" followed by a tab and
// 12 gives the tab and 12. An unknown field or a process that is gone gives an empty string.
std::string proc_status_field(pid_t pid, const std::string& field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with(field + ":")) return line.substr(field.size() + 1);
    return "";
}

// stoi skips the tab before the number and throws on an empty string, so the process must still
// exist.
int thread_count(pid_t pid) { return std::stoi(proc_status_field(pid, "Threads")); }

// User and system time of the process so far.
std::chrono::milliseconds cpu_time(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The second field is the program's name in parentheses and may itself hold spaces or
    // parentheses, so counting starts after the last one. Skipping two characters lands on field
    // 3, the state.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string skip;
    // Passes over the eleven fields 3 to 13, so that the next two read are 14 and 15, user and
    // system time.
    for (int i = 3; i < 14; ++i) fields >> skip;  // state .. cmajflt
    long user = 0, system = 0;
    fields >> user >> system;
    // The times are in clock ticks: at 100 ticks a second, 25 ticks give 25 * 1000 / 100 = 250 ms.
    return std::chrono::milliseconds((user + system) * 1000 / ::sysconf(_SC_CLK_TCK));
}

// Starts nothing by itself: each test calls start with the limits it needs, before its first
// request. Stopping the program is still left to the base class.
class ServeUnderLoad : public ServeTest {
protected:
    void SetUp() override {}

    // Ends after a complete header line but without the blank line, so the request stays
    // unfinished unless extra brings the blank line and the body.
    std::string head(const std::string& extra = "") const {
        return "POST /ipc/is_packaged_msix HTTP/1.1\r\nHost: 127.0.0.1:" + m_port + "\r\nX-Quenfeldb-Token: " + m_token +
               "\r\n" + extra;
    }
    // Connection: close makes the server close after its answer, which is what read_to_close waits
    // for.
    std::string whole_call() const { return head("Content-Length: 2\r\nConnection: close\r\n\r\n{}"); }
};

TEST_F(ServeUnderLoad, HalfSentRequestsAreClosedAfterTheReceiveTimeOut) {
    start({"--test-receive-timeout-ms", "400"});
    struct Case {
        const char* name;
        std::function<void(RawConnection&)> send;
    };
    const std::vector<Case> cases = {
        {"nothing sent", [](RawConnection&) {}},
        {"part of the head", [&](RawConnection& c) { c.send(head().substr(0, 20)); }},
        {"head without its end", [&](RawConnection& c) { c.send(head("Content-Length: 2\r\n")); }},
        {"head, part of the body", [&](RawConnection& c) { c.send(head("Content-Length: 10\r\n\r\n{\"a\"")); }},
        // A byte now and then does not restart the clock.
        {"head a byte at a time",
         [&](RawConnection& c) {
             // Twelve bytes 100 ms apart take about 1200 ms, three times the time-out of 400 ms.
             // The server therefore closes while bytes are still coming, and the loop stops at the
             // first send that fails.
             for (char ch : head().substr(0, 12)) {
                 if (!c.send(std::string(1, ch))) break;
                 std::this_thread::sleep_for(std::chrono::milliseconds(100));
             }
         }},
        {"idle after an answer",
         [&](RawConnection& c) {
             // No Connection: close here, so the server keeps the connection for a next request,
             // and it is the time-out that must end it.
             c.send(head("Content-Length: 2\r\n\r\n{}"));
             std::this_thread::sleep_for(std::chrono::milliseconds(100));
         }},
    };
    for (const auto& c : cases) {
        RawConnection conn(m_port);
        ASSERT_TRUE(conn.connected);
        // The clock starts before the case sends, because the slow cases spend part of the
        // time-out while sending.
        const auto started = std::chrono::steady_clock::now();
        c.send(conn);
        const auto rest = conn.read_to_close(std::chrono::milliseconds(3000));
        const auto took = std::chrono::steady_clock::now() - started;
        EXPECT_TRUE(rest) << c.name << ": still open after 3 s";
        // The upper bound leaves a busy machine some 2 s beyond the 400 ms. The lower one shows
        // that the server did wait and did not close at once.
        EXPECT_LT(took, std::chrono::milliseconds(2500)) << c.name;
        EXPECT_GE(took, std::chrono::milliseconds(300)) << c.name;
    }
    // A whole request is answered as before.
    RawConnection conn(m_port);
    // After all these dropped connections the program must still serve a normal call.
    conn.send(whole_call());
    const auto answer = conn.read_to_close(std::chrono::milliseconds(3000));
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->starts_with("HTTP/1.1 200 OK\r\n")) << *answer;
}

TEST_F(ServeUnderLoad, OversizedHeadIsAnswered431) {
    start({});
    struct Case {
        std::size_t field_bytes;
        const char* status_line;
    };
    // A head of 32 KiB must pass and one of 100 KiB must not. The 4 MiB case goes far past the
    // limit, so the server has to answer while much of the head is still unsent.
    const std::vector<Case> cases = {
        {32 * 1024, "HTTP/1.1 200 OK\r\n"},
        {100 * 1024, "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
        {4 * 1024 * 1024, "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
    };
    for (const auto& c : cases) {
        RawConnection conn(m_port);
        // The sender keeps going while the server answers, as a browser would.
        std::thread sender([&] {
            // Sent from a second thread because a large head can fill the socket buffers and block
            // the sender, while this thread must be reading the answer. The result is ignored: the
            // server may close before it has taken everything.
            conn.send(head("Cookie: c=" + std::string(c.field_bytes, 'x') +
                           "\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}"));
        });
        const auto answer = conn.read_to_close(std::chrono::milliseconds(5000));
        // Joined before the assertion, as an assertion that returns early would destroy a running
        // thread and end the test program.
        sender.join();
        ASSERT_TRUE(answer) << c.field_bytes;
        EXPECT_TRUE(answer->starts_with(c.status_line)) << c.field_bytes << ": " << answer->substr(0, 80);
    }
}

TEST_F(ServeUnderLoad, IdleConnectionsDoNotAddThreadsBeyondTheCap) {
    start({"--test-max-connections", "8", "--test-receive-timeout-ms", "300"});
    RawConnection warm(m_port);  // starts the program's own threads of a first call
    warm.send(whole_call());
    ASSERT_TRUE(warm.read_to_close(std::chrono::milliseconds(3000)));
    // Taken after a first full call, so threads the program starts only once are not counted
    // against the idle connections.
    const int before = thread_count(m_pid);

    std::vector<std::unique_ptr<RawConnection>> idle;
    for (int i = 0; i < 40; ++i) idle.push_back(std::make_unique<RawConnection>(m_port));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // Forty connections are open but at most eight may have a thread each; the pause before gives
    // the host time to take in as many as it will.
    EXPECT_LE(thread_count(m_pid), before + 8);

    // The call behind them is answered once the idle ones have been dropped.
    RawConnection later(m_port);
    // With eight served at a time and each dropped after 300 ms, forty idle ones clear in five
    // rounds, about 1.5 s; the limit of 10 s leaves room for a slow machine.
    later.send(whole_call());
    const auto answer = later.read_to_close(std::chrono::milliseconds(10000));
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->starts_with("HTTP/1.1 200 OK\r\n")) << *answer;
}

TEST_F(ServeUnderLoad, AcceptWaitsWhenOutOfDescriptors) {
    start({"--test-receive-timeout-ms", "3000"});
    // One descriptor to spare, then more connections than that.
    const auto open_fds = std::distance(std::filesystem::directory_iterator("/proc/" + std::to_string(m_pid) + "/fd"),
                                        std::filesystem::directory_iterator());
    // With 12 descriptors open the limit becomes 13, leaving one. The listing is read by the
    // test's process, so its own directory descriptor is not in the count.
    const rlimit low{static_cast<rlim_t>(open_fds + 1), static_cast<rlim_t>(open_fds + 1)};
    ASSERT_EQ(::prlimit(m_pid, RLIMIT_NOFILE, &low, nullptr), 0);
    std::vector<std::unique_ptr<RawConnection>> idle;
    for (int i = 0; i < 10; ++i) idle.push_back(std::make_unique<RawConnection>(m_port));

    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // The first 300 ms let the program run into its limit. A loop retrying accept without a pause
    // would then burn close to 1000 ms of processor time in the second measured. The idle
    // connections last through it, as their time-out is 3000 ms.
    const auto cpu_before = cpu_time(m_pid);
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    EXPECT_LT(cpu_time(m_pid) - cpu_before, std::chrono::milliseconds(200)) << "the accept loop spins";

    // Once the idle ones are gone, calls are answered again.
    idle.clear();
    RawConnection later(m_port);
    later.send(whole_call());
    const auto answer = later.read_to_close(std::chrono::milliseconds(5000));
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->starts_with("HTTP/1.1 200 OK\r\n")) << *answer;
}

// Each stuck call holds one of the host's connections, hence the raised cap.
TEST_F(ServeUnderLoad, StalledServerHoldsOnlyItsOwnCallsUntilDisconnect) {
    start({"--test-max-connections", "400"});
    test::StalledRedis redis;
    const auto profile = [](const std::string& id, const std::string& kind, const std::string& fields) {
        // The text in fields is pasted raw behind the password, so it must begin with a comma and
        // form valid JSON, such as ,"port":6379.
        return R"({"config":{"id":")" + id + R"(","name":"n","driver":")" + kind +
               R"(","host":"127.0.0.1","username":"","password":"")" + fields + "}}";
    };
    ASSERT_EQ(post("/ipc/connect", profile("stalled", "redis", ",\"port\":" + std::to_string(redis.port())), m_token)
                  .result_int(),
              200);
    // The process id in the name keeps test runs side by side from sharing a database file.
    const auto file = std::filesystem::temp_directory_path() / ("qdb-serve-" + std::to_string(::getpid()) + ".db");
    ASSERT_EQ(post("/ipc/connect", profile("healthy", "sqlite", R"(,"port":0,"filePath":")" + file.string() + "\""),
                   m_token)
                  .result_int(),
              200);

    std::vector<std::unique_ptr<RawConnection>> stuck;
    // BLPOP with a time-out of 0 waits without limit, so such a call ends only when its connection
    // does.
    const std::string call = R"({"connectionId":"stalled","query":"BLPOP k 0"})";
    for (int i = 0; i < 300; ++i) {
        stuck.push_back(std::make_unique<RawConnection>(m_port));
        ASSERT_TRUE(stuck.back()->send("POST /ipc/execute_query HTTP/1.1\r\nHost: 127.0.0.1:" + m_port +
                                       "\r\nX-Quenfeldb-Token: " + m_token + "\r\nContent-Length: " +
                                       std::to_string(call.size()) + "\r\nConnection: close\r\n\r\n" + call));
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Polls rather than sleeping a fixed time. Of the 300 calls only eight reach the server, the
    // most one connection has running at once; the others wait their turn in the program.
    while (redis.stalled() < 8 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(redis.stalled(), 8);

    // The host is still taking the 300 requests in; once it has, another connection answers at once.
    EXPECT_EQ(post("/ipc/is_packaged_msix", "{}", m_token).result_int(), 200);
    const auto asked = std::chrono::steady_clock::now();
    // Asked for a different connection, so the time taken shows whether the stuck calls hold back
    // anyone but themselves.
    auto columns = post("/ipc/list_columns", R"({"connectionId":"healthy","database":"main","table":"t"})", m_token);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked);
    std::cout << "another connection answered in " << took.count() << " ms beside 300 stuck calls\n";
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    EXPECT_LT(took, std::chrono::seconds(3));  // each new thread costs the sanitizer far more
#else
    EXPECT_LT(took, std::chrono::seconds(1));
#endif
    EXPECT_EQ(columns.result_int(), 200) << columns.body();
    EXPECT_EQ(redis.stalled(), 8);  // the others wait without a worker

    // The disconnect must get through although its connection has eight calls running and many
    // more waiting, and it must release them all.
    auto closed = post("/ipc/disconnect", R"({"connectionId":"stalled"})", m_token);
    EXPECT_EQ(closed.result_int(), 200);
    // A call the host had not yet handed on when disconnect came finds no connection.
    for (auto& connection : stuck) {
        // Every stuck call needs an answer, not just a closed socket: an empty text matches
        // neither message and fails.
        const auto answer = connection->read_to_close(std::chrono::milliseconds(5000));
        ASSERT_TRUE(answer) << "a stuck call was not answered";
        EXPECT_TRUE(answer->find("Database error: The connection was closed by disconnect") != std::string::npos ||
                    answer->find("Connection not found: stalled") != std::string::npos)
            << *answer;
    }
    const auto drained = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // The sockets may close a little after the answers arrive, so the count is given up to 5 s to
    // reach nine.
    while (redis.closed() < 9 && std::chrono::steady_clock::now() < drained)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(redis.closed(), 9);  // connect's own and the eight stuck calls': none is left open
    std::filesystem::remove(file);
}

// Forty connections to a server that answers their set-up and then never
// again, eight calls stuck on each, through the host's default limits: each
// stuck call holds one of the host's connections, yet another connection's
// call, an unknown command and disconnect answer at once.
TEST_F(ServeUnderLoad, ManyStalledConnectionsHoldOnlyTheirOwnCalls) {
    start({});
    test::StalledRedis redis;
    const int at_start = thread_count(m_pid);
    constexpr int kConnections = 40;
    constexpr int kPerConnection = 8;
    const auto id = [](int i) { return "stalled" + std::to_string(i); };
    const auto profile = [](const std::string& name, const std::string& kind, const std::string& fields) {
        return R"({"config":{"id":")" + name + R"(","name":"n","driver":")" + kind +
               R"(","host":"127.0.0.1","username":"","password":"")" + fields + "}}";
    };
    for (int i = 0; i < kConnections; ++i)
        ASSERT_EQ(post("/ipc/connect", profile(id(i), "redis", ",\"port\":" + std::to_string(redis.port())), m_token)
                      .result_int(),
                  200);
    ASSERT_EQ(post("/ipc/connect", profile("healthy", "sqlite", R"(,"port":0,"filePath":":memory:")"), m_token)
                  .result_int(),
              200);

    std::vector<std::vector<std::unique_ptr<RawConnection>>> stuck(kConnections);
    for (int i = 0; i < kConnections; ++i)
        for (int j = 0; j < kPerConnection; ++j) {
            // Each connection gets exactly the eight calls it can run at once, so here all of them
            // reach the server and none waits.
            const std::string call = R"({"connectionId":")" + id(i) + R"(","query":"BLPOP k 0"})";
            stuck[i].push_back(std::make_unique<RawConnection>(m_port));
            ASSERT_TRUE(stuck[i].back()->send("POST /ipc/execute_query HTTP/1.1\r\nHost: 127.0.0.1:" + m_port +
                                              "\r\nX-Quenfeldb-Token: " + m_token + "\r\nContent-Length: " +
                                              std::to_string(call.size()) + "\r\nConnection: close\r\n\r\n" + call));
        }
    const int total = kConnections * kPerConnection;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (redis.stalled() < total && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // 40 * 8 = 320 calls must all be stuck before anything is timed; otherwise the cases would run
    // beside a lighter load than they claim.
    ASSERT_EQ(redis.stalled(), total);
    const int during = thread_count(m_pid);

    struct Case {
        const char* what;
        const char* command;
        std::string body;
        unsigned status;
    };
    // Disconnect is for connection 0, whose stuck calls are read right after the loop; the other
    // connections stay stuck while all three cases run.
    const std::vector<Case> cases = {
        {"another connection's call", "list_columns", R"({"connectionId":"healthy","database":"main","table":"t"})",
         200},
        {"an unknown command", "no_such_command", "{}", 400},
        {"disconnect", "disconnect", R"({"connectionId":")" + id(0) + R"("})", 200},
    };
    for (const Case& c : cases) {
        RawConnection conn(m_port);
        const auto asked = std::chrono::steady_clock::now();
        ASSERT_TRUE(conn.send("POST /ipc/" + std::string(c.command) + " HTTP/1.1\r\nHost: 127.0.0.1:" + m_port +
                              "\r\nX-Quenfeldb-Token: " + m_token + "\r\nContent-Length: " +
                              std::to_string(c.body.size()) + "\r\nConnection: close\r\n\r\n" + c.body));
        const auto answer = conn.read_to_close(std::chrono::milliseconds(2000));
        ASSERT_TRUE(answer) << c.what << ": no answer within 2 s";
        EXPECT_TRUE(answer->starts_with("HTTP/1.1 " + std::to_string(c.status))) << c.what << ": " << *answer;
        std::cout << c.what << " answered in "
                  << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked)
                         .count()
                  << " ms beside " << total << " stuck calls\n";
    }
    // All these calls had reached the server before disconnect, so only the message about the
    // closed connection is accepted here.
    for (auto& connection : stuck[0]) {
        const auto answer = connection->read_to_close(std::chrono::milliseconds(2000));
        ASSERT_TRUE(answer) << "disconnect left a call stuck";
        EXPECT_NE(answer->find("Database error: The connection was closed by disconnect"), std::string::npos)
            << *answer;
    }
    // Starts at 1 because connection 0 was closed by the disconnect case. All are disconnected
    // before any answers are read.
    for (int i = 1; i < kConnections; ++i)
        EXPECT_EQ(post("/ipc/disconnect", R"({"connectionId":")" + id(i) + R"("})", m_token).result_int(), 200);
    for (int i = 1; i < kConnections; ++i)
        for (auto& connection : stuck[i]) ASSERT_TRUE(connection->read_to_close(std::chrono::milliseconds(5000)));
    // A host thread and a worker per stuck call, beside the idle workers that
    // read the bodies (counted exactly by the in-process test).
    std::cout << "program threads: " << at_start << " at start, " << during << " with " << total
              << " stuck calls\n";
}

// How the program ended within `limit` of now: its wait status, or nothing
// when it was still running (it is then killed).
std::optional<int> wait_for_end(pid_t pid, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (std::chrono::steady_clock::now() < end) {
        // WNOHANG returns 0 while the program runs and its id once it has ended. Either way out of
        // this function the process has been reaped, so the caller must set m_pid to 0, or
        // TearDown would signal an id the system may have given to another process.
        if (::waitpid(pid, &status, WNOHANG) == pid) return status;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return std::nullopt;
}

// Calls stuck on a server are not waited for: the host's stop signal ends
// the program at once, and it ends by itself (status 0), not by the signal.
TEST_F(ServeUnderLoad, StopSignalEndsTheProgramBesideStuckCalls) {
    for (const int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(::strsignal(signal));
        // A second program in the same test; the round before has waited for its own and cleared
        // m_pid.
        start({});
        test::StalledRedis redis;
        const std::string connect = R"({"config":{"id":"stalled","name":"n","driver":"redis","host":"127.0.0.1",)"
                                    R"("username":"","password":"","port":)" +
                                    std::to_string(redis.port()) + "}}";
        ASSERT_EQ(post("/ipc/connect", connect, m_token).result_int(), 200);
        std::vector<std::unique_ptr<RawConnection>> stuck;
        const std::string call = R"({"connectionId":"stalled","query":"BLPOP k 0"})";
        for (int i = 0; i < 8; ++i) {
            stuck.push_back(std::make_unique<RawConnection>(m_port));
            ASSERT_TRUE(stuck.back()->send("POST /ipc/execute_query HTTP/1.1\r\nHost: 127.0.0.1:" + m_port +
                                           "\r\nX-Quenfeldb-Token: " + m_token + "\r\nContent-Length: " +
                                           std::to_string(call.size()) + "\r\n\r\n" + call));
        }
        // The signal must meet calls that are really stuck, or a quick end would prove nothing.
        ASSERT_TRUE(redis.wait_for_stalled(8));

        const auto signalled = std::chrono::steady_clock::now();
        ::kill(m_pid, signal);
        const auto status = wait_for_end(m_pid, std::chrono::seconds(5));
        const auto took = std::chrono::steady_clock::now() - signalled;
        // Cleared before the assertions, since a failing one returns at once and TearDown runs
        // next.
        m_pid = 0;
        ASSERT_TRUE(status) << "still running 5 s after the signal";
        std::cout << "ended " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                  << " ms after the signal, 8 calls stuck\n";
        EXPECT_LT(took, std::chrono::seconds(2));
        // WIFEXITED tells an end by the program's own exit from one by the signal, which would
        // leave no exit status.
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "wait status " << *status;
    }
}

// A file the program has begun to write when it is told to stop is written
// whole before it ends; nothing is left beside it.
TEST_F(ServeUnderLoad, StopSignalLetsAWriteInProgressFinish) {
    start({});
    const auto folder = std::filesystem::temp_directory_path() / ("qdb-stop-" + std::to_string(::getpid()));
    std::filesystem::remove_all(folder);
    std::filesystem::create_directory(folder);
    // The watch is in place before the request is sent, so the creation of the file cannot be
    // missed.
    const int watch = ::inotify_init1(IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, folder.c_str(), IN_CREATE), 0);

    // 64 MiB makes the write last long enough for the signal to arrive while it is going on.
    const std::string content(64 * 1024 * 1024, 'x');
    const auto target = folder / "export.csv";
    const std::string body = Json{{"path", target.string()}, {"content", content}}.dump();
    RawConnection conn(m_port);
    // Sending blocks whenever the socket buffers are full, so it has a thread of its own while
    // this one waits for the file to appear.
    std::thread sender([&] {
        conn.send("POST /ipc/write_file HTTP/1.1\r\nHost: 127.0.0.1:" + m_port + "\r\nX-Quenfeldb-Token: " +
                  m_token + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    });
    // The temporary file beside the target: the write has begun. Reading and
    // checking 64 MiB of arguments takes a while in a sanitizer build on a busy machine.
    pollfd created{watch, POLLIN, 0};
    const bool begun = ::poll(&created, 1, 120'000) == 1;
    // The signal goes out straight after the first file appears in the folder, before anything
    // else can delay it.
    if (begun) ::kill(m_pid, SIGTERM);
    // Joined before the first assertion that could return early, as a thread still running when
    // its object is destroyed ends the test program.
    sender.join();
    ::close(watch);
    ASSERT_TRUE(begun) << "the write never began";
    const auto status = wait_for_end(m_pid, std::chrono::seconds(60));
    m_pid = 0;
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "wait status " << *status;
    std::error_code ec;
    // With an error code a file that does not exist fails the comparison and shows the reason,
    // where the other form would throw.
    EXPECT_EQ(std::filesystem::file_size(target, ec), content.size()) << ec.message();
    // Exactly one entry, the export itself: the temporary file seen at the start must be gone.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), std::filesystem::directory_iterator()), 1);
    std::filesystem::remove_all(folder);
}

// Builds a whole request. With close set to false the server keeps the connection open, so the
// answer must be read with read_answer, which goes by its length.
std::string ipc_request(const std::string& port, const std::string& token, const std::string& command,
                        const std::string& body, bool close = true) {
    return "POST /ipc/" + command + " HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\nX-Quenfeldb-Token: " + token +
           "\r\nContent-Length: " + std::to_string(body.size()) + (close ? "\r\nConnection: close" : "") +
           "\r\n\r\n" + body;
}

// Out of threads (a ceiling of the test's own: --test-max-threads) with calls
// stuck on a server, every call is still answered at once: a connection the
// host has no thread for with 503, a call no worker can take with the error
// saying so. A write_file sent then is refused before it begins or finished,
// so the stop signal still ends the program within seconds.
TEST_F(ServeUnderLoad, OutOfThreadsEveryCallIsAnsweredAndTheStopSignalEnds) {
    constexpr int kThreadCeiling = 40;
    // Four connections so that the program runs out of threads first: at eight running calls each
    // they allow 32 stuck calls, and at two threads a call that would take 64, more than the
    // ceiling of 40.
    constexpr int kStalledConnections = 4;
    // The long receive time-out keeps connections that are opened early and used late from being
    // dropped in between.
    start({"--test-max-threads", std::to_string(kThreadCeiling), "--test-receive-timeout-ms", "60000"});
    test::StalledRedis redis;
    const auto profile = [](const std::string& id, const std::string& kind, const std::string& fields) {
        return R"({"config":{"id":")" + id + R"(","name":"n","driver":")" + kind +
               R"(","host":"127.0.0.1","username":"","password":"")" + fields + "}}";
    };
    const auto stalled = [](int i) { return "stalled" + std::to_string(i); };
    for (int i = 0; i < kStalledConnections; ++i)
        ASSERT_EQ(post("/ipc/connect", profile(stalled(i), "redis", ",\"port\":" + std::to_string(redis.port())),
                       m_token)
                      .result_int(),
                  200);
    ASSERT_EQ(post("/ipc/connect", profile("healthy", "sqlite", R"(,"port":0,"filePath":":memory:")"), m_token)
                  .result_int(),
              200);
    // The delimiter j is needed because the SQL ends in a parenthesis followed by a quote, which
    // would close a plain raw string too early. The table is the one the page request reads later.
    ASSERT_EQ(post("/ipc/execute_query", R"j({"connectionId":"healthy","query":"CREATE TABLE t (a INTEGER)"})j",
                   m_token)
                  .result_int(),
              200);
    // Opened while threads are left, as a browser keeps its connections: the
    // host has a thread for each of them, and keeps it for the next request.
    RawConnection page(m_port), write(m_port);
    // Gives the host time to accept both connections and put a thread on each before the stuck
    // calls use the threads up.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    // Errors travel as a JSON string, so the expected body is the text encoded the same way,
    // quotes included.
    const std::string refused = dump_json(Json("Database error: " + std::string(kNoThreadText)));
    // Splits at the first line end and at the blank line; text without a blank line gives an empty
    // body.
    const auto status_and_body = [](const std::string& answer) {
        const auto body = answer.find("\r\n\r\n");
        return std::make_pair(answer.substr(0, answer.find("\r\n")),
                              body == std::string::npos ? "" : answer.substr(body + 4));
    };
    const auto shown = [&](const std::optional<std::string>& answer) {
        if (!answer) return std::string("no answer");
        if (answer->empty()) return std::string("closed without an answer");
        const auto [status, body] = status_and_body(*answer);
        return status + ", " + body;
    };

    // Stuck calls until one is not: each holds a host thread and a worker.
    std::vector<std::unique_ptr<RawConnection>> stuck;
    // The outer optional says whether a call was refused yet, the inner one whether that call got
    // anything before its limit.
    std::optional<std::optional<std::string>> first_refusal;
    for (int i = 0; i < 4 * kThreadCeiling && !first_refusal; ++i) {
        const int before = redis.stalled();
        stuck.push_back(std::make_unique<RawConnection>(m_port));
        ASSERT_TRUE(stuck.back()->send(ipc_request(
            m_port, m_token, "execute_query",
            R"({"connectionId":")" + stalled(i % kStalledConnections) + R"(","query":"BLPOP k 0"})")));
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (redis.stalled() == before && !stuck.back()->readable(std::chrono::milliseconds(10)) &&
               std::chrono::steady_clock::now() < until) {
        }
        if (redis.stalled() == before) {
            // Readable at the answer's first bytes; the close comes after the
            // whole answer, later on a loaded machine.
            first_refusal = stuck.back()->read_to_close(std::chrono::seconds(5));
            stuck.pop_back();  // closed once read, as a browser does
        }
    }
    ASSERT_TRUE(first_refusal) << "never out of threads";
    std::cout << redis.stalled() << " calls stuck, the next: " << shown(*first_refusal) << "\n";
    EXPECT_TRUE(*first_refusal) << "a call got no answer within 5 s";
    const auto [first_status, first_body] = status_and_body(first_refusal->value_or(""));
    // Either thread can be the one lacking: with a host thread but no worker the call itself fails
    // with 400, without a host thread the connection is turned away with 503. The text is the same
    // for both.
    EXPECT_TRUE(first_status == "HTTP/1.1 400 Bad Request" || first_status == "HTTP/1.1 503 Service Unavailable")
        << first_status;
    EXPECT_EQ(first_body, refused);

    // A connection the host has no thread for is answered, not dropped. (The
    // thread of a call answered like the last one ends: its place is taken
    // first.)
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::vector<std::unique_ptr<RawConnection>> idle;
    std::optional<std::string> turned_away;
    // Connections that send nothing use up the host threads still free. One that has a thread
    // stays silent, as its time-out is 60 s, so one that becomes readable within 300 ms has been
    // turned away.
    for (int i = 0; i < kThreadCeiling && !turned_away; ++i) {
        idle.push_back(std::make_unique<RawConnection>(m_port));
        if (idle.back()->readable(std::chrono::milliseconds(300)))
            turned_away = idle.back()->read_to_close(std::chrono::milliseconds(2000));
    }
    EXPECT_TRUE(turned_away) << "every connection got a thread";
    std::cout << "a connection without a thread: " << shown(turned_away) << "\n";
    const auto [away_status, away_body] = status_and_body(turned_away.value_or(""));
    EXPECT_EQ(away_status, "HTTP/1.1 503 Service Unavailable");
    EXPECT_EQ(away_body, refused);

    // A page of the healthy connection, over a connection the host serves,
    // finds no worker: its answer says so at once.
    const auto asked = std::chrono::steady_clock::now();
    ASSERT_TRUE(page.send(ipc_request(m_port, m_token, "get_rows",
                                      R"({"connectionId":"healthy","database":"main","table":"t","limit":100,)"
                                      R"("offset":0})",
                                      false)));
    const auto page_answer = page.read_answer(std::chrono::milliseconds(2000));
    EXPECT_TRUE(page_answer) << "the page got no answer within 2 s";
    std::cout << "the page was answered in "
              << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked).count()
              << " ms: " << shown(page_answer) << "\n";
    // The connection has its host thread, so the refusal comes from the call: 400, not 503.
    EXPECT_EQ(status_and_body(page_answer.value_or("")),
              std::make_pair(std::string("HTTP/1.1 400 Bad Request"), refused));

    // A file write, then the stop signal.
    const auto folder = std::filesystem::temp_directory_path() / ("qdb-threads-" + std::to_string(::getpid()));
    std::filesystem::remove_all(folder);
    std::filesystem::create_directory(folder);
    const auto target = folder / "export.csv";
    const std::string content(64 * 1024, 'x');
    ASSERT_TRUE(write.send(ipc_request(m_port, m_token, "write_file",
                                       Json{{"path", target.string()}, {"content", content}}.dump(), false)));
    // Its answer, if one comes before the signal (before the mend, none ever did).
    auto write_answer = write.read_answer(std::chrono::milliseconds(5000));
    const auto signalled = std::chrono::steady_clock::now();
    ::kill(m_pid, SIGTERM);
    const auto status = wait_for_end(m_pid, std::chrono::seconds(5));
    m_pid = 0;
    ASSERT_TRUE(status) << "still running 5 s after the signal";
    // Only when no answer came before the signal. Data the program sent before it ended can still
    // be read from this socket afterwards.
    if (!write_answer) write_answer = write.read_to_close(std::chrono::milliseconds(1000));
    std::cout << "ended "
              << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - signalled)
                     .count()
              << " ms after the signal; the write: " << shown(write_answer) << "\n";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "wait status " << *status;
    ASSERT_TRUE(write_answer);
    const auto [write_status, write_body] = status_and_body(*write_answer);
    std::error_code ec;
    // Both outcomes are accepted, as a worker may have become free by then, but the answer must
    // match the disk: success means the complete file, refusal means no file at all.
    if (write_status == "HTTP/1.1 200 OK") {
        EXPECT_EQ(write_body, "null");
        EXPECT_EQ(std::filesystem::file_size(target, ec), content.size()) << ec.message();
    } else {
        EXPECT_EQ(write_body, refused) << *write_answer;
        EXPECT_FALSE(std::filesystem::exists(target));
    }
    // Nothing half-written is left beside it.
    EXPECT_LE(std::distance(std::filesystem::directory_iterator(folder), std::filesystem::directory_iterator()), 1);
    std::filesystem::remove_all(folder);
}

// A call holds several descriptors; the program takes what the hard limit allows.
TEST_F(ServeUnderLoad, OpenFileLimitIsRaisedToTheHardOne) {
    // Kept to restore the test's own limit once the program has been started.
    rlimit own{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
    if (own.rlim_max < 1024) GTEST_SKIP() << "hard limit " << own.rlim_max;
    rlimit low = own;
    // Only the soft limit is lowered. The spawned program inherits it, and the untouched hard
    // limit lets both the program and this test raise it again.
    low.rlim_cur = 512;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    start({});
    ::setrlimit(RLIMIT_NOFILE, &own);
    rlimit program{};
    // A null new limit makes prlimit read the other process's values without changing them.
    ASSERT_EQ(::prlimit(m_pid, RLIMIT_NOFILE, nullptr, &program), 0);
    EXPECT_EQ(program.rlim_cur, own.rlim_max);
    EXPECT_EQ(program.rlim_max, own.rlim_max);
}

TEST(ServeOptions, LoadLimitsNeedServeAndAPositiveNumber) {
    // Two of these give a limit without --serve; the others give zero, a negative number or a
    // word. Each must be refused with status 2 before any server starts, as system waits for the
    // program to end.
    for (const char* args : {"--test-max-connections 4", "--serve --test-max-connections 0",
                             "--serve --test-receive-timeout-ms x", "--serve --test-receive-timeout-ms -5",
                             "--test-max-threads 40", "--serve --test-max-threads 0"}) {
        const std::string command = std::string(QDB_BINARY) + " " + args + " 2>/dev/null";
        const int status = std::system(command.c_str());
        EXPECT_EQ(WEXITSTATUS(status), 2) << args;
    }
}

// Output and exit status of the program run with the given arguments.
std::pair<std::string, int> run_program(const std::string& args) {
    // Standard error is thrown away, so the returned text is what went to standard output alone.
    const std::string command = std::string(QDB_BINARY) + " " + args + " 2>/dev/null";
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    // -1 marks a shell that could not be started and cannot be mistaken for an exit status, which
    // lies between 0 and 255.
    if (!pipe) return {"", -1};
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
    const int status = ::pclose(pipe);
    return {out, WEXITSTATUS(status)};
}

TEST(ProgramOptions, HelpAndVersionPrintAndEnd) {
    const auto [version, version_status] = run_program("--version");
    EXPECT_EQ(version, std::string("quenfeldb ") + QDB_VERSION + "\n");
    EXPECT_EQ(version_status, 0);
    // Help wins over --serve: the program prints and ends, where a started server would keep the
    // pipe open and the test waiting.
    const auto [help, help_status] = run_program("--serve --help");
    EXPECT_TRUE(help.starts_with("usage: quenfeldb [--serve [--port N]]\n")) << help;
    EXPECT_NE(help.find("--port N"), std::string::npos) << help;
    EXPECT_EQ(help_status, 0);
    const auto [unknown, unknown_status] = run_program("--versions");
    // Nothing on standard output, so a script reading it never takes an error message for a
    // version.
    EXPECT_EQ(unknown, "");
    EXPECT_EQ(unknown_status, 2);
}

// A start prints only what the program says. The client libraries are
// loaded at every start; libmongoc's counters fall back to plain memory when
// their shared segment cannot be made, as when a stale one holds the name.
TEST(ProgramOptions, StartPrintsNothingOfTheLibrariesOnStandardError) {
    int err[2];
    ASSERT_EQ(::pipe(err), 0);
    // A plain fork, because the child must create a file named after its own process id before it
    // becomes the program; exec keeps that id.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        char segment[64];
        std::snprintf(segment, sizeof segment, "/dev/shm/mongoc-%d", static_cast<int>(::getpid()));
        ::close(::open(segment, O_CREAT | O_WRONLY, 0600));
        ::dup2(err[1], 2);
        // The help text goes to /dev/null; only standard error is under test.
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        char* const args[] = {const_cast<char*>(QDB_BINARY), const_cast<char*>("--help"), nullptr};
        ::execv(QDB_BINARY, args);
        ::_exit(127);
    }
    ::close(err[1]);
    std::string printed;
    char buffer[512];
    // Reads until the last copy of the write end is closed, which is when the child ends; the
    // parent closed its own copy just before, or this loop would not finish.
    for (ssize_t n; (n = ::read(err[0], buffer, sizeof buffer)) > 0;) printed.append(buffer, static_cast<std::size_t>(n));
    ::close(err[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    std::error_code ignored;
    // Removes the stale segment if it is still there; the error code keeps an already removed file
    // from throwing.
    std::filesystem::remove("/dev/shm/mongoc-" + std::to_string(child), ignored);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(printed, "");
}

TEST(PercentDecode, Cases) {
    // %3A stands for a colon and %7C for a vertical bar. An escape cut short or with digits that
    // are not hexadecimal gives no result at all, rather than being passed through.
    EXPECT_EQ(percent_decode("plugin%3Astore%7Cload"), "plugin:store|load");
    EXPECT_EQ(percent_decode("a%2"), std::nullopt);
    EXPECT_EQ(percent_decode("a%zz"), std::nullopt);
    EXPECT_NE(make_token(), make_token());
    // A character from an alphabet of 64 carries 6 bits: 22 characters give 132 bits and pass, 21
    // give 126 and fail.
    EXPECT_GE(make_token().size() * 6, 128u);
}

}  // namespace
}  // namespace qdb
