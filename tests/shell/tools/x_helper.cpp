// ptm_test_x: small X11 chores for the window tests.
//
//   ptm_test_x screenshot <out.png> [x y width height]
//                                     the whole screen as a PNG; with a rectangle it also prints
//                                     "painted <n> of <m>": how many of the rectangle's pixels
//                                     differ from the window's background colour #131210
//   ptm_test_x drop <file> <x> <y>    drags the file from a window of its own and drops it at that
//                                     point of the screen, with the real pointer (XTest); prints
//                                     "dropped"
//   ptm_test_x drag <x1> <y1> <x2> <y2>
//                                     presses the real pointer's first button at one point of the
//                                     screen, moves it to the other and lets go
//   ptm_test_x file-manager           answers org.freedesktop.FileManager1 on the session bus and
//                                     prints "ShowItems <uri>..." for each call, after "ready"
//   ptm_test_x focus <seconds>        shows a window of its own that takes the input focus away from
//                                     every other, prints "focused" once it has it, and stays for
//                                     that long (or until killed)

#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The rectangle is cut at the right and bottom edges of the screen, so the total can be less than
// width times height. x and y must not be negative, as the loops start from them directly.
void count_painted(GdkPixbuf* shot, int x, int y, int width, int height) {
  const int channels = gdk_pixbuf_get_n_channels(shot);
  const int stride = gdk_pixbuf_get_rowstride(shot);
  const guchar* pixels = gdk_pixbuf_get_pixels(shot);
  long painted = 0;
  long all = 0;
  for (int row = y; row < y + height && row < gdk_pixbuf_get_height(shot); ++row) {
    for (int col = x; col < x + width && col < gdk_pixbuf_get_width(shot); ++col) {
      // Rows may be padded at their end, so the row offset comes from the stride and not from
      // width times channels. With a fourth channel, alpha is stepped over and not compared.
      const guchar* p = pixels + row * stride + col * channels;
      ++all;
      if (p[0] != 0x13 || p[1] != 0x12 || p[2] != 0x10) ++painted;
    }
  }
  std::printf("painted %ld of %ld\n", painted, all);
}

int screenshot(const char* out, int argc, char** argv) {
  GdkWindow* root = gdk_get_default_root_window();
  const int width = gdk_window_get_width(root);
  const int height = gdk_window_get_height(root);
  GdkPixbuf* shot = gdk_pixbuf_get_from_window(root, 0, 0, width, height);
  if (shot == nullptr) return 1;
  // argc here counts only the arguments after the file name: 4 for a full rectangle, 0 for none.
  // The count is printed before the file is written.
  if (argc == 4) count_painted(shot, std::atoi(argv[0]), std::atoi(argv[1]), std::atoi(argv[2]), std::atoi(argv[3]));
  GError* error = nullptr;
  const gboolean saved = gdk_pixbuf_save(shot, out, "png", &error, nullptr);
  g_object_unref(shot);
  if (!saved) {
    std::fprintf(stderr, "ptm_test_x: %s\n", error->message);
    g_error_free(error);
    return 1;
  }
  return 0;
}

int take_focus(int seconds) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "focus thief");
  gtk_window_set_default_size(GTK_WINDOW(window), 200, 100);
  gtk_window_move(GTK_WINDOW(window), 1700, 1000);
  // Standard output is buffered when it goes to a pipe, so without the flush a waiting test would
  // not see the line in time. Returning FALSE lets GTK's own focus handling go on.
  g_signal_connect(window, "focus-in-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer) -> gboolean {
                     std::printf("focused\n");
                     std::fflush(stdout);
                     return FALSE;
                   }),
                   nullptr);
  g_signal_connect(window, "map-event", G_CALLBACK(+[](GtkWidget* w, GdkEvent*, gpointer) -> gboolean {
                     // X gives the focus only to a window that is viewable, so the request waits
                     // for the map event instead of following the show call.
                     gdk_window_focus(gtk_widget_get_window(w), GDK_CURRENT_TIME);
                     return FALSE;
                   }),
                   nullptr);
  gtk_widget_show_all(window);
  // The time runs from here, whether or not the focus has arrived yet.
  g_timeout_add_seconds(static_cast<guint>(seconds), +[](gpointer) -> gboolean {
    gtk_main_quit();
    return G_SOURCE_REMOVE;
  }, nullptr);
  gtk_main();
  return 0;
}

// Handed to give_uri by pointer. It lives on the stack of drop_file, which also owns the uri
// string, so both must last until the target has fetched the data.
struct Drop {
  const char* uri;
  int x;
  int y;
};

void give_uri(GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer drop) {
  gchar* uris[] = {const_cast<gchar*>(static_cast<Drop*>(drop)->uri), nullptr};
  gtk_selection_data_set_uris(data, uris);
}

// Waits about ms milliseconds while still handling GTK events. A plain sleep would leave the
// drag's signals unanswered and the drop would never complete. The clock counts microseconds, so
// 300 ms is 300000; the short sleep keeps the loop from using a whole processor.
void pump(int ms) {
  const gint64 end = g_get_monotonic_time() + ms * 1000;
  while (g_get_monotonic_time() < end) {
    while (gtk_events_pending()) gtk_main_iteration();
    g_usleep(5000);
  }
}

void move_pointer(Display* display, int x, int y) {
  // The -1 stands for the screen the pointer is on. The event stays in Xlib's buffer until the
  // flush, and the pump afterwards lets this program take part in each step of a drag.
  XTestFakeMotionEvent(display, -1, x, y, CurrentTime);
  XFlush(display);
  pump(30);
}

int drop_file(const char* file, int x, int y) {
  gchar* uri = g_filename_to_uri(file, nullptr, nullptr);
  // g_filename_to_uri takes absolute paths only, so a relative file name ends here with exit code
  // 2.
  if (uri == nullptr) return 2;
  Drop drop{uri, x, y};
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 120, 80);
  gtk_window_move(GTK_WINDOW(window), 1700, 1000);
  GtkWidget* source = gtk_event_box_new();
  gtk_container_add(GTK_CONTAINER(window), source);
  GtkTargetEntry target = {const_cast<gchar*>("text/uri-list"), 0, 0};
  // All three actions are offered so that the target can pick whichever it accepts.
  gtk_drag_source_set(source, GDK_BUTTON1_MASK, &target, 1, GdkDragAction(GDK_ACTION_COPY | GDK_ACTION_MOVE | GDK_ACTION_LINK));
  g_signal_connect(source, "drag-data-get", G_CALLBACK(give_uri), &drop);
  gtk_widget_show_all(window);
  // The window has to be on the screen before the button goes down, or the press would land on
  // whatever lies beneath it.
  pump(300);
  Display* display = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
  // The middle of the source window: it was placed at 1700, 1000 with a size of 120 by 80.
  move_pointer(display, 1760, 1040);
  XTestFakeButtonEvent(display, 1, True, CurrentTime);
  XFlush(display);
  pump(50);
  // GTK begins a drag only after the pointer has moved some way with the button held, and the
  // target expects motion before a drop. Multiplying before dividing makes step 20 land exactly on
  // the goal: for a drop at 760, 540, step 1 is 1710, 1015 and step 20 is 760, 540.
  for (int step = 1; step <= 20; ++step)
    move_pointer(display, 1760 + (x - 1760) * step / 20, 1040 + (y - 1040) * step / 20);
  pump(200);
  XTestFakeButtonEvent(display, 1, False, CurrentTime);
  XFlush(display);
  // The target asks for the data only after the release, and give_uri answers from within this
  // pump. Freeing the uri or leaving the function earlier would pull the data away.
  pump(1000);
  std::printf("dropped\n");
  g_free(uri);
  return 0;
}

// Has no source window of its own, unlike drop_file: the press goes to whatever lies at the first
// point, and that window decides what the drag means.
int drag(int x1, int y1, int x2, int y2) {
  Display* display = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
  move_pointer(display, x1, y1);
  XTestFakeButtonEvent(display, 1, True, CurrentTime);
  XFlush(display);
  pump(100);
  for (int step = 1; step <= 20; ++step) move_pointer(display, x1 + (x2 - x1) * step / 20, y1 + (y2 - y1) * step / 20);
  pump(100);
  XTestFakeButtonEvent(display, 1, False, CurrentTime);
  XFlush(display);
  pump(300);
  return 0;
}

// The argument types here, a string list and a string, must stay in step with the "(as&s)" format
// in file_manager_call.
constexpr const char* kFileManagerInterface = R"(
<node>
  <interface name="org.freedesktop.FileManager1">
    <method name="ShowItems"><arg type="as" name="uris" direction="in"/><arg type="s" name="startup" direction="in"/></method>
  </interface>
</node>)";

void file_manager_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                       GVariant* parameters, GDBusMethodInvocation* invocation, gpointer) {
  if (g_strcmp0(method, "ShowItems") == 0) {
    GVariantIter* uris = nullptr;
    const gchar* startup = nullptr;
    // The iterator belongs to this function and is freed below. The & marks strings that are
    // borrowed from parameters, so startup and each uri must not be freed.
    g_variant_get(parameters, "(as&s)", &uris, &startup);
    std::printf("ShowItems");
    const gchar* uri = nullptr;
    while (g_variant_iter_next(uris, "&s", &uri)) std::printf(" %s", uri);
    std::printf("\n");
    std::fflush(stdout);
    g_variant_iter_free(uris);
  }
  // ShowItems has no output, but the empty reply is still needed: without it a caller that waits
  // would hang until its timeout.
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

int file_manager() {
  // Static, because the callbacks below are plain C functions that cannot capture a local
  // variable.
  static GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kFileManagerInterface, nullptr);
  g_bus_own_name(
      G_BUS_TYPE_SESSION, "org.freedesktop.FileManager1", G_BUS_NAME_OWNER_FLAGS_NONE,
      +[](GDBusConnection* bus, const gchar*, gpointer) {
        static const GDBusInterfaceVTable vtable = {file_manager_call, nullptr, nullptr, {}};
        // The bus callback runs before the name is owned, so the object can already take calls
        // when "ready" is printed. Losing the name, or failing to get it, ends the main loop.
        g_dbus_connection_register_object(bus, "/org/freedesktop/FileManager1", node->interfaces[0], &vtable, nullptr,
                                          nullptr, nullptr);
      },
      +[](GDBusConnection*, const gchar*, gpointer) {
        std::printf("ready\n");
        std::fflush(stdout);
      },
      +[](GDBusConnection*, const gchar*, gpointer) { gtk_main_quit(); }, nullptr, nullptr);
  gtk_main();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // GTK takes its own options out of argc and argv here, so the argument counts below see only
  // what is meant for this tool.
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "ptm_test_x: cannot open the display\n");
    return 1;
  }
  // Three arguments mean no rectangle and seven a whole one; anything between falls through to the
  // usage text and exit code 2.
  if ((argc == 3 || argc == 7) && std::strcmp(argv[1], "screenshot") == 0) return screenshot(argv[2], argc - 3, argv + 3);
  if (argc == 5 && std::strcmp(argv[1], "drop") == 0) return drop_file(argv[2], std::atoi(argv[3]), std::atoi(argv[4]));
  if (argc == 6 && std::strcmp(argv[1], "drag") == 0)
    return drag(std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]), std::atoi(argv[5]));
  if (argc == 2 && std::strcmp(argv[1], "file-manager") == 0) return file_manager();
  if (argc == 3 && std::strcmp(argv[1], "focus") == 0) return take_focus(std::atoi(argv[2]));
  std::fprintf(stderr, "usage: ptm_test_x screenshot <out.png> [x y width height] | drop <file> <x> <y> | drag <x1> <y1> <x2> <y2> | file-manager | focus <seconds>\n");
  return 2;
}
