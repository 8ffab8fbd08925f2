#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstdio>
#include <regex>

#include "app/serve.hpp"
#include "db/json.hpp"

extern char** environ;

namespace qdb {
namespace {

namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;

// The real program with --serve, as a browser or an end-to-end test meets it.
class ServeTest : public ::testing::Test {
protected:
    void SetUp() override {
        int out[2];
        ASSERT_EQ(::pipe(out), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        char* argv[] = {const_cast<char*>(QDB_BINARY), const_cast<char*>("--serve"),
                        const_cast<char*>("--port"), const_cast<char*>("0"), nullptr};
        ASSERT_EQ(posix_spawn(&m_pid, QDB_BINARY, &actions, nullptr, argv, environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        FILE* stream = ::fdopen(out[0], "r");
        char line[512] = {};
        ASSERT_NE(std::fgets(line, sizeof line, stream), nullptr);
        std::fclose(stream);
        std::cmatch m;
        ASSERT_TRUE(std::regex_search(line, m, std::regex(R"(^http://127\.0\.0\.1:(\d+)/\?token=([A-Za-z0-9_-]+)\n$)")))
            << line;
        m_port = m[1].str();
        m_token = m[2].str();
    }
    void TearDown() override {
        ::kill(m_pid, SIGTERM);
        ::waitpid(m_pid, nullptr, 0);
    }

    http::response<http::string_body> post(const std::string& target, const std::string& body,
                                           const std::string& token, const std::string& host = "") {
        boost::asio::io_context io;
        tcp::socket socket(io);
        tcp::resolver resolver(io);
        boost::asio::connect(socket, resolver.resolve("127.0.0.1", m_port));
        http::request<http::string_body> req{http::verb::post, target, 11};
        req.set(http::field::host, host.empty() ? "127.0.0.1:" + m_port : host);
        if (!token.empty()) req.set("X-Quenfeldb-Token", token);
        req.set(http::field::content_type, "application/json");
        req.body() = body;
        req.prepare_payload();
        http::write(socket, req);
        boost::beast::flat_buffer buffer;
        http::response<http::string_body> res;
        http::read(socket, buffer, res);
        return res;
    }

    pid_t m_pid = 0;
    std::string m_port;
    std::string m_token;
};

TEST_F(ServeTest, CallsAnswerLikeTheWindowBridge) {
    auto ok = post("/ipc/is_packaged_msix", "{}", m_token);
    EXPECT_EQ(ok.result_int(), 200);
    EXPECT_EQ(ok.body(), "false");
    EXPECT_TRUE(ok[http::field::access_control_allow_origin].empty());

    auto missing = post("/ipc/list_tables", R"({"connectionId":"c1","database":"d"})", m_token);
    EXPECT_EQ(missing.result_int(), 400);
    EXPECT_EQ(Json::parse(missing.body()), "Connection not found: c1");

    auto unknown = post("/ipc/list%5Ftables%20", "{}", m_token);
    EXPECT_EQ(Json::parse(unknown.body()), "Command list_tables  not found");

    auto bytes = post("/ipc/get_rows", "not json", m_token);
    EXPECT_EQ(bytes.result_int(), 400);
    EXPECT_EQ(Json::parse(bytes.body()),
              "invalid args `connectionId` for command `get_rows`: command get_rows expected a value "
              "for key connectionId but the IPC call used a bytes payload");
}

TEST_F(ServeTest, TokenAndHostAreChecked) {
    EXPECT_EQ(post("/ipc/is_packaged_msix", "{}", "").result_int(), 401);
    EXPECT_EQ(post("/ipc/is_packaged_msix", "{}", m_token + "x").result_int(), 401);
    EXPECT_EQ(post("/ipc/is_packaged_msix", "{}", m_token, "evil.example:" + m_port).result_int(), 403);
    EXPECT_EQ(post("/ipc/is_packaged_msix", "{}", m_token, "localhost:" + m_port).result_int(), 403);
}

TEST(PercentDecode, Cases) {
    EXPECT_EQ(percent_decode("plugin%3Astore%7Cload"), "plugin:store|load");
    EXPECT_EQ(percent_decode("a%2"), std::nullopt);
    EXPECT_EQ(percent_decode("a%zz"), std::nullopt);
    EXPECT_NE(make_token(), make_token());
    EXPECT_GE(make_token().size() * 6, 128u);
}

}  // namespace
}  // namespace qdb
