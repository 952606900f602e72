#include "ravlek/bridge/ui/shell.hpp"

namespace ravlek::bridge::ui {

Reply& Reply::operator=(Reply&& other) noexcept {
  if (this != &other) {
    if (sink_) sink_->deliver(false, "command ended without a reply");
    sink_ = std::move(other.sink_);
  }
  return *this;
}

Reply::~Reply() {
  if (sink_) sink_->deliver(false, "command ended without a reply");
}

void Reply::ok(nlohmann::json value) {
  if (auto sink = std::move(sink_)) sink->deliver(true, std::move(value));
}

void Reply::fail(nlohmann::json error) {
  if (auto sink = std::move(sink_)) sink->deliver(false, std::move(error));
}

std::string unknown_command_text(std::string_view command) {
  return "command " + std::string(command) + " not found";
}

std::string display(const ShellError& e) { return e.message; }

}  // namespace ravlek::bridge::ui
