/*
 * Carries JSON messages over one stream socket, one object per line, and turns window options and
 * shell errors into message fields and back. Sending serialises outside the lock and writes inside
 * it, so lines from several threads never interleave. Receiving collects bytes in a pending buffer
 * until a line is whole, which is why it needs a single reader. The text buffers are zeroed after
 * use, because a line may hold a PIN.
 */
#include "host_wire.hpp"

#include <sodium.h>

#include <array>
#include <cstdint>
#include <span>

namespace ravlek::bridge::ui::host_wire {
namespace {

// Far above any message of ours; a peer that sends a longer line is broken.
constexpr std::size_t kLineLimit = 16u << 20;

// The zeroing must come before clear(): afterwards the size is 0 and the old bytes would stay in
// the buffer.
void wipe(std::string& text) {
  if (!text.empty()) sodium_memzero(text.data(), text.size());
  text.clear();
}

}  // namespace

// With SIGPIPE ignored, writing to a closed peer fails and send returns false; otherwise the
// signal's default action would end the process.
Channel::Channel(platform::UniqueFd fd) : fd_(std::move(fd)) { platform::ignore_sigpipe(); }

bool Channel::send(const nlohmann::ordered_json& message) {
  // Indent -1 keeps the text on one line and JSON escapes newlines inside strings, so the appended
  // one is the only separator. Invalid UTF-8 is replaced, where the default handler would throw.
  std::string text = message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  text.push_back('\n');
  int written;
  {
    std::lock_guard lock(write_mutex_);
    written = platform::write_all(
        fd_.get(), std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  }
  wipe(text);
  return written == 0;
}

std::optional<nlohmann::ordered_json> Channel::receive() {
  std::array<std::uint8_t, 16384> buffer{};
  for (;;) {
    // Buffered lines go first: if one read brings two messages, the next call returns the second
    // without touching the socket.
    const std::size_t end = pending_.find('\n');
    if (end != std::string::npos) {
      std::string line = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      nlohmann::ordered_json message = nlohmann::ordered_json::parse(line, nullptr, false);
      wipe(line);
      if (message.is_object()) return message;
      continue;
    }
    if (pending_.size() > kLineLimit) {
      wipe(pending_);
      return std::nullopt;
    }
    const long n = platform::read_some(fd_.get(), buffer);
    // End of stream and a read error are treated alike, and an unfinished line is dropped.
    if (n <= 0) {
      wipe(pending_);
      sodium_memzero(buffer.data(), buffer.size());
      return std::nullopt;
    }
    pending_.append(reinterpret_cast<const char*>(buffer.data()), static_cast<std::size_t>(n));
    sodium_memzero(buffer.data(), static_cast<std::size_t>(n));
  }
}

void Channel::shut_down() { platform::shutdown_socket(fd_.get()); }

// The size comes from the argument, not from o.size. Unset optionals are left out, so
// window_options leaves them unset too.
nlohmann::ordered_json open_message(const CallingWindow& id, const WindowOptions& o, Size size) {
  nlohmann::ordered_json m = {{"op", "open"},
                              {"instance", id.instance},
                              {"label", o.label},
                              {"page", o.page},
                              {"title", o.title},
                              {"width", size.width},
                              {"height", size.height},
                              {"center", o.center},
                              {"resizable", o.resizable},
                              {"maximizable", o.maximizable},
                              {"minimizable", o.minimizable},
                              {"always_on_top", o.always_on_top},
                              {"focus", o.focus}};
  if (o.min_size) m["min_size"] = {o.min_size->width, o.min_size->height};
  if (o.position) m["position"] = {o.position->x, o.position->y};
  return m;
}

WindowOptions window_options(const nlohmann::ordered_json& m) {
  WindowOptions o;
  o.label = m.value("label", "");
  o.page = m.value("page", "");
  o.title = m.value("title", "");
  o.size = Size{m.value("width", 800), m.value("height", 600)};
  o.center = m.value("center", false);
  o.resizable = m.value("resizable", true);
  o.maximizable = m.value("maximizable", true);
  o.minimizable = m.value("minimizable", true);
  o.always_on_top = m.value("always_on_top", false);
  o.focus = m.value("focus", true);
  auto pair = [&](const char* key) -> std::optional<std::pair<int, int>> {
    auto it = m.find(key);
    // Anything but exactly two integers counts as absent: [300, 200.5] gives no value.
    if (it == m.end() || !it->is_array() || it->size() != 2 || !(*it)[0].is_number_integer() ||
        !(*it)[1].is_number_integer())
      return std::nullopt;
    return std::pair((*it)[0].get<int>(), (*it)[1].get<int>());
  };
  if (auto p = pair("min_size")) o.min_size = Size{p->first, p->second};
  if (auto p = pair("position")) o.position = Position{p->first, p->second};
  return o;
}

void put_error(nlohmann::ordered_json& message, const ShellError& error) {
  message["kind"] = static_cast<int>(error.kind);
  message["message"] = error.message;
}

ShellError shell_error(const nlohmann::ordered_json& m) {
  const int kind = m.value("kind", static_cast<int>(ShellErrorKind::Other));
  // Relies on Other being the last enumerator: -1 or Other + 1 becomes Other.
  const bool known = kind >= 0 && kind <= static_cast<int>(ShellErrorKind::Other);
  return ShellError{known ? static_cast<ShellErrorKind>(kind) : ShellErrorKind::Other, m.value("message", "")};
}

}  // namespace ravlek::bridge::ui::host_wire
