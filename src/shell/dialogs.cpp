/*
 * Shows GTK message boxes and file choosers without blocking, and hands each outcome to a callback
 * once the user has answered. The open and save functions share one chooser routine, and saving
 * narrows its list of paths to a single one. Before building a widget, each of the three show
 * functions checks whether a test has supplied answers; if so, it takes the next one and posts the
 * callback to the main thread, so callers see the same late callback either way. Script dialogs
 * raised by the page arrive through a signal on the web view, and alerts among them use the same
 * message box.
 */
#include "shell/dialogs.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <utility>

#include "foundation/json.h"
#include "shell/main_thread.h"

namespace ptm {

namespace {

// Answers handed in by a test, taken one per dialog.
class TestAnswers {
 public:
  static TestAnswers& instance() {
    static TestAnswers answers;
    return answers;
  }

  bool active() const { return active_; }

  // The next answer as JSON text ("null" when none are left), said on standard error.
  std::string take(const char* kind, const std::string& title) {
    std::lock_guard guard(mutex_);
    // Once the list is used up, further dialogs count as cancelled, so a test with too few answers
    // does not hang on a real window.
    std::string answer = next_ < answers_.size() ? answers_[next_++] : "null";
    std::string said;
    append_json_string(said, title);
    std::fprintf(stderr, "pentimo: test dialog %s %s answered %s\n", kind, said.c_str(), answer.c_str());
    return answer;
  }

 private:
  TestAnswers() {
    const char* text = std::getenv("PENTIMO_TEST_DIALOGS");
    if (text == nullptr) return;
    // Set before the text is parsed, so even an empty or malformed value keeps real dialogs from
    // showing; they then get "null", after any answers read before the error.
    active_ = true;
    JsonReader in(text);
    JsonCursor cursor;
    if (!in.begin_array()) return;
    for (;;) {
      bool done = false;
      if (!in.next_element(cursor, done) || done) return;
      in.peek();
      const size_t begin = in.offset();
      if (!in.skip_value()) return;
      // Keeps the element's raw JSON, quotes included: `["/a",null]` is stored as `"/a"` and
      // `null`, to be interpreted when a dialog takes it.
      answers_.emplace_back(std::string_view(text).substr(begin, in.offset() - begin));
    }
  }

  bool active_ = false;
  std::mutex mutex_;
  std::vector<std::string> answers_;
  size_t next_ = 0;
};

// A test answer as paths: a text, a list of texts, or none.
DialogPaths answer_paths(const std::string& answer) {
  // The optional list covers both null and an array. Other text is read again from the start as a
  // single string, so `"/a"` becomes a list of one path; anything else counts as cancelled.
  JsonReader in(answer);
  std::optional<std::vector<std::string>> list;
  if (JsonCodec<std::optional<std::vector<std::string>>>::read(in, list) && in.end_document()) return list;
  JsonReader one(answer);
  std::string path;
  if (one.read_text(path) && one.end_document()) return std::vector<std::string>{path};
  return std::nullopt;
}

// Answers a test's dialog on the next turn, as a real dialog would.
template <class Done, class Value>
void answer_later(Done done, Value value) {
  post_to_main([done = std::move(done), value = std::move(value)]() mutable { done(std::move(value)); });
}

void add_filters(GtkFileChooser* chooser, const FileDialogOptions& options) {
  if (!options.filters) return;
  for (const DialogFilter& f : *options.filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.name.c_str());
    // One filter holds the patterns of all its extensions, so a file matching any of them is
    // listed.
    for (const std::string& extension : f.extensions) gtk_file_filter_add_pattern(filter, extension_pattern(extension).c_str());
    gtk_file_chooser_add_filter(chooser, filter);  // takes the filter
  }
}

void set_default_path(GtkFileChooser* chooser, const FileDialogOptions& options, bool saving) {
  if (!options.default_path || options.default_path->empty()) return;
  const std::filesystem::path path(*options.default_path);
  // With an error code, a path that cannot be examined counts as no directory instead of throwing.
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) {
    gtk_file_chooser_set_current_folder(chooser, path.c_str());
    return;
  }
  // When saving to "/art/new.kra", the chooser opens in "/art" and proposes "new.kra". A bare
  // "new.kra" has no parent, so the folder is left alone and just the name is proposed.
  if (path.has_parent_path() && std::filesystem::is_directory(path.parent_path(), ec))
    gtk_file_chooser_set_current_folder(chooser, path.parent_path().c_str());
  // A file to be saved may not exist yet, so its name is typed in; for opening, the path is
  // selected as an existing file.
  if (saving && path.has_filename()) gtk_file_chooser_set_current_name(chooser, path.filename().c_str());
  else if (!saving) gtk_file_chooser_set_filename(chooser, path.c_str());
}

// Runs a native chooser and hands its chosen paths (none when cancelled) to `done`.
void run_chooser(GtkWindow* parent, GtkFileChooserAction action, const FileDialogOptions& options,
                 std::function<void(DialogPaths)> done) {
  const bool saving = action == GTK_FILE_CHOOSER_ACTION_SAVE;
  const char* fallback_title = saving ? "Save" : action == GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER ? "Choose a folder" : "Open";
  GtkFileChooserNative* native = gtk_file_chooser_native_new(options.title ? options.title->c_str() : fallback_title,
                                                             parent, action, saving ? "_Save" : "_Open", "_Cancel");
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
  // Saving yields one target, so a request for several is ignored there.
  gtk_file_chooser_set_select_multiple(chooser, options.multiple && !saving);
  gtk_file_chooser_set_do_overwrite_confirmation(chooser, saving);
  add_filters(chooser, options);
  set_default_path(chooser, options, saving);
  // A signal carries a plain pointer, so the callback moves to the heap and belongs to the
  // response handler, which frees it after the call.
  auto* pending = new std::function<void(DialogPaths)>(std::move(done));
  g_signal_connect(native, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer data) {
                     std::unique_ptr<std::function<void(DialogPaths)>> done(
                         static_cast<std::function<void(DialogPaths)>*>(data));
                     DialogPaths paths;
                     if (response == GTK_RESPONSE_ACCEPT) {
                       // Makes the result a list even before a path is added, which sets an
                       // accepted dialog apart from a cancelled one.
                       paths.emplace();
                       GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
                       // GTK passes ownership of both the names and the list, so each name is
                       // copied and freed here, and the list after the loop.
                       for (GSList* l = files; l != nullptr; l = l->next) {
                         paths->emplace_back(static_cast<char*>(l->data));
                         g_free(l->data);
                       }
                       g_slist_free(files);
                     }
                     // Drops the reference taken at creation, which kept the chooser alive while
                     // it was shown. The paths are already copied, so the callback does not depend
                     // on it.
                     g_object_unref(dialog);
                     (*done)(std::move(paths));
                   }),
                   pending);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), TRUE);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
}

// Returning TRUE tells WebKit the dialog has been handled, so its own default dialog does not
// appear.
gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer parent) {
  switch (webkit_script_dialog_get_dialog_type(dialog)) {
    case WEBKIT_SCRIPT_DIALOG_ALERT: {
      // The box is answered after this handler has returned. The extra reference keeps the script
      // dialog alive until then, and closing it lets the page's alert() return.
      webkit_script_dialog_ref(dialog);
      show_message_dialog(GTK_WINDOW(parent), "pentimo", webkit_script_dialog_get_message(dialog), [dialog] {
        webkit_script_dialog_close(dialog);
        webkit_script_dialog_unref(dialog);
      });
      return TRUE;
    }
    case WEBKIT_SCRIPT_DIALOG_CONFIRM:
    case WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM:
      // For a page that asks before unloading, this answer means staying on the page.
      webkit_script_dialog_confirm_set_confirmed(dialog, FALSE);
      return TRUE;
    case WEBKIT_SCRIPT_DIALOG_PROMPT:
      return TRUE;  // left unanswered, prompt() gives null
  }
  return TRUE;
}

}  // namespace

std::string extension_pattern(const std::string& extension) {
  std::string pattern = "*.";
  for (const char c : extension) {
    const unsigned char u = static_cast<unsigned char>(c);
    // The cast matters because std::isalpha is undefined for negative values, which a plain char
    // can hold for non-ASCII bytes. Digits pass unchanged, so "7z" gives "*.7[zZ]".
    if (std::isalpha(u)) {
      pattern += '[';
      pattern += static_cast<char>(std::tolower(u));
      pattern += static_cast<char>(std::toupper(u));
      pattern += ']';
    } else if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') {
      // Escapes characters with a meaning in patterns, so they match themselves.
      pattern += '\\';
      pattern += c;
    } else {
      pattern += c;
    }
  }
  return pattern;
}

void show_message_dialog(GtkWindow* parent, const std::string& title, const std::string& text,
                         std::function<void()> done) {
  if (TestAnswers::instance().active()) {
    // The answer is dropped but still used up, so a test's list needs an entry for each message
    // box too.
    TestAnswers::instance().take("message", text);
    post_to_main(std::move(done));
    return;
  }
  // The text goes through "%s", so a percent sign in it is not read as a format.
  GtkWidget* box = gtk_message_dialog_new(parent, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), GTK_MESSAGE_INFO,
                                          GTK_BUTTONS_OK, "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(box), title.c_str());
  auto* pending = new std::function<void()>(std::move(done));
  g_signal_connect(box, "response", G_CALLBACK(+[](GtkDialog* dialog, gint, gpointer data) {
                     std::unique_ptr<std::function<void()>> done(static_cast<std::function<void()>*>(data));
                     // The response code is ignored: pressing OK and closing the box both count as
                     // dismissed. The box is gone before the callback runs, so the callback may
                     // open another.
                     gtk_widget_destroy(GTK_WIDGET(dialog));
                     (*done)();
                   }),
                   pending);
  gtk_widget_show(box);
}

void show_open_dialog(GtkWindow* parent, const FileDialogOptions& options, std::function<void(DialogPaths)> done) {
  // A folder request takes precedence over opening files; this word appears just in the test's
  // output line.
  const char* kind = options.directory ? "folder" : "open";
  if (TestAnswers::instance().active()) {
    answer_later(std::move(done), answer_paths(TestAnswers::instance().take(kind, options.title.value_or(""))));
    return;
  }
  run_chooser(parent, options.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, options,
              std::move(done));
}

void show_save_dialog(GtkWindow* parent, const FileDialogOptions& options,
                      std::function<void(std::optional<std::string>)> done) {
  // Adapts the single-path callback to the list the chooser and test answers give. Cancelled and
  // empty both become no path, and a longer test list is cut to its first entry.
  auto first = [done = std::move(done)](DialogPaths paths) {
    done(paths && !paths->empty() ? std::optional<std::string>(paths->front()) : std::nullopt);
  };
  if (TestAnswers::instance().active()) {
    answer_later(std::move(first), answer_paths(TestAnswers::instance().take("save", options.title.value_or(""))));
    return;
  }
  run_chooser(parent, GTK_FILE_CHOOSER_ACTION_SAVE, options, std::move(first));
}

void handle_script_dialogs(WebKitWebView* view, GtkWindow* parent) {
  // The window is passed as a bare pointer, so it must remain valid for as long as the view can
  // raise script dialogs.
  g_signal_connect(view, "script-dialog", G_CALLBACK(on_script_dialog), parent);
}

}  // namespace ptm
