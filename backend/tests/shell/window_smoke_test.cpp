// Opens the real window under Xvfb: the page comes from the embedded table
// through our scheme, calls through the bridge, gets its answers, and a
// screenshot of the screen is kept as a build artefact.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <filesystem>

#include "shell/app_config.hpp"
#include "shell/plugin_host.hpp"
#include "shell/window.hpp"

namespace qdb::shell {
const AssetTable& fixture_assets();
}

namespace {

using qdb::Json;
using namespace qdb::shell;

struct Seen {
    std::optional<Json> report;
    std::vector<std::pair<int, int>> sizes;
    std::vector<std::string> commands;
    bool timed_out = false;
};

void save_screenshot(const std::filesystem::path& file) {
    GdkWindow* root = gdk_get_default_root_window();
    const int width = gdk_window_get_width(root), height = gdk_window_get_height(root);
    GdkPixbuf* shot = gdk_pixbuf_get_from_window(root, 0, 0, width, height);
    ASSERT_NE(shot, nullptr);
    std::filesystem::create_directories(file.parent_path());
    GError* error = nullptr;
    EXPECT_TRUE(gdk_pixbuf_save(shot, file.c_str(), "png", &error, nullptr)) << (error ? error->message : "");
    if (error) g_error_free(error);
    g_object_unref(shot);
}

TEST(DesktopWindow, LoadsTheEmbeddedPageAndAnswersItsCalls) {
    if (!gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "no display (run under xvfb-run)";
    auto assets = std::make_shared<const AssetServer>(fixture_assets(), std::string(kContentSecurityPolicy));
    PluginHost plugins;  // nothing provided: the permission table still answers
    DesktopWindow window;
    Seen seen;

    auto call = [&](std::string command, const qdb::CallOrigin& origin, std::string body, qdb::Reply reply) {
        seen.commands.emplace_back(command);
        qdb::CallArgs args = Json::parse(body);
        if (command == "fixture_echo") {
            reply(true, std::get<Json>(args));
        } else if (command == "fixture_report") {
            seen.report = std::get<Json>(args);
            reply(true, nullptr);
            // Let the page paint its answer before the picture is taken.
            g_timeout_add(500, [](gpointer) -> gboolean {
                gtk_main_quit();
                return G_SOURCE_REMOVE;
            }, nullptr);
        } else if (command.starts_with("plugin:")) {
            plugins.route(command, origin, args, reply);
        } else {
            reply(false, Json("Command " + std::string(command) + " not found"));
        }
    };
    window.open(assets, call, [&](int w, int h) { seen.sizes.emplace_back(w, h); });
    g_timeout_add_seconds(30, [](gpointer data) -> gboolean {
        static_cast<Seen*>(data)->timed_out = true;
        gtk_main_quit();
        return G_SOURCE_REMOVE;
    }, &seen);
    gtk_main();

    save_screenshot(std::filesystem::path(QDB_ARTIFACTS_DIR) / "window-smoke.png");
    ASSERT_FALSE(seen.timed_out) << "the page never reported; calls seen: " << seen.commands.size();
    ASSERT_TRUE(seen.report);
    const Json& report = *seen.report;
    ASSERT_FALSE(report.contains("error")) << report;
    // The answer's JSON text reaches the page unchanged, every digit of it.
    EXPECT_EQ(report["answer"], "{\"n\":18446744073709551615}");
    EXPECT_EQ(report["refused"], "Command plugin:process|exit not allowed by ACL");
    EXPECT_EQ(report["origin"], "quenfeldb://localhost");  // the navigation elsewhere was refused
    EXPECT_EQ(report["confirmed"], false);
    EXPECT_EQ(report["popup"], true);
    ASSERT_FALSE(seen.sizes.empty());
    EXPECT_EQ(seen.sizes.front(), std::make_pair(kWindowWidth, kWindowHeight));
}

}  // namespace
