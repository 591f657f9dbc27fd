// F6: flash. F6 00 moves the self engine's 16 KiB driver pages (the driver
// copies the page both ways whatever the direction code, qxsim/directions.h; a
// read keeps its own position from the page a cleared buffer asks for); F6 01 erases a
// block of the byte area; F6 02 reads or writes flash bytes; F6 03 describes
// where an image slot lies in the buffers; F6 04 NVSRAM; F6 05 announces the
// size of the image about to come. READ BUFFER and WRITE BUFFER (3C, 3B),
// sent on the SCSI generic node, address the buffers of the slot F6 03 last
// described.
//
// An image is committed on the self engine's piece marked last, and on a
// WRITE BUFFER whose last 8 bytes, as the buffers now hold them, are the
// slot's generation (the image then ends there; the generation advances).
// An announced size other than the image's fails the commit.
#include <qxapi/driver.h>
#include <qxapi/flash.h>

#include <algorithm>
#include <cstring>

#include "qxsim/adapter.h"
#include "qxsim/families.h"

namespace qxsim {

// A slot owns as many buffers from startBufferId on as its start offset plus the largest image
// fill, rounded up. If those come to 100 KiB with a capacity of 64 KiB, needed is 2, so the first
// buffer and the next are known. The early return keeps the subtraction from wrapping and the
// division from meeting a zero capacity.
bool FlashSlot::knowsBuffer(uint32_t id) const {
  if (id < startBufferId || id > 255 || capacity == 0) return false;
  const uint64_t needed = (uint64_t{startOffset} + kLargestBufferedImage + capacity - 1) / capacity;
  return id - startBufferId < needed;
}

FlashState::FlashState(const AdapterDescription& d) { follow(d); }

void FlashState::follow(const AdapterDescription& d) {
  // An unchanged capacity must leave the buffers alone, since they may hold a transfer in
  // progress. A new one drops them, because their size and the split of the image over them follow
  // the old capacity; the images themselves stay.
  if (d.flashBufferCapacity == capacity_) return;
  capacity_ = d.flashBufferCapacity;
  for (FlashSlot& s : slots) {
    s.capacity = capacity_;
    s.buffers.clear();
  }
}

uint8_t FlashState::byteAt(uint32_t offset) const {
  auto b = blocks.find(offset / kFlashEraseBlock);
  // A block that was never written or erased reads as 0, while an erased one reads as 0xFF.
  return b == blocks.end() ? 0 : b->second[offset % kFlashEraseBlock];
}

void FlashState::setByte(uint32_t offset, uint8_t value) {
  auto& block = blocks[offset / kFlashEraseBlock];
  // The block gets its full size before the first byte is stored, filled with the 0 that byteAt
  // reported for it until then.
  if (block.empty()) block.assign(kFlashEraseBlock, 0);
  block[offset % kFlashEraseBlock] = value;
}

// Spreads the slot's image over its buffers and makes it the slot that the buffer commands
// address. With a capacity of 65536, a start offset of 16 and an image of 70000 bytes, the first
// buffer takes 65520 bytes from position 16 and the next takes the remaining 4480 from position 0.
// An empty image leaves no buffers.
void FlashState::openImage(size_t index) {
  FlashSlot& s = slots[index];
  openSlot = static_cast<int>(index);
  // Data written to the buffers but not yet committed is lost here.
  s.buffers.clear();
  for (uint32_t i = 0; i < s.image.size();) {
    const uint32_t at = s.startOffset + i;
    auto& buffer = s.buffers[s.startBufferId + at / s.capacity];
    if (buffer.empty()) buffer.assign(s.capacity, 0);
    const uint32_t n =
        std::min<uint32_t>(static_cast<uint32_t>(s.image.size()) - i, s.capacity - at % s.capacity);
    std::memcpy(buffer.data() + at % s.capacity, s.image.data() + i, n);
    i += n;
  }
}

namespace {
constexpr uint8_t kSelf = 0x00;
constexpr uint8_t kErase = 0x01;
constexpr uint8_t kBytes = 0x02;
constexpr uint8_t kDetail = 0x03;
constexpr uint8_t kNvsram = 0x04;
constexpr uint8_t kPreData = 0x05;
constexpr uint8_t kReadBuffer = 0x3C;
constexpr uint8_t kWriteBuffer = 0x3B;
constexpr uint8_t kModeData = 0x02;
constexpr uint8_t kModeDescriptor = 0x03;

uint32_t be24(const uint8_t* p) { return uint32_t{p[0]} << 16 | uint32_t{p[1]} << 8 | p[2]; }
void putBe24(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 16);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v);
}

// Only for these types does commit look for a version trailer.
bool isFirmwareImage(size_t type) { return type == 3 || type == 6; }

// Flash events (class 10) and their severities: 6 information, 3 error.
constexpr uint16_t kEventClassFlash = 10;
constexpr uint16_t kEventImageUpdated = 17;
constexpr uint16_t kEventImageUpdateFailed = 19;
// Raised by writeData, not by commit: the announced size was reached without the generation at the
// end.
constexpr uint16_t kEventGenerationInvalid = 21;
constexpr uint8_t kSeverityInformation = 6;
constexpr uint8_t kSeverityError = 3;

// Ends an image transfer into @type: the image is kept unless the announced size says otherwise.
bool commit(Adapter& adapter, size_t type, std::vector<uint8_t> image) {
  FlashState& f = adapter.firmware().flash;
  FlashSlot& s = f.slots[type];
  const std::optional<uint32_t> announced = f.announced[type];
  // The announcement is used up before it is compared, so it governs one transfer only, even one
  // that fails.
  f.announced[type].reset();
  // On a mismatch the slot keeps its former image.
  if (announced && *announced != image.size()) {
    ++s.failedCommits;
    adapter.events().raise(kEventClassFlash, kEventImageUpdateFailed, kSeverityError, 0);
    return false;
  }
  if (isFirmwareImage(type) && image.size() > QX_FLASH_TRAILER_SIZE) {
    // The trailer is the end of the image: 8 magic bytes, the image type in byte 8, then the
    // version in bytes 9 to 13. The last two combine as hundreds and units, so 3 and 7 give 307. A
    // trailer that does not match leaves the pending version as it was, and the image is stored
    // all the same.
    const uint8_t* t = image.data() + image.size() - QX_FLASH_TRAILER_SIZE;
    if (std::memcmp(t, QX_FLASH_MAGIC, 8) == 0 && t[8] == type)
      f.pendingFirmwareVersion = CimVersion{t[9], t[10], t[11], static_cast<uint16_t>(t[12] * 100 + t[13])};
  }
  // The move has to come after the trailer check, which reads through a pointer into image.
  s.image = std::move(image);
  ++s.commits;
  adapter.events().raise(kEventClassFlash, kEventImageUpdated, kSeverityInformation, 0);
  return true;
}

uint8_t self(Adapter& adapter, Command& c) {
  FlashState& f = adapter.firmware().flash;
  const uint8_t action = c.cdb[2];
  const uint8_t type = c.cdb[3];
  if (type >= kFlashImageTypes) return kStatusInvalidField;
  if (action == QX_FLASH_ACTION) return c.length == 0 ? kStatusSuccess : kStatusInvalidRequest;
  if (action != QX_FLASH_WRITE && action != QX_FLASH_READ) return kStatusInvalidField;
  if (c.length != sizeof(Flash_DriverData)) return kStatusInvalidRequest;
  Flash_DriverData d;
  std::memcpy(&d, c.data, sizeof d);
  FlashSlot& s = f.slots[type];
  SelfAcceptPolicy& policy = f.self;
  const uint32_t piece = policy.pieces++;
  auto answer = [&](uint16_t size, uint8_t status) {
    d.Size = policy.replySize.value_or(size);
    std::memcpy(c.data, &d, sizeof d);
    return status;
  };
  if (action == QX_FLASH_READ) {
    // A cleared buffer (Size 0) asks for driver page PageNumber; a reply sent back (Size not 0) goes on
    // where this read stands, whatever the buffer says.
    if (d.Size == 0)
      s.readAt = uint64_t{d.PageNumber} * QX_FLASH_DRIVER_PAGE;
    else if (!s.readAt)
      return answer(0, kStatusInvalidRequest);
    d.PageNumber = static_cast<uint8_t>(*s.readAt / QX_FLASH_DRIVER_PAGE);
  }
  if (policy.failAtPiece && *policy.failAtPiece == piece) return answer(0, policy.failStatus);
  if (policy.zeroReplies > 0) {
    --policy.zeroReplies;
    return answer(0, kStatusSuccess);
  }
  if (action == QX_FLASH_WRITE) {
    const uint16_t offered = d.Size;
    if (offered > QX_FLASH_DRIVER_PAGE) return answer(0, kStatusInvalidField);
    // A new image starts with driver page 0.
    if (d.PageNumber == 0) s.incoming.clear();
    const uint16_t accepted = policy.acceptAtMost ? std::min(offered, policy.acceptAtMost) : offered;
    s.incoming.insert(s.incoming.end(), d.Data, d.Data + accepted);
    if (d.isLastPage == 1 && accepted == offered) {
      commit(adapter, type, std::move(s.incoming));
      s.incoming.clear();
    }
    return answer(accepted, kStatusSuccess);
  }
  const uint64_t at = *s.readAt;
  const uint64_t size = s.image.size();
  const uint16_t n =
      at >= size ? 0 : static_cast<uint16_t>(std::min<uint64_t>(QX_FLASH_DRIVER_PAGE, size - at));
  std::memset(d.Data, 0, sizeof d.Data);
  if (n) std::memcpy(d.Data, s.image.data() + at, n);
  d.isLastPage = at + n >= size ? 1 : 0;
  s.readAt = at + n;
  return answer(n, kStatusSuccess);
}

uint8_t erase(Adapter& adapter, Command& c) {
  const uint8_t page = c.cdb[2];
  if (page != 0x01 && page != 0xFE) return kStatusInvalidField;
  if (c.length != 0) return kStatusInvalidRequest;
  adapter.firmware().flash.blocks[page].assign(kFlashEraseBlock, 0xFF);
  return kStatusSuccess;
}

uint8_t bytes(Adapter& adapter, Command& c) {
  FlashState& f = adapter.firmware().flash;
  const uint8_t action = c.cdb[2];
  if (action > 1) return kStatusInvalidField;
  if (c.length < sizeof(DBG_FLASH)) return kStatusInvalidRequest;
  DBG_FLASH h;
  std::memcpy(&h, c.data, sizeof h);
  if (c.length != h.NumBytes + 7u) return kStatusInvalidRequest;
  // Added in 64 bits, so a large offset cannot wrap round and pass the limit.
  if (uint64_t{h.OffSet} + h.NumBytes > kFlashByteArea) return kStatusInvalidField;
  uint8_t* payload = c.data + sizeof(DBG_FLASH);
  // Going byte by byte lets a transfer cross from one erase block into the next.
  for (uint32_t i = 0; i < h.NumBytes; ++i) {
    if (action == 0)
      f.setByte(h.OffSet + i, payload[i]);
    else
      payload[i] = f.byteAt(h.OffSet + i);
  }
  return kStatusSuccess;
}

uint8_t detail(Adapter& adapter, Command& c) {
  FlashState& f = adapter.firmware().flash;
  const uint8_t type = c.cdb[3];
  if (type >= kFlashImageTypes) return kStatusInvalidField;
  if (c.length < sizeof(QX_BUFFER_DETAIL)) return kStatusInvalidRequest;
  FlashSlot& s = f.slots[type];
  // This is more than a query: it opens the slot for the READ BUFFER and WRITE BUFFER commands
  // that follow and rebuilds its buffers from the stored image.
  f.openImage(type);
  QX_BUFFER_DETAIL d{};
  d.VirtualID = static_cast<uint8_t>(adapter.virtualDeviceId());
  // putBe24 writes three bytes starting at the high one, so the size fields must stay adjacent and
  // in this order; the same holds for the buffer offset below.
  putBe24(&d.totalSizeHigh, static_cast<uint32_t>(s.image.size()));
  d.startBufferID = s.startBufferId;
  putBe24(&d.startBufferOffsetHigh, s.startOffset);
  std::memcpy(reinterpret_cast<uint8_t*>(&d) + offsetof(QX_BUFFER_DETAIL, Generation), s.generation.data(),
              8);
  std::memcpy(c.data, &d, sizeof d);
  return kStatusSuccess;
}

uint8_t nvsram(Adapter& adapter, Command& c) {
  FlashState& f = adapter.firmware().flash;
  const uint8_t action = c.cdb[2];
  if (action > 1) return kStatusInvalidField;
  if (c.length != sizeof(DBG_NVSRAM)) return kStatusInvalidRequest;
  DBG_NVSRAM r;
  std::memcpy(&r, c.data, sizeof r);
  if (r.NumBytes > QX_NVSRAM_MAX_BYTES) return kStatusInvalidField;
  if (action == 0) {
    // A write must fit completely, whereas a read is cut at the end of the area: asking for 16
    // bytes from 4 before the end returns 4, with ReturnedCount 4 and zeros behind them.
    if (uint64_t{r.Offset} + r.NumBytes > kNvsramSize) return kStatusInvalidField;
    std::memcpy(f.nvsram.data() + r.Offset, r.Data, r.NumBytes);
    return kStatusSuccess;
  }
  const uint32_t n = r.Offset >= kNvsramSize ? 0 : std::min<uint32_t>(r.NumBytes, kNvsramSize - r.Offset);
  std::memset(r.Data, 0, sizeof r.Data);
  if (n) std::memcpy(r.Data, f.nvsram.data() + r.Offset, n);
  r.ReturnedCount = static_cast<uint16_t>(n);
  std::memcpy(c.data, &r, sizeof r);
  return kStatusSuccess;
}

uint8_t preData(Adapter& adapter, Command& c) {
  if (!(adapter.info().AdvancedFeatures & QX_ADV_FLASH_PREDATA)) return kStatusUnknownCommand;
  if (c.length != sizeof(QX_FLASH_PER_DATA)) return kStatusInvalidRequest;
  QX_FLASH_PER_DATA p;
  std::memcpy(&p, c.data, sizeof p);
  if (p.image_type >= kFlashImageTypes) return kStatusInvalidField;
  const uint32_t size = p.image_size;
  // Stays until the slot's next transfer ends; a later announcement replaces it.
  adapter.firmware().flash.announced[p.image_type] = size;
  return kStatusSuccess;
}

// The open slot and the buffer a READ/WRITE BUFFER names, or null.
FlashSlot* bufferSlot(FlashState& f, const Command& c) {
  // Until F6 03 has opened a slot, the buffer commands have nothing to address and are refused.
  if (f.openSlot < 0) return nullptr;
  FlashSlot& s = f.slots[static_cast<size_t>(f.openSlot)];
  return s.knowsBuffer(c.cdb[2]) ? &s : nullptr;
}

uint8_t readDescriptor(Adapter& adapter, Command& c) {
  FlashSlot* s = bufferSlot(adapter.firmware().flash, c);
  if (!s) return kStatusInvalidField;
  uint8_t d[sizeof(QX_READ_BUFFER_DESCRIPTOR)] = {};
  // The capacity goes into bytes 1 to 3 and byte 0 stays 0. A short transfer gets only the first
  // bytes of the descriptor.
  putBe24(d + 1, s->capacity);
  std::memcpy(c.data, d, std::min<uint32_t>(c.length, sizeof d));
  return kStatusSuccess;
}

uint8_t readData(Adapter& adapter, Command& c) {
  FlashSlot* s = bufferSlot(adapter.firmware().flash, c);
  const uint32_t offset = be24(&c.cdb[3]);
  const uint32_t length = be24(&c.cdb[6]);
  // One command stays within one buffer; the range is not carried over into the next.
  if (!s || uint64_t{offset} + length > s->capacity || length > c.length) return kStatusInvalidField;
  auto b = s->buffers.find(c.cdb[2]);
  if (b != s->buffers.end()) std::memcpy(c.data, b->second.data() + offset, length);
  return kStatusSuccess;
}

uint8_t writeData(Adapter& adapter, Command& c) {
  FlashState& f = adapter.firmware().flash;
  FlashSlot* s = bufferSlot(f, c);
  const uint32_t offset = be24(&c.cdb[3]);
  const uint32_t length = be24(&c.cdb[6]);
  if (!s || uint64_t{offset} + length > s->capacity || length > c.length) return kStatusInvalidField;
  auto& buffer = s->buffers[c.cdb[2]];
  if (buffer.empty()) buffer.assign(s->capacity, 0);
  std::memcpy(buffer.data() + offset, c.data, length);
  // Where this write ends in the image, and what the 8 bytes before that hold.
  const uint64_t end = (uint64_t{c.cdb[2]} - s->startBufferId) * s->capacity + offset + length;
  // Fewer than 8 bytes from the image's start there is no room for a generation, and the
  // subtractions below rely on this check.
  if (end < s->startOffset + 8u) return kStatusSuccess;
  // With a capacity of 65536 and a start offset of 16, writing 4480 bytes at offset 0 of the
  // second buffer gives an end of 70016 and an image size of 70000.
  const uint32_t imageSize = static_cast<uint32_t>(end - s->startOffset);
  // Looks each byte up by its position because the last 8 may straddle two buffers: a write ending
  // 4 bytes into a buffer takes the first 4 from the one before.
  auto byteAt = [&](uint64_t at) -> uint8_t {
    auto other = s->buffers.find(static_cast<uint32_t>(s->startBufferId + at / s->capacity));
    return other == s->buffers.end() ? 0 : other->second[at % s->capacity];
  };
  // The first differing byte ends the command with success, as a write in the middle of an image
  // normally does. Only when all 8 match does control pass the loop and commit.
  for (uint32_t i = 0; i < 8; ++i) {
    if (byteAt(end - 8 + i) == s->generation[i]) continue;
    // The image ends where its size was announced, but not with the slot's generation.
    std::optional<uint32_t>& announced = f.announced[static_cast<size_t>(f.openSlot)];
    if (announced && *announced == imageSize) {
      announced.reset();
      adapter.events().raise(kEventClassFlash, kEventGenerationInvalid, kSeverityError, 0);
    }
    return kStatusSuccess;
  }
  // Starts as zeros, so a buffer that was never written leaves a gap of zeros in the image.
  std::vector<uint8_t> image(imageSize, 0);
  for (uint32_t i = 0; i < imageSize;) {
    const uint64_t at = uint64_t{s->startOffset} + i;
    const uint32_t n =
        std::min<uint32_t>(imageSize - i, s->capacity - static_cast<uint32_t>(at % s->capacity));
    auto part = s->buffers.find(static_cast<uint32_t>(s->startBufferId + at / s->capacity));
    if (part != s->buffers.end()) std::memcpy(image.data() + i, part->second.data() + at % s->capacity, n);
    i += n;
  }
  // The generation is counted up as a 64-bit number in host byte order, and only once the image is
  // kept. The host must therefore read the new value through F6 03 before it sends another image,
  // while after a failed commit the old value still holds.
  if (commit(adapter, static_cast<size_t>(f.openSlot), std::move(image))) {
    uint64_t g = 0;
    std::memcpy(&g, s->generation.data(), 8);
    ++g;
    std::memcpy(s->generation.data(), &g, 8);
  }
  return kStatusSuccess;
}
}  // namespace

void registerFlashFamily(Adapter& adapter) {
  adapter.registerCommand(QX_CDB_FLASH, kSelf, self);
  adapter.registerCommand(QX_CDB_FLASH, kErase, erase);
  adapter.registerCommand(QX_CDB_FLASH, kBytes, bytes);
  adapter.registerCommand(QX_CDB_FLASH, kNvsram, nvsram);
  // Registered on all adapters; preData itself answers unknown command where the feature bit is
  // missing.
  adapter.registerCommand(QX_CDB_FLASH, kPreData, preData);
  // The image buffers are a SCSI target's: only adapters the host reaches on a SCSI generic node have them.
  if (adapter.kind() == NodeKind::Character) return;
  adapter.registerCommand(QX_CDB_FLASH, kDetail, detail, QX_DATA_IN);
  adapter.registerCommand(kReadBuffer, kModeDescriptor, readDescriptor, QX_DATA_IN);
  adapter.registerCommand(kReadBuffer, kModeData, readData, QX_DATA_IN);
  adapter.registerCommand(kWriteBuffer, kModeData, writeData, QX_DATA_OUT);
}

}  // namespace qxsim
