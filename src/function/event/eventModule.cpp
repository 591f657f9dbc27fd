#include "function/event/eventModule.h"

#include <qxapi/adapter.h>
#include <qxapi/driver.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "transfer/share/adapterData.h"
#include "transfer/share/adapterManagement.h"

namespace qx {

namespace {
constexpr QX_U16 kEventCacheSize = sizeof(EventCacheBlock);
constexpr QX_U16 kWorkerPeriodSeconds = 5;
constexpr QX_U32 kSpareUsedEvent = 0x2003B;

EventCacheBlock* blockOf(QX_Share_Memory* holder) {
  return holder ? static_cast<EventCacheBlock*>(holder->getMemory()) : nullptr;
}

// Without adapter information the result is 0, so callers treat each optional feature as absent.
QX_U32 advancedFeatures(AdapterData* adapter) {
  if (!adapter || !adapter->m_selfInfo) return 0;
  QX_U32 v;
  std::memcpy(
      &v,
      reinterpret_cast<const QX_U8*>(adapter->m_selfInfo.get()) + offsetof(Adapter_Info, AdvancedFeatures),
      sizeof v);
  return v;
}

// A ring index outside the ring is a damaged block: it starts over at 0.
QX_U16 ringIndex(QX_U16 index) { return index < kEventCacheEntries ? index : 0; }

QX_U16 nextIndex(QX_U16 index) { return static_cast<QX_U16>((index + 1) % kEventCacheEntries); }

// A time stamp of 30 or less is refused. Stored entries therefore never carry 0, which getEvent
// takes as the sign of an unwritten entry.
bool accepted(const DriverEvent& e) {
  return e.TimeStamp > 30 && e.Severity >= 1 && e.Severity <= 7 && e.EventID != kSpareUsedEvent;
}

// copyEvent: one accepted record into the entry at iEventIndex, which then moves on.
void copyEvent(EventCacheBlock* block, const QX_U8* record, bool withSense) {
  QX_U16 index;
  std::memcpy(&index, &block->iEventIndex, sizeof index);
  index = ringIndex(index);
  QX_U8* entry = reinterpret_cast<QX_U8*>(&block->EventData[index]);
  DriverEvent in;
  std::memcpy(&in, record, sizeof in);
  DriverEvent out;
  std::memcpy(&out, entry, sizeof out);
  out.TimeStamp = in.TimeStamp;
  out.SequenceNo = in.SequenceNo;
  out.EventID = in.EventID;
  out.Severity = in.Severity;
  out.DeviceID = in.DeviceID;
  std::memcpy(out.Params, in.Params, sizeof out.Params);
  std::memcpy(entry, &out, sizeof out);
  if (withSense) {
    QX_U8 length = record[offsetof(DriverEvent_V2, SenseDataLength)];
    if (length > kEventSenseMax) length = kEventSenseMax;
    entry[offsetof(DriverEvent_V2, SenseDataLength)] = length;
    std::memcpy(entry + offsetof(DriverEvent_V2, SenseData), record + offsetof(DriverEvent_V2, SenseData),
                length);
  }
  index = nextIndex(index);
  std::memcpy(&block->iEventIndex, &index, sizeof index);
  if (index == 0) ++block->m_laps;
}

// Entries the ring has had written, as its laps count them (mod kEventCountSpan).
QX_U32 writtenCount(const EventCacheBlock* block, QX_U16 write) {
  return (QX_U32{block->m_laps} * kEventCacheEntries + write) % kEventCountSpan;
}

// Where a process that joins an existing ring starts reading.
QX_U16 joinPosition(const EventCacheBlock* block) {
  auto sequenceOf = [block](QX_U16 i) {
    QX_U32 s;
    std::memcpy(&s, reinterpret_cast<const QX_U8*>(&block->EventData[i]) + offsetof(DriverEvent, SequenceNo),
                sizeof s);
    return s;
  };
  const QX_U32 first = sequenceOf(0);
  QX_U16 position = kEventCacheEntries - 1;
  // Looks for the first sequence number lower than entry 0's, where the newest event meets the
  // oldest. If entries 0 to 5 hold 65 to 70 and entry 6 holds 7, the result is 6.
  for (QX_U16 i = 1; i < kEventCacheEntries - 1; ++i) {
    if (sequenceOf(i) < first) {
      position = i;
      break;
    }
  }
  // A sequence number of 0 at the drop means the rest of the ring was not written yet, so reading
  // starts at entry 0.
  if (position == kEventCacheEntries - 1 || sequenceOf(position) == 0) return 0;
  return position;
}

// The default module: no cache, no fetch, every read refused.
class DefaultEventModule final : public EventFunctionModule {
 public:
  // Neither the count nor the event buffer is written.
  QX_U8 getEvent(QX_U8, QX_PU8, Event*) override { return 1; }
  bool immediately() override { return false; }
};

DefaultEventModule& defaultModule() {
  static DefaultEventModule module;
  return module;
}

std::mutex& registryMutex() {
  static std::mutex m;
  return m;
}
// Owns the modules; guarded by registryMutex.
std::unique_ptr<EventFunctionModule> g_slots[kEventSlots];
}  // namespace

EventFunctionModule::~EventFunctionModule() {
  // readEvent tests this flag under the cache lock and stores nothing more once it sees false.
  m_running = false;
  // The worker ends before the cache it fills goes.
  if (m_eventThread) m_eventThread->close();
  m_eventThread.reset();
  m_eventCache.reset();
}

QX_U8 EventFunctionModule::getEvent(QX_U8 reqCount, QX_PU8 returnCount, Event* pEvent) {
  EventCacheBlock* block = blockOf(m_eventCache.get());
  ScopedMemoryLock lock(m_eventCache.get());
  if (!block || !returnCount || !pEvent) return 0;
  QX_U16 write;
  std::memcpy(&write, &block->iEventIndex, sizeof write);
  if (write >= kEventCacheEntries) {
    write = 0;
    std::memcpy(&block->iEventIndex, &write, sizeof write);
  }
  m_posReadEvent = ringIndex(m_posReadEvent);
  // How far behind the writers this reader is. More than the ring: the ring went round it and it
  // starts again at the oldest entry, counting the events it lost. Ahead of them: writers that count
  // no laps (or a damaged block), so the ring is read up to its write index as before.
  const QX_U32 written = writtenCount(block, write);
  QX_U32 unread = (written + kEventCountSpan - m_readCount % kEventCountSpan) % kEventCountSpan;
  if (unread > kEventCountSpan / 2) {
    unread = (write + kEventCacheEntries - m_posReadEvent) % kEventCacheEntries;
    m_readCount = (written + kEventCountSpan - unread) % kEventCountSpan;
  } else if (unread > kEventCacheEntries) {
    m_lostEvents += unread - kEventCacheEntries;
    unread = kEventCacheEntries;
    m_posReadEvent = write;
    m_readCount = (written + kEventCountSpan - unread) % kEventCountSpan;
  }
  QX_U8 count = 0;
  for (; reqCount > 0 && unread > 0; --unread) {
    DriverEvent_V2 entry;
    std::memcpy(&entry, &block->EventData[m_posReadEvent], sizeof entry);
    m_posReadEvent = nextIndex(m_posReadEvent);
    m_readCount = (m_readCount + 1) % kEventCountSpan;
    if (entry.Event.TimeStamp == 0) continue;
    Event& out = pEvent[count];
    out.Class = static_cast<QX_U16>(entry.Event.EventID >> 16);
    out.Code = static_cast<QX_U16>(entry.Event.EventID & 0xFFFF);
    out.TimeStamp = entry.Event.TimeStamp;
    out.DeviceID = entry.Event.DeviceID;
    out.Severity = entry.Event.Severity;
    out.AdapterID = block->m_AdapterNum;
    out.SequenceNo = entry.Event.SequenceNo;
    std::memcpy(out.Params, entry.Event.Params, sizeof out.Params);
    // A damaged entry never sends the copy past the field.
    const QX_U8 length = entry.SenseDataLength > kEventSenseMax ? kEventSenseMax : entry.SenseDataLength;
    out.SenseDataLength = length;
    if (length > 0) {
      std::memset(out.SenseData, 0, sizeof out.SenseData);
      std::memcpy(out.SenseData, entry.SenseData, length);
    }
    ++count;
    --reqCount;
  }
  *returnCount = count;
  return 0;
}

// Fetches in the calling thread and reports true even if the adapter refused the command or had no
// events.
bool EventFunctionModule::immediately() {
  readEvent(this);
  return true;
}

QX_U8 inner_getEventFromDriver(AdapterData* adapter, EventRequest_V2* request) {
  QX_U8 cdb[16] = {QX_CDB_EVENT};
  return adapter->process(cdb, request, sizeof *request, QX_DATA_IN);
}

size_t fetchEvents(EventFunctionModule* module) {
  EventCacheBlock* block = blockOf(module->m_eventCache.get());
  if (!block) return 0;
  const bool withSense = (advancedFeatures(module->m_adapter) & QX_ADV_EVENT_SENSE) != 0;
  const size_t stride = withSense ? sizeof(DriverEvent_V2) : sizeof(DriverEvent);
  EventRequest_V2& request = module->m_eventDriverData;
  size_t stored = 0;
  // The lock is given back between runs of batches, so readers read while a long log drains; an adapter
  // that keeps sending full batches is drained no further than a log's worth.
  for (unsigned batch = 0; batch < kEventDrainBatches;) {
    ScopedMemoryLock lock(module->m_eventCache.get());
    if (!module->m_running) return stored;
    for (unsigned run = 0; run < kEventFetchBatches; ++run, ++batch) {
      std::memset(&request, 0, sizeof request);
      const QX_U8 status = inner_getEventFromDriver(module->m_adapter, &request);
      if (status != 0) return stored;
      const QX_U8 count = request.Count < kEventBatchMax ? request.Count : kEventBatchMax;
      for (QX_U8 i = 0; i < count; ++i) {
        const QX_U8* record = request.Events + i * stride;
        DriverEvent e;
        std::memcpy(&e, record, sizeof e);
        if (!accepted(e)) continue;
        copyEvent(block, record, withSense);
        ++stored;
        fireTrigger(module, e);
      }
      if (request.Count <= 5) return stored;
    }
  }
  return stored;
}

void readEvent(void* param) { fetchEvents(static_cast<EventFunctionModule*>(param)); }

unsigned pacedReadEvent(void* param) {
  auto* module = static_cast<EventFunctionModule*>(param);
  const unsigned period = kWorkerPeriodSeconds * 1000u;
  const size_t stored = fetchEvents(module);
  unsigned& wait = module->m_waitMs;
  if (stored > kEventsPerFetch) {
    // Coming faster than a quarter ring a wait: wait as long as a quarter ring takes to come.
    const unsigned last = wait > 0 ? wait : period;
    wait = static_cast<unsigned>(std::max<size_t>(1, last * kEventsPerFetch / stored));
  } else if (stored > 0) {
    wait = std::min(wait > 0 ? wait : kEventHurryMs, kEventHurryMs);
  } else if (wait > 0) {
    wait = wait >= period / 2 ? 0 : wait * 2;
  }
  return wait;
}

DiskSettingTriggers& diskSettingTriggers() {
  static DiskSettingTriggers triggers;
  return triggers;
}

void fireTrigger(EventFunctionModule* module, const DriverEvent& event) {
  // Adapters that keep their own settings need nothing from the host.
  if (advancedFeatures(module->m_adapter) & QX_ADV_OWN_SETTINGS) return;
  const DiskSettingTriggers& t = diskSettingTriggers();
  switch (event.EventID) {
    case 0x20001:
    case 0x20007:
      // Calling an empty std::function throws, so each action is tested before it is used.
      if (t.newDiskSetting) t.newDiskSetting(module->m_adapter, event.DeviceID);
      break;
    case 0x20000:
    case 0x20002:
    case 0x20008:
      if (t.removeDiskSetting) t.removeDiskSetting(module->m_adapter, event.DeviceID);
      break;
    default:
      break;
  }
}

std::unique_ptr<EventFunctionModule> EventFunctionModuleClassByID(QX_U8 adapterID) {
  std::unique_ptr<EventFunctionModule> module(new (std::nothrow) EventFunctionModule());
  if (!module) return nullptr;
  std::snprintf(module->m_strEventMemoryName, sizeof module->m_strEventMemoryName, "eventCache%d", adapterID);
  std::snprintf(module->m_strEventThreadName, sizeof module->m_strEventThreadName, "eventThread%d",
                adapterID);
  AdapterManagement* am = currentAdapterManagement();
  module->m_adapter = am ? am->getAdapter(adapterID) : AdapterDefaultDataClass();
  if (!module->m_adapter) module->m_adapter = AdapterDefaultDataClass();
  module->m_eventCache = MemoryFunctionClass(module->m_strEventMemoryName, kEventCacheSize);
  if (!module->m_eventCache) return nullptr;
  if (EventCacheBlock* block = blockOf(module->m_eventCache.get())) {
    ScopedMemoryLock lock(module->m_eventCache.get());
    block->m_AdapterNum = adapterID;
    module->m_posReadEvent = module->m_eventCache->m_IsNew ? 0 : joinPosition(block);
    // What lies between the start and the write index is unread.
    QX_U16 write;
    std::memcpy(&write, &block->iEventIndex, sizeof write);
    write = ringIndex(write);
    const QX_U32 unread = (write + kEventCacheEntries - module->m_posReadEvent) % kEventCacheEntries;
    module->m_readCount = (writtenCount(block, write) + kEventCountSpan - unread) % kEventCountSpan;
  }
  module->m_running = true;
  // The worker starts in a hurry and slows down to its period while no event comes.
  module->m_waitMs = kEventHurryMs;
  module->immediately();
  module->m_eventThread =
      APIThreadClass(module->m_strEventThreadName, kWorkerPeriodSeconds, pacedReadEvent, module.get());
  return module;
}

void EventManagement_Init() {
  std::lock_guard lock(registryMutex());
  for (auto& slot : g_slots) slot.reset();
}

// The mutex stays held while a module is built, so two threads cannot build the same slot twice.
// The registry keeps ownership: the pointer is good until the slot is reset.
EventFunctionModule* EventManagement_getEvent(QX_U8 index) {
  if (index >= kEventSlots) return &defaultModule();
  std::lock_guard lock(registryMutex());
  std::unique_ptr<EventFunctionModule>& slot = g_slots[index];
  // A failed creation leaves the slot empty, and the next call tries again.
  if (!slot || !slot->m_running) slot = EventFunctionModuleClassByID(index);
  return slot ? slot.get() : &defaultModule();
}

// Each reset runs the module's destructor, which closes its worker; a later
// EventManagement_getEvent builds a new module.
void EventManagement_destructor() {
  std::lock_guard lock(registryMutex());
  for (auto& slot : g_slots) slot.reset();
}

bool EventManagement_lostEvents(QX_U8 index, QX_U32& lost) {
  std::lock_guard lock(registryMutex());
  if (index >= kEventSlots || !g_slots[index]) return false;
  ScopedMemoryLock ring(g_slots[index]->m_eventCache.get());
  lost = g_slots[index]->m_lostEvents;
  return true;
}

bool EventManagement_hasModule(QX_U8 index) {
  std::lock_guard lock(registryMutex());
  return index < kEventSlots && g_slots[index] != nullptr;
}

}  // namespace qx
