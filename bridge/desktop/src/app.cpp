#include "ravlek/bridge/desktop/app.hpp"

#include <boost/asio/post.hpp>

#include <cstdio>
#include <cstdlib>

#include "ravlek/bridge/fatal_log.hpp"
#include "ravlek/bridge/logging.hpp"
#include "ravlek/bridge/ui/gtk_shell.hpp"
#include "ravlek/bridge/ui/system_check_state.hpp"
#include "ravlek/core/log.hpp"

namespace ravlek::bridge::desktop {

std::vector<Plugin> app_plugins() {
  return {
      Plugin{"autostart", {{"name", std::string(kProductName)}, {"args", {"--hidden"}}}},
      Plugin{"updater", nullptr},
      Plugin{"dialog", nullptr},
      Plugin{"process", nullptr},
  };
}

App::App(Context context, std::unique_ptr<ui::Shell> shell, std::vector<Plugin> plugins,
         std::shared_ptr<ui::StateRegistry> state, ui::CommandBodies bodies, std::size_t pool_threads)
    : context_(std::move(context)),
      shell_(std::move(shell)),
      plugins_(std::move(plugins)),
      state_(std::move(state)),
      pool_(pool_threads) {
  dispatcher_ = std::make_unique<ui::CommandDispatcher>(
      std::move(bodies), *shell_, *state_, [this](std::function<void()> task) { boost::asio::post(pool_, std::move(task)); });
  shell_->set_command_handler([this](ui::Invocation& inv) { return dispatcher_->dispatch_command(inv); });
  shell_->set_run_event_handler([this](const ui::RunEvent& e) {
    if (e.kind == ui::RunEventKind::Ready) {
      auto done = setup_app(*this);
      // The framework ends start-up with a panic carrying the set-up's error.
      if (!done) panic(done.error());
    }
    return on_run_event(*this, e);
  });
}

App::~App() {
  // Tasks still running may reply through the shell: let them end first.
  pool_.stop();
  pool_.join();
}

int App::run() { return shell_->run(); }

ui::RunEventAnswer on_run_event(App&, const ui::RunEvent& event) {
  if (event.kind == ui::RunEventKind::ExitRequested && !event.code) return ui::RunEventAnswer::PreventExit;
  return ui::RunEventAnswer::Continue;
}

ui::ShellConfig shell_config(const Context& context, std::vector<std::string> restart_argv) {
  ui::ShellConfig c;
  c.assets = ui::make_asset_server(context.assets, context.config.content_security_policy);
  c.grants = [grants = context.grants](std::string_view op, std::string_view label) {
    return grants.allows(op, label);
  };
  c.log = [](int level, std::string_view target, std::string_view message) {
    log::write(static_cast<log::Level>(level), target, message);
  };
  c.icon_rgba = context.default_window_icon;
  c.icon_width = context.icon_width;
  c.icon_height = context.icon_height;
#ifdef RAVLEK_DEVTOOLS
  c.developer_tools = true;
#endif
  c.restart_argv = std::move(restart_argv);
  return c;
}

int run_desktop_role(int argc, char** argv) {
  // 1-3: the fatal hook first, so that a failure to start logging is recorded.
  install_fatal_panic_hook();
  init_logging();
  log::info(kTarget, "ravlek-qes-helper starting");

  // 4-8: the builder's parts. "--hidden" is not read: every start is hidden.
  std::vector<Plugin> plugins = app_plugins();
  auto state = std::make_shared<ui::StateRegistry>();
  state->manage(std::make_shared<ui::BridgeSystemCheck>(), "BridgeSystemCheck");
  state->manage(std::make_shared<ui::PendingManualPick>(), "PendingManualPick");
  ui::CommandBodies bodies = ui::default_command_bodies();

  // 9: the context, on its own thread with an 8 MiB stack.
  std::optional<ui::AssetCatalog> descriptor;
  std::string descriptor_fault;
  try {
    descriptor = ui::AssetCatalog::embedded();
  } catch (const std::exception& e) {
    descriptor_fault = e.what();
  }
  Result<Context, ContextError> context =
      descriptor ? run_context_creation(std::move(*descriptor))
                 : Result<Context, ContextError>(fail(ContextError{ContextErrorKind::Panicked, 0, descriptor_fault}));
  if (!context) {
    if (context.error().kind == ContextErrorKind::ThreadStart) panic(display(context.error()));
    write_fatal_log(format_panic_text(__FILE__, __LINE__, 1, context.error().message));
    std::fputs("ravlek-qes-helper: creating the generated application context panicked\n", stderr);
    std::fflush(stderr);
    std::_Exit(101);
  }

  // 10: the application object; the window layer is loaded only now.
  std::vector<std::string> restart_argv(argv, argv + argc);
  auto shell = ui::load_gtk_shell(shell_config(*context, restart_argv));
  if (!shell) panic_build_failed(ui::display(shell.error()));
  App app(std::move(*context), std::move(*shell), std::move(plugins), std::move(state), std::move(bodies));

  // 11: the event loop; the process ends from within it.
  int code = app.run();
  log::info(kTarget, "ravlek-qes-helper exiting with code " + std::to_string(code));
  return code;
}

}  // namespace ravlek::bridge::desktop
