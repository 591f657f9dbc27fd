#include "function/setting/settingManagement.h"

#include <cstring>
#include <mutex>
#include <vector>

#include "function/configFile/configFile.h"
#include "function/event/eventModule.h"
#include "function/setting/adapterSetting.h"
#include "function/setting/diskSetting.h"
#include "interface/pdInternal.h"
#include "transfer/share/adapterData.h"

namespace qx {

namespace {

struct Node {
  QX_U8 devIndex;
  std::unique_ptr<PDSettingFunctionModule> module;
};

// inter_pdsm: appended at initialisation, emptied at finalisation.
struct Registry {
  std::mutex lock;
  std::vector<Node> inter_pdsm;
};

Registry& registry() {
  // Never freed: made at the first adapter that needs it, perhaps long after a program registered an
  // exit handler that finalises the library, which would then find it destroyed.
  static Registry* r = new Registry;
  return *r;
}

QX_U32 advancedFeatures(AdapterData* adapter) {
  if (!adapter || !adapter->m_selfInfo) return 0;
  Adapter_Info info;
  std::memcpy(&info, adapter->m_selfInfo.get(), sizeof info);
  return info.AdvancedFeatures;
}

void installHooks() {
  // Each hook is set only while it is empty, so one installed earlier stays in force and repeated
  // calls for further adapters change nothing.
  if (!inter_PDSettingChangeHook()) inter_PDSettingChangeHook() = inter_PDSettingChanged;
  DiskSettingTriggers& t = diskSettingTriggers();
  if (!t.newDiskSetting) t.newDiskSetting = inter_DiskPlugged;
  if (!t.removeDiskSetting) t.removeDiskSetting = inter_DiskRemoved;
}

}  // namespace

SettingFunctionModule::~SettingFunctionModule() {
  m_running = false;
  // The worker ends before the block it walks goes.
  if (m_Thread) m_Thread->close();
  m_Thread.reset();
  m_shareMemory.reset();
}

bool SettingManagement_isSaveNecessary(AdapterData* adapter) {
  return adapter && !adapter->isDefault() && (advancedFeatures(adapter) & QX_ADV_OWN_SETTINGS) == 0;
}

void SettingManagement_addInstance(AdapterData* adapter) {
  if (!SettingManagement_isSaveNecessary(adapter)) return;
  installHooks();
  // The module is built before the registry's lock is taken, so its constructor runs without
  // holding it. If the allocation fails, no node is added and a lookup for this adapter finds
  // nothing new.
  std::unique_ptr<PDSettingFunctionModule> disks(new (std::nothrow) PDSettingFunctionModule(adapter));
  if (disks) {
    Registry& r = registry();
    std::lock_guard guard(r.lock);
    r.inter_pdsm.push_back(Node{adapter->m_devIndex, std::move(disks)});
  }
  if (!AdapterSetting_isKeptOnHost(adapter)) return;
  std::unique_ptr<AdapterSettingManagement> rates(new (std::nothrow) AdapterSettingFunctionModule(adapter));
  if (rates) AdapterSettingManagement_addInstance(adapter, std::move(rates));
}

PDSettingFunctionModule* PDSettingManagement_getInstance(AdapterData* adapter) {
  if (!adapter) return nullptr;
  Registry& r = registry();
  std::lock_guard guard(r.lock);
  // The registry keeps ownership; the returned pointer is valid only until
  // SettingManagement_destructor destroys the module.
  for (Node& n : r.inter_pdsm)
    if (n.devIndex == adapter->m_devIndex) return n.module.get();
  return nullptr;
}

void SettingManagement_destructor() {
  std::vector<Node> gone;
  {
    std::lock_guard guard(registry().lock);
    gone.swap(registry().inter_pdsm);
  }
  // Outside the registry's lock: a patrol pass that ends meanwhile may still look a module up.
  for (Node& n : gone) n.module.reset();
  gone.clear();
  AdapterSettingManagement_removeAll();
  // The modules that made the changes are gone; the next ones start with a clean slate.
  ConfigFile::forgetFailedSave();
}

}  // namespace qx
