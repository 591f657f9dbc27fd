// The full machine (8 adapters x 128 disks x 32 VDs) in-process: its initialisation and the walk of
// every storage list of every adapter (enumerate.c), with the commands sent beside those the
// library's algorithms need and the time per disk.
#include <benchmark/benchmark.h>

#include <qxapi/api.h>

#include "enumerate.h"
#include "machines.h"
#include "scenario.h"

namespace machine_bench {
namespace {

using qxbench::kFullAdapters;
using qxbench::kFullDisks;
using qxbench::kFullVds;

void buildFullMachine(qxtest::EmulatedMachine& m) {
  qxsim::tools::populate(m.machine(), qxsim::tools::parseScenario(
                                          qxbench::fullMachineScenario(kFullAdapters, kFullDisks, kFullVds)));
}

// What one walk of the machine saw and needed; the settings file holds every disk afterwards.
QXB_Count survey(qxtest::EmulatedMachine& m) {
  QXB_Count count{};
  QX_API_Initialize();
  qxb_enumerate(&count);
  QX_API_Finalize();
  qxbench::clearCommands(m.machine());
  return count;
}

void perDisk(benchmark::State& state, const QXB_Count& count, size_t sent, unsigned long needed) {
  state.counters["per_disk"] =
      benchmark::Counter(static_cast<double>(count.disks),
                         benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.counters["commands"] = static_cast<double>(sent);
  state.counters["needed"] = static_cast<double>(needed);
}

// QX_API_Initialize and QX_API_Finalize, the settings file already holding every disk.
void FullMachineInitialise(benchmark::State& state) {
  qxtest::EmulatedMachine m;
  buildFullMachine(m);
  const QXB_Count count = survey(m);
  size_t sent = 0;
  for (auto _ : state) {
    QX_API_Initialize();
    QX_API_Finalize();
    state.PauseTiming();
    sent = qxbench::commandsSent(m.machine());
    qxbench::clearCommands(m.machine());
    state.ResumeTiming();
  }
  perDisk(state, count, sent, count.initNeeded);
}
BENCHMARK(FullMachineInitialise)->Unit(benchmark::kMillisecond);

// Every list of every adapter, the library initialised once.
void FullMachineEnumerate(benchmark::State& state) {
  qxtest::EmulatedMachine m;
  buildFullMachine(m);
  const QXB_Count expected = survey(m);
  QX_API_Initialize();
  qxbench::clearCommands(m.machine());
  size_t sent = 0;
  unsigned long needed = 0;
  for (auto _ : state) {
    QXB_Count count{};
    if (qxb_enumerate(&count) != 0 || count.disks != expected.disks) state.SkipWithError("walk failed");
    state.PauseTiming();
    sent = qxbench::commandsSent(m.machine());
    needed = count.needed;
    qxbench::clearCommands(m.machine());
    state.ResumeTiming();
  }
  QX_API_Finalize();
  perDisk(state, expected, sent, needed);
}
BENCHMARK(FullMachineEnumerate)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace machine_bench
