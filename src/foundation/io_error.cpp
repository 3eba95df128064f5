/*
 * Turns errno values and messages of our own into IoError, sorting codes into the few kinds
 * callers branch on.
 */
#include "foundation/io_error.h"

#include <cerrno>
#include <cstring>

namespace ptm {

namespace {

IoError::Kind kind_of_errno(int code) {
  switch (code) {
    case ENOENT:
    // A path that runs through a plain file names nothing either.
    case ENOTDIR:
      return IoError::Kind::NotFound;
    case EACCES:
    case EPERM:
      return IoError::Kind::PermissionDenied;
    case EEXIST:
      return IoError::Kind::AlreadyExists;
    default:
      return IoError::Kind::Other;
  }
}

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\n' || s.back() == '\r' || s.back() == '\t')) s.pop_back();
  return s;
}

}  // namespace

IoError IoError::from_errno(int code) {
  char buf[256];
  // GNU strerror_r returns the message pointer, which may or may not be buf.
  const char* msg = strerror_r(code, buf, sizeof buf);
  return IoError(kind_of_errno(code), code, trimmed(msg));
}

// Call it right after the failed call, before another one can overwrite errno.
IoError IoError::from_last_errno() { return from_errno(errno); }

IoError IoError::other(std::string message, Kind kind) { return IoError(kind, 0, std::move(message)); }

std::string IoError::text() const {
  // Code 2 gives "No such file or directory (os error 2)"; errors from other() carry code 0 and
  // stay bare.
  if (code_ != 0) return message_ + " (os error " + std::to_string(code_) + ")";
  return message_;
}

}  // namespace ptm
