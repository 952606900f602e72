/*
 * Answers a command through a one-shot sink, fans window events out to the handlers registered
 * under the window's label, and checks that a link is https with a host.
 */
#include "ravlek/bridge/ui/shell.hpp"

#include <vector>

namespace ravlek::bridge::ui {

Reply& Reply::operator=(Reply&& other) noexcept {
  // Without this test a self-move would fail a reply that is still pending.
  if (this != &other) {
    if (sink_) sink_->deliver(false, "command ended without a reply");
    sink_ = std::move(other.sink_);
  }
  return *this;
}

Reply::~Reply() {
  if (sink_) sink_->deliver(false, "command ended without a reply");
}

void Reply::ok(nlohmann::ordered_json value) {
  // Moving the sink out first empties the member, so a later ok or fail, or the destructor,
  // delivers nothing more.
  if (auto sink = std::move(sink_)) sink->deliver(true, std::move(value));
}

void Reply::fail(nlohmann::ordered_json error) {
  if (auto sink = std::move(sink_)) sink->deliver(false, std::move(error));
}

std::string unknown_command_text(std::string_view command) {
  return "command " + std::string(command) + " not found";
}

std::string display(const ShellError& e) { return e.message; }

WindowListenerId WindowListeners::add(std::string label, WindowEventHandler handler) {
  std::lock_guard lock(mutex_);
  const WindowListenerId id = ++next_;
  entries_.emplace(id, Entry{std::move(label), std::move(handler)});
  return id;
}

void WindowListeners::remove(WindowListenerId id) {
  std::lock_guard lock(mutex_);
  entries_.erase(id);
}

void WindowListeners::deliver(const WindowEvent& event) const {
  // Handlers are copied under the lock and run after it, so one may call add or remove without
  // deadlock; one removed meanwhile can still run.
  std::vector<WindowEventHandler> handlers;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [id, e] : entries_)
      if (e.label == event.window.label && e.handler) handlers.push_back(e.handler);
  }
  for (const auto& h : handlers) h(event);
}

bool is_https_url(std::string_view url) {
  constexpr std::string_view kScheme = "https://";
  if (url.substr(0, kScheme.size()) != kScheme) return false;
  const std::string_view rest = url.substr(kScheme.size());
  const std::size_t host_end = rest.find_first_of("/?#");
  const std::string_view host = rest.substr(0, host_end);
  if (host.empty()) return false;
  // Unsigned, so non-ASCII bytes compare above 0x20 and pass.
  for (unsigned char c : url)
    if (c <= 0x20 || c == 0x7f) return false;
  return true;
}

}  // namespace ravlek::bridge::ui
