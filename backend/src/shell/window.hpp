#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app/bridge.hpp"
#include "shell/assets.hpp"
#include "shell/desktop.hpp"

namespace qdb::shell {

// How the window hands a page's call to the bridge: the request body as it
// came. Called on the main loop; must not wait.
using CallFn = std::function<void(std::string command, const CallOrigin& origin, std::string body, Reply reply)>;

// The main window: GTK 3 with a WebKitGTK view of our own scheme
// (quenfeldb://localhost/), served from the embedded table.
//
// The page calls as it calls the loopback host: POST
// quenfeldb://localhost/ipc/<command> with the arguments' JSON text as the
// body; the answer's body is the result's JSON text (200) or the rejection's
// (400), bytes both ways, so integers beyond 2^53 keep their digits. Only the
// window's own page origin may call.
//
// Channels (window.__QDB_IPC__, put in place before any page script):
//   channel(callback) -> N; pass {"$channel": N} as an argument (onEvent,
//       handler) and callback(messageJsonText) runs for each message.
//   unchannel(N).
//
// Every GTK call runs on the main loop; the methods below may be called from
// any thread and post to it.
class DesktopWindow : public WindowControl, public DialogService {
public:
    DesktopWindow();
    ~DesktopWindow() override;

    // On the main thread after gtk_init: opens the window and loads the index
    // page. on_resized gets the new size in physical pixels.
    void open(std::shared_ptr<const AssetServer> assets, CallFn call,
              std::function<void(int width, int height)> on_resized);
    void send_channel(std::uint64_t channel, const Json& message);

    void minimize(Reply reply) override;
    void toggle_maximize(Reply reply) override;
    void maximize(Reply reply) override;
    void close(Reply reply) override;
    void is_maximized(Reply reply) override;
    void start_dragging(Reply reply) override;
    void internal_toggle_maximize(Reply reply) override;
    void open(const Json& options, Reply reply) override;
    void save(const Json& options, Reply reply) override;

    struct Impl;

private:
    std::unique_ptr<Impl> m_impl;
};

// Whether the page can be drawn by a graphics processor: a DRM render node
// under dri_dir that this user may open. Without one, WebKit's compositor runs
// on Mesa's software renderer: the web process grows by about 150 MiB and the
// home screen's animations take several cores instead of one, so the window
// then paints without it (and without the blur behind dialogs).
bool has_render_node(const std::string& dri_dir = "/dev/dri");

// Queues fn on the GTK main loop (also when called from it).
void post_to_main(std::function<void()> fn);

// The window mode: opens the display, the window and runs the main loop
// until the window closes. Returns the exit status (1 with one line on
// standard error when the application cannot be built).
int run_window(DesktopWindow& window, std::shared_ptr<const AssetServer> assets, CallFn call,
               std::function<void(int width, int height)> on_resized);

}  // namespace qdb::shell
