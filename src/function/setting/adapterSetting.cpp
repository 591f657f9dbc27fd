#include "function/setting/adapterSetting.h"

#include <map>
#include <mutex>

namespace qx {

namespace {
struct Registry {
  std::mutex lock;
  std::map<AdapterData*, std::unique_ptr<AdapterSettingManagement>> modules;
};

Registry& registry() {
  static Registry r;
  return r;
}
}  // namespace

AdapterSettingManagement* AdapterSettingManagement_getInstance(AdapterData* adapter) {
  Registry& r = registry();
  std::lock_guard guard(r.lock);
  auto it = r.modules.find(adapter);
  return it == r.modules.end() ? nullptr : it->second.get();
}

void AdapterSettingManagement_addInstance(AdapterData* adapter,
                                          std::unique_ptr<AdapterSettingManagement> module) {
  Registry& r = registry();
  std::lock_guard guard(r.lock);
  if (module)
    r.modules[adapter] = std::move(module);
  else
    r.modules.erase(adapter);
}

void AdapterSettingManagement_removeAll() {
  Registry& r = registry();
  std::lock_guard guard(r.lock);
  r.modules.clear();
}

}  // namespace qx
