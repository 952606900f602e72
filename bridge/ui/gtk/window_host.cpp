// The window host: the child process that shows the desktop process's web
// windows. Its GTK shell has the WebKit windows; page commands go to the
// desktop process and their answers come back; its log records go there too,
// so the helper's log files have one writer. It ends when told, when the
// socket closes, or (through the kernel) with its parent.
#include <map>
#include <thread>

#include "gtk_shell.hpp"
#include "host_wire.hpp"
#include "webkit_windows.hpp"
#include "window_host.hpp"

namespace ravlek::bridge::ui {
namespace {

class HostSession {
 public:
  HostSession(Shell& shell, host_wire::Channel& channel) : shell_(shell), channel_(channel) {
    shell_.set_command_handler([this](Invocation& inv) { return forward(inv); });
    // Windows come and go as the desktop process says; the host ends only
    // when told.
    shell_.set_run_event_handler([](const RunEvent& e) {
      return e.kind == RunEventKind::ExitRequested && !e.code ? RunEventAnswer::PreventExit
                                                              : RunEventAnswer::Continue;
    });
  }

  // On the event loop.
  void handle(const nlohmann::ordered_json& m) {
    const std::string op = m.value("op", "");
    const std::uint64_t instance = m.value("instance", std::uint64_t{0});
    const std::string label = m.value("label", "");
    if (op == "open") return open(instance, host_wire::window_options(m));
    if (op == "reply") {
      auto it = replies_.find(m.value("id", std::uint64_t{0}));
      if (it == replies_.end()) return;
      Reply reply = std::move(it->second);
      replies_.erase(it);
      nlohmann::ordered_json value = m.contains("value") ? m["value"] : nlohmann::ordered_json();
      if (m.value("ok", false)) reply.ok(std::move(value));
      else reply.fail(std::move(value));
      return;
    }
    if (op == "end") return shell_.exit(0);
    // The rest address one window, and only while it is that instance.
    auto it = ours_.find(instance);
    if (it == ours_.end() || shell_.window_instance(label) != it->second) return;
    if (op == "show") shell_.show_window(label);
    else if (op == "close") shell_.close_window(label);
    else if (op == "destroy") shell_.destroy_window(label, it->second);
    else if (op == "emit")
      shell_.emit(label, m.value("event", ""), m.contains("payload") ? m["payload"] : nlohmann::ordered_json());
  }

 private:
  void open(std::uint64_t instance, WindowOptions options) {
    const std::string label = options.label;
    auto opened = shell_.open_window(options);
    nlohmann::ordered_json answer = {{"ev", "opened"}, {"instance", instance}, {"ok", opened.has_value()}};
    if (!opened) {
      host_wire::put_error(answer, opened.error());
      channel_.send(answer);
      return;
    }
    const std::uint64_t local = opened->instance;
    ours_[instance] = local;
    theirs_[local] = instance;
    // Every window's end goes back; the listener goes with its window.
    auto listener = std::make_shared<WindowListenerId>(0);
    *listener = shell_.listen_window(label, [this, local, listener](const WindowEvent& e) {
      if (e.window.instance != local) return;
      shell_.unlisten_window(*listener);
      const std::uint64_t theirs = theirs_[local];
      theirs_.erase(local);
      ours_.erase(theirs);
      channel_.send({{"ev", "destroyed"}, {"instance", theirs}, {"closed_by_user", e.closed_by_user}});
    });
    channel_.send(answer);
  }

  bool forward(Invocation& inv) {
    auto it = theirs_.find(inv.window.instance);
    if (it == theirs_.end()) return false;
    const std::uint64_t id = ++next_reply_;
    channel_.send({{"ev", "command"},
                   {"id", id},
                   {"instance", it->second},
                   {"cmd", inv.command},
                   {"args", nlohmann::ordered_json(inv.args)}});
    replies_.emplace(id, std::move(inv.reply));
    return true;
  }

  Shell& shell_;
  host_wire::Channel& channel_;
  std::map<std::uint64_t, std::uint64_t> ours_;    // desktop instance -> host instance
  std::map<std::uint64_t, std::uint64_t> theirs_;  // host instance -> desktop instance
  std::map<std::uint64_t, Reply> replies_;          // page commands the desktop process has not answered
  std::uint64_t next_reply_ = 0;
};

}  // namespace

int serve_window_host(ShellConfig config, int fd) {
  host_wire::Channel channel{platform::UniqueFd(fd)};
  config.log = [&channel](int level, std::string_view target, std::string_view message) {
    channel.send({{"ev", "log"}, {"level", level}, {"target", target}, {"message", message}});
  };
  // The desktop process decides when the windows' processes end: with this one.
  config.web_context_grace = std::chrono::hours(24 * 30);
  auto shell = create_webkit_shell(std::move(config));
  if (!shell) {
    channel.send({{"ev", "log"}, {"level", int(kLogError)}, {"target", kGtkLogTarget},
                  {"message", "window host: " + display(shell.error())}});
    return 1;
  }
  Shell& s = **shell;
  HostSession session(s, channel);
  std::thread reader([&] {
    platform::set_current_thread_name("window-host-rd");
    while (auto message = channel.receive())
      s.post([&session, m = std::make_shared<nlohmann::ordered_json>(std::move(*message))] { session.handle(*m); });
    // The desktop process is gone or closed its end.
    s.exit(0);
  });
  const int code = s.run();
  channel.shut_down();
  reader.join();
  return code;
}

}  // namespace ravlek::bridge::ui
