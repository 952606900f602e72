#pragma once
// The GTK 3 shell: the event loop, the window records, message and file
// dialogs, open_url, the work area and GLib's log route. It links no WebKit:
// the windows themselves are a backend's (window_backend.hpp).
//
// Threading: every GTK call happens on the thread that created the shell
// (the main thread, which runs the event loop). Calls from other threads are
// posted there with g_idle_add.
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "gobject_ptr.hpp"
#include "ravlek/bridge/ui/gtk_shell.hpp"
#include "window_backend.hpp"

namespace ravlek::bridge::ui {

inline constexpr const char* kGtkLogTarget = "ravlek_qes_bridge::ui::gtk";
enum GtkLogLevel { kLogTrace = 0, kLogDebug = 1, kLogInfo = 2, kLogWarn = 3, kLogError = 4 };

// Runs fn on the default main context (the event loop), later.
void post_to_loop(std::function<void()> fn);

// GTK's start: GLib's records into `log`, GDK without GL, the display
// opened. NoDisplay when it cannot be.
Result<void, ShellError> start_gtk(const ShellLog& log);

// What a library's create entry point hands back: the shell, or null with
// the reason in *error.
Shell* hand_over(Result<std::unique_ptr<Shell>, ShellError> shell, ShellError* error);

class GtkShell final : public Shell, private WindowBackend::Sink {
 public:
  GtkShell(ShellConfig config, std::unique_ptr<WindowBackend> backend);
  ~GtkShell() override;

  void set_command_handler(CommandHandler h) override { commands_ = std::move(h); }
  void set_run_event_handler(RunEventHandler h) override { run_events_ = std::move(h); }
  WindowListenerId listen_window(std::string label, WindowEventHandler h) override {
    return listeners_.add(std::move(label), std::move(h));
  }
  void unlisten_window(WindowListenerId id) override { listeners_.remove(id); }

  Result<CallingWindow, ShellError> open_window(const WindowOptions& options) override;
  bool window_exists(std::string_view label) override;
  std::optional<std::uint64_t> window_instance(std::string_view label) override;
  std::optional<WorkArea> primary_work_area() override;
  void show_window(std::string_view label) override;
  void destroy_window(std::string_view label, std::optional<std::uint64_t> instance) override;
  void close_window(std::string_view label) override;
  void emit(std::string_view label, std::string_view event, nlohmann::ordered_json payload) override;
  void message_dialog(std::string title, std::string text, MessageKind kind) override;
  void open_file_dialog(FileDialogOptions options, std::function<void(std::optional<std::string>)> done) override;
  Result<void, ShellError> open_url(std::string_view url) override;
  void post(std::function<void()> fn) override { post_to_loop(std::move(fn)); }
  bool on_event_loop_thread() const override { return std::this_thread::get_id() == main_; }
  int run() override;
  void exit(int code) override;
  void restart(std::function<void()> replace) override;

 private:
  struct Opening;

  // WindowBackend::Sink
  void window_gone(const CallingWindow& id, bool closed_by_user, bool lost) override;
  void page_command(Invocation& invocation) override;

  void log(int level, const std::string& message) const;
  template <class R, class F>
  R on_loop(F&& fn);
  Result<Opening, ShellError> begin_open(const WindowOptions& o);
  void forget(const CallingWindow& id);
  std::optional<CallingWindow> record(const std::string& label);
  bool no_windows();
  RunEventAnswer raise(const RunEvent& e);
  void request_exit(std::optional<int> code);
  void after_last_window();

  ShellConfig config_;
  std::unique_ptr<WindowBackend> backend_;
  std::thread::id main_;
  GOwned<GMainLoop, &g_main_loop_unref> loop_;
  std::atomic<bool> ended_{false};
  bool exiting_ = false;
  bool restarting_ = false;
  int exit_code_ = 0;
  std::uint64_t next_instance_ = 0;  // event loop only
  std::mutex records_mutex_;
  std::map<std::string, std::uint64_t> records_;  // label -> instance, readable from any thread
  CommandHandler commands_;
  WindowListeners listeners_;
  RunEventHandler run_events_;
};

}  // namespace ravlek::bridge::ui
