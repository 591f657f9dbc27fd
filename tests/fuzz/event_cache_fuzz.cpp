// Reads of an arbitrary event ring, as another process may have left it.
//
// Input: the 4100 bytes of the block "eventCache0" (shorter inputs are padded
// with zeros). A module joins the ring and reads it to the end.
// Checks: no memory error; a read returns at most what was asked, never an
// entry with stamp 0 and never more than 30 sense bytes; the adapter number
// is the module's; the ring's index ends inside the ring; the whole ring is
// read within 64 events, after which nothing more comes.
#include <cstdint>
#include <cstring>
#include <functional>
#include <thread>

#include "function/event/eventModule.h"
#include "function/shareMemory/shareMemory.h"
#include "function/thread/thread.h"
#include "support/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qxtest::fuzz::platform();
  static const bool noWorkers = [] {
    qx::setThreadStarter([](std::thread&, std::function<void()>) { return false; });
    return true;
  }();
  (void)noWorkers;
  auto keeper = qx::MemoryFunctionClass("eventCache0", sizeof(qx::EventCacheBlock));
  QX_FUZZ_CHECK(keeper != nullptr);
  auto* block = static_cast<qx::EventCacheBlock*>(keeper->getMemory());
  std::memset(block, 0, sizeof *block);
  std::memcpy(block, data, size < sizeof *block ? size : sizeof *block);
  auto module = qx::EventFunctionModuleClassByID(0);
  QX_FUZZ_CHECK(module != nullptr);
  size_t total = 0;
  for (int round = 0; round < 10; ++round) {
    Event events[8];
    QX_U8 n = 0xEE;
    QX_FUZZ_CHECK(module->getEvent(8, &n, events) == 0);
    QX_FUZZ_CHECK(n <= 8);
    for (QX_U8 i = 0; i < n; ++i) {
      QX_FUZZ_CHECK(events[i].TimeStamp != 0);
      QX_FUZZ_CHECK(events[i].SenseDataLength <= 30);
      QX_FUZZ_CHECK(events[i].AdapterID == 0);
    }
    total += n;
  }
  QX_FUZZ_CHECK(total <= 64);
  QX_U16 index;
  std::memcpy(&index, &block->iEventIndex, sizeof index);
  QX_FUZZ_CHECK(index < 64);
  QX_FUZZ_CHECK(module->m_posReadEvent == index);
  module.reset();
  return 0;
}
