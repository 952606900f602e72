/*
 * Wraps dlopen handles in a move-only owner and uses it to find the program's own libraries.
 * open() fills a handle, symbol() looks names up through it, and release(), shared by the
 * destructor and move assignment, ends the ownership. The loader keeps its last error until
 * dlerror() reads it, so lookups clear it first and read it straight after the failing call.
 */
#include "ravlek/platform/dynlib.hpp"

#include <dlfcn.h>

#include <filesystem>
#include <utility>

#include "ravlek/platform/process_info.hpp"

namespace ravlek::platform {
namespace {
std::string last_dl_error() {
  const char* e = dlerror();
  return e ? std::string(e) : std::string("unknown dynamic loader error");
}
}  // namespace

DynamicLibrary::DynamicLibrary(DynamicLibrary&& o) noexcept
    : handle_(std::exchange(o.handle_, nullptr)), kept_(std::exchange(o.kept_, false)) {}

DynamicLibrary& DynamicLibrary::operator=(DynamicLibrary&& o) noexcept {
  if (this != &o) {
    release();
    handle_ = std::exchange(o.handle_, nullptr);
    kept_ = std::exchange(o.kept_, false);
  }
  return *this;
}

DynamicLibrary::~DynamicLibrary() { release(); }

void DynamicLibrary::release() {
  // A kept library loses only its pointer here; the mapping stays, so addresses taken from it
  // remain usable.
  if (handle_ && !kept_) dlclose(handle_);
  handle_ = nullptr;
}

DynamicLibrary DynamicLibrary::open(const std::string& path, std::string* error) {
  DynamicLibrary library;
  dlerror();
  library.handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!library.handle_ && error) *error = last_dl_error();
  return library;
}

void* DynamicLibrary::symbol(const char* name, std::string* error) const {
  dlerror();
  void* s = handle_ ? dlsym(handle_, name) : nullptr;
  if (!s && error) {
    // dlsym can return null without an error, and then dlerror() is null too.
    const char* e = handle_ ? dlerror() : "library not open";
    *error = e ? std::string(e) : std::string(name) + ": symbol is null";
  }
  return s;
}

DynamicLibrary open_own_library(const char* file_name, std::string* error) {
  auto exe = current_exe_path();
  if (!exe) {
    if (error) *error = "cannot find the program's own path";
    return {};
  }
  const std::filesystem::path dir = std::filesystem::path(*exe).parent_path();
  std::string errors;
  // For /opt/x/bin/app this tries /opt/x/bin/NAME, then /opt/x/lib/NAME.
  for (const auto& candidate : {dir / file_name, dir.parent_path() / "lib" / file_name}) {
    std::string e;
    if (auto library = DynamicLibrary::open(candidate.string(), &e)) return library;
    errors += (errors.empty() ? "" : "; ") + e;
  }
  if (error) *error = errors;
  return {};
}

ScopedErrorMode::ScopedErrorMode() = default;
ScopedErrorMode::~ScopedErrorMode() = default;

void set_child_error_mode() {}
void create_thread_message_queue() {}

}  // namespace ravlek::platform
