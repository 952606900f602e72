#pragma once
// The desktop role's application object: the window layer, the shared state,
// the command dispatcher, the Asio pool (endpoint, connections, short
// commands, timers) and the one blocking pool (everything that waits), the
// signing permit, the compiled-in context, the restart in place, and the run
// callback that keeps the process alive when its last window closes.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/thread_pool.hpp>

#include "ravlek/bridge/desktop/context.hpp"
#include "ravlek/bridge/handler/signing_permit.hpp"
#include "ravlek/bridge/ui/app_state.hpp"
#include "ravlek/bridge/ui/commands.hpp"
#include "ravlek/bridge/ui/shell.hpp"
#include "ravlek/result.hpp"

namespace ravlek::bridge::desktop {

inline constexpr const char* kTarget = "ravlek_qes_bridge";

class App;

// The set-up hook: run once on the event loop when it is ready; an error
// ends start-up through the fatal path with its text.
using SetupHook = std::function<Result<void, std::string>(App&)>;

struct AppOptions {
  std::size_t asio_threads = 4;
  // Blocking work is few at a time (a system-check run, a trial, a download,
  // an update, a restart waiting for the permit); more queues.
  std::size_t blocking_threads = 8;
  // setup_app when empty.
  SetupHook setup;
  // What a restart executes: the executable as resolved at start and the
  // original arguments (argv[0] included). An empty path makes every restart
  // fail and the program carry on.
  std::string restart_exe;
  std::vector<std::string> restart_argv;
};

class App {
 public:
  App(Context context, std::unique_ptr<ui::Shell> shell, ui::CommandBodies bodies, AppOptions options = {});
  // Waits for the shell loop's callbacks and ends the pools before the state
  // they use goes.
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  ui::Shell& shell() { return *shell_; }
  ui::AppState& state() { return state_; }
  const Context& context() const { return context_; }
  // The Asio pool: the endpoint, the connection tasks, short commands and
  // the timers. Nothing that waits runs here.
  boost::asio::thread_pool& pool() { return pool_; }
  // The one blocking pool: child processes, downloads, probes, scans and
  // every other body that waits.
  boost::asio::thread_pool& blocking_pool() { return blocking_; }
  // The one signing permit, shared by the request handler and every work
  // that must not overlap a PIN window or a signature.
  const std::shared_ptr<SigningPermit>& signing_permit() const { return signing_permit_; }
  ui::CommandDispatcher& dispatcher() { return *dispatcher_; }

  // The event loop with on_run_event; the set-up hook runs once when the loop
  // is ready. Returns the exit code.
  int run();

  // Restart in place (same process): returns at once. On the blocking pool it
  // waits for the signing permit (a PIN window or a signature in progress
  // ends first; new PIN flows get BUSY from then on), then on the event loop
  // the shell closes every window and the executable resolved at start is
  // executed with the original arguments, the log flushed, the signal mask
  // emptied and every descriptor above 2 closed. A failed exec logs
  // "restart failed: {e}", gives the permit back, and the program goes on.
  void restart();

 private:
  Context context_;
  std::unique_ptr<ui::Shell> shell_;
  ui::AppState state_;
  AppOptions options_;
  // A callback of the shell's loop into the application; false (and nothing
  // to do) once the application is going.
  class LoopCallback {
   public:
    explicit LoopCallback(App& app);
    ~LoopCallback();
    LoopCallback(const LoopCallback&) = delete;
    LoopCallback& operator=(const LoopCallback&) = delete;
    explicit operator bool() const { return entered_; }

   private:
    App& app_;
    bool entered_ = false;
  };

  std::shared_ptr<SigningPermit> signing_permit_ = std::make_shared<SigningPermit>();
  std::atomic<bool> stopping_{false};
  std::mutex loop_mutex_;
  std::condition_variable loop_idle_;
  int in_loop_ = 0;
  boost::asio::thread_pool pool_;
  boost::asio::thread_pool blocking_;
  std::unique_ptr<ui::CommandDispatcher> dispatcher_;
};

// An exit request without a code (the last window closed) is prevented; every
// other event passes.
ui::RunEventAnswer on_run_event(App& app, const ui::RunEvent& event);

// The set-up sequence, run once on the event loop when it is ready. An error
// ends start-up through the fatal path with its text.
Result<void, std::string> setup_app(App& app);

// The shell configuration that the context gives: page scheme served from the
// context's assets under its policy, grants, icon, log routing.
ui::ShellConfig shell_config(const Context& context);

// The rest of the process entry after the child-mode switch: the desktop
// role's start in order (fatal hook, logging, "ravlek-qes-helper starting",
// command bodies, context on its 8 MiB thread, window layer, application
// object with its shared state and dispatcher, event loop with the set-up
// hook). Returns the process's exit code.
int run_desktop_role(int argc, char** argv);
// The same with a hook run on the event loop right after a successful
// set-up (for programs that drive the real desktop role, such as tests).
int run_desktop_role(int argc, char** argv, std::function<void(App&)> after_setup);

// The window host child of the desktop role ("--window-host <parent id>",
// the socket pair on standard input): it shows the desktop process's web
// windows and ends with it. Returns the process's exit code.
int run_window_host_role(int argc, char** argv);

}  // namespace ravlek::bridge::desktop
