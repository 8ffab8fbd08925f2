// A PostgreSQL profile whose Database is filled in, as most users fill it, in
// the real window under Xvfb: connected by a click in the connection list, its
// query tab runs a typed statement on a table named without its schema. The
// picker lists the connection's schemas, so it shows no database, and the run
// finds the table in the profile's database.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <unistd.h>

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

std::string env_or(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

// Saves the profile; answers where its row is once the list shows it.
constexpr std::string_view kRowScript = R"js(
(() => {
  const s = window.__quenfeldbStores;
  if (!s || !document.querySelector('.title-bar')) return '';
  const profile = JSON.parse(PROFILE);
  const row = document.querySelector(`.conn-row[data-profile-id="${profile.id}"] .conn-text`);
  if (!row) {
    if (!s.connection.getState().saved.some((p) => p.id === profile.id)) s.connection.getState().addSaved(profile);
    return '';
  }
  const r = row.getBoundingClientRect();
  return JSON.stringify({ x: Math.round(r.left + r.width / 2), y: Math.round(r.top + r.height / 2) });
})()
)js";

// Once the query tab's editor has the focus and the picker is shown: the
// table made (in the profile database's public schema) and what the picker shows.
constexpr std::string_view kTabScript = R"js(
(() => {
  const s = window.__quenfeldbStores;
  const picker = document.querySelector('.query-toolbar .database-picker select');
  const focused = document.activeElement?.closest('.monaco-editor');
  if (!picker || !focused) return '';
  if (window.__tableMade === undefined) {
    window.__tableMade = null;
    s.commands.execute_query(PROFILE_ID, `CREATE TABLE public.${MANY_NAME} AS SELECT 7 AS n`, null)
      .then(() => { window.__tableMade = 'made'; }, (e) => { window.__tableMade = String(e); });
  }
  if (window.__tableMade === null) return '';
  return JSON.stringify({ made: window.__tableMade, picker: picker.value,
    shown: picker.selectedOptions[0]?.textContent ?? null });
})()
)js";

constexpr std::string_view kAnswerScript = R"js(
(() => {
  const t = window.__quenfeldbStores.tabs.getState();
  const tab = t.tabs.find((x) => x.id === t.activeTabId);
  if (!tab || tab.isExecuting || (!tab.result && !tab.error)) return '';
  return JSON.stringify({ query: tab.query, error: tab.error,
    value: tab.result && tab.result.rows.length > 0 ? String(tab.result.rows[0][0]) : null });
})()
)js";

constexpr std::string_view kDropScript = R"js(
(() => {
  window.__quenfeldbStores.commands.execute_query(PROFILE_ID, `DROP TABLE IF EXISTS public.${MANY_NAME}`, null)
    .then(() => { window.__dropped = 'dropped'; }, (e) => { window.__dropped = String(e); });
  return 'started';
})()
)js";

TEST(DesktopWindow, RunsAProfileDatabaseQueryTabWhereThePickerShowsNone) {
    if (!gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "no display (run under xvfb-run)";
    if (env_or("QDB_PG_HOST").empty()) GTEST_SKIP() << "QDB_PG_HOST is not set";
    char folder_template[] = "/tmp/qdb-window-pgtab.XXXXXX";
    ASSERT_NE(mkdtemp(folder_template), nullptr);
    const std::filesystem::path folder = folder_template;
    RealFrontEnd front_end(folder / "config");

    const std::string id = "window-pg-" + std::to_string(getpid());
    // Typed through the X keyboard: letters and digits only.
    const std::string table = "qdbwindowmany" + std::to_string(getpid());
    const Json profile = {{"id", id},
                          {"name", "pg window"},
                          {"driver", "postgres"},
                          {"host", env_or("QDB_PG_HOST")},
                          {"port", std::stoi(env_or("QDB_PG_PORT"))},
                          {"username", env_or("QDB_PG_USER")},
                          {"password", env_or("QDB_PG_PASSWORD")},
                          {"database", "postgres"}};
    auto with_names = [&](std::string_view script) {
        return with_text(with_text(with_text(script, "PROFILE_ID", id), "MANY_NAME", table), "PROFILE", profile.dump());
    };
    const std::string typed = "select n from " + table;

    std::vector<PageStep> steps = {
        {"row", with_names(kRowScript),
         [](PageWalk& w, const std::string& a) {
             const Json at = Json::parse(a);
             click_at(GTK_WIDGET(w.view), at["x"].get<int>(), at["y"].get<int>(), 1);
         }},
        {"tab", with_names(kTabScript),
         [&typed](PageWalk& w, const std::string&) {
             type_keys(w.window, typed);
             // A completion list may be open; Escape closes it, then Ctrl+Enter runs.
             press_escape(w.window);
             press_control_return(w.window);
         }},
        {"answer", std::string(kAnswerScript), {}, kArtifacts / "window-pg-profile-database.png"},
        {"drop", with_names(kDropScript)},
        {"dropped", "window.__dropped ?? ''"},
    };
    const PageWalk walk = walk_page(std::move(steps), 90);
    if (!walk.stopped_at.empty()) save_screenshot(kArtifacts / "window-pg-profile-database-stopped.png");
    std::filesystem::remove_all(folder);
    ASSERT_EQ(walk.stopped_at, "") << "stopped at " << walk.stopped_at;

    const Json tab = Json::parse(walk.answers.at("tab"));
    EXPECT_EQ(tab["made"], "made");
    EXPECT_EQ(tab["picker"], "");
    EXPECT_EQ(tab["shown"], "-- database --");
    const Json answer = Json::parse(walk.answers.at("answer"));
    EXPECT_EQ(answer["query"], typed);
    EXPECT_EQ(answer["error"], nullptr);
    EXPECT_EQ(answer["value"], "7");
    EXPECT_EQ(walk.answers.at("dropped"), "dropped");
}

}  // namespace
