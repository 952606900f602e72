/*
 * Turns errno values and std::error_code into an IoError whose message is already complete, so
 * display only has to hand it back.
 */
#include "ravlek/core/base/io_error.hpp"

#include <cerrno>
#include <cstring>

namespace ravlek::core {

IoError IoError::from_errno(int err) {
  IoError e;
  e.os_code = err;
  switch (err) {
    case ENOENT: e.kind = IoErrorKind::NotFound; break;
    case EACCES:
    case EPERM: e.kind = IoErrorKind::PermissionDenied; break;
    case EEXIST: e.kind = IoErrorKind::AlreadyExists; break;
    case EINVAL: e.kind = IoErrorKind::InvalidInput; break;
    default: e.kind = IoErrorKind::Other; break;
  }
  // For ENOENT on Linux this reads "No such file or directory (os error 2)".
  e.message = std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
  return e;
}

IoError IoError::from_error_code(const std::error_code& ec) {
  // Values of both categories are read as errno numbers; a code of another category keeps its
  // number and text but gets kind Other.
  if (ec.category() == std::generic_category() || ec.category() == std::system_category())
    return from_errno(ec.value());
  return IoError{IoErrorKind::Other, ec.value(), ec.message()};
}

std::string display(const IoError& e) { return e.message; }

}  // namespace ravlek::core
