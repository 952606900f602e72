#pragma once
// The messages between the desktop process and its window host: one JSON
// object per line over the socket pair that is the host's standard input.
//
// To the host:   {"op":"open", "instance", window options, "width", "height"}
//                {"op":"show"|"close"|"destroy", "label", "instance"}
//                {"op":"emit", "label", "instance", "event", "payload"}
//                {"op":"reply", "id", "ok", "value"}   the answer of a page command
//                {"op":"end"}
// From the host: {"ev":"opened", "instance", "ok", "kind", "message"}
//                {"ev":"destroyed", "instance", "closed_by_user"}
//                {"ev":"command", "id", "instance", "cmd", "args"}
//                {"ev":"log", "level", "target", "message"}
// Instances are the desktop process's window numbers; the host keeps its own
// beside them. Key order is kept both ways (replies, events, command results).
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "ravlek/bridge/ui/shell.hpp"
#include "ravlek/platform/spawn.hpp"

namespace ravlek::bridge::ui::host_wire {

// One end of the socket pair. send may be called from any thread; receive
// from one reader thread only.
class Channel {
 public:
  explicit Channel(platform::UniqueFd fd);
  // False once the other side is gone. A page command's text may hold a
  // PIN: the written text is wiped.
  bool send(const nlohmann::ordered_json& message);
  // The next message, or nothing at the end of the stream (the other side
  // ended or shut_down was called). Lines that are not a JSON object are
  // skipped.
  std::optional<nlohmann::ordered_json> receive();
  // Ends both directions, so a blocked receive on either side returns.
  void shut_down();

 private:
  platform::UniqueFd fd_;
  std::mutex write_mutex_;
  std::string pending_;  // read, not yet a whole line
};

nlohmann::ordered_json open_message(const CallingWindow& id, const WindowOptions& options, Size size);
// The options of an open message, the size already resolved.
WindowOptions window_options(const nlohmann::ordered_json& message);

// Adds the error's kind and message to a message.
void put_error(nlohmann::ordered_json& message, const ShellError& error);
ShellError shell_error(const nlohmann::ordered_json& message);

}  // namespace ravlek::bridge::ui::host_wire
