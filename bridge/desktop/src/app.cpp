#include "ravlek/bridge/desktop/app.hpp"

#include <boost/asio/post.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "ravlek/bridge/entry/fatal_log.hpp"
#include "ravlek/bridge/entry/logging.hpp"
#include "ravlek/bridge/ui/gtk_shell.hpp"
#include "ravlek/core/base/io_error.hpp"
#include "ravlek/core/base/log.hpp"
#include "ravlek/core/worker/worker.hpp"
#include "ravlek/platform/exec.hpp"
#include "ravlek/platform/process_info.hpp"

namespace ravlek::bridge::desktop {

App::App(Context context, std::unique_ptr<ui::Shell> shell, ui::CommandBodies bodies, AppOptions options)
    : context_(std::move(context)),
      shell_(std::move(shell)),
      options_(std::move(options)),
      pool_(options_.asio_threads),
      blocking_(options_.blocking_threads) {
  if (!options_.setup) options_.setup = [](App& app) { return setup_app(app); };
  dispatcher_ = std::make_unique<ui::CommandDispatcher>(
      std::move(bodies), *shell_, state_, [this](std::function<void()> task) { boost::asio::post(pool_, std::move(task)); },
      [this](std::function<void()> task) { boost::asio::post(blocking_, std::move(task)); });
  shell_->set_command_handler([this](ui::Invocation& inv) {
    LoopCallback inside(*this);
    return inside && dispatcher_->dispatch_command(inv);
  });
  shell_->set_run_event_handler([this](const ui::RunEvent& e) {
    LoopCallback inside(*this);
    if (!inside) return ui::RunEventAnswer::Continue;
    if (e.kind == ui::RunEventKind::Ready) {
      auto done = options_.setup(*this);
      // The framework ends start-up with a panic carrying the set-up's error.
      if (!done) panic(done.error());
    }
    return on_run_event(*this, e);
  });
}

App::LoopCallback::LoopCallback(App& app) : app_(app) {
  std::lock_guard lock(app_.loop_mutex_);
  entered_ = !app_.stopping_;
  if (entered_) ++app_.in_loop_;
}

App::LoopCallback::~LoopCallback() {
  if (!entered_) return;
  std::lock_guard lock(app_.loop_mutex_);
  if (--app_.in_loop_ == 0) app_.loop_idle_.notify_all();
}

App::~App() {
  // The shell's loop may still run the set-up hook or a command (a loop of
  // its own thread, as the fake shell has, may even start the set-up after
  // run() returned): they use the state and the pools, so they end first,
  // and none starts any more.
  {
    std::unique_lock lock(loop_mutex_);
    stopping_ = true;
    loop_idle_.wait(lock, [this] { return in_loop_ == 0; });
  }
  // Tasks still running may reply through the shell: let them end first.
  pool_.stop();
  blocking_.stop();
  pool_.join();
  blocking_.join();
  // The detached pkcs11-worker may still answer a request of a coroutine of
  // the pool; that answer must find nothing to post to.
  if (state_.worker) state_.worker->abandon_async_waits();
}

int App::run() { return shell_->run(); }

void App::restart() {
  boost::asio::post(blocking_, [this] {
    // Bounded waits, so that a quit meanwhile does not hang on a permit that
    // a stopped flow will never give back.
    while (!signing_permit_->try_acquire_for(std::chrono::milliseconds(100)))
      if (stopping_) return;
    log::info(kTarget, "restarting in place");
    shell_->restart([this] {
      const int err = platform::exec_in_place(options_.restart_exe, options_.restart_argv);
      log::error(kTarget, "restart failed: " + core::display(core::IoError::from_errno(err)));
      signing_permit_->release();
    });
  });
}

ui::RunEventAnswer on_run_event(App&, const ui::RunEvent& event) {
  if (event.kind == ui::RunEventKind::ExitRequested && !event.code) return ui::RunEventAnswer::PreventExit;
  return ui::RunEventAnswer::Continue;
}

ui::ShellConfig shell_config(const Context& context) {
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
  return c;
}

int run_desktop_role(int argc, char** argv) { return run_desktop_role(argc, argv, nullptr); }

int run_window_host_role(int argc, char** argv) {
  // "--window-host <the desktop process's id>": a host whose parent has
  // already gone has nobody to show windows for.
  if (argc < 3) return 2;
  const auto parent = static_cast<std::uint32_t>(std::strtoul(argv[2], nullptr, 10));
  if (!platform::end_with_parent(parent)) return 1;
  // The same pages, grants and icon as the desktop process's context; the
  // window host's log goes to that process.
  return ui::run_window_host(shell_config(build_app_context(ui::AssetCatalog::embedded())), 0);
}

int run_desktop_role(int argc, char** argv, std::function<void(App&)> after_setup) {
  // What a restart executes, read before anything (an update) could replace
  // the file: /proc/self/exe then names the file this process runs.
  AppOptions options;
  options.restart_exe = platform::current_exe_path().value_or(std::string());
  options.restart_argv.assign(argv, argv + argc);
  if (after_setup) {
    options.setup = [after_setup = std::move(after_setup)](App& app) {
      auto done = setup_app(app);
      if (done) after_setup(app);
      return done;
    };
  }

  // Fatal hook, then logging: a failure to start logging is recorded.
  install_fatal_panic_hook();
  init_logging();
  log::info(kTarget, "ravlek-qes-helper starting");

  // Command bodies. "--hidden" is not read: every start is hidden.
  ui::CommandBodies bodies = ui::default_command_bodies();

  // The generated context, on its own thread with an 8 MiB stack.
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

  // Window layer and application object: the window layer is loaded only now.
  ui::ShellConfig shell_settings = shell_config(*context);
  shell_settings.window_host_program = options.restart_exe;
  auto shell = ui::load_gtk_shell(std::move(shell_settings));
  if (!shell) panic_build_failed(ui::display(shell.error()));
  App app(std::move(*context), std::move(*shell), std::move(bodies), std::move(options));

  // Event loop: the process ends from within it.
  int code = app.run();
  log::info(kTarget, "ravlek-qes-helper exiting with code " + std::to_string(code));
  return code;
}

}  // namespace ravlek::bridge::desktop
