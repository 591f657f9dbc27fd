// F3 04 and the spare commands of F1: the firmware changes a disk's write
// cache and turns free disks into spares and back. A disk in a state the
// command does not accept answers a status and stays as it was.
#include <qxapi/driver.h>
#include <qxapi/pd.h>

#include <stdexcept>

#include "qxsim/adapter.h"
#include "qxsim/families.h"
#include "qxsim/status.h"
#include "qxsim/storage.h"

namespace qxsim {

namespace {
uint16_t u16At(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint16_t diskId(const Command& c) { return u16At(&c.cdb[2]); }

// F3 04: byte 4 is the new write cache state; the 8-byte record travels with it.
uint8_t setConfig(Adapter& a, Command& c) {
  const auto disk = a.storage().disk(diskId(c));
  if (!disk) return kStatusNoSuchEntry;
  if (c.length < sizeof(HD_CONFIG) || c.cdb[4] > 1) return kStatusInvalidField;
  a.storage().updateDisk(disk->id, [&](Disk& d) { d.writeCache = c.cdb[4] == 1; });
  return kStatusSuccess;
}

// F1 0F and F1 29: only a free disk becomes a spare.
uint8_t makeSpare(Adapter& a, Command& c, DiskRole role) {
  const auto disk = a.storage().disk(diskId(c));
  if (!disk) return kStatusNoSuchEntry;
  if (a.storage().roleOf(disk->id) != DiskRole::Free) return kStatusWrongState;
  try {
    a.storage().setDiskRole(disk->id, role, role == DiskRole::DgSpare ? u16At(&c.cdb[4]) : kNoDg);
  } catch (const std::invalid_argument&) {
    return kStatusInvalidField;  // a DG spare without its group
  }
  return kStatusSuccess;
}

// F1 11: a spare that is not standing in for a member becomes free.
uint8_t freeSpare(Adapter& a, Command& c) {
  const auto disk = a.storage().disk(diskId(c));
  if (!disk) return kStatusNoSuchEntry;
  const DiskRole role = a.storage().roleOf(disk->id);
  if (role != DiskRole::GlobalSpare && role != DiskRole::DgSpare) return kStatusWrongState;
  a.storage().setDiskRole(disk->id, DiskRole::Free);
  return kStatusSuccess;
}
}  // namespace

void registerPdStateFamily(Adapter& adapter) {
  adapter.registerCommand(QX_CDB_PD, 0x04, setConfig);
  adapter.registerCommand(QX_CDB_LOGICAL, 0x0F,
                          [](Adapter& a, Command& c) { return makeSpare(a, c, DiskRole::GlobalSpare); });
  adapter.registerCommand(QX_CDB_LOGICAL, 0x29,
                          [](Adapter& a, Command& c) { return makeSpare(a, c, DiskRole::DgSpare); });
  adapter.registerCommand(QX_CDB_LOGICAL, 0x11, freeSpare);
}

}  // namespace qxsim
