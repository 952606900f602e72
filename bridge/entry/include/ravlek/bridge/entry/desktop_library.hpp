#pragma once
// The desktop role lives in a shared library of ours (libravlek-desktop.so)
// that the process entry opens only after the child-mode switch: the child
// roles run this same executable, and everything the desktop role needs
// (its code, Beast/Asio, the HTTP client, the window layer's loader) would
// otherwise be mapped and relocated at every child start.

namespace ravlek::bridge {

// The first argument that makes this executable the desktop process's
// window host, followed by that process's id.
inline constexpr const char* kWindowHostArgument = "--window-host";

// Loads libravlek-desktop.so (beside the executable or in ../lib), checks
// that it comes from this build and runs the desktop role in it, or the
// window host role when the first argument asks for it. Returns the role's
// exit code. For the desktop role, a library that is missing, incomplete or
// of another build ends start-up through the fatal path (fatal.log, exit
// code 101); the window host only exits with 1, its parent reports it.
int run_desktop_library(int argc, char** argv);

// Increased whenever an entry point's signature or meaning changes, so a
// library of another build is refused instead of being called.
inline constexpr int kDesktopLibraryAbi = 2;

}  // namespace ravlek::bridge

// The library's entry points (C names, so dlsym finds them).
extern "C" {
int ravlek_desktop_abi();
int ravlek_desktop_main(int argc, char** argv);
int ravlek_window_host_main(int argc, char** argv);
}
