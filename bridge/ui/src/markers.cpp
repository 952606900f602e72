/*
 * Keeps small named files whose presence or text records a setting. The functions ending in _in do
 * the work on a directory passed to them, and the short forms call them with the configuration
 * directory. When there is no directory, reads find nothing and changes report
 * ConfigDirUnavailable.
 */
#include "ravlek/bridge/ui/markers.hpp"

#include <cerrno>
#include <cstdio>

#include "ravlek/core/base/app_dirs.hpp"
#include "ravlek/core/base/text.hpp"
#include "ravlek/core/base/utf8.hpp"
#include "ravlek/platform/files.hpp"

namespace ravlek::bridge::ui {

namespace {

using Dir = std::optional<std::filesystem::path>;

}  // namespace

std::string display(const MarkerError& e) {
  switch (e.kind) {
    case MarkerErrorKind::ConfigDirUnavailable: return "config dir unavailable";
    case MarkerErrorKind::Mkdir: return "mkdir: " + core::display(e.io);
    case MarkerErrorKind::Write: return "write: " + core::display(e.io);
    case MarkerErrorKind::Delete: return "delete: " + core::display(e.io);
  }
  return "marker error";
}

// Nothing is returned for a file that is unreadable, not UTF-8 or blank after trimming, so an
// empty result does not prove the file absent; marker_present_in may still say true.
std::optional<std::string> read_marker_in(const Dir& dir, std::string_view name) {
  if (!dir) return std::nullopt;
  std::string bytes;
  if (platform::read_file(*dir / std::string(name), bytes) != 0) return std::nullopt;
  if (!core::is_valid_utf8(bytes)) return std::nullopt;
  std::string text(core::trim_unicode(bytes));
  if (text.empty()) return std::nullopt;
  return text;
}

Result<void, MarkerError> write_marker_in(const Dir& dir, std::string_view name, std::string_view contents) {
  if (!dir) return fail(MarkerError{MarkerErrorKind::ConfigDirUnavailable, {}});
  // The directory may not exist yet, so it is made before the write. The error kind tells which of
  // the two steps failed.
  if (int err = platform::create_dir_all(*dir))
    return fail(MarkerError{MarkerErrorKind::Mkdir, core::IoError::from_errno(err)});
  const std::filesystem::path path = *dir / std::string(name);
  if (int err = platform::write_file(path, contents))
    return fail(MarkerError{MarkerErrorKind::Write, core::IoError::from_errno(err)});
  return ok;
}

// Only existence counts, so an empty file is a present marker.
bool marker_present_in(const Dir& dir, std::string_view name) {
  return dir && platform::exists(*dir / std::string(name));
}

Result<void, MarkerError> remove_marker_in(const Dir& dir, std::string_view name) {
  if (!dir) return fail(MarkerError{MarkerErrorKind::ConfigDirUnavailable, {}});
  int err = platform::remove_file(*dir / std::string(name));
  // The aim is that the file be gone, so one that never existed counts as success and removal can
  // be repeated.
  if (err == 0 || err == ENOENT) return ok;
  return fail(MarkerError{MarkerErrorKind::Delete, core::IoError::from_errno(err)});
}

// Updates are on by default: with no directory or no marker the answer is true. The marker's text
// is not read.
bool auto_update_enabled_in(const Dir& dir) {
  return !marker_present_in(dir, kAutoUpdateDisabledMarker);
}

std::optional<std::string> read_marker(std::string_view name) { return read_marker_in(core::config_dir(), name); }
Result<void, MarkerError> write_marker(std::string_view name, std::string_view contents) {
  return write_marker_in(core::config_dir(), name, contents);
}
bool marker_present(std::string_view name) { return marker_present_in(core::config_dir(), name); }
Result<void, MarkerError> remove_marker(std::string_view name) { return remove_marker_in(core::config_dir(), name); }
bool auto_update_enabled() { return auto_update_enabled_in(core::config_dir()); }

}  // namespace ravlek::bridge::ui
