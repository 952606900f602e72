#include "ravlek/bridge/ui/markers.hpp"

#include <cerrno>
#include <cstdio>

#include "ravlek/core/app_dirs.hpp"
#include "ravlek/core/utf8.hpp"
#include "ravlek/platform/files.hpp"

namespace ravlek::bridge::ui {

namespace {

using Dir = std::optional<std::filesystem::path>;

// Trims Unicode white space at both ends of valid UTF-8.
std::string trim_unicode(const std::string& text) {
  std::u32string chars = core::decode_utf8_lossy(text);
  std::size_t b = 0, e = chars.size();
  while (b < e && core::is_unicode_white_space(chars[b])) ++b;
  while (e > b && core::is_unicode_white_space(chars[e - 1])) --e;
  return core::encode_utf8(std::u32string_view(chars).substr(b, e - b));
}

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

std::optional<std::string> read_marker_in(const Dir& dir, std::string_view name) {
  if (!dir) return std::nullopt;
  std::string bytes;
  if (platform::read_file(*dir / std::string(name), bytes) != 0) return std::nullopt;
  if (!core::is_valid_utf8(bytes)) return std::nullopt;
  std::string text = trim_unicode(bytes);
  if (text.empty()) return std::nullopt;
  return text;
}

Result<void, MarkerError> write_marker_in(const Dir& dir, std::string_view name, std::string_view contents) {
  if (!dir) return fail(MarkerError{MarkerErrorKind::ConfigDirUnavailable, {}});
  if (int err = platform::create_dir_all(*dir))
    return fail(MarkerError{MarkerErrorKind::Mkdir, core::IoError::from_errno(err)});
  const std::filesystem::path path = *dir / std::string(name);
  // Whole-file create-or-truncate; the last writer wins.
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return fail(MarkerError{MarkerErrorKind::Write, core::IoError::from_errno(errno)});
  bool written = contents.empty() || std::fwrite(contents.data(), 1, contents.size(), f) == contents.size();
  int err = written ? 0 : errno;
  if (std::fclose(f) != 0 && written) {
    written = false;
    err = errno;
  }
  if (!written) return fail(MarkerError{MarkerErrorKind::Write, core::IoError::from_errno(err ? err : EIO)});
  return ok;
}

bool marker_present_in(const Dir& dir, std::string_view name) {
  return dir && platform::exists(*dir / std::string(name));
}

Result<void, MarkerError> remove_marker_in(const Dir& dir, std::string_view name) {
  if (!dir) return fail(MarkerError{MarkerErrorKind::ConfigDirUnavailable, {}});
  int err = platform::remove_file(*dir / std::string(name));
  if (err == 0 || err == ENOENT) return ok;
  return fail(MarkerError{MarkerErrorKind::Delete, core::IoError::from_errno(err)});
}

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
