// Tooltips in the real window under Xvfb, the pointer moved by the X server's
// test extension: resting on "Export results" and on "Save query", and then on
// the open export menu, no tooltip (the desktop's or the page's) covers the
// button it names or the menu the button opened.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "db/json.hpp"
#include "window_page.hpp"
#include "x11_keys.hpp"

namespace {

using qdb::Json;
using namespace qdb::test;

const std::filesystem::path kArtifacts = QDB_ARTIFACTS_DIR;

// A table tab of a small SQLite table.
constexpr std::string_view kOpenTableScript = R"js(
(() => {
  const s = window.__quenfeldbStores;
  if (!s || !document.querySelector('.title-bar')) return '';
  const profile = { id: 'tips', name: 'tips', driver: 'sqlite', host: '', port: 0, username: '', password: '',
    filePath: FILE_PATH };
  s.connection.getState().connect(profile)
    .then(() => s.commands.execute_query('tips', "CREATE TABLE items (id INTEGER PRIMARY KEY, note TEXT)", FILE_PATH))
    .then(() => s.commands.execute_query('tips', "INSERT INTO items VALUES (1, 'first'), (2, 'second')", FILE_PATH))
    .then(() => s.tabs.getState().openTableTab('tips', FILE_PATH, 'items'));
  return 'started';
})()
)js";

// Then a query tab with a text, so that its "Save query" is enabled.
constexpr std::string_view kOpenQueryScript = R"js(
(() => {
  const t = window.__quenfeldbStores.tabs.getState();
  t.addTab('tips', 'Query - tips');
  window.__quenfeldbStores.tabs.getState().updateQuery(window.__quenfeldbStores.tabs.getState().activeTabId, 'SELECT 1');
  return 'opened';
})()
)js";

// The box of the first shown match of SELECTOR, once no animation runs.
constexpr std::string_view kBoxScript = R"js(
(() => {
  const el = document.querySelector(SELECTOR);
  if (!el || document.getAnimations().some((a) => a.playState === 'running' && a.effect?.getTiming().iterations !== Infinity)) return '';
  const r = el.getBoundingClientRect();
  if (r.width === 0) return '';
  return JSON.stringify({ left: r.left, top: r.top, width: r.width, height: r.height });
})()
)js";

// After the pointer has rested 1.5 s: the page's tooltip, if one is shown.
constexpr std::string_view kRestedScript = R"js(
(() => {
  window.__restFrom ??= performance.now();
  if (performance.now() - window.__restFrom < 1500) return '';
  delete window.__restFrom;
  const tip = document.querySelector('.page-tooltip');
  if (!tip) return 'null';
  const r = tip.getBoundingClientRect();
  return JSON.stringify({ left: r.left, top: r.top, width: r.width, height: r.height, text: tip.textContent });
})()
)js";

struct Box {
    double left = 0, top = 0, width = 0, height = 0;
};

bool overlaps(const Box& a, const Box& b) {
    return a.left < b.left + b.width && b.left < a.left + a.width && a.top < b.top + b.height &&
           b.top < a.top + a.height;
}

Box box_of(const Json& j) {
    return {j["left"].get<double>(), j["top"].get<double>(), j["width"].get<double>(), j["height"].get<double>()};
}

// A box of the page on the screen.
Box on_screen(WebKitWebView* view, const Box& b) {
    GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view));
    int x = 0, y = 0, left = 0, top_y = 0;
    gtk_widget_translate_coordinates(GTK_WIDGET(view), top, 0, 0, &x, &y);
    gdk_window_get_origin(gtk_widget_get_window(top), &left, &top_y);
    return {b.left + left + x, b.top + top_y + y, b.width, b.height};
}

// The desktop's tooltips shown now, on the screen.
std::vector<Box> desktop_tooltips() {
    std::vector<Box> shown;
    GList* windows = gtk_window_list_toplevels();
    for (GList* it = windows; it; it = it->next) {
        GtkWindow* w = GTK_WINDOW(it->data);
        if (gtk_window_get_type_hint(w) != GDK_WINDOW_TYPE_HINT_TOOLTIP || !gtk_widget_get_mapped(GTK_WIDGET(w)))
            continue;
        int x = 0, y = 0, width = 0, height = 0;
        gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(w)), &x, &y);
        gtk_window_get_size(w, &width, &height);
        shown.push_back({double(x), double(y), double(width), double(height)});
    }
    g_list_free(windows);
    return shown;
}

std::string box_script(std::string_view selector) { return with_text(kBoxScript, "SELECTOR", std::string(selector)); }

// A pause of 400 ms, then the pointer's last small move, as a hand makes it.
constexpr std::string_view kPauseScript = R"js(
(() => {
  window.__pauseFrom ??= performance.now();
  if (performance.now() - window.__pauseFrom < 400) return '';
  delete window.__pauseFrom;
  return 'paused';
})()
)js";

void centre_pointer(PageWalk& w, const std::string& answer, int dx) {
    const Box b = box_of(Json::parse(answer));
    move_pointer(GTK_WIDGET(w.view), int(b.left + b.width / 2) + dx, int(b.top + b.height / 2));
}

TEST(DesktopWindow, TooltipsNeverCoverWhatTheyNameNorTheMenuItOpens) {
    if (!gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "no display (run under xvfb-run)";
    char folder_template[] = "/tmp/qdb-window-tips.XXXXXX";
    ASSERT_NE(mkdtemp(folder_template), nullptr);
    const std::filesystem::path folder = folder_template;
    RealFrontEnd front_end(folder / "config");
    const std::string file = (folder / "tips.db").string();

    std::vector<Box> at_export, at_menu, at_save;
    const std::string export_button = R"(.results-toolbar button[title="Export results"])";
    const std::string save_button = R"(.query-toolbar button[title="Save query"])";
    std::vector<PageStep> steps = {
        {"open", with_text(kOpenTableScript, "FILE_PATH", file)},
        {"export", box_script(export_button), [](PageWalk& w, const std::string& a) { centre_pointer(w, a, -3); }},
        {"export pause", std::string(kPauseScript),
         [](PageWalk& w, const std::string&) { centre_pointer(w, w.answers["export"], 0); }},
        {"export rested", std::string(kRestedScript),
         [&at_export](PageWalk& w, const std::string&) {
             at_export = desktop_tooltips();
             const Box b = box_of(Json::parse(w.answers["export"]));
             click_at(GTK_WIDGET(w.view), int(b.left + b.width / 2), int(b.top + b.height / 2), 1);
         },
         kArtifacts / "window-tooltip-export.png"},
        // The hand moves on after the click, the pointer still on the button.
        {"menu", box_script(".export-menu"),
         [](PageWalk& w, const std::string&) { centre_pointer(w, w.answers["export"], -3); }},
        {"menu pause", std::string(kPauseScript),
         [](PageWalk& w, const std::string&) { centre_pointer(w, w.answers["export"], 0); }},
        {"menu rested", std::string(kRestedScript),
         [&at_menu](PageWalk& w, const std::string&) {
             at_menu = desktop_tooltips();
             press_escape(w.window);
         },
         kArtifacts / "window-tooltip-export-menu.png"},
        {"query tab", std::string(kOpenQueryScript)},
        {"save", box_script(save_button), [](PageWalk& w, const std::string& a) { centre_pointer(w, a, -3); }},
        {"save pause", std::string(kPauseScript),
         [](PageWalk& w, const std::string&) { centre_pointer(w, w.answers["save"], 0); }},
        {"save rested", std::string(kRestedScript),
         [&at_save](PageWalk& w, const std::string&) { at_save = desktop_tooltips(); },
         kArtifacts / "window-tooltip-save.png"},
    };
    const PageWalk walk = walk_page(std::move(steps), 90);
    if (!walk.stopped_at.empty()) save_screenshot(kArtifacts / "window-tooltips-stopped.png");
    std::filesystem::remove_all(folder);
    ASSERT_EQ(walk.stopped_at, "") << "stopped at " << walk.stopped_at;

    struct Rest {
        const char* what;
        Box covered;  // on the page
        const std::vector<Box>& desktop;
        std::string page_tip;
        const char* text;  // the page's tooltip there, or none
    };
    const Box export_box = box_of(Json::parse(walk.answers.at("export")));
    const Box menu_box = box_of(Json::parse(walk.answers.at("menu")));
    const Box save_box = box_of(Json::parse(walk.answers.at("save")));
    const Rest rests[] = {
        {"Export results", export_box, at_export, walk.answers.at("export rested"), "Export results"},
        {"the export menu", menu_box, at_menu, walk.answers.at("menu rested"), nullptr},
        {"Save query", save_box, at_save, walk.answers.at("save rested"), "Save query"},
    };
    for (const Rest& rest : rests) {
        SCOPED_TRACE(rest.what);
        for (const Box& d : rest.desktop) EXPECT_FALSE(overlaps(d, on_screen(walk.view, rest.covered)));
        const Json tip = Json::parse(rest.page_tip);
        if (rest.text == nullptr) {
            // The menu is open: the button's tooltip went with the press.
            EXPECT_TRUE(tip.is_null()) << rest.page_tip;
            continue;
        }
        EXPECT_TRUE(tip.is_object()) << "no tooltip is shown";
        if (!tip.is_object()) continue;
        EXPECT_EQ(tip["text"], rest.text);
        EXPECT_FALSE(overlaps(box_of(tip), rest.covered));
    }
}

}  // namespace
