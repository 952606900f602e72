#pragma once
// Where the GTK shell's windows live. The shell keeps the window records
// (label, instance, listeners) and the event loop; a backend builds and
// ends the windows themselves: in this process with WebKit, or in the window
// host child process. Every member runs on the event-loop thread.
#include <future>
#include <string>

#include <nlohmann/json.hpp>

#include "ravlek/bridge/ui/shell.hpp"
#include "ravlek/result.hpp"

namespace ravlek::bridge::ui {

class WindowBackend {
 public:
  // The shell's side, handed to the backend once before any window.
  class Sink {
   public:
    virtual ~Sink() = default;
    // The window is gone: closed from its title bar, destroyed, or lost
    // with the process that showed it. On the event loop.
    virtual void window_gone(const CallingWindow& id, bool closed_by_user, bool lost) = 0;
    // A page invoked a command. On the event loop.
    virtual void page_command(Invocation& invocation) = 0;
  };

  virtual ~WindowBackend() = default;
  virtual void attach(Sink& sink) = 0;

  // Builds and shows the window `id` with the given size. The answer may
  // come later and from any thread; the caller may wait for it off the loop
  // and, on the loop, only where the backend answers at once.
  virtual std::future<Result<void, ShellError>> open(const CallingWindow& id, const WindowOptions& options,
                                                     Size size) = 0;
  virtual void show(const CallingWindow& id) = 0;
  // Ends the window at once (no close request); window_gone follows.
  virtual void destroy(const CallingWindow& id) = 0;
  // Asks the window to close, as its title bar's close button does.
  virtual void close(const CallingWindow& id) = 0;
  virtual void emit(const CallingWindow& id, const std::string& event, const nlohmann::ordered_json& payload) = 0;
  // Ends every window now (exit, restart) and what they run on; each gets
  // window_gone before this returns.
  virtual void destroy_all() = 0;
  // The last window is gone: what windows need may end after the grace. A
  // window opened meanwhile calls that off.
  virtual void idle() = 0;
};

}  // namespace ravlek::bridge::ui
