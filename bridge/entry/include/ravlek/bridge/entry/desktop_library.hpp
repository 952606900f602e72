#pragma once
// The desktop role lives in a shared library of ours (libravlek-desktop.so)
// that the process entry opens only after the child-mode switch: the child
// roles run this same executable, and everything the desktop role needs
// (its code, Beast/Asio, the HTTP client, the window layer's loader) would
// otherwise be mapped and relocated at every child start.

namespace ravlek::bridge {

// Loads libravlek-desktop.so (beside the executable or in ../lib), checks
// that it comes from this build and runs the desktop role in it. Returns the
// role's exit code; a library that is missing, incomplete or of another
// build ends start-up through the fatal path (fatal.log, exit code 101).
int run_desktop_library(int argc, char** argv);

// Increased whenever the entry point's signature or meaning changes, so a
// library of another build is refused instead of being called.
inline constexpr int kDesktopLibraryAbi = 1;

}  // namespace ravlek::bridge

// The library's entry points (C names, so dlsym finds them).
extern "C" {
int ravlek_desktop_abi();
int ravlek_desktop_main(int argc, char** argv);
}
