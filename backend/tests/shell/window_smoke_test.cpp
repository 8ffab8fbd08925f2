// Opens the real window under Xvfb: the page comes from the embedded table
// through our scheme, calls through the bridge, gets its answers, and a
// screenshot of the screen is kept as a build artefact. The second test walks
// the main road in the real front end: it connects an SQLite profile, types a
// query with the keyboard and runs it with Ctrl+Enter.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "app/bridge.hpp"
#include "app/context_thread.hpp"
#include "app/dispatcher.hpp"
#include "app/task_runner.hpp"
#include "shell/app_config.hpp"
#include "shell/assets.hpp"
#include "shell/context.hpp"
#include "shell/plugin_host.hpp"
#include "shell/services.hpp"
#include "shell/updater.hpp"
#include "shell/window.hpp"
#include "state/app_state.hpp"
#include "window_page.hpp"
#include "x11_keys.hpp"

namespace qdb::shell {
const AssetTable& fixture_assets();
}

namespace {

using qdb::Json;
using namespace qdb::shell;
using qdb::test::evaluate;
using qdb::test::find_web_view;
using qdb::test::save_screenshot;

struct Seen {
    std::optional<Json> report;
    std::vector<std::pair<int, int>> sizes;
    std::vector<std::string> commands;
    bool timed_out = false;
};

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

// The real front end, driven the way a user drives it.

constexpr std::string_view kTypedQuery = "select 42 as v";

// Saves and connects the profile from the connection list, as a click does.
constexpr std::string_view kConnectScript = R"js(
(() => {
  const s = window.__quenfeldbStores;
  if (!s || !document.querySelector('.title-bar')) return 'waiting';
  const row = document.querySelector('.conn-row[data-profile-id="smoke-lite"] .conn-text');
  if (!row) {
    s.connection.getState().addSaved({ id: 'smoke-lite', name: 'smoke', driver: 'sqlite', host: '', port: 0,
      username: '', password: '', filePath: FILE_PATH });
    return 'saved';
  }
  row.click();
  return 'clicked';
})()
)js";

constexpr std::string_view kEditorFocusedScript =
    "String(document.activeElement !== null && document.activeElement.closest('.monaco-editor') !== null)";

// The active tab once its run has answered and the grid shows it.
constexpr std::string_view kAnswerScript = R"js(
(() => {
  const t = window.__quenfeldbStores.tabs.getState();
  const tab = t.tabs.find((x) => x.id === t.activeTabId);
  if (!tab || tab.isExecuting || (!tab.result && !tab.error)) return '';
  const cell = document.querySelector('.results-pane td.grid-cell');
  if (tab.result && !cell) return '';
  return JSON.stringify({ query: tab.query, title: tab.title, error: tab.error,
    cell: cell ? cell.textContent : null,
    columns: tab.result ? tab.result.columns.map((c) => c.name) : [],
    value: tab.result && tab.result.rows.length > 0 ? tab.result.rows[0][0] : null });
})()
)js";

// Then a table tab of a new table and its column editor, opened from the
// results toolbar.
constexpr std::string_view kOpenTableScript = R"js(
(() => {
  const s = window.__quenfeldbStores;
  s.commands.execute_query('smoke-lite', 'CREATE TABLE items (id INTEGER PRIMARY KEY, price NUMERIC, note TEXT)', FILE_PATH)
    .then(() => s.tabs.getState().openTableTab('smoke-lite', FILE_PATH, 'items'));
  return 'started';
})()
)js";

constexpr std::string_view kOpenColumnsScript = R"js(
(() => {
  const t = window.__quenfeldbStores.tabs.getState();
  const tab = t.tabs.find((x) => x.id === t.activeTabId);
  const button = document.querySelector('.results-toolbar button[title="Edit columns"]');
  if (!tab || tab.mode !== 'table' || !tab.result || !button) return '';
  button.click();
  return 'clicked';
})()
)js";

constexpr std::string_view kColumnsScript = R"js(
(() => {
  const dialog = document.querySelector('[role="dialog"][aria-label="Edit Columns"]');
  // The lines of an empty table come from the catalogue, after the dialog opens.
  if (!dialog || !dialog.querySelector('.ec-line')) return '';
  return JSON.stringify({
    title: dialog.querySelector('.st-title')?.textContent ?? null,
    lines: [...dialog.querySelectorAll('.ec-line')].map((l) => l.dataset.column),
    views: [...document.querySelectorAll('.results-toolbar .view-button')].map((b) => b.getBoundingClientRect().width),
  });
})()
)js";

struct Road {
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    std::string file_path;
    enum { Home, Connecting, Typing, Answering, Painting, OpeningTable, OpeningColumns, Columns, Done } step = Home;
    std::string answer;
    std::string columns;
    bool timed_out = false;
    bool busy = false;
};

std::string with_file(std::string_view script, const std::string& path) {
    std::string text(script);
    for (auto at = text.find("FILE_PATH"); at != std::string::npos; at = text.find("FILE_PATH", at))
        text.replace(at, 9, qdb::dump_json(Json(path)));
    return text;
}

// Runs `then` once the page has had time to paint.
void after_paint(Road* road, void (*then)(Road*)) {
    struct Later {
        Road* road;
        void (*then)(Road*);
    };
    g_timeout_add(700, [](gpointer data) -> gboolean {
        std::unique_ptr<Later> later(static_cast<Later*>(data));
        later->then(later->road);
        return G_SOURCE_REMOVE;
    }, new Later{road, then});
}

gboolean walk(gpointer data) {
    auto* road = static_cast<Road*>(data);
    if (road->busy) return G_SOURCE_CONTINUE;
    if (!road->view) {
        road->view = find_web_view();
        GList* windows = gtk_window_list_toplevels();
        if (windows) road->window = GTK_WIDGET(windows->data);
        g_list_free(windows);
        if (!road->view) return G_SOURCE_CONTINUE;
    }
    road->busy = true;
    switch (road->step) {
        case Road::Home:
            // The home screen, painted as the window paints it on this machine.
            evaluate(road->view, "document.querySelector('.home-screen .home-star') ? 'shown' : ''",
                     [road](std::string shown) {
                         if (shown.empty()) {
                             road->busy = false;
                             return;
                         }
                         after_paint(road, [](Road* r) {
                             save_screenshot(std::filesystem::path(QDB_ARTIFACTS_DIR) / "window-home-screen.png");
                             r->step = Road::Connecting;
                             r->busy = false;
                         });
                     });
            break;
        case Road::Connecting:
            evaluate(road->view, with_file(kConnectScript, road->file_path), [road](std::string) {
                road->busy = false;
                evaluate(road->view, std::string(kEditorFocusedScript), [road](std::string focused) {
                    if (focused == "true") road->step = Road::Typing;
                });
            });
            break;
        case Road::Typing:
            qdb::test::focus_with_pointer(road->window, 700, 300);
            qdb::test::type_keys(road->window, kTypedQuery);
            // A completion list may be open; Escape closes it, then Ctrl+Enter runs.
            qdb::test::press_escape(road->window);
            qdb::test::press_control_return(road->window);
            road->step = Road::Answering;
            road->busy = false;
            break;
        case Road::Answering:
            evaluate(road->view, std::string(kAnswerScript), [road](std::string answer) {
                if (answer.empty()) {
                    road->busy = false;
                    return;
                }
                road->answer = answer;
                road->step = Road::Painting;
                after_paint(road, [](Road* r) {
                    save_screenshot(std::filesystem::path(QDB_ARTIFACTS_DIR) / "window-main-road.png");
                    r->step = Road::OpeningTable;
                    r->busy = false;
                });
            });
            break;
        case Road::Painting:
            break;
        case Road::OpeningTable:
            evaluate(road->view, with_file(kOpenTableScript, road->file_path), [road](std::string) {
                road->step = Road::OpeningColumns;
                road->busy = false;
            });
            break;
        case Road::OpeningColumns:
            evaluate(road->view, std::string(kOpenColumnsScript), [road](std::string clicked) {
                if (!clicked.empty()) road->step = Road::Columns;
                road->busy = false;
            });
            break;
        case Road::Columns:
            evaluate(road->view, std::string(kColumnsScript), [road](std::string columns) {
                if (columns.empty()) {
                    road->busy = false;
                    return;
                }
                road->columns = columns;
                road->step = Road::Done;
                after_paint(road, [](Road*) {
                    save_screenshot(std::filesystem::path(QDB_ARTIFACTS_DIR) / "window-edit-columns.png");
                    gtk_main_quit();
                });
            });
            break;
        case Road::Done:
            road->busy = false;
            return G_SOURCE_REMOVE;
    }
    return G_SOURCE_CONTINUE;
}

TEST(DesktopWindow, WalksTheMainRoadInTheRealFrontEnd) {
    if (!gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "no display (run under xvfb-run)";
    char folder_template[] = "/tmp/qdb-window-road.XXXXXX";
    ASSERT_NE(mkdtemp(folder_template), nullptr);
    const std::filesystem::path folder = folder_template;

    auto window = std::make_shared<DesktopWindow>();
    ShellServices services(
        StartInfo{"/proc/self/exe", {}}, default_updater_settings("/proc/self/exe"), folder / "config",
        [window](std::uint64_t channel, const Json& message) { window->send_channel(channel, message); }, window,
        window);
    qdb::TaskRunner runner;
    qdb::Dispatcher dispatcher(std::make_shared<qdb::AppState>(), runner);
    qdb::Bridge bridge(dispatcher, runner);
    bridge.set_plugin_router(services.host().router());
    const auto context = qdb::build_on_context_thread([] { return app_context(embedded_assets()); });
    window->open(
        context.assets,
        [&bridge](std::string command, const qdb::CallOrigin& origin, std::string body, qdb::Reply reply) {
            bridge.call_body(std::move(command), origin, std::move(body), std::move(reply));
        },
        [](int, int) {});

    Road road;
    road.file_path = (folder / "road.db").string();
    g_timeout_add(200, walk, &road);
    g_timeout_add_seconds(60, [](gpointer data) -> gboolean {
        static_cast<Road*>(data)->timed_out = true;
        gtk_main_quit();
        return G_SOURCE_REMOVE;
    }, &road);
    gtk_main();

    if (road.timed_out) save_screenshot(std::filesystem::path(QDB_ARTIFACTS_DIR) / "window-main-road-stopped.png");
    std::filesystem::remove_all(folder);
    ASSERT_FALSE(road.timed_out) << "stopped at step " << road.step;
    const Json answer = Json::parse(road.answer);
    EXPECT_EQ(answer["error"], nullptr);
    EXPECT_EQ(answer["title"], "Query - smoke");
    // Typed in WebKit's editor, key by key, and run exactly as typed.
    EXPECT_EQ(answer["query"], kTypedQuery);
    EXPECT_EQ(answer["columns"], Json::array({"v"}));
    EXPECT_EQ(answer["value"], 42);
    // What the user sees: the value painted in WebKit's grid.
    EXPECT_EQ(answer["cell"], "42");
    // The column editor of a table tab, over a toolbar whose controls keep their size.
    const Json columns = Json::parse(road.columns);
    EXPECT_EQ(columns["title"], "Edit Columns");
    EXPECT_EQ(columns["lines"], Json::array({"id", "price", "note"}));
    EXPECT_EQ(columns["views"], Json::array({24, 24}));
}

}  // namespace
