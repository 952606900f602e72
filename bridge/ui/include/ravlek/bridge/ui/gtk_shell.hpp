#pragma once
// Opening the GTK 3 shell. The implementation is in two shared libraries of
// ours that these functions load at run time, so nothing of the GUI stack is
// mapped until the desktop role asks for it: libravlek-shell-gtk.so (GTK
// only) for the desktop process, whose web windows live in a window host
// child process, and libravlek-shell-webkit.so (GTK and WebKit) for the
// window host itself, or for windows in the calling process.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ravlek/bridge/ui/shell.hpp"
#include "ravlek/result.hpp"

namespace ravlek::bridge::ui {

// One answer of the page scheme: the bytes, their type, extra headers (the
// HTML pages' Content-Security-Policy).
struct ServedAsset {
  std::string body;
  std::string mime_type;
  std::vector<std::pair<std::string, std::string>> headers;
};

// Answers a request path of the page scheme ("/index.html", query already
// stripped), or nothing for a path that is not ours.
using AssetServer = std::function<std::optional<ServedAsset>(std::string_view path)>;

// Whether the window label may use a bridge operation other than invoke
// ("event:listen", "event:unlisten").
using GrantCheck = std::function<bool(std::string_view operation, std::string_view label)>;

// Where the shell's own and GLib's log records go (level as ravlek::log::Level).
using ShellLog = std::function<void(int level, std::string_view target, std::string_view message)>;

struct ShellConfig {
  std::string scheme = "ravlek";  // pages are scheme://host/<file>
  std::string host = "app";
  AssetServer assets;
  GrantCheck grants;
  ShellLog log;
  // Window icon: straight RGBA, row after row; empty for none.
  std::vector<std::uint8_t> icon_rgba;
  int icon_width = 0;
  int icon_height = 0;
  // The web inspector; only debug builds turn it on.
  bool developer_tools = false;
  // The web context and its helper processes (network and web processes)
  // start with the first window and end this long after the last one
  // closed, so a window opened soon after another reuses them.
  std::chrono::milliseconds web_context_grace{std::chrono::minutes(1)};
  // The program started as the window host ("--window-host" and the
  // desktop process's id); empty for ravlek-qes-helper beside the running
  // program.
  std::string window_host_program;
};

// Loads libravlek-shell-gtk.so (beside the executable or in ../lib), opens
// the display and builds the shell; its web windows are shown by a window
// host started with the first one. Fails with LibraryLoad or NoDisplay.
Result<std::unique_ptr<Shell>, ShellError> load_gtk_shell(ShellConfig config);

// The same with the web windows in this process (libravlek-shell-webkit.so).
Result<std::unique_ptr<Shell>, ShellError> load_webkit_shell(ShellConfig config);

// The window host's life: shows the windows the desktop process asks for
// over the socket `fd` (which it takes over) until told to end or the socket
// closes. Returns the exit code; 1 when the library or the display fails.
int run_window_host(ShellConfig config, int fd);

// The page address of a relative page: "ravlek://app/index.html?x=1".
std::string page_url(const ShellConfig& config, std::string_view page);

// Increased whenever the Shell or ShellConfig layout changes, so a stale
// library is refused instead of crashing.
inline constexpr int kGtkShellAbi = 5;

}  // namespace ravlek::bridge::ui

// The libraries' entry points (C names, so dlsym finds them). The create
// functions return the new shell, or null with the reason in *error.
extern "C" {
int ravlek_shell_gtk_abi();
ravlek::bridge::ui::Shell* ravlek_shell_gtk_create(ravlek::bridge::ui::ShellConfig* config,
                                                   ravlek::bridge::ui::ShellError* error);
int ravlek_shell_webkit_abi();
ravlek::bridge::ui::Shell* ravlek_shell_webkit_create(ravlek::bridge::ui::ShellConfig* config,
                                                      ravlek::bridge::ui::ShellError* error);
int ravlek_window_host_run(ravlek::bridge::ui::ShellConfig* config, int fd);
}
