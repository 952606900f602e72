// The GTK 3 + WebKitGTK 4.1 shell: windows by label showing our embedded pages
// from the ravlek:// scheme, one bridge script per page, commands in, events
// out. Built as a shared library that only the desktop role loads.
//
// Threading: every GTK/WebKit/JSC call happens on the thread that created the
// shell (the main thread, which runs the event loop). Calls from other
// threads are posted there with g_idle_add; replies of task commands come
// back the same way.
#include <EGL/egl.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "ravlek/bridge/ui/gtk_shell.hpp"
#include "bridge_script.hpp"

namespace ravlek::bridge::ui {
namespace {

constexpr const char* kTarget = "ravlek_qes_bridge::ui::gtk";
constexpr const char* kHandlerName = "ravlek";
enum { kTrace = 0, kDebug = 1, kInfo = 2, kWarn = 3, kError = 4 };

// Runs a std::function on the default main context (the event loop).
void idle_post(std::function<void()> fn) {
  auto* boxed = new std::function<void()>(std::move(fn));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// GLib's own records (GTK, WebKit's UI process side) go into our log. The
// writer can be set once per process, so it reads a replaceable target.
std::mutex g_glib_log_mutex;
ShellLog g_glib_log;

GLogWriterOutput glib_writer(GLogLevelFlags level, const GLogField* fields, gsize n, gpointer) {
  std::string domain = "glib";
  std::string message;
  for (gsize i = 0; i < n; ++i) {
    const char* key = fields[i].key;
    if (fields[i].length < 0) {
      const char* v = static_cast<const char*>(fields[i].value);
      if (std::strcmp(key, "MESSAGE") == 0 && v) message = v;
      if (std::strcmp(key, "GLIB_DOMAIN") == 0 && v) domain = v;
    }
  }
  int ours = kInfo;
  if (level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) ours = kError;
  else if (level & G_LOG_LEVEL_WARNING) ours = kWarn;
  else if (level & G_LOG_LEVEL_DEBUG) ours = kDebug;
  std::lock_guard lock(g_glib_log_mutex);
  if (!g_glib_log) return g_log_writer_default(level, fields, n, nullptr);
  g_glib_log(ours, "glib::" + domain, message);
  return G_LOG_WRITER_HANDLED;
}

void route_glib_log(ShellLog log) {
  static std::once_flag once;
  {
    std::lock_guard lock(g_glib_log_mutex);
    g_glib_log = std::move(log);
  }
  std::call_once(once, [] { g_log_set_writer_func(glib_writer, nullptr, nullptr); });
}

// A page's answer channel: a WebKit reply object plus the JS context to build
// the answer value in. Deliver may come from any thread; the WebKit objects
// are touched and released on the event loop only.
class WebKitReplySink final : public ReplySink {
 public:
  WebKitReplySink(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(webkit_script_message_reply_ref(reply)),
        context_(JSC_CONTEXT(g_object_ref(context))) {}
  ~WebKitReplySink() override { release(); }

  void deliver(bool success, nlohmann::ordered_json value) override {
    nlohmann::ordered_json envelope = {{"ok", success}, {success ? "value" : "error", std::move(value)}};
    // Replies are valid UTF-8 whatever a body put in them.
    std::string text = envelope.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    WebKitScriptMessageReply* reply = std::exchange(reply_, nullptr);
    JSCContext* context = std::exchange(context_, nullptr);
    auto answer = [reply, context, text = std::move(text)]() {
      JSCValue* v = jsc_value_new_string(context, text.c_str());
      webkit_script_message_reply_return_value(reply, v);
      g_object_unref(v);
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    };
    idle_post(std::move(answer));
  }

 private:
  void release() {
    WebKitScriptMessageReply* reply = std::exchange(reply_, nullptr);
    JSCContext* context = std::exchange(context_, nullptr);
    if (!reply) return;
    idle_post([reply, context] {
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    });
  }

  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
};

class GtkShell;

struct Window {
  GtkShell* shell = nullptr;
  CallingWindow id;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* content = nullptr;
  std::set<std::string> events;  // names the page listens to
  bool closed_by_user = false;
};

bool relative_page(std::string_view page) {
  if (page.empty() || page.front() == '/' || page.front() == '\\') return false;
  std::size_t end = page.find_first_of("?#");
  std::string_view file = page.substr(0, end);
  if (file.empty() || file.find(':') != std::string_view::npos) return false;
  if (file.find("..") != std::string_view::npos || file.find('\\') != std::string_view::npos) return false;
  for (unsigned char c : page)
    if (c < 0x20 || c == 0x7f) return false;
  return true;
}

class GtkShell final : public Shell {
 public:
  explicit GtkShell(ShellConfig config) : config_(std::move(config)), main_(std::this_thread::get_id()) {
    prefix_ = config_.scheme + "://" + config_.host + "/";
    if (!config_.icon_rgba.empty() && config_.icon_width > 0 && config_.icon_height > 0 &&
        config_.icon_rgba.size() == std::size_t(config_.icon_width) * config_.icon_height * 4) {
      GBytes* bytes = g_bytes_new(config_.icon_rgba.data(), config_.icon_rgba.size());
      icon_ = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, config_.icon_width,
                                        config_.icon_height, config_.icon_width * 4);
      g_bytes_unref(bytes);
    }
  }

  ~GtkShell() override {
    exiting_ = true;
    destroy_all();
    if (icon_) g_object_unref(icon_);
    if (release_source_) g_source_remove(release_source_);
    if (context_) g_object_unref(context_);
    if (loop_) g_main_loop_unref(loop_);
  }

  void set_command_handler(CommandHandler h) override { commands_ = std::move(h); }
  void set_run_event_handler(RunEventHandler h) override { run_events_ = std::move(h); }
  WindowListenerId listen_window(std::string label, WindowEventHandler h) override {
    return listeners_.add(std::move(label), std::move(h));
  }
  void unlisten_window(WindowListenerId id) override { listeners_.remove(id); }

  Result<CallingWindow, ShellError> open_window(const WindowOptions& options) override {
    return on_loop<Result<CallingWindow, ShellError>>([&] { return open_now(options); });
  }

  bool window_exists(std::string_view label) override {
    std::lock_guard lock(labels_mutex_);
    return labels_.count(std::string(label)) != 0;
  }

  std::optional<std::uint64_t> window_instance(std::string_view label) override {
    std::lock_guard lock(labels_mutex_);
    auto it = labels_.find(std::string(label));
    if (it == labels_.end()) return std::nullopt;
    return it->second;
  }

  // GDK gives the work area in logical pixels; the caller wants physical
  // ones with the scale beside them.
  std::optional<WorkArea> primary_work_area() override {
    if (!on_event_loop_thread()) {
      log(kWarn, "work area asked for off the event loop");
      return std::nullopt;
    }
    GdkDisplay* d = gdk_display_get_default();
    if (!d) return std::nullopt;
    GdkMonitor* m = gdk_display_get_primary_monitor(d);
    if (!m && gdk_display_get_n_monitors(d) > 0) m = gdk_display_get_monitor(d, 0);
    if (!m) return std::nullopt;
    GdkRectangle area{};
    gdk_monitor_get_workarea(m, &area);
    int scale = gdk_monitor_get_scale_factor(m);
    if (scale < 1) scale = 1;
    return WorkArea{area.height * scale, static_cast<double>(scale)};
  }

  void show_window(std::string_view label) override {
    later([this, label = std::string(label)] {
      if (Window* w = find(label)) {
        gtk_widget_show_all(w->window);
        gtk_window_deiconify(GTK_WINDOW(w->window));
        gtk_window_present(GTK_WINDOW(w->window));
      }
    });
  }

  void destroy_window(std::string_view label, std::optional<std::uint64_t> instance) override {
    later([this, label = std::string(label), instance] {
      Window* w = find(label);
      if (w && (!instance || *instance == w->id.instance)) gtk_widget_destroy(w->window);
    });
  }

  void close_window(std::string_view label) override {
    later([this, label = std::string(label)] {
      if (Window* w = find(label)) gtk_window_close(GTK_WINDOW(w->window));
    });
  }

  void emit(std::string_view label, std::string_view event, nlohmann::ordered_json payload) override {
    later([this, label = std::string(label), event = std::string(event), payload = std::move(payload)] {
      Window* w = find(label);
      if (!w || !w->events.count(event)) return;
      auto dump = [](const nlohmann::ordered_json& j) {
        return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
      };
      std::string script = "window.__ravlekDeliver(" + dump(nlohmann::ordered_json(event)) + "," + dump(payload) + ");";
      webkit_web_view_evaluate_javascript(w->view, script.c_str(), -1, nullptr, nullptr, nullptr,
                                          nullptr, nullptr);
    });
  }

  void message_dialog(std::string title, std::string text, MessageKind kind) override {
    later([title = std::move(title), text = std::move(text), kind] {
      GtkMessageType type = kind == MessageKind::Error     ? GTK_MESSAGE_ERROR
                            : kind == MessageKind::Warning ? GTK_MESSAGE_WARNING
                                                           : GTK_MESSAGE_INFO;
      GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_DESTROY_WITH_PARENT, type,
                                                 GTK_BUTTONS_OK, "%s", text.c_str());
      gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
      g_signal_connect(dialog, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
      gtk_widget_show_all(dialog);
    });
  }

  void open_file_dialog(FileDialogOptions options,
                        std::function<void(std::optional<std::string>)> done) override {
    later([options = std::move(options), done = std::move(done)]() mutable {
      GtkWidget* dialog = gtk_file_chooser_dialog_new(options.title.c_str(), nullptr,
                                                      GTK_FILE_CHOOSER_ACTION_OPEN, "_Vazgeç",
                                                      GTK_RESPONSE_CANCEL, "_Aç", GTK_RESPONSE_ACCEPT,
                                                      nullptr);
      for (const auto& f : options.filters) {
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, f.name.c_str());
        for (const auto& p : f.patterns) gtk_file_filter_add_pattern(filter, p.c_str());
        gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(dialog), filter);
      }
      if (options.folder)
        gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), options.folder->c_str());
      auto* callback = new std::function<void(std::optional<std::string>)>(std::move(done));
      g_signal_connect_data(
          dialog, "response",
          G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
            auto* cb = static_cast<std::function<void(std::optional<std::string>)>*>(data);
            std::optional<std::string> chosen;
            if (response == GTK_RESPONSE_ACCEPT) {
              if (char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d))) {
                chosen = name;
                g_free(name);
              }
            }
            auto run = std::move(*cb);
            gtk_widget_destroy(GTK_WIDGET(d));
            if (run) run(std::move(chosen));
          }),
          callback,
          [](gpointer data, GClosure*) {
            delete static_cast<std::function<void(std::optional<std::string>)>*>(data);
          },
          GConnectFlags(0));
      gtk_widget_show_all(dialog);
    });
  }

  // GIO starts the user's default https handler from its desktop entry with
  // an argument vector; no shell ever sees the address.
  Result<void, ShellError> open_url(std::string_view url) override {
    if (!is_https_url(url))
      return fail(ShellError{ShellErrorKind::NotHttps, "only https addresses are opened: \"" + std::string(url) + "\""});
    return on_loop<Result<void, ShellError>>([url = std::string(url)]() -> Result<void, ShellError> {
      GError* err = nullptr;
      if (gtk_show_uri_on_window(nullptr, url.c_str(), GDK_CURRENT_TIME, &err)) return ok;
      std::string message = err ? err->message : "no program opens this address";
      if (err) g_error_free(err);
      return fail(ShellError{ShellErrorKind::OpenUrl, message});
    });
  }

  void post(std::function<void()> fn) override { idle_post(std::move(fn)); }
  bool on_event_loop_thread() const override { return std::this_thread::get_id() == main_; }

  int run() override {
    loop_ = g_main_loop_new(nullptr, FALSE);
    running_ = true;
    later([this] { raise(RunEvent{RunEventKind::Ready, std::nullopt}); });
    g_main_loop_run(loop_);
    running_ = false;
    ended_ = true;
    return exit_code_;
  }

  void exit(int code) override {
    later([this, code] { request_exit(code); });
  }

  void restart(std::function<void()> replace) override {
    later([this, replace = std::move(replace)] {
      if (exiting_) return;
      // The windows go first; closing the last one is no exit request here.
      restarting_ = true;
      destroy_all();
      restarting_ = false;
      if (replace) replace();
    });
  }

 private:
  void log(int level, const std::string& message) const {
    if (config_.log) config_.log(level, kTarget, message);
  }

  void later(std::function<void()> fn) { idle_post(std::move(fn)); }

  // Runs fn on the event loop and hands back its result; directly when
  // already there. Gives up when the loop ends before it ran.
  template <class R, class F>
  R on_loop(F&& fn) {
    if (on_event_loop_thread()) return fn();
    if (ended_) return R(fail(ShellError{ShellErrorKind::NotRunning, "the event loop has ended"}));
    auto promise = std::make_shared<std::promise<R>>();
    auto future = promise->get_future();
    later([promise, fn = std::forward<F>(fn)]() mutable { promise->set_value(fn()); });
    while (future.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
      if (ended_) return R(fail(ShellError{ShellErrorKind::NotRunning, "the event loop has ended"}));
    }
    return future.get();
  }

  Window* find(const std::string& label) {
    auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : it->second.get();
  }

  RunEventAnswer raise(const RunEvent& e) {
    return run_events_ ? run_events_(e) : RunEventAnswer::Continue;
  }

  void request_exit(std::optional<int> code) {
    if (exiting_) return;
    if (raise(RunEvent{RunEventKind::ExitRequested, code}) == RunEventAnswer::PreventExit) return;
    exiting_ = true;
    exit_code_ = code.value_or(0);
    raise(RunEvent{RunEventKind::Exit, code});
    destroy_all();
    if (loop_) g_main_loop_quit(loop_);
  }

  // Each window's destroy handler frees its record once it is out of the map.
  void destroy_all() {
    std::vector<Window*> all;
    for (auto& [label, w] : windows_) all.push_back(w.release());
    windows_.clear();
    for (Window* w : all) gtk_widget_destroy(w->window);
  }

  // The web context with our page scheme; made for the first window after
  // none, so no WebKit process runs while no window is open.
  WebKitWebContext* web_context() {
    if (release_source_) {
      g_source_remove(release_source_);
      release_source_ = 0;
    }
    if (context_) return context_;
    // Ephemeral: no cookies, storage or cache survive the process.
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new_ephemeral();
    context_ = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    webkit_web_context_set_cache_model(context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    webkit_web_context_register_uri_scheme(context_, config_.scheme.c_str(), &GtkShell::on_scheme_request,
                                           this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
    webkit_security_manager_register_uri_scheme_as_secure(security, config_.scheme.c_str());
    log(kDebug, "web context started");
    return context_;
  }

  // After the last window: the context (and with it its network and web
  // processes) goes once the grace has passed with no window opened.
  void schedule_context_release() {
    if (!context_ || release_source_) return;
    const auto ms = std::max<std::int64_t>(0, config_.web_context_grace.count());
    release_source_ = g_timeout_add_full(
        G_PRIORITY_DEFAULT, static_cast<guint>(std::min<std::int64_t>(ms, G_MAXUINT)),
        [](gpointer data) -> gboolean {
          auto* self = static_cast<GtkShell*>(data);
          self->release_source_ = 0;
          if (self->windows_.empty() && self->context_) {
            g_object_unref(self->context_);
            self->context_ = nullptr;
            self->log(kDebug, "web context ended");
          }
          return G_SOURCE_REMOVE;
        },
        this, nullptr);
  }

  // Maximize and minimize are window-manager functions; GTK has no switch for
  // them, and a dialog type hint would also drop the taskbar entry.
  static void set_window_functions(GtkWindow* win, const WindowOptions& o) {
    if (o.maximizable && o.minimizable) return;
    gtk_widget_realize(GTK_WIDGET(win));
    // With GDK_FUNC_ALL the other bits name the functions taken away.
    unsigned functions = GDK_FUNC_ALL;
    if (!o.maximizable) functions |= GDK_FUNC_MAXIMIZE;
    if (!o.minimizable) functions |= GDK_FUNC_MINIMIZE;
    gdk_window_set_functions(gtk_widget_get_window(GTK_WIDGET(win)), static_cast<GdkWMFunction>(functions));
  }

  Result<CallingWindow, ShellError> open_now(const WindowOptions& o) {
    if (exiting_) return fail(ShellError{ShellErrorKind::NotRunning, "the program is exiting"});
    if (windows_.count(o.label))
      return fail(ShellError{ShellErrorKind::LabelInUse, "a window labelled \"" + o.label + "\" is already open"});
    if (!relative_page(o.page))
      return fail(ShellError{ShellErrorKind::InvalidPage, "not a page of the program: \"" + o.page + "\""});
    const Size size = o.size_for_work_area ? o.size_for_work_area(primary_work_area()) : o.size;

    auto w = std::make_unique<Window>();
    w->shell = this;
    w->id = CallingWindow{o.label, ++next_instance_};

    w->content = webkit_user_content_manager_new();
    WebKitUserScript* script = webkit_user_script_new(
        kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
        nullptr, nullptr);
    webkit_user_content_manager_add_script(w->content, script);
    webkit_user_script_unref(script);
    g_signal_connect(w->content, "script-message-with-reply-received::ravlek",
                     G_CALLBACK(&GtkShell::on_message), w.get());
    webkit_user_content_manager_register_script_message_handler_with_reply(w->content, kHandlerName, nullptr);

    w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context(),
                                           "user-content-manager", w->content, nullptr));
    WebKitSettings* s = webkit_web_view_get_settings(w->view);
    webkit_settings_set_enable_developer_extras(s, config_.developer_tools);
    webkit_settings_set_javascript_can_open_windows_automatically(s, FALSE);
    webkit_settings_set_allow_file_access_from_file_urls(s, FALSE);
    webkit_settings_set_allow_universal_access_from_file_urls(s, FALSE);
    webkit_settings_set_enable_write_console_messages_to_stdout(s, config_.developer_tools);
    g_signal_connect(w->view, "decide-policy", G_CALLBACK(&GtkShell::on_decide_policy), w.get());
    g_signal_connect(w->view, "create", G_CALLBACK(&GtkShell::on_create), w.get());
    g_signal_connect(w->view, "context-menu", G_CALLBACK(&GtkShell::on_context_menu), w.get());
    g_signal_connect(w->view, "web-process-terminated", G_CALLBACK(&GtkShell::on_web_process_gone), w.get());
    g_signal_connect(w->view, "load-failed", G_CALLBACK(&GtkShell::on_load_failed), w.get());

    GtkWindow* win = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    w->window = GTK_WIDGET(win);
    gtk_window_set_title(win, o.title.c_str());
    gtk_window_set_default_size(win, size.width, size.height);
    gtk_window_set_resizable(win, o.resizable);
    gtk_window_set_keep_above(win, o.always_on_top);
    if (o.min_size) {
      GdkGeometry hints{};
      hints.min_width = o.min_size->width;
      hints.min_height = o.min_size->height;
      gtk_window_set_geometry_hints(win, nullptr, &hints, GDK_HINT_MIN_SIZE);
    }
    if (o.position) gtk_window_move(win, o.position->x, o.position->y);
    else if (o.center) gtk_window_set_position(win, GTK_WIN_POS_CENTER);
    if (icon_) gtk_window_set_icon(win, icon_);
    gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(w->view));
    g_signal_connect(win, "delete-event", G_CALLBACK(&GtkShell::on_delete), w.get());
    g_signal_connect(win, "destroy", G_CALLBACK(&GtkShell::on_destroy), w.get());

    std::string url = prefix_ + o.page;
    webkit_web_view_load_uri(w->view, url.c_str());
    set_window_functions(win, o);
    gtk_widget_show_all(w->window);
    if (o.focus) gtk_window_present(win);

    CallingWindow id = w->id;
    {
      std::lock_guard lock(labels_mutex_);
      labels_[o.label] = id.instance;
    }
    windows_[o.label] = std::move(w);
    log(kDebug, "window opened: " + o.label);
    return id;
  }

  bool our_uri(const char* uri) const {
    return uri && std::string_view(uri).substr(0, prefix_.size()) == prefix_;
  }

  // --- signal handlers (event loop) ---

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    static_cast<Window*>(data)->closed_by_user = true;
    return FALSE;  // let GTK destroy it
  }

  static void on_destroy(GtkWidget*, gpointer data) {
    auto* w = static_cast<Window*>(data);
    GtkShell* self = w->shell;
    std::unique_ptr<Window> owned;
    auto it = self->windows_.find(w->id.label);
    if (it != self->windows_.end() && it->second.get() == w) {
      owned = std::move(it->second);
      self->windows_.erase(it);
    }
    {
      std::lock_guard lock(self->labels_mutex_);
      auto l = self->labels_.find(w->id.label);
      if (l != self->labels_.end() && l->second == w->id.instance) self->labels_.erase(l);
    }
    // GTK destroys the view after this handler; a load it cancels must not
    // reach a record that is gone.
    g_signal_handlers_disconnect_by_data(w->view, w);
    g_signal_handlers_disconnect_by_data(w->window, w);
    g_signal_handlers_disconnect_by_data(w->content, w);
    webkit_user_content_manager_unregister_script_message_handler(w->content, kHandlerName);
    WindowEvent event{w->id, WindowEventKind::Destroyed, w->closed_by_user};
    g_object_unref(w->content);
    if (!owned) {
      // Destroyed during exit: the map was already emptied.
      delete w;
    }
    owned.reset();
    self->listeners_.deliver(event);
    if (!self->exiting_ && !self->restarting_ && self->windows_.empty()) {
      self->schedule_context_release();
      self->request_exit(std::nullopt);
    }
  }

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer data) {
    auto* w = static_cast<Window*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      w->shell->log(kWarn, "new window refused in " + w->id.label);
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
      WebKitNavigationAction* action =
          webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      if (!w->shell->our_uri(uri)) {
        w->shell->log(kWarn, "navigation away refused in " + w->id.label);
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
    }
    return FALSE;
  }

  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

  static gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                                  gpointer data) {
    // Reload, back and "inspect" have no place in our dialogs; debug builds keep the menu.
    return static_cast<Window*>(data)->shell->config_.developer_tools ? FALSE : TRUE;
  }

  static void on_web_process_gone(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
    auto* w = static_cast<Window*>(data);
    w->shell->log(kError, "web process of window " + w->id.label + " ended (reason " +
                              std::to_string(int(reason)) + ")");
  }

  static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, char* uri, GError* error, gpointer data) {
    auto* w = static_cast<Window*>(data);
    w->shell->log(kDebug, "load failed in " + w->id.label + ": " + (uri ? uri : "") + ": " +
                              (error ? error->message : ""));
    return FALSE;
  }

  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<GtkShell*>(data);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    std::optional<ServedAsset> asset;
    if (self->our_uri(uri) && self->config_.assets) {
      std::string_view rest = std::string_view(uri).substr(self->prefix_.size());
      rest = rest.substr(0, rest.find_first_of("?#"));
      asset = self->config_.assets("/" + std::string(rest));
    }
    self->log(kDebug, std::string("page request ") + (uri ? uri : "") + (asset ? "" : " (not found)"));
    if (!asset) {
      GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not a page of the program");
      webkit_uri_scheme_request_finish_error(request, err);
      g_error_free(err);
      return;
    }
    gsize length = asset->body.size();
    gpointer bytes = g_memdup2(asset->body.data(), length);
    GInputStream* stream = g_memory_input_stream_new_from_data(bytes, gssize(length), g_free);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, gint64(length));
    webkit_uri_scheme_response_set_content_type(response, asset->mime_type.c_str());
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    // Headers set here replace the response's own, content type included:
    // without it WebKit runs no script of the page.
    soup_message_headers_append(headers, "Content-Type", asset->mime_type.c_str());
    for (const auto& [name, value] : asset->headers)
      soup_message_headers_append(headers, name.c_str(), value.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
  }

  static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                             gpointer data) {
    auto* w = static_cast<Window*>(data);
    GtkShell* self = w->shell;
    Reply answer(std::make_shared<WebKitReplySink>(reply, jsc_value_get_context(value)));
    // A view whose page is not ours (it cannot navigate away, but be sure)
    // gets nothing.
    if (!self->our_uri(webkit_web_view_get_uri(w->view))) {
      self->log(kWarn, "message from a page not ours refused in " + w->id.label);
      answer.fail("the page of this window may not call the program");
      return TRUE;
    }
    nlohmann::json message;
    if (jsc_value_is_string(value)) {
      char* text = jsc_value_to_string(value);
      message = nlohmann::json::parse(text, nullptr, false);
      // The text may hold a PIN.
      sodium_memzero(text, std::strlen(text));
      g_free(text);
    }
    if (!message.is_object() || !message.contains("kind") || !message["kind"].is_string()) {
      self->log(kWarn, "malformed bridge message from " + w->id.label);
      answer.fail("malformed bridge message");
      return TRUE;
    }
    const std::string kind = message["kind"].get<std::string>();
    if (kind == "invoke") {
      if (!message.contains("cmd") || !message["cmd"].is_string()) {
        answer.fail("malformed bridge message");
        return TRUE;
      }
      Invocation inv;
      inv.command = message["cmd"].get<std::string>();
      inv.args = message.contains("args") ? std::move(message["args"]) : nlohmann::json::object();
      inv.window = w->id;
      inv.reply = std::move(answer);
      bool handled = self->commands_ && self->commands_(inv);
      if (!handled) inv.reply.fail(unknown_command_text(inv.command));
      return TRUE;
    }
    if (kind == "listen" || kind == "unlisten") {
      std::string op = "event:" + kind;
      if (!message.contains("event") || !message["event"].is_string()) {
        answer.fail("malformed bridge message");
        return TRUE;
      }
      if (!self->config_.grants || !self->config_.grants(op, w->id.label)) {
        answer.fail(op + " not allowed on window \"" + w->id.label + "\"");
        return TRUE;
      }
      std::string event = message["event"].get<std::string>();
      if (kind == "listen") w->events.insert(event);
      else w->events.erase(event);
      answer.ok(nullptr);
      return TRUE;
    }
    answer.fail("malformed bridge message");
    return TRUE;
  }

  ShellConfig config_;
  std::thread::id main_;
  std::string prefix_;
  WebKitWebContext* context_ = nullptr;  // while windows are in use (web_context)
  guint release_source_ = 0;             // the pending end of the context
  GdkPixbuf* icon_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::atomic<bool> running_{false};
  std::atomic<bool> ended_{false};
  bool exiting_ = false;
  bool restarting_ = false;
  int exit_code_ = 0;
  std::uint64_t next_instance_ = 0;
  std::map<std::string, std::unique_ptr<Window>> windows_;  // event loop only
  std::mutex labels_mutex_;
  std::map<std::string, std::uint64_t> labels_;  // readable from any thread
  CommandHandler commands_;
  WindowListeners listeners_;
  RunEventHandler run_events_;
};

}  // namespace
}  // namespace ravlek::bridge::ui

extern "C" __attribute__((visibility("default"))) int ravlek_shell_gtk_abi() {
  return ravlek::bridge::ui::kGtkShellAbi;
}

extern "C" __attribute__((visibility("default"))) ravlek::bridge::ui::Shell* ravlek_shell_gtk_create(
    ravlek::bridge::ui::ShellConfig* config, ravlek::bridge::ui::ShellError* error) {
  using namespace ravlek::bridge::ui;
  if (sodium_init() < 0) {
    *error = ShellError{ShellErrorKind::Other, "libsodium could not start"};
    return nullptr;
  }
  // GTK's own start-up messages already go through our log.
  if (config->log) route_glib_log(config->log);
  // GDK would open GLX at display start to choose its visuals, mapping Mesa
  // for the life of the process; none of our widgets draws with GL (WebKit
  // brings its own while a window is open).
  g_setenv("GDK_GL", "disable", FALSE);
  // The web context opens an EGL display in this process when it starts,
  // which maps Mesa's software driver and LLVM (some 30 MB) for the rest of
  // the process although nothing here draws with GL: the pages are painted
  // in the web process and shown from shared memory once GDK's GL is off.
  // The EGL dispatcher picks its drivers once, on its first call, so that
  // call is made here with an empty driver list; the variable is gone again
  // before any web process starts, and those keep their GL.
  if (std::strcmp(g_getenv("GDK_GL"), "disable") == 0 && !g_getenv("__EGL_VENDOR_LIBRARY_FILENAMES") &&
      !g_getenv("__EGL_VENDOR_LIBRARY_DIRS")) {
    g_setenv("__EGL_VENDOR_LIBRARY_FILENAMES", "/nonexistent", TRUE);
    (void)eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS);
    g_unsetenv("__EGL_VENDOR_LIBRARY_FILENAMES");
  }
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = g_getenv("DISPLAY");
    *error = ShellError{ShellErrorKind::NoDisplay,
                        std::string("cannot open display: ") + (display ? display : "(DISPLAY not set)")};
    return nullptr;
  }
  return new GtkShell(std::move(*config));
}
