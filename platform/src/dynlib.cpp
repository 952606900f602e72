#include "ravlek/platform/dynlib.hpp"

#include <dlfcn.h>

#include <filesystem>

#include "ravlek/platform/process_info.hpp"

namespace ravlek::platform {
namespace {
std::string last_dl_error() {
  const char* e = dlerror();
  return e ? std::string(e) : std::string("unknown dynamic loader error");
}
}  // namespace

void* dynlib_open(const std::string& path, std::string* error) {
  dlerror();
  void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!h && error) *error = last_dl_error();
  return h;
}

void* dynlib_symbol(void* library, const char* name, std::string* error) {
  dlerror();
  void* s = dlsym(library, name);
  if (!s && error) {
    const char* e = dlerror();
    *error = e ? std::string(e) : std::string(name) + ": symbol is null";
  }
  return s;
}

void dynlib_close(void* library) {
  if (library) dlclose(library);
}

void* open_own_library(const char* file_name, std::string* error) {
  auto exe = current_exe_path();
  if (!exe) {
    if (error) *error = "cannot find the program's own path";
    return nullptr;
  }
  const std::filesystem::path dir = std::filesystem::path(*exe).parent_path();
  std::string errors;
  for (const auto& candidate : {dir / file_name, dir.parent_path() / "lib" / file_name}) {
    std::string e;
    if (void* library = dynlib_open(candidate.string(), &e)) return library;
    errors += (errors.empty() ? "" : "; ") + e;
  }
  if (error) *error = errors;
  return nullptr;
}

ScopedErrorMode::ScopedErrorMode() = default;
ScopedErrorMode::~ScopedErrorMode() = default;

void set_child_error_mode() {}
void create_thread_message_queue() {}

}  // namespace ravlek::platform
