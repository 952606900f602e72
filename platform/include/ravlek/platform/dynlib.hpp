#pragma once
// Dynamic libraries: load a shared object by exactly the given path, look up
// a symbol, release it. The loader's error texts are dlerror()'s.
#include <string>

namespace ravlek::platform {

// dlopen(path, RTLD_NOW | RTLD_LOCAL). A path without '/' would make the
// loader search its folders, so callers pass absolute paths only.
// Null on failure, with the loader's text in *error.
void* dynlib_open(const std::string& path, std::string* error);
// dlsym; a null symbol counts as missing.
void* dynlib_symbol(void* library, const char* name, std::string* error);
// dlclose; only for libraries whose module was never initialised.
void dynlib_close(void* library);

// Opens one of the program's own shared libraries by file name: beside the
// resolved executable when installed, else in ../lib (the build tree's
// layout). Null on failure, with every candidate's loader text in *error.
void* open_own_library(const char* file_name, std::string* error);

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
