// The desktop process's windows, shown by a window host: this same executable
// started as a child ("--window-host"), which maps WebKit so that this
// process never does. The host starts with the first window and is told to
// end once the last one has been closed for the grace; a window opened in the
// grace reuses it. A host that ends by itself takes its windows with it
// (destroyed, not by the user) and the next window starts a new one.
#include "remote_windows.hpp"

#include <gtk/gtk.h>

#include <filesystem>
#include <map>
#include <memory>
#include <thread>

#include "gtk_shell.hpp"
#include "host_wire.hpp"
#include "ravlek/platform/process_info.hpp"
#include "ravlek/platform/spawn.hpp"

namespace ravlek::bridge::ui {
namespace {

using OpenAnswer = std::promise<Result<void, ShellError>>;

// One started host: the child, its socket and the thread that reads it.
struct Host {
  std::uint64_t generation = 0;
  platform::ChildProcess child;
  std::unique_ptr<host_wire::Channel> channel;
  std::thread reader;
  std::mutex mutex;
  std::map<std::uint64_t, OpenAnswer> opening;  // instance -> the open_window waiting for it
  bool gone = false;                            // under mutex: the stream ended

  void fail_openings(const std::string& why) {
    std::lock_guard lock(mutex);
    gone = true;
    for (auto& [instance, answer] : opening) answer.set_value(fail(ShellError{ShellErrorKind::Other, why}));
    opening.clear();
  }
};

// Hands a page command's answer back to the host that asked; nothing when
// that host has gone meanwhile.
class HostReplySink final : public ReplySink {
 public:
  HostReplySink(std::weak_ptr<Host> host, std::uint64_t id) : host_(std::move(host)), id_(id) {}
  void deliver(bool success, nlohmann::ordered_json value) override {
    if (auto host = host_.lock())
      host->channel->send({{"op", "reply"}, {"id", id_}, {"ok", success}, {"value", std::move(value)}});
  }

 private:
  std::weak_ptr<Host> host_;
  std::uint64_t id_;
};

struct RemoteWindow {
  CallingWindow id;
  bool shown = false;  // the host answered its opening
};

class RemoteWindows final : public WindowBackend {
 public:
  explicit RemoteWindows(const ShellConfig& config)
      : log_(config.log), grace_(config.web_context_grace), program_(host_program(config)) {}

  ~RemoteWindows() override {
    end_host();
    if (grace_source_) g_source_remove(grace_source_);
  }

  void attach(Sink& sink) override { sink_ = &sink; }

  std::future<Result<void, ShellError>> open(const CallingWindow& id, const WindowOptions& o, Size size) override {
    cancel_grace();
    OpenAnswer answer;
    auto future = answer.get_future();
    if (!host_) {
      if (auto started = start_host(); !started) {
        answer.set_value(fail(std::move(started.error())));
        return future;
      }
    }
    {
      std::lock_guard lock(host_->mutex);
      if (host_->gone) {
        answer.set_value(fail(ShellError{ShellErrorKind::Other, "the window host ended"}));
        return future;
      }
      host_->opening.emplace(id.instance, std::move(answer));
    }
    windows_[id.instance] = RemoteWindow{id, false};
    host_->channel->send(host_wire::open_message(id, o, size));
    return future;
  }

  void show(const CallingWindow& id) override { send_to(id, "show"); }
  // A window whose opening was never answered (it failed or took too long)
  // goes at once; a shown one when the host reports it destroyed.
  void destroy(const CallingWindow& id) override {
    send_to(id, "destroy");
    if (auto it = windows_.find(id.instance); it != windows_.end() && !it->second.shown) windows_.erase(it);
  }
  void close(const CallingWindow& id) override { send_to(id, "close"); }

  void emit(const CallingWindow& id, const std::string& event, const nlohmann::ordered_json& payload) override {
    if (!host_ || !windows_.count(id.instance)) return;
    host_->channel->send(
        {{"op", "emit"}, {"label", id.label}, {"instance", id.instance}, {"event", event}, {"payload", payload}});
  }

  // The host ends with its windows; each counts as destroyed by the program.
  void destroy_all() override {
    cancel_grace();
    end_host();
    drop_windows(false);
  }

  void idle() override {
    if (!host_ || grace_source_) return;
    const auto ms = std::max<std::int64_t>(0, grace_.count());
    grace_source_ = g_timeout_add_full(
        G_PRIORITY_DEFAULT, static_cast<guint>(std::min<std::int64_t>(ms, G_MAXUINT)),
        [](gpointer data) -> gboolean {
          auto* self = static_cast<RemoteWindows*>(data);
          self->grace_source_ = 0;
          if (self->windows_.empty()) self->end_host();
          return G_SOURCE_REMOVE;
        },
        this, nullptr);
  }

 private:
  // The helper itself in production; beside the running program otherwise
  // (a test program that hosts the desktop role).
  static std::string host_program(const ShellConfig& config) {
    if (!config.window_host_program.empty()) return config.window_host_program;
    const auto exe = platform::current_exe_path().value_or(std::string());
    return (std::filesystem::path(exe).parent_path() / "ravlek-qes-helper").string();
  }

  void log(int level, const std::string& message) const {
    if (log_) log_(level, kGtkLogTarget, message);
  }

  void cancel_grace() {
    if (grace_source_) g_source_remove(grace_source_);
    grace_source_ = 0;
  }

  void send_to(const CallingWindow& id, const char* op) {
    if (!host_ || !windows_.count(id.instance)) return;
    host_->channel->send({{"op", op}, {"label", id.label}, {"instance", id.instance}});
  }

  // On the event loop (the main thread): the kernel's parent-death signal
  // follows the thread that started the child.
  Result<void, ShellError> start_host() {
    platform::SpawnRequest request;
    request.program = program_;
    request.args = {"--window-host", std::to_string(platform::current_pid())};
    request.stdin_mode = platform::StdioMode::SocketPair;
    request.stdout_mode = platform::StdioMode::Null;
    request.stderr_mode = platform::StdioMode::Inherit;
    auto spawned = platform::spawn_process(request);
    if (!spawned.child)
      return fail(ShellError{ShellErrorKind::Other, "the window host could not start: " + spawned.error.message});
    auto host = std::make_shared<Host>();
    host->generation = ++generation_;
    host->channel = std::make_unique<host_wire::Channel>(std::move(spawned.child->stdin_pipe()));
    host->child = std::move(*spawned.child);
    host->reader = std::thread(&RemoteWindows::read_host, this, host.get(), std::weak_ptr<Host>(host),
                               std::weak_ptr<int>(life_));
    host_ = std::move(host);
    log(kLogDebug, "window host started (pid " + std::to_string(host_->child.pid()) + ")");
    return ok;
  }

  // Tells the host to end, then reaps it: at most a short wait before its
  // process group is killed.
  void end_host() {
    if (!host_) return;
    std::shared_ptr<Host> host = std::move(host_);
    host->channel->send({{"op", "end"}});
    for (int i = 0; i < 40 && host->child.try_wait().kind == platform::WaitStatus::Kind::Running; ++i)
      host->child.sleep_unless_ended(std::chrono::milliseconds(50));
    host->channel->shut_down();
    if (host->reader.joinable()) host->reader.join();
    host->fail_openings("the window host ended");
    // Dropping the child kills what is left of its group (WebKit's processes
    // among them) and reaps it.
    host->child = platform::ChildProcess();
    log(kLogDebug, "window host ended");
  }

  // Every window of an ended host is gone, not by the user (lost when the
  // host ended by itself); one whose opening was never answered only fails
  // its opening.
  void drop_windows(bool lost) {
    auto windows = std::move(windows_);
    windows_.clear();
    for (const auto& [instance, w] : windows)
      if (w.shown && sink_) sink_->window_gone(w.id, false, lost);
  }

  // The host ended by itself (crash, kill): on the event loop.
  void host_ended(std::uint64_t generation) {
    if (!host_ || host_->generation != generation) return;
    log(kLogWarn, "the window host ended by itself");
    end_host();
    drop_windows(true);
  }

  // The reader thread of one host. What touches the windows goes to the
  // event loop, where a newer host or a gone backend makes it a no-op.
  void read_host(Host* host, std::weak_ptr<Host> weak, std::weak_ptr<int> life) {
    platform::set_current_thread_name("window-host-rd");
    const std::uint64_t generation = host->generation;
    auto on_loop = [this, life, generation](std::function<void(RemoteWindows&)> fn) {
      post_to_loop([this, life, generation, fn = std::move(fn)] {
        if (life.lock() && host_ && host_->generation == generation) fn(*this);
      });
    };
    while (auto message = host->channel->receive()) {
      const std::string ev = message->value("ev", "");
      const std::uint64_t instance = message->value("instance", std::uint64_t{0});
      if (ev == "log") {
        if (log_) log_(message->value("level", int(kLogInfo)), message->value("target", ""), message->value("message", ""));
      } else if (ev == "opened") {
        const bool opened = message->value("ok", false);
        {
          std::lock_guard lock(host->mutex);
          auto it = host->opening.find(instance);
          if (it != host->opening.end()) {
            it->second.set_value(opened ? Result<void, ShellError>(ok)
                                        : Result<void, ShellError>(fail(host_wire::shell_error(*message))));
            host->opening.erase(it);
          }
        }
        if (opened)
          on_loop([instance](RemoteWindows& self) {
            if (auto it = self.windows_.find(instance); it != self.windows_.end()) it->second.shown = true;
          });
      } else if (ev == "destroyed") {
        const bool by_user = message->value("closed_by_user", false);
        on_loop([instance, by_user](RemoteWindows& self) {
          auto it = self.windows_.find(instance);
          if (it == self.windows_.end()) return;
          const CallingWindow id = it->second.id;
          self.windows_.erase(it);
          if (self.sink_) self.sink_->window_gone(id, by_user, false);
        });
      } else if (ev == "command") {
        auto shared = std::make_shared<nlohmann::ordered_json>(std::move(*message));
        on_loop([shared, instance, weak](RemoteWindows& self) {
          auto it = self.windows_.find(instance);
          if (it == self.windows_.end() || !self.sink_) return;  // gone: the reply is dropped
          nlohmann::ordered_json& m = *shared;
          Invocation inv;
          inv.command = m.value("cmd", "");
          auto args = m.find("args");
          inv.args = args != m.end() && args->is_object() ? nlohmann::json(*args) : nlohmann::json::object();
          inv.window = it->second.id;
          inv.reply = Reply(std::make_shared<HostReplySink>(weak, m.value("id", std::uint64_t{0})));
          self.sink_->page_command(inv);
        });
      }
    }
    host->fail_openings("the window host ended");
    on_loop([generation](RemoteWindows& self) { self.host_ended(generation); });
  }

  ShellLog log_;
  std::chrono::milliseconds grace_;
  std::string program_;
  Sink* sink_ = nullptr;
  std::shared_ptr<int> life_ = std::make_shared<int>(0);  // posted work checks the backend still exists
  std::shared_ptr<Host> host_;
  std::uint64_t generation_ = 0;
  guint grace_source_ = 0;
  std::map<std::uint64_t, RemoteWindow> windows_;  // by instance, event loop only
};

}  // namespace

Result<std::unique_ptr<Shell>, ShellError> create_remote_shell(ShellConfig config) {
  if (auto started = start_gtk(config.log); !started) return fail(std::move(started.error()));
  auto windows = std::make_unique<RemoteWindows>(config);
  return std::unique_ptr<Shell>(new GtkShell(std::move(config), std::move(windows)));
}

}  // namespace ravlek::bridge::ui
