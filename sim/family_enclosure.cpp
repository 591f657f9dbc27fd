// The enclosure commands: F3 06 lists the enclosures; RECEIVE DIAGNOSTIC
// RESULTS (1C 01 page, allocation length high byte first in bytes 3-4,
// enclosure ID in byte 5) reads an SES page; SEND DIAGNOSTIC (1D 10 00,
// length in bytes 3-4, enclosure ID in byte 5) takes an enclosure control
// page; 1D 00 with byte 6 = 1 switches the LED of the disk in byte 5 itself.
#include <qxapi/driver.h>
#include <qxapi/enc.h>

#include <algorithm>
#include <cstring>

#include "qxsim/enclosure.h"
#include "qxsim/families.h"
#include "qxsim/storage_commands.h"

namespace qxsim {

namespace {
// The enclosure whose ID has the low byte @low.
bool findEnclosure(const Adapter& a, uint8_t low, uint16_t& id) {
  for (uint16_t e : enclosureIds(a))
    if (static_cast<uint8_t>(e) == low) {
      id = e;
      return true;
    }
  return false;
}

uint32_t cdbLength(const Command& c) { return static_cast<uint32_t>(c.cdb[3] << 8 | c.cdb[4]); }

uint8_t list(Adapter& a, Command& c) {
  const std::vector<uint16_t> ids = enclosureIds(a);
  return answerRecords<Enclosure_Info>(a, c, ids, [&](uint16_t id) { return enclosureInfo(a, id); });
}

uint8_t receiveDiagnostic(Adapter& a, Command& c) {
  uint16_t id = 0;
  if (!findEnclosure(a, c.cdb[5], id)) return kStatusNoSuchEnclosure;
  const std::vector<uint8_t> page = sesPage(a, id, c.cdb[2]);
  if (page.empty()) return kStatusPageNotOffered;
  if (page.size() > std::min(cdbLength(c), c.length)) return kStatusAllocationTooShort;
  std::memcpy(c.data, page.data(), page.size());
  return kStatusSuccess;
}

uint8_t sendDiagnostic(Adapter& a, Command& c) {
  uint16_t id = 0;
  if (!findEnclosure(a, c.cdb[5], id)) return kStatusNoSuchEnclosure;
  if (cdbLength(c) > c.length) return kStatusInvalidRequest;
  return applyControlPage(a, id, c.data, cdbLength(c));
}

uint8_t diskLed(Adapter& a, Command& c) {
  if (c.cdb[6] != 1) return kStatusInvalidField;
  const uint16_t disk = c.cdb[5];
  if (!a.storage().disk(disk)) return kStatusNoSuchEntry;
  a.storage().updateDisk(disk, [&](Disk& d) { d.locateLed = c.cdb[7] ? 1 : 0; });
  return kStatusSuccess;
}
}  // namespace

void registerEnclosureFamily(Adapter& adapter) {
  adapter.registerCommand(QX_CDB_PD, 0x06, list);
  adapter.registerCommand(0x1C, 0x01, receiveDiagnostic);
  adapter.registerCommand(0x1D, 0x10, sendDiagnostic);
  adapter.registerCommand(0x1D, 0x00, diskLed);
}

}  // namespace qxsim
