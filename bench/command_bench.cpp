// One management command (the adapter information read, F0 01) sent
//  - through the library: adapter object, adapter lock, device handle,
//    platform ioctl, driver front end, firmware;
//  - straight to the emulated driver with a ready-made pass-through record;
//  - straight to the emulated firmware.
// The ratio of the first to the others is the library's own cost per call.
// The emulator keeps only its newest log entries, so every path pays the same
// bounded logging cost instead of a log that grows through the timed loop.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstring>

#include <qxapi/api.h>
#include <qxapi/driver.h>

#include "support/emulated_machine.h"
#include "transfer/share/adapterData.h"
#include "transfer/share/adapterManagement.h"

namespace {

const QX_U8 kCdb[16] = {QX_CDB_ADAPTER, 0x01};
constexpr size_t kLogEntries = 16;

qxsim::Adapter& benchAdapter(qxtest::EmulatedMachine& m) {
  qxsim::Adapter& a = m.addAdapter(qxsim::NodeKind::Character);
  a.setCommandLogLimit(kLogEntries);
  return a;
}

void ThroughLibrary(benchmark::State& state) {
  qxtest::EmulatedMachine m;
  benchAdapter(m);
  QX_API_Initialize();
  qx::AdapterData* adapter = qx::currentAdapterManagement()->getAdapter(0);
  Adapter_Info info;
  for (auto _ : state) {
    if (adapter->process(kCdb, &info, sizeof info, QX_DATA_IN) != 0) state.SkipWithError("command failed");
    benchmark::DoNotOptimize(info);
  }
  QX_API_Finalize();
}
BENCHMARK(ThroughLibrary);

void StraightToDriver(benchmark::State& state) {
  qxtest::EmulatedMachine m;
  qxsim::Adapter& a = benchAdapter(m);
  qxsim::Machine& machine = m.machine();
  int handle = machine.open(a.node().device(), a.node().path());
  Adapter_Info info;
  for (auto _ : state) {
    SCSI_PASS_THROUGH_DIRECT_WITH_BUFFER record;
    std::memset(&record, 0, sizeof record);
    record.sptd.Length = sizeof(SCSI_PASS_THROUGH_DIRECT);
    record.sptd.TargetId = static_cast<QX_U8>(a.virtualDeviceId());
    record.sptd.CdbLength = 16;
    record.sptd.SenseInfoLength = QX_SENSE_LENGTH;
    record.sptd.DataIn = QX_DATA_IN;
    record.sptd.DataTransferLength = sizeof info;
    record.sptd.TimeOutValue = 10;
    record.sptd.DataBuffer = &info;
    record.sptd.SenseInfoOffset = offsetof(SCSI_PASS_THROUGH_DIRECT_WITH_BUFFER, Sense_Buffer);
    std::memcpy(record.sptd.Cdb, kCdb, sizeof kCdb);
    if (machine.ioctl(handle, QX_IOCTL_CHAR_COMMAND, &record) != 0 || record.Sense_Buffer[0] != 0)
      state.SkipWithError("command failed");
    benchmark::DoNotOptimize(info);
  }
  machine.close(handle);
}
BENCHMARK(StraightToDriver);

void StraightToFirmware(benchmark::State& state) {
  qxtest::EmulatedMachine m;
  qxsim::Adapter& a = benchAdapter(m);
  Adapter_Info info;
  for (auto _ : state) {
    if (a.run(kCdb, &info, sizeof info, QX_DATA_IN, qxsim::NodeKind::Character,
              static_cast<int>(a.virtualDeviceId())) != 0)
      state.SkipWithError("command failed");
    benchmark::DoNotOptimize(info);
  }
}
BENCHMARK(StraightToFirmware);

}  // namespace

BENCHMARK_MAIN();
