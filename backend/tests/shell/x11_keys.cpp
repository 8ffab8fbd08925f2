#include "x11_keys.hpp"

#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <gdk/gdkx.h>

namespace qdb::test {

namespace {

Display* display_of(GtkWidget* window) {
    return GDK_DISPLAY_XDISPLAY(gdk_window_get_display(gtk_widget_get_window(window)));
}

void press(GtkWidget* window, KeySym key, bool control) {
    Display* display = display_of(window);
    const KeyCode ctrl = XKeysymToKeycode(display, XK_Control_L);
    const KeyCode code = XKeysymToKeycode(display, key);
    if (control) XTestFakeKeyEvent(display, ctrl, True, CurrentTime);
    XTestFakeKeyEvent(display, code, True, CurrentTime);
    XTestFakeKeyEvent(display, code, False, CurrentTime);
    if (control) XTestFakeKeyEvent(display, ctrl, False, CurrentTime);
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
    for (const char c : text) press(window, static_cast<KeySym>(c), false);
}

void press_escape(GtkWidget* window) { press(window, XK_Escape, false); }

void press_return(GtkWidget* window) { press(window, XK_Return, false); }

void press_control_return(GtkWidget* window) { press(window, XK_Return, true); }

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
