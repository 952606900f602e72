#pragma once
// Programs the display tests and benchmarks start beside themselves: an
// Xvfb of their own, and children in a process group of their own so that
// whatever they start is ended with them.
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace ravlek::test {

// Starts `args` (argv[0] a full path) leading a new process group, stdin
// from /dev/null. `env` replaces the environment when given; `output`
// receives stdout and stderr (appended) when given. -1 when it cannot start.
pid_t spawn_group(const std::vector<std::string>& args, const std::optional<std::vector<std::string>>& env = {},
                  const std::optional<std::filesystem::path>& output = {});

// Ends the group `pid` leads: TERM, KILL after 5 s, and reaps the leader.
void stop_group(pid_t pid);

// Xvfb on a display number it picks itself (-displayfd), ended with this object.
class Xvfb {
 public:
  explicit Xvfb(const std::string& screen = "1280x800x24");
  ~Xvfb();
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;
  // ":N", empty when the server did not start.
  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

}  // namespace ravlek::test
