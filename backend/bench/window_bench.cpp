// One call in the real window, as the program's window mode builds it (the
// embedded front end, the bridge, the shell's services): once the page has
// loaded, runs SCRIPT's async function body in it with `args` set to ARGS and
// prints the JSON text it returns, then the web process's peak resident
// memory. A script may call window.__benchMark(label): the resident memory of
// both processes at that moment is printed as "mark LABEL program KiB N web
// process KiB M"; with QDB_BENCH_SHOTS=DIR, a label "shot-NAME" also saves
// the screen as DIR/NAME.png. Run under a display (xvfb-run).
// Usage: window_bench SCRIPT ARGS_JSON
#include <dirent.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <fstream>
#include <iostream>
#include <limits>
#include <sstream>
#include <vector>

#include "app/bridge.hpp"
#include "app/context_thread.hpp"
#include "app/dispatcher.hpp"
#include "app/task_runner.hpp"
#include "shell/context.hpp"
#include "shell/services.hpp"
#include "shell/updater.hpp"
#include "shell/window.hpp"
#include "state/app_state.hpp"

namespace {

using namespace qdb;

struct Bench {
    std::string function_body;
    std::string output;
    int status = 1;
    bool started = false;
    std::vector<long long> draws;  // wall-clock ms of each repaint of the view
    std::vector<std::string> marks;
};

// A field (VmHWM, VmRSS) of our WebKitWebProcess child, in KiB (0 when none is found).
long web_process_kb(const std::string& field = "VmHWM:") {
    long peak = 0;
    DIR* proc = opendir("/proc");
    if (!proc) return 0;
    while (dirent* entry = readdir(proc)) {
        std::ifstream status(std::string("/proc/") + entry->d_name + "/status");
        std::string line, name;
        long ppid = -1, hwm = 0;
        while (std::getline(status, line)) {
            std::istringstream fields(line);
            std::string key;
            fields >> key;
            if (key == "Name:") fields >> name;
            else if (key == "PPid:") fields >> ppid;
            else if (key == field) fields >> hwm;
        }
        if (ppid == getpid() && name.starts_with("WebKitWebProc")) peak = std::max(peak, hwm);
    }
    closedir(proc);
    return peak;
}

// A field (VmHWM, VmRSS) of this process, in KiB.
long own_kb(const std::string& field = "VmHWM:") {
    std::ifstream status("/proc/self/status");
    std::string key;
    long value = 0;
    while (status >> key) {
        if (key == field && status >> value) return value;
        status.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
    }
    return 0;
}

WebKitWebView* find_view() {
    GList* windows = gtk_window_list_toplevels();
    WebKitWebView* view = nullptr;
    for (GList* w = windows; w && !view; w = w->next) {
        GtkWidget* child = gtk_bin_get_child(GTK_BIN(w->data));
        if (child && WEBKIT_IS_WEB_VIEW(child)) view = WEBKIT_WEB_VIEW(child);
    }
    g_list_free(windows);
    return view;
}

void on_done(GObject* view, GAsyncResult* result, gpointer data) {
    auto* bench = static_cast<Bench*>(data);
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
    if (value) {
        gchar* text = jsc_value_to_string(value);
        bench->output = text;
        bench->status = 0;
        g_free(text);
        g_object_unref(value);
    } else {
        bench->output = error ? error->message : "no result";
        if (error) g_error_free(error);
    }
    gtk_main_quit();
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto* bench = static_cast<Bench*>(data);
    if (event != WEBKIT_LOAD_FINISHED || bench->started) return;
    bench->started = true;
    webkit_web_view_call_async_javascript_function(view, bench->function_body.c_str(),
                                                   static_cast<gssize>(bench->function_body.size()), nullptr,
                                                   nullptr, nullptr, nullptr, on_done, bench);
}

// Titles "bench-mark:LABEL" are the script's marks.
void on_title(WebKitWebView* view, GParamSpec*, gpointer data) {
    const gchar* title = webkit_web_view_get_title(view);
    const std::string prefix = "bench-mark:";
    if (!title || !std::string(title).starts_with(prefix)) return;
    std::ostringstream line;
    line << "mark " << std::string(title).substr(prefix.size()) << " program KiB " << own_kb("VmRSS:")
         << " web process KiB " << web_process_kb("VmRSS:");
    static_cast<Bench*>(data)->marks.push_back(line.str());
    const std::string label = std::string(title).substr(prefix.size());
    const char* shots = getenv("QDB_BENCH_SHOTS");
    if (shots && label.starts_with("shot-")) {
        GdkWindow* root = gdk_get_default_root_window();
        if (GdkPixbuf* shot =
                gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root), gdk_window_get_height(root))) {
            const std::string file = std::string(shots) + "/" + label.substr(5) + ".png";
            gdk_pixbuf_save(shot, file.c_str(), "png", nullptr, nullptr);
            g_object_unref(shot);
        }
    }
}

gboolean on_draw(GtkWidget*, cairo_t* cr, gpointer data) {
    const long long now = g_get_real_time() / 1000;
    static_cast<Bench*>(data)->draws.push_back(now);
    // QDB_BENCH_BOXES=1: each repaint's boxes on standard error.
    if (getenv("QDB_BENCH_BOXES")) {
        cairo_rectangle_list_t* list = cairo_copy_clip_rectangle_list(cr);
        std::cerr << "repaint " << now;
        for (int i = 0; list->status == CAIRO_STATUS_SUCCESS && i < list->num_rectangles; i++) {
            auto& r = list->rectangles[i];
            std::cerr << ' ' << r.x << ',' << r.y << ' ' << r.width << 'x' << r.height;
        }
        std::cerr << '\n';
        cairo_rectangle_list_destroy(list);
    }
    return FALSE;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: window_bench SCRIPT ARGS_JSON\n";
        return 2;
    }
    if (!gtk_init_check(nullptr, nullptr)) {
        std::cerr << "window_bench: cannot open the display\n";
        return 1;
    }
    std::ifstream script(argv[1]);
    std::stringstream text;
    text << script.rdbuf();
    Bench bench;
    bench.function_body = "const args = " + std::string(argv[2]) +
                          ";\nwindow.__benchMark = async (label) => { document.title = 'bench-mark:' + label;"
                          " await new Promise((r) => setTimeout(r, 300)); };\n" +
                          text.str();

    auto window = std::make_shared<shell::DesktopWindow>();
    shell::ChannelSink channels = [window](std::uint64_t channel, const Json& message) {
        window->send_channel(channel, message);
    };
    auto updater = shell::default_updater_settings(argv[0]);
    updater.endpoint = "http://127.0.0.1:9/";  // never asked; nothing leaves the machine
    shell::ShellServices services(shell::capture_start(argc, argv), updater, shell::StoreService::default_folder(),
                                  channels, window, window);
    auto state = std::make_shared<AppState>();
    TaskRunner runner;
    Dispatcher dispatcher(state, runner);
    Bridge bridge(dispatcher, runner);
    bridge.set_plugin_router(services.host().router());
    const auto context = build_on_context_thread([] { return shell::app_context(shell::embedded_assets()); });

    window->open(
        context.assets,
        [&bridge](std::string command, const CallOrigin& origin, std::string body, Reply reply) {
            bridge.call_body(std::move(command), origin, std::move(body), std::move(reply));
        },
        [](int, int) {});
    WebKitWebView* view = find_view();
    if (!view) {
        std::cerr << "window_bench: no web view\n";
        return 1;
    }
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), &bench);
    g_signal_connect(view, "draw", G_CALLBACK(on_draw), &bench);
    g_signal_connect(view, "notify::title", G_CALLBACK(on_title), &bench);
    gtk_main();
    std::cout << bench.output << "\n" << "web process peak KiB " << web_process_kb() << "\n"
              << "program peak KiB " << own_kb() << "\n";
    for (const auto& line : bench.marks) std::cout << line << "\n";
    std::cout << "repaints";
    for (long long at : bench.draws) std::cout << ' ' << at;
    std::cout << std::endl;
    return bench.status;
}
