#pragma once

#include <gtk/gtk.h>

#include <string_view>

namespace qdb::test {

// Keys through the X server's test extension: the window gets them as it gets
// a keyboard's. Kept apart from the tests: the X headers' macros clash with gtest.
void focus_with_pointer(GtkWidget* window, int x, int y);
void type_keys(GtkWidget* window, std::string_view text);  // lower-case letters, digits, blanks
void press_escape(GtkWidget* window);
void press_return(GtkWidget* window);
void press_control_return(GtkWidget* window);
void press_control(GtkWidget* window, char letter);  // Ctrl and a lower-case letter
void press_shift_insert(GtkWidget* window);
// The pointer moved to (x, y) of `widget`, nothing pressed.
void move_pointer(GtkWidget* widget, int x, int y);
// A press and release of `button` (1 left, 3 right) at (x, y) of `widget`, which also takes the focus.
void click_at(GtkWidget* widget, int x, int y, unsigned button);

}  // namespace qdb::test
