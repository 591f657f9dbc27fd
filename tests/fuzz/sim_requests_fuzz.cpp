// The emulator's command handlers on the records a host sends: request
// headers of the lists, creation, change and deletion records, pages and
// pass-through blocks, as any program under qxsim run may send them, on a
// fresh machine (support/machine.json) for every input.
//
// Input: a byte choosing the adapter (bit 0), then up to eight commands,
// each: the command (u16, an index into the adapter's commands), CDB bytes
// 2-15, the host's direction (u8), the data length (u16) and the data (a
// text, padded with zeros to the length).
// Checks: no memory error, undefined behaviour or exception out of a
// handler; the host's buffer comes back unchanged unless both the host and
// the command move data back; a paged list answer claims no more entries
// than the request had room for (the debug group's bare headers aside).
#include <qxapi/driver.h>
#include <qxapi/request.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <qxsim/adapter.h>
#include <qxsim/directions.h>
#include <qxsim/machine.h>

#include "scenario.h"
#include "support/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const qxsim::tools::Scenario scenario = qxsim::tools::loadScenario(QX_FUZZ_MACHINE);
  qxtest::fuzz::Reader in(data, size);
  qxsim::Machine machine;
  qxsim::tools::populate(machine, scenario);
  qxsim::Adapter& a = machine.adapter(in.u8() & 1);
  a.setCommandLogLimit(0);
  const auto commands = a.commands();
  for (int n = 0; n < 8 && in.left() > 0; ++n) {
    uint8_t cdb[16] = {};
    const auto [group, sub] = commands[in.u16() % commands.size()];
    cdb[0] = group;
    cdb[1] = sub;
    for (int i = 2; i < 16; ++i) cdb[i] = in.u8();
    const uint8_t direction = in.u8() % 3;
    const size_t length = in.u16();
    std::vector<uint8_t> buffer(length, 0);
    const std::string bytes = in.text();
    std::copy_n(bytes.begin(), std::min(bytes.size(), length), buffer.begin());
    const std::vector<uint8_t> before = buffer;
    const uint8_t status =
        a.run(cdb, length ? buffer.data() : nullptr, static_cast<uint32_t>(length), direction, a.kind());
    const uint8_t needed = a.commandDirection(cdb);
    const bool back =
        qxsim::movesEitherWay(cdb) || (qxsim::returnsData(direction) && qxsim::returnsData(needed));
    if (!back) QX_FUZZ_CHECK(buffer == before);
    // A list answer: the header the host sent with its room, and at most that many entries. (The debug
    // group's bad-block commands carry a bare header whose numReturned counts the table.)
    if (status == 0 && cdb[15] == 1 && back && length >= sizeof(RequestHeader) && a.transferLimit() != 0 &&
        cdb[0] != QX_CDB_DEBUG) {
      RequestHeader sent, answered;
      std::memcpy(&sent, before.data(), sizeof sent);
      std::memcpy(&answered, buffer.data(), sizeof answered);
      // Only a count the handler wrote: a record that is no list leaves the host's bytes as they were.
      if (answered.numRequested == sent.numRequested && sent.requestType == QX_REQUEST_LIST &&
          answered.numReturned != sent.numReturned &&
          std::memcmp(&sent, &answered, offsetof(RequestHeader, numRequested)) == 0)
        QX_FUZZ_CHECK(answered.numReturned <= sent.numRequested);
    }
  }
  return 0;
}
