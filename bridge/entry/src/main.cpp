// ravlek-qes-helper: one executable, four roles. The child-mode switch comes
// first and ends the process when a child role is asked for; only then is
// the desktop role's library opened, so a child maps only what it uses.
#include "ravlek/bridge/entry/desktop_library.hpp"
#include "ravlek/bridge/entry/roles.hpp"

int main(int argc, char** argv) {
  if (auto code = ravlek::bridge::run_child_role_if_requested()) return *code;
  return ravlek::bridge::run_desktop_library(argc, argv);
}
