// One event fetch over arbitrary answers of the adapter, in both record forms.
//
// Input: a flag byte (bit 0: the adapter reports sense data, records 64
// bytes apart; else 32), then the answers to the fetch commands in order,
// each a status byte (kept when not a multiple of 8, else 0) and the 388
// bytes of EventRequest_V2 (cut answers are padded with zeros). Once the
// input is used up the adapter answers an empty batch.
// Checks: every command is F4 and fifteen zero bytes, 388 bytes from the
// adapter; a fetch sends at most a log's worth of commands (kEventDrainBatches)
// and goes on exactly while a batch claims more than 5 records; only records
// with a stamp above 30, a severity of 1 to 7 and another event than 0x2003B
// are stored, from the first min(Count, 6) of an answer with status 0, in
// order, fields as sent, sense length cut to 30 (none on 32-byte adapters);
// the write index moves by one per stored record; a reader gets the last 64
// of them back and counts the others as lost.
#include <qxapi/adapter.h>
#include <qxapi/driver.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "function/event/eventModule.h"
#include "function/shareMemory/shareMemory.h"
#include "support/fuzz_support.h"
#include "transfer/share/adapterData.h"

namespace {

struct Answer {
  QX_U8 status;
  EventRequest_V2 data;
};

// An adapter that answers the fetch from the input.
class ScriptedAdapter final : public qx::AdapterData {
 public:
  explicit ScriptedAdapter(bool sense) : AdapterData(0, nullptr) {
    const QX_U32 features = sense ? QX_ADV_EVENT_SENSE : 0;
    std::memcpy(reinterpret_cast<QX_U8*>(m_selfInfo.get()) + offsetof(Adapter_Info, AdvancedFeatures),
                &features, sizeof features);
  }
  QX_U8 process(const QX_U8* cdb, void* data, QX_U32 length, QX_U8 dataFlow) override {
    QX_FUZZ_CHECK(cdb[0] == 0xF4);
    for (int i = 1; i < 16; ++i) QX_FUZZ_CHECK(cdb[i] == 0);
    QX_FUZZ_CHECK(length == sizeof(EventRequest_V2) && dataFlow == QX_DATA_IN && data != nullptr);
    qxtest::fuzz::touch(data, length);
    ++commands;
    if (next >= answers.size()) {
      std::memset(data, 0, length);
      return 0;
    }
    const Answer& a = answers[next++];
    std::memcpy(data, &a.data, length);
    return a.status;
  }
  std::vector<Answer> answers;
  size_t next = 0;
  unsigned commands = 0;
};

class Module final : public qx::EventFunctionModule {
 public:
  Module() = default;
};

bool accepted(const DriverEvent& e) {
  return e.TimeStamp > 30 && e.Severity >= 1 && e.Severity <= 7 && e.EventID != 0x2003B;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qxtest::fuzz::platform();
  qxtest::fuzz::Reader in(data, size);
  const bool sense = in.u8() & 1;
  ScriptedAdapter adapter(sense);
  while (in.left() > 0) {
    Answer a;
    const QX_U8 status = in.u8();
    a.status = status % 8 == 0 ? 0 : status;
    auto* bytes = reinterpret_cast<QX_U8*>(&a.data);
    for (size_t i = 0; i < sizeof a.data; ++i) bytes[i] = in.u8();
    adapter.answers.push_back(a);
  }

  // What the fetch must store, batch by batch.
  const size_t stride = sense ? sizeof(DriverEvent_V2) : sizeof(DriverEvent);
  std::vector<DriverEvent_V2> expected;
  unsigned expectedCommands = 0;
  for (size_t b = 0; b < qx::kEventDrainBatches; ++b) {
    ++expectedCommands;
    if (b >= adapter.answers.size()) break;
    const Answer& a = adapter.answers[b];
    if (a.status != 0) break;
    const QX_U8 count = std::min<QX_U8>(a.data.Count, 6);
    for (QX_U8 i = 0; i < count; ++i) {
      DriverEvent_V2 r;
      std::memset(&r, 0, sizeof r);
      std::memcpy(&r, a.data.Events + i * stride, stride);
      if (!accepted(r.Event)) continue;
      if (!sense) r.SenseDataLength = 0;
      r.SenseDataLength = std::min<QX_U8>(r.SenseDataLength, 30);
      expected.push_back(r);
    }
    if (a.data.Count <= 5) break;
  }

  Module module;
  module.m_adapter = &adapter;
  module.m_eventCache = qx::MemoryFunctionClass("eventCache0", sizeof(qx::EventCacheBlock));
  QX_FUZZ_CHECK(module.m_eventCache != nullptr);
  auto* block = static_cast<qx::EventCacheBlock*>(module.m_eventCache->getMemory());
  QX_FUZZ_CHECK(block != nullptr);
  std::memset(block, 0, sizeof *block);
  module.m_running = true;
  qx::readEvent(&module);

  QX_FUZZ_CHECK(adapter.commands == expectedCommands);
  QX_FUZZ_CHECK(adapter.commands <= qx::kEventDrainBatches);
  QX_U16 index;
  std::memcpy(&index, &block->iEventIndex, sizeof index);
  QX_FUZZ_CHECK(index == expected.size() % qx::kEventCacheEntries);
  // A ring that wrapped keeps only the last records; those are checked when it did not.
  if (expected.size() < qx::kEventCacheEntries) {
    for (size_t k = 0; k < expected.size(); ++k) {
      DriverEvent_V2 got;
      std::memcpy(&got, &block->EventData[k], sizeof got);
      const DriverEvent_V2& want = expected[k];
      QX_FUZZ_CHECK(got.Event.TimeStamp == want.Event.TimeStamp &&
                    got.Event.SequenceNo == want.Event.SequenceNo);
      QX_FUZZ_CHECK(got.Event.EventID == want.Event.EventID && got.Event.Severity == want.Event.Severity);
      QX_FUZZ_CHECK(got.Event.DeviceID == want.Event.DeviceID && got.Event.AdapterID == 0);
      QX_FUZZ_CHECK(std::memcmp(got.Event.Params, want.Event.Params, sizeof got.Event.Params) == 0);
      QX_FUZZ_CHECK(got.SenseDataLength == want.SenseDataLength && got.accurated == 0);
      QX_FUZZ_CHECK(std::memcmp(got.SenseData, want.SenseData, want.SenseDataLength) == 0);
      for (size_t i = want.SenseDataLength; i < sizeof got.SenseData; ++i)
        QX_FUZZ_CHECK(got.SenseData[i] == 0);
    }
    for (size_t k = expected.size(); k < qx::kEventCacheEntries; ++k) {
      QX_U32 stamp;
      std::memcpy(&stamp, &block->EventData[k].Event.TimeStamp, sizeof stamp);
      QX_FUZZ_CHECK(stamp == 0);
    }
  }
  const size_t kept = std::min<size_t>(expected.size(), qx::kEventCacheEntries);
  Event events[qx::kEventCacheEntries];
  QX_U8 n = 0;
  QX_FUZZ_CHECK(module.getEvent(qx::kEventCacheEntries, &n, events) == 0);
  QX_FUZZ_CHECK(n == kept);
  QX_FUZZ_CHECK(module.m_lostEvents == expected.size() - kept);
  for (size_t k = 0; k < n; ++k) {
    const DriverEvent_V2& want = expected[expected.size() - kept + k];
    QX_FUZZ_CHECK(events[k].Class == want.Event.EventID >> 16 &&
                  events[k].Code == (want.Event.EventID & 0xFFFF));
    QX_FUZZ_CHECK(events[k].SequenceNo == want.Event.SequenceNo && events[k].Severity == want.Event.Severity);
    QX_FUZZ_CHECK(events[k].SenseDataLength == want.SenseDataLength);
  }
  module.m_running = false;
  module.m_eventCache.reset();
  return 0;
}
