// Tooltips in the real window under Xvfb, the pointer moved by the X server's
// test extension: resting on "New Connection", "Export results" and "Save
// query", and then on the open export menu, no tooltip (the desktop's or the
// page's) covers the button it names or the menu the button opened, and each
// button keeps its own title (its name) while the pointer is on it and after
// a press.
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

// The box of the first shown match of SELECTOR, once no animation runs; the
// element is kept to be read again under the pointer.
constexpr std::string_view kBoxScript = R"js(
(() => {
  const el = document.querySelector(SELECTOR);
  if (!el || document.getAnimations().some((a) => a.playState === 'running' && a.effect?.getTiming().iterations !== Infinity)) return '';
  const r = el.getBoundingClientRect();
  if (r.width === 0) return '';
  (window.__boxed ??= {})[SELECTOR] = el;
  return JSON.stringify({ left: r.left, top: r.top, width: r.width, height: r.height });
})()
)js";

// After the pointer has rested 1.5 s on the element boxed by SELECTOR: the
// page's tooltip, if one is shown, and the element's title.
constexpr std::string_view kRestedScript = R"js(
(() => {
  window.__restFrom ??= performance.now();
  if (performance.now() - window.__restFrom < 1500) return '';
  delete window.__restFrom;
  const title = window.__boxed[SELECTOR].getAttribute('title');
  const shown = document.querySelector('.page-tooltip');
  const r = shown?.getBoundingClientRect();
  const tip = shown ? { left: r.left, top: r.top, width: r.width, height: r.height, text: shown.textContent } : null;
  return JSON.stringify({ tip, title });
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

std::string rested_script(std::string_view selector) {
    return with_text(kRestedScript, "SELECTOR", std::string(selector));
}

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

    std::vector<Box> at_new, at_export, at_menu, at_save;
    const std::string new_button = R"(.sidebar button[title="New Connection"])";
    const std::string export_button = R"(.results-toolbar button[title="Export results"])";
    const std::string save_button = R"(.query-toolbar button[title="Save query"])";
    std::vector<PageStep> steps = {
        {"open", with_text(kOpenTableScript, "FILE_PATH", file)},
        {"new", box_script(new_button), [](PageWalk& w, const std::string& a) { centre_pointer(w, a, -3); }},
        {"new pause", std::string(kPauseScript),
         [](PageWalk& w, const std::string&) { centre_pointer(w, w.answers["new"], 0); }},
        {"new rested", rested_script(new_button),
         [&at_new](PageWalk&, const std::string&) { at_new = desktop_tooltips(); }},
        {"export", box_script(export_button), [](PageWalk& w, const std::string& a) { centre_pointer(w, a, -3); }},
        {"export pause", std::string(kPauseScript),
         [](PageWalk& w, const std::string&) { centre_pointer(w, w.answers["export"], 0); }},
        {"export rested", rested_script(export_button),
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
        {"menu rested", rested_script(export_button),
         [&at_menu](PageWalk& w, const std::string&) {
             at_menu = desktop_tooltips();
             press_escape(w.window);
         },
         kArtifacts / "window-tooltip-export-menu.png"},
        {"query tab", std::string(kOpenQueryScript)},
        {"save", box_script(save_button), [](PageWalk& w, const std::string& a) { centre_pointer(w, a, -3); }},
        {"save pause", std::string(kPauseScript),
         [](PageWalk& w, const std::string&) { centre_pointer(w, w.answers["save"], 0); }},
        {"save rested", rested_script(save_button),
         [&at_save](PageWalk&, const std::string&) { at_save = desktop_tooltips(); },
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
        std::string answer;
        const char* text;   // the page's tooltip there, or none
        const char* title;  // the title of the button under the pointer
    };
    const Box new_box = box_of(Json::parse(walk.answers.at("new")));
    const Box export_box = box_of(Json::parse(walk.answers.at("export")));
    const Box menu_box = box_of(Json::parse(walk.answers.at("menu")));
    const Box save_box = box_of(Json::parse(walk.answers.at("save")));
    const Rest rests[] = {
        {"New Connection", new_box, at_new, walk.answers.at("new rested"), "New Connection", "New Connection"},
        {"Export results", export_box, at_export, walk.answers.at("export rested"), "Export results",
         "Export results"},
        {"the export menu", menu_box, at_menu, walk.answers.at("menu rested"), nullptr, "Export results"},
        {"Save query", save_box, at_save, walk.answers.at("save rested"), "Save query", "Save query"},
    };
    for (const Rest& rest : rests) {
        SCOPED_TRACE(rest.what);
        for (const Box& d : rest.desktop) EXPECT_FALSE(overlaps(d, on_screen(walk.view, rest.covered)));
        const Json answer = Json::parse(rest.answer);
        EXPECT_EQ(answer["title"], Json(rest.title));
        const Json& tip = answer["tip"];
        if (rest.text == nullptr) {
            // The menu is open: the button's tooltip went with the press.
            EXPECT_TRUE(tip.is_null()) << rest.answer;
            continue;
        }
        EXPECT_TRUE(tip.is_object()) << "no tooltip is shown";
        if (!tip.is_object()) continue;
        EXPECT_EQ(tip["text"], rest.text);
        EXPECT_FALSE(overlaps(box_of(tip), rest.covered));
    }
}

// A query tab of an SQLite connection whose text runs for seconds; answers
// the box of its Run button once the button can be pressed.
constexpr std::string_view kSlowTabScript = R"js(
(() => {
  const s = window.__quenfeldbStores;
  if (!s || !document.querySelector('.title-bar')) return '';
  if (window.__opening === undefined) {
    const profile = { id: 'runs', name: 'runs', driver: 'sqlite', host: '', port: 0, username: '', password: '',
      filePath: FILE_PATH };
    window.__opening = s.connection.getState().connect(profile).then(() => {
      s.tabs.getState().addTab('runs', 'Query - runs');
      const t = s.tabs.getState();
      t.updateQuery(t.activeTabId,
        'WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 20000000) SELECT count(*) FROM c');
    });
  }
  const run = document.querySelector('.query-toolbar .run-button:not(.cancel):not(:disabled)');
  if (!run || document.getAnimations().some((a) => a.playState === 'running' && a.effect?.getTiming().iterations !== Infinity)) return '';
  const r = run.getBoundingClientRect();
  return JSON.stringify({ left: r.left, top: r.top, width: r.width, height: r.height });
})()
)js";

// Whether the tab runs; then, once the run's button shows what CANCELLING
// asks for ("cancel" while it runs, "run" once it ended), the same.
constexpr std::string_view kRunStateScript = R"js(
(() => {
  const running = document.querySelector('.query-toolbar .run-button.cancel') !== null;
  return running === (WANTED === 'cancel') ? WANTED : '';
})()
)js";

// After the pointer has rested 1.5 s on the run's button: the page's
// tooltip's text, the button's title and whether the tab still runs.
constexpr std::string_view kRunRestedScript = R"js(
(() => {
  window.__restFrom ??= performance.now();
  if (performance.now() - window.__restFrom < 1500) return '';
  delete window.__restFrom;
  const button = document.querySelector('.query-toolbar .run-button');
  const t = window.__quenfeldbStores.tabs.getState();
  return JSON.stringify({ tip: document.querySelector('.page-tooltip')?.textContent ?? null,
    title: button.getAttribute('title'), running: t.tabs.find((x) => x.id === t.activeTabId).isExecuting });
})()
)js";

void pointer_off(PageWalk& w, const std::string& box) {
    const Box b = box_of(Json::parse(box));
    move_pointer(GTK_WIDGET(w.view), int(b.left + b.width / 2), int(b.top + b.height + 80));
}

void press_centre(PageWalk& w, const std::string& box) {
    const Box b = box_of(Json::parse(box));
    click_at(GTK_WIDGET(w.view), int(b.left + b.width / 2), int(b.top + b.height / 2), 1);
}

// React keeps one button for Cancelar and Run: whether the run ends under
// the pointer or is cancelled by a press on Cancelar, Run then has no title
// and no tooltip, there and after the pointer has left and come back.
TEST(DesktopWindow, RunShowsNoneOfCancelarsTitle) {
    if (!gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "no display (run under xvfb-run)";
    char folder_template[] = "/tmp/qdb-window-run-tip.XXXXXX";
    ASSERT_NE(mkdtemp(folder_template), nullptr);
    const std::filesystem::path folder = folder_template;
    RealFrontEnd front_end(folder / "config");
    const std::string file = (folder / "runs.db").string();

    const char* const kEndings[] = {"ended", "cancelled"};
    auto state = [](const char* wanted) { return with_text(kRunStateScript, "WANTED", wanted); };
    std::vector<PageStep> steps = {
        {"run", with_text(kSlowTabScript, "FILE_PATH", file), press_centre},
    };
    for (const std::string ending : kEndings) {
        const bool cancelled = ending == "cancelled";
        // The pointer leaves the pressed button and comes back: Cancelar's tooltip shows.
        steps.push_back({ending + " running", state("cancel"),
                         [](PageWalk& w, const std::string&) { pointer_off(w, w.answers["run"]); }});
        steps.push_back({ending + " back", std::string(kPauseScript),
                         [](PageWalk& w, const std::string&) { centre_pointer(w, w.answers["run"], 0); }});
        steps.push_back({ending + " cancel rested", std::string(kRunRestedScript),
                         [cancelled](PageWalk& w, const std::string&) {
                             if (cancelled) press_centre(w, w.answers["run"]);
                         }});
        steps.push_back({ending + " stopped", state("run")});
        steps.push_back({ending + " run rested", std::string(kRunRestedScript),
                         [](PageWalk& w, const std::string&) { pointer_off(w, w.answers["run"]); }});
        steps.push_back({ending + " off", std::string(kPauseScript),
                         [](PageWalk& w, const std::string&) { centre_pointer(w, w.answers["run"], 0); }});
        steps.push_back({ending + " returned rested", std::string(kRunRestedScript),
                         [cancelled](PageWalk& w, const std::string&) {
                             if (!cancelled) press_centre(w, w.answers["run"]);
                         }});
    }
    const PageWalk walk = walk_page(std::move(steps), 100);
    if (!walk.stopped_at.empty()) save_screenshot(kArtifacts / "window-run-tip-stopped.png");
    std::filesystem::remove_all(folder);
    ASSERT_EQ(walk.stopped_at, "") << "stopped at " << walk.stopped_at;

    const std::string cancel_title = "Cancelar query (Esc)";
    for (const std::string ending : kEndings) {
        SCOPED_TRACE(ending);
        const Json running = Json::parse(walk.answers.at(ending + " cancel rested"));
        ASSERT_EQ(running["running"], true) << "the run ended before the pointer rested on Cancelar";
        EXPECT_EQ(running["tip"], cancel_title);
        EXPECT_EQ(running["title"], cancel_title);
        for (const char* after : {" run rested", " returned rested"}) {
            SCOPED_TRACE(after);
            const Json run = Json::parse(walk.answers.at(ending + after));
            EXPECT_EQ(run["running"], false);
            EXPECT_EQ(run["tip"], nullptr);
            EXPECT_EQ(run["title"], nullptr);
        }
    }
}

}  // namespace
