#pragma once
// The desktop role's application object: the window layer, the shared state,
// the command dispatcher, the async pool for task commands, the compiled-in
// context, and the run callback that keeps the process alive when its last
// window closes.
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/thread_pool.hpp>
#include <nlohmann/json.hpp>

#include "ravlek/bridge/desktop/context.hpp"
#include "ravlek/bridge/ui/commands.hpp"
#include "ravlek/bridge/ui/shell.hpp"
#include "ravlek/bridge/ui/state_registry.hpp"
#include "ravlek/result.hpp"

namespace ravlek::bridge::desktop {

inline constexpr const char* kTarget = "ravlek_qes_bridge";

// A component the application is built with, with the settings the program
// gives it.
struct Plugin {
  std::string name;
  nlohmann::ordered_json settings;
};

// The four components, in registration order: start at login (entry name
// and the "--hidden" argument), self-update, native dialogs, process control.
std::vector<Plugin> app_plugins();

class App {
 public:
  App(Context context, std::unique_ptr<ui::Shell> shell, std::vector<Plugin> plugins,
      std::shared_ptr<ui::StateRegistry> state, ui::CommandBodies bodies, std::size_t pool_threads = 4);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  ui::Shell& shell() { return *shell_; }
  ui::StateRegistry& state() { return *state_; }
  const Context& context() const { return context_; }
  const std::vector<Plugin>& plugins() const { return plugins_; }
  boost::asio::thread_pool& pool() { return pool_; }
  ui::CommandDispatcher& dispatcher() { return *dispatcher_; }

  // The event loop with on_run_event; the set-up hook runs once when the loop
  // is ready. Returns the exit code.
  int run();

 private:
  Context context_;
  std::unique_ptr<ui::Shell> shell_;
  std::vector<Plugin> plugins_;
  std::shared_ptr<ui::StateRegistry> state_;
  boost::asio::thread_pool pool_;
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
ui::ShellConfig shell_config(const Context& context, std::vector<std::string> restart_argv);

// The rest of the process entry after the child-mode switch: the desktop
// role's start in order (fatal hook, logging, "ravlek-qes-helper starting",
// builder with plugins, shared state, dispatcher, set-up hook, context on its
// 8 MiB thread, build, event loop). Returns the process's exit code.
int run_desktop_role(int argc, char** argv);

}  // namespace ravlek::bridge::desktop
