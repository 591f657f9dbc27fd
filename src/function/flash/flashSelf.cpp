// The self engine: F6 00 through the adapter's own command path, 16 KiB
// driver pages, two per image page.
#include <qxapi/driver.h>
#include <qxapi/status.h>

#include <cstring>
#include <memory>

#include "function/flash/flashFunction.h"
#include "link/fileHandle/fileHandle.h"
#include "transfer/share/adapterData.h"

namespace qx {

namespace {
constexpr QX_U8 kSelfSub = 0x00;
// Limit on replies that move no bytes, counted over a whole image page; a good piece in between
// does not reset the count.
constexpr int kZeroReplies = 10;
// Driver page numbers are 8 bits wide, two per image page.
constexpr QX_U16 kSelfPages = 128;

// Statuses that mean the command never reached the firmware, so its reply says nothing.
bool transportFailed(QX_U8 status) {
  return status == QX_STATUS_FAILURE || status == QX_STATUS_DEVICE_GONE || status == QX_STATUS_NO_ADAPTER ||
         status == QX_STATUS_NO_DEVICE;
}

QX_U16 sizeOf(const Flash_DriverData& d) {
  QX_U16 v;
  // Copying the bytes works whatever the alignment of Size inside the structure.
  std::memcpy(&v, reinterpret_cast<const QX_U8*>(&d) + offsetof(Flash_DriverData, Size), sizeof v);
  return v;
}
void setSize(Flash_DriverData& d, QX_U16 v) {
  std::memcpy(reinterpret_cast<QX_U8*>(&d) + offsetof(Flash_DriverData, Size), &v, sizeof v);
}

class FlashSelf final : public FlashClass {
 public:
  using FlashClass::FlashClass;
  bool isDefault() const override { return false; }

  QX_U8 FlashFunction(QX_U8 Actions, QX_U8 Type, Flash_Data* data) override {
    if (QX_U8 s = inter_Flash_CommonChecks(Actions, Type, data); s != QX_STATUS_SUCCESS) return s;
    QX_U8 cdb[16] = {QX_CDB_FLASH, kSelfSub, Actions, Type};
    // An action carries no data, yet the caller still has to pass a non-null data pointer to get
    // past the common checks.
    if (Actions == QX_FLASH_ACTION) return adapter->process(cdb, nullptr, 0, QX_DATA_OUT);
    // Page 127 becomes driver pages 254 and 255; page 128 would wrap round to driver page 0.
    if (pageNum(data) >= kSelfPages) return QX_STATUS_INVALID_PARAMETER;
    if (pageSize(data) > QX_FLASH_PAGE) return QX_STATUS_INVALID_PARAMETER;
    auto driver = std::make_unique<Flash_DriverData>();
    std::memset(driver.get(), 0, sizeof *driver);
    driver->PageNumber = static_cast<QX_U8>(pageNum(data) * 2);
    return Actions == QX_FLASH_WRITE ? write(cdb, *driver, data) : read(cdb, *driver, data);
  }

 private:
  QX_U8 write(const QX_U8* cdb, Flash_DriverData& d, Flash_Data* page) {
    QX_U32 remaining = pageSize(page);
    QX_U32 position = 0;
    int zeroReplies = 0;
    // Saved first, because the loop overwrites the caller's flag with that of each piece.
    const bool callerLast = page->isLastPage == 1;
    // A page of 20000 bytes goes out as 16384 bytes and then 3616, the second marked last. An
    // empty page sends no command and succeeds.
    while (remaining != 0) {
      // A final piece of exactly 16 KiB is last only when the caller says the page is.
      const bool last = remaining < QX_FLASH_DRIVER_PAGE || (remaining == QX_FLASH_DRIVER_PAGE && callerLast);
      const QX_U16 piece =
          static_cast<QX_U16>(remaining < QX_FLASH_DRIVER_PAGE ? remaining : QX_FLASH_DRIVER_PAGE);
      page->isLastPage = last ? 1 : 0;
      d.isLastPage = last ? 1 : 0;
      std::memcpy(d.Data, page->Data + position, piece);
      setSize(d, piece);
      const QX_U8 status = adapter->process(cdb, &d, sizeof d, QX_DATA_IN);
      // Has to come before the size is looked at: Size still holds the piece's length from
      // setSize, so a command that never arrived would look fully accepted.
      if (transportFailed(status)) return status;
      const QX_U16 accepted = sizeOf(d);
      if (accepted > piece) return QX_STATUS_FAILURE;
      if (accepted == 0) {
        // The firmware refused the piece outright.
        if (status != QX_STATUS_SUCCESS) return status;
        // Nothing was taken, so the same piece goes out again under the same driver page number
        // until the limit is reached.
        if (++zeroReplies >= kZeroReplies) return QX_STATUS_FAILURE;
        continue;
      }
      position += accepted;
      remaining -= accepted;
      d.PageNumber = static_cast<QX_U8>(d.PageNumber + 1);
    }
    return QX_STATUS_SUCCESS;
  }

  // The first piece asks for driver page 2 x PageNum with a cleared buffer; every later one sends the
  // buffer back as the adapter returned it, which keeps its own read position.
  QX_U8 read(const QX_U8* cdb, Flash_DriverData& d, Flash_Data* page) {
    setPageSize(page, 0);
    QX_U32 got = 0;
    int zeroReplies = 0;
    // Another piece as large as the last one must still fit the page.
    while (d.isLastPage == 0 && sizeOf(d) <= QX_FLASH_PAGE - got) {
      const QX_U8 status = adapter->process(cdb, &d, sizeof d, QX_DATA_OUT);
      if (status != QX_STATUS_SUCCESS) return status;
      const QX_U16 delivered = sizeOf(d);
      if (delivered > QX_FLASH_DRIVER_PAGE || delivered > QX_FLASH_PAGE - got) return QX_STATUS_FAILURE;
      if (delivered == 0) {
        if (d.isLastPage == 0 && ++zeroReplies >= kZeroReplies) return QX_STATUS_FAILURE;
        continue;
      }
      std::memcpy(page->Data + got, d.Data, delivered);
      got += delivered;
      setPageSize(page, got);
    }
    page->isLastPage = d.isLastPage;
    return QX_STATUS_SUCCESS;
  }
};
}  // namespace

// Null when the allocation fails, as with the other engine.
std::unique_ptr<FlashClass> FlashSelf_Class(AdapterData* adapter) {
  return std::unique_ptr<FlashClass>(new (std::nothrow) FlashSelf(adapter));
}

}  // namespace qx
