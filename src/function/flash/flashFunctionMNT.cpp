/*
 * Keeps a table of flash engines, one entry per added adapter. Adding an adapter picks one of two
 * engine types by a feature bit and appends it; a lookup compares device IDs over the filled
 * entries and otherwise returns a shared default engine, whose flash call only reports failure, so
 * callers never get a null pointer. Both engine types run the common check of action, type and
 * data pointer before their own work.
 */
#include <qxapi/status.h>

#include <array>

#include "function/flash/flashFunction.h"
#include "link/fileHandle/fileHandle.h"
#include "transfer/share/adapterData.h"

namespace qx {

FlashClass::FlashClass(AdapterData* a) : adapter(a) {}
FlashClass::~FlashClass() = default;

QX_U8 FlashClass::FlashFunction(QX_U8, QX_U8, Flash_Data*) { return QX_STATUS_FAILURE; }

QX_U8 inter_Flash_CommonChecks(QX_U8 Actions, QX_U8 Type, const Flash_Data* data) {
  if (Actions != QX_FLASH_READ && Actions != QX_FLASH_WRITE && Actions != QX_FLASH_ACTION)
    return QX_STATUS_FLASH_ACTION;
  if (Type > 9) return QX_STATUS_FLASH_TYPE;
  if (!data) return QX_STATUS_FAILURE;
  return QX_STATUS_SUCCESS;
}

namespace {
struct Registry {
  std::array<FlashClass*, kFlashSlots> flash{};
  std::array<std::unique_ptr<FlashClass>, kFlashSlots> owned;
  QX_U8 count = 0;
};

FlashClass& defaultFlash() {
  static FlashClass engine(AdapterDefaultDataClass());
  return engine;
}

Registry& inter_Flash() {
  static Registry registry;
  return registry;
}
}  // namespace

void FlashFunction_Init() {
  Registry& r = inter_Flash();
  // Pointers handed out by FlashFunctionMNT_getFlash for added adapters end here; the fill below
  // replaces the table's own copies.
  for (auto& slot : r.owned) slot.reset();
  r.flash.fill(&defaultFlash());
  r.count = 0;
}

void FlashFunctionMNT_addAdapter(AdapterData* adapter) {
  Registry& r = inter_Flash();
  if (r.count >= kFlashSlots || !adapter) return;
  // Entry 0 is null only before the first fill, so adding works without a prior
  // FlashFunction_Init.
  if (r.flash[0] == nullptr) r.flash.fill(&defaultFlash());
  const QX_U32 features = adapter->m_selfInfo ? adapter->m_selfInfo->AdvancedFeatures : 0;
  std::unique_ptr<FlashClass> engine =
      (features & QX_ADV_FLASH_ENGINE) ? flashSPC4_Class(adapter) : FlashSelf_Class(adapter);
  if (!engine) return;
  r.flash[r.count] = engine.get();
  r.owned[r.count] = std::move(engine);
  ++r.count;
}

FlashClass* FlashFunctionMNT_getFlash(AdapterData* adapter) {
  Registry& r = inter_Flash();
  if (adapter && !adapter->isDefault()) {
    for (QX_U8 i = 0; i < r.count; ++i)
      if (r.flash[i]->adapter->getDeviceID() == adapter->getDeviceID()) return r.flash[i];
  }
  return &defaultFlash();
}

void FlashFunctionMNT_destructor() { FlashFunction_Init(); }

QX_U8 FlashFunctionMNT_count() { return inter_Flash().count; }

}  // namespace qx
