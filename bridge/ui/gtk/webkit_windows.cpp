// The WebKitGTK 4.1 windows: web views by label showing our embedded pages
// from the ravlek:// scheme, one bridge script per page, commands in, events
// out, and the web context that lives while windows are in use. Only the
// window host (and tests that want windows in their own process) map this.
#include "webkit_windows.hpp"

#include <EGL/egl.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <string>

#include "bridge_script.hpp"
#include "gobject_ptr.hpp"
#include "gtk_shell.hpp"

namespace ravlek::bridge::ui {
namespace {

constexpr const char* kHandlerName = "ravlek";

using ScriptReplyPtr = GOwned<WebKitScriptMessageReply, &webkit_script_message_reply_unref>;

// A page's answer channel: a WebKit reply object plus the JS context to build
// the answer value in. Deliver may come from any thread; the WebKit objects
// are touched and released on the event loop only.
class WebKitReplySink final : public ReplySink {
 public:
  WebKitReplySink(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(webkit_script_message_reply_ref(reply)), context_(g_object_share(context)) {}
  ~WebKitReplySink() override {
    if (!reply_) return;
    post_to_loop([reply = std::make_shared<ScriptReplyPtr>(std::move(reply_)),
                  context = std::make_shared<GOwned<JSCContext>>(std::move(context_))] {
      reply->reset();
      context->reset();
    });
  }

  void deliver(bool success, nlohmann::ordered_json value) override {
    nlohmann::ordered_json envelope = {{"ok", success}, {success ? "value" : "error", std::move(value)}};
    // Replies are valid UTF-8 whatever a body put in them.
    std::string text = envelope.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    auto reply = std::make_shared<ScriptReplyPtr>(std::move(reply_));
    auto context = std::make_shared<GOwned<JSCContext>>(std::move(context_));
    post_to_loop([reply, context, text = std::move(text)] {
      GOwned<JSCValue> v(jsc_value_new_string(context->get(), text.c_str()));
      webkit_script_message_reply_return_value(reply->get(), v.get());
      reply->reset();
      context->reset();
    });
  }

 private:
  ScriptReplyPtr reply_;
  GOwned<JSCContext> context_;
};

class WebKitWindows;

struct Window {
  WebKitWindows* owner = nullptr;
  CallingWindow id;
  GtkWidget* window = nullptr;  // owned by GTK's toplevel list until destroyed
  WebKitWebView* view = nullptr;
  GOwned<WebKitUserContentManager> content;
  std::set<std::string> events;  // names the page listens to
  bool closed_by_user = false;
};

class WebKitWindows final : public WindowBackend {
 public:
  explicit WebKitWindows(ShellConfig config) : config_(std::move(config)) {
    prefix_ = config_.scheme + "://" + config_.host + "/";
    if (!config_.icon_rgba.empty() && config_.icon_width > 0 && config_.icon_height > 0 &&
        config_.icon_rgba.size() == std::size_t(config_.icon_width) * config_.icon_height * 4) {
      GOwned<GBytes, &g_bytes_unref> bytes(g_bytes_new(config_.icon_rgba.data(), config_.icon_rgba.size()));
      icon_.reset(gdk_pixbuf_new_from_bytes(bytes.get(), GDK_COLORSPACE_RGB, TRUE, 8, config_.icon_width,
                                            config_.icon_height, config_.icon_width * 4));
    }
  }

  ~WebKitWindows() override {
    destroy_all();
    if (release_source_) g_source_remove(release_source_);
  }

  void attach(Sink& sink) override { sink_ = &sink; }

  std::future<Result<void, ShellError>> open(const CallingWindow& id, const WindowOptions& o, Size size) override {
    std::promise<Result<void, ShellError>> answer;
    build(id, o, size);
    answer.set_value(ok);
    return answer.get_future();
  }

  void show(const CallingWindow& id) override {
    if (Window* w = find(id)) {
      gtk_widget_show_all(w->window);
      gtk_window_deiconify(GTK_WINDOW(w->window));
      gtk_window_present(GTK_WINDOW(w->window));
    }
  }

  void destroy(const CallingWindow& id) override {
    if (Window* w = find(id)) gtk_widget_destroy(w->window);
  }

  void close(const CallingWindow& id) override {
    if (Window* w = find(id)) gtk_window_close(GTK_WINDOW(w->window));
  }

  void emit(const CallingWindow& id, const std::string& event, const nlohmann::ordered_json& payload) override {
    Window* w = find(id);
    if (!w || !w->events.count(event)) return;
    auto dump = [](const nlohmann::ordered_json& j) {
      return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    };
    std::string script = "window.__ravlekDeliver(" + dump(nlohmann::ordered_json(event)) + "," + dump(payload) + ");";
    webkit_web_view_evaluate_javascript(w->view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  }

  // Each window's destroy handler frees its record and tells the shell.
  void destroy_all() override {
    std::vector<GtkWidget*> all;
    for (auto& [instance, w] : windows_) all.push_back(w->window);
    for (GtkWidget* widget : all) gtk_widget_destroy(widget);
  }

  // After the last window: the context (and with it its network and web
  // processes) goes once the grace has passed with no window opened.
  void idle() override {
    if (!context_ || release_source_) return;
    const auto ms = std::max<std::int64_t>(0, config_.web_context_grace.count());
    release_source_ = g_timeout_add_full(
        G_PRIORITY_DEFAULT, static_cast<guint>(std::min<std::int64_t>(ms, G_MAXUINT)),
        [](gpointer data) -> gboolean {
          auto* self = static_cast<WebKitWindows*>(data);
          self->release_source_ = 0;
          if (self->windows_.empty() && self->context_) {
            self->context_.reset();
            self->log(kLogDebug, "web context ended");
          }
          return G_SOURCE_REMOVE;
        },
        this, nullptr);
  }

 private:
  void log(int level, const std::string& message) const {
    if (config_.log) config_.log(level, kGtkLogTarget, message);
  }

  Window* find(const CallingWindow& id) {
    auto it = windows_.find(id.instance);
    return it == windows_.end() ? nullptr : it->second.get();
  }

  bool our_uri(const char* uri) const { return uri && std::string_view(uri).substr(0, prefix_.size()) == prefix_; }

  // The web context with our page scheme; made for the first window after
  // none, so no WebKit process runs while no window is open.
  WebKitWebContext* web_context() {
    if (release_source_) {
      g_source_remove(release_source_);
      release_source_ = 0;
    }
    if (context_) return context_.get();
    // Ephemeral: no cookies, storage or cache survive the process.
    GOwned<WebKitWebsiteDataManager> data(webkit_website_data_manager_new_ephemeral());
    context_.reset(webkit_web_context_new_with_website_data_manager(data.get()));
    webkit_web_context_set_cache_model(context_.get(), WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    webkit_web_context_register_uri_scheme(context_.get(), config_.scheme.c_str(), &WebKitWindows::on_scheme_request,
                                           this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_.get());
    webkit_security_manager_register_uri_scheme_as_secure(security, config_.scheme.c_str());
    log(kLogDebug, "web context started");
    return context_.get();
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

  void build(const CallingWindow& id, const WindowOptions& o, Size size) {
    auto w = std::make_unique<Window>();
    w->owner = this;
    w->id = id;

    w->content.reset(webkit_user_content_manager_new());
    GOwned<WebKitUserScript, &webkit_user_script_unref> script(webkit_user_script_new(
        kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr,
        nullptr));
    webkit_user_content_manager_add_script(w->content.get(), script.get());
    g_signal_connect(w->content.get(), "script-message-with-reply-received::ravlek",
                     G_CALLBACK(&WebKitWindows::on_message), w.get());
    webkit_user_content_manager_register_script_message_handler_with_reply(w->content.get(), kHandlerName, nullptr);

    w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context(),
                                           "user-content-manager", w->content.get(), nullptr));
    WebKitSettings* s = webkit_web_view_get_settings(w->view);
    webkit_settings_set_enable_developer_extras(s, config_.developer_tools);
    webkit_settings_set_javascript_can_open_windows_automatically(s, FALSE);
    webkit_settings_set_allow_file_access_from_file_urls(s, FALSE);
    webkit_settings_set_allow_universal_access_from_file_urls(s, FALSE);
    webkit_settings_set_enable_write_console_messages_to_stdout(s, config_.developer_tools);
    g_signal_connect(w->view, "decide-policy", G_CALLBACK(&WebKitWindows::on_decide_policy), w.get());
    g_signal_connect(w->view, "create", G_CALLBACK(&WebKitWindows::on_create), w.get());
    g_signal_connect(w->view, "context-menu", G_CALLBACK(&WebKitWindows::on_context_menu), w.get());
    g_signal_connect(w->view, "web-process-terminated", G_CALLBACK(&WebKitWindows::on_web_process_gone), w.get());
    g_signal_connect(w->view, "load-failed", G_CALLBACK(&WebKitWindows::on_load_failed), w.get());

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
    if (icon_) gtk_window_set_icon(win, icon_.get());
    gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(w->view));
    g_signal_connect(win, "delete-event", G_CALLBACK(&WebKitWindows::on_delete), w.get());
    g_signal_connect(win, "destroy", G_CALLBACK(&WebKitWindows::on_destroy), w.get());

    std::string url = prefix_ + o.page;
    webkit_web_view_load_uri(w->view, url.c_str());
    set_window_functions(win, o);
    gtk_widget_show_all(w->window);
    if (o.focus) gtk_window_present(win);
    windows_[id.instance] = std::move(w);
  }

  // --- signal handlers (event loop) ---

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    static_cast<Window*>(data)->closed_by_user = true;
    return FALSE;  // let GTK destroy it
  }

  static void on_destroy(GtkWidget*, gpointer data) {
    auto* w = static_cast<Window*>(data);
    WebKitWindows* self = w->owner;
    auto it = self->windows_.find(w->id.instance);
    if (it == self->windows_.end() || it->second.get() != w) return;
    std::unique_ptr<Window> owned = std::move(it->second);
    self->windows_.erase(it);
    // GTK destroys the view after this handler; a load it cancels must not
    // reach a record that is gone.
    g_signal_handlers_disconnect_by_data(w->view, w);
    g_signal_handlers_disconnect_by_data(w->window, w);
    g_signal_handlers_disconnect_by_data(w->content.get(), w);
    webkit_user_content_manager_unregister_script_message_handler(w->content.get(), kHandlerName);
    const CallingWindow id = w->id;
    const bool by_user = w->closed_by_user;
    owned.reset();
    if (self->sink_) self->sink_->window_gone(id, by_user, false);
  }

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer data) {
    auto* w = static_cast<Window*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      w->owner->log(kLogWarn, "new window refused in " + w->id.label);
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
      WebKitNavigationAction* action =
          webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      if (!w->owner->our_uri(uri)) {
        w->owner->log(kLogWarn, "navigation away refused in " + w->id.label);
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
    return static_cast<Window*>(data)->owner->config_.developer_tools ? FALSE : TRUE;
  }

  static void on_web_process_gone(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
    auto* w = static_cast<Window*>(data);
    w->owner->log(kLogError,
                  "web process of window " + w->id.label + " ended (reason " + std::to_string(int(reason)) + ")");
  }

  static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, char* uri, GError* error, gpointer data) {
    auto* w = static_cast<Window*>(data);
    w->owner->log(kLogDebug, "load failed in " + w->id.label + ": " + (uri ? uri : "") + ": " +
                                 (error ? error->message : ""));
    return FALSE;
  }

  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<WebKitWindows*>(data);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    std::optional<ServedAsset> asset;
    if (self->our_uri(uri) && self->config_.assets) {
      std::string_view rest = std::string_view(uri).substr(self->prefix_.size());
      rest = rest.substr(0, rest.find_first_of("?#"));
      asset = self->config_.assets("/" + std::string(rest));
    }
    self->log(kLogDebug, std::string("page request ") + (uri ? uri : "") + (asset ? "" : " (not found)"));
    if (!asset) {
      GErrorPtr err(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not a page of the program"));
      webkit_uri_scheme_request_finish_error(request, err.get());
      return;
    }
    gsize length = asset->body.size();
    gpointer bytes = g_memdup2(asset->body.data(), length);
    GOwned<GInputStream> stream(g_memory_input_stream_new_from_data(bytes, gssize(length), g_free));
    GOwned<WebKitURISchemeResponse> response(webkit_uri_scheme_response_new(stream.get(), gint64(length)));
    webkit_uri_scheme_response_set_content_type(response.get(), asset->mime_type.c_str());
    webkit_uri_scheme_response_set_status(response.get(), 200, "OK");
    // The response takes over the headers.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    // Headers set here replace the response's own, content type included:
    // without it WebKit runs no script of the page.
    soup_message_headers_append(headers, "Content-Type", asset->mime_type.c_str());
    for (const auto& [name, value] : asset->headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
    webkit_uri_scheme_response_set_http_headers(response.get(), headers);
    webkit_uri_scheme_request_finish_with_response(request, response.get());
  }

  static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                             gpointer data) {
    auto* w = static_cast<Window*>(data);
    WebKitWindows* self = w->owner;
    Reply answer(std::make_shared<WebKitReplySink>(reply, jsc_value_get_context(value)));
    // A view whose page is not ours (it cannot navigate away, but be sure)
    // gets nothing.
    if (!self->our_uri(webkit_web_view_get_uri(w->view))) {
      self->log(kLogWarn, "message from a page not ours refused in " + w->id.label);
      answer.fail("the page of this window may not call the program");
      return TRUE;
    }
    nlohmann::json message;
    if (jsc_value_is_string(value)) {
      GCharPtr text(jsc_value_to_string(value));
      message = nlohmann::json::parse(text.get(), nullptr, false);
      // The text may hold a PIN.
      sodium_memzero(text.get(), std::strlen(text.get()));
    }
    if (!message.is_object() || !message.contains("kind") || !message["kind"].is_string()) {
      self->log(kLogWarn, "malformed bridge message from " + w->id.label);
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
      if (self->sink_) self->sink_->page_command(inv);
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

  const ShellConfig config_;
  Sink* sink_ = nullptr;
  std::string prefix_;
  GOwned<WebKitWebContext> context_;  // while windows are in use (web_context)
  guint release_source_ = 0;          // the pending end of the context
  GOwned<GdkPixbuf> icon_;
  std::map<std::uint64_t, std::unique_ptr<Window>> windows_;  // by instance
};

}  // namespace

Result<std::unique_ptr<Shell>, ShellError> create_webkit_shell(ShellConfig config) {
  if (sodium_init() < 0) return fail(ShellError{ShellErrorKind::Other, "libsodium could not start"});
  // The web context opens an EGL display in this process when it starts,
  // which maps Mesa's software driver and LLVM (some 30 MB) for the rest of
  // the process although nothing here draws with GL: the pages are painted
  // in the web process and shown from shared memory once GDK's GL is off.
  // The EGL dispatcher picks its drivers once, on its first call, so that
  // call is made here with an empty driver list; the variable is gone again
  // before any web process starts, and those keep their GL.
  const char* gdk_gl = g_getenv("GDK_GL");
  if ((!gdk_gl || std::strcmp(gdk_gl, "disable") == 0) && !g_getenv("__EGL_VENDOR_LIBRARY_FILENAMES") &&
      !g_getenv("__EGL_VENDOR_LIBRARY_DIRS")) {
    g_setenv("__EGL_VENDOR_LIBRARY_FILENAMES", "/nonexistent", TRUE);
    (void)eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS);
    g_unsetenv("__EGL_VENDOR_LIBRARY_FILENAMES");
  }
  if (auto started = start_gtk(config.log); !started) return fail(std::move(started.error()));
  auto windows = std::make_unique<WebKitWindows>(config);
  return std::unique_ptr<Shell>(new GtkShell(std::move(config), std::move(windows)));
}

}  // namespace ravlek::bridge::ui
