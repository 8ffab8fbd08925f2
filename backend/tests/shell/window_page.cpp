#include "window_page.hpp"

#include "app/bridge.hpp"
#include "app/context_thread.hpp"
#include "app/dispatcher.hpp"
#include "app/task_runner.hpp"
#include "db/json.hpp"
#include "shell/app_config.hpp"
#include "shell/assets.hpp"
#include "shell/context.hpp"
#include "shell/plugin_host.hpp"
#include "shell/services.hpp"
#include "shell/updater.hpp"
#include "shell/window.hpp"
#include "state/app_state.hpp"

namespace qdb::test {

using namespace qdb::shell;

namespace {

GdkPixbuf* grab_screen() {
    GdkWindow* root = gdk_get_default_root_window();
    return gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root), gdk_window_get_height(root));
}

}  // namespace

void save_screenshot(const std::filesystem::path& file) {
    GdkPixbuf* shot = grab_screen();
    if (!shot) return;
    std::filesystem::create_directories(file.parent_path());
    gdk_pixbuf_save(shot, file.c_str(), "png", nullptr, nullptr);
    g_object_unref(shot);
}

WebKitWebView* find_web_view() {
    GList* windows = gtk_window_list_toplevels();
    WebKitWebView* view = nullptr;
    for (GList* w = windows; w && !view; w = w->next) {
        GtkWidget* child = GTK_IS_BIN(w->data) ? gtk_bin_get_child(GTK_BIN(w->data)) : nullptr;
        if (child && WEBKIT_IS_WEB_VIEW(child)) view = WEBKIT_WEB_VIEW(child);
    }
    g_list_free(windows);
    return view;
}

void evaluate(WebKitWebView* view, const std::string& script, std::function<void(std::string)> done) {
    auto* callback = new std::function<void(std::string)>(std::move(done));
    webkit_web_view_evaluate_javascript(
        view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<std::function<void(std::string)>> cb(static_cast<std::function<void(std::string)>*>(data));
            GError* error = nullptr;
            JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
            std::string text;
            if (value) {
                if (jsc_value_is_string(value)) {
                    char* raw = jsc_value_to_string(value);
                    text = raw;
                    g_free(raw);
                }
                g_object_unref(value);
            }
            if (error) g_error_free(error);
            (*cb)(text);
        },
        callback);
}

std::string with_text(std::string_view script, std::string_view name, const std::string& value) {
    std::string text(script);
    const std::string quoted = dump_json(Json(value));
    for (auto at = text.find(name); at != std::string::npos; at = text.find(name, at + quoted.size()))
        text.replace(at, name.size(), quoted);
    return text;
}

int screen_brightness(int x, int y) {
    GdkPixbuf* shot = grab_screen();
    if (!shot) return -1;
    int value = -1;
    if (x >= 0 && y >= 0 && x < gdk_pixbuf_get_width(shot) && y < gdk_pixbuf_get_height(shot)) {
        const guchar* p =
            gdk_pixbuf_get_pixels(shot) + y * gdk_pixbuf_get_rowstride(shot) + x * gdk_pixbuf_get_n_channels(shot);
        value = (p[0] + p[1] + p[2]) / 3;
    }
    g_object_unref(shot);
    return value;
}

int brightness_at(WebKitWebView* view, int x, int y) {
    GtkWidget* widget = GTK_WIDGET(view);
    GtkWidget* top = gtk_widget_get_toplevel(widget);
    int in_top_x = 0, in_top_y = 0, left = 0, top_y = 0;
    gtk_widget_translate_coordinates(widget, top, x, y, &in_top_x, &in_top_y);
    gdk_window_get_origin(gtk_widget_get_window(top), &left, &top_y);
    return screen_brightness(left + in_top_x, top_y + in_top_y);
}

struct RealFrontEnd::Impl {
    std::shared_ptr<DesktopWindow> window = std::make_shared<DesktopWindow>();
    ShellServices services;
    TaskRunner runner;
    Dispatcher dispatcher{std::make_shared<AppState>(), runner};
    Bridge bridge{dispatcher, runner};

    explicit Impl(const std::filesystem::path& config_folder)
        : services(StartInfo{"/proc/self/exe", {}}, default_updater_settings("/proc/self/exe"), config_folder,
                   [w = window](std::uint64_t channel, const Json& message) { w->send_channel(channel, message); },
                   window, window) {
        bridge.set_plugin_router(services.host().router());
        const auto context = build_on_context_thread([] { return app_context(embedded_assets()); });
        window->open(
            context.assets,
            [this](std::string command, const CallOrigin& origin, std::string body, Reply reply) {
                bridge.call_body(std::move(command), origin, std::move(body), std::move(reply));
            },
            [](int, int) {});
    }
};

RealFrontEnd::RealFrontEnd(const std::filesystem::path& config_folder)
    : m_impl(std::make_unique<Impl>(config_folder)) {}

RealFrontEnd::~RealFrontEnd() = default;

namespace {

struct Walk {
    PageWalk result;
    std::vector<PageStep> steps;
    std::size_t at = 0;
    bool busy = false;
    bool timed_out = false;
};

// Moves on once the page has had time to paint what the step did.
void finish_step(Walk* walk) {
    const PageStep& step = walk->steps[walk->at];
    if (step.screenshot.empty()) {
        ++walk->at;
        walk->busy = false;
        return;
    }
    g_timeout_add(700, [](gpointer data) -> gboolean {
        auto* w = static_cast<Walk*>(data);
        save_screenshot(w->steps[w->at].screenshot);
        ++w->at;
        w->busy = false;
        return G_SOURCE_REMOVE;
    }, walk);
}

gboolean poll(gpointer data) {
    auto* walk = static_cast<Walk*>(data);
    if (walk->busy) return G_SOURCE_CONTINUE;
    if (walk->at == walk->steps.size()) {
        gtk_main_quit();
        return G_SOURCE_REMOVE;
    }
    if (!walk->result.view) {
        walk->result.view = find_web_view();
        if (!walk->result.view) return G_SOURCE_CONTINUE;
        walk->result.window = gtk_widget_get_toplevel(GTK_WIDGET(walk->result.view));
    }
    walk->busy = true;
    evaluate(walk->result.view, walk->steps[walk->at].script, [walk](std::string answer) {
        if (answer.empty()) {
            walk->busy = false;
            return;
        }
        PageStep& step = walk->steps[walk->at];
        walk->result.answers[step.name] = answer;
        if (step.act) step.act(walk->result, answer);
        finish_step(walk);
    });
    return G_SOURCE_CONTINUE;
}

}  // namespace

PageWalk walk_page(std::vector<PageStep> steps, int seconds) {
    Walk walk;
    walk.steps = std::move(steps);
    const guint polling = g_timeout_add(200, poll, &walk);
    const guint deadline = g_timeout_add_seconds(static_cast<guint>(seconds), [](gpointer data) -> gboolean {
        static_cast<Walk*>(data)->timed_out = true;
        gtk_main_quit();
        return G_SOURCE_REMOVE;
    }, &walk);
    gtk_main();
    if (walk.timed_out) {
        g_source_remove(polling);
        if (walk.at < walk.steps.size()) walk.result.stopped_at = walk.steps[walk.at].name;
    } else {
        g_source_remove(deadline);
    }
    return walk.result;
}

}  // namespace qdb::test
