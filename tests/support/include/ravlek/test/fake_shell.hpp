#pragma once
// A shell without a display, for tests: it keeps windows as records, runs its
// "event loop" on a thread of its own, and lets a test invoke commands as a
// page of a given window would, waiting for the reply. It records every
// window shown and every window closed, in order.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ravlek/bridge/ui/shell.hpp"

namespace ravlek::bridge::ui {

class FakeShell final : public Shell {
 public:
  struct CallResult {
    bool success = false;
    nlohmann::ordered_json value;
  };
  struct Emitted {
    std::string label;
    std::string event;
    nlohmann::ordered_json payload;
  };
  // A window as it was opened: its options (size as built, after
  // size_for_work_area) and its instance.
  struct Shown {
    WindowOptions options;
    std::uint64_t instance = 0;
  };
  struct Dialog {
    std::string title;
    std::string text;
    MessageKind kind;
  };

  FakeShell();
  ~FakeShell() override;

  // As a page of `window` invoking `command`: runs the command handler on the
  // loop thread and waits for the reply. An unhandled name answers with
  // unknown_command_text, as the real shell does; no reply within the time
  // gives {false, "no reply"}.
  CallResult call(const CallingWindow& window, std::string command, nlohmann::json args = nlohmann::json::object(),
                  std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // As the title bar's close button.
  void user_close(const std::string& label);
  // The path the next file dialog answers (nothing: cancelled).
  void set_file_dialog_answer(std::optional<std::string> path);
  // What primary_work_area answers (none at start).
  void set_work_area(std::optional<WorkArea> area);
  // Waits until every task posted so far has run.
  void drain();

  std::map<std::string, WindowOptions> windows();
  std::vector<Emitted> emitted();
  std::vector<Dialog> dialogs();
  std::vector<std::string> opened_urls();
  // Every window event, of every label, in order; a closed window's record.
  std::vector<WindowEvent> window_events();
  // Every window opened, in order, closed ones included.
  std::vector<Shown> shown_windows();
  std::optional<int> exit_code();
  // How many restarts were asked for (an exit is not one); each ran its
  // `replace` on the loop after the windows were destroyed.
  int restarts();

  // Shell
  void set_command_handler(CommandHandler h) override;
  void set_run_event_handler(RunEventHandler h) override;
  WindowListenerId listen_window(std::string label, WindowEventHandler handler) override;
  void unlisten_window(WindowListenerId id) override;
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
  void post(std::function<void()> fn) override;
  bool on_event_loop_thread() const override;
  int run() override;
  void exit(int code) override;
  void restart(std::function<void()> replace) override;

 private:
  struct Open {
    WindowOptions options;
    std::uint64_t instance;
  };
  void loop();
  void remove_window(const std::string& label, bool by_user);

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  bool stopping_ = false;
  std::optional<int> exit_code_;
  int restarts_ = 0;
  std::condition_variable exited_;
  std::map<std::string, Open> windows_;
  std::uint64_t next_instance_ = 0;
  std::vector<Emitted> emitted_;
  std::vector<Dialog> dialogs_;
  std::vector<std::string> urls_;
  std::vector<WindowEvent> window_events_log_;
  std::vector<Shown> shown_;
  std::optional<std::string> file_answer_;
  std::optional<WorkArea> work_area_;
  CommandHandler commands_;
  WindowListeners listeners_;
  RunEventHandler run_handler_;
  std::thread thread_;
};

}  // namespace ravlek::bridge::ui
