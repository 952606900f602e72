#pragma once
// The window layer of the desktop role, as the rest of the program sees it.
//
// It knows no GTK: the GTK 3 + WebKitGTK implementation lives in a shared
// library that only the desktop role opens (load_gtk_shell), because the child
// roles run this same executable and must never map the GUI stack; a fake
// implementation serves the tests that have no display.
//
// Every member may be called from any thread unless it says otherwise.
// Widget work is posted to the event-loop thread; the calling thread waits
// only where a result is needed (open_window, open_url), so never call those
// while holding a lock that code on the event loop may take.
//
// What goes to a page (command results, replies, events) is ordered_json, so
// the key order a body writes is the order the page reads.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "ravlek/result.hpp"

namespace ravlek::bridge::ui {

// The window a page command came from. Both fields come from the shell's own
// records of the web view that sent the message, never from the page.
struct CallingWindow {
  std::string label;
  // Counts windows across the process's life (1, 2, ...): a second window of
  // the same label gets a new number, so a late answer of a destroyed window
  // can be told from the current one.
  std::uint64_t instance = 0;

  bool operator==(const CallingWindow&) const = default;
};

// Where one command answer goes. deliver is called at most once, from any
// thread.
class ReplySink {
 public:
  virtual ~ReplySink() = default;
  virtual void deliver(bool success, nlohmann::ordered_json value) = 0;
};

// The one answer of one page command: success with a JSON value, or failure
// with a JSON value (the program's failures are always JSON strings). Move
// only. A Reply dropped without an answer fails with "command ended without
// a reply", so no page promise is left hanging.
class Reply {
 public:
  Reply() = default;
  explicit Reply(std::shared_ptr<ReplySink> sink) : sink_(std::move(sink)) {}
  Reply(Reply&&) noexcept = default;
  Reply& operator=(Reply&& other) noexcept;
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;
  ~Reply();

  void ok(nlohmann::ordered_json value = nullptr);
  void fail(nlohmann::ordered_json error);
  bool answered() const { return sink_ == nullptr; }

 private:
  std::shared_ptr<ReplySink> sink_;
};

// One command invocation of a page: name, argument object, calling window,
// and the reply through which it is answered exactly once.
struct Invocation {
  std::string command;
  nlohmann::json args;  // the page's argument object (an empty object when none)
  CallingWindow window;
  Reply reply;
};

// Receives every command a page invokes, on the event-loop thread. Returns
// true when the name is one of the program's commands (the invocation is then
// answered now or later through its reply); false leaves the invocation to
// the shell, which answers with unknown_command_text.
using CommandHandler = std::function<bool(Invocation&)>;

// The shell's own answer to a command name nobody handles.
std::string unknown_command_text(std::string_view command);

struct Size {
  int width = 0;
  int height = 0;
  bool operator==(const Size&) const = default;
};

struct Position {
  int x = 0;
  int y = 0;
  bool operator==(const Position&) const = default;
};

// The primary monitor's work area (the screen minus panels): its height in
// physical pixels and the monitor's scale factor.
struct WorkArea {
  int height_px = 0;
  double scale = 1.0;
  bool operator==(const WorkArea&) const = default;
};

// Gives a window's size from the primary monitor's work area (none when the
// window system does not tell). Called on the event loop while the window is
// built, so no thread waits for the loop to learn the screen.
using SizeForWorkArea = std::function<Size(std::optional<WorkArea>)>;

// What a window is opened with.
struct WindowOptions {
  std::string label;          // unique among the open windows
  std::string page;           // page of our assets with its query: "index.html?token=..."
  std::string title;
  Size size{800, 600};
  std::optional<Size> min_size;
  std::optional<Position> position;  // top-left corner on the screen; else centre or system choice
  bool center = false;
  // With set, replaces `size` with its answer at build time.
  SizeForWorkArea size_for_work_area;
  bool resizable = true;
  // Window-manager functions: the title bar offers maximize/minimize only
  // when these are true; the window keeps its taskbar entry either way.
  bool maximizable = true;
  bool minimizable = true;
  bool always_on_top = false;
  bool focus = true;  // present and focus it once shown
};

enum class ShellErrorKind {
  NoDisplay,     // the windowing system cannot be opened
  LibraryLoad,   // the GUI library could not be loaded
  LabelInUse,    // a window with this label is open
  InvalidPage,   // the page address is not a relative page of our assets
  NotRunning,    // the event loop has ended
  OpenUrl,       // no program could open the address
  NotHttps,      // open_url was given something other than an https address
  Other,
};

struct ShellError {
  ShellErrorKind kind = ShellErrorKind::Other;
  std::string message;
};

std::string display(const ShellError& e);

enum class MessageKind { Info, Warning, Error };

struct FileFilter {
  std::string name;
  std::vector<std::string> patterns;  // "*.so"
};

struct FileDialogOptions {
  std::string title;
  std::vector<FileFilter> filters;
  std::optional<std::string> folder;  // starting folder
};

enum class WindowEventKind {
  Destroyed,  // gone, for whatever reason (title bar, destroy_window, exit)
};

struct WindowEvent {
  CallingWindow window;
  WindowEventKind kind = WindowEventKind::Destroyed;
  // True when the user closed it from the title bar (or close_window asked),
  // false when the program destroyed it.
  bool closed_by_user = false;
  // True when nobody asked: the process that showed it ended (closed_by_user
  // is false then).
  bool lost = false;
};

using WindowEventHandler = std::function<void(const WindowEvent&)>;
using WindowListenerId = std::uint64_t;

// The listeners of window events, by window label; any number per label.
// Both shells keep theirs here. Thread-safe; deliver calls the listeners of
// the event's label in the order they were added, outside the lock, so a
// listener may add or remove listeners.
class WindowListeners {
 public:
  WindowListenerId add(std::string label, WindowEventHandler handler);
  void remove(WindowListenerId id);
  void deliver(const WindowEvent& event) const;

 private:
  struct Entry {
    std::string label;
    WindowEventHandler handler;
  };
  mutable std::mutex mutex_;
  WindowListenerId next_ = 0;
  std::map<WindowListenerId, Entry> entries_;
};

// An absolute https address ("https://" and a host) without spaces or control
// characters: the only kind open_url hands to a browser.
bool is_https_url(std::string_view url);

enum class RunEventKind {
  Ready,          // the event loop runs; raised once, first
  ExitRequested,  // last window closed (no code) or exit(code) was called
  Exit,           // the loop is about to end
};

struct RunEvent {
  RunEventKind kind = RunEventKind::Ready;
  std::optional<int> code;  // with ExitRequested: the code of exit(), none for "last window closed"
};

enum class RunEventAnswer { Continue, PreventExit };

// Called on the event-loop thread for every run event. PreventExit is honoured
// only for ExitRequested.
using RunEventHandler = std::function<RunEventAnswer(const RunEvent&)>;

class Shell {
 public:
  virtual ~Shell() = default;

  // Set before run(); the handlers are called on the event-loop thread.
  virtual void set_command_handler(CommandHandler handler) = 0;
  virtual void set_run_event_handler(RunEventHandler handler) = 0;
  // The events of the windows labelled `label` reach `handler` on the
  // event-loop thread, beside any other listener of that label, until
  // unlisten_window.
  virtual WindowListenerId listen_window(std::string label, WindowEventHandler handler) = 0;
  virtual void unlisten_window(WindowListenerId id) = 0;

  // Builds, shows and (with focus) focuses a window. Waits for the event loop
  // when called from another thread. Fails with LabelInUse when the label is
  // open, InvalidPage when the page is not a relative address.
  virtual Result<CallingWindow, ShellError> open_window(const WindowOptions& options) = 0;
  virtual bool window_exists(std::string_view label) = 0;
  // The instance number of the open window with this label.
  virtual std::optional<std::uint64_t> window_instance(std::string_view label) = 0;
  // The primary monitor's work area; none when the window system does not
  // tell (no display, no monitor). On the event-loop thread only (a posted
  // task, a window's size_for_work_area); elsewhere it answers none at once
  // rather than wait for the loop.
  virtual std::optional<WorkArea> primary_work_area() { return std::nullopt; }
  // Shows, un-minimises and focuses the window; nothing when it is not open.
  virtual void show_window(std::string_view label) = 0;
  // Destroys the window at once (no close request). With an instance, only
  // when the open window of that label is that instance.
  virtual void destroy_window(std::string_view label, std::optional<std::uint64_t> instance) = 0;
  // Asks the window to close, as its title bar's close button does.
  virtual void close_window(std::string_view label) = 0;
  // Sends an event to the page of the window, delivered to its listeners of
  // that name. Dropped when the window is not open or has no such listener.
  virtual void emit(std::string_view label, std::string_view event, nlohmann::ordered_json payload) = 0;

  // A message box with one OK button; returns at once.
  virtual void message_dialog(std::string title, std::string text, MessageKind kind) = 0;
  // The native open-file dialog; `done` gets the chosen path, or nothing when
  // cancelled, on the event-loop thread.
  virtual void open_file_dialog(FileDialogOptions options,
                                std::function<void(std::optional<std::string>)> done) = 0;
  // Opens an https address in the user's default browser (NotHttps for any
  // other address, nothing started). Which addresses a page may open is the
  // caller's to check.
  virtual Result<void, ShellError> open_url(std::string_view url) = 0;

  // Runs fn on the event-loop thread, later (never inside this call).
  virtual void post(std::function<void()> fn) = 0;
  virtual bool on_event_loop_thread() const = 0;

  // Runs the event loop on the calling thread (the main thread) until an
  // exit; returns the exit code.
  virtual int run() = 0;
  // Ends the event loop with this code (after the run handler's ExitRequested).
  virtual void exit(int code) = 0;
  // Restart in place. On the event-loop thread: destroys every window (no
  // exit request is raised for the last one), then calls `replace` there.
  // `replace` executes the program anew in this process and returns only
  // when that failed; the shell then goes on running, without the windows.
  virtual void restart(std::function<void()> replace) = 0;
};

}  // namespace ravlek::bridge::ui
