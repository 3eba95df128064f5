#pragma once

#include <string>

namespace ptm {

// A platform file error: the errno value when the system reported one, otherwise a message of our own.
class IoError {
 public:
  enum class Kind { NotFound, PermissionDenied, AlreadyExists, Other };

  static IoError from_errno(int code);
  static IoError from_last_errno();
  static IoError other(std::string message, Kind kind = Kind::Other);

  Kind kind() const { return kind_; }
  int os_code() const { return code_; }  // 0 when the error carries no system code
  bool permission_denied() const { return kind_ == Kind::PermissionDenied; }
  bool not_found() const { return kind_ == Kind::NotFound; }

  // "{system message} (os error {code})" for a system error, else the message itself.
  std::string text() const;

 private:
  IoError(Kind kind, int code, std::string message) : kind_(kind), code_(code), message_(std::move(message)) {}
  Kind kind_;
  int code_;
  std::string message_;
};

}  // namespace ptm
