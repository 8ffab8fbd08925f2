// Pasting into the query editor in the real window under Xvfb: the test puts
// a text on the desktop's clipboard, offered as GTK offers it and as a
// terminal does, and the editor takes it by Ctrl+V, by Shift+Insert and by the
// Paste of its own context menu, as it does in a browser.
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

// A query tab of an SQLite connection; answers a point of its editor once it is shown.
constexpr std::string_view kEditorScript = R"js(
(() => {
  const s = window.__quenfeldbStores;
  if (!s || !document.querySelector('.title-bar')) return '';
  if (window.__connecting === undefined) {
    const profile = { id: 'paste', name: 'paste', driver: 'sqlite', host: '', port: 0, username: '', password: '',
      filePath: FILE_PATH };
    window.__connecting = s.connection.getState().connect(profile)
      .then(() => s.tabs.getState().addTab('paste', 'Query - paste'));
  }
  const lines = document.querySelector('.query-editor .monaco-editor .view-lines');
  if (!lines) return '';
  const r = lines.getBoundingClientRect();
  if (r.width === 0) return '';
  return JSON.stringify({ x: Math.round(r.left + r.width / 2), y: Math.round(r.top + 40) });
})()
)js";

// The tab's text emptied once the editor has the focus.
constexpr std::string_view kFocusedScript = R"js(
(() => {
  if (!document.activeElement?.closest('.query-editor .monaco-editor')) return '';
  const t = window.__quenfeldbStores.tabs.getState();
  t.updateQuery(t.activeTabId, '');
  return 'focused';
})()
)js";

// The tab's text once it changed, or after 2 s without a change; then emptied
// again for the next paste.
constexpr std::string_view kTextScript = R"js(
(() => {
  window.__waitFrom ??= performance.now();
  const t = window.__quenfeldbStores.tabs.getState();
  const text = t.tabs.find((x) => x.id === t.activeTabId)?.query ?? '';
  if (text === '' && performance.now() - window.__waitFrom < 2000) return '';
  delete window.__waitFrom;
  t.updateQuery(t.activeTabId, '');
  return JSON.stringify(text);
})()
)js";

// The centre of the editor's context menu's "Paste", once the menu is open.
constexpr std::string_view kMenuItemScript = R"js(
(() => {
  const roots = [document, ...Array.from(document.querySelectorAll('*'), (e) => e.shadowRoot).filter(Boolean)];
  for (const root of roots) {
    for (const item of root.querySelectorAll('.monaco-menu .action-label')) {
      if (item.textContent.trim() !== 'Paste') continue;
      const r = item.getBoundingClientRect();
      if (r.width === 0) return '';
      return JSON.stringify({ x: Math.round(r.left + r.width / 2), y: Math.round(r.top + r.height / 2) });
    }
  }
  return '';
})()
)js";

const std::string kClipboardText = "SELECT 42 AS pasted";

// GTK's own offer of a text: its MIME types beside X's text formats.
void offer_with_mime_types() {
    gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), kClipboardText.c_str(), -1);
}

// X's text formats only, as terminals, xclip and xsel offer a text.
void offer_in_x_formats() {
    static const GtkTargetEntry targets[] = {{const_cast<char*>("UTF8_STRING"), 0, 0},
                                             {const_cast<char*>("STRING"), 0, 0},
                                             {const_cast<char*>("TEXT"), 0, 0}};
    gtk_clipboard_set_with_data(
        gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), targets, G_N_ELEMENTS(targets),
        [](GtkClipboard*, GtkSelectionData* data, guint, gpointer) {
            gtk_selection_data_set_text(data, kClipboardText.c_str(), -1);
        },
        [](GtkClipboard*, gpointer) {}, nullptr);
}

struct Offer {
    const char* name;
    void (*put)();
};

const Offer kOffers[] = {
    {"with MIME types", offer_with_mime_types},
    {"in X formats only", offer_in_x_formats},
};

const char* const kWays[] = {"Ctrl+V", "Shift+Insert", "the menu's Paste"};

void click(PageWalk& w, const std::string& answer, unsigned button) {
    const Json at = Json::parse(answer);
    click_at(GTK_WIDGET(w.view), at["x"].get<int>(), at["y"].get<int>(), button);
}

TEST(DesktopWindow, QueryEditorTakesAPasteByTheKeysAndByItsMenu) {
    if (!gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "no display (run under xvfb-run)";
    char folder_template[] = "/tmp/qdb-window-paste.XXXXXX";
    ASSERT_NE(mkdtemp(folder_template), nullptr);
    const std::filesystem::path folder = folder_template;
    RealFrontEnd front_end(folder / "config");
    const std::string file = (folder / "paste.db").string();

    std::vector<PageStep> steps = {
        {"editor", with_text(kEditorScript, "FILE_PATH", file),
         [](PageWalk& w, const std::string& a) { click(w, a, 1); }},
    };
    for (const Offer& offer : kOffers) {
        const std::string at = std::string(offer.name) + ": ";
        steps.push_back({at + "focused", std::string(kFocusedScript),
                         [put = offer.put](PageWalk& w, const std::string&) {
                             put();
                             press_control(w.window, 'v');
                         }});
        steps.push_back({at + kWays[0], std::string(kTextScript),
                         [](PageWalk& w, const std::string&) { press_shift_insert(w.window); }});
        steps.push_back({at + kWays[1], std::string(kTextScript),
                         [](PageWalk& w, const std::string&) { click(w, w.answers["editor"], 3); }});
        steps.push_back({at + "menu", std::string(kMenuItemScript),
                         [](PageWalk& w, const std::string& a) { click(w, a, 1); }});
        steps.push_back({at + kWays[2], std::string(kTextScript),
                         [](PageWalk& w, const std::string&) { click(w, w.answers["editor"], 1); }});
    }
    const PageWalk walk = walk_page(std::move(steps), 90);
    if (!walk.stopped_at.empty()) save_screenshot(kArtifacts / "window-paste-stopped.png");
    std::filesystem::remove_all(folder);
    ASSERT_EQ(walk.stopped_at, "") << "stopped at " << walk.stopped_at;

    for (const Offer& offer : kOffers) {
        for (const char* way : kWays) {
            SCOPED_TRACE(std::string(offer.name) + ", " + way);
            EXPECT_EQ(Json::parse(walk.answers.at(std::string(offer.name) + ": " + way)), kClipboardText);
        }
    }
}

}  // namespace
