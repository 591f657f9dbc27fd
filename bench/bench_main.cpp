// qxapi_bench: the Google Benchmark programs of bench/, and
//   qxapi_bench --full-machine-scenario [ADAPTERS DISKS VDS]
// which prints the full machine the benchmarks use as a scenario file for qxsim run.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <iostream>

#include "machines.h"

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "--full-machine-scenario") == 0) {
    unsigned shape[3] = {qxbench::kFullAdapters, qxbench::kFullDisks, qxbench::kFullVds};
    for (int i = 2; i < argc && i < 5; ++i)
      shape[i - 2] = static_cast<unsigned>(std::strtoul(argv[i], nullptr, 10));
    std::cout << qxbench::fullMachineScenario(shape[0], shape[1], shape[2]);
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
