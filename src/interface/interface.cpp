#include "interface/interface.h"

#include <qxapi/api.h>

#include "function/Notify/notify.h"
#include "function/drvinstall/drvinstall.h"
#include "function/lock/lock.h"
#include "transfer/share/adapterData.h"
#include "transfer/share/adapterManagement.h"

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
}  // namespace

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
  AdapterManagement* am = currentAdapterManagement();
  // Before the first initialisation and after finalisation there is nothing to rescan.
  if (!am || am->isDefault()) return 0;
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

}  // namespace qx

using namespace qx;

extern "C" QX_API QX_U8 QX_API_Initialize(void) {
  if (live()) return 0;
  LifecycleHooks& hooks = lifecycleHooks();
  call(hooks.ShareMemoryManagement_init);
  call(hooks.FlashFunction_Init);
  call(hooks.EventManagement_Init);
  LiveAdapterManagement* am = AdapterManagementClass();
  if (!am) {
    setCurrentAdapterManagement(DefaultAdapterManagementClass());
    return 0;
  }
  setCurrentAdapterManagement(am);
  // Calls from other threads wait outside until the adapters are ready.
  gate::close();
  inter_QX_API_Initialize();
  gate::open();
  if (am->m_scan) am->m_scan->enable();
  g_UTCStatus = hooks.UTCStatus_Init ? hooks.UTCStatus_Init() : 0;
  return 0;
}

extern "C" QX_API QX_U8 QX_API_Finalize(void) {
  LiveAdapterManagement* am = live();
  if (!am) return 0;
  // The rescan listener ends first: a rescan it started must not run into the teardown.
  if (am->m_scan) am->m_scan->close();
  {
    ScopedLock lock(am->m_lock);
    if (am->m_scan) am->m_scan->disable();
    // Nothing is torn down while a call is still using it.
    am->waitAllRef();
    inter_QX_API_Finalize();
  }
  setCurrentAdapterManagement(DefaultAdapterManagementClass());
  AdapterManagement_destroy();
  gate::open();
  call(lifecycleHooks().ShareMemoryManagement_finally);
  return 0;
}

extern "C" QX_API QX_U8 QX_API_RescanAdapter(void) {
  QX_U8 ret = inter_QX_API_RescanAdapter();
  AdapterManagement* am = currentAdapterManagement();
  if (ret == 0 && am && am->m_scan) am->m_scan->send(1);
  return ret;
}

extern "C" QX_API QX_U16 QX_API_GetRescanCount(QX_BOOLEAN forceUnlockAPI) {
  AdapterManagement* am = currentAdapterManagement();
  if (!am) return 0;
  QX_U16 count = am->getRescanCount();
  // A rescan that is running keeps the gate until it ends.
  if (forceUnlockAPI && !gate::closedByRescan()) am->removeWaitForRescanFlag();
  return count;
}

extern "C" QX_API QX_PU8 QX_API_Version(void) { return reinterpret_cast<QX_PU8>(RAIDAPI_VERSION); }
