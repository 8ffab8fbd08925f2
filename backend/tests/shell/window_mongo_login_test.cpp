// A MongoDB profile filled in the real window's connection dialog as most
// users fill it (a user, a password and a default database, Auth Source left
// at its "admin"), tested against the tests' MongoDB peer whose user lives in
// admin only: the log-in takes place there, not in the default database.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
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
// Typed through the X keyboard: letters and digits only.
constexpr const char* kUser = "shopowner";
constexpr const char* kPassword = "secret7";

// The peer on a free port of its own, stopped with the test.
class AdminPeer {
public:
    AdminPeer() {
        int out[2];
        if (pipe(out) != 0) return;
        m_pid = fork();
        if (m_pid == 0) {
            dup2(out[1], STDOUT_FILENO);
            close(out[0]);
            close(out[1]);
            setenv("QDB_MONGO_PEER_PASSWORD", kPassword, 1);
            execlp("node", "node", QDB_MONGO_PEER_SCRIPT, "--port", "0", "--user", kUser, "--user-db", "admin",
                   static_cast<char*>(nullptr));
            _exit(127);
        }
        close(out[1]);
        FILE* lines = fdopen(out[0], "r");
        char line[64] = {};
        if (lines && std::fgets(line, sizeof line, lines) && std::string_view(line).starts_with("listening "))
            m_port = std::atoi(line + 10);
        if (lines) std::fclose(lines);
    }
    ~AdminPeer() {
        if (m_pid <= 0) return;
        kill(m_pid, SIGTERM);
        waitpid(m_pid, nullptr, 0);
    }
    AdminPeer(const AdminPeer&) = delete;
    AdminPeer& operator=(const AdminPeer&) = delete;
    int port() const { return m_port; }

private:
    pid_t m_pid = -1;
    int m_port = 0;
};

// The centre of the element `selector`, scrolled into view, once `ready` holds, as JSON.
std::string centre_when(std::string_view ready, std::string_view selector) {
    return "(() => { const e = document.querySelector(" + Json(std::string(selector)).dump() + ");\n" +
           "  if (!e || !(" + std::string(ready) + ")) return '';\n" +
           "  e.scrollIntoView({ block: 'center' });\n"
           "  const r = e.getBoundingClientRect();\n"
           "  return JSON.stringify({ x: Math.round(r.left + r.width / 2), y: Math.round(r.top + r.height / 2) }); })()";
}

std::string focused(std::string_view id) {
    return "document.activeElement?.id === '" + std::string(id) + "' ? 'focused' : ''";
}

void click_answer(PageWalk& w, const std::string& answer) {
    const Json at = Json::parse(answer);
    click_at(GTK_WIDGET(w.view), at["x"].get<int>(), at["y"].get<int>(), 1);
}

std::string value_of(std::string_view id) { return "document.getElementById('" + std::string(id) + "')?.value"; }

// The port part of the host list selected, so that typing replaces it.
constexpr std::string_view kSelectPortScript = R"js(
(() => {
  const e = document.getElementById('conn-mongo-hosts');
  if (document.activeElement !== e) return '';
  e.setSelectionRange(e.value.indexOf(':') + 1, e.value.length);
  return 'selected';
})()
)js";

constexpr std::string_view kResultScript = R"js(
(() => {
  const box = document.querySelector('.dlg-test-result');
  const button = [...document.querySelectorAll('.conn-dialog button')].find((b) => b.textContent === 'Test Connection');
  if (!box || !button) return '';
  return JSON.stringify({ ok: box.classList.contains('ok'), text: box.textContent,
    uri: document.querySelector('.mongo-generated-uri')?.textContent ?? null });
})()
)js";

TEST(DesktopWindow, AMongoUserOfAdminLogsInThroughTheDialogAsFilled) {
    if (!gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "no display (run under xvfb-run)";
    const AdminPeer peer;
    ASSERT_GT(peer.port(), 0) << "the MongoDB peer did not start";
    char folder_template[] = "/tmp/qdb-window-mongo.XXXXXX";
    ASSERT_NE(mkdtemp(folder_template), nullptr);
    const std::filesystem::path folder = folder_template;
    RealFrontEnd front_end(folder / "config");
    const std::string port = std::to_string(peer.port());

    const auto type = [](std::string text) {
        return [text](PageWalk& w, const std::string&) { type_keys(w.window, text); };
    };
    std::vector<PageStep> steps = {
        {"new", centre_when("document.querySelector('.title-bar')", "button[title=\"New Connection\"]"), click_answer},
        {"kind",
         "(() => { const b = [...document.querySelectorAll('.conn-dialog .driver-button')]"
         ".find((e) => e.textContent.trim() === 'MongoDB'); if (!b) return '';"
         " const r = b.getBoundingClientRect(); return JSON.stringify({ x: Math.round(r.left + r.width / 2),"
         " y: Math.round(r.top + r.height / 2) }); })()",
         click_answer},
        {"user", centre_when("true", "#conn-mongo-username"), click_answer},
        {"user typed", focused("conn-mongo-username"), type(kUser)},
        {"password", centre_when(value_of("conn-mongo-username") + " === '" + kUser + "'", "#conn-mongo-password"),
         click_answer},
        {"password typed", focused("conn-mongo-password"), type(kPassword)},
        {"database", centre_when(value_of("conn-mongo-password") + " === '" + kPassword + "'", "#conn-mongo-database"),
         click_answer},
        {"database typed", focused("conn-mongo-database"), type("shop")},
        {"hosts", centre_when(value_of("conn-mongo-database") + " === 'shop'", "#conn-mongo-hosts"), click_answer},
        {"port", std::string(kSelectPortScript), type(port)},
        {"test",
         "(() => { const b = [...document.querySelectorAll('.conn-dialog button')].find((e) => e.textContent === "
         "'Test Connection'); if (!b || !" + value_of("conn-mongo-hosts") + ".endsWith(':" + port + "')) return '';"
         " const r = b.getBoundingClientRect(); return JSON.stringify({ x: Math.round(r.left + r.width / 2),"
         " y: Math.round(r.top + r.height / 2) }); })()",
         click_answer},
        {"result", std::string(kResultScript), {}, kArtifacts / "window-mongo-login.png"},
    };
    const PageWalk walk = walk_page(std::move(steps), 90);
    if (!walk.stopped_at.empty()) save_screenshot(kArtifacts / "window-mongo-login-stopped.png");
    std::filesystem::remove_all(folder);
    ASSERT_EQ(walk.stopped_at, "") << "stopped at " << walk.stopped_at;

    const Json result = Json::parse(walk.answers.at("result"));
    EXPECT_EQ(result["text"], "Connection successful");
    EXPECT_EQ(result["ok"], true);
    EXPECT_EQ(result["uri"], "mongodb://***:***@localhost:" + port + "/shop?authSource=admin");
}

}  // namespace
