/*
 * Starts the desktop program, makes sure one instance owns the window, and connects the web view
 * to the app's schemes, commands and services. run_shell prepares the web context, content manager
 * and command bridge in a Shell; the window is made later, when the command-line signal arrives
 * inside g_application_run. A later start only brings the existing window forward, told either by
 * the toolkit over the session bus or, without a bus, through the instance lock. The handlers get
 * a pointer to that Shell, which lives on run_shell's stack for the whole run.
 */
#include "shell/application.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/desktop_commands.h"
#include "records/store_root.h"
#include "render/image_ref.h"
#include "shell/app_settings.h"
#include "shell/bridge_script.h"
#include "shell/command_bridge.h"
#include "shell/dialogs.h"
#include "shell/image_scheme.h"
#include "shell/main_window.h"
#include "shell/page_scheme.h"
#include "shell/shell_services.h"
#include "shell/single_instance.h"

namespace ptm {

namespace {

constexpr int kFailureStatus = 101;
// WebKit's WebDriver starts the program with this option (from the session's browser options) and
// tells it where to reach the driver in WEBKIT_INSPECTOR_SERVER; only then may it be driven.
constexpr std::string_view kAutomationOption = "--automation";

// Both signs are needed: the option without a server address, or an address without the option,
// leaves automation off. An empty address counts as none.
bool started_by_webdriver(const std::vector<std::string>& args) {
  const char* server = std::getenv("WEBKIT_INSPECTOR_SERVER");
  if (server == nullptr || *server == '\0') return false;
  for (const std::string& a : args)
    if (a == kAutomationOption) return true;
  return false;
}

int fail(std::string_view why) {
  // The length is passed along because a string_view need not end in a null byte.
  std::fprintf(stderr, "running the application failed: %.*s\n", static_cast<int>(why.size()), why.data());
  return kFailureStatus;
}

// Everything the running application owns; built on the first start's command line.
struct Shell {
  // Borrowed from run_shell's caller, unlike the context and content manager below, whose
  // references the destructor gives back.
  const PageFiles* page = nullptr;
  const ShellExtras* extras = nullptr;
  bool automated = false;
  WebKitWebContext* context = nullptr;
  WebKitUserContentManager* content = nullptr;
  std::unique_ptr<CommandBridge> commands;
  std::unique_ptr<MainWindow> window;
  std::unique_ptr<ShellServices> services;

  // Takes things down in reverse order of dependence: the services were built on the window and
  // the bridge is attached to its view, so both go before the window, and the WebKit objects they
  // use go last.
  ~Shell() {
    services.reset();
    commands.reset();  // waits for calls still running
    window.reset();
    if (content) g_object_unref(content);
    if (context) g_object_unref(context);
  }
};

// WebKit hands rendered frames over as DMA buffers of a GPU render node; without one (a virtual
// machine, a headless X server) the window would stay blank, so it draws without them.
void draw_without_render_node() {
  // With the error code, a missing /dev/dri gives an empty loop instead of an exception, and so
  // counts as having no render node.
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/dev/dri", ec))
    if (entry.path().filename().string().starts_with("renderD")) return;
  // The final 0 keeps a value that the environment already sets.
  setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
}

// Drawn without DMA buffers, the web view draws no backdrop blur, though its style rules accept
// one (seen on a virtual X server: dialogs showed the screen behind them sharp).
bool draws_backdrop_blur() {
  // Reads the variable that draw_without_render_node may set, so it has to be asked after that
  // call.
  const char* off = std::getenv("WEBKIT_DISABLE_DMABUF_RENDERER");
  return off == nullptr || std::string_view(off) == "0";
}

// Without a data folder, the page's storage goes under the temporary directory instead of stopping
// the start.
std::filesystem::path page_storage_folder() {
  if (auto data = app_data_dir()) return *data / std::string(kApplicationId) / "webview";
  return std::filesystem::temp_directory_path() / std::string(kApplicationId) / "webview";
}

void register_schemes(WebKitWebContext* context, const PageFiles& page) {
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  for (std::string_view scheme : {kPageScheme, kImageScheme}) {
    // The C calls need a terminated string, which a string_view does not promise.
    const std::string name(scheme);
    // Secure and CORS-enabled: module scripts and their lazily loaded parts only load from such.
    webkit_security_manager_register_uri_scheme_as_secure(security, name.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, name.c_str());
  }
  register_page_scheme(context, page);
  register_image_scheme(context);
}

WebKitWebContext* make_context(const PageFiles& page) {
  const std::string data = page_storage_folder().string();
  const std::string cache = (page_storage_folder() / "cache").string();
  WebKitWebsiteDataManager* storage =
      webkit_website_data_manager_new("base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(storage);
  // The context holds its own reference to the storage, so this one can go.
  g_object_unref(storage);
  register_schemes(context, page);
  return context;
}

// The bridge script is injected before the page's own scripts run, in the top frame only and only
// on the app's origin, so that frames and other pages do not get it.
WebKitUserContentManager* make_content_manager() {
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  const std::string allowed = std::string(kAppOrigin) + "/*";
  const char* allow_list[] = {allowed.c_str(), nullptr};
  const std::string source = bridge_script(draws_backdrop_blur());
  WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  return content;
}

// The page never leaves the app's origin: not by a link, not by a file dropped on the window, not
// into a new window.
gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      WebKitNavigationAction* action =
          webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      if (uri != nullptr && is_app_uri(uri)) webkit_policy_decision_use(decision);
      else webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      webkit_policy_decision_ignore(decision);
      return TRUE;
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE:
      // A response the view cannot show would otherwise have no place to go but a file.
      if (!webkit_response_policy_decision_is_mime_type_supported(WEBKIT_RESPONSE_POLICY_DECISION(decision))) {
        webkit_policy_decision_ignore(decision);  // never a download
        return TRUE;
      }
      return FALSE;
  }
  return FALSE;
}

// Runs once, for the first command line. The handlers are connected before the page is loaded at
// the end, so that even the first navigation passes through decide_policy.
void open_window(GtkApplication* app, Shell& shell) {
  shell.window = std::make_unique<MainWindow>(app, shell.context, shell.content, shell.automated);
  WebKitWebView* view = shell.window->view();
  shell.commands->attach(view);
  shell.services = std::make_unique<ShellServices>(shell.content, *shell.window);
  g_signal_connect(view, "decide-policy", G_CALLBACK(decide_policy), nullptr);
  // TRUE tells WebKit that the menu is dealt with, so none appears.
  g_signal_connect(view, "context-menu", G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*,
                                                       WebKitHitTestResult*, gpointer) -> gboolean { return TRUE; }),
                   nullptr);
  // Returning no widget means that a page's request for another window opens nothing.
  g_signal_connect(view, "create", G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* {
                     return nullptr;
                   }),
                   nullptr);
  handle_script_dialogs(view, shell.window->window());
  // The extras see the finished window and view before any page has loaded.
  if (shell.extras->window_created) shell.extras->window_created(shell.window->window(), view);
  const std::string start = std::string(kAppOrigin) + "/";
  webkit_web_view_load_uri(view, start.c_str());
}

void start_automation(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, std::string(kMainWindowTitle).c_str());
  // The numbers of kProductVersion written out; a new version has to change both.
  webkit_application_info_set_version(info, 2, 3, 0);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  // The driver is given the window's existing view, not a new one, and nothing while no window is
  // open.
  g_signal_connect(session, "create-web-view", G_CALLBACK(+[](WebKitAutomationSession*, gpointer data) -> WebKitWebView* {
                     auto& shell = *static_cast<Shell*>(data);
                     return shell.window ? shell.window->view() : nullptr;
                   }),
                   data);
}

// Called in the owning instance for its own start and for those forwarded to it; the returned 0
// becomes the exit status of the start in question.
int on_command_line(GApplication* app, GApplicationCommandLine* command_line, gpointer data) {
  auto& shell = *static_cast<Shell*>(data);
  // A later start hands over its arguments and working folder; they open nothing.
  if (g_application_command_line_get_is_remote(command_line) || shell.window) {
    focus_main_window(GTK_APPLICATION(app));
    return 0;
  }
  open_window(GTK_APPLICATION(app), shell);
  return 0;
}

std::vector<std::string> arguments_of(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return args;
}

// A working folder that can no longer be read gives an empty string, not an exception.
std::string working_folder() {
  std::error_code ec;
  return std::filesystem::current_path(ec).string();
}

}  // namespace

int run_shell(int argc, char** argv, const PageFiles& page, const ShellExtras& extras) {
  enable_image_urls();

  Shell shell;
  shell.page = &page;
  shell.extras = &extras;
  // Copied before gtk_init_check, which may take the options it knows out of argv.
  const std::vector<std::string> args = arguments_of(argc, argv);
  shell.automated = started_by_webdriver(args);

  draw_without_render_node();
  if (!gtk_init_check(&argc, &argv)) return fail("cannot open the display (is DISPLAY set?)");

  GtkApplication* app = gtk_application_new(std::string(kApplicationId).c_str(), G_APPLICATION_HANDLES_COMMAND_LINE);
  g_signal_connect(app, "command-line", G_CALLBACK(on_command_line), &shell);
  GError* error = nullptr;
  // Registering before the run settles whether this process is the owner or a remote start, which
  // the branches below depend on.
  if (!g_application_register(G_APPLICATION(app), nullptr, &error)) {
    const std::string why = error ? error->message : "the application could not be registered";
    if (error) g_error_free(error);
    g_object_unref(app);
    return fail(why);
  }

  // Declared at function level so that the claim lasts until run_shell returns, not just to the
  // end of the block below.
  std::optional<InstanceGuard> guard;
  if (!g_application_get_is_remote(G_APPLICATION(app)) && g_application_get_dbus_connection(G_APPLICATION(app)) == nullptr) {
    // No session bus: the toolkit would let every start run; the lock file decides instead.
    if (auto folder = instance_folder()) {
      guard.emplace(InstanceGuard::claim(*folder));
      if (guard->role() == InstanceGuard::Role::Second) {
        // The second start hands its arguments and folder to the first and ends as a success,
        // without building any web objects.
        guard->tell_first(args, working_folder());
        g_object_unref(app);
        return 0;
      }
      guard->listen([app] { focus_main_window(app); });
    }
  }

  // A remote start skips all this: it only forwards its command line in g_application_run and
  // never opens a window.
  if (!g_application_get_is_remote(G_APPLICATION(app))) {
    CommandRegistry registry;
    add_desktop_commands(registry);
    // Extra commands must be added here, since the registry is moved into the bridge below.
    if (extras.add_commands) extras.add_commands(registry);
    shell.context = make_context(page);
    if (shell.automated) {
      webkit_web_context_set_automation_allowed(shell.context, TRUE);
      g_signal_connect(shell.context, "automation-started", G_CALLBACK(start_automation), &shell);
    }
    shell.content = make_content_manager();
    // Has to exist before the run, because open_window attaches it to the view without checking.
    shell.commands = std::make_unique<CommandBridge>(std::move(registry), shell.content);
  }

  const int status = g_application_run(G_APPLICATION(app), argc, argv);
  g_object_unref(app);
  return status;
}

}  // namespace ptm
