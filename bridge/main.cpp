// ravlek-qes-helper: one executable, four roles. The child-mode switch comes
// first and ends the process when a child role is asked for; only then does
// the desktop role start (and load the window layer).
#include "ravlek/bridge/desktop/app.hpp"
#include "ravlek/bridge/roles.hpp"

int main(int argc, char** argv) {
  if (auto code = ravlek::bridge::run_child_role_if_requested()) return *code;
  return ravlek::bridge::desktop::run_desktop_role(argc, argv);
}
