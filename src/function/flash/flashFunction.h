// The flash engines that move image pages to and from an adapter, and the
// registry that keeps one engine per adapter from initialisation to
// finalisation.
#pragma once

#include <qxapi/flash.h>
#include <qxapi/types.h>

#include <cstddef>
#include <cstring>
#include <memory>
#include <mutex>

namespace qx {

class AdapterData;
class DeviceFileHandle;

// One engine. The base class is the default engine: every transfer 1.
class FlashClass {
 public:
  explicit FlashClass(AdapterData* adapter);
  virtual ~FlashClass();
  FlashClass(const FlashClass&) = delete;
  FlashClass& operator=(const FlashClass&) = delete;

  virtual QX_U8 FlashFunction(QX_U8 Actions, QX_U8 Type, Flash_Data* data);
  virtual bool isDefault() const { return true; }

  AdapterData* adapter;                         // not owned
  std::unique_ptr<DeviceFileHandle> devhandle;  // SCSI generic handle of the buffer engine
  QX_BUFFER_DETAIL OSbaseData{};                // detail last fetched
  QX_U8 type = 255;                             // image type of OSbaseData; 255 none
  std::mutex flashing;                          // one flash per adapter at a time
};

// A caller's page fields, read and written bytewise (the record is packed).
inline QX_U32 pageSize(const Flash_Data* p) {
  QX_U32 v;
  std::memcpy(&v, reinterpret_cast<const QX_U8*>(p) + offsetof(Flash_Data, Size), sizeof v);
  return v;
}
inline void setPageSize(Flash_Data* p, QX_U32 v) {
  std::memcpy(reinterpret_cast<QX_U8*>(p) + offsetof(Flash_Data, Size), &v, sizeof v);
}
inline QX_U16 pageNum(const Flash_Data* p) {
  QX_U16 v;
  std::memcpy(&v, reinterpret_cast<const QX_U8*>(p) + offsetof(Flash_Data, PageNum), sizeof v);
  return v;
}

// The checks both engines make before moving anything; 0 when they pass.
QX_U8 inter_Flash_CommonChecks(QX_U8 Actions, QX_U8 Type, const Flash_Data* data);

std::unique_ptr<FlashClass> FlashSelf_Class(AdapterData* adapter);
std::unique_ptr<FlashClass> flashSPC4_Class(AdapterData* adapter);
// F6 03 Actions Type: where the image of @Type lies in the adapter's buffers.
QX_U8 inter_Flash_Get_Detail(AdapterData* adapter, QX_BUFFER_DETAIL* pDetail, QX_U8 Actions, QX_U8 Type);

inline constexpr QX_U8 kFlashSlots = 9;

void FlashFunction_Init();
void FlashFunctionMNT_addAdapter(AdapterData* adapter);
// The engine of @adapter, or the default engine.
FlashClass* FlashFunctionMNT_getFlash(AdapterData* adapter);
void FlashFunctionMNT_destructor();
QX_U8 FlashFunctionMNT_count();

}  // namespace qx
