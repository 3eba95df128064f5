#pragma once

// The one window, "main": the web view filling a window without native decorations, and the
// window operations the page may ask for. Main thread only.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>

namespace ptm {

class MainWindow {
 public:
  // Creates the window with its web view (under automation when `automated`) and shows it.
  MainWindow(GtkApplication* app, WebKitWebContext* context, WebKitUserContentManager* content, bool automated);
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;

  GtkWindow* window() const { return window_; }
  WebKitWebView* view() const { return view_; }

  void minimize();
  void toggle_maximize();
  void close();
  void set_decorations(bool on);
  // Moves the window with the pointer, from the page's last real button press; false without one.
  bool start_dragging();
  // The window's state as one JSON object.
  std::string state_json() const;

 private:
  static gboolean on_button_press(GtkWidget* widget, GdkEventButton* event, gpointer self);
  static gboolean on_motion(GtkWidget* widget, GdkEventMotion* event, gpointer self);
  static gboolean on_window_state(GtkWidget* widget, GdkEventWindowState* event, gpointer self);
  // The edge under a point of the web view while the undecorated window can be resized there.
  bool resize_edge_at(double x, double y, GdkWindowEdge& edge) const;

  GtkWindow* window_;
  WebKitWebView* view_;
  GdkWindowState state_ = GdkWindowState(0);
  struct Press {
    guint button = 0;
    gint root_x = 0;
    gint root_y = 0;
    guint32 time = 0;
  } last_press_;
  bool edge_cursor_ = false;
};

// Finds the application's window labelled "main" and asks it to leave the minimized state, to show
// itself and to take the focus; each request on its own. Nothing when there is no such window.
void focus_main_window(GtkApplication* app);

}  // namespace ptm
