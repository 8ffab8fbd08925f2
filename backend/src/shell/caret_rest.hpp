#pragma once

#include <gtk/gtk.h>

namespace qdb::shell {

// GTK's own text fields stop blinking their caret after the desktop's
// gtk-cursor-blink-timeout of no input; WebKit blinks a focused field's
// caret forever, and every blink is a repaint, dear where the window paints
// without a graphics processor. Gives the web view GTK's rule: once VIEW has
// had no key or button for that long, blinking is turned off in this
// process's GTK settings (which WebKit follows), and on again at the next
// key, button or focus. A desktop that does not blink is left as it is.
// `rest_ms` 0 takes the desktop's timeout; tests pass a short one.
void rest_caret_when_idle(GtkWidget* view, unsigned rest_ms = 0);

}  // namespace qdb::shell
