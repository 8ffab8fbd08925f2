/*
 * Turns off GTK's caret blinking once a view has had no input for a while, and on again at the
 * next input. Each watched signal calls wake(), which restarts a one-shot timer; on_rest runs when
 * that expires. The state belongs to the view and is freed with it.
 */
#include "shell/caret_rest.hpp"

#include <climits>
#include <initializer_list>

namespace qdb::shell {
namespace {

struct CaretRest {
    unsigned rest_ms = 0;
    guint timer = 0;
    bool resting = false;

    // The timer holds a pointer to this object, so it must go first. The setting is process-wide,
    // so blinking is restored for whatever outlives the view.
    ~CaretRest() {
        if (timer) g_source_remove(timer);
        if (resting) set_blink(TRUE);
    }

    static void set_blink(gboolean on) { g_object_set(gtk_settings_get_default(), "gtk-cursor-blink", on, nullptr); }

    static gboolean on_rest(gpointer data) {
        auto* rest = static_cast<CaretRest*>(data);
        // Returning G_SOURCE_REMOVE ends the source, so its id must not be removed again by
        // wake().
        rest->timer = 0;
        rest->resting = true;
        set_blink(FALSE);
        return G_SOURCE_REMOVE;
    }

    void wake() {
        if (resting) {
            resting = false;
            set_blink(TRUE);
        }
        if (timer) g_source_remove(timer);
        timer = g_timeout_add(rest_ms, on_rest, this);
    }
};

gboolean on_input(GtkWidget*, GdkEvent*, gpointer data) {
    static_cast<CaretRest*>(data)->wake();
    return FALSE;  // the view still gets the event
}

void free_rest(gpointer data) { delete static_cast<CaretRest*>(data); }

}  // namespace

void rest_caret_when_idle(GtkWidget* view, unsigned rest_ms) {
    gboolean blinks = TRUE;
    gint timeout_s = 10;
    g_object_get(gtk_settings_get_default(), "gtk-cursor-blink", &blinks, "gtk-cursor-blink-timeout", &timeout_s,
                 nullptr);
    // INT_MAX is GTK's "never stop".
    if (!blinks || (rest_ms == 0 && (timeout_s <= 0 || timeout_s == INT_MAX))) return;
    auto* rest = new CaretRest;
    // The setting is in seconds: 10 becomes 10000 ms.
    rest->rest_ms = rest_ms ? rest_ms : static_cast<unsigned>(timeout_s) * 1000;
    g_object_set_data_full(G_OBJECT(view), "qdb-caret-rest", rest, free_rest);
    for (const char* signal : {"key-press-event", "button-press-event", "focus-in-event"})
        g_signal_connect(view, signal, G_CALLBACK(on_input), rest);
    rest->wake();
}

}  // namespace qdb::shell
