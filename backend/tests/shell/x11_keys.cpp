#include "x11_keys.hpp"

#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <gdk/gdkx.h>

namespace qdb::test {

namespace {

Display* display_of(GtkWidget* window) {
    return GDK_DISPLAY_XDISPLAY(gdk_window_get_display(gtk_widget_get_window(window)));
}

void press(GtkWidget* window, KeySym key, KeySym modifier = NoSymbol) {
    Display* display = display_of(window);
    const KeyCode held = modifier == NoSymbol ? 0 : XKeysymToKeycode(display, modifier);
    const KeyCode code = XKeysymToKeycode(display, key);
    if (held) XTestFakeKeyEvent(display, held, True, CurrentTime);
    XTestFakeKeyEvent(display, code, True, CurrentTime);
    XTestFakeKeyEvent(display, code, False, CurrentTime);
    if (held) XTestFakeKeyEvent(display, held, False, CurrentTime);
    XFlush(display);
}

}  // namespace

void focus_with_pointer(GtkWidget* window, int x, int y) {
    GdkWindow* target = gtk_widget_get_window(window);
    Display* display = display_of(window);
    int left = 0, top = 0;
    gdk_window_get_origin(target, &left, &top);
    XTestFakeMotionEvent(display, -1, left + x, top + y, CurrentTime);
    XSetInputFocus(display, GDK_WINDOW_XID(target), RevertToParent, CurrentTime);
    XFlush(display);
}

void type_keys(GtkWidget* window, std::string_view text) {
    // Their key symbols are their characters.
    for (const char c : text) press(window, static_cast<KeySym>(c));
}

void press_escape(GtkWidget* window) { press(window, XK_Escape); }

void press_return(GtkWidget* window) { press(window, XK_Return); }

void press_control_return(GtkWidget* window) { press(window, XK_Return, XK_Control_L); }

void press_control(GtkWidget* window, char letter) { press(window, static_cast<KeySym>(letter), XK_Control_L); }

void press_shift_insert(GtkWidget* window) { press(window, XK_Insert, XK_Shift_L); }

void move_pointer(GtkWidget* widget, int x, int y) {
    GtkWidget* top = gtk_widget_get_toplevel(widget);
    int in_top_x = 0, in_top_y = 0, left = 0, top_y = 0;
    gtk_widget_translate_coordinates(widget, top, x, y, &in_top_x, &in_top_y);
    gdk_window_get_origin(gtk_widget_get_window(top), &left, &top_y);
    Display* display = display_of(top);
    XTestFakeMotionEvent(display, -1, left + in_top_x, top_y + in_top_y, CurrentTime);
    XFlush(display);
}

void click_at(GtkWidget* widget, int x, int y, unsigned button) {
    GtkWidget* top = gtk_widget_get_toplevel(widget);
    int in_top_x = 0, in_top_y = 0, left = 0, top_y = 0;
    gtk_widget_translate_coordinates(widget, top, x, y, &in_top_x, &in_top_y);
    GdkWindow* target = gtk_widget_get_window(top);
    gdk_window_get_origin(target, &left, &top_y);
    Display* display = display_of(top);
    XSetInputFocus(display, GDK_WINDOW_XID(target), RevertToParent, CurrentTime);
    XTestFakeMotionEvent(display, -1, left + in_top_x, top_y + in_top_y, CurrentTime);
    XTestFakeButtonEvent(display, button, True, CurrentTime);
    XTestFakeButtonEvent(display, button, False, CurrentTime);
    XFlush(display);
}

}  // namespace qdb::test
