// F3 04 and the disk commands of F1: the firmware changes a disk's write
// cache, turns free disks into spares and back, wipes a disk's configuration
// and sets its status. A disk in a state the command does not accept answers
// a status and stays as it was.
#include <qxapi/driver.h>
#include <qxapi/pd.h>

#include <algorithm>
#include <stdexcept>

#include "qxsim/adapter.h"
#include "qxsim/families.h"
#include "qxsim/raid_engine.h"
#include "qxsim/status.h"
#include "qxsim/storage.h"
#include "qxsim/storage_change.h"

namespace qxsim {

namespace {

// F3 04: byte 4 is the new write cache state; the 8-byte record travels with it.
uint8_t setDiskConfig(Adapter& a, Command& c) {
  const auto disk = a.storage().disk(c.u16(2));
  if (!disk) return kStatusNoSuchEntry;
  if (c.length < sizeof(HD_CONFIG) || c.cdb[4] > 1) return kStatusInvalidField;
  a.storage().updateDisk(disk->id, [&](Disk& d) { d.writeCache = c.cdb[4] == 1; });
  return kStatusSuccess;
}

// F1 0F and F1 29: only a free disk becomes a spare.
uint8_t makeSpare(Adapter& a, Command& c, DiskRole role) {
  const auto disk = a.storage().disk(c.u16(2));
  if (!disk) return kStatusNoSuchEntry;
  if (a.storage().roleOf(disk->id) != DiskRole::Free) return kStatusWrongState;
  const uint16_t dg = c.u16(4);
  // A DG spare belongs to a DG the adapter has; 0xFFFF names none and stays a wrong field.
  if (role == DiskRole::DgSpare && dg != kNoDg && a.storage().view().dg(dg) == nullptr)
    return kStatusNoSuchEntry;
  try {
    a.storage().setDiskRole(disk->id, role, role == DiskRole::DgSpare ? dg : kNoDg);
  } catch (const std::invalid_argument&) {
    return kStatusInvalidField;  // a DG spare without its group
  }
  return kStatusSuccess;
}

// F1 11: a spare that is not standing in for a member becomes free.
uint8_t freeSpare(Adapter& a, Command& c) {
  const auto disk = a.storage().disk(c.u16(2));
  if (!disk) return kStatusNoSuchEntry;
  const DiskRole role = a.storage().roleOf(disk->id);
  if (role != DiskRole::GlobalSpare && role != DiskRole::DgSpare) return kStatusWrongState;
  a.storage().setDiskRole(disk->id, DiskRole::Free);
  return kStatusSuccess;
}

bool countedByVd(const Storage::View& v, uint16_t hd) {
  const auto blocks = v.blocksOf(hd);
  return std::any_of(blocks.begin(), blocks.end(), [](const Block* b) { return b->ldId != kNoVd; });
}

bool holdsVdBlock(const Storage::Objects& o, uint16_t hd) {
  return std::any_of(o.blocks.begin(), o.blocks.end(),
                     [&](const auto& b) { return b.second.hdId == hd && b.second.ldId != kNoVd; });
}

// A free block a VD's rebuild or migration still counts on.
bool heldByVd(const Storage::Objects& o, uint16_t block) {
  for (const auto& [id, v] : o.vds) {
    if (v.replacedBlock == block) return true;
    if (!v.migration) continue;
    const auto& m = *v.migration;
    if (std::count(m.newBlocks.begin(), m.newBlocks.end(), block) ||
        std::count(m.growth.begin(), m.growth.end(), block))
      return true;
  }
  return false;
}

// Drops the free blocks of disk @hd (its configuration data) and a foreign or failed role. A block a
// VD still counts on stays (@keepHeld) or refuses the wipe.
void wipeClean(Storage::Objects& o, uint16_t hd, bool keepHeld) {
  bool kept = false;
  for (auto b = o.blocks.begin(); b != o.blocks.end();) {
    if (b->second.hdId != hd || b->second.ldId != kNoVd) {
      ++b;
    } else if (heldByVd(o, b->first)) {
      if (!keepHeld) throw Refused{kStatusActivityRunning};
      kept = true;
      ++b;
    } else {
      b = o.blocks.erase(b);
    }
  }
  Disk& d = o.disks.at(hd);
  if (!kept && !holdsVdBlock(o, hd) && (d.role == DiskRole::Foreign || d.role == DiskRole::Failed)) {
    d.role = DiskRole::Free;
    d.dgId = kNoDg;
  }
}

// F1 0D: a free, foreign or failed disk no VD counts is wiped clean; a member only when byte 4 forces
// it, and then its VDs lose it as they lose a failed disk. Spares are freed first (F1 11).
uint8_t wipe(Adapter& a, Command& c) {
  Storage& storage = a.storage();
  const uint16_t hd = c.u16(2);
  const Storage::View v = storage.view();
  const Disk* disk = v.disk(hd);
  if (!disk || !disk->present) return kStatusNoSuchEntry;
  if (c.cdb[4] > 1) return kStatusInvalidField;
  const bool forced = c.cdb[4] == 1;
  if (disk->activity.running()) return kStatusActivityRunning;
  const DiskRole role = v.roleOf(hd);
  if (role == DiskRole::GlobalSpare || role == DiskRole::DgSpare) return kStatusWrongState;
  const bool counted = countedByVd(v, hd);
  if (counted && (!forced || role == DiskRole::Failed)) return kStatusWrongState;
  return refusable([&] {
    storage.batch([&] {
      if (counted) failDisk(storage, hd);
      storage.edit([&](Storage::Objects& o) { wipeClean(o, hd, counted); });
    });
  });
}

// The emulated ports never encrypt: a disk matches its port while it reads as plain (crypto bit 0 clear).
bool matchesPort(const Disk& d) { return (d.crypto & 1) == 0; }

// F1 12 byte 4, the emulator's actions: 1 sets the disk down (its VDs degrade, a spare takes over),
// 2 gives a failed disk no VD counts back as free, 3 makes a mismatched disk's encryption state match
// its port's.
uint8_t setStatus(Adapter& a, Command& c) {
  Storage& storage = a.storage();
  const uint16_t hd = c.u16(2);
  const Storage::View v = storage.view();
  const Disk* disk = v.disk(hd);
  if (!disk || !disk->present) return kStatusNoSuchEntry;
  const DiskRole role = v.roleOf(hd);
  switch (c.cdb[4]) {
    case 1:
      if (role == DiskRole::Failed) return kStatusWrongState;
      failDisk(storage, hd);
      return kStatusSuccess;
    case 2:
      if (role != DiskRole::Failed || countedByVd(v, hd)) return kStatusWrongState;
      storage.setDiskRole(hd, DiskRole::Free);
      return kStatusSuccess;
    case 3:
      if (matchesPort(*disk)) return kStatusWrongState;
      storage.updateDisk(hd, [](Disk& d) { d.crypto = 0; });
      return kStatusSuccess;
    default:
      return kStatusInvalidField;
  }
}
}  // namespace

void registerPdStateFamily(Adapter& adapter) {
  adapter.registerCommand(QX_CDB_PD, 0x04, setDiskConfig);
  adapter.registerCommand(QX_CDB_LOGICAL, 0x0F,
                          [](Adapter& a, Command& c) { return makeSpare(a, c, DiskRole::GlobalSpare); });
  adapter.registerCommand(QX_CDB_LOGICAL, 0x29,
                          [](Adapter& a, Command& c) { return makeSpare(a, c, DiskRole::DgSpare); });
  adapter.registerCommand(QX_CDB_LOGICAL, 0x11, freeSpare);
  adapter.registerCommand(QX_CDB_LOGICAL, 0x0D, wipe);
  adapter.registerCommand(QX_CDB_LOGICAL, 0x12, setStatus);
  registerPdActivityFamily(adapter);
}

}  // namespace qxsim
