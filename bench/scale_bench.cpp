// One adapter from 32 to 4096 disks (a RAID 5 over every 32nd group of four, a free block on every
// other disk): the disk, block and VD lists walked through the library and the library's
// initialisation, emulator included. bench/scaling.sh prints time(2n) / time(n).
#include <benchmark/benchmark.h>

#include <vector>

#include <qxapi/api.h>
#include <qxapi/blk.h>
#include <qxapi/pd.h>
#include <qxapi/vd.h>

#include "function/configFile/configFile.h"
#include "machines.h"
#include "os/platform.h"

namespace scale_bench {
namespace {

constexpr QX_U16 kRoom = 256;

template <QX_U8 (*List)(QX_U8, Info_Request*), size_t RecordSize>
void walkScaled(benchmark::State& state, size_t expected) {
  const auto disks = static_cast<unsigned>(state.range(0));
  qxtest::EmulatedMachine m;
  qxbench::scaledAdapter(m, disks).setCommandLogLimit(16);
  QX_API_Initialize();
  std::vector<QX_U8> buf;
  for (auto _ : state)
    if (qxbench::walk(List, 0, RecordSize, kRoom, buf) != expected) state.SkipWithError("incomplete listing");
  QX_API_Finalize();
  state.SetComplexityN(disks);
}

void ScaleDiskList(benchmark::State& state) {
  walkScaled<QX_PD_GetHDInfo_Ext, sizeof(HD_Info)>(state, static_cast<size_t>(state.range(0)));
}
void ScaleBlockList(benchmark::State& state) {
  walkScaled<QX_BLK_GetInfo, sizeof(BLOCK_INFO)>(state, static_cast<size_t>(state.range(0)));
}
void ScaleVdList(benchmark::State& state) {
  walkScaled<QX_LD_GetInfo, sizeof(LD_Info)>(state,
                                             qxbench::scaledVds(static_cast<unsigned>(state.range(0))));
}

// QX_API_Initialize and QX_API_Finalize; "fresh": each time without a settings file, so every disk's
// settings are written; otherwise the file holds them all.
void initialise(benchmark::State& state, bool fresh) {
  const auto disks = static_cast<unsigned>(state.range(0));
  qxtest::EmulatedMachine m;
  qxbench::scaledAdapter(m, disks).setCommandLogLimit(16);
  QX_API_Initialize();
  QX_API_Finalize();
  for (auto _ : state) {
    if (fresh) {
      state.PauseTiming();
      qx::os::platform().unlink(qx::ConfigFile::kFileName);
      state.ResumeTiming();
    }
    QX_API_Initialize();
    QX_API_Finalize();
  }
  state.SetComplexityN(disks);
}
void ScaleInitialise(benchmark::State& state) { initialise(state, false); }
void ScaleInitialiseFresh(benchmark::State& state) { initialise(state, true); }

#define QX_SCALED(name)           \
  BENCHMARK(name)                 \
      ->RangeMultiplier(2)        \
      ->Range(32, 4096)           \
      ->Complexity(benchmark::oN) \
      ->Unit(benchmark::kMicrosecond)
QX_SCALED(ScaleDiskList);
QX_SCALED(ScaleBlockList);
QX_SCALED(ScaleVdList);
QX_SCALED(ScaleInitialise);
QX_SCALED(ScaleInitialiseFresh);

}  // namespace
}  // namespace scale_bench
