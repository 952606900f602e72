// The GTK shell's event loop and window records; the windows are its
// backend's. Built into both shell libraries: the GTK-only one of the
// desktop process and the WebKit one of the window host.
#include "gtk_shell.hpp"

#include <gtk/gtk.h>

#include <chrono>
#include <cstring>
#include <future>
#include <vector>

#include "gobject_ptr.hpp"

namespace ravlek::bridge::ui {
namespace {

// How long open_window waits for a backend's answer (a window host that
// starts, maps its libraries and builds the window).
constexpr auto kOpenAnswerLimit = std::chrono::seconds(30);

// GLib's own records (GTK, WebKit's UI process side) go into our log. The
// writer can be set once per process, so it reads a replaceable target.
std::mutex g_glib_log_mutex;
// Guarded by g_glib_log_mutex; while it is empty, glib_writer falls back to GLib's default writer.
ShellLog g_glib_log;

GLogWriterOutput glib_writer(GLogLevelFlags level, const GLogField* fields, gsize n, gpointer) {
  std::string domain = "glib";
  std::string message;
  for (gsize i = 0; i < n; ++i) {
    const char* key = fields[i].key;
    // A negative length marks a NUL-terminated value, so only those fields can be read as C
    // strings.
    if (fields[i].length < 0) {
      const char* v = static_cast<const char*>(fields[i].value);
      if (std::strcmp(key, "MESSAGE") == 0 && v) message = v;
      if (std::strcmp(key, "GLIB_DOMAIN") == 0 && v) domain = v;
    }
  }
  // The level is a bit mask, tested from the most severe down: a critical record becomes
  // kLogError, while message and info records match no branch and stay kLogInfo.
  int ours = kLogInfo;
  if (level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) ours = kLogError;
  else if (level & G_LOG_LEVEL_WARNING) ours = kLogWarn;
  else if (level & G_LOG_LEVEL_DEBUG) ours = kLogDebug;
  // The lock is held through the call, so route_glib_log cannot replace the target while a record
  // is being written to it.
  std::lock_guard lock(g_glib_log_mutex);
  if (!g_glib_log) return g_log_writer_default(level, fields, n, nullptr);
  g_glib_log(ours, "glib::" + domain, message);
  return G_LOG_WRITER_HANDLED;
}

void route_glib_log(ShellLog log) {
  static std::once_flag once;
  {
    // The target is replaced on every call, while the writer below is installed at most once; a
    // later shell's log therefore takes over without touching GLib again.
    std::lock_guard lock(g_glib_log_mutex);
    g_glib_log = std::move(log);
  }
  // GLib takes one writer per process; with both shell libraries loaded
  // (tests only), the first one's route stays.
  std::call_once(once, [] {
    // The once_flag belongs to this library's copy of the code, but GLib's quark table is shared
    // by the process, so the quark tells a second copy that a writer is already set.
    if (g_quark_try_string("ravlek-glib-log-writer")) return;
    g_quark_from_static_string("ravlek-glib-log-writer");
    g_log_set_writer_func(glib_writer, nullptr, nullptr);
  });
}

// Only the part before '?' or '#' is held to the file rules: "a.html?t=10:30" passes although it
// has a colon, while "a:b.html", "../a.html" and "?x=1" (no file part) are refused.
bool relative_page(std::string_view page) {
  if (page.empty() || page.front() == '/' || page.front() == '\\') return false;
  std::size_t end = page.find_first_of("?#");
  std::string_view file = page.substr(0, end);
  if (file.empty() || file.find(':') != std::string_view::npos) return false;
  if (file.find("..") != std::string_view::npos || file.find('\\') != std::string_view::npos) return false;
  // The whole page is scanned here, query included. As unsigned char, UTF-8 bytes compare as 128
  // to 255; as signed ones they would be negative and fail the < 0x20 test.
  for (unsigned char c : page)
    if (c < 0x20 || c == 0x7f) return false;
  return true;
}

ShellError not_running() { return ShellError{ShellErrorKind::NotRunning, "the event loop has ended"}; }

}  // namespace

// Queues fn even when called on the loop thread, so it runs in a later dispatch and not inside the
// caller. Closures posted here share one priority and run in the order they were queued.
void post_to_loop(std::function<void()> fn) {
  auto* boxed = new std::function<void()>(std::move(fn));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        // Removing the source makes the closure run once; the destroy notify then deletes the box,
        // and does so too if the source is dropped before it ran.
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

Result<void, ShellError> start_gtk(const ShellLog& log) {
  // GTK's own start-up messages already go through our log.
  if (log) route_glib_log(log);
  // GDK would open GLX at display start to choose its visuals, mapping Mesa
  // for the life of the process; none of our widgets draws with GL (WebKit
  // brings its own while a window is open).
  g_setenv("GDK_GL", "disable", FALSE);
  // The _check variant returns FALSE without a display, where gtk_init would end the process.
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = g_getenv("DISPLAY");
    return fail(ShellError{ShellErrorKind::NoDisplay,
                           std::string("cannot open display: ") + (display ? display : "(DISPLAY not set)")});
  }
  return ok;
}

// Turns the result into a plain pointer for a C entry point: on success ownership passes to the
// caller and *error is left alone; on failure error must point to a valid object.
Shell* hand_over(Result<std::unique_ptr<Shell>, ShellError> shell, ShellError* error) {
  if (!shell) {
    *error = std::move(shell.error());
    return nullptr;
  }
  return shell->release();
}

// An opening that has begun: begin_open makes it on the loop, and open_window waits for its answer
// on the calling thread.
struct GtkShell::Opening {
  CallingWindow id;
  std::future<Result<void, ShellError>> answer;
};

GtkShell::GtkShell(ShellConfig config, std::unique_ptr<WindowBackend> backend)
    : config_(std::move(config)), backend_(std::move(backend)), main_(std::this_thread::get_id()) {
  backend_->attach(*this);
}

GtkShell::~GtkShell() {
  // Set before the windows go, so that a window_gone raised by destroy_all does not start an exit
  // request. The backend is then released while the records and listeners it may report to still
  // exist.
  exiting_ = true;
  backend_->destroy_all();
  backend_.reset();
}

void GtkShell::log(int level, const std::string& message) const {
  if (config_.log) config_.log(level, kGtkLogTarget, message);
}

// Runs fn on the event loop and hands back its result; directly when
// already there. Gives up when the loop ends before it ran.
template <class R, class F>
R GtkShell::on_loop(F&& fn) {
  // Waiting here on the loop thread would block the very loop that has to run fn.
  if (on_event_loop_thread()) return fn();
  if (ended_) return R(fail(not_running()));
  // Shared because std::function needs a copyable closure, and so that the promise outlives a
  // caller that has stopped waiting.
  auto promise = std::make_shared<std::promise<R>>();
  auto future = promise->get_future();
  post_to_loop([promise, fn = std::forward<F>(fn)]() mutable { promise->set_value(fn()); });
  // A closure posted to an ended loop never runs, so the wait wakes every 100 ms to look at ended_
  // instead of blocking for good.
  while (future.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
    if (ended_) return R(fail(not_running()));
  }
  return future.get();
}

Result<CallingWindow, ShellError> GtkShell::open_window(const WindowOptions& options) {
  auto begun = on_loop<Result<Opening, ShellError>>([&] { return begin_open(options); });
  if (!begun) return fail(std::move(begun.error()));
  Opening opening = std::move(*begun);
  // The backend answers from its own thread; off the loop the wait also
  // ends with the loop.
  const auto until = std::chrono::steady_clock::now() + kOpenAnswerLimit;
  std::optional<ShellError> failure;
  while (opening.answer.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
    if (ended_) return fail(not_running());
    // Running out of time is handled like a refusal by the backend: both set failure and have the
    // record removed below.
    if (std::chrono::steady_clock::now() > until) {
      failure = ShellError{ShellErrorKind::Other, "the window did not open in time"};
      break;
    }
  }
  if (!failure) {
    auto answer = opening.answer.get();
    if (answer) return opening.id;
    failure = std::move(answer.error());
  }
  const CallingWindow id = opening.id;
  // forget calls the backend and so belongs on the loop. Off the loop it is only queued, and the
  // label can still count as in use for a moment after this function has returned its error.
  if (on_event_loop_thread()) forget(id);
  else post_to_loop([this, id] { forget(id); });
  return fail(std::move(*failure));
}

// Runs on the loop thread, so no second opening can come between the label check and the new
// record, although the mutex is released in between.
Result<GtkShell::Opening, ShellError> GtkShell::begin_open(const WindowOptions& o) {
  if (exiting_) return fail(ShellError{ShellErrorKind::NotRunning, "the program is exiting"});
  if (window_exists(o.label))
    return fail(ShellError{ShellErrorKind::LabelInUse, "a window labelled \"" + o.label + "\" is already open"});
  if (!relative_page(o.page))
    return fail(ShellError{ShellErrorKind::InvalidPage, "not a page of the program: \"" + o.page + "\""});
  const Size size = o.size_for_work_area ? o.size_for_work_area(primary_work_area()) : o.size;
  // The counter tells windows with the same label apart: if "main" is opened as instance 1, closed
  // and opened again as 2, a late report for instance 1 no longer matches the record.
  const CallingWindow id{o.label, ++next_instance_};
  {
    // The record is written before the backend is called, so a window_gone or a label lookup
    // during the opening already finds it.
    std::lock_guard lock(records_mutex_);
    records_[o.label] = id.instance;
  }
  Opening opening{id, backend_->open(id, o, size)};
  log(kLogDebug, "window opened: " + o.label);
  return opening;
}

// A window whose opening failed: its record goes without an event.
void GtkShell::forget(const CallingWindow& id) {
  backend_->destroy(id);
  {
    std::lock_guard lock(records_mutex_);
    auto it = records_.find(id.label);
    // The record may be gone by now or belong to a newer window with this label; in both cases it
    // is left as it is.
    if (it == records_.end() || it->second != id.instance) return;
    records_.erase(it);
  }
  // Unlike after_last_window, this makes no exit request: a window that failed to open does not
  // end the program.
  if (!exiting_ && !restarting_ && no_windows()) backend_->idle();
}

std::optional<CallingWindow> GtkShell::record(const std::string& label) {
  std::lock_guard lock(records_mutex_);
  auto it = records_.find(label);
  if (it == records_.end()) return std::nullopt;
  return CallingWindow{label, it->second};
}

bool GtkShell::no_windows() {
  std::lock_guard lock(records_mutex_);
  return records_.empty();
}

bool GtkShell::window_exists(std::string_view label) {
  std::lock_guard lock(records_mutex_);
  return records_.count(std::string(label)) != 0;
}

// The number returned can be passed to destroy_window, which then spares a later window that has
// taken the same label.
std::optional<std::uint64_t> GtkShell::window_instance(std::string_view label) {
  std::lock_guard lock(records_mutex_);
  auto it = records_.find(std::string(label));
  if (it == records_.end()) return std::nullopt;
  return it->second;
}

// GDK gives the work area in logical pixels; the caller wants physical
// ones with the scale beside them.
std::optional<WorkArea> GtkShell::primary_work_area() {
  if (!on_event_loop_thread()) {
    log(kLogWarn, "work area asked for off the event loop");
    return std::nullopt;
  }
  GdkDisplay* d = gdk_display_get_default();
  if (!d) return std::nullopt;
  GdkMonitor* m = gdk_display_get_primary_monitor(d);
  // Some displays name no primary monitor; the first one then stands in for it.
  if (!m && gdk_display_get_n_monitors(d) > 0) m = gdk_display_get_monitor(d, 0);
  if (!m) return std::nullopt;
  GdkRectangle area{};
  gdk_monitor_get_workarea(m, &area);
  int scale = gdk_monitor_get_scale_factor(m);
  if (scale < 1) scale = 1;
  // For example, a logical height of 1040 at scale 2 gives 2080 physical pixels and a scale of
  // 2.0.
  return WorkArea{area.height * scale, static_cast<double>(scale)};
}

void GtkShell::show_window(std::string_view label) {
  // The label is copied because the caller's view may not last until the closure runs. It is
  // looked up only then, so a window that has gone in the meantime makes this a no-op.
  post_to_loop([this, label = std::string(label)] {
    if (auto id = record(label)) backend_->show(*id);
  });
}

void GtkShell::destroy_window(std::string_view label, std::optional<std::uint64_t> instance) {
  post_to_loop([this, label = std::string(label), instance] {
    auto id = record(label);
    // With an instance given, a request meant for window 3 does nothing once the label belongs to
    // window 4; without one, whichever window holds the label is destroyed.
    if (id && (!instance || *instance == id->instance)) backend_->destroy(*id);
  });
}

void GtkShell::close_window(std::string_view label) {
  post_to_loop([this, label = std::string(label)] {
    if (auto id = record(label)) backend_->close(*id);
  });
}

void GtkShell::emit(std::string_view label, std::string_view event, nlohmann::ordered_json payload) {
  // Uses the same queue as show_window and close_window, so calls from one thread reach the
  // backend in the order they were made.
  post_to_loop([this, label = std::string(label), event = std::string(event), payload = std::move(payload)] {
    if (auto id = record(label)) backend_->emit(*id, event, payload);
  });
}

void GtkShell::message_dialog(std::string title, std::string text, MessageKind kind) {
  post_to_loop([title = std::move(title), text = std::move(text), kind] {
    GtkMessageType type = kind == MessageKind::Error     ? GTK_MESSAGE_ERROR
                          : kind == MessageKind::Warning ? GTK_MESSAGE_WARNING
                                                         : GTK_MESSAGE_INFO;
    // The text goes through "%s" so that a percent sign in it is shown and not read as a format.
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_DESTROY_WITH_PARENT, type, GTK_BUTTONS_OK, "%s",
                                               text.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
    g_signal_connect(dialog, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
    gtk_widget_show_all(dialog);
  });
}

void GtkShell::open_file_dialog(FileDialogOptions options, std::function<void(std::optional<std::string>)> done) {
  post_to_loop([options = std::move(options), done = std::move(done)]() mutable {
    GtkWidget* dialog =
        gtk_file_chooser_dialog_new(options.title.c_str(), nullptr, GTK_FILE_CHOOSER_ACTION_OPEN, "_Vazgeç",
                                    GTK_RESPONSE_CANCEL, "_Aç", GTK_RESPONSE_ACCEPT, nullptr);
    for (const auto& f : options.filters) {
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, f.name.c_str());
      for (const auto& p : f.patterns) gtk_file_filter_add_pattern(filter, p.c_str());
      gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(dialog), filter);
    }
    if (options.folder) gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), options.folder->c_str());
    // The callback lives on the heap because the signal carries only a pointer; the closure notify
    // below deletes it when the handler is released.
    auto* callback = new std::function<void(std::optional<std::string>)>(std::move(done));
    g_signal_connect_data(
        dialog, "response",
        G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
          auto* cb = static_cast<std::function<void(std::optional<std::string>)>*>(data);
          std::optional<std::string> chosen;
          // Any other response, such as Cancel or closing the dialog, reports nullopt, so done
          // still hears about it.
          if (response == GTK_RESPONSE_ACCEPT) {
            if (GCharPtr name{gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d))}) chosen = name.get();
          }
          // Moved out first, since destroying the dialog releases the handler and with it the box
          // cb points to.
          auto run = std::move(*cb);
          gtk_widget_destroy(GTK_WIDGET(d));
          if (run) run(std::move(chosen));
        }),
        callback,
        [](gpointer data, GClosure*) { delete static_cast<std::function<void(std::optional<std::string>)>*>(data); },
        GConnectFlags(0));
    gtk_widget_show_all(dialog);
  });
}

// GIO starts the user's default https handler from its desktop entry with
// an argument vector; no shell ever sees the address.
Result<void, ShellError> GtkShell::open_url(std::string_view url) {
  if (!is_https_url(url))
    return fail(ShellError{ShellErrorKind::NotHttps, "only https addresses are opened: \"" + std::string(url) + "\""});
  return on_loop<Result<void, ShellError>>([url = std::string(url)]() -> Result<void, ShellError> {
    GError* raw = nullptr;
    if (gtk_show_uri_on_window(nullptr, url.c_str(), GDK_CURRENT_TIME, &raw)) return ok;
    // Takes ownership of the GError, which may be null even on failure; the fallback text covers
    // that case.
    GErrorPtr err(raw);
    return fail(ShellError{ShellErrorKind::OpenUrl, err ? err->message : "no program opens this address"});
  });
}

int GtkShell::run() {
  loop_.reset(g_main_loop_new(nullptr, FALSE));
  // Queued rather than called, so the Ready handler runs with the loop already going and can quit
  // it through exit.
  post_to_loop([this] { raise(RunEvent{RunEventKind::Ready, std::nullopt}); });
  g_main_loop_run(loop_.get());
  // Threads waiting in on_loop or open_window poll this flag and give up with not_running.
  ended_ = true;
  return exit_code_;
}

void GtkShell::exit(int code) {
  post_to_loop([this, code] { request_exit(code); });
}

void GtkShell::restart(std::function<void()> replace) {
  post_to_loop([this, replace = std::move(replace)] {
    // An exit under way wins over a restart. The restart itself raises no run event, so the
    // handler cannot prevent it.
    if (exiting_) return;
    // The windows go first; closing the last one is no exit request here.
    restarting_ = true;
    backend_->destroy_all();
    restarting_ = false;
    if (replace) replace();
  });
}

RunEventAnswer GtkShell::raise(const RunEvent& e) {
  // With no handler set, the answer is Continue and an exit request goes through.
  return run_events_ ? run_events_(e) : RunEventAnswer::Continue;
}

// Every exit comes through here: with a code from exit, without one after the last window. An
// empty code ends as exit code 0, but the handler still sees that it was empty.
void GtkShell::request_exit(std::optional<int> code) {
  if (exiting_) return;
  // A prevented request leaves exiting_ false, so the next one asks the handler again.
  if (raise(RunEvent{RunEventKind::ExitRequested, code}) == RunEventAnswer::PreventExit) return;
  // Set before the Exit event and destroy_all, so that neither a handler nor a closing window can
  // begin a second exit.
  exiting_ = true;
  exit_code_ = code.value_or(0);
  raise(RunEvent{RunEventKind::Exit, code});
  backend_->destroy_all();
  if (loop_) g_main_loop_quit(loop_.get());
}

void GtkShell::window_gone(const CallingWindow& id, bool closed_by_user, bool lost) {
  {
    std::lock_guard lock(records_mutex_);
    auto it = records_.find(id.label);
    // A repeated report, or one for an older instance, stops here, so listeners hear of each
    // window's end at most once.
    if (it == records_.end() || it->second != id.instance) return;
    records_.erase(it);
  }
  // Delivered after the record is erased and the lock released, so a listener can query the
  // records or reuse the label.
  listeners_.deliver(WindowEvent{id, WindowEventKind::Destroyed, closed_by_user, lost});
  // Checked after the listeners have run: if one of them opened a new window, the records are not
  // empty and the program goes on.
  if (!exiting_ && !restarting_ && no_windows()) after_last_window();
}

void GtkShell::after_last_window() {
  // Comes before the exit request because that may be prevented; the program then runs on without
  // windows and the backend has already been told.
  backend_->idle();
  request_exit(std::nullopt);
}

void GtkShell::page_command(Invocation& inv) {
  // A handler that returns true has taken over the reply; false, or no handler at all, gets the
  // page an unknown-command failure instead of silence.
  const bool handled = commands_ && commands_(inv);
  if (!handled) inv.reply.fail(unknown_command_text(inv.command));
}

}  // namespace ravlek::bridge::ui
