#pragma once

#include <gtk/gtk.h>

#include <string_view>

namespace qdb::test {

// Keys through the X server's test extension: the window gets them as it gets
// a keyboard's. Kept apart from the tests: the X headers' macros clash with gtest.
void focus_with_pointer(GtkWidget* window, int x, int y);
void type_keys(GtkWidget* window, std::string_view text);  // lower-case letters, digits, blanks
void press_escape(GtkWidget* window);
void press_control_return(GtkWidget* window);

}  // namespace qdb::test
