#pragma once
// Driving the real front end in the window under Xvfb: the program's own
// bridge behind the window, scripts run in the page, screenshots of the screen,
// and a walk of steps that each wait for the page before they act.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qdb::test {

void save_screenshot(const std::filesystem::path& file);
WebKitWebView* find_web_view();
// Runs a script in the page; `done` gets its value as a string ("" when it failed or was no string).
void evaluate(WebKitWebView* view, const std::string& script, std::function<void(std::string)> done);
// Every `name` in `script` replaced by `value` as a JSON string.
std::string with_text(std::string_view script, std::string_view name, const std::string& value);

// The brightness (0-255, the mean of red, green and blue) of the screen at
// (x, y), as painted now; -1 off the screen.
int screen_brightness(int x, int y);
// The same at (x, y) of the web view.
int brightness_at(WebKitWebView* view, int x, int y);

// The program's window with its bridge, shell services and the embedded front
// end, its settings in `config_folder`.
class RealFrontEnd {
public:
    explicit RealFrontEnd(const std::filesystem::path& config_folder);
    ~RealFrontEnd();
    RealFrontEnd(const RealFrontEnd&) = delete;
    RealFrontEnd& operator=(const RealFrontEnd&) = delete;

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

struct PageWalk;

// One step of a walk: `script` is polled until it answers a non-empty text;
// then `act` gets the answer (keys, clicks), and the screenshot, if named, is
// kept once the page has painted.
struct PageStep {
    std::string name;
    std::string script;
    std::function<void(PageWalk&, const std::string&)> act = {};
    std::filesystem::path screenshot = {};
};

struct PageWalk {
    WebKitWebView* view = nullptr;
    GtkWidget* window = nullptr;
    std::map<std::string, std::string> answers;
    std::string stopped_at;  // empty once every step has answered
};

// Runs the steps in order on the main loop, for at most `seconds`.
PageWalk walk_page(std::vector<PageStep> steps, int seconds);

}  // namespace qdb::test
