// A stand-in for libravlek-desktop.so with a chosen ABI number: the helper
// must call a library of its own build and refuse one of another.
extern "C" __attribute__((visibility("default"))) int ravlek_desktop_abi() { return RAVLEK_STUB_ABI; }
extern "C" __attribute__((visibility("default"))) int ravlek_desktop_main(int, char**) { return 42; }
