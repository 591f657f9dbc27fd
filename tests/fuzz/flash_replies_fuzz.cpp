// The flash engines' replies: the self engine's 16 KiB driver pages (F6 00,
// accepted and delivered sizes, the last-page flag), the buffer engine's slot
// detail (F6 03), buffer descriptors and READ/WRITE BUFFER data, and the
// replies of the flash byte and NVSRAM reads, with every command answered
// from the input (support/scripted_machine.h).
//
// Input: op (u8: 0 write a page with the self engine, 1 read one, 2 and 3
// the same with the buffer engine, 4 an action, 5 flash bytes, 6 NVSRAM),
// the image type (u8), the page number (u16), the page size (u16, up to
// 32768 and a little beyond), a flag byte (bit 0: the caller's last page;
// bit 1: read, for the byte and NVSRAM ops), then the answers. The page's
// data is a pattern of the page number and type.
// Checks: a self-engine write sends each piece at the position the replies
// accepted so far, never more than 16 KiB, and succeeds only when the
// replies accepted the whole page; a read sends a cleared buffer first and
// then each reply as it came back, and returns the delivered pieces in
// order, at most 32 KiB, with the last reply's flag. A buffer-engine write
// stays inside each buffer's capacity, at buffer IDs of at most 255, and on
// success has written the page (with the slot's generation in its last 8
// bytes when it is the last page) at the slot's offset; a read returns the
// READ BUFFER data in order, at most 32 KiB and never past the image's
// size, and flags the last page by that size. The byte and NVSRAM reads
// stay inside their records.
#include <qxapi/flash.h>
#include <qxapi/status.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "function/flash/flashFunction.h"
#include "support/scripted_machine.h"
#include "transfer/share/adapterManagement.h"

namespace {

using qxtest::fuzz::ScriptedMachine;
using qxtest::fuzz::SentCommand;

QX_U32 be24(const uint8_t* p) { return QX_U32{p[0]} << 16 | QX_U32{p[1]} << 8 | p[2]; }
QX_U16 le16(const uint8_t* p) { return static_cast<QX_U16>(p[0] | p[1] << 8); }

std::unique_ptr<Flash_Data> page(QX_U16 number, QX_U8 type, QX_U32 size, bool last) {
  auto p = std::make_unique<Flash_Data>();
  std::memset(p.get(), 0, sizeof *p);
  p->Size = size;
  p->PageNum = number;
  p->isLastPage = last ? 1 : 0;
  for (size_t i = 0; i < QX_FLASH_PAGE; ++i) p->Data[i] = static_cast<QX_U8>(i * 31 + number + type);
  return p;
}

std::vector<SentCommand> commandsOf(const std::vector<SentCommand>& sent, uint8_t group, int sub = -1) {
  std::vector<SentCommand> out;
  for (const SentCommand& c : sent)
    if (c.cdb[0] == group && (sub < 0 || c.cdb[1] == sub)) out.push_back(c);
  return out;
}

void selfWrite(const Flash_Data& before, QX_U8 status, const std::vector<SentCommand>& sent) {
  const QX_U32 size = before.Size;
  QX_U32 position = 0;
  for (const SentCommand& c : commandsOf(sent, QX_CDB_FLASH, 0x00)) {
    QX_FUZZ_CHECK(c.length == sizeof(Flash_DriverData) && c.cdb[2] == QX_FLASH_WRITE);
    const QX_U16 piece = le16(c.data.data());
    QX_FUZZ_CHECK(piece == std::min<QX_U32>(size - position, QX_FLASH_DRIVER_PAGE) && piece > 0);
    QX_FUZZ_CHECK(std::memcmp(c.data.data() + 8, before.Data + position, piece) == 0);
    const QX_U16 accepted = le16(c.returned.data());
    if (accepted <= piece) position += accepted;
  }
  if (status == QX_STATUS_SUCCESS) QX_FUZZ_CHECK(position == size);
}

void selfRead(const Flash_Data& after, QX_U8 status, const std::vector<SentCommand>& sent) {
  if (status != QX_STATUS_SUCCESS) return;
  std::vector<uint8_t> delivered;
  uint8_t last = 0;
  const SentCommand* previous = nullptr;
  for (const SentCommand& c : commandsOf(sent, QX_CDB_FLASH, 0x00)) {
    // The first piece is a cleared buffer; each later one sends the buffer as the adapter returned it.
    QX_FUZZ_CHECK(c.cdb[2] == QX_FLASH_READ);
    QX_FUZZ_CHECK(previous ? c.data == previous->returned : le16(c.data.data()) == 0);
    previous = &c;
    const QX_U16 n = le16(c.returned.data());
    QX_FUZZ_CHECK(n <= QX_FLASH_DRIVER_PAGE);
    delivered.insert(delivered.end(), c.returned.begin() + 8, c.returned.begin() + 8 + n);
    last = c.returned[3];
  }
  QX_FUZZ_CHECK(after.Size == delivered.size() && after.Size <= QX_FLASH_PAGE);
  QX_FUZZ_CHECK(std::equal(delivered.begin(), delivered.end(), after.Data));
  QX_FUZZ_CHECK(after.isLastPage == last);
}

// The buffer engine's slot as its detail answered it.
struct Slot {
  QX_U32 startId = 0, startOffset = 0, total = 0;
  uint8_t generation[8] = {};
  bool known = false;
};

Slot slotOf(const std::vector<SentCommand>& sent) {
  Slot s;
  for (const SentCommand& c : commandsOf(sent, QX_CDB_FLASH, 0x03)) {
    QX_FUZZ_CHECK(c.length == sizeof(QX_BUFFER_DETAIL));
    if (c.status != 0) continue;
    s.startId = c.returned[7];
    s.startOffset = be24(c.returned.data() + 8);
    s.total = be24(c.returned.data() + 4);
    std::memcpy(s.generation, c.returned.data() + 16, 8);
    s.known = true;
  }
  return s;
}

void bufferWrite(const Flash_Data& before, QX_U8 status, const std::vector<SentCommand>& sent) {
  const Slot s = slotOf(sent);
  std::map<uint64_t, uint8_t> written;
  // Each write lies inside the capacity the descriptor read before it gave.
  QX_U32 capacity = 0;
  for (const SentCommand& c : sent) {
    if (c.cdb[0] == 0x3C && c.cdb[1] == 0x03 && c.status == 0) capacity = be24(c.returned.data() + 1);
    if (c.cdb[0] != 0x3B) continue;
    QX_FUZZ_CHECK(c.cdb[1] == 0x02 && s.known && capacity > 0);
    const QX_U32 offset = be24(c.cdb.data() + 3), length = be24(c.cdb.data() + 6);
    QX_FUZZ_CHECK(c.length == length && c.cdb[2] >= s.startId && offset + length <= capacity);
    const uint64_t base = uint64_t{c.cdb[2] - s.startId} * capacity + offset;
    for (QX_U32 i = 0; i < length; ++i) written[base + i] = c.data[i];
  }
  if (status != QX_STATUS_SUCCESS) return;
  const QX_U32 size = before.Size;
  const uint64_t at = s.startOffset + uint64_t{before.PageNum} * QX_FLASH_PAGE;
  std::vector<uint8_t> want(before.Data, before.Data + size);
  uint64_t from = at;
  if (before.isLastPage == 1) {
    // The generation ends the image: in the page's last bytes, and before it when the page is shorter.
    const QX_U32 inPage = std::min<QX_U32>(size, 8);
    std::copy(s.generation + 8 - inPage, s.generation + 8, want.end() - inPage);
    want.insert(want.begin(), s.generation, s.generation + (8 - inPage));
    from = at - (8 - inPage);
  }
  QX_FUZZ_CHECK(written.size() == want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    auto w = written.find(from + i);
    QX_FUZZ_CHECK(w != written.end() && w->second == want[i]);
  }
}

void bufferRead(const Flash_Data& after, QX_U8 status, const std::vector<SentCommand>& sent) {
  if (status != QX_STATUS_SUCCESS) return;
  const Slot s = slotOf(sent);
  std::vector<uint8_t> delivered;
  QX_U32 capacity = 0;
  for (const SentCommand& c : sent) {
    if (c.cdb[0] == 0x3C && c.cdb[1] == 0x03 && c.status == 0) capacity = be24(c.returned.data() + 1);
    if (c.cdb[0] != 0x3C || c.cdb[1] != 0x02) continue;
    QX_FUZZ_CHECK(be24(c.cdb.data() + 6) == c.length && be24(c.cdb.data() + 3) + c.length <= capacity);
    delivered.insert(delivered.end(), c.returned.begin(), c.returned.end());
  }
  const QX_U32 imageAt = QX_U32{after.PageNum} * QX_FLASH_PAGE;
  QX_FUZZ_CHECK(s.known && imageAt < s.total);
  QX_FUZZ_CHECK(after.Size == delivered.size() &&
                after.Size == std::min<QX_U32>(QX_FLASH_PAGE, s.total - imageAt));
  QX_FUZZ_CHECK(std::equal(delivered.begin(), delivered.end(), after.Data));
  QX_FUZZ_CHECK(after.isLastPage == (imageAt + after.Size >= s.total ? 1 : 0));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ScriptedMachine& m = ScriptedMachine::instance();
  qxtest::fuzz::Reader in(data, size);
  const unsigned op = in.u8() % 7;
  const QX_U8 type = in.u8();
  const QX_U16 number = in.u16();
  const QX_U32 pageSize = in.u16() % (QX_FLASH_PAGE + 3);
  const uint8_t flags = in.u8();
  const bool last = flags & 1;

  const QX_U8 adapter = op == 2 || op == 3 ? m.fixedAdapter() : m.pagedAdapter();
  // A new input knows no slot: the buffer engine reads the detail again.
  qx::FlashFunctionMNT_getFlash(qx::currentAdapterManagement()->getAdapter(adapter))->type = 255;

  auto script = m.script(in);
  if (op <= 3) {
    const bool write = op % 2 == 0;
    auto p = page(number, type, pageSize, last);
    const auto before = std::make_unique<Flash_Data>(*p);
    const QX_U8 status = QX_Flash_Bin(adapter, write ? QX_FLASH_WRITE : QX_FLASH_READ, type, p.get());
    if (write) QX_FUZZ_CHECK(std::memcmp(p->Data, before->Data, sizeof p->Data) == 0);
    if (op == 0) selfWrite(*before, status, script.sent());
    if (op == 1) selfRead(*p, status, script.sent());
    if (op == 2) bufferWrite(*before, status, script.sent());
    if (op == 3) bufferRead(*p, status, script.sent());
  } else if (op == 4) {
    auto p = page(number, type, pageSize, last);
    QX_Flash_Bin(adapter, QX_FLASH_ACTION, type, p.get());
  } else if (op == 5) {
    const QX_U16 n = static_cast<QX_U16>(number % 600);
    // The record with the room its contract asks for: NumBytes + 7 bytes.
    std::vector<uint8_t> record(n + 7u, 0x5A);
    std::memcpy(record.data() + offsetof(DBG_FLASH, NumBytes), &n, sizeof n);
    QX_Flash_Byte(adapter, (flags & 2) ? 1 : 0, reinterpret_cast<PDBG_FLASH>(record.data()));
  } else {
    auto r = std::make_unique<DBG_NVSRAM>();
    std::memset(r.get(), 0, sizeof *r);
    r->NumBytes = static_cast<QX_U16>(number % 300);
    QX_Flash_NVSRAM(adapter, (flags & 2) ? 1 : 0, r.get());
  }
  return 0;
}
