#pragma once
// The I/O error that file-handling operations of the core return. The kind
// lets callers tell a missing file from every other failure; the message is
// the operating system's (or the parser's) text.
#include <string>
#include <system_error>

namespace ravlek::core {

enum class IoErrorKind {
  NotFound,
  PermissionDenied,
  AlreadyExists,
  InvalidData,
  InvalidInput,
  Other,
};

struct IoError {
  IoErrorKind kind = IoErrorKind::Other;
  int os_code = 0;        // errno when the error came from the system, else 0
  std::string message;    // display text

  static IoError from_errno(int err);
  static IoError from_error_code(const std::error_code& ec);
  static IoError invalid_data(std::string msg) { return {IoErrorKind::InvalidData, 0, std::move(msg)}; }
};

// Display text of an I/O error (the system text, for example
// "No such file or directory (os error 2)").
std::string display(const IoError& e);

}  // namespace ravlek::core
