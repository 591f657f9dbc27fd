// Five representative management commands, each sent
//  - through the library: adapter object, adapter lock, device handle,
//    platform ioctl, driver front end, firmware;
//  - straight to the emulated driver with a ready-made pass-through record;
//  - straight to the emulated firmware.
// The ratio of the first to the second is the library's own cost per call
// (bench/command_ratio.sh). The emulator keeps only its newest log entries,
// so every path pays the same bounded logging cost instead of a log that
// grows through the timed loop.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstring>
#include <vector>

#include <qxapi/adapter.h>
#include <qxapi/api.h>
#include <qxapi/driver.h>
#include <qxapi/event.h>
#include <qxapi/pd.h>
#include <qxapi/vd.h>

#include "machines.h"
#include "transfer/share/adapterData.h"
#include "transfer/share/adapterManagement.h"

namespace command_bench {
namespace {

constexpr size_t kLogEntries = 16;
constexpr unsigned kDisks = 32;
constexpr QX_U8 kPaged = 1;  // CDB byte 15: the buffer begins with a request header

struct BenchCommand {
  const char* name;
  QX_U8 cdb[16];
  std::vector<QX_U8> buffer;
  QX_U8 direction;
};

std::vector<QX_U8> request(QX_U8 type, QX_U16 startOrId, QX_U16 count, size_t recordSize) {
  std::vector<QX_U8> buffer(sizeof(RequestHeader) + recordSize * count, 0);
  RequestHeader h{};
  h.requestType = type;
  h.startingIndexOrId = startOrId;
  h.numRequested = count;
  std::memcpy(buffer.data(), &h, sizeof h);
  return buffer;
}

// The adapter information, a page of the disk list, the VD list, one disk's settings by ID, the event
// fetch.
BenchCommand command(int which) {
  switch (which) {
    case 0:
      return {"adapter information",
              {QX_CDB_ADAPTER, 0x01},
              std::vector<QX_U8>(sizeof(Adapter_Info)),
              QX_DATA_IN};
    case 1:
      return {"disk list page",
              {QX_CDB_PD, 0x09, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, kPaged},
              request(QX_REQUEST_LIST, 0, kDisks, sizeof(HD_Info)),
              QX_DATA_BOTH};
    case 2:
      return {"VD list",
              {QX_CDB_LOGICAL, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, kPaged},
              request(QX_REQUEST_LIST, 0, 8, sizeof(LD_Info)),
              QX_DATA_BOTH};
    case 3:
      return {"disk settings by ID",
              {QX_CDB_PD, 0x03, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, kPaged},
              request(QX_REQUEST_BY_ID, 5, 1, sizeof(HD_CONFIG)),
              QX_DATA_BOTH};
    default:
      return {"event fetch", {QX_CDB_EVENT}, std::vector<QX_U8>(sizeof(EventRequest_V2)), QX_DATA_IN};
  }
}

qxsim::Adapter& benchAdapter(qxtest::EmulatedMachine& m) {
  qxsim::Adapter& a = qxbench::scaledAdapter(m, kDisks);
  a.setCommandLogLimit(kLogEntries);
  return a;
}

void ThroughLibrary(benchmark::State& state) {
  qxtest::EmulatedMachine m;
  benchAdapter(m);
  QX_API_Initialize();
  qx::AdapterData* adapter = qx::currentAdapterManagement()->getAdapter(0);
  BenchCommand c = command(static_cast<int>(state.range(0)));
  state.SetLabel(c.name);
  for (auto _ : state) {
    if (adapter->process(c.cdb, c.buffer.data(), static_cast<QX_U32>(c.buffer.size()), c.direction) != 0)
      state.SkipWithError("command failed");
    benchmark::DoNotOptimize(c.buffer.data());
  }
  QX_API_Finalize();
}
BENCHMARK(ThroughLibrary)->DenseRange(0, 4);

void StraightToDriver(benchmark::State& state) {
  qxtest::EmulatedMachine m;
  qxsim::Adapter& a = benchAdapter(m);
  qxsim::Machine& machine = m.machine();
  int handle = machine.open(a.node().device(), a.node().path());
  BenchCommand c = command(static_cast<int>(state.range(0)));
  state.SetLabel(c.name);
  for (auto _ : state) {
    SCSI_PASS_THROUGH_DIRECT_WITH_BUFFER record;
    std::memset(&record, 0, sizeof record);
    record.sptd.Length = sizeof(SCSI_PASS_THROUGH_DIRECT);
    record.sptd.TargetId = static_cast<QX_U8>(a.virtualDeviceId());
    record.sptd.CdbLength = 16;
    record.sptd.SenseInfoLength = QX_SENSE_LENGTH;
    record.sptd.DataIn = c.direction;
    record.sptd.DataTransferLength = static_cast<QX_U32>(c.buffer.size());
    record.sptd.TimeOutValue = 10;
    record.sptd.DataBuffer = c.buffer.data();
    record.sptd.SenseInfoOffset = offsetof(SCSI_PASS_THROUGH_DIRECT_WITH_BUFFER, Sense_Buffer);
    std::memcpy(record.sptd.Cdb, c.cdb, sizeof c.cdb);
    if (machine.ioctl(handle, QX_IOCTL_CHAR_COMMAND, &record) != 0 || record.Sense_Buffer[0] != 0)
      state.SkipWithError("command failed");
    benchmark::DoNotOptimize(c.buffer.data());
  }
  machine.close(handle);
}
BENCHMARK(StraightToDriver)->DenseRange(0, 4);

void StraightToFirmware(benchmark::State& state) {
  qxtest::EmulatedMachine m;
  qxsim::Adapter& a = benchAdapter(m);
  BenchCommand c = command(static_cast<int>(state.range(0)));
  state.SetLabel(c.name);
  for (auto _ : state) {
    if (a.run(c.cdb, c.buffer.data(), static_cast<uint32_t>(c.buffer.size()), c.direction,
              qxsim::NodeKind::Character, static_cast<int>(a.virtualDeviceId())) != 0)
      state.SkipWithError("command failed");
    benchmark::DoNotOptimize(c.buffer.data());
  }
}
BENCHMARK(StraightToFirmware)->DenseRange(0, 4);

}  // namespace
}  // namespace command_bench
