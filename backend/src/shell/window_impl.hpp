#pragma once

// Shared by window.cpp and dialogs.cpp only.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "shell/window.hpp"

namespace qdb::shell {

struct DesktopWindow::Impl {
    std::shared_ptr<const AssetServer> assets;
    CallFn call;
    std::function<void(int, int)> on_resized;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    int last_width = 0, last_height = 0;
    // The last button press on the page, for start_dragging.
    guint press_button = 0;
    gint press_x = 0, press_y = 0;
    guint32 press_time = 0;
    bool pressed = false;
};

// Runs fn on the main loop with the window, or answers "the window is closed".
void with_window(DesktopWindow::Impl* impl, Reply reply, std::function<void(GtkWindow*, Reply&)> fn);

}  // namespace qdb::shell
