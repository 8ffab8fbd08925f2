// The shell's services through the real program's loopback host: settings
// files, the permission table, dialogs and the updater answered through the
// test-only options, the event channel and restart.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "db/json.hpp"
#include "http_fixture.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace http = boost::beast::http;
using qdb::Json;
using tcp = boost::asio::ip::tcp;

// A file that can't be opened reads as an empty string, so a comparison fails instead of throwing.
std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::string base64_file(const fs::path& path) {
    // -w0 turns off line wrapping, since the result has to be a single line to serve as an option
    // value and as a JSON string.
    const std::string command = "base64 -w0 " + path.string();
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[512];
        while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
        ::pclose(pipe);
    }
    return out;
}

// Runs the real program as a child process for each test. A test calls start() once, which leaves
// the port and token in the fields, and then uses request() or call(); both depend on those two
// values.
class ServeShell : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the final name into this buffer, so it has to be a writable array.
        char pattern[] = "/tmp/qdb-serve-shell-XXXXXX";
        m_dir = ::mkdtemp(pattern);
    }
    void TearDown() override {
        // The child is waited for before its folder is removed, so it can't write there during the
        // removal. A pid of 0 means that no child was started.
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            ::waitpid(m_pid, nullptr, 0);
        }
        if (m_out) std::fclose(m_out);
        fs::remove_all(m_dir);
    }

    // Starts the program on a port of its own choosing, with stdout going into a pipe, and returns
    // once the address line has been read.
    void start(std::vector<std::string> extra) {
        std::vector<std::string> args = {QDB_BINARY, "--serve", "--port", "0"};
        args.insert(args.end(), extra.begin(), extra.end());
        // These pointers refer to the strings in args, so args must not change between here and
        // the spawn; the same holds for env and env_text.
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        // Settings go to the scratch folder, and the bus address leads nowhere, so the child can't
        // reach the user's keyring. Inherited values of both variables are left out below, because
        // with duplicates it would be unclear which one the child reads.
        std::vector<std::string> env_text = {"XDG_CONFIG_HOME=" + (m_dir / "config").string(),
                                             "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent"};
        for (char** e = environ; *e; ++e)
            if (!std::string_view(*e).starts_with("XDG_CONFIG_HOME=") &&
                !std::string_view(*e).starts_with("DBUS_SESSION_BUS_ADDRESS="))
                env_text.emplace_back(*e);
        std::vector<char*> env;
        for (auto& e : env_text) env.push_back(e.data());
        env.push_back(nullptr);
        int out[2];
        ASSERT_EQ(::pipe(out), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The child's stdout becomes the pipe's write end. The parent closes its own copy after
        // the spawn, so that a child that exits early gives end of file instead of a read that
        // waits forever.
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        ASSERT_EQ(posix_spawn(&m_pid, QDB_BINARY, &actions, nullptr, argv.data(), env.data()), 0);
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        m_out = ::fdopen(out[0], "r");
        read_address();
    }

    // The first line of (each start of) the program: its address and token.
    void read_address() {
        char line[512] = {};
        ASSERT_NE(std::fgets(line, sizeof line, m_out), nullptr);
        // The matches point into the line buffer, so the port and token are copied out as strings
        // before the function returns.
        std::cmatch m;
        ASSERT_TRUE(std::regex_search(line, m, std::regex(R"(^http://127\.0\.0\.1:(\d+)/\?token=([A-Za-z0-9_-]+)\n$)")))
            << line;
        m_port = m[1].str();
        m_token = m[2].str();
    }

    // Opens a new connection for each request and sends the current token with it. The throwing
    // forms of connect, write and read are used, so a server that goes away mid-request shows up
    // as an exception, which the restart test relies on.
    http::response<http::string_body> request(http::verb verb, const std::string& target, const std::string& body = "") {
        boost::asio::io_context io;
        tcp::socket socket(io);
        tcp::resolver resolver(io);
        boost::asio::connect(socket, resolver.resolve("127.0.0.1", m_port));
        http::request<http::string_body> req{verb, target, 11};
        req.set(http::field::host, "127.0.0.1:" + m_port);
        req.set("X-Quenfeldb-Token", m_token);
        req.body() = body;
        req.prepare_payload();
        http::write(socket, req);
        boost::beast::flat_buffer buffer;
        http::response<http::string_body> res;
        http::read(socket, buffer, res);
        return res;
    }

    // {ok, value} of one bridge call.
    std::pair<bool, Json> call(const std::string& command, const Json& args = Json::object()) {
        // Escapes the two separators of plugin command names: "plugin:store|load" becomes
        // "plugin%3Astore%7Cload".
        std::string encoded;
        for (char c : command) {
            if (c == ':') encoded += "%3A";
            else if (c == '|') encoded += "%7C";
            else encoded += c;
        }
        const auto res = request(http::verb::post, "/ipc/" + encoded, qdb::dump_json(args));
        // Failures carry JSON too, usually the error text as a string, so the body is parsed
        // whatever the status.
        return {res.result_int() == 200, Json::parse(res.body())};
    }

    fs::path m_dir;
    pid_t m_pid = 0;
    FILE* m_out = nullptr;
    std::string m_port, m_token;
};

TEST_F(ServeShell, PageStoreTableDialogsAndWindow) {
    // The option supplies the answer for file dialogs; the save dialog further down returns this
    // very path.
    start({"--test-dialog-answer", "/tmp/chosen.db"});
    const auto page = request(http::verb::get, "/");
    EXPECT_EQ(page.result_int(), 200);
    EXPECT_NE(std::string(page["Content-Security-Policy"]).find("script-src 'self' 'wasm-unsafe-eval'"), std::string::npos);

    const Json options = {{"autoSave", true}, {"defaults", {{"saved_connections", Json::array()}}}};
    const auto loaded = call("plugin:store|load", {{"path", "connections.json"}, {"options", options}});
    ASSERT_TRUE(loaded.first) << loaded.second;
    EXPECT_EQ(call("plugin:store|get", {{"rid", loaded.second}, {"key", "saved_connections"}}).second,
              Json::array({Json::array(), true}));
    EXPECT_TRUE(call("plugin:store|set", {{"rid", loaded.second}, {"key", "saved_connections"}, {"value", {1, 2}}}).first);
    // With autoSave on, set has written the file by the time it answers, so it can be read without
    // waiting.
    EXPECT_EQ(Json::parse(read(m_dir / "config" / "com.quenfel.quenfeldb" / "connections.json")),
              Json({{"saved_connections", {1, 2}}}));
    EXPECT_FALSE(call("plugin:store|load", {{"path", "../escape.json"}}).first);

    EXPECT_EQ(call("plugin:process|exit"), std::make_pair(false, Json("Command plugin:process|exit not allowed by ACL")));
    EXPECT_EQ(call("plugin:dialog|message"), std::make_pair(false, Json("Command plugin:dialog|message not allowed by ACL")));
    // Without a bar the name is an application command's, unknown here.
    EXPECT_EQ(call("plugin:process"), std::make_pair(false, Json("Command plugin:process not found")));
    EXPECT_EQ(call("plugin:dialog|save", {{"options", {{"defaultPath", "export.csv"}}}}), std::make_pair(true, Json("/tmp/chosen.db")));
    EXPECT_EQ(call("plugin:window|is_maximized", {{"label", "main"}}), std::make_pair(true, Json(false)));
    // The toggle succeeds but is_maximized stays false afterwards: in this mode the window
    // commands answer without changing any state.
    EXPECT_EQ(call("plugin:window|toggle_maximize", {{"label", "main"}}), std::make_pair(true, Json(nullptr)));
    EXPECT_EQ(call("plugin:window|is_maximized", {{"label", "main"}}), std::make_pair(true, Json(false)));
    EXPECT_EQ(call("plugin:app|version"), std::make_pair(true, Json("1.9.0")));
    // No Secret Service here: a clear failure, never "no entry".
    EXPECT_FALSE(call("load_secret", {{"id", "p1"}}).first);
}

TEST_F(ServeShell, DeepArgumentsAreRefusedForCommandsAndPlugins) {
    start({});
    // The target is sent as it stands, without going through call(), so it is already
    // percent-encoded.
    struct Case {
        std::string target;
        std::string head;  // members before the deep one
        std::string key;
    };
    const std::string row = R"("connectionId":"c1","database":"d","table":"t")";
    const std::vector<Case> cases = {
        {"/ipc/insert_row", row, "data"},
        {"/ipc/delete_row", row, "primaryKey"},
        {"/ipc/plugin%3Aevent%7Cemit", R"("event":"e")", "payload"},
        {"/ipc/plugin%3Astore%7Cload", R"("path":"deep.json")", "options"},
    };
    // About 200 KB of brackets, as a hostile page would send them.
    const std::size_t depth = 60000;
    for (const auto& c : cases) {
        // The body is put together as text, so the test never has to build or write out such a
        // deep JSON value itself.
        const std::string body =
            "{" + c.head + ",\"" + c.key + "\":" + std::string(depth, '[') + std::string(depth, ']') + "}";
        const auto res = request(http::verb::post, c.target, body);
        EXPECT_EQ(res.result_int(), 400) << c.target;
        EXPECT_EQ(Json::parse(res.body()), "Invalid input: Arguments are nested deeper than 512 levels") << c.target;
    }
    // The program is still there, and shallow arguments still reach the handlers.
    EXPECT_EQ(call("insert_row", Json::parse(R"({"connectionId":"c1","database":"d","table":"t","data":[[1]]})")),
              std::make_pair(false, Json("Connection not found: c1")));
    EXPECT_EQ(call("plugin:event|emit", {{"event", "e"}, {"payload", {{"a", {{"b", 1}}}}}}),
              std::make_pair(true, Json(nullptr)));
}

TEST_F(ServeShell, DialogsCancelWithoutAnAnswer) {
    start({});
    // A cancelled dialog is a success with null, not an error.
    EXPECT_EQ(call("plugin:dialog|open", {{"options", {{"multiple", false}}}}), std::make_pair(true, Json(nullptr)));
}

TEST_F(ServeShell, UpdatesThroughTheChannelAndRestarts) {
    const std::string d = m_dir.string();
    // The update is a small script and the installed program a plain file reading "old", so a
    // replacement shows up as a change of content.
    std::ofstream(m_dir / "package") << "#!/bin/sh\necho 2.0.0\n";
    std::ofstream(m_dir / "program") << "old";
    // Makes a key pair without a password and signs the package with it, so the updater has a
    // valid signature to check against the key it is given.
    ASSERT_EQ(std::system(("cd " + d + " && minisign -G -W -p key.pub -s key.sec >/dev/null && "
                                       "minisign -S -s key.sec -m package -x package.sig >/dev/null").c_str()),
              0);
    // The server has to exist before the manifest is written, because the package URL contains its
    // port.
    HttpFixture server;
    server.put("/pkg", read(m_dir / "package"));
    server.put("/quenfeldb/public/versions/latest.json",
               qdb::dump_json(Json{{"version", "2.0.0"},
                                   {"platforms", {{"linux-x86_64", {{"url", server.url("/pkg")},
                                                                    {"signature", base64_file(m_dir / "package.sig")}}}}}}));
    // Points the updater at the local manifest, the new public key and the scratch file, so the
    // install replaces that file and not the binary under test.
    start({"--test-updater-endpoint", server.url("/quenfeldb/public/versions/latest.json"), "--test-updater-pubkey",
           base64_file(m_dir / "key.pub"), "--test-install-path", (m_dir / "program").string()});

    const auto update = call("plugin:updater|check");
    ASSERT_TRUE(update.first) << update.second;
    EXPECT_EQ(update.second["version"], "2.0.0");
    EXPECT_EQ(update.second["currentVersion"], "1.9.0");
    // The rid ties the download to the update found by the check. 7 is a channel number picked
    // here, and the progress messages come back under it.
    const auto installed =
        call("plugin:updater|download_and_install", {{"rid", update.second["rid"]}, {"onEvent", {{"$channel", 7}}}});
    ASSERT_EQ(installed, std::make_pair(true, Json(nullptr)));
    EXPECT_EQ(read(m_dir / "program"), read(m_dir / "package"));

    const Json events = Json::parse(request(http::verb::get, "/events").body());
    // Started, at least one message in between, and Finished; the number in between is left open,
    // so only the first and last are compared.
    ASSERT_GE(events.size(), 3u) << events;
    EXPECT_EQ(events.front(), Json({{"channel", 7}, {"message", {{"event", "Started"}, {"data", {{"contentLength", read(m_dir / "package").size()}}}}}}));
    EXPECT_EQ(events.back()["message"], Json({{"event", "Finished"}}));

    // Restart runs the program anew: a fresh address line on the same output.
    const std::string old_token = m_token;
    try {
        request(http::verb::post, "/ipc/plugin%3Aprocess%7Crestart", "{}");
    } catch (const std::exception&) {
        // The old process is gone before it answers.
    }
    // Waits on the same pipe for the new address line and updates the port and token; without this
    // the next call would go to the old address.
    read_address();
    EXPECT_NE(m_token, old_token);
    EXPECT_EQ(call("plugin:app|version"), std::make_pair(true, Json("1.9.0")));
}

TEST(ServeShellOptions, TestOptionsNeedServe) {
    const std::string command = std::string(QDB_BINARY) + " --test-dialog-cancel 2>/dev/null";
    // system returns a wait status, from which WEXITSTATUS takes the exit code.
    const int status = std::system(command.c_str());
    EXPECT_EQ(WEXITSTATUS(status), 2);
}

}  // namespace
