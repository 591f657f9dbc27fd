// The per-process event modules: one per adapter number, each fetching the
// adapter's events into the shared ring "eventCache%d" that every process of
// the machine reads with its own read position.
#pragma once

#include <qxapi/event.h>
#include <qxapi/types.h>

#include <atomic>
#include <functional>
#include <memory>

#include "function/shareMemory/shareMemory.h"
#include "function/thread/thread.h"

namespace qx {

class AdapterData;

constexpr QX_U8 kEventSlots = 9;
constexpr QX_U16 kEventCacheEntries = 64;
constexpr QX_U8 kEventSenseMax = 30;
constexpr QX_U8 kEventBatchMax = 6;
// A fetch gives the lock back after this many full batches (less than a ring), so readers keep up,
// and takes it again until the adapter has no more, for at most a firmware log's worth of batches.
constexpr unsigned kEventFetchBatches = 10;
constexpr unsigned kEventDrainBatches = 69 * kEventFetchBatches;
// The worker's wait after a fetch that stored events (and when it starts), in thousandths of a worker
// second; it doubles after each fetch that stored none, back up to its period.
constexpr unsigned kEventHurryMs = 10;
// Faster than this many events a wait, the wait shortens in proportion (down to a thousandth).
constexpr size_t kEventsPerFetch = kEventCacheEntries / 4;
// Entries counted through the laps of the ring (m_laps, 8 bits): readers measure how far behind they are.
constexpr QX_U32 kEventCountSpan = 256u * kEventCacheEntries;

// The shared ring (format, 4100 bytes).
struct QX_PACKED EventCacheBlock {
  DriverEvent_V2 EventData[kEventCacheEntries];
  QX_U16 iEventIndex;  // next entry to be written, 0-63
  QX_U8 m_AdapterNum;
  QX_U8 m_laps;  // times iEventIndex went from 63 back to 0 (mod 256); the documented reserved byte
};
static_assert(sizeof(EventCacheBlock) == 4100);
static_assert(offsetof(EventCacheBlock, iEventIndex) == 4096);
static_assert(offsetof(EventCacheBlock, m_AdapterNum) == 4098);

class EventFunctionModule {
 public:
  virtual ~EventFunctionModule();
  // Up to @reqCount unread events of this process into @pEvent; the count at @returnCount.
  virtual QX_U8 getEvent(QX_U8 reqCount, QX_PU8 returnCount, Event* pEvent);
  // One fetch into the cache; false for a module that cannot fetch.
  virtual bool immediately();

  AdapterData* m_adapter = nullptr;
  std::unique_ptr<QX_Share_Memory> m_eventCache;
  std::unique_ptr<QX_API_Thread> m_eventThread;
  EventRequest_V2 m_eventDriverData{};
  char m_strEventMemoryName[32] = {};
  char m_strEventThreadName[32] = {};
  std::atomic<bool> m_running{false};  // read by the worker between batches, cleared by the destructor
  QX_U16 m_posReadEvent = 0;
  // Entries this process's reader has moved past, counted as the ring's laps count them
  // (mod kEventCountSpan), and the events the ring overwrote before it read them.
  QX_U32 m_readCount = 0;
  QX_U32 m_lostEvents = 0;
  // The worker's next wait (its thread only), thousandths of a worker second.
  unsigned m_waitMs = 0;

 protected:
  EventFunctionModule() = default;
  friend std::unique_ptr<EventFunctionModule> EventFunctionModuleClassByID(QX_U8 adapterID);
};

// The module of adapter @adapterID, fetched once and polled by its worker;
// null when it cannot be made.
std::unique_ptr<EventFunctionModule> EventFunctionModuleClassByID(QX_U8 adapterID);

// The registry. Every step holds the registry's process mutex.
void EventManagement_Init();
// The module of adapter number @index, created when its slot holds none; the
// default module (getEvent 1, no fetch) for 9 and above or when creation fails.
EventFunctionModule* EventManagement_getEvent(QX_U8 index);
void EventManagement_destructor();
// True while slot @index holds a module of its own.
bool EventManagement_hasModule(QX_U8 index);

// The fetch routine of immediately(); @param is the module.
void readEvent(void* param);
// One fetch: every batch the adapter has (at most kEventDrainBatches); the events stored.
size_t fetchEvents(EventFunctionModule* module);
// The worker's routine: one fetch, and the wait before the next one in thousandths of a worker second
// (0: the worker's period), short while events keep coming.
unsigned pacedReadEvent(void* param);
// The events the ring overwrote before this process's reader of adapter number @index read them; false
// when the slot holds no module of its own.
bool EventManagement_lostEvents(QX_U8 index, QX_U32& lost);
// The fetch command F4 into @request.
QX_U8 inner_getEventFromDriver(AdapterData* adapter, EventRequest_V2* request);

// The disk-settings actions the triggers call (adapter, device); empty until
// the disk settings exist, and then only set for adapters whose settings the
// library keeps.
struct DiskSettingTriggers {
  std::function<void(AdapterData*, QX_U16)> newDiskSetting;
  std::function<void(AdapterData*, QX_U16)> removeDiskSetting;
};
DiskSettingTriggers& diskSettingTriggers();
// Called for every stored event, under the cache lock.
void fireTrigger(EventFunctionModule* module, const DriverEvent& event);

}  // namespace qx
