// Role selection at the top of the process: a child role does its one job
// and hands back its exit code; otherwise the desktop role starts. Child
// roles never log, install no fatal hook and build no application object.
#include "ravlek/bridge/entry/roles.hpp"

#include <cstdio>
#include <string>

#include "ravlek/core/child/child_mode.hpp"
#include "ravlek/core/middleware/admission.hpp"
#include "ravlek/core/middleware/candidates.hpp"
#include "ravlek/core/base/utf8.hpp"
#include "ravlek/platform/dynlib.hpp"
#include "ravlek/platform/env.hpp"
#include "ravlek/sk/pcsc.hpp"

namespace ravlek::bridge {
namespace {

// A module variable counts as set when present and not empty.
std::optional<std::string> module_var(const char* name) {
  auto v = platform::env_bytes(name);
  if (!v || v->empty()) return std::nullopt;
  return v;
}

// A text variable counts as set when present and valid UTF-8 (empty included).
std::optional<std::string> text_var(const char* name) {
  auto v = platform::env_bytes(name);
  if (!v || !core::is_valid_utf8(*v)) return std::nullopt;
  return v;
}

void child_preamble() {
  platform::set_child_error_mode();
  platform::create_thread_message_queue();
}

int run_pcsc_status_child() {
  auto report = sk::list_pcsc_readers();
  auto json = sk::print_pcsc_report(report);
  if (!json) {
    const std::string line = "pcsc serialize: " + sk::display(json.error()) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    return 0;
  }
  const std::string out = std::string(sk::PCSC_BEGIN_MARKER) + *json + sk::PCSC_END_MARKER + "\n";
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
  return 0;
}

}  // namespace

std::optional<int> run_child_role_if_requested() {
  if (auto module = module_var("RAVLEK_LIST_CERTS_MODULE")) {
    child_preamble();
    if (core::admit_child_module(*module) != 0) return core::EXIT_MODULE_REJECTED;
    return core::run_list_certs_child(*module, stdout);
  }
  if (auto module = module_var("RAVLEK_TOKEN_FLAGS_MODULE")) {
    child_preamble();
    if (core::admit_child_module(*module) != 0) return core::EXIT_MODULE_REJECTED;
    auto slot = text_var("RAVLEK_TOKEN_FLAGS_SLOT");
    auto expected = text_var("RAVLEK_EXPECT_TOKEN");
    return core::run_token_flags_child(*module, slot, expected, stdout);
  }
  const auto pcsc = platform::env_bytes("RAVLEK_PCSC_STATUS");
  if (pcsc && *pcsc == "1") {
    child_preamble();
    return run_pcsc_status_child();
  }
  return std::nullopt;
}

}  // namespace ravlek::bridge
