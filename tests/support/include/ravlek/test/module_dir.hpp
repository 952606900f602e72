#pragma once
#include <filesystem>

#include "ravlek/test/temp_dir.hpp"

namespace ravlek::test {

// A fresh folder under an allowed module root, removed with its content. The
// allowed roots refuse every path through a "tmp" folder, so a folder under
// the system's temporary one will not do for a module that must be admitted;
// CI runs as root and may write under /usr/local/lib or /opt.
class ModuleDir : public TempDir {
 public:
  explicit ModuleDir(const std::filesystem::path& root = "/usr/local/lib") : TempDir(root) {}
};

}  // namespace ravlek::test
