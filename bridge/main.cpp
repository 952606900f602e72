#include <cstdio>

#include "ravlek/bridge/roles.hpp"

int main() {
  if (auto code = ravlek::bridge::run_child_role_if_requested()) return *code;
  std::puts("ravlek-qes-helper: the desktop role is not built yet; only the child modes run.");
  return 0;
}
