#pragma once
// Dynamic libraries: load a shared object by exactly the given path, look up
// symbols, and release it again unless it must stay. The loader's error
// texts are dlerror()'s.
#include <string>

namespace ravlek::platform {

// An open shared library, closed by its destructor unless keep_loaded() was
// called. A library whose code may still run after we let go of it (an
// initialised PKCS#11 module with its own threads, GTK) is kept: unmapping
// it could crash the process.
class DynamicLibrary {
 public:
  DynamicLibrary() = default;
  DynamicLibrary(DynamicLibrary&& o) noexcept;
  DynamicLibrary& operator=(DynamicLibrary&& o) noexcept;
  DynamicLibrary(const DynamicLibrary&) = delete;
  DynamicLibrary& operator=(const DynamicLibrary&) = delete;
  ~DynamicLibrary();

  // dlopen(path, RTLD_NOW | RTLD_LOCAL). A path without '/' makes the loader
  // search its folders, so callers pass absolute paths, or a system
  // library's soname when that search is meant. Empty on failure, with the
  // loader's text in *error.
  static DynamicLibrary open(const std::string& path, std::string* error);

  explicit operator bool() const { return handle_ != nullptr; }
  // dlsym; a null symbol counts as missing.
  void* symbol(const char* name, std::string* error) const;
  // From now on the library stays loaded until the process ends, whatever
  // becomes of this handle.
  void keep_loaded() { kept_ = true; }
  bool kept() const { return kept_; }

 private:
  void release();

  void* handle_ = nullptr;
  bool kept_ = false;
};

// Opens one of the program's own shared libraries by file name: beside the
// resolved executable when installed, else in ../lib (the build tree's
// layout). Empty on failure, with every candidate's loader text in *error.
DynamicLibrary open_own_library(const char* file_name, std::string* error);

// Windows suppresses its error boxes around a library load and gives the
// main thread a message queue before a child's work; Linux has neither, so
// these keep the call sites and do nothing.
class ScopedErrorMode {
 public:
  ScopedErrorMode();
  ~ScopedErrorMode();
  ScopedErrorMode(const ScopedErrorMode&) = delete;
  ScopedErrorMode& operator=(const ScopedErrorMode&) = delete;
};
void set_child_error_mode();
void create_thread_message_queue();

}  // namespace ravlek::platform
