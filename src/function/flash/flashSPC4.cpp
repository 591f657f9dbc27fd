// The buffer engine: the adapter announces where an image lies in its
// buffers (F6 03); READ BUFFER and WRITE BUFFER move the bytes through a
// plain SCSI generic handle on the adapter's descriptor.
#include <qxapi/driver.h>
#include <qxapi/status.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "function/flash/flashFunction.h"
#include "function/lock/lock.h"
#include "link/fileHandle/fileHandle.h"
#include "link/fileHandle/share/deviceHandleManagement.h"
#include "transfer/share/adapterData.h"

namespace qx {

// The reply is what turns page numbers into buffer IDs and offsets later on, so it has to arrive
// before the first byte of an image moves.
QX_U8 inter_Flash_Get_Detail(AdapterData* adapter, QX_BUFFER_DETAIL* pDetail, QX_U8 Actions, QX_U8 Type) {
  QX_U8 cdb[16] = {QX_CDB_FLASH, 0x03, Actions, Type};
  return adapter->process(cdb, pDetail, sizeof *pDetail, QX_DATA_IN);
}

namespace {
constexpr QX_U8 kReadBuffer = 0x3C;
constexpr QX_U8 kWriteBuffer = 0x3B;
constexpr QX_U8 kModeData = 0x02;
constexpr QX_U8 kModeDescriptor = 0x03;
constexpr QX_U32 kGenerationBytes = 8;
constexpr QX_U32 kLastBufferId = 255;
constexpr QX_U32 kLargestImage = 0xFFFFFF;

// The most significant byte comes first: bytes 12 34 56 (hex) give 0x123456.
QX_U32 be24(const QX_U8* p) { return QX_U32{p[0]} << 16 | QX_U32{p[1]} << 8 | p[2]; }
void putBe24(QX_U8* p, QX_U32 v) {
  p[0] = static_cast<QX_U8>(v >> 16);
  p[1] = static_cast<QX_U8>(v >> 8);
  p[2] = static_cast<QX_U8>(v);
}

class FlashSPC4 final : public FlashClass {
 public:
  using FlashClass::FlashClass;
  bool isDefault() const override { return false; }

  QX_U8 FlashFunction(QX_U8 Actions, QX_U8 Type, Flash_Data* data) override {
    if (QX_U8 s = inter_Flash_CommonChecks(Actions, Type, data); s != QX_STATUS_SUCCESS) return s;
    if (Actions == QX_FLASH_ACTION) return QX_STATUS_NOT_SUPPORTED;
    if (!devhandle) return QX_STATUS_FAILURE;
    if (pageSize(data) > QX_FLASH_PAGE) return QX_STATUS_INVALID_PARAMETER;
    // Sizes and offsets of the buffers are 24 bits wide.
    if (QX_U32{pageNum(data)} * QX_FLASH_PAGE + pageSize(data) > kLargestImage)
      return QX_STATUS_INVALID_PARAMETER;
    // A new image starts at page 0: its slot may have moved on since the last one.
    if (type != Type || pageNum(data) == 0) {
      QX_BUFFER_DETAIL detail{};
      if (QX_U8 s = inter_Flash_Get_Detail(adapter, &detail, Actions, Type); s != QX_STATUS_SUCCESS) {
        // The common checks accept types up to 9, so 255 matches no request and the next call asks
        // for the descriptor again.
        type = 255;
        return s;
      }
      OSbaseData = detail;
      type = Type;
    }
    return Actions == QX_FLASH_WRITE ? write(data) : read(data);
  }

 private:
  QX_U8 startId() const { return OSbaseData.startBufferID; }
  QX_U32 startOffset() const { return be24(&OSbaseData.startBufferOffsetHigh); }
  QX_U32 totalSize() const { return be24(&OSbaseData.totalSizeHigh); }

  // One SCSI command under the adapter lock, so it never interleaves with the adapter's own.
  QX_U8 send(const QX_U8* cdb, void* buf, QX_U32 length, QX_U8 direction) {
    ScopedLock lock(adapter->m_lock.get());
    return devhandle->process(cdb, buf, length, direction);
  }

  QX_U8 transfer(QX_U8 opcode, QX_U8 mode, QX_U32 id, QX_U32 offset, QX_U32 length, void* buf) {
    // Byte 2 takes the buffer ID, bytes 3 to 5 the offset and 6 to 8 the length. The ID is
    // narrowed to one byte here, so its range has to be checked before.
    QX_U8 cdb[16] = {opcode, mode, static_cast<QX_U8>(id)};
    putBe24(cdb + 3, offset);
    putBe24(cdb + 6, length);
    return send(cdb, buf, length, opcode == kReadBuffer ? QX_DATA_IN : QX_DATA_OUT);
  }

  // Capacity of buffer @id; false when the descriptor cannot be read.
  bool capacity(QX_U32 id, QX_U32& capacity) {
    QX_READ_BUFFER_DESCRIPTOR d{};
    const QX_U32 offset = id == startId() ? startOffset() : 0;
    if (transfer(kReadBuffer, kModeDescriptor, id, offset, sizeof d, &d) != QX_STATUS_SUCCESS) return false;
    capacity = be24(d.capacity);
    return true;
  }

  // Writes @length bytes at absolute offset @at of the buffers, chunk by chunk.
  QX_U8 writeAt(QX_U32 at, const QX_U8* bytes, QX_U32 length, QX_U32 cap) {
    while (length != 0) {
      // The buffers form one address space of equal pieces of cap bytes. With cap 0x10000, start
      // ID 2 and at 0x11000, the chunk goes to buffer 3 at offset 0x1000 and holds at most 0xF000
      // bytes.
      const QX_U32 id = startId() + at / cap;
      const QX_U32 offset = at % cap;
      const QX_U32 chunk = std::min(length, cap - offset);
      if (transfer(kWriteBuffer, kModeData, id, offset, chunk, const_cast<QX_U8*>(bytes)) !=
          QX_STATUS_SUCCESS)
        return QX_STATUS_FLASH_BUFFER;
      at += chunk;
      bytes += chunk;
      length -= chunk;
      if (length != 0) {
        QX_U32 again = 0;
        // The IDs and offsets of the remaining chunks depend on cap, so a changed capacity ends
        // the write. Chunks sent before that stay written.
        if (!capacity(startId(), again) || again != cap) return QX_STATUS_FAILURE;
      }
    }
    return QX_STATUS_SUCCESS;
  }

  QX_U8 write(Flash_Data* page) {
    const QX_U32 size = pageSize(page);
    const QX_U32 imageAt = QX_U32{pageNum(page)} * QX_FLASH_PAGE;
    const bool last = page->isLastPage == 1;
    if (last && imageAt + size < kGenerationBytes) return QX_STATUS_INVALID_PARAMETER;
    QX_U32 cap = 0;
    if (!capacity(startId(), cap) || cap == 0) return QX_STATUS_FAILURE;
    const QX_U32 at = startOffset() + imageAt;
    const QX_U32 firstAt = last && size < kGenerationBytes ? at - (kGenerationBytes - size) : at;
    // Every byte written, the generation before an empty or short last page included, lies in buffers
    // the 8-bit ID can name.
    const QX_U32 end = at + size;
    if (end > firstAt && startId() + (end - 1) / cap > kLastBufferId) return QX_STATUS_INVALID_PARAMETER;
    // The caller's page stays as it was: the generation goes into a copy.
    std::vector<QX_U8> bounce(page->Data, page->Data + size);
    QX_U8 generation[kGenerationBytes];
    std::memcpy(generation,
                reinterpret_cast<const QX_U8*>(&OSbaseData) + offsetof(QX_BUFFER_DETAIL, Generation),
                sizeof generation);
    if (last) {
      const QX_U32 inPage = std::min(size, kGenerationBytes);
      // An empty last page has no bytes of its own (and no bounce buffer to copy into).
      if (inPage > 0)
        std::memcpy(bounce.data() + size - inPage, generation + kGenerationBytes - inPage, inPage);
      // The rest of the generation falls into the previous page's tail.
      if (inPage < kGenerationBytes) {
        if (QX_U8 s = writeAt(firstAt, generation, kGenerationBytes - inPage, cap); s != QX_STATUS_SUCCESS)
          return s;
        // Every buffer of an image has the capacity the checks above used.
        QX_U32 again = 0;
        if (!capacity(startId(), again) || again != cap) return QX_STATUS_FAILURE;
      }
    }
    return writeAt(at, bounce.data(), size, cap);
  }

  QX_U8 read(Flash_Data* page) {
    // The size starts at 0 and grows after each transfer, so after a failure it tells how many
    // bytes did arrive. The page must have room for QX_FLASH_PAGE bytes, since all of them are
    // zeroed first.
    setPageSize(page, 0);
    std::memset(page->Data, 0, QX_FLASH_PAGE);
    const QX_U32 imageAt = QX_U32{pageNum(page)} * QX_FLASH_PAGE;
    const QX_U32 total = totalSize();
    // A page at or past the end is an error, not an empty page; an announced size of 0 makes even
    // page 0 fail.
    if (imageAt >= total) return QX_STATUS_FLASH_IMAGE;
    // With 32 KiB pages and an image of 40000 bytes, page 1 starts at 32768 and has 7232 bytes
    // left, which makes it the last page.
    QX_U32 left = std::min<QX_U32>(QX_FLASH_PAGE, total - imageAt);
    QX_U32 at = startOffset() + imageAt;
    QX_U32 got = 0;
    QX_U32 cap = 0;
    QX_U32 id = startId();
    while (left != 0) {
      if (id > kLastBufferId) return QX_STATUS_INVALID_PARAMETER;
      // In the first round this is the start buffer even if the page lies further on: its capacity
      // is what locates the page. Later rounds ask the buffer they are about to read, and the ID
      // is worked out again from the answer.
      if (!capacity(id, cap)) return QX_STATUS_FLASH_IMAGE;
      if (cap == 0) return QX_STATUS_FAILURE;
      id = startId() + at / cap;
      if (id > kLastBufferId) return QX_STATUS_INVALID_PARAMETER;
      const QX_U32 offset = at % cap;
      const QX_U32 n = std::min(left, cap - offset);
      if (transfer(kReadBuffer, kModeData, id, offset, n, page->Data + got) != QX_STATUS_SUCCESS)
        return QX_STATUS_FLASH_BUFFER;
      got += n;
      at += n;
      left -= n;
      setPageSize(page, got);
      id = startId() + at / cap;
    }
    page->isLastPage = imageAt + got >= total ? 1 : 0;
    return QX_STATUS_SUCCESS;
  }
};
}  // namespace

std::unique_ptr<FlashClass> flashSPC4_Class(AdapterData* adapter) {
  // A failed allocation gives null, and the registry then leaves the adapter out.
  std::unique_ptr<FlashSPC4> engine(new (std::nothrow) FlashSPC4(adapter));
  if (!engine) return nullptr;
  DeviceFileHandle* registered =
      adapter->m_management ? adapter->m_management->getFileHandle(adapter->m_handleIndex) : nullptr;
  // Without a registered descriptor the engine is still returned, but has no handle, so
  // FlashFunction answers reads and writes with a failure.
  if (registered && registered->m_deviceHandle != 0)
    engine->devhandle = SCSIFileHandleClass(registered->m_deviceHandle);
  return engine;
}

}  // namespace qx
