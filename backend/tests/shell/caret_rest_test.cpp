/*
 * Drives a real GTK entry through idle spells and synthetic key presses, and reads the shared
 * gtk-cursor-blink setting to tell whether the caret is resting. Both tests work on that one
 * default settings object, so each sets its starting value before it calls rest_caret_when_idle.
 * Waiting has to go through run_for_ms, because timers fire only while the main loop turns.
 */
#include "shell/caret_rest.hpp"

#include <gtest/gtest.h>

namespace {

bool blinks() {
    gboolean on = FALSE;
    g_object_get(gtk_settings_get_default(), "gtk-cursor-blink", &on, nullptr);
    return on;
}

// Polls the main loop without blocking until the time is up; a plain sleep would leave the idle
// timer undispatched.
void run_for_ms(unsigned ms) {
    const gint64 until = g_get_monotonic_time() + ms * 1000;
    while (g_get_monotonic_time() < until) g_main_context_iteration(nullptr, FALSE);
}

void press_key(GtkWidget* widget) {
    GdkEvent* event = gdk_event_new(GDK_KEY_PRESS);
    // gdk_event_free drops a reference on the event's window, so the event needs one of its own.
    event->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(widget)));
    event->key.keyval = GDK_KEY_a;
    gboolean handled = FALSE;
    g_signal_emit_by_name(widget, "key-press-event", event, &handled);
    gdk_event_free(event);
}

TEST(CaretRest, StopsBlinkingAfterTheRestAndBlinksAgainOnInput) {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    g_object_set(gtk_settings_get_default(), "gtk-cursor-blink", TRUE, nullptr);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWidget* entry = gtk_entry_new();
    gtk_container_add(GTK_CONTAINER(window), entry);
    gtk_widget_show_all(window);
    qdb::shell::rest_caret_when_idle(entry, 200);

    run_for_ms(50);
    EXPECT_TRUE(blinks());
    run_for_ms(300);
    EXPECT_FALSE(blinks());

    press_key(entry);
    EXPECT_TRUE(blinks());
    // Typing keeps it blinking: each key starts the rest anew.
    for (int i = 0; i < 4; i++) {
        // Four gaps of 100 ms add up to twice the 200 ms rest, so a timer that keys did not
        // restart would have stopped the blinking by now.
        run_for_ms(100);
        press_key(entry);
    }
    EXPECT_TRUE(blinks());
    run_for_ms(300);
    EXPECT_FALSE(blinks());

    // A view that goes away leaves the desktop's setting as it found it.
    gtk_widget_destroy(window);
    EXPECT_TRUE(blinks());
}

TEST(CaretRest, LeavesADesktopThatDoesNotBlinkAlone) {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    g_object_set(gtk_settings_get_default(), "gtk-cursor-blink", FALSE, nullptr);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWidget* entry = gtk_entry_new();
    gtk_container_add(GTK_CONTAINER(window), entry);
    gtk_widget_show_all(window);
    qdb::shell::rest_caret_when_idle(entry, 50);
    press_key(entry);
    EXPECT_FALSE(blinks());
    // Three times the 50 ms rest, so the next key arrives after the timer was due and still must
    // not turn blinking on.
    run_for_ms(150);
    press_key(entry);
    EXPECT_FALSE(blinks());
    gtk_widget_destroy(window);
    EXPECT_FALSE(blinks());
}

}  // namespace
