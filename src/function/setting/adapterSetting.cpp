/*
 * Restores an adapter's background rates and switches from the settings file and stores them again
 * when they change. Constructing a module performs the restore: current configuration from the
 * adapter, stored values laid over it, the result sent, and the file updated only once the adapter
 * has accepted it. Modules live in a process-wide registry under one lock and are found by
 * m_devIndex, while the file section is named after getDeviceID. The registry owns them, so a
 * pointer from AdapterSettingManagement_getInstance is good only until that module is replaced or
 * removed.
 */
#include "function/setting/adapterSetting.h"

#include <qxapi/status.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "function/configFile/configFile.h"
#include "transfer/share/adapterData.h"

namespace qx {

namespace {

// Stands for an absent key. Its low byte is 255, which is above kRateLimit, so restoredRate turns
// an absent rate into the default without a separate test.
constexpr QX_U32 kMissing = 0xFFFFFFFFu;
constexpr QX_U8 kRateLimit = 250;
constexpr QX_U8 kRateDefault = 128;
constexpr QX_U16 kAutoRebuildDevID = 0x6400;
// Together 0x5F. One of these feature bits is enough to keep the stored BGARate from being
// applied.
constexpr QX_U8 kBgaRateOff = 0x01 | 0x02 | 0x04 | 0x08 | 0x10 | 0x40;

struct Node {
  QX_U8 devIndex;
  std::unique_ptr<AdapterSettingManagement> module;
};

// inter_adaptersm: appended at initialisation, emptied at finalisation.
struct Registry {
  // Held for each access to the vector, but not while modules are destroyed.
  std::mutex lock;
  std::vector<Node> inter_adaptersm;
};

Registry& registry() {
  // Never freed: made at the first adapter that needs it, perhaps long after a program registered an
  // exit handler that finalises the library, which would then find it destroyed.
  static Registry* r = new Registry;
  return *r;
}

// Without self information the result is all zeros, which the callers read as an adapter without
// features.
Adapter_Info infoOf(AdapterData* adapter) {
  Adapter_Info info{};
  if (adapter && adapter->m_selfInfo) std::memcpy(&info, adapter->m_selfInfo.get(), sizeof info);
  return info;
}

QX_U8 low8(QX_U32 v) { return static_cast<QX_U8>(v & 0xFF); }

// A rate below the limit stays, anything else (a missing key too) becomes the default.
QX_U8 restoredRate(QX_U32 stored) {
  // For example, 200 stays 200, 250 becomes 128, and a missing key arrives as 0xFFFFFFFF, is cut
  // to 255 and becomes 128.
  const QX_U8 v = low8(stored);
  return v < kRateLimit ? v : kRateDefault;
}

QX_U32 readOr(ConfigFile& file, const char* key, QX_U32 fallback) {
  QX_U32 v = fallback;
  return file.getKeyInt(key, &v) ? v : fallback;
}

}  // namespace

// A QX_U8 prints as at most three digits ("255"), so the text and its terminator fit the eight
// bytes.
void inter_ControllSectionId(QX_U8 n, char (&id)[8]) { std::snprintf(id, sizeof id, "%u", unsigned{n}); }

bool AdapterSetting_isKeptOnHost(AdapterData* adapter) {
  const Adapter_Info info = infoOf(adapter);
  // Both conditions must hold. An adapter without self information has Features 0, so the second
  // one fails and the answer is false.
  return (info.AdvancedFeatures & (QX_ADV_OWN_SETTINGS | QX_ADV_ADAPTER_SETTINGS)) == 0 &&
         (info.Features & QX_FEATURE_HOST_SETTINGS_MASK) != 0;
}

AdapterSettingFunctionModule::AdapterSettingFunctionModule(AdapterData* adapter) {
  m_adapter = adapter;
  initAdapter();
}

void AdapterSettingFunctionModule::initAdapter() {
  const QX_U8 n = m_adapter->getDeviceID();
  char id[8];
  inter_ControllSectionId(n, id);
  Adapter_Config_V2 config{};
  QX_U8 count = 0;
  // Without the adapter's current values a restore would send zeros for every field the file lacks.
  if (QX_Adapter_GetConfig(n, &count, &config) != QX_STATUS_SUCCESS) return;
  std::unique_ptr<ConfigFile> file = ConfigFileClass();
  if (!file) return;
  file->gotoSection("CONTROLL", id);

  const Adapter_Info info = infoOf(m_adapter);
  const QX_U8 features = info.Features;
  if ((features & kBgaRateOff) == 0) {
    // The adapter's own rate is the fallback, so a missing key changes nothing. The limit itself
    // passes here: 250 is kept and 251 becomes 128.
    const QX_U8 v = low8(readOr(*file, controllKey::BGARate, config.BGARate));
    config.BGARate = v > kRateLimit ? kRateDefault : v;
  }
  const QX_U32 sync = readOr(*file, controllKey::SyncRate, kMissing);
  const QX_U32 init = readOr(*file, controllKey::InitRate, kMissing);
  const QX_U32 rebuild = readOr(*file, controllKey::RebuildRate, kMissing);
  const QX_U32 migration = readOr(*file, controllKey::MigrationRate, kMissing);
  const QX_U32 copyBack = readOr(*file, controllKey::CopyBackRate, kMissing);
  const QX_U32 autoRebuild = readOr(*file, controllKey::AutoRebuild, kMissing);
  const QX_U32 mpRate = readOr(*file, controllKey::MPRate, kMissing);
  QX_U32 copyBackEnable = 0, pollSmart = 0;
  // Presence is kept apart from the value, because for a switch an absent key must leave the
  // adapter's setting alone and not switch it off.
  const bool hasCopyBackEnable = file->getKeyInt(controllKey::CopyBackEnable, &copyBackEnable);

  // A rate whose feature bit is clear keeps what the adapter reported. With features 0x05,
  // SyncRate and RebuildRate come from the file, the other rates stay as read, and BGARate is
  // untouched because 0x05 overlaps kBgaRateOff.
  if (features & 0x04) config.SyncRate = restoredRate(sync);
  if (features & 0x02) config.InitRate = restoredRate(init);
  if (features & 0x01) config.RebuildRate = restoredRate(rebuild);
  if (features & 0x08) config.MigrationRate = restoredRate(migration);
  if (features & 0x40) config.CopybackRate = restoredRate(copyBack);
  if (features & 0x10) config.MediaPatrolRate = restoredRate(mpRate);
  // Adapters with a DevID up to and including kAutoRebuildDevID are sent 0, whatever the file
  // holds.
  config.AutoRebuildOn = info.DevID > kAutoRebuildDevID ? low8(autoRebuild) : 0;
  // Only a stored 1 switches on; another number, such as 2, counts as off.
  if (hasCopyBackEnable) config.CopyBack = copyBackEnable == 1 ? 1 : 0;
  if (file->getKeyInt(controllKey::PollSMART, &pollSmart)) config.PollSMARTStatus = pollSmart == 1 ? 1 : 0;

  // When the adapter refuses the values the file stays as it was, so the next start tries again
  // from the same stored settings.
  if (QX_Adapter_SetConfig(n, &config) != QX_STATUS_SUCCESS) return;
  // All ten keys are written, including those the file lacked. A missing SyncRate on an adapter
  // with bit 0x04 is therefore stored as 128 from now on.
  file->setKeyInt(controllKey::BGARate, config.BGARate);
  file->setKeyInt(controllKey::SyncRate, config.SyncRate);
  file->setKeyInt(controllKey::InitRate, config.InitRate);
  file->setKeyInt(controllKey::RebuildRate, config.RebuildRate);
  file->setKeyInt(controllKey::MigrationRate, config.MigrationRate);
  file->setKeyInt(controllKey::MPRate, config.MediaPatrolRate);
  file->setKeyInt(controllKey::CopyBackRate, config.CopybackRate);
  file->setKeyInt(controllKey::AutoRebuild, config.AutoRebuildOn);
  file->setKeyInt(controllKey::PollSMART, config.PollSMARTStatus);
  file->setKeyInt(controllKey::CopyBackEnable, config.CopyBack);
}

// Values are stored as given, without the limits; initAdapter applies those when it reads them
// back at a later start.
QX_U8 AdapterSettingFunctionModule::saveAdapterConfig(const Adapter_Config_V2& config) {
  std::unique_ptr<ConfigFile> file = ConfigFileClass();
  if (!file) return QX_STATUS_NO_MEMORY;
  char id[8];
  inter_ControllSectionId(m_adapter->getDeviceID(), id);
  file->gotoSection("CONTROLL", id);
  file->setKeyInt(controllKey::BGARate, config.BGARate);
  file->setKeyInt(controllKey::SyncRate, config.SyncRate);
  file->setKeyInt(controllKey::InitRate, config.InitRate);
  file->setKeyInt(controllKey::RebuildRate, config.RebuildRate);
  file->setKeyInt(controllKey::MigrationRate, config.MigrationRate);
  file->setKeyInt(controllKey::CopyBackRate, config.CopybackRate);
  file->setKeyInt(controllKey::AutoRebuild, config.AutoRebuildOn);
  file->setKeyInt(controllKey::PollSMART, config.PollSMARTStatus);
  file->setKeyInt(controllKey::CopyBackEnable, config.CopyBack);
  file->setKeyInt(controllKey::MPRate, config.MediaPatrolRate);
  return QX_STATUS_SUCCESS;
}

AdapterSettingManagement* AdapterSettingManagement_getInstance(AdapterData* adapter) {
  if (!adapter) return nullptr;
  Registry& r = registry();
  std::lock_guard guard(r.lock);
  for (Node& n : r.inter_adaptersm)
    if (n.devIndex == adapter->m_devIndex) return n.module.get();
  return nullptr;
}

void AdapterSettingManagement_addInstance(AdapterData* adapter,
                                          std::unique_ptr<AdapterSettingManagement> module) {
  if (!adapter) return;
  Registry& r = registry();
  // Declared before the guard and so destroyed after it: the old module's destructor runs with the
  // registry unlocked.
  std::unique_ptr<AdapterSettingManagement> replaced;
  std::lock_guard guard(r.lock);
  for (auto it = r.inter_adaptersm.begin(); it != r.inter_adaptersm.end(); ++it) {
    if (it->devIndex != adapter->m_devIndex) continue;
    replaced = std::move(it->module);
    r.inter_adaptersm.erase(it);
    break;
  }
  // The old entry is already gone here, so a null module amounts to a removal and a new one cannot
  // become a second entry.
  if (module) r.inter_adaptersm.push_back(Node{adapter->m_devIndex, std::move(module)});
}

void AdapterSettingManagement_removeAll() {
  Registry& r = registry();
  std::vector<Node> gone;
  {
    std::lock_guard guard(r.lock);
    // The swap empties the registry under the lock; the modules are destroyed when gone goes out
    // of scope, after the lock is released.
    gone.swap(r.inter_adaptersm);
  }
}

}  // namespace qx
