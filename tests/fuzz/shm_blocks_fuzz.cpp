// Every shared block the library reads back, as another process may have
// left it: the device maps (pdList, vdList), the disk-settings table
// (diskPatrolCache) with a patrol pass over it, the VD status summary
// (vdStatus), a worker's status (Thread...) and the rescan counters
// (SCMem...), on the library of the scripted machine (support/
// scripted_machine.h), whose commands answer from what the block leaves of
// the input.
//
// Input: the block (u8: 0 pdList, 1 vdList, 2 diskPatrolCache, 3 vdStatus,
// 4 a worker's status, 5 rescan counters), a parameter byte (the reader's
// room, a disk ID), the block's bytes (a text, cut to the block and padded
// with zeros), then the answers of the script.
// Checks: no memory error; the maps copied out are at most the room and the
// block's capacity, their paths ended; the settings file the patrol and the
// module's end write has section names of the safe characters only; the VD
// summary's count a reader walks is at most 128; a worker's holder count is
// what it was once the worker closed (workers start no thread here); a rescan
// listener (a thread of its own) rescans at most once per pass and never
// after it closed.
#include <qxapi/event.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "function/Notify/notify.h"
#include "function/configFile/configFile.h"
#include "function/deviceMap/deviceMap.h"
#include "function/event/vdStatus.h"
#include "function/setting/diskSetting.h"
#include "function/shareMemory/shareMemory.h"
#include "function/thread/thread.h"
#include "support/scripted_machine.h"
#include "transfer/share/adapterData.h"
#include "transfer/share/adapterManagement.h"

namespace {

using qxtest::fuzz::ScriptedMachine;

// Lays @bytes over the block @name of @size bytes and keeps a holder of it.
std::unique_ptr<qx::QX_Share_Memory> lay(const char* name, QX_U16 size, const std::string& bytes) {
  auto holder = qx::MemoryFunctionClass(name, size);
  QX_FUZZ_CHECK(holder != nullptr);
  auto* block = static_cast<QX_U8*>(holder->getMemory());
  std::memset(block, 0, size);
  std::memcpy(block, bytes.data(), std::min<size_t>(bytes.size(), size));
  return holder;
}

void maps(qx::DeviceList& list, const std::string& bytes, QX_U8 room) {
  auto* block = static_cast<QX_U8*>(list.getList());
  QX_FUZZ_CHECK(block != nullptr);
  const size_t size = qx::kDeviceMapCountSize + size_t{list.capacity()} * sizeof(qx::DeviceMap);
  std::memset(block, 0, size);
  std::memcpy(block, bytes.data(), std::min(bytes.size(), size));
  std::vector<qx::DeviceMap> out(room);
  const int n = list.copyOut(room ? out.data() : nullptr, room);
  QX_FUZZ_CHECK(n >= 0 && n <= room && n <= list.capacity());
  for (int i = 0; i < n; ++i) QX_FUZZ_CHECK(out[i].magic[sizeof out[i].magic - 1] == '\0');
}

bool safeSectionName(const std::string& line) {
  for (char c : line) {
    const bool safe = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '.' || c == '_' || c == '-' || c == '%' || c == '[' || c == ']';
    if (!safe) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ScriptedMachine& m = ScriptedMachine::instance();
  // The workers' threads would race the harness over the blocks: none are started.
  static const bool noWorkers = [] {
    qx::setThreadStarter([](std::thread&, std::function<void()>) { return false; });
    return true;
  }();
  (void)noWorkers;
  qxtest::fuzz::Reader in(data, size);
  const unsigned kind = in.u8() % 6;
  const uint8_t parameter = in.u8();
  const std::string bytes = in.text();
  qx::AdapterData* adapter = qx::currentAdapterManagement()->getAdapter(m.pagedAdapter());
  auto script = m.script(in);

  switch (kind) {
    case 0: {
      qx::PDList list(adapter->m_devIndex);
      maps(list, bytes, parameter);
      break;
    }
    case 1: {
      qx::VDList list(adapter->m_devIndex);
      maps(list, bytes, parameter);
      break;
    }
    case 2: {
      const std::string settings = qx::ConfigFile::kFileName;
      {
        qx::PDSettingFunctionModule module(adapter);
        if (!module.m_shareMemory) break;
        auto* table = static_cast<QX_U8*>(module.m_shareMemory->getMemory());
        const size_t tableSize = size_t{module.m_size} * sizeof(qx::Disk_Setting);
        std::memset(table, 0, tableSize);
        std::memcpy(table, bytes.data(), std::min(bytes.size(), tableSize));
        qx::DiskStatusPatrol(&module);
        module.newDiskSetting(parameter);
        module.removeDiskSetting(static_cast<QX_U16>(parameter + 1));
        module.changeDiskSetting(parameter, 1, 2);
        QX_FUZZ_CHECK(module.entries().size() == module.m_size);
      }
      // Section names come from the disks' serial numbers: only the safe characters reach the file.
      std::ifstream file(m.platform().realPath(settings));
      for (std::string line; std::getline(file, line);)
        if (line.rfind("[PD-", 0) == 0) QX_FUZZ_CHECK(safeSectionName(line));
      break;
    }
    case 3: {
      const std::string name = "vdStatus" + std::to_string(adapter->m_devIndex);
      auto holder = lay(name.c_str(), sizeof(qx::VDStaff), bytes);
      Adapter_Staff staff;
      QX_FUZZ_CHECK(qx::VDStatusFunctionModule_GetStaff(adapter, &staff) == 0);
      QX_FUZZ_CHECK(qx::VDStaffCount(staff) <= qx::kVDStaffEntries);
      break;
    }
    case 4: {
      auto holder = lay("ThreadfuzzWorker", sizeof(qx::QX_Thread_Status), bytes);
      qx::QX_Thread_Status before;
      std::memcpy(&before, holder->getMemory(), sizeof before);
      auto worker = qx::APIThreadClass(
          "fuzzWorker", parameter, [](void*) {}, nullptr);
      QX_FUZZ_CHECK(worker != nullptr);
      (void)worker->exist();
      worker->close();
      worker.reset();
      qx::QX_Thread_Status after;
      std::memcpy(&after, holder->getMemory(), sizeof after);
      QX_FUZZ_CHECK(after.m_total_instance == before.m_total_instance);
      break;
    }
    default: {
      auto holder = lay("SCMemFuzzPlug", 4, bytes);
      std::atomic<unsigned> rescans{0};
      auto notifier = qx::CreateReScanNotify("FuzzPlug", [&] {
        ++rescans;
        return QX_U8{0};
      });
      QX_FUZZ_CHECK(notifier != nullptr);
      notifier->enable();
      notifier->waitForPasses(2);
      notifier->close();
      const unsigned done = rescans.load();
      QX_FUZZ_CHECK(done <= 3);
      notifier.reset();
      QX_FUZZ_CHECK(rescans.load() == done);
      break;
    }
  }
  return 0;
}
