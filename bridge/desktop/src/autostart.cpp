/*
 * Builds, writes, reads back and removes one per-user desktop entry that starts the program at
 * login. Enabling resolves the entry's path, composes the text with the executable quoted for
 * Exec, then puts the file in place through a temporary sibling and a rename. Querying parses the
 * same file for the two keys that can switch it off, and disabling deletes it. No state is cached
 * between calls: the file on disk is the only record, so edits made by the user or the desktop
 * session count at the next query.
 */
#include "ravlek/bridge/desktop/autostart.hpp"

#include <cerrno>

#include "ravlek/core/base/text.hpp"
#include "ravlek/core/base/utf8.hpp"
#include "ravlek/platform/files.hpp"
#include "ravlek/platform/folders.hpp"
#include "ravlek/platform/process_info.hpp"

namespace ravlek::bridge::desktop {

namespace fs = std::filesystem;

namespace {

AutostartError io_error(const fs::path& path, int err) {
  return AutostartError{AutostartErrorKind::Io, path.string(), core::IoError::from_errno(err)};
}

// The string-value escapes of a desktop entry, applied after the Exec quoting.
std::string escape_string_value(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out;
}

// Doubles as the first of two escaping layers: the argument a$b becomes "a\$b" here, and
// escape_string_value then doubles the backslash, giving "a\\$b" in the file. Swapping the layers
// would leave the backslashes added here unescaped.
std::string quote_exec_argument(std::string_view arg) {
  std::string out = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    if (c == '%') out += '%';  // a lone % would start a field code
    out += c;
  }
  out += '"';
  return out;
}

// Whether the [Desktop Entry] group switches the entry off.
bool entry_switched_off(std::string_view text) {
  bool in_main_group = false;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = core::trim(text.substr(0, nl), " \t\r");
    // A last line without a newline empties the view, which ends the loop after that line is
    // handled.
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      // Each header resets the flag, so a Hidden=true under another group, such as an action, has
      // no effect.
      in_main_group = line == "[Desktop Entry]";
      continue;
    }
    if (!in_main_group) continue;
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = core::trim(line.substr(0, eq), " \t\r");
    const std::string_view value = core::trim(line.substr(eq + 1), " \t\r");
    // The comparison is exact and case-sensitive, and the first key that switches the entry off
    // decides.
    if (key == "Hidden" && value == "true") return true;
    if (key == "X-GNOME-Autostart-enabled" && value == "false") return true;
  }
  return false;
}

}  // namespace

std::string display(const AutostartError& e) {
  switch (e.kind) {
    case AutostartErrorKind::NoConfigDir: return "no user config folder for the autostart entry";
    case AutostartErrorKind::NoExecutable: return "cannot find the program's own path";
    case AutostartErrorKind::NotUtf8: return "program path is not valid UTF-8: " + e.path;
    case AutostartErrorKind::Io: return "autostart entry " + e.path + ": " + core::display(e.io);
  }
  return "autostart error";
}

std::string desktop_exec_value(const std::string& executable, const std::vector<std::string>& args) {
  std::string exec = quote_exec_argument(executable);
  for (const auto& a : args) {
    exec += ' ';
    exec += quote_exec_argument(a);
  }
  return escape_string_value(exec);
}

Autostart::Autostart(std::string identifier, std::string name, std::optional<fs::path> executable)
    : identifier_(std::move(identifier)), name_(std::move(name)), executable_(std::move(executable)) {}

Result<fs::path, AutostartError> Autostart::entry_path() const {
  auto base = platform::user_config_dir();
  if (!base) return fail(AutostartError{AutostartErrorKind::NoConfigDir, {}, {}});
  return *base / "autostart" / (identifier_ + ".desktop");
}

Result<std::string, AutostartError> Autostart::entry_text() const {
  std::string exe;
  if (executable_) {
    exe = executable_->string();
  } else {
    auto self = platform::current_exe_path();
    if (!self) return fail(AutostartError{AutostartErrorKind::NoExecutable, {}, {}});
    exe = *self;
  }
  // Checked before any text is built, so enable() fails here without having touched the disk.
  if (!core::is_valid_utf8(exe)) return fail(AutostartError{AutostartErrorKind::NotUtf8, exe, {}});
  std::string text = "[Desktop Entry]\n";
  text += "Type=Application\n";
  text += "Version=1.0\n";
  text += "Name=" + escape_string_value(name_) + "\n";
  text += "Exec=" + desktop_exec_value(exe, {std::string(kAutostartArgument)}) + "\n";
  text += "Terminal=false\n";
  text += "NoDisplay=true\n";
  text += "X-GNOME-Autostart-enabled=true\n";
  return text;
}

Result<bool, AutostartError> Autostart::query() const {
  auto path = entry_path();
  if (!path) return fail(path.error());
  std::string text;
  if (int err = platform::read_file(*path, text)) {
    // ENOTDIR means that a parent in the path is not a folder, so no entry can exist there.
    if (err == ENOENT || err == ENOTDIR) return false;
    return fail(io_error(*path, err));
  }
  return !entry_switched_off(text);
}

Result<void, AutostartError> Autostart::enable() const {
  auto path = entry_path();
  if (!path) return fail(path.error());
  auto text = entry_text();
  if (!text) return fail(text.error());
  const fs::path folder = path->parent_path();
  if (int err = platform::create_dir_all(folder)) return fail(io_error(folder, err));
  // Whole-file replacement: a session starting while we write never sees half an entry.
  const fs::path tmp = path->string() + ".tmp." + std::to_string(platform::current_pid());
  // A leftover from an earlier process with the same id would have this name. The result is
  // ignored, since normally there is nothing to remove.
  platform::remove_file(tmp);
  {
    platform::File f;
    if (int err = platform::create_new(tmp, f)) return fail(io_error(tmp, err));
    int err = platform::write_all(f, *text);
    // The data is flushed before the rename, so that a crash does not leave the final name on an
    // empty or partial file.
    if (err == 0) err = platform::sync(f);
    // The close runs even after a failed write, and its error is reported only when nothing failed
    // earlier.
    const int close_err = f.close();
    if (err == 0) err = close_err;
    if (err != 0) {
      platform::remove_file(tmp);
      return fail(io_error(tmp, err));
    }
  }
  // The temporary file sits in the same folder, as a rename cannot cross file systems. On failure
  // the previous entry stays as it was.
  if (int err = platform::rename_replace(tmp, *path)) {
    platform::remove_file(tmp);
    return fail(io_error(*path, err));
  }
  return ok;
}

Result<void, AutostartError> Autostart::disable() const {
  auto path = entry_path();
  if (!path) return fail(path.error());
  const int err = platform::remove_file(*path);
  if (err != 0 && err != ENOENT && err != ENOTDIR) return fail(io_error(*path, err));
  return ok;
}

}  // namespace ravlek::bridge::desktop
