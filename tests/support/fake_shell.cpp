/*
 * Stands in for the desktop shell with one worker thread as its event loop and records of what the
 * program asked for. Commands, window removal, dialog answers and exit requests are queued with
 * post() and run in order on that thread; opening windows, emitting and the recorded lists work
 * directly on the caller's thread. One mutex guards the queue, windows and records, and it is
 * released before handlers run, since they may call back into the shell. Tests use drain() to wait
 * for queued work and then read copies of the records.
 */
#include "ravlek/test/fake_shell.hpp"

#include <future>

namespace ravlek::bridge::ui {

namespace {
// A promise takes one value only, so a second deliver() on the same sink would throw.
class PromiseSink final : public ReplySink {
 public:
  explicit PromiseSink(std::shared_ptr<std::promise<FakeShell::CallResult>> p) : promise_(std::move(p)) {}
  void deliver(bool success, nlohmann::ordered_json value) override {
    promise_->set_value(FakeShell::CallResult{success, std::move(value)});
  }

 private:
  std::shared_ptr<std::promise<FakeShell::CallResult>> promise_;
};
}  // namespace

// The thread may enter loop() at once, so the mutex, condition variable and queue must be
// constructed before thread_.
FakeShell::FakeShell() : thread_([this] { loop(); }) {}

// Tasks already queued still run before the join returns. The destructor must run on another
// thread, because the loop cannot join itself.
FakeShell::~FakeShell() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void FakeShell::loop() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return stopping_ || !tasks_.empty(); });
      // Leaves only when stopping and the queue is empty; while tasks remain, a stop request does
      // not end the loop.
      if (tasks_.empty()) return;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    // Runs without the lock, so a task can post more tasks or read the shell's state.
    task();
  }
}

void FakeShell::post(std::function<void()> fn) {
  {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(fn));
  }
  wake_.notify_all();
}

bool FakeShell::on_event_loop_thread() const { return std::this_thread::get_id() == thread_.get_id(); }

// Waits for everything queued before this call; tasks that those tasks post may still be pending.
// On the loop thread it returns at once, since waiting for itself would never end.
void FakeShell::drain() {
  if (on_event_loop_thread()) return;
  std::promise<void> done;
  post([&] { done.set_value(); });
  done.get_future().wait();
}

// Runs the command on the loop and blocks until its reply or the timeout. On the loop thread it
// would only time out, because the posted task could not start.
FakeShell::CallResult FakeShell::call(const CallingWindow& window, std::string command, nlohmann::json args,
                                      std::chrono::milliseconds timeout) {
  // The promise is shared with the sink, so a reply arriving after the timeout still has somewhere
  // to go.
  auto promise = std::make_shared<std::promise<CallResult>>();
  auto future = promise->get_future();
  post([this, promise, window, command = std::move(command), args = std::move(args)]() mutable {
    Invocation inv{command, std::move(args), window, Reply(std::make_shared<PromiseSink>(promise))};
    CommandHandler handler;
    {
      std::lock_guard lock(mutex_);
      handler = commands_;
    }
    // A missing handler, or one that returns false, means the command is unknown. A handler
    // returning true may keep the reply and answer later.
    if (!(handler && handler(inv))) inv.reply.fail(unknown_command_text(inv.command));
  });
  if (future.wait_for(timeout) != std::future_status::ready) return CallResult{false, "no reply"};
  return future.get();
}

void FakeShell::set_command_handler(CommandHandler h) {
  std::lock_guard lock(mutex_);
  commands_ = std::move(h);
}
WindowListenerId FakeShell::listen_window(std::string label, WindowEventHandler handler) {
  return listeners_.add(std::move(label), std::move(handler));
}
void FakeShell::unlisten_window(WindowListenerId id) { listeners_.remove(id); }
void FakeShell::set_run_event_handler(RunEventHandler h) {
  std::lock_guard lock(mutex_);
  run_handler_ = std::move(h);
}

Result<CallingWindow, ShellError> FakeShell::open_window(const WindowOptions& options) {
  std::lock_guard lock(mutex_);
  if (windows_.count(options.label))
    return fail(ShellError{ShellErrorKind::LabelInUse, "a window labelled \"" + options.label + "\" is already open"});
  if (options.page.empty() || options.page.front() == '/' || options.page.find("://") != std::string::npos)
    return fail(ShellError{ShellErrorKind::InvalidPage, "not a page of the program: \"" + options.page + "\""});
  WindowOptions built = options;
  // The real shell asks on its loop; here the loop's lock is enough.
  if (built.size_for_work_area) built.size = built.size_for_work_area(work_area_);
  // Numbers are not reused, so a window reopened under an old label can be told from its
  // predecessor.
  std::uint64_t instance = ++next_instance_;
  windows_[options.label] = Open{built, instance};
  // This list keeps windows after they close, unlike windows_.
  shown_.push_back(Shown{built, instance});
  return CallingWindow{options.label, instance};
}

bool FakeShell::window_exists(std::string_view label) {
  std::lock_guard lock(mutex_);
  return windows_.count(std::string(label)) != 0;
}

void FakeShell::set_work_area(std::optional<WorkArea> area) {
  std::lock_guard lock(mutex_);
  work_area_ = area;
}

std::optional<WorkArea> FakeShell::primary_work_area() {
  std::lock_guard lock(mutex_);
  return work_area_;
}

std::optional<std::uint64_t> FakeShell::window_instance(std::string_view label) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(std::string(label));
  if (it == windows_.end()) return std::nullopt;
  return it->second.instance;
}

void FakeShell::show_window(std::string_view) {}

// The entry is erased and logged under the lock, then listeners hear of it without the lock. An
// unknown label returns early, so closing a window twice gives one event.
void FakeShell::remove_window(const std::string& label, bool by_user) {
  WindowEvent event;
  RunEventHandler run_handler;
  bool last = false;
  {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return;
    event = WindowEvent{CallingWindow{label, it->second.instance}, WindowEventKind::Destroyed, by_user};
    windows_.erase(it);
    window_events_log_.push_back(event);
    run_handler = run_handler_;
    last = windows_.empty();
  }
  listeners_.deliver(event);
  // The last window asks for exit without a code. Only a handler answering Continue sets exit code
  // 0; with no handler the shell keeps running.
  if (last && run_handler &&
      run_handler(RunEvent{RunEventKind::ExitRequested, std::nullopt}) == RunEventAnswer::Continue) {
    std::lock_guard lock(mutex_);
    exit_code_ = 0;
    exited_.notify_all();
  }
}

void FakeShell::destroy_window(std::string_view label, std::optional<std::uint64_t> instance) {
  post([this, label = std::string(label), instance] {
    {
      std::lock_guard lock(mutex_);
      auto it = windows_.find(label);
      // A caller holding an older instance number must not destroy a newer window with the same
      // label. Without an instance, whichever window has the label goes.
      if (it == windows_.end() || (instance && *instance != it->second.instance)) return;
    }
    remove_window(label, false);
  });
}

// Takes the same path as a user's close, so the event carries by_user as true; destroy_window()
// gives false.
void FakeShell::close_window(std::string_view label) { user_close(std::string(label)); }

void FakeShell::user_close(const std::string& label) {
  post([this, label] { remove_window(label, true); });
}

void FakeShell::emit(std::string_view label, std::string_view event, nlohmann::ordered_json payload) {
  std::lock_guard lock(mutex_);
  // Events for a window that is not open are dropped and leave no record.
  if (!windows_.count(std::string(label))) return;
  emitted_.push_back(Emitted{std::string(label), std::string(event), std::move(payload)});
}

void FakeShell::message_dialog(std::string title, std::string text, MessageKind kind) {
  std::lock_guard lock(mutex_);
  dialogs_.push_back(Dialog{std::move(title), std::move(text), kind});
}

void FakeShell::set_file_dialog_answer(std::optional<std::string> path) {
  std::lock_guard lock(mutex_);
  file_answer_ = std::move(path);
}

void FakeShell::open_file_dialog(FileDialogOptions, std::function<void(std::optional<std::string>)> done) {
  std::optional<std::string> answer;
  {
    std::lock_guard lock(mutex_);
    // The answer is fixed when the dialog opens, so a later set_file_dialog_answer() does not
    // change it. The callback still comes from the loop, after this call's own post.
    answer = file_answer_;
  }
  post([done = std::move(done), answer] { done(answer); });
}

Result<void, ShellError> FakeShell::open_url(std::string_view url) {
  if (!is_https_url(url))
    return fail(ShellError{ShellErrorKind::NotHttps, "only https addresses are opened: \"" + std::string(url) + "\""});
  std::lock_guard lock(mutex_);
  urls_.emplace_back(url);
  return ok;
}

// Blocks the caller until an exit code is set, so it must not run on the loop thread, which has to
// process the exit. The code is not cleared, and a later run() returns it at once.
int FakeShell::run() {
  RunEventHandler handler;
  {
    std::lock_guard lock(mutex_);
    handler = run_handler_;
  }
  if (handler) post([handler] { handler(RunEvent{RunEventKind::Ready, std::nullopt}); });
  std::unique_lock lock(mutex_);
  exited_.wait(lock, [&] { return exit_code_.has_value(); });
  return *exit_code_;
}

void FakeShell::exit(int code) {
  post([this, code] {
    RunEventHandler handler;
    {
      std::lock_guard lock(mutex_);
      handler = run_handler_;
    }
    // Unlike a last window closing, this request carries the code, and having no handler lets the
    // exit go through.
    if (handler && handler(RunEvent{RunEventKind::ExitRequested, code}) == RunEventAnswer::PreventExit) return;
    std::lock_guard lock(mutex_);
    exit_code_ = code;
    exited_.notify_all();
  });
}

void FakeShell::restart(std::function<void()> replace) {
  post([this, replace = std::move(replace)] {
    // The labels are copied first because listeners run between removals and may change windows_;
    // a window one of them already removed is skipped below.
    std::vector<std::string> labels;
    {
      std::lock_guard lock(mutex_);
      ++restarts_;
      for (const auto& [label, w] : windows_) labels.push_back(label);
    }
    // As the real shell: no exit request for the last window here.
    for (const auto& label : labels) {
      WindowEvent event;
      {
        std::lock_guard lock(mutex_);
        auto it = windows_.find(label);
        if (it == windows_.end()) continue;
        event = WindowEvent{CallingWindow{label, it->second.instance}, WindowEventKind::Destroyed, false};
        windows_.erase(it);
        window_events_log_.push_back(event);
      }
      listeners_.deliver(event);
    }
    // Runs after all listed windows are gone and their listeners told, still on the loop thread.
    // No exit code is set here.
    if (replace) replace();
  });
}

int FakeShell::restarts() {
  std::lock_guard lock(mutex_);
  return restarts_;
}

// Returns copies made under the lock, so a test can inspect them while the loop goes on.
std::map<std::string, WindowOptions> FakeShell::windows() {
  std::lock_guard lock(mutex_);
  std::map<std::string, WindowOptions> out;
  for (const auto& [label, w] : windows_) out[label] = w.options;
  return out;
}
std::vector<FakeShell::Emitted> FakeShell::emitted() {
  std::lock_guard lock(mutex_);
  return emitted_;
}
std::vector<FakeShell::Dialog> FakeShell::dialogs() {
  std::lock_guard lock(mutex_);
  return dialogs_;
}
std::vector<std::string> FakeShell::opened_urls() {
  std::lock_guard lock(mutex_);
  return urls_;
}
std::vector<WindowEvent> FakeShell::window_events() {
  std::lock_guard lock(mutex_);
  return window_events_log_;
}
std::vector<FakeShell::Shown> FakeShell::shown_windows() {
  std::lock_guard lock(mutex_);
  return shown_;
}
std::optional<int> FakeShell::exit_code() {
  std::lock_guard lock(mutex_);
  return exit_code_;
}

}  // namespace ravlek::bridge::ui
