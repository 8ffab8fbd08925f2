// The page's calls under Xvfb through the real window, on the scheme's /ipc/
// road: answers as bytes (a large one included, both ways), a large answer
// handed over as texts when the page asks (and as bytes when its pieces are
// no texts, or it is small), answers given later from another thread,
// refusals with their texts, and calls from any origin but the page's own
// never reaching the bridge.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <thread>
#include <utility>

#include "shell/app_config.hpp"
#include "shell/plugin_host.hpp"
#include "shell/window.hpp"

namespace qdb::shell {
const AssetTable& ipc_fixture_assets();
}

namespace {

using qdb::Json;
using namespace qdb::shell;

// Escapes, multibyte text and integers beyond 2^53, about 100 bytes a row;
// narrow rows hold no character past U+00FF.
std::string large_answer(int rows = 400000, bool wide = true) {
    std::string text = "[";
    for (int i = 0; i < rows; ++i) {
        if (i) text += ',';
        text += "{\"id\":" + std::to_string(18446744073709551615ull - static_cast<unsigned>(i)) +
                ",\"text\":\"row " + std::to_string(i) + R"( \"q\" \\ \u2028 é)" +
                (wide ? " ✓ 😀" : "") + R"( </script>"})";
    }
    return text + "]";
}

// The same text in pieces as a large query result comes: growing sizes, an
// empty one first, cut at any byte or only between characters.
qdb::TextPieces in_pieces(const std::string& text, bool whole_characters) {
    qdb::TextPieces pieces{""};
    for (std::size_t at = 0, size = 1001; at < text.size(); size *= 3) {
        std::size_t end = std::min(at + size, text.size());
        while (whole_characters && end < text.size() && (static_cast<unsigned char>(text[end]) & 0xc0) == 0x80) ++end;
        pieces.push_back(text.substr(at, end - at));
        at = end;
    }
    return pieces;
}

struct Seen {
    std::optional<Json> report;
    std::vector<std::string> commands;
    std::vector<std::string> returned;
    std::optional<qdb::Reply> held;
    std::thread releaser;
    bool timed_out = false;
};

TEST(WindowCalls, TravelAsRequestsOnTheScheme) {
    if (!gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "no display (run under xvfb-run)";
    // The built-in policy; a sandboxed frame's 'self' is no origin, so its script is let in by scheme.
    std::string policy(kContentSecurityPolicy);
    policy.replace(policy.find("script-src 'self'"), 17, "script-src 'self' quenfeldb:");
    auto assets = std::make_shared<const AssetServer>(ipc_fixture_assets(), policy);
    PluginHost plugins;  // nothing provided: the permission table still answers
    DesktopWindow window;
    Seen seen;
    const std::string large = large_answer();
    const std::string cut = large_answer(20000);  // over the size that goes as texts
    // Narrow pieces first, then wide ones.
    const std::string narrow = large_answer(2000, false);
    const std::string mixed = narrow.substr(0, narrow.size() - 1) + "," + large.substr(1);

    auto call = [&](std::string command, const qdb::CallOrigin& origin, std::string body, qdb::Reply reply) {
        seen.commands.push_back(command);
        if (command == "fixture_hold") {
            seen.held = std::move(reply);
        } else if (command == "fixture_echo") {
            reply(true, qdb::ReplyValue::from_text(body));
        } else if (command == "fixture_large") {
            // The held call is answered from a thread of its own, on the first large call.
            if (seen.held) {
                seen.releaser = std::thread([held = *std::exchange(seen.held, std::nullopt)] {
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                    held(true, Json("held"));
                });
            }
            reply(true, qdb::ReplyValue::from_pieces(in_pieces(large, false)));
        } else if (command == "fixture_large_whole") {
            reply(true, qdb::ReplyValue::from_pieces(in_pieces(mixed, true)));
        } else if (command == "fixture_cut") {
            reply(true, qdb::ReplyValue::from_pieces(in_pieces(cut, false)));
        } else if (command == "fixture_return") {
            seen.returned.push_back(std::move(body));
            reply(true, Json(seen.returned.back().size()));
        } else if (command == "fixture_report") {
            seen.report = Json::parse(body);
            reply(true, nullptr);
            gtk_main_quit();
        } else if (command.starts_with("plugin:")) {
            qdb::CallArgs args = Json::parse(body);
            plugins.route(command, origin, args, reply);
        } else {
            reply(false, Json("Command " + command + " not found"));
        }
    };
    window.open(assets, call, [](int, int) {});
    g_timeout_add_seconds(60, [](gpointer data) -> gboolean {
        static_cast<Seen*>(data)->timed_out = true;
        gtk_main_quit();
        return G_SOURCE_REMOVE;
    }, &seen);
    gtk_main();
    if (seen.releaser.joinable()) seen.releaser.join();

    ASSERT_FALSE(seen.timed_out) << "the page never reported; calls seen: " << seen.commands.size();
    const Json& report = *seen.report;
    ASSERT_FALSE(report.contains("error")) << report;
    const auto answer = [](int status, const std::string& text) { return Json{{"status", status}, {"text", text}}; };
    EXPECT_EQ(report["echo"], answer(200, "{\"n\":18446744073709551615}"));
    EXPECT_EQ(report["large"]["status"], 200);
    // The page got every byte of the large answer and sent it back unchanged.
    EXPECT_EQ(report["returned"], answer(200, std::to_string(large.size())));
    ASSERT_EQ(seen.returned.size(), 2u);
    EXPECT_TRUE(seen.returned[0] == large) << "returned " << seen.returned[0].size() << " bytes of " << large.size();
    // As pieces: one a piece, the wide ones as bytes, the body empty, every character as it was.
    const auto whole = in_pieces(mixed, true);
    const auto pieces = std::count_if(whole.begin(), whole.end(), [](const std::string& p) { return !p.empty(); });
    const auto wide = std::count_if(whole.begin(), whole.end(),
                                    [](const std::string& p) { return p.find("✓") != std::string::npos; });
    ASSERT_GT(wide, 0);
    ASSERT_LT(wide, pieces);
    EXPECT_EQ(report["texts"], (Json{{"status", 200},
                                     {"via", "texts"},
                                     {"pieces", pieces},
                                     {"bytePieces", wide},
                                     {"bodyLength", 0}}));
    EXPECT_EQ(report["textsReturned"], answer(200, std::to_string(mixed.size())));
    EXPECT_TRUE(seen.returned[1] == mixed) << "returned " << seen.returned[1].size() << " bytes of " << mixed.size();
    // Pieces cut inside a character are no texts; a small answer is not worth it.
    EXPECT_EQ(report["cut"]["via"], "body");
    EXPECT_EQ(report["cut"]["bytes"], cut.size());
    EXPECT_EQ(report["small"], (Json{{"status", 200}, {"via", "body"}, {"text", "[1]"}}));
    EXPECT_EQ(report["held"], answer(200, "\"held\""));
    EXPECT_EQ(report["refused"], answer(400, "\"Command plugin:process|exit not allowed by ACL\""));
    EXPECT_EQ(report["malformed"], answer(400, "\"Malformed command name\""));
    EXPECT_EQ(report["plain"], answer(403, "Forbidden"));
    EXPECT_EQ(report["get"], answer(405, "Method Not Allowed"));
    // The sandboxed frame's calls were turned away before the bridge.
    EXPECT_EQ(report["probe"], Json::array({"cors failed", "no-cors opaque"}));
    EXPECT_EQ(std::count(seen.commands.begin(), seen.commands.end(), "fixture_probe"), 0);
}

}  // namespace
