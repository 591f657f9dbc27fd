#include "transfer/share/adapterManagement.h"

#include <new>
#include <thread>

#include "function/Notify/notify.h"
#include "function/lock/lock.h"
#include "function/setting/globalSetting.h"
#include "link/fileHandle/share/deviceHandleManagement.h"
#include "os/platform.h"
#include "transfer/share/adapterData.h"

namespace qx {

namespace {

// The adapter table (one per process).
struct AdapterTable {
  // Entries 0 to count - 1 are filled without gaps; the rest are null.
  std::array<std::unique_ptr<AdapterData>, kMaxAdapters> adapter;
  // The ID callers use for each entry, or 255 for an adapter the filter held back. With three
  // adapters and the second held back this reads 0, 255, 1, count is 3 and virtual_count is 2.
  std::array<QX_U8, kMaxAdapters> virtual_id{};
  LiveAdapterManagement* instance = nullptr;
  QX_U8 count = 0;
  QX_U8 virtual_count = 0;
  std::atomic<QX_U16> rescanCount{0};
};
AdapterTable inter_am;

std::atomic<AdapterManagement*> gAdapterManagement{nullptr};

// The call gate. `running` clear means a rescan or finalisation holds the
// gate; `owner` is the thread that closed it.
std::atomic<bool> running{true};
// Admitted outermost calls still running, over all threads. Nested calls and those of the gate's
// owner are not included.
std::atomic<QX_U32> m_selfRef{0};
std::atomic<std::thread::id> owner{std::thread::id()};
thread_local int depth = 0;
// Whether this thread's outermost call raised m_selfRef, so that leave() takes back exactly what
// enter() added even if the gate changed in between.
thread_local bool counted = false;

DefaultAdapterManagement& defaultManagement() {
  static DefaultAdapterManagement _default_ada_management;
  return _default_ada_management;
}

AdapterData* entry(QX_U8 i) {
  return inter_am.adapter[i] ? inter_am.adapter[i].get() : AdapterDefaultDataClass();
}

}  // namespace

namespace gate {
bool callerPasses() { return running.load() || owner.load() == std::this_thread::get_id(); }
bool isOpen() { return running.load(); }
bool closedByRescan() { return owner.load() != std::thread::id(); }
QX_U32 inFlight() { return m_selfRef.load(); }

bool enter() {
  // A nested call is let in even when the gate has closed meanwhile: the closer is waiting for the
  // outer call anyway, and refusing here would make that call fail halfway.
  if (depth > 0) {
    ++depth;
    return true;
  }
  // The closing thread is admitted uncounted, as otherwise its own calls would show up as calls in
  // flight.
  if (owner.load() == std::this_thread::get_id()) {
    depth = 1;
    counted = false;
    return true;
  }
  // Count first, look second. close() clears the flag before the count is read, so either this
  // thread sees the closed gate or the closer sees this call. The other order would let a call
  // slip in unseen.
  m_selfRef.fetch_add(1);
  if (!running.load()) {
    m_selfRef.fetch_sub(1);
    return false;
  }
  depth = 1;
  counted = true;
  return true;
}

void leave() {
  if (depth == 0) return;
  if (--depth == 0 && counted) {
    counted = false;
    m_selfRef.fetch_sub(1);
  }
}

void close() {
  // The owner is recorded before the gate shuts, so a closed gate never appears without an owner.
  // open() goes in reverse for the same reason.
  owner.store(std::this_thread::get_id());
  running.store(false);
}

void open() {
  running.store(true);
  owner.store(std::thread::id());
}

// Waits without a limit, unlike waitRef. The calling thread must not be inside a counted call of
// its own, or the count cannot reach zero.
void closeAndWait() {
  close();
  const os::Timing& t = os::platform().timing();
  while (m_selfRef.load() != 0) os::platform().sleepMicros(t.rescanPollSleepUs);
}
}  // namespace gate

CallGuard::CallGuard() : admitted_(gate::enter()) {}
CallGuard::~CallGuard() {
  if (admitted_) gate::leave();
}

AdapterManagement* currentAdapterManagement() { return gAdapterManagement.load(); }
void setCurrentAdapterManagement(AdapterManagement* management) { gAdapterManagement.store(management); }
// True only for a management that is neither missing nor the default one.
bool liveManagementCurrent() {
  AdapterManagement* am = gAdapterManagement.load();
  return am != nullptr && am != &defaultManagement();
}
QX_U16 liveRescanCount() { return inter_am.rescanCount.load(); }

LiveAdapterManagement::LiveAdapterManagement() {
  inter_am.rescanCount.store(0);
  // A process mutex in front of the lock's word: a timed-out wait must never
  // let two threads of this process into a rescan or finalisation together.
  ownLock_ = QX_LOCK_Class(true);
  if (ownLock_) ownLock_->initLock("g_ada_lock");
  m_lock = ownLock_.get();
  initAdapterDefaultData();
  m_management = DeviceHandleManagementClass();
  for (QX_U8 i = 0; i < kMaxAdapters; ++i) {
    inter_am.adapter[i].reset();
    inter_am.virtual_id[i] = 255;
  }
  inter_am.count = 0;
  inter_am.virtual_count = 0;
  // Registers the object in the table; AdapterManagementClass() relies on this and does not store
  // the pointer itself.
  inter_am.instance = this;
}

LiveAdapterManagement::~LiveAdapterManagement() {
  // Adapters go first because they reach their handles through m_management, which is destroyed
  // further down.
  removeAllAdapter();
  if (m_scan) m_scan->close();
  m_scan = nullptr;
  ownScan_.reset();
  m_lock = nullptr;
  ownLock_.reset();
  DeviceHandleManagement_destroy();
  m_management = nullptr;
  inter_am.instance = nullptr;
}

void LiveAdapterManagement::scan() {
  std::unique_ptr<GlobalSetting> filter = GlobalSettingClass();
  removeAllAdapter();
  if (!m_management) return;
  m_management->scan();
  QX_U8 n = m_management->getCount();
  // The handle index and the table slot advance separately: if handle 0 fails init(), handle 1
  // lands in slot 0.
  for (QX_U8 i = 0; i < n && inter_am.count < kMaxAdapters; ++i) {
    std::unique_ptr<AdapterData> adapter = AdapterDataClass(i, m_management);
    if (!adapter || !adapter->init()) continue;  // the entry is reused by the next handle
    QX_U8 slot = inter_am.count;
    inter_am.virtual_id[slot] = 255;
    // Without a filter object no adapter gets an ID. The ID is set after init(), which has created
    // the package that setDeviceID also updates.
    if (filter && filter->pass(adapter->m_selfInfo->SubVenID, adapter->m_selfInfo->SubDevID) == 1) {
      inter_am.virtual_id[slot] = inter_am.virtual_count;
      adapter->setDeviceID(inter_am.virtual_count);
      ++inter_am.virtual_count;
    }
    inter_am.adapter[slot] = std::move(adapter);
    ++inter_am.count;
  }
}

void LiveAdapterManagement::removeAllAdapter() {
  for (QX_U8 i = 0; i < inter_am.count; ++i) {
    inter_am.virtual_id[i] = 255;
    // The adapter is moved out first, so the table no longer points to it while it is being
    // destroyed.
    std::unique_ptr<AdapterData> old = std::move(inter_am.adapter[i]);
    old.reset();
  }
  inter_am.count = 0;
  inter_am.virtual_count = 0;
  // Handles are released only after the adapters that look them up are gone.
  if (m_management) m_management->releaseAll();
}

QX_U8 LiveAdapterManagement::getCount() { return gate::callerPasses() ? inter_am.virtual_count : 0; }

AdapterData* LiveAdapterManagement::getAdapter(QX_U8 ID) {
  // 255 has to be turned away before the search, since it would match an entry the filter held
  // back.
  if (ID == 255 || !gate::callerPasses()) return AdapterDefaultDataClass();
  for (QX_U8 i = 0; i < inter_am.count; ++i)
    if (inter_am.virtual_id[i] == ID) return entry(i);
  return AdapterDefaultDataClass();
}

bool LiveAdapterManagement::addSelfRef() { return gate::enter(); }
void LiveAdapterManagement::reduceSelfRef() { gate::leave(); }

// Closes the gate and waits for a bounded time: with the default timing four looks, each followed
// by 1000 microseconds of sleep, and one last look. The gate stays closed whatever the result, so
// the caller must reopen it with removeWaitForRescanFlag(), also after false.
bool LiveAdapterManagement::waitRef() {
  gate::close();
  const os::Timing& t = os::platform().timing();
  for (unsigned look = 0; look < t.rescanPolls; ++look) {
    if (m_selfRef.load() == 0) return true;
    os::platform().sleepMicros(t.rescanPollSleepUs);
  }
  return m_selfRef.load() == 0;
}

void LiveAdapterManagement::waitAllRef() { gate::closeAndWait(); }

void LiveAdapterManagement::removeWaitForRescanFlag() { gate::open(); }
void LiveAdapterManagement::addRescanCount() { inter_am.rescanCount.fetch_add(1); }
QX_U16 LiveAdapterManagement::getRescanCount() { return inter_am.rescanCount.load(); }
QX_NOTIFY* LiveAdapterManagement::getScanner() { return m_scan; }

void LiveAdapterManagement::init_rescan() {
  if (m_scan) return;
  ownScan_ = CreateReScanNotify("HotPlugAda");
  m_scan = ownScan_.get();
}

LiveAdapterManagement* AdapterManagementClass() {
  if (!inter_am.instance) {
    auto* created = new (std::nothrow) LiveAdapterManagement();
    if (!created) return nullptr;
  }
  return inter_am.instance;
}

// The destructor clears the instance pointer, so a second call deletes null, which does nothing,
// and a later AdapterManagementClass() builds a new object.
void AdapterManagement_destroy() { delete inter_am.instance; }

DefaultAdapterManagement::DefaultAdapterManagement() {
  m_scan = CreateDefaultReScanNotify();
  m_lock = &QX_D_LOCK_Class();
}

AdapterData* DefaultAdapterManagement::getAdapter(QX_U8) { return AdapterDefaultDataClass(); }

AdapterManagement* DefaultAdapterManagementClass() {
  DefaultAdapterManagement& _default_ada_management = defaultManagement();
  // Scanner and lock are fetched again on each call, not just at construction, and the null
  // adapter is reset along with them.
  _default_ada_management.m_scan = CreateDefaultReScanNotify();
  _default_ada_management.m_lock = &QX_D_LOCK_Class();
  initAdapterDefaultData();
  return &_default_ada_management;
}

}  // namespace qx
