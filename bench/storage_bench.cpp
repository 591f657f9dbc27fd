// Listing the storage of a full adapter through the library: 128 disks and
// 32 VDs (RAID 5 over four disks each), with a large and a small transfer
// limit. The "commands" counter is the number of commands one listing sends.
// Building a large storage model (in one batch, or one checked change at a
// time) and listing its disks at small pages as the disks double.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include <qxapi/api.h>
#include <qxapi/pd.h>
#include <qxapi/vd.h>

#include "machines.h"

namespace storage_bench {
namespace {

constexpr QX_U16 kDisks = 128;
constexpr QX_U16 kVds = 32;

qxsim::Adapter& fullAdapter(qxtest::EmulatedMachine& m, QX_U16 maxBufferKiB) {
  qxsim::AdapterDescription d;
  d.maxHD = 128;
  d.maxHDExt = kDisks;
  d.maxLogicalDrive = kVds;
  d.maxBufferSize = maxBufferKiB;
  qxsim::Adapter& a = m.addAdapter(qxsim::NodeKind::Character, d);
  for (QX_U16 id = 0; id < kDisks; ++id) {
    qxsim::Disk disk;
    disk.id = id;
    disk.sectors = 7814037168ull;
    a.storage().addDisk(disk);
  }
  for (QX_U16 v = 0; v < kVds; ++v) {
    qxsim::VdSpec layout;
    layout.raidMode = 0x05;
    layout.disks = {static_cast<QX_U16>(4 * v), static_cast<QX_U16>(4 * v + 1),
                    static_cast<QX_U16>(4 * v + 2), static_cast<QX_U16>(4 * v + 3)};
    layout.memberSectors = 1000000000ull;
    a.storage().createVd(layout);
  }
  return a;
}

size_t walk(QX_U8 (*fn)(QX_U8, Info_Request*), size_t recordSize, QX_U16 room, std::vector<QX_U8>& buf) {
  return qxbench::walk(fn, 0, recordSize, room, buf);
}

void ListDisksAndVds(benchmark::State& state) {
  qxtest::EmulatedMachine m;
  qxsim::Adapter& a = fullAdapter(m, static_cast<QX_U16>(state.range(0)));
  QX_API_Initialize();
  std::vector<QX_U8> buf;
  a.clearCommandLog();
  for (auto _ : state) {
    size_t disks = walk(&QX_PD_GetHDInfo_Ext, sizeof(HD_Info), kDisks, buf);
    size_t vds = walk(&QX_LD_GetInfo, sizeof(LD_Info), kVds, buf);
    if (disks != kDisks || vds != kVds) state.SkipWithError("incomplete listing");
    // The log grows with every command; keep it from measuring itself.
    state.PauseTiming();
    state.counters["commands"] = static_cast<double>(a.commandLog().size());
    a.clearCommandLog();
    state.ResumeTiming();
  }
  QX_API_Finalize();
}
BENCHMARK(ListDisksAndVds)->Arg(64)->Arg(2)->ArgName("MaxBufferSize")->Unit(benchmark::kMicrosecond);

// The disk list walked with room for far more records than a page of a 2 KiB
// transfer holds (7): the cost should follow the pages, not pages x room.
void ListDisksWithRoomToSpare(benchmark::State& state) {
  qxtest::EmulatedMachine m;
  qxsim::Adapter& a = fullAdapter(m, 2);
  a.setCommandLogLimit(16);
  QX_API_Initialize();
  std::vector<QX_U8> buf;
  for (auto _ : state)
    if (walk(&QX_PD_GetHDInfo_Ext, sizeof(HD_Info), static_cast<QX_U16>(state.range(0)), buf) != kDisks)
      state.SkipWithError("incomplete listing");
  QX_API_Finalize();
}
BENCHMARK(ListDisksWithRoomToSpare)
    ->Arg(128)
    ->Arg(4096)
    ->Arg(65535)
    ->ArgName("room")
    ->Unit(benchmark::kMicrosecond);

qxsim::Disk plainDisk(QX_U16 id) {
  qxsim::Disk d;
  d.id = id;
  d.sectors = 7814037168ull;
  return d;
}

// @disks disks and a RAID 5 over every 1000th group of four, as a scenario builds them.
void fill(qxsim::Storage& s, QX_U16 disks) {
  for (QX_U16 id = 0; id < disks; ++id) s.addDisk(plainDisk(id));
  for (QX_U16 first = 0; first + 4 <= disks && first / 1000 < 64; first = static_cast<QX_U16>(first + 1000)) {
    qxsim::VdSpec layout;
    layout.raidMode = 0x05;
    layout.disks = {first, static_cast<QX_U16>(first + 1), static_cast<QX_U16>(first + 2),
                    static_cast<QX_U16>(first + 3)};
    layout.memberSectors = 1000000;
    s.createVd(layout);
  }
}

void BuildInOneBatch(benchmark::State& state) {
  const auto disks = static_cast<QX_U16>(state.range(0));
  for (auto _ : state) {
    qxsim::Storage s;
    s.batch([&] { fill(s, disks); });
    benchmark::DoNotOptimize(s.view().diskIds().size());
  }
}
BENCHMARK(BuildInOneBatch)
    ->Arg(5000)
    ->Arg(10000)
    ->Arg(65535)
    ->ArgName("disks")
    ->Unit(benchmark::kMillisecond);

// Every change copied and checked on its own: what a batch saves.
void BuildOneChangeAtATime(benchmark::State& state) {
  const auto disks = static_cast<QX_U16>(state.range(0));
  for (auto _ : state) {
    qxsim::Storage s;
    fill(s, disks);
    benchmark::DoNotOptimize(s.view().diskIds().size());
  }
}
BENCHMARK(BuildOneChangeAtATime)
    ->Arg(1000)
    ->Arg(2000)
    ->Arg(4000)
    ->ArgName("disks")
    ->Unit(benchmark::kMillisecond);

// Every disk through QX_PD_GetHDInfo_Ext at 2 KiB pages (7 records each).
void ListDisksAtSmallPages(benchmark::State& state) {
  const auto disks = static_cast<QX_U16>(state.range(0));
  qxtest::EmulatedMachine m;
  qxsim::AdapterDescription d;
  d.maxHDExt = disks;
  d.maxBufferSize = 2;
  qxsim::Adapter& a = m.addAdapter(qxsim::NodeKind::Character, d);
  a.storage().batch([&] { fill(a.storage(), disks); });
  QX_API_Initialize();
  std::vector<QX_U8> buf;
  for (auto _ : state) {
    if (walk(&QX_PD_GetHDInfo_Ext, sizeof(HD_Info), 7, buf) != disks)
      state.SkipWithError("incomplete listing");
    state.PauseTiming();
    a.clearCommandLog();
    state.ResumeTiming();
  }
  QX_API_Finalize();
}
BENCHMARK(ListDisksAtSmallPages)
    ->Arg(1024)
    ->Arg(2048)
    ->Arg(4096)
    ->Arg(8192)
    ->Arg(65535)
    ->ArgName("disks")
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace storage_bench
