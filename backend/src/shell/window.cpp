#include "shell/window.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <libsoup/soup.h>

#include <iostream>

#include "db/row_set.hpp"
#include "shell/app_config.hpp"
#include "shell/window_impl.hpp"

namespace qdb::shell {
namespace {

// Put in place before any page script; the page's own bundle builds its
// command client on it.
constexpr const char* kBridgeScript = R"js(
(() => {
  if (window.__QDB_IPC__) return;
  const pending = new Map();
  const channels = new Map();
  let nextCall = 1;
  let nextChannel = 1;
  const handler = window.webkit.messageHandlers.qdb;
  Object.defineProperty(window, "__QDB_IPC__", {
    value: Object.freeze({
      invoke(cmd, args) {
        return new Promise((resolve, reject) => {
          const id = nextCall++;
          pending.set(id, { resolve, reject });
          handler.postMessage(JSON.stringify({ id, cmd: String(cmd), args: args === undefined ? "{}" : String(args) }));
        });
      },
      channel(callback) {
        const id = nextChannel++;
        channels.set(id, callback);
        return id;
      },
      unchannel(id) { channels.delete(id); },
      reply(id, ok, text) {
        const call = pending.get(id);
        if (!call) return;
        pending.delete(id);
        (ok ? call.resolve : call.reject)(text);
      },
      emit(id, text) {
        const callback = channels.get(id);
        if (callback) callback(text);
      },
    }),
  });
})();
)js";

struct Posted {
    std::function<void()> fn;
};

gboolean run_posted(gpointer data) {
    static_cast<Posted*>(data)->fn();
    return G_SOURCE_REMOVE;
}

void free_posted(gpointer data) { delete static_cast<Posted*>(data); }

std::string origin_prefix() { return std::string(kOrigin) + "/"; }

bool own_page(WebKitWebView* view) {
    const char* uri = webkit_web_view_get_uri(view);
    return uri && std::string_view(uri).starts_with(origin_prefix());
}

void run_script(WebKitWebView* view, const std::string& script) {
    webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
}

// Serves quenfeldb://localhost/... from the embedded table.
void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* impl = static_cast<DesktopWindow::Impl*>(data);
    const std::string_view uri = webkit_uri_scheme_request_get_uri(request);
    std::optional<AssetResponse> asset;
    if (uri.starts_with(kOrigin)) {
        std::string_view target = uri.substr(kOrigin.size());
        asset = impl->assets->serve(target.empty() ? "/" : target);
    }
    if (!asset) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "Not Found");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    const gsize size = asset->body.size();
    GBytes* bytes = g_bytes_new(asset->body.data(), size);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
    webkit_uri_scheme_response_set_content_type(response, asset->content_type.c_str());
    webkit_uri_scheme_response_set_status(response, 200, nullptr);
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : asset->headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
    soup_message_headers_append(headers, "Content-Type", asset->content_type.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

void answer_page(DesktopWindow::Impl* impl, std::uint64_t id, bool ok, ReplyValue value) {
    // The JSON text rides as a JS string, so the page's parser sees every digit.
    std::string script = "window.__QDB_IPC__&&window.__QDB_IPC__.reply(" + std::to_string(id) + "," +
                         (ok ? "true" : "false") + ",";
    const std::string text = std::move(value).into_text();
    script.reserve(script.size() + text.size() + text.size() / 4 + 2);  // quotes gain a backslash
    append_json_string(script, text);
    script += ')';
    post_to_main([impl, script = std::move(script)] {
        if (impl->view) run_script(impl->view, script);
    });
}

void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto* impl = static_cast<DesktopWindow::Impl*>(data);
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    if (!jsc_value_is_string(value)) return;
    gchar* text = jsc_value_to_string(value);
    Json message = Json::parse(text, nullptr, false);
    g_free(text);
    if (!message.is_object() || !message.contains("id") || !message["id"].is_number_unsigned()) return;
    const auto id = message["id"].get<std::uint64_t>();
    const Json& cmd = message["cmd"];
    const Json& args_text = message["args"];
    if (!cmd.is_string() || !args_text.is_string()) {
        answer_page(impl, id, false, Json("Malformed bridge message"));
        return;
    }
    const CallOrigin origin{std::string(kMainWindow), own_page(impl->view)};
    impl->call(cmd.get<std::string>(), origin, args_text.get<std::string>(),
               [impl, id](bool ok, ReplyValue reply) { answer_page(impl, id, ok, std::move(reply)); });
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    // Our own pages only, and never a second window.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri &&
        (std::string_view(uri).starts_with(origin_prefix()) || std::string_view(uri) == kOrigin ||
         std::string_view(uri) == "about:blank"))
        return FALSE;
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

// No default context menu and no script dialogs: handled, nothing shown
// (confirm answers false, prompt null).
gboolean refuse_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer) {
    return TRUE;
}

gboolean refuse_script_dialog(WebKitWebView*, WebKitScriptDialog*, gpointer) { return TRUE; }

gboolean on_button_press(GtkWidget*, GdkEventButton* event, gpointer data) {
    auto* impl = static_cast<DesktopWindow::Impl*>(data);
    if (event->type == GDK_BUTTON_PRESS) {
        impl->press_button = event->button;
        impl->press_x = static_cast<gint>(event->x_root);
        impl->press_y = static_cast<gint>(event->y_root);
        impl->press_time = event->time;
        impl->pressed = true;
    }
    return FALSE;
}

gboolean on_button_release(GtkWidget*, GdkEventButton*, gpointer data) {
    static_cast<DesktopWindow::Impl*>(data)->pressed = false;
    return FALSE;
}

gboolean on_configure(GtkWidget* widget, GdkEventConfigure*, gpointer data) {
    auto* impl = static_cast<DesktopWindow::Impl*>(data);
    int width = 0, height = 0;
    gtk_window_get_size(GTK_WINDOW(widget), &width, &height);
    const int scale = gtk_widget_get_scale_factor(widget);
    if ((width != impl->last_width || height != impl->last_height) && impl->on_resized) {
        impl->last_width = width, impl->last_height = height;
        impl->on_resized(width * scale, height * scale);
    }
    return FALSE;
}

void on_destroy(GtkWidget*, gpointer data) {
    auto* impl = static_cast<DesktopWindow::Impl*>(data);
    impl->window = nullptr;
    impl->view = nullptr;
    gtk_main_quit();
}

void set_icon(GtkWindow* window) {
    const auto& icon = default_window_icon();
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(icon.data(), GDK_COLORSPACE_RGB, TRUE, 8, kIconSize, kIconSize,
                                                 kIconSize * 4, nullptr, nullptr);
    gtk_window_set_icon(window, pixbuf);
    g_object_unref(pixbuf);
}

}  // namespace

void post_to_main(std::function<void()> fn) {
    g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, new Posted{std::move(fn)}, free_posted);
}

void with_window(DesktopWindow::Impl* impl, Reply reply, std::function<void(GtkWindow*, Reply&)> fn) {
    post_to_main([impl, reply = std::move(reply), fn = std::move(fn)]() mutable {
        if (!impl->window) {
            reply(false, Json("the window is closed"));
            return;
        }
        fn(GTK_WINDOW(impl->window), reply);
    });
}

DesktopWindow::DesktopWindow() : m_impl(std::make_unique<Impl>()) {}

DesktopWindow::~DesktopWindow() = default;

void DesktopWindow::open(std::shared_ptr<const AssetServer> assets, CallFn call,
                         std::function<void(int, int)> on_resized) {
    Impl* impl = m_impl.get();
    impl->assets = std::move(assets);
    impl->call = std::move(call);
    impl->on_resized = std::move(on_resized);

    WebKitWebContext* context = webkit_web_context_get_default();
    webkit_web_context_register_uri_scheme(context, std::string(kScheme).c_str(), on_scheme_request, impl, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kScheme).c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(kScheme).c_str());

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    WebKitUserScript* script = webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    g_signal_connect(content, "script-message-received::qdb", G_CALLBACK(on_script_message), impl);
    webkit_user_content_manager_register_script_message_handler(content, "qdb");

    impl->view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_user_content_manager(content));
    g_object_unref(content);
    WebKitSettings* settings = webkit_web_view_get_settings(impl->view);
    webkit_settings_set_enable_javascript(settings, TRUE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
    webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
    g_signal_connect(impl->view, "decide-policy", G_CALLBACK(on_decide_policy), impl);
    g_signal_connect(impl->view, "context-menu", G_CALLBACK(refuse_context_menu), nullptr);
    g_signal_connect(impl->view, "script-dialog", G_CALLBACK(refuse_script_dialog), nullptr);
    g_signal_connect(impl->view, "button-press-event", G_CALLBACK(on_button_press), impl);
    g_signal_connect(impl->view, "button-release-event", G_CALLBACK(on_button_release), impl);

    impl->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* window = GTK_WINDOW(impl->window);
    gtk_window_set_title(window, std::string(kProductName).c_str());
    gtk_window_set_default_size(window, kWindowWidth, kWindowHeight);
    gtk_window_set_resizable(window, TRUE);
    // An empty title bar: client-side decorations keep the shadow and the
    // resize edges while the page draws its own title bar.
    GtkWidget* no_titlebar = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
    gtk_widget_set_no_show_all(no_titlebar, TRUE);  // never drawn
    gtk_window_set_titlebar(window, no_titlebar);
    gtk_widget_set_size_request(GTK_WIDGET(impl->view), kMinWindowWidth, kMinWindowHeight);
    set_icon(window);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(impl->view));
    g_signal_connect(impl->window, "configure-event", G_CALLBACK(on_configure), impl);
    g_signal_connect(impl->window, "destroy", G_CALLBACK(on_destroy), impl);

    const std::string index = origin_prefix() + std::string(kIndexPage);
    webkit_web_view_load_uri(impl->view, index.c_str());
    gtk_widget_show_all(impl->window);
    gtk_window_present(window);
}

void DesktopWindow::send_channel(std::uint64_t channel, const Json& message) {
    const std::string script = "window.__QDB_IPC__&&window.__QDB_IPC__.emit(" + std::to_string(channel) + "," +
                               dump_json(Json(dump_json(message))) + ")";
    Impl* impl = m_impl.get();
    post_to_main([impl, script] {
        if (impl->view) run_script(impl->view, script);
    });
}

void DesktopWindow::minimize(Reply reply) {
    with_window(m_impl.get(), std::move(reply), [](GtkWindow* w, Reply& r) { gtk_window_iconify(w), r(true, nullptr); });
}

void DesktopWindow::maximize(Reply reply) {
    with_window(m_impl.get(), std::move(reply), [](GtkWindow* w, Reply& r) { gtk_window_maximize(w), r(true, nullptr); });
}

void DesktopWindow::toggle_maximize(Reply reply) {
    with_window(m_impl.get(), std::move(reply), [](GtkWindow* w, Reply& r) {
        if (gtk_window_is_maximized(w)) gtk_window_unmaximize(w);
        else gtk_window_maximize(w);
        r(true, nullptr);
    });
}

void DesktopWindow::internal_toggle_maximize(Reply reply) {
    with_window(m_impl.get(), std::move(reply), [](GtkWindow* w, Reply& r) {
        if (gtk_window_get_resizable(w)) {
            if (gtk_window_is_maximized(w)) gtk_window_unmaximize(w);
            else gtk_window_maximize(w);
        }
        r(true, nullptr);
    });
}

void DesktopWindow::close(Reply reply) {
    with_window(m_impl.get(), std::move(reply), [](GtkWindow* w, Reply& r) {
        r(true, nullptr);
        gtk_window_close(w);
    });
}

void DesktopWindow::is_maximized(Reply reply) {
    with_window(m_impl.get(), std::move(reply),
                [](GtkWindow* w, Reply& r) { r(true, Json(static_cast<bool>(gtk_window_is_maximized(w)))); });
}

void DesktopWindow::start_dragging(Reply reply) {
    Impl* impl = m_impl.get();
    with_window(impl, std::move(reply), [impl](GtkWindow* w, Reply& r) {
        // Only while the press that asked for it is still held.
        if (impl->pressed)
            gtk_window_begin_move_drag(w, static_cast<gint>(impl->press_button), impl->press_x, impl->press_y,
                                       impl->press_time);
        r(true, nullptr);
    });
}

int run_window(DesktopWindow& window, std::shared_ptr<const AssetServer> assets, CallFn call,
               std::function<void(int, int)> on_resized) {
    if (!gtk_init_check(nullptr, nullptr)) {
        std::cerr << "error while running the application: cannot open the display" << std::endl;
        return 1;
    }
    window.open(std::move(assets), std::move(call), std::move(on_resized));
    gtk_main();
    return 0;
}

}  // namespace qdb::shell
