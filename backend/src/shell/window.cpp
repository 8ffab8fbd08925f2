#include "shell/window.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <libsoup/soup.h>

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <iostream>

#include "shell/app_config.hpp"
#include "shell/window_impl.hpp"

namespace qdb::shell {
namespace {

// Put in place before any page script: the channels the shell sends events
// on, and whether the page paints without a compositor (it then slows its
// endless decorations down). Calls go as requests on our scheme (see
// on_scheme_request).
constexpr std::string_view kBridgeScript = R"js(
(() => {
  if (window.__QDB_IPC__) return;
  const channels = new Map();
  let nextChannel = 1;
  // Large answers the page asked to take as texts (see send_pieces). Ids
  // are this page's own: pieces meant for the page before a reload are no
  // answer of this one. A wide text (any character past U+00FF) takes two
  // bytes a character here: it is kept as its UTF-8 bytes instead.
  const answers = new Map();
  const encoder = new TextEncoder();
  const load = Array.from(crypto.getRandomValues(new Uint32Array(2)), (n) => n.toString(36)).join("");
  let nextAnswer = 1;
  Object.defineProperty(window, "__QDB_IPC__", {
    value: Object.freeze({
      paintsInSoftware: PAINTS_IN_SOFTWARE,
      channel(callback) {
        const id = nextChannel++;
        channels.set(id, callback);
        return id;
      },
      unchannel(id) { channels.delete(id); },
      emit(id, text) {
        const callback = channels.get(id);
        if (callback) callback(text);
      },
      answer() {
        const id = `${load}-${nextAnswer++}`;
        answers.set(id, { pieces: [], done: false, waiter: null });
        return id;
      },
      piece(id, text, last, wide) {
        const answer = answers.get(id);
        if (!answer) return;
        answer.pieces.push(wide ? encoder.encode(text) : text);
        if (!last) return;
        answer.done = true;
        if (answer.waiter) {
          answers.delete(id);
          answer.waiter(answer.pieces);
        }
      },
      take(id) {
        const answer = answers.get(id);
        if (!answer) return Promise.resolve([]);
        if (!answer.done) return new Promise((resolve) => { answer.waiter = resolve; });
        answers.delete(id);
        return Promise.resolve(answer.pieces);
      },
      forget(id) { answers.delete(id); },
    }),
  });
})();
)js";

constexpr std::string_view kPaintsToken = "PAINTS_IN_SOFTWARE";

std::string bridge_script(bool paints_in_software) {
    std::string script(kBridgeScript);
    script.replace(script.find(kPaintsToken), kPaintsToken.size(), paints_in_software ? "true" : "false");
    return script;
}

constexpr std::string_view kIpcPath = "/ipc/";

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

void free_string(gpointer data) { delete static_cast<std::string*>(data); }

// Finishes a request of our scheme with a body it takes over, one stream
// buffer a piece (no copy: a large answer goes to the page as it is).
void respond(WebKitURISchemeRequest* request, int status, const std::string& content_type, TextPieces body,
             const std::vector<std::pair<std::string, std::string>>& extra_headers = {}) {
    GInputStream* stream = g_memory_input_stream_new();
    gsize size = 0;
    for (std::string& piece : body) {
        if (piece.empty()) continue;
        auto* owned = new std::string(std::move(piece));
        size += owned->size();
        GBytes* bytes = g_bytes_new_with_free_func(owned->data(), owned->size(), free_string, owned);
        g_memory_input_stream_add_bytes(G_MEMORY_INPUT_STREAM(stream), bytes);
        g_bytes_unref(bytes);
    }
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
    webkit_uri_scheme_response_set_content_type(response, content_type.c_str());
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : extra_headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
    soup_message_headers_append(headers, "Content-Type", content_type.c_str());
    soup_message_headers_set_content_length(headers, static_cast<goffset>(size));
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
}

void respond(WebKitURISchemeRequest* request, int status, const std::string& content_type, std::string body,
             const std::vector<std::pair<std::string, std::string>>& extra_headers = {}) {
    TextPieces pieces;
    pieces.push_back(std::move(body));
    respond(request, status, content_type, std::move(pieces), extra_headers);
}

void respond_ipc(WebKitURISchemeRequest* request, int status, const std::string& content_type, TextPieces body,
                 const std::vector<std::pair<std::string, std::string>>& extra_headers = {}) {
    std::vector<std::pair<std::string, std::string>> headers{{"Cache-Control", "no-store"},
                                                             {"X-Content-Type-Options", "nosniff"}};
    headers.insert(headers.end(), extra_headers.begin(), extra_headers.end());
    respond(request, status, content_type, std::move(body), headers);
}

void respond_ipc(WebKitURISchemeRequest* request, int status, const std::string& content_type, std::string body) {
    TextPieces pieces;
    pieces.push_back(std::move(body));
    respond_ipc(request, status, content_type, std::move(pieces));
}

// Only the main window's own page may call. Another origin in it (a
// sandboxed frame, say) sends its own Origin with a CORS request, and cannot
// send the JSON content type without a preflight, which is refused; a
// no-cors request carries no Origin and loses that content type.
bool from_own_page(DesktopWindow::Impl* impl, WebKitURISchemeRequest* request) {
    if (!impl->view || webkit_uri_scheme_request_get_web_view(request) != impl->view || !own_page(impl->view))
        return false;
    SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
    if (!headers) return false;
    const char* origin = soup_message_headers_get_one(headers, "Origin");
    const char* type = soup_message_headers_get_content_type(headers, nullptr);
    return (!origin || std::string_view(origin) == kOrigin) && type && g_ascii_strcasecmp(type, "application/json") == 0;
}

// One call on its way: the request stays referenced until its answer.
struct PendingCall {
    DesktopWindow::Impl* impl;
    WebKitURISchemeRequest* request;
    std::string command;
    CallOrigin origin;
    std::string answer_id;
    GInputStream* body;
    GOutputStream* sink;
};

constexpr const char* kAnswerHeader = "X-Quenfeldb-Answer";

// WebKit reads a scheme response body 8 KiB at a time, a main-loop turn and
// a message to the web process each: a 100 MiB answer takes seconds that
// way. A page that asks for it (kAnswerHeader names where) gets a large
// answer as one script call per piece instead, each piece a string argument,
// and a response without a body that says so.
constexpr std::size_t kPiecesFrom = 1 << 20;

// A string argument must be UTF-8 without NULs; JSON text always is, but a
// piece that is not goes in the body.
bool passes_as_string(const TextPieces& pieces) {
    for (const std::string& piece : pieces)
        if (piece.find('\0') != std::string::npos || !is_valid_utf8(piece)) return false;
    return true;
}

std::size_t size_of(const TextPieces& pieces) {
    std::size_t size = 0;
    for (const std::string& piece : pieces) size += piece.size();
    return size;
}

constexpr std::string_view kPieceCall =
    "window.__QDB_IPC__ && window.__QDB_IPC__.piece(id, text, last === 1, wide === 1)";

// Whether the text holds a character past U+00FF (a lead byte from 0xC4 on).
bool is_wide(const std::string& piece) {
    return std::any_of(piece.begin(), piece.end(), [](char c) { return static_cast<unsigned char>(c) >= 0xc4; });
}

// Each piece is copied twice on its way out (a script string, its serialized
// form): a few at a time keep the web process busy while the copies of the
// pieces already sent are let go, and the main loop turns between them. With
// two the hand-over took a third longer; four took the program's peak to the
// edge of its budget.
constexpr int kPiecesInFlight = 3;

// A large answer on its way to the page as texts; the response follows the last piece.
struct Delivery {
    WebKitURISchemeRequest* request;
    WebKitWebView* view;
    std::string id;
    int status;
    TextPieces pieces;
    std::vector<bool> wide;
    std::size_t next = 0;
    int in_flight = 0;
    bool lost = false;
};

void send_pieces(Delivery* delivery);

void on_piece_done(GObject* view, GAsyncResult* result, gpointer data) {
    auto* delivery = static_cast<Delivery*>(data);
    // A page gone or reloaded meanwhile fails the call; the request is still finished.
    GError* error = nullptr;
    if (JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error))
        g_object_unref(value);
    if (error) {
        delivery->lost = true;
        g_error_free(error);
    }
    --delivery->in_flight;
    send_pieces(delivery);
}

void send_pieces(Delivery* delivery) {
    auto& pieces = delivery->pieces;
    while (delivery->in_flight < kPiecesInFlight && delivery->next < pieces.size()) {
        const std::size_t i = delivery->next++;
        auto* owned = new std::string(std::move(pieces[i]));
        // The piece's bytes and its terminating NUL are the string's serialized form: no copy.
        GVariant* text = g_variant_new_from_data(G_VARIANT_TYPE_STRING, owned->c_str(), owned->size() + 1, TRUE,
                                                 free_string, owned);
        GVariantBuilder args;
        g_variant_builder_init(&args, G_VARIANT_TYPE_VARDICT);
        g_variant_builder_add(&args, "{sv}", "id", g_variant_new_string(delivery->id.c_str()));
        g_variant_builder_add(&args, "{sv}", "last", g_variant_new_int32(i + 1 == pieces.size() ? 1 : 0));
        g_variant_builder_add(&args, "{sv}", "wide", g_variant_new_int32(delivery->wide[i] ? 1 : 0));
        g_variant_builder_add(&args, "{sv}", "text", text);
        ++delivery->in_flight;
        // WebKit refs the arguments without sinking them: a floating one
        // (and its serialized copy of the piece) would stay for good.
        GVariant* call_args = g_variant_ref_sink(g_variant_builder_end(&args));
        webkit_web_view_call_async_javascript_function(delivery->view, kPieceCall.data(),
                                                       static_cast<gssize>(kPieceCall.size()), call_args, nullptr,
                                                       nullptr, nullptr, on_piece_done, delivery);
        g_variant_unref(call_args);
    }
    if (delivery->in_flight > 0) return;
    // The page waits for the last piece: one lost makes the call fail instead.
    if (delivery->lost)
        respond_ipc(delivery->request, 500, "application/json", dump_json(Json("The answer did not reach the page")));
    else
        respond_ipc(delivery->request, delivery->status, "application/json", TextPieces{},
                    {{kAnswerHeader, delivery->id}});
    g_object_unref(delivery->request);
    g_object_unref(delivery->view);
    delete delivery;
    // The pieces and WebKit's copies of them were blocks of megabytes, freed
    // on this thread and the workers': the allocator keeps such room in its
    // heaps (the next answer rarely fits it the same way), and a window that
    // reads large answers grew by tens of MiB every few reads. Given back here.
    malloc_trim(0);
}

void send_call(DesktopWindow::Impl* impl, WebKitURISchemeRequest* request, std::string command,
               const CallOrigin& origin, std::string answer_id, std::string body) {
    // The answer is written out on the worker that made it; the main loop only hands it over.
    impl->call(std::move(command), origin, std::move(body), [request, answer_id](bool ok, ReplyValue value) {
        TextPieces pieces = std::move(value).into_pieces();
        const bool as_texts = !answer_id.empty() && size_of(pieces) >= kPiecesFrom && passes_as_string(pieces);
        std::vector<bool> wide;
        if (as_texts) {
            std::erase_if(pieces, [](const std::string& piece) { return piece.empty(); });
            for (const std::string& piece : pieces) wide.push_back(is_wide(piece));
        }
        post_to_main([request, ok, answer_id, as_texts, pieces = std::move(pieces), wide = std::move(wide)]() mutable {
            WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
            if (as_texts && view) {
                send_pieces(new Delivery{request, WEBKIT_WEB_VIEW(g_object_ref(view)), answer_id, ok ? 200 : 400,
                                         std::move(pieces), std::move(wide)});
                return;
            }
            respond_ipc(request, ok ? 200 : 400, "application/json", std::move(pieces));
            g_object_unref(request);
        });
    });
}

void on_body_read(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<PendingCall> pending(static_cast<PendingCall*>(data));
    GError* error = nullptr;
    const gssize spliced = g_output_stream_splice_finish(G_OUTPUT_STREAM(source), result, &error);
    auto* sink = G_MEMORY_OUTPUT_STREAM(pending->sink);
    std::string body;
    if (spliced >= 0) body.assign(static_cast<const char*>(g_memory_output_stream_get_data(sink)),
                               g_memory_output_stream_get_data_size(sink));
    g_object_unref(pending->sink);
    g_object_unref(pending->body);
    if (error) {
        g_error_free(error);
        respond_ipc(pending->request, 400, "application/json", dump_json(Json("Unreadable request body")));
        g_object_unref(pending->request);
        return;
    }
    send_call(pending->impl, pending->request, std::move(pending->command), pending->origin, pending->answer_id,
              std::move(body));
}

// POST quenfeldb://localhost/ipc/<command>: the body is the arguments' JSON
// text, the answer's is the result's (200) or the rejection's (400), as the
// loopback host answers. Reading the body never blocks the main loop.
void start_call(DesktopWindow::Impl* impl, WebKitURISchemeRequest* request, std::string_view path) {
    if (std::string_view(webkit_uri_scheme_request_get_http_method(request)) != "POST") {
        respond_ipc(request, 405, "text/plain", "Method Not Allowed");
        return;
    }
    if (!from_own_page(impl, request)) {
        respond_ipc(request, 403, "text/plain", "Forbidden");
        return;
    }
    gchar* decoded = g_uri_unescape_string(std::string(path.substr(kIpcPath.size())).c_str(), nullptr);
    if (!decoded) {
        respond_ipc(request, 400, "application/json", dump_json(Json("Malformed command name")));
        return;
    }
    std::string command(decoded);
    g_free(decoded);
    CallOrigin origin{std::string(kMainWindow), own_page(impl->view)};
    const char* answer = soup_message_headers_get_one(webkit_uri_scheme_request_get_http_headers(request), kAnswerHeader);
    std::string answer_id = answer && g_utf8_validate(answer, -1, nullptr) ? answer : "";
    g_object_ref(request);
    GInputStream* body = webkit_uri_scheme_request_get_http_body(request);
    if (!body) {
        send_call(impl, request, std::move(command), origin, std::move(answer_id), {});
        return;
    }
    GOutputStream* sink = g_memory_output_stream_new_resizable();
    auto* pending =
        new PendingCall{impl, request, std::move(command), std::move(origin), std::move(answer_id), body, sink};
    g_output_stream_splice_async(sink, body, G_OUTPUT_STREAM_SPLICE_CLOSE_SOURCE, G_PRIORITY_DEFAULT, nullptr,
                                 on_body_read, pending);
}

// quenfeldb://localhost/ipc/... reaches the bridge; everything else is
// served from the embedded table.
void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* impl = static_cast<DesktopWindow::Impl*>(data);
    const std::string_view uri = webkit_uri_scheme_request_get_uri(request);
    std::optional<AssetResponse> asset;
    if (uri.starts_with(kOrigin)) {
        const char* path = webkit_uri_scheme_request_get_path(request);
        if (path && std::string_view(path).starts_with(kIpcPath)) {
            start_call(impl, request, path);
            return;
        }
        std::string_view target = uri.substr(kOrigin.size());
        asset = impl->assets->serve(target.empty() ? "/" : target);
    }
    if (!asset) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "Not Found");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    respond(request, 200, asset->content_type, std::move(asset->body), asset->headers);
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

// The desktop draws a title's tooltip below the pointer, over the lower half
// of the element it names and over the menu the element opens: the page draws
// its titles itself, and the web view's own tooltip is never shown.
gboolean refuse_tooltip(GtkWidget* view, gint, gint, gboolean, GtkTooltip*, gpointer) {
    g_signal_stop_emission_by_name(view, "query-tooltip");
    return FALSE;
}

// The page reads the clipboard (the editor menu's Paste) only on a user's
// press, and WebKit asks first; unanswered, the read is refused. Our own page
// is granted it, as a browser grants a site it trusts; everything else keeps
// WebKit's refusal.
gboolean on_permission_request(WebKitWebView* view, WebKitPermissionRequest* request, gpointer) {
    if (!WEBKIT_IS_CLIPBOARD_PERMISSION_REQUEST(request) || !own_page(view)) return FALSE;
    webkit_permission_request_allow(request);
    return TRUE;
}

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

// Without a compositor GTK draws the resize border itself, a light frame
// around the page; ours takes the page's colour. With one it stays a shadow
// on transparent pixels.
void style_window(GtkWidget* window) {
    const std::string background(kWindowBackground);
    const std::string rules = "window.qdb-main { background-color: " + background +
                              "; } window.qdb-main.solid-csd decoration { background-color: " + background +
                              "; border-color: " + background + "; box-shadow: none; }";
    GtkCssProvider* css = gtk_css_provider_new();
    gtk_css_provider_load_from_data(css, rules.c_str(), -1, nullptr);
    gtk_style_context_add_provider_for_screen(gtk_widget_get_screen(window), GTK_STYLE_PROVIDER(css),
                                              GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);
    gtk_style_context_add_class(gtk_widget_get_style_context(window), "qdb-main");
    // The page is dark: the open list of a drop-down, which WebKitGTK draws as
    // a GTK menu the page cannot style, follows the theme's dark variant.
    g_object_set(gtk_settings_get_for_screen(gtk_widget_get_screen(window)), "gtk-application-prefer-dark-theme",
                 TRUE, nullptr);
}

void set_icon(GtkWindow* window) {
    const auto& icon = default_window_icon();
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(icon.data(), GDK_COLORSPACE_RGB, TRUE, 8, kIconSize, kIconSize,
                                                 kIconSize * 4, nullptr, nullptr);
    gtk_window_set_icon(window, pixbuf);
    g_object_unref(pixbuf);
}

}  // namespace

bool has_render_node(const std::string& dri_dir) {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(dri_dir, error)) {
        if (entry.path().filename().string().starts_with("renderD") &&
            access(entry.path().c_str(), R_OK | W_OK) == 0)
            return true;
    }
    return false;
}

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

    const bool paints_in_software = !has_render_node();
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    WebKitUserScript* script = webkit_user_script_new(bridge_script(paints_in_software).c_str(),
                                                      WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);

    impl->view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_user_content_manager(content));
    g_object_unref(content);
    WebKitSettings* settings = webkit_web_view_get_settings(impl->view);
    webkit_settings_set_enable_javascript(settings, TRUE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
    webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
    if (paints_in_software)
        webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    GdkRGBA background;
    gdk_rgba_parse(&background, std::string(kWindowBackground).c_str());
    webkit_web_view_set_background_color(impl->view, &background);
    g_signal_connect(impl->view, "decide-policy", G_CALLBACK(on_decide_policy), impl);
    g_signal_connect(impl->view, "context-menu", G_CALLBACK(refuse_context_menu), nullptr);
    g_signal_connect(impl->view, "script-dialog", G_CALLBACK(refuse_script_dialog), nullptr);
    g_signal_connect(impl->view, "query-tooltip", G_CALLBACK(refuse_tooltip), nullptr);
    g_signal_connect(impl->view, "permission-request", G_CALLBACK(on_permission_request), nullptr);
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
    style_window(impl->window);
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
