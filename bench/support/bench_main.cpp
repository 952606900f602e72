// The one main of every benchmark program: the workers under test start
// children of the running executable, so the child-mode switch comes first.
#include <benchmark/benchmark.h>

#include "ravlek/bridge/entry/roles.hpp"

int main(int argc, char** argv) {
  if (auto code = ravlek::bridge::run_child_role_if_requested()) return *code;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
