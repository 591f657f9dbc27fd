// Spare-usage messages: the walk of QX_Spare_GetCurrentInfo over the
// adapter's RAID status pages and each spare's disk record, the snapshot an
// event stores (grown to what the walk needed) and the text made from it,
// with every command answered from the input (support/scripted_machine.h).
//
// Input: a flag byte (bit 0: the fixed-record adapter, which has no buffer
// size; bit 1: store and pick up a snapshot instead of one walk), the
// caller's list size (u16), the event's sequence number (u32), the text's
// room (u16), then the answers.
// Checks: no memory error in the caller's exactly sized list; a list smaller
// than its header, or an adapter without a buffer size, is refused without
// a command; a filled list's entries fit its size and the bytes behind them
// stay the caller's; a sequence number without a snapshot leaves the text
// alone; a picked-up text is "total <n>G spare size is used, free spare
// list:" and one "id <n>, size <n>G. " per free spare, cut (and ended) to
// its room, and the snapshot is gone afterwards.
#include <qxapi/event.h>
#include <qxapi/status.h>

#include <cstring>
#include <string>
#include <vector>

#include "function/event/additionalEvent.h"
#include "support/scripted_machine.h"

using qxtest::fuzz::ScriptedMachine;

namespace {

// Takes "@word" from @t at @at.
bool word(const std::string& t, size_t& at, const char* w) {
  const size_t n = std::strlen(w);
  if (t.compare(at, n, w) != 0) return false;
  at += n;
  return true;
}
// Takes a decimal number, signed when @sign.
bool number(const std::string& t, size_t& at, bool sign) {
  if (sign && at < t.size() && t[at] == '-') ++at;
  const size_t from = at;
  while (at < t.size() && t[at] >= '0' && t[at] <= '9') ++at;
  return at > from;
}

// "total <n>G spare size is used, free spare list:" then "id <n>, size <n>G. " pieces.
bool wellFormed(const std::string& t) {
  size_t at = 0;
  if (!word(t, at, "total ") || !number(t, at, true) ||
      !word(t, at, "G spare size is used, free spare list:"))
    return false;
  while (at < t.size())
    if (!word(t, at, "id ") || !number(t, at, false) || !word(t, at, ", size ") || !number(t, at, true) ||
        !word(t, at, "G. "))
      return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ScriptedMachine& m = ScriptedMachine::instance();
  qxtest::fuzz::Reader in(data, size);
  const uint8_t flags = in.u8();
  const QX_U32 listSize = in.u16();
  const QX_U32 seq = in.u32();
  const QX_U32 room = in.u16();
  const QX_U8 adapter = (flags & 1) ? m.fixedAdapter() : m.pagedAdapter();
  Additional_EventManagement_destructor();

  auto script = m.script(in);
  if (!(flags & 2)) {
    constexpr uint8_t kPattern = 0x5A;
    std::vector<uint8_t> list(listSize, kPattern);
    if (listSize >= 4) std::memcpy(list.data(), &listSize, 4);
    const QX_U8 status = QX_Spare_GetCurrentInfo(
        adapter, listSize >= 4 ? reinterpret_cast<PCurrent_Spare_List>(list.data()) : nullptr);
    if (listSize < 4) {
      QX_FUZZ_CHECK(status != QX_STATUS_SUCCESS);
      return 0;
    }
    if ((flags & 1) || listSize < qx::kSpareListHeader) {
      QX_FUZZ_CHECK(status != QX_STATUS_SUCCESS && script.sent().empty());
      return 0;
    }
    QX_U16 count;
    std::memcpy(&count, list.data() + offsetof(Current_Spare_List, spare_count), sizeof count);
    const size_t used = qx::kSpareListHeader + size_t{count} * qx::kSpareEntrySize;
    QX_FUZZ_CHECK(used <= listSize);
    for (size_t i = used; i < listSize; ++i) QX_FUZZ_CHECK(list[i] == kPattern);
    return 0;
  }

  DriverEvent e;
  std::memset(&e, 0, sizeof e);
  e.SequenceNo = seq;
  e.Severity = 2;
  Additional_EventManagement_add(adapter, &e);
  QX_FUZZ_CHECK(qx::Additional_EventManagement_count(adapter) == 1);
  // Another sequence number has no snapshot: the text stays as it was.
  char untouched[8] = "keep";
  Additional_EventManagement_pickupMsg(adapter, seq + 1, untouched);
  QX_FUZZ_CHECK(std::strcmp(untouched, "keep") == 0);
  QX_FUZZ_CHECK(Additional_EventManagement_pickupMsgN(adapter, seq + 1, nullptr, 0) == 0);

  std::vector<char> text(room + 1, '\x7F');
  const QX_U32 length =
      Additional_EventManagement_pickupMsgN(adapter, seq, room ? text.data() : nullptr, room);
  QX_FUZZ_CHECK(qx::Additional_EventManagement_count(adapter) == 0);
  QX_FUZZ_CHECK(text[room] == '\x7F');
  if (length == 0) return 0;  // the walk failed: no snapshot text
  if (room > 0) {
    const size_t shown = std::min<size_t>(length, room - 1);
    QX_FUZZ_CHECK(text[shown] == '\0' && std::strlen(text.data()) == shown);
  }
  if (room > length) QX_FUZZ_CHECK(wellFormed(text.data()));
  return 0;
}
