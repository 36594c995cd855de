#include "shell/resize_edges.h"

namespace quorvel::shell {
namespace {

constexpr const char* kEdgeKey = "quorvel-resize-edge";
constexpr const char* kCursorKey = "quorvel-resize-cursor";

struct EdgeSpec {
  GdkWindowEdge edge;
  GdkCursorType cursor;
  GtkAlign halign;
  GtkAlign valign;
};

// Corners come last: overlays added later lie above, so a corner wins over
// the two edges it meets.
constexpr EdgeSpec kEdges[] = {
    {GDK_WINDOW_EDGE_NORTH, GDK_TOP_SIDE, GTK_ALIGN_FILL, GTK_ALIGN_START},
    {GDK_WINDOW_EDGE_SOUTH, GDK_BOTTOM_SIDE, GTK_ALIGN_FILL, GTK_ALIGN_END},
    {GDK_WINDOW_EDGE_WEST, GDK_LEFT_SIDE, GTK_ALIGN_START, GTK_ALIGN_FILL},
    {GDK_WINDOW_EDGE_EAST, GDK_RIGHT_SIDE, GTK_ALIGN_END, GTK_ALIGN_FILL},
    {GDK_WINDOW_EDGE_NORTH_WEST, GDK_TOP_LEFT_CORNER, GTK_ALIGN_START, GTK_ALIGN_START},
    {GDK_WINDOW_EDGE_NORTH_EAST, GDK_TOP_RIGHT_CORNER, GTK_ALIGN_END, GTK_ALIGN_START},
    {GDK_WINDOW_EDGE_SOUTH_WEST, GDK_BOTTOM_LEFT_CORNER, GTK_ALIGN_START, GTK_ALIGN_END},
    {GDK_WINDOW_EDGE_SOUTH_EAST, GDK_BOTTOM_RIGHT_CORNER, GTK_ALIGN_END, GTK_ALIGN_END},
};

bool is_corner(GdkWindowEdge edge) {
  return edge == GDK_WINDOW_EDGE_NORTH_WEST || edge == GDK_WINDOW_EDGE_NORTH_EAST ||
         edge == GDK_WINDOW_EDGE_SOUTH_WEST || edge == GDK_WINDOW_EDGE_SOUTH_EAST;
}

gboolean on_press(GtkWidget* strip, GdkEventButton* event, gpointer window) {
  // A double press belongs to no resize; only the primary button resizes.
  if (event->type != GDK_BUTTON_PRESS || event->button != GDK_BUTTON_PRIMARY) return FALSE;
  // On a busy machine the press may be handled after the button came up.
  GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(gtk_widget_get_display(strip)));
  if (!primary_button_down(pointer)) return TRUE;
  auto edge = static_cast<GdkWindowEdge>(GPOINTER_TO_INT(g_object_get_data(G_OBJECT(strip), kEdgeKey)) - 1);
  gtk_window_begin_resize_drag(GTK_WINDOW(window), edge, static_cast<gint>(event->button),
                               static_cast<gint>(event->x_root), static_cast<gint>(event->y_root), event->time);
  return TRUE;
}

// The strip's input window is GTK's own (the event box draws nothing), so
// the cursor is set on it once the pointer first comes in.
gboolean on_enter(GtkWidget* strip, GdkEventCrossing* event, gpointer) {
  auto* cursor = static_cast<GdkCursor*>(g_object_get_data(G_OBJECT(strip), kCursorKey));
  if (cursor && event->window) gdk_window_set_cursor(event->window, cursor);
  return FALSE;
}

// Maximized, full-screen or tiled windows are not resized by their edges.
gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer overlay) {
  const bool fixed = (event->new_window_state & (GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN |
                                                 GDK_WINDOW_STATE_TILED)) != 0;
  GList* children = gtk_container_get_children(GTK_CONTAINER(overlay));
  for (GList* child = children; child; child = child->next) {
    auto* widget = GTK_WIDGET(child->data);
    if (g_object_get_data(G_OBJECT(widget), kEdgeKey)) gtk_widget_set_visible(widget, !fixed);
  }
  g_list_free(children);
  return FALSE;
}

GtkWidget* make_strip(GtkWindow* window, const EdgeSpec& spec) {
  GtkWidget* strip = gtk_event_box_new();
  gtk_event_box_set_visible_window(GTK_EVENT_BOX(strip), FALSE);
  gtk_widget_set_halign(strip, spec.halign);
  gtk_widget_set_valign(strip, spec.valign);
  const int across = is_corner(spec.edge) ? kResizeCornerSize : kResizeEdgeWidth;
  const bool horizontal = spec.edge == GDK_WINDOW_EDGE_NORTH || spec.edge == GDK_WINDOW_EDGE_SOUTH;
  const bool vertical = spec.edge == GDK_WINDOW_EDGE_WEST || spec.edge == GDK_WINDOW_EDGE_EAST;
  gtk_widget_set_size_request(strip, horizontal ? -1 : across, vertical ? -1 : across);
  gtk_widget_add_events(strip, GDK_BUTTON_PRESS_MASK | GDK_ENTER_NOTIFY_MASK);
  // Stored as edge + 1: NORTH_WEST is 0, and a strip is told from the page
  // by the key being set.
  g_object_set_data(G_OBJECT(strip), kEdgeKey, GINT_TO_POINTER(spec.edge + 1));
  GdkCursor* cursor = gdk_cursor_new_for_display(gtk_widget_get_display(GTK_WIDGET(window)), spec.cursor);
  g_object_set_data_full(G_OBJECT(strip), kCursorKey, cursor, g_object_unref);
  g_signal_connect(strip, "button-press-event", G_CALLBACK(on_press), window);
  g_signal_connect(strip, "enter-notify-event", G_CALLBACK(on_enter), nullptr);
  return strip;
}

}  // namespace

bool primary_button_down(GdkDevice* pointer) {
  if (!pointer) return false;
  GdkModifierType state = static_cast<GdkModifierType>(0);
  gdk_device_get_state(pointer, gdk_get_default_root_window(), nullptr, &state);
  return (state & GDK_BUTTON1_MASK) != 0;
}

GtkWidget* wrap_in_resize_edges(GtkWindow* window, GtkWidget* content) {
  GtkWidget* overlay = gtk_overlay_new();
  gtk_container_add(GTK_CONTAINER(overlay), content);
  for (const EdgeSpec& spec : kEdges) gtk_overlay_add_overlay(GTK_OVERLAY(overlay), make_strip(window, spec));
  g_signal_connect(window, "window-state-event", G_CALLBACK(on_window_state), overlay);
  return overlay;
}

}  // namespace quorvel::shell
