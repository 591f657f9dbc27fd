#include "interface/interface.h"

#include <qxapi/api.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "function/Notify/notify.h"
#include "function/configFile/configFile.h"
#include "function/drvinstall/drvinstall.h"
#include "function/lock/lock.h"
#include "transfer/share/adapterData.h"
#include "transfer/share/adapterManagement.h"
#include "util/trusted_file.h"

namespace qx {

namespace {
QX_U32 g_UTCStatus = 0;
char RAIDAPI_VERSION[12] = "5.0.13.1069";

template <typename F>
void call(const F& f) {
  if (f) f();
}

LiveAdapterManagement* live() {
  AdapterManagement* am = currentAdapterManagement();
  if (!am || am->isDefault()) return nullptr;
  return static_cast<LiveAdapterManagement*>(am);
}

// The lifecycle lock. Never freed: a listener thread may still wait on it while the process exits.
struct StepState {
  std::mutex m;
  std::condition_variable cv;
  bool busy = false;
  bool finalising = false;
  std::thread::id holder;
};
StepState& steps() {
  static StepState* state = new StepState;
  return *state;
}

// The rescan proper, inside its lifecycle step.
QX_U8 rescan(LiveAdapterManagement* am) {
  QX_U8 ret = 0;
  ScopedLock lock(am->m_lock);
  if (am->m_scan) am->m_scan->disable();
  if (am->waitRef()) {
    inter_QX_API_Finalize();
    inter_QX_API_Initialize();
    am->addRescanCount();
  } else {
    ret = 1;
  }
  if (am->m_scan) am->m_scan->enable();
  am->removeWaitForRescanFlag();
  return ret;
}
}  // namespace

LifecycleStep::LifecycleStep(Kind kind) {
  StepState& s = steps();
  std::unique_lock lock(s.m);
  if (s.busy && s.holder == std::this_thread::get_id()) {
    runs_ = kind == Kind::Switch;
    return;
  }
  const bool yields = kind == Kind::Rescan || kind == Kind::Switch;
  s.cv.wait(lock, [&] { return !s.busy || (yields && s.finalising); });
  if (s.busy) return;  // finalisation runs: what a rescan or switch would act on is going away
  s.busy = true;
  s.finalising = kind == Kind::Finalise;
  s.holder = std::this_thread::get_id();
  owns_ = runs_ = true;
}

LifecycleStep::~LifecycleStep() {
  if (!owns_) return;
  StepState& s = steps();
  {
    std::lock_guard lock(s.m);
    s.busy = false;
    s.finalising = false;
    s.holder = std::thread::id();
  }
  s.cv.notify_all();
}

QX_U32 UTCStatus() { return g_UTCStatus; }

QX_U8 inter_QX_API_Initialize() {
  AdapterManagement* am = currentAdapterManagement();
  am->scan();
  for (QX_U8 i = 0; i < am->getCount(); ++i) inter_StartAdapter(am->getAdapter(i), i);
  call(lifecycleHooks().OSCheckManagement_init);
  if (LiveAdapterManagement* l = live()) l->init_rescan();
  return 0;
}

QX_U8 inter_QX_API_Finalize() {
  inter_StopAdapters();
  currentAdapterManagement()->removeAllAdapter();
  return 0;
}

QX_U8 inter_QX_API_RescanAdapter() {
  LifecycleStep step(LifecycleStep::Kind::Rescan);
  // Before the first initialisation, after finalisation and while finalisation runs there is nothing to
  // rescan.
  LiveAdapterManagement* am = step.runs() ? live() : nullptr;
  return am ? rescan(am) : 0;
}

}  // namespace qx

using namespace qx;

extern "C" QX_API QX_U8 QX_API_Initialize(void) {
  LifecycleStep step(LifecycleStep::Kind::Initialise);
  if (!step.runs() || live()) return 0;
  // Calls from other threads wait outside until the adapters are ready; the
  // calls still in flight on the null objects end before anything is rebuilt.
  gate::closeAndWait();
  LifecycleHooks& hooks = lifecycleHooks();
  call(hooks.ShareMemoryManagement_init);
  call(hooks.FlashFunction_Init);
  call(hooks.EventManagement_Init);
  LiveAdapterManagement* am = AdapterManagementClass();
  if (!am) {
    setCurrentAdapterManagement(DefaultAdapterManagementClass());
    gate::open();
    return 0;
  }
  setCurrentAdapterManagement(am);
  inter_QX_API_Initialize();
  gate::open();
  if (am->m_scan) am->m_scan->enable();
  g_UTCStatus = hooks.UTCStatus_Init ? hooks.UTCStatus_Init() : 0;
  return 0;
}

extern "C" QX_API QX_U8 QX_API_Finalize(void) {
  LifecycleStep step(LifecycleStep::Kind::Finalise);
  LiveAdapterManagement* am = step.runs() ? live() : nullptr;
  if (!am) return 0;
  // The rescan listener ends first; a rescan it was about to start gives up.
  if (am->m_scan) am->m_scan->close();
  // Then the gate: calls in flight may need "g_ada_lock" before they end, so it is taken only after them.
  am->waitAllRef();
  {
    ScopedLock lock(am->m_lock);
    if (am->m_scan) am->m_scan->disable();
    inter_QX_API_Finalize();
  }
  setCurrentAdapterManagement(DefaultAdapterManagementClass());
  AdapterManagement_destroy();
  gate::open();
  call(lifecycleHooks().ShareMemoryManagement_finally);
  return 0;
}

extern "C" QX_API QX_U8 QX_API_RescanAdapter(void) {
  LifecycleStep step(LifecycleStep::Kind::Rescan);
  LiveAdapterManagement* am = step.runs() ? live() : nullptr;
  if (!am) return 0;
  const QX_U8 ret = rescan(am);
  if (ret == 0 && am->m_scan) am->m_scan->send(1);
  return ret;
}

extern "C" QX_API QX_U16 QX_API_GetRescanCount(QX_BOOLEAN forceUnlockAPI) {
  // Reads no adapter management: finalisation may be destroying the one it would find.
  if (!liveManagementCurrent()) return 0;
  QX_U16 count = liveRescanCount();
  // A rescan that is running keeps the gate until it ends.
  if (forceUnlockAPI && !gate::closedByRescan()) gate::open();
  return count;
}

extern "C" QX_API QX_PU8 QX_API_Version(void) { return reinterpret_cast<QX_PU8>(RAIDAPI_VERSION); }

extern "C" QX_API QX_U8 QX_API_GetSettingsFileState(void) { return ConfigFile::fileState(); }

extern "C" QX_API const char* QX_API_SettingsFileStateText(QX_U8 state) {
  if (state == QX_SETTINGS_FILE_NOT_WRITTEN) return "the last change could not be written: it is not kept";
  if (state > QX_SETTINGS_FILE_NOT_WRITTEN) return "unknown state of the settings file";
  return untrustedText(static_cast<Untrusted>(state));
}
