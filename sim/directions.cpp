/*
 * Answers which way a command's data moves, from a static table keyed by the first two CDB bytes.
 * declaredDirection picks one of an entry's two directions, in some cases by a further CDB byte,
 * while movesEitherWay reads a flag of the same entry. Both search the table from directionTable
 * linearly, so the first matching row counts. A command that is not listed gives no direction and
 * no flag. Neither lookup takes a length, so the caller must pass a CDB that holds each byte the
 * matched row reads.
 */
#include "qxsim/directions.h"

#include <qxapi/driver.h>

#include <algorithm>

namespace qxsim {

namespace {
// passThrough refuses a record whose direction code is above kBoth, so a new code here must stay
// within that bound or hosts could not send it.
constexpr uint8_t kOut = QX_DATA_OUT, kIn = QX_DATA_IN, kBoth = QX_DATA_BOTH;
// Commands without data need no direction; they are listed as taking data (none moves).
constexpr uint8_t kNone = QX_DATA_OUT;
}  // namespace

// A row gives the group and subcommand, the usual direction, the index of a selector byte in the
// CDB, the direction that applies when that byte is 1, and a label. A selector of -1 means the
// direction is fixed, and the 0 after it is then not read. Only the flash driver page row spells
// out the trailing either-way flag.
const std::vector<CommandDirection>& directionTable() {
  // Built on the first call and kept for the rest of the process, so references to it and
  // iterators into it stay valid. C++ makes this initialisation happen once even when several
  // threads arrive together. The rows are ordered by subject, not by number, so a binary search
  // would not work. A second row with the same group and subcommand would have no effect, because
  // the lookups stop at the first.
  static const std::vector<CommandDirection> table = {
      // F0: adapter and battery
      {QX_CDB_ADAPTER, 0x01, kIn, -1, 0, "adapter information"},
      {QX_CDB_ADAPTER, 0x02, kIn, -1, 0, "adapter configuration read"},
      {QX_CDB_ADAPTER, 0x03, kOut, -1, 0, "adapter configuration write"},
      {QX_CDB_ADAPTER, 0x05, kIn, -1, 0, "battery information"},
      {QX_CDB_ADAPTER, 0x06, kNone, -1, 0, "battery threshold"},
      {QX_CDB_ADAPTER, 0x07, kNone, -1, 0, "battery power"},
      {QX_CDB_ADAPTER, 0x0A, kNone, -1, 0, "battery status"},
      {QX_CDB_ADAPTER, 0x0B, kNone, -1, 0, "alarm mute"},
      {QX_CDB_ADAPTER, 0x0E, kIn, -1, 0, "register read"},
      {QX_CDB_ADAPTER, 0x0F, kOut, -1, 0, "register write"},
      {QX_CDB_ADAPTER, 0x10, kBoth, -1, 0, "OEM data read"},
      {QX_CDB_ADAPTER, 0x11, kOut, -1, 0, "OEM data write"},
      {QX_CDB_ADAPTER, 0x12, kIn, -1, 0, "sensor"},
      {QX_CDB_ADAPTER, 0x13, kBoth, -1, 0, "OEM information"},
      // D2: PHYs
      {QX_CDB_PHY, 0x01, kNone, -1, 0, "PHY test"},
      {QX_CDB_PHY, 0x02, kIn, -1, 0, "PHY status"},
      {QX_CDB_PHY, 0x03, kNone, -1, 0, "PHY configuration apply"},
      {QX_CDB_PHY, 0x04, kOut, -1, 0, "PHY configuration write"},
      {QX_CDB_PHY, 0x05, kIn, -1, 0, "PHY configuration read"},
      // F5: debug; the raw sector commands read when CDB byte 4 is 1 (the header goes in, the sectors come
      // back)
      {QX_CDB_DEBUG, 0x00, kOut, 4, kBoth, "disk sectors"},
      {QX_CDB_DEBUG, 0x01, kBoth, -1, 0, "address map"},
      {QX_CDB_DEBUG, 0x02, kOut, 4, kBoth, "VD sectors"},
      {QX_CDB_DEBUG, 0x03, kBoth, -1, 0, "RCT count"},
      {QX_CDB_DEBUG, 0x04, kBoth, -1, 0, "RCT clear"},
      {QX_CDB_DEBUG, 0x05, kBoth, -1, 0, "RCT add"},
      {QX_CDB_DEBUG, 0x06, kBoth, -1, 0, "error injection add"},
      {QX_CDB_DEBUG, 0x07, kOut, -1, 0, "error injection remove"},
      {QX_CDB_DEBUG, 0x08, kOut, -1, 0, "error injection clear"},
      {QX_CDB_DEBUG, 0x09, kIn, -1, 0, "error injection table"},
      // F3: disks and topology
      {QX_CDB_PD, 0x00, kBoth, -1, 0, "disk list"},
      {QX_CDB_PD, 0x01, kBoth, -1, 0, "expander list"},
      {QX_CDB_PD, 0x02, kBoth, -1, 0, "port multiplier list"},
      {QX_CDB_PD, 0x03, kBoth, -1, 0, "disk configuration list"},
      {QX_CDB_PD, 0x04, kOut, -1, 0, "disk configuration write"},
      {QX_CDB_PD, 0x06, kBoth, -1, 0, "enclosure list"},
      {QX_CDB_PD, 0x08, kBoth, -1, 0, "SMART status list"},
      {QX_CDB_PD, 0x09, kBoth, -1, 0, "extended disk list"},
      {QX_CDB_PD, 0x0F, kBoth, -1, 0, "disk OEM data"},
      // F1: VDs and the disks' RAID side
      {QX_CDB_LOGICAL, 0x00, kOut, -1, 0, "VD create"},
      {QX_CDB_LOGICAL, 0x01, kBoth, -1, 0, "VD largest size"},
      {QX_CDB_LOGICAL, 0x02, kBoth, -1, 0, "VD list"},
      {QX_CDB_LOGICAL, 0x03, kIn, -1, 0, "one VD"},
      {QX_CDB_LOGICAL, 0x05, kBoth, -1, 0, "VD status list"},
      {QX_CDB_LOGICAL, 0x06, kBoth, -1, 0, "VD configuration list"},
      {QX_CDB_LOGICAL, 0x07, kOut, -1, 0, "VD configuration write"},
      {QX_CDB_LOGICAL, 0x04, kNone, -1, 0, "VD delete"},
      {QX_CDB_LOGICAL, 0x08, kNone, -1, 0, "VD rebuild"},
      {QX_CDB_LOGICAL, 0x09, kNone, -1, 0, "VD consistency check"},
      {QX_CDB_LOGICAL, 0x0A, kNone, -1, 0, "VD initialisation"},
      {QX_CDB_LOGICAL, 0x0B, kOut, -1, 0, "VD migration"},
      {QX_CDB_LOGICAL, 0x0C, kNone, -1, 0, "VD activity control"},
      {QX_CDB_LOGICAL, 0x13, kNone, -1, 0, "pause all activities"},
      {QX_CDB_LOGICAL, 0x16, kBoth, -1, 0, "VD migrated size"},
      {QX_CDB_LOGICAL, 0x2D, kNone, -1, 0, "foreign VD import"},
      {QX_CDB_LOGICAL, 0x2F, kNone, -1, 0, "VD report"},
      {QX_CDB_LOGICAL, 0x0E, kBoth, -1, 0, "disk RAID status list"},
      {QX_CDB_LOGICAL, 0x0F, kNone, -1, 0, "global spare"},
      {QX_CDB_LOGICAL, 0x11, kNone, -1, 0, "spare to free"},
      {QX_CDB_LOGICAL, 0x29, kNone, -1, 0, "disk group spare"},
      {QX_CDB_LOGICAL, 0x0D, kNone, -1, 0, "disk configuration wipe"},
      {QX_CDB_LOGICAL, 0x12, kNone, -1, 0, "disk status"},
      {QX_CDB_LOGICAL, 0x18, kNone, -1, 0, "media patrol"},
      {QX_CDB_LOGICAL, 0x1C, kNone, -1, 0, "data scrub"},
      {QX_CDB_LOGICAL, 0x1D, kNone, -1, 0, "disk activity control"},
      {QX_CDB_LOGICAL, 0x14, kBoth, -1, 0, "free space list"},
      {QX_CDB_LOGICAL, 0x15, kIn, -1, 0, "MBR table"},
      {QX_CDB_LOGICAL, 0x1A, kIn, -1, 0, "RCT count of a disk"},
      {QX_CDB_LOGICAL, 0x1B, kIn, -1, 0, "RCT list of a disk"},
      {QX_CDB_LOGICAL, 0x1E, kBoth, -1, 0, "disk activity list"},
      {QX_CDB_LOGICAL, 0x30, kBoth, -1, 0, "Tandrel cross entry"},
      // F1 and F0: disk groups and package VDs; the create commands write back IDs and sizes
      {QX_CDB_LOGICAL, 0x1F, kBoth, -1, 0, "DG create or modify"},
      {QX_CDB_LOGICAL, 0x20, kBoth, -1, 0, "VD in a DG slot"},
      {QX_CDB_LOGICAL, 0x21, kNone, -1, 0, "DG delete"},
      {QX_CDB_LOGICAL, 0x22, kBoth, -1, 0, "DG list"},
      {QX_CDB_LOGICAL, 0x23, kOut, -1, 0, "DG rebuild"},
      {QX_CDB_LOGICAL, 0x26, kOut, -1, 0, "DG migration"},
      {QX_CDB_LOGICAL, 0x27, kNone, -1, 0, "DG activity control"},
      {QX_CDB_LOGICAL, 0x2A, kBoth, -1, 0, "DG configuration list"},
      {QX_CDB_LOGICAL, 0x2B, kOut, -1, 0, "DG configuration write"},
      {QX_CDB_ADAPTER, 0x14, kBoth, -1, 0, "package VD create"},
      {QX_CDB_ADAPTER, 0x15, kBoth, -1, 0, "package VD delete"},
      // Tandrel tiering; hosts send F1 32's entries as direction 1 and read F1 34 as direction 0, which the
      // driver moves as the commands define them
      {QX_CDB_LOGICAL, 0x31, kBoth, -1, 0, "Tandrel free SSD space"},
      {QX_CDB_LOGICAL, 0x32, kOut, -1, 0, "Tandrel entries add"},
      {QX_CDB_LOGICAL, 0x33, kNone, -1, 0, "Tandrel entry table clear"},
      {QX_CDB_LOGICAL, 0x34, kIn, -1, 0, "Tandrel entry table counts"},
      {QX_CDB_LOGICAL, 0x35, kOut, -1, 0, "Tandrel segment add"},
      {QX_CDB_LOGICAL, 0x36, kBoth, -1, 0, "Tandrel segment list"},
      {QX_CDB_LOGICAL, 0x37, kNone, -1, 0, "Tandrel segments remove"},
      {QX_CDB_LOGICAL, 0x38, kBoth, -1, 0, "VD-disk link list"},
      {QX_CDB_LOGICAL, 0x39, kOut, -1, 0, "VD-disk link add"},
      {QX_CDB_LOGICAL, 0x3B, kBoth, -1, 0, "VD OEM data"},
      // SES diagnostic pages of the enclosures, and a direct-attached disk's own LED
      {0x1C, 0x01, kIn, -1, 0, "enclosure page read"},
      {0x1D, 0x10, kOut, -1, 0, "enclosure control page"},
      {0x1D, 0x00, kNone, -1, 0, "disk locate LED"},
      // F2: blocks
      {QX_CDB_BLOCK, 0x00, kBoth, -1, 0, "block list"},
      {QX_CDB_BLOCK, 0x01, kBoth, -1, 0, "blocks of the disks"},
      // F4: events
      {QX_CDB_EVENT, 0x00, kIn, -1, 0, "event fetch"},
      // F6: flash; the self engine's driver page travels both ways whatever its direction code (its write
      // is sent as direction 1); flash bytes and NVSRAM read when CDB byte 2 is 1
      {QX_CDB_FLASH, 0x00, kIn, -1, 0, "flash driver page", true},
      {QX_CDB_FLASH, 0x01, kNone, -1, 0, "flash erase"},
      {QX_CDB_FLASH, 0x02, kOut, 2, kBoth, "flash bytes"},
      {QX_CDB_FLASH, 0x04, kBoth, 2, kBoth, "NVSRAM"},
      {QX_CDB_FLASH, 0x05, kOut, -1, 0, "flash image announcement"},
      // F7 and F3 0D: AES ports, key entries and links
      {QX_CDB_AES, 0x00, kIn, -1, 0, "AES overview"},
      {QX_CDB_AES, 0x01, kOut, -1, 0, "AES link"},
      {QX_CDB_AES, 0x02, kNone, -1, 0, "AES unlink"},
      {QX_CDB_AES, 0x03, kBoth, -1, 0, "AES port list"},
      {QX_CDB_AES, 0x04, kOut, -1, 0, "AES port switch"},
      {QX_CDB_AES, 0x05, kBoth, -1, 0, "AES entry list"},
      {QX_CDB_AES, 0x06, kOut, -1, 0, "AES entry write"},
      {QX_CDB_AES, 0x07, kBoth, -1, 0, "AES key check"},
      {QX_CDB_AES, 0x08, kOut, -1, 0, "AES password change"},
      {QX_CDB_AES, 0x09, kBoth, -1, 0, "AES port summary"},
      {QX_CDB_AES, 0x0A, kBoth, -1, 0, "AES entry summary"},
      {QX_CDB_PD, 0x0D, kOut, -1, 0, "AES disk online"},
      // FB, FC, FD and A1: passed through to a disk; what the disk's own command moves goes both ways
      {QX_CDB_PASSTHROUGH, 0x00, kBoth, -1, 0, "ATA pass-through"},
      {QX_CDB_PASSTHROUGH, 0x01, kBoth, -1, 0, "SCSI pass-through"},
      {QX_CDB_SSD, 0x01, kBoth, -1, 0, "SSD service read"},
      {QX_CDB_SSD, 0x02, kBoth, -1, 0, "SSD service write"},
      {QX_CDB_COMMON, 0x00, kOut, -1, 0, "common pass-through"},
      {0xA1, 0x0A, kOut, -1, 0, "SSD microcode chunk"},
  };
  // Handed out by const reference, so a lookup neither copies the rows nor can change them.
  return table;
}

// Tells whether the command's data may travel both ways regardless of the direction code it was
// sent with. The answer is false for an unlisted command as well as for a listed one without the
// flag; declaredDirection tells those two apart. For the flash driver page this returns true
// although declaredDirection reports kIn, so code that compares directions has to ask both.
bool movesEitherWay(const uint8_t* cdb) {
  const auto& table = directionTable();
  // Both bytes must match because subcommand numbers repeat between groups: 0x01 is adapter
  // information in one group, the PHY test in another and the address map in a third.
  auto e = std::find_if(table.begin(), table.end(),
                        [&](const CommandDirection& d) { return d.group == cdb[0] && d.sub == cdb[1]; });
  // The end test comes first and short-circuits, so the end iterator is not dereferenced for an
  // unlisted command.
  return e != table.end() && e->eitherWay;
}

// Returns the direction the command itself defines, which need not be the code a host sent. Disk
// sectors (debug 0x00) show the choice: with CDB byte 4 at 1 the result is kBoth, with byte 4 at 0
// it is kOut. NVSRAM has a selector too, but gives kBoth either way because its two directions are
// equal.
std::optional<uint8_t> declaredDirection(const uint8_t* cdb) {
  const auto& table = directionTable();
  auto e = std::find_if(table.begin(), table.end(),
                        [&](const CommandDirection& d) { return d.group == cdb[0] && d.sub == cdb[1]; });
  // An empty result means the command is not listed. It stays distinct from kNone, which equals
  // the code for data going out and so could not signal an unknown command.
  if (e == table.end()) return std::nullopt;
  // The sign test must come before the index, since -1 would read ahead of the CDB. Just the exact
  // value 1 selects the read direction; 0, 2 or 0xFF fall through to the usual one. The largest
  // selector in the table is 4, so those rows need at least five CDB bytes.
  if (e->selector >= 0 && cdb[e->selector] == 1) return e->readDirection;
  // Reached by rows with a fixed direction and by selector rows whose byte is not 1, such as flash
  // bytes with CDB byte 2 at 0, which gives kOut.
  return e->direction;
}

}  // namespace qxsim
