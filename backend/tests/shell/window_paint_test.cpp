// The window's colours under Xvfb, where no compositor runs: the web view
// paints the page's dark background wherever the page paints nothing (so
// also before the page's first frame), and the resize border around the
// unmaximised window is drawn in that colour, not the theme's light one.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <filesystem>

#include "shell/app_config.hpp"
#include "shell/window.hpp"

namespace qdb::shell {
const AssetTable& paint_fixture_assets();
}

namespace {

using namespace qdb::shell;

struct Seen {
    GdkPixbuf* shot = nullptr;
    bool timed_out = false;
};

WebKitWebView* find_view(GtkWindow** window) {
    GList* windows = gtk_window_list_toplevels();
    WebKitWebView* view = nullptr;
    for (GList* w = windows; w && !view; w = w->next) {
        GtkWidget* child = gtk_bin_get_child(GTK_BIN(w->data));
        if (child && WEBKIT_IS_WEB_VIEW(child)) view = WEBKIT_WEB_VIEW(child), *window = GTK_WINDOW(w->data);
    }
    g_list_free(windows);
    return view;
}

std::string pixel(GdkPixbuf* shot, int x, int y) {
    const guchar* p = gdk_pixbuf_get_pixels(shot) + y * gdk_pixbuf_get_rowstride(shot) +
                      x * gdk_pixbuf_get_n_channels(shot);
    char text[8];
    std::snprintf(text, sizeof text, "#%02x%02x%02x", p[0], p[1], p[2]);
    return text;
}

TEST(WindowPaint, ThePageColourFromTheViewToTheResizeBorder) {
    if (!gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "no display (run under xvfb-run)";
    auto assets = std::make_shared<const AssetServer>(paint_fixture_assets(), std::string(kContentSecurityPolicy));
    DesktopWindow window;
    Seen seen;
    window.open(assets, [](std::string, const qdb::CallOrigin&, std::string, qdb::Reply reply) { reply(false, nullptr); },
                [](int, int) {});
    GtkWindow* toplevel = nullptr;
    WebKitWebView* view = find_view(&toplevel);
    ASSERT_NE(view, nullptr);
    g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
        if (event != WEBKIT_LOAD_FINISHED) return;
        // A moment for the first frames to reach the screen.
        g_timeout_add(500, [](gpointer d) -> gboolean {
            GdkWindow* root = gdk_get_default_root_window();
            static_cast<Seen*>(d)->shot =
                gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root), gdk_window_get_height(root));
            gtk_main_quit();
            return G_SOURCE_REMOVE;
        }, data);
    }), &seen);
    g_timeout_add_seconds(30, [](gpointer data) -> gboolean {
        static_cast<Seen*>(data)->timed_out = true;
        gtk_main_quit();
        return G_SOURCE_REMOVE;
    }, &seen);
    gtk_main();
    ASSERT_FALSE(seen.timed_out) << "the page never loaded";
    ASSERT_NE(seen.shot, nullptr);
    const auto file = std::filesystem::path(QDB_ARTIFACTS_DIR) / "window-paint.png";
    std::filesystem::create_directories(file.parent_path());
    gdk_pixbuf_save(seen.shot, file.c_str(), "png", nullptr, nullptr);

    // The window's own surface, border included, and the view inside it.
    GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(toplevel));
    int left = 0, top = 0, view_x = 0, view_y = 0;
    gdk_window_get_origin(surface, &left, &top);
    const int width = gdk_window_get_width(surface), height = gdk_window_get_height(surface);
    ASSERT_TRUE(gtk_widget_translate_coordinates(GTK_WIDGET(view), GTK_WIDGET(toplevel), 0, 0, &view_x, &view_y));
    ASSERT_GT(view_x, 1) << "no resize border to look at";
    const std::string page(kWindowBackground);
    EXPECT_EQ(pixel(seen.shot, left + view_x + 100, top + view_y + 100), page) << "the view";
    for (int inset = 0; inset < view_x; ++inset) {
        EXPECT_EQ(pixel(seen.shot, left + inset, top + height / 2), page) << "left border, " << inset << " px in";
        EXPECT_EQ(pixel(seen.shot, left + width - 1 - inset, top + height / 2), page) << "right border";
        EXPECT_EQ(pixel(seen.shot, left + width / 2, top + inset), page) << "top border";
        EXPECT_EQ(pixel(seen.shot, left + width / 2, top + height - 1 - inset), page) << "bottom border";
    }
    g_object_unref(seen.shot);
}

}  // namespace
