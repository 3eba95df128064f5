/*
 * Lets a file lock decide which start is the first and has later starts report to it over a Unix
 * socket. claim takes the lock and sets the role, which the other two methods require: listen
 * works only for First, tell_first only for Second. The later start sends one line of JSON; the
 * first reads it on the main loop, writes "ok" back and calls second_start. The lock belongs to
 * the descriptor in lock_, so the guard has to live as long as the instance should count as first.
 */
#include "shell/single_instance.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gio/gio.h>
#include <gio/gunixsocketaddress.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <utility>

#include "foundation/json.h"
#include "records/store_root.h"
#include "shell/app_settings.h"

namespace ptm {

namespace {

// Used twice in tell_first: as the limit on attempts to connect, and as the receive timeout of
// each recv afterwards.
constexpr auto kConnectPatience = std::chrono::seconds(5);
constexpr auto kConnectRetry = std::chrono::milliseconds(50);

std::string instance_name(std::string_view suffix) {
  std::string name(kApplicationId);
  name += suffix;
  return name;
}

struct Listener {
  GSocketService* service = nullptr;
  std::function<void()> second_start;
};

// One connection of a later start: its line is read, the first instance answers "ok" and is
// presented.
struct Visit {
  GSocketConnection* connection;
  GDataInputStream* in;
  Listener* listener;
};

// Takes back the Visit that on_incoming allocated and drops its stream and connection whether or
// not a line came. A null line means a read error or a peer that closed without sending, and does
// not count as a start.
void finish_visit(GObject*, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Visit> visit(static_cast<Visit*>(data));
  gsize length = 0;
  char* line = g_data_input_stream_read_line_finish(visit->in, result, &length, nullptr);
  if (line != nullptr) {
    GOutputStream* out = g_io_stream_get_output_stream(G_IO_STREAM(visit->connection));
    g_output_stream_write_all(out, "ok\n", 3, nullptr, nullptr, nullptr);
    g_free(line);
    // Called after the answer is written, so the later start need not wait for whatever this does.
    visit->listener->second_start();
  }
  g_object_unref(visit->in);
  g_object_unref(visit->connection);
}

gboolean on_incoming(GSocketService*, GSocketConnection* connection, GObject*, gpointer data) {
  // The extra reference keeps the connection open after this handler returns, until finish_visit
  // is done with it.
  auto* visit = new Visit{G_SOCKET_CONNECTION(g_object_ref(connection)),
                          g_data_input_stream_new(g_io_stream_get_input_stream(G_IO_STREAM(connection))),
                          static_cast<Listener*>(data)};
  g_data_input_stream_read_line_async(visit->in, G_PRIORITY_DEFAULT, nullptr, finish_visit, visit);
  return TRUE;
}

bool fill_address(const std::filesystem::path& path, sockaddr_un& address) {
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  // Leaves room for the terminating zero that memset put there: with the 108-byte sun_path of
  // Linux, 107 bytes fit and 108 are refused.
  if (path.native().size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.c_str(), path.native().size());
  return true;
}

}  // namespace

std::optional<std::filesystem::path> instance_folder() {
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
    std::error_code ec;
    if (std::filesystem::is_directory(runtime, ec)) return std::filesystem::path(runtime);
  }
  if (auto data = app_data_dir()) return *data / std::string(kApplicationId);
  return std::nullopt;
}

InstanceGuard InstanceGuard::claim(const std::filesystem::path& folder) {
  InstanceGuard guard;
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  guard.socket_ = folder / instance_name(".socket");
  // Close-on-exec keeps programs started from here from inheriting the descriptor and holding the
  // lock after this process ends.
  guard.lock_ = UniqueFd(::open((folder / instance_name(".lock")).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!guard.lock_) return guard;
  // Zeroed, so l_len 0 covers the whole file and l_pid is 0, as open file description locks
  // demand. The kernel drops the lock when the process ends, even by a crash, so a lock file left
  // on disk blocks nobody.
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  // Does not wait. Only the errors that mean "held by another" make this start Second; others
  // leave the role Unknown.
  if (::fcntl(guard.lock_.get(), F_OFD_SETLK, &lock) == 0) guard.role_ = Role::First;
  else if (errno == EAGAIN || errno == EACCES) guard.role_ = Role::Second;
  return guard;
}

bool InstanceGuard::listen(std::function<void()> second_start) {
  if (role_ != Role::First) return false;
  // The lock is ours, so a socket file left there belongs to a start that has ended.
  ::unlink(socket_.c_str());
  auto* listener = new Listener{g_socket_service_new(), std::move(second_start)};  // lives as long as the process
  GSocketAddress* address = g_unix_socket_address_new(socket_.c_str());
  const gboolean added = g_socket_listener_add_address(G_SOCKET_LISTENER(listener->service), address,
                                                       G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_DEFAULT, nullptr,
                                                       nullptr, nullptr);
  g_object_unref(address);
  if (!added) return false;
  ::chmod(socket_.c_str(), 0600);
  g_signal_connect(listener->service, "incoming", G_CALLBACK(on_incoming), listener);
  g_socket_service_start(listener->service);
  return true;
}

bool InstanceGuard::tell_first(const std::vector<std::string>& args, const std::string& cwd) const {
  sockaddr_un address;
  if (role_ != Role::Second || !fill_address(socket_, address)) return false;
  // For the folder /a and arguments x and y the line is {"cwd":"/a","args":["x","y"]}. The reader
  // stops at the first line break, so breaks inside strings must be escaped, as JSON requires.
  std::string message = "{\"cwd\":";
  append_json_string(message, cwd);
  message += ",\"args\":[";
  for (size_t i = 0; i < args.size(); ++i) {
    if (i) message += ',';
    append_json_string(message, args[i]);
  }
  message += "]}\n";
  const auto deadline = std::chrono::steady_clock::now() + kConnectPatience;
  for (;;) {
    // A new socket for each attempt, because the state of one whose connect failed is unspecified.
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return false;
    // The first start may hold the lock a moment before it listens.
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
      const timeval patience{static_cast<time_t>(kConnectPatience.count()), 0};
      ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
      // MSG_NOSIGNAL turns a peer that has closed into an error here instead of a SIGPIPE that
      // would end the process.
      if (::send(fd.get(), message.data(), message.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(message.size()))
        return false;
      char answer[3];
      size_t got = 0;
      // A stream may deliver the answer in pieces, such as "o" and then "k\n". Zero means the peer
      // closed, a negative count an error or the timeout.
      while (got < sizeof answer) {
        const ssize_t n = ::recv(fd.get(), answer + got, sizeof answer - got, 0);
        if (n <= 0) return false;
        got += static_cast<size_t>(n);
      }
      return std::memcmp(answer, "ok\n", 3) == 0;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kConnectRetry);
  }
}

}  // namespace ptm
