/*
 * Builds the undecorated window around its web view and supplies the resizing and dragging that
 * native decorations would give. Signal handlers see pointer events before the web view does: near
 * an edge they start a resize or change the cursor, and elsewhere they let the event through. They
 * also record the last press and the window state, which start_dragging, resize_edge_at and
 * state_json read later. A separate function finds the window again by its widget name.
 */
#include "shell/main_window.h"

#include <string>

#include "foundation/json.h"
#include "shell/app_settings.h"

namespace ptm {

namespace {

// How far into the page the undecorated window's resize edges reach.
constexpr double kResizeBorder = 5;

// Splits the packed 0xRRGGBB value into GDK's 0 to 1 channels: 0x336699 gives 0.2, 0.4 and 0.6.
GdkRGBA background_colour() {
  GdkRGBA colour;
  colour.red = ((kWindowBackgroundRgb >> 16) & 0xff) / 255.0;
  colour.green = ((kWindowBackgroundRgb >> 8) & 0xff) / 255.0;
  colour.blue = (kWindowBackgroundRgb & 0xff) / 255.0;
  colour.alpha = 1;
  return colour;
}

void paint_window_background(GtkWidget* window) {
  char css[64];
  // The six-digit padding keeps leading zeros, so 0x00ff10 is written as #00ff10 and remains a
  // valid CSS colour.
  g_snprintf(css, sizeof css, "window { background-color: #%06x; }", kWindowBackgroundRgb);
  GtkCssProvider* provider = gtk_css_provider_new();
  gtk_css_provider_load_from_data(provider, css, -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(provider),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  // The style context holds its own reference, so the provider stays in effect after this one is
  // dropped.
  g_object_unref(provider);
}

const char* edge_cursor_name(GdkWindowEdge edge) {
  switch (edge) {
    case GDK_WINDOW_EDGE_NORTH_WEST: return "nw-resize";
    case GDK_WINDOW_EDGE_NORTH: return "n-resize";
    case GDK_WINDOW_EDGE_NORTH_EAST: return "ne-resize";
    case GDK_WINDOW_EDGE_WEST: return "w-resize";
    case GDK_WINDOW_EDGE_EAST: return "e-resize";
    case GDK_WINDOW_EDGE_SOUTH_WEST: return "sw-resize";
    case GDK_WINDOW_EDGE_SOUTH: return "s-resize";
    case GDK_WINDOW_EDGE_SOUTH_EAST: return "se-resize";
  }
  return "default";
}

void set_cursor(GtkWidget* widget, const char* name) {
  // There is no GDK window until the widget is realized, and then nothing is set. A null name
  // removes the widget's own cursor, so the inherited one shows.
  GdkWindow* window = gtk_widget_get_window(widget);
  if (window == nullptr) return;
  GdkCursor* cursor = name ? gdk_cursor_new_from_name(gdk_window_get_display(window), name) : nullptr;
  gdk_window_set_cursor(window, cursor);
  if (cursor) g_object_unref(cursor);
}

}  // namespace

MainWindow::MainWindow(GtkApplication* app, WebKitWebContext* context, WebKitUserContentManager* content,
                       bool automated) {
  GtkWidget* window = gtk_application_window_new(app);
  window_ = GTK_WINDOW(window);
  gtk_widget_set_name(window, std::string(kMainWindowLabel).c_str());
  gtk_window_set_title(window_, std::string(kMainWindowTitle).c_str());
  gtk_window_set_default_size(window_, kMainWindowWidth, kMainWindowHeight);
  gtk_window_set_decorated(window_, FALSE);
  gtk_window_set_resizable(window_, TRUE);
  paint_window_background(window);

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, kDevelopmentBuild);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  // The context, content manager and automation flag can be given only at construction, so they
  // are passed here and not set afterwards.
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content,
                                       "settings", settings, "is-controlled-by-automation", automated, nullptr));
  g_object_unref(settings);
  const GdkRGBA colour = background_colour();
  // The view paints its own background over the window's, so it needs the same colour to match
  // before the page draws.
  webkit_web_view_set_background_color(view_, &colour);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view_));

  gtk_widget_add_events(GTK_WIDGET(view_), GDK_POINTER_MOTION_MASK | GDK_BUTTON_PRESS_MASK);
  // These handlers run before the web view's own, so returning TRUE hides an event from the page.
  // They keep a bare pointer to this object, which must therefore outlive the signals.
  g_signal_connect(view_, "button-press-event", G_CALLBACK(on_button_press), this);
  g_signal_connect(view_, "motion-notify-event", G_CALLBACK(on_motion), this);
  // Connected before the window is shown, so that state_ also records the first state changes.
  g_signal_connect(window, "window-state-event", G_CALLBACK(on_window_state), this);

  gtk_widget_show_all(window);
  gtk_window_present(window_);
}

// Takes coordinates relative to the web view and leaves edge unset when it returns false. With a
// width of 1200, x below 5 is west and x from 1195 is east.
bool MainWindow::resize_edge_at(double x, double y, GdkWindowEdge& edge) const {
  if (gtk_window_get_decorated(window_) || !gtk_window_get_resizable(window_)) return false;
  // A maximized, fullscreen or tiled window has its size set by the window manager, so its borders
  // belong to the page.
  if (state_ & (GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN | GDK_WINDOW_STATE_TILED)) return false;
  const double width = gtk_widget_get_allocated_width(GTK_WIDGET(view_));
  const double height = gtk_widget_get_allocated_height(GTK_WIDGET(view_));
  const bool west = x < kResizeBorder;
  const bool east = x >= width - kResizeBorder;
  const bool north = y < kResizeBorder;
  const bool south = y >= height - kResizeBorder;
  // Corners are tested first because a corner point also passes the single-side tests: (2, 3) is
  // both north and west, and would otherwise count as north alone.
  if (north && west) edge = GDK_WINDOW_EDGE_NORTH_WEST;
  else if (north && east) edge = GDK_WINDOW_EDGE_NORTH_EAST;
  else if (south && west) edge = GDK_WINDOW_EDGE_SOUTH_WEST;
  else if (south && east) edge = GDK_WINDOW_EDGE_SOUTH_EAST;
  else if (north) edge = GDK_WINDOW_EDGE_NORTH;
  else if (south) edge = GDK_WINDOW_EDGE_SOUTH;
  else if (west) edge = GDK_WINDOW_EDGE_WEST;
  else if (east) edge = GDK_WINDOW_EDGE_EAST;
  else return false;
  return true;
}

gboolean MainWindow::on_button_press(GtkWidget*, GdkEventButton* event, gpointer self) {
  auto* w = static_cast<MainWindow*>(self);
  // Double and triple clicks arrive as extra events of other types, and synthetic events are
  // marked by send_event. Neither may replace the recorded press.
  if (event->type != GDK_BUTTON_PRESS || event->send_event) return FALSE;
  // Stored for each button and before the edge test, in root coordinates, because a later move
  // drag needs the position and time of the real press.
  w->last_press_ = {event->button, static_cast<gint>(event->x_root), static_cast<gint>(event->y_root), event->time};
  GdkWindowEdge edge;
  if (event->button == GDK_BUTTON_PRIMARY && w->resize_edge_at(event->x, event->y, edge)) {
    gtk_window_begin_resize_drag(w->window_, edge, event->button, static_cast<gint>(event->x_root),
                                 static_cast<gint>(event->y_root), event->time);
    return TRUE;  // the page does not see a press that resizes the window
  }
  return FALSE;
}

gboolean MainWindow::on_motion(GtkWidget* widget, GdkEventMotion* event, gpointer self) {
  auto* w = static_cast<MainWindow*>(self);
  GdkWindowEdge edge;
  // While the primary button is held, motion goes to the page even at the border, so a selection
  // or drag there is not interrupted.
  if (!(event->state & GDK_BUTTON1_MASK) && w->resize_edge_at(event->x, event->y, edge)) {
    set_cursor(widget, edge_cursor_name(edge));
    w->edge_cursor_ = true;
    return TRUE;  // the page would set its own cursor over ours
  }
  // Resets the cursor once on leaving an edge. Without the flag, each motion would wipe out the
  // cursor the page had chosen.
  if (w->edge_cursor_) {
    set_cursor(widget, nullptr);
    w->edge_cursor_ = false;
  }
  return FALSE;
}

gboolean MainWindow::on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer self) {
  // Replaces the whole set of state bits; returning FALSE lets other handlers see the event too.
  static_cast<MainWindow*>(self)->state_ = event->new_window_state;
  return FALSE;
}

void MainWindow::minimize() { gtk_window_iconify(window_); }

void MainWindow::toggle_maximize() {
  if (gtk_window_is_maximized(window_)) gtk_window_unmaximize(window_);
  else gtk_window_maximize(window_);
}

// Asks for a close the way a window manager's close button does, so delete-event handlers still
// get their say.
void MainWindow::close() { gtk_window_close(window_); }

void MainWindow::set_decorations(bool on) { gtk_window_set_decorated(window_, on); }

bool MainWindow::start_dragging() {
  // GDK numbers buttons from 1, so 0 means that no press has been recorded yet.
  if (last_press_.button == 0) return false;
  gtk_window_begin_move_drag(window_, static_cast<gint>(last_press_.button), last_press_.root_x, last_press_.root_y,
                             last_press_.time);
  return true;
}

std::string MainWindow::state_json() const {
  GtkWidget* widget = GTK_WIDGET(window_);
  int width = 0, height = 0, x = 0, y = 0;
  gtk_window_get_size(window_, &width, &height);
  gtk_window_get_position(window_, &x, &y);
  GdkDisplay* display = gtk_widget_get_display(widget);
  // Stays at 0, 0 when the display has no seat or the seat has no pointer.
  int cursor_x = 0, cursor_y = 0;
  if (GdkSeat* seat = gdk_display_get_default_seat(display))
    if (GdkDevice* pointer = gdk_seat_get_pointer(seat)) gdk_device_get_position(pointer, nullptr, &cursor_x, &cursor_y);
  gboolean dark = FALSE;
  g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);

  std::string out;
  JsonWriter w(out);
  // These helpers write a key together with its value, so they may be called only while an object
  // is open. The cursor and monitor objects reuse them inside their own begin and end calls.
  auto flag = [&](const char* key, bool value) {
    w.key(key);
    w.boolean(value);
  };
  auto number = [&](const char* key, int64_t value) {
    w.key(key);
    w.i64(value);
  };
  w.begin_object();
  w.key("label");
  w.string(kMainWindowLabel);
  w.key("title");
  w.string(gtk_window_get_title(window_) ? gtk_window_get_title(window_) : "");
  number("width", width);
  number("height", height);
  number("x", x);
  number("y", y);
  number("scaleFactor", gtk_widget_get_scale_factor(widget));
  flag("maximized", gtk_window_is_maximized(window_));
  // GTK offers no direct query for these two, so they come from the last window-state event. Any
  // non-zero mask result converts to true.
  flag("minimized", state_ & GDK_WINDOW_STATE_ICONIFIED);
  flag("fullscreen", state_ & GDK_WINDOW_STATE_FULLSCREEN);
  flag("focused", gtk_window_is_active(window_));
  flag("visible", gtk_widget_get_visible(widget) && !(state_ & GDK_WINDOW_STATE_WITHDRAWN));
  flag("decorated", gtk_window_get_decorated(window_));
  flag("resizable", gtk_window_get_resizable(window_));
  w.key("theme");
  w.string(dark ? "dark" : "light");
  w.key("cursor");
  w.begin_object();
  number("x", cursor_x);
  number("y", cursor_y);
  w.end_object();
  w.key("monitors");
  w.begin_array();
  for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
    GdkMonitor* monitor = gdk_display_get_monitor(display, i);
    GdkRectangle area;
    // Positions are relative to the whole desktop, so a second monitor to the right of one 1920
    // wide typically has x at 1920.
    gdk_monitor_get_geometry(monitor, &area);
    w.begin_object();
    number("x", area.x);
    number("y", area.y);
    number("width", area.width);
    number("height", area.height);
    number("scaleFactor", gdk_monitor_get_scale_factor(monitor));
    w.end_object();
  }
  w.end_array();
  w.end_object();
  return out;
}

void focus_main_window(GtkApplication* app) {
  for (GList* l = gtk_application_get_windows(app); l != nullptr; l = l->next) {
    GtkWindow* window = GTK_WINDOW(l->data);
    // The constructor stores the label as the widget name; comparing it skips any other windows of
    // the application.
    if (std::string_view(gtk_widget_get_name(GTK_WIDGET(window))) != kMainWindowLabel) continue;
    gtk_window_deiconify(window);
    gtk_widget_show(GTK_WIDGET(window));
    gtk_window_present(window);
    return;
  }
}

}  // namespace ptm
