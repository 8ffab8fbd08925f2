/*
 * Shows GTK's native file choosers for the open and save calls and answers with the chosen path or
 * null. Both public methods lead into one function, which passes its work and the reply through
 * with_window; the dialog is built, given its filters and starting place, and shown without
 * waiting for the user. The choice arrives later in the response handler, which takes the reply
 * from a heap-allocated state object and frees it.
 */
#include "shell/window_impl.hpp"

namespace qdb::shell {
namespace {

struct Chooser {
    GtkFileChooserNative* native;
    Reply reply;
};

// Answers the call, then releases the dialog and its state, so neither may be used after this
// returns.
void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
    auto* chooser = static_cast<Chooser*>(data);
    // Stays null for a response other than accept, and also when the chooser has no local file
    // name to give.
    Json answer = nullptr;
    if (response == GTK_RESPONSE_ACCEPT) {
        if (gchar* path = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
            answer = path;
            g_free(path);
        }
    }
    chooser->reply(true, std::move(answer));
    g_object_unref(chooser->native);
    delete chooser;
}

// A missing key and a value of another type both read as empty text, which the callers here treat
// as unset.
std::string text_member(const Json& options, const char* key) {
    const auto it = options.find(key);
    return it != options.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// filters: [{"name": "SQLite", "extensions": ["db", "sqlite"]}]
void add_filters(GtkFileChooser* chooser, const Json& options) {
    const auto filters = options.find("filters");
    if (filters == options.end() || !filters->is_array()) return;
    for (const auto& entry : *filters) {
        if (!entry.is_object()) continue;
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, text_member(entry, "name").c_str());
        // The entry above becomes one filter named SQLite with the patterns *.db and *.sqlite.
        if (const auto ext = entry.find("extensions"); ext != entry.end() && ext->is_array())
            for (const auto& e : *ext)
                if (e.is_string()) gtk_file_filter_add_pattern(filter, ("*." + e.get<std::string>()).c_str());
        gtk_file_chooser_add_filter(chooser, filter);  // takes the filter
    }
}

void show_chooser(DesktopWindow::Impl* impl, const Json& options, Reply reply, bool save) {
    // The options are captured by value, so the work does not depend on the caller's reference
    // still being alive.
    with_window(impl, std::move(reply), [options, save](GtkWindow* window, Reply& r) {
        const bool directory = options.value("directory", false) == true;
        const auto action = save ? GTK_FILE_CHOOSER_ACTION_SAVE
                                 : (directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN);
        std::string title = text_member(options, "title");
        if (title.empty()) title = save ? "Save File" : "Open File";
        GtkFileChooserNative* native = gtk_file_chooser_native_new(title.c_str(), window, action,
                                                                   save ? "_Save" : "_Open", "_Cancel");
        auto* chooser = GTK_FILE_CHOOSER(native);
        add_filters(chooser, options);
        if (save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
        const std::string default_path = text_member(options, "defaultPath");
        if (!default_path.empty()) {
            // "/home/u/a.db" opens in /home/u and, for a save, suggests a.db. A relative path only
            // serves as the suggested name of a save.
            if (default_path.front() == '/') {
                gchar* folder = g_path_get_dirname(default_path.c_str());
                gchar* name = g_path_get_basename(default_path.c_str());
                gtk_file_chooser_set_current_folder(chooser, folder);
                if (save) gtk_file_chooser_set_current_name(chooser, name);
                g_free(folder);
                g_free(name);
            } else if (save) {
                gtk_file_chooser_set_current_name(chooser, default_path.c_str());
            }
        }
        // The reply moves into the state here; from now on only on_response can answer, and it
        // deletes the state.
        auto* state = new Chooser{native, std::move(r)};
        g_signal_connect(native, "response", G_CALLBACK(on_response), state);
        gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), TRUE);
        gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
    });
}

}  // namespace

void DesktopWindow::open(const Json& options, Reply reply) { show_chooser(m_impl.get(), options, std::move(reply), false); }

void DesktopWindow::save(const Json& options, Reply reply) { show_chooser(m_impl.get(), options, std::move(reply), true); }

}  // namespace qdb::shell
