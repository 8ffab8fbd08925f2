// The page's own question and its drop-down lists in the real window under
// Xvfb, where the shell refuses script dialogs and WebKitGTK would draw a
// list as the system's light control: "Set value…" asks in the page, Enter
// answers and Escape cancels; the filter bar's lists are drawn dark, open too.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cstdlib>
#include <filesystem>
#include <string>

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
  const profile = { id: 'dialogs', name: 'dialogs', driver: 'sqlite', host: '', port: 0, username: '', password: '',
    filePath: FILE_PATH };
  s.connection.getState().connect(profile)
    .then(() => s.commands.execute_query('dialogs', "CREATE TABLE items (id INTEGER PRIMARY KEY, note TEXT, qty INTEGER)", FILE_PATH))
    .then(() => s.commands.execute_query('dialogs', "INSERT INTO items VALUES (1, 'first', 3), (2, 'second', 4)", FILE_PATH))
    .then(() => s.tabs.getState().openTableTab('dialogs', FILE_PATH, 'items'));
  return 'started';
})()
)js";

// The centre of the first element that matches and holds `text`, once it is shown and no animation runs.
constexpr std::string_view kCentreScript = R"js(
(() => {
  const el = [...document.querySelectorAll(SELECTOR)].find((e) => e.textContent.includes(TEXT));
  if (!el || document.getAnimations().some((a) => a.playState === 'running' && a.effect?.getTiming().iterations !== Infinity)) return '';
  const r = el.getBoundingClientRect();
  if (r.width === 0) return '';
  return JSON.stringify({ x: Math.round(r.left + r.width / 2), y: Math.round(r.top + r.height / 2) });
})()
)js";

constexpr std::string_view kQuestionScript = R"js(
(() => {
  const dialog = document.querySelector('[role="dialog"].text-prompt');
  const input = dialog?.querySelector('input');
  if (!input || document.activeElement !== input) return '';
  return JSON.stringify({ message: dialog.querySelector('.text-prompt-message').firstChild.textContent, value: input.value });
})()
)js";

constexpr std::string_view kTypedScript = R"js(
(() => {
  const input = document.querySelector('.text-prompt input');
  return input && input.value === TEXT ? 'typed' : '';
})()
)js";

// The grid once the question is gone: the note cells and the pending edits.
constexpr std::string_view kGridScript = R"js(
(() => {
  if (document.querySelector('.text-prompt')) return '';
  const t = window.__quenfeldbStores.tabs.getState();
  const tab = t.tabs.find((x) => x.id === t.activeTabId);
  return JSON.stringify({
    notes: [0, 1].map((r) => document.querySelector(`td[data-vr="${r}"][data-col-idx="1"]`)?.textContent ?? null),
    pending: Object.values(tab?.pendingEdits ?? {}),
  });
})()
)js";

// The filter bar's lists: where to sample their background, their text colour and where to click.
constexpr std::string_view kListsScript = R"js(
(() => {
  const lists = [...document.querySelectorAll('.filter-bar select')];
  if (lists.length < 2 || document.getAnimations().some((a) => a.playState === 'running' && a.effect?.getTiming().iterations !== Infinity)) return '';
  return JSON.stringify(lists.map((l) => {
    const r = l.getBoundingClientRect();
    return { x: Math.round(r.left + 3), y: Math.round(r.top + r.height / 2), centre: Math.round(r.left + r.width / 2),
      color: getComputedStyle(l).color };
  }));
})()
)js";

std::string script_with(std::string_view script, std::string_view selector, std::string_view text) {
    return with_text(with_text(script, "SELECTOR", std::string(selector)), "TEXT", std::string(text));
}

void click_centre(PageWalk& walk, const std::string& answer, unsigned button) {
    const Json at = Json::parse(answer);
    click_at(GTK_WIDGET(walk.view), at["x"].get<int>(), at["y"].get<int>(), button);
}

TEST(DesktopWindow, AsksInThePageAndDrawsItsListsInTheTheme) {
    if (!gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "no display (run under xvfb-run)";
    char folder_template[] = "/tmp/qdb-window-dialogs.XXXXXX";
    ASSERT_NE(mkdtemp(folder_template), nullptr);
    const std::filesystem::path folder = folder_template;
    RealFrontEnd front_end(folder / "config");
    const std::string file = (folder / "dialogs.db").string();

    std::vector<int> list_backgrounds;
    int open_list_background = -1;
    auto right_click = [](PageWalk& w, const std::string& a) { click_centre(w, a, 3); };
    auto left_click = [](PageWalk& w, const std::string& a) { click_centre(w, a, 1); };
    const std::string note_cell = R"(td[data-vr="0"][data-col-idx="1"])";
    const std::string second_note = R"(td[data-vr="1"][data-col-idx="1"])";
    std::vector<PageStep> steps = {
        {"open", with_text(kOpenTableScript, "FILE_PATH", file)},
        // Answered: a right-click on a cell, "Set value…", typed text and Enter.
        {"cell", script_with(kCentreScript, note_cell, "first"), right_click},
        {"menu", script_with(kCentreScript, ".grid-menu-item", "Set value"), left_click},
        {"question", std::string(kQuestionScript),
         [](PageWalk& w, const std::string&) { type_keys(w.window, "set in the window"); }},
        {"typed", with_text(kTypedScript, "TEXT", "set in the window"), {}, kArtifacts / "window-set-value.png"},
        {"accept", "'now'", [](PageWalk& w, const std::string&) { press_return(w.window); }},
        {"answered", std::string(kGridScript)},
        // Cancelled: Escape leaves the cell as it was.
        {"second cell", script_with(kCentreScript, second_note, "second"), right_click},
        {"second menu", script_with(kCentreScript, ".grid-menu-item", "Set value"), left_click},
        {"second question", std::string(kQuestionScript),
         [](PageWalk& w, const std::string&) { type_keys(w.window, "never"); }},
        {"second typed", with_text(kTypedScript, "TEXT", "never"),
         [](PageWalk& w, const std::string&) { press_escape(w.window); }},
        {"cancelled", std::string(kGridScript)},
        // The filter bar's lists, closed and open.
        {"filter button", script_with(kCentreScript, ".results-toolbar button[title=\"Filter rows\"]", ""), left_click},
        // The pointer leaves the button, and its tooltip with it.
        {"lists", std::string(kListsScript),
         [](PageWalk& w, const std::string&) { focus_with_pointer(w.window, 700, 600); },
         kArtifacts / "window-filter-lists.png"},
        {"sampled", "'now'",
         [&list_backgrounds](PageWalk& w, const std::string&) {
             const Json lists = Json::parse(w.answers["lists"]);
             for (const auto& l : lists)
                 list_backgrounds.push_back(brightness_at(w.view, l["x"].get<int>(), l["y"].get<int>()));
             click_at(GTK_WIDGET(w.view), lists[1]["centre"].get<int>(), lists[1]["y"].get<int>(), 1);
         }},
        {"open list", "'now'", {}, kArtifacts / "window-filter-list-open.png"},
        {"open sampled", "'now'",
         [&open_list_background](PageWalk& w, const std::string&) {
             // The open list lies below (or over) the control, in a window of its own.
             GList* windows = gtk_window_list_toplevels();
             for (GList* it = windows; it; it = it->next) {
                 GtkWindow* popup = GTK_WINDOW(it->data);
                 if (gtk_window_get_window_type(popup) != GTK_WINDOW_POPUP ||
                     !gtk_widget_get_visible(GTK_WIDGET(popup)))
                     continue;
                 int x = 0, y = 0, width = 0, height = 0;
                 gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(popup)), &x, &y);
                 gtk_window_get_size(popup, &width, &height);
                 // The last entry's blank right end: no text, no highlight.
                 open_list_background = screen_brightness(x + width - 6, y + height - 8);
             }
             g_list_free(windows);
             press_escape(w.window);
         }},
    };
    const PageWalk walk = walk_page(std::move(steps), 90);
    if (!walk.stopped_at.empty()) save_screenshot(kArtifacts / "window-dialogs-stopped.png");
    std::filesystem::remove_all(folder);
    ASSERT_EQ(walk.stopped_at, "") << "stopped at " << walk.stopped_at;

    // The question is the page's, with an empty field.
    const Json question = Json::parse(walk.answers.at("question"));
    EXPECT_EQ(question["message"], "Set cell value:");
    EXPECT_EQ(question["value"], "");
    const Json answered = Json::parse(walk.answers.at("answered"));
    EXPECT_EQ(answered["notes"], Json::array({"set in the window", "second"}));
    EXPECT_EQ(answered["pending"], Json::array({"set in the window"}));
    const Json cancelled = Json::parse(walk.answers.at("cancelled"));
    EXPECT_EQ(cancelled, answered);

    // Dark lists under light text, as the rest of the page.
    const Json lists = Json::parse(walk.answers.at("lists"));
    ASSERT_EQ(list_backgrounds.size(), 2U);
    for (std::size_t i = 0; i < list_backgrounds.size(); ++i) {
        EXPECT_GE(list_backgrounds[i], 0);
        EXPECT_LT(list_backgrounds[i], 80) << "list " << i << " is drawn light";
        EXPECT_NE(lists[i]["color"], "rgb(0, 0, 0)");
    }
    EXPECT_GE(open_list_background, 0) << "no open list was found";
    EXPECT_LT(open_list_background, 80) << "the open list is drawn light";
}

}  // namespace
