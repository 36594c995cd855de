// Resize edges for the undecorated main window. Without an OS frame the
// window manager has no border to grab, so thin input-only strips lie over
// the page's outer pixels: a press on one starts the window manager's own
// resize from that edge or corner (which keeps the window's minimum size),
// and the pointer shows the matching resize cursor over it. The page sees
// nothing of this and gains no operation. While the window is maximized or
// full screen the strips are hidden, so the page gets its edges back.
//
//   GtkWidget* content = wrap_in_resize_edges(GTK_WINDOW(window), GTK_WIDGET(view));
//   gtk_container_add(GTK_CONTAINER(window), content);
#pragma once

#include <gtk/gtk.h>

namespace quorvel::shell {

// Width of an edge strip and side of a corner square, in logical pixels.
inline constexpr int kResizeEdgeWidth = 5;
inline constexpr int kResizeCornerSize = 12;

// An overlay holding `content` with the eight strips above it, for `window`.
GtkWidget* wrap_in_resize_edges(GtkWindow* window, GtkWidget* content);

// True while `pointer`'s primary button is held, as the X server sees it
// now. A window manager's move or resize begun after the button came up
// would follow the pointer until the next click, so one is begun only then.
bool primary_button_down(GdkDevice* pointer);

}  // namespace quorvel::shell
