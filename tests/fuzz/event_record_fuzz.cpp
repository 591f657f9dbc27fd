// Messages of arbitrary event records.
//
// Input: the 64 bytes of an Event (shorter inputs are padded with zeros).
// Checks: the time and message texts end inside their fields, the message
// has at most 127 characters, the identity is copied and the reserved bytes
// are not written.
#include <qxapi/event.h>

#include <cstdint>
#include <cstring>

#include "support/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Event e;
  std::memset(&e, 0, sizeof e);
  std::memcpy(&e, data, size < sizeof e ? size : sizeof e);
  Event_Message m;
  std::memset(&m, 0x7F, sizeof m);
  QX_FUZZ_CHECK(QX_EVT_FormatMessage(&e, &m) == 0);
  QX_FUZZ_CHECK(strnlen(m.time, sizeof m.time) < sizeof m.time);
  QX_FUZZ_CHECK(strnlen(m.msg, sizeof m.msg) <= 127);
  QX_FUZZ_CHECK(m.Class == e.Class && m.Code == e.Code && m.SequenceNo == e.SequenceNo);
  for (QX_U8 b : m.reserved) QX_FUZZ_CHECK(b == 0x7F);
  return 0;
}
