// F1: VD queries and settings, answered from the adapter's storage model,
// and the RAID engine's commands (qxsim/raid_engine.h).
#include <qxapi/driver.h>
#include <qxapi/vd.h>

#include <cstddef>
#include <cstring>

#include "qxsim/families.h"
#include "qxsim/raid_engine.h"
#include "qxsim/raid_layout.h"
#include "qxsim/storage_commands.h"

namespace qxsim {

namespace {
uint8_t ldInfo(Adapter& a, Command& c) {
  // The view is kept in a local because the callback refers to it until answerRecords returns.
  const Storage::View v = a.storage().view();
  return answerRecords<LD_Info>(a, c, v.vdIds(), [&](uint16_t id) { return v.ldInfo(id); });
}

// F1 03: one VD, no request header.
uint8_t targetLdInfo(Adapter& a, Command& c) {
  if (c.length < sizeof(LD_Info)) return kStatusInvalidRequest;
  const Storage::View v = a.storage().view();
  // The ID is checked first, so ldInfo is asked only about a VD the view knows.
  if (!v.vd(cdbId(c))) return kStatusNoSuchEntry;
  const LD_Info r = v.ldInfo(cdbId(c));
  std::memcpy(c.data, &r, sizeof r);
  return kStatusSuccess;
}

uint8_t ldStatus(Adapter& a, Command& c) {
  const Storage::View v = a.storage().view();
  return answerRecords<LD_STATUS>(a, c, v.vdIds(), [&](uint16_t id) { return v.ldStatus(id); });
}

uint8_t ldConfig(Adapter& a, Command& c) {
  const Storage::View v = a.storage().view();
  return answerRecords<LD_Config>(a, c, v.vdIds(), [&](uint16_t id) { return v.ldConfig(id); });
}

uint8_t setLdConfig(Adapter& a, Command& c) {
  if (c.length < sizeof(LD_Config)) return kStatusInvalidRequest;
  LD_Config config;
  // Copied into a local rather than cast, since the byte buffer promises no alignment for the
  // structure.
  std::memcpy(&config, c.data, sizeof config);
  return a.storage().applyLdConfig(cdbId(c), config) ? kStatusSuccess : kStatusNoSuchEntry;
}

// The RAID engine's commands.

uint16_t maxVdsOf(const Adapter& a) { return a.info().MaxLogicalDrive; }

// Returns false and leaves p untouched if the data area is too short. The callers turn that into
// an invalid request before the engine is involved.
bool paramOf(const Command& c, Create_LD_Param& p) {
  if (c.length < sizeof p) return false;
  std::memcpy(&p, c.data, sizeof p);
  return true;
}

// Overwrites just the Size field of the host's block, low half first: 0x100000002 sectors are
// stored as 2, then 1. The buffer must hold a full Create_LD_Param, which callers establish
// through paramOf.
void putSize(Command& c, uint64_t sectors) {
  const QX_U64 v{static_cast<QX_U32>(sectors), static_cast<QX_U32>(sectors >> 32)};
  std::memcpy(c.data + offsetof(Create_LD_Param, Size), &v, sizeof v);
}

uint8_t create(Adapter& a, Command& c) {
  Create_LD_Param p;
  if (!paramOf(c, p)) return kStatusInvalidRequest;
  return createVd(a.storage(), p, maxVdsOf(a));
}

uint8_t maxSize(Adapter& a, Command& c) {
  Create_LD_Param p;
  if (!paramOf(c, p)) return kStatusInvalidRequest;
  uint64_t sectors = 0;
  const uint8_t status = maxVdSize(a.storage(), p, &sectors);
  // The answer goes back in the request's own block, so on failure the host finds its parameters
  // as it sent them.
  if (status == kStatusSuccess) putSize(c, sectors);
  return status;
}

uint8_t migrate(Adapter& a, Command& c) {
  Create_LD_Param p;
  if (!paramOf(c, p)) return kStatusInvalidRequest;
  // The CDB names the VD to change, while the data area describes the layout wanted.
  return startMigration(a.storage(), cdbId(c), p);
}

uint8_t migratedSize(Adapter& a, Command& c) {
  Create_LD_Param p;
  if (!paramOf(c, p)) return kStatusInvalidRequest;
  uint64_t sectors = 0;
  const uint8_t status = migratedVdSize(a.storage(), cdbId(c), p, &sectors);
  if (status == kStatusSuccess) putSize(c, sectors);
  return status;
}

uint8_t remove(Adapter& a, Command& c) { return deleteVd(a.storage(), cdbId(c)); }

// Zeroes the VD's first 34 and last 33 sectors (its partition tables) in the members' sector stores.
uint8_t eraseEnds(Adapter& a, uint16_t vdId) {
  const std::optional<VdGeometry> g = a.storage().view().geometry(vdId);
  if (!g) return kStatusNoSuchEntry;
  // Number of kSectorSize units in one VD sector, e.g. 8 for 4096-byte sectors over 512-byte
  // units. The minimum of 1 matters because a factor of 0 would reduce every count below to
  // nothing.
  const uint64_t k = std::max<uint32_t>(g->sectorSize / kSectorSize, 1);
  RaidLayout l;
  l.raidMode = g->raidMode;
  l.parity = g->parityDisks;
  // From here on the layout is counted in units, not VD sectors. At least one block is assumed so
  // that the stripe is never zero.
  l.stripe = std::max<uint64_t>(g->stripeBlocks, 1) * k;
  l.members = g->members.size();
  l.capacity = g->sectors * k;
  auto& disks = a.firmware().disks;
  auto storeOf = [&](const RaidPlace& p) -> SectorStore& { return disks[g->members[p.member].hdId].sectors; };
  // A member's start is in VD sectors and needs scaling, while p.lba is already in units: start
  // 100, k 8 and lba 5 give 805.
  auto lbaOf = [&](const RaidPlace& p) { return g->members[p.member].start * k + p.lba; };
  const std::array<uint8_t, kSectorSize> zero{};
  auto erase = [&](uint64_t unit) {
    const RaidUnit u = locate(l, unit);
    // Every copy is written, so mirrored members stay identical.
    for (const RaidPlace& p : u.copies) storeOf(p).write(lbaOf(p), zero.data(), 1);
    if (!u.parity) return;
    // Parity is rebuilt by XOR over the row, read back after the zeros are written; reading
    // earlier would fold in the old data. Row bytes 00, 5A and 0F give a parity byte of 55.
    std::array<uint8_t, kSectorSize> parity{}, data{};
    for (const RaidPlace& p : u.row) {
      storeOf(p).read(lbaOf(p), data.data(), 1);
      for (size_t b = 0; b < kSectorSize; ++b) parity[b] ^= data[b];
    }
    storeOf(*u.parity).write(lbaOf(*u.parity), parity.data(), 1);
  };
  // Both counts are capped at the capacity, so a tiny VD is not overrun and the start of the
  // second loop cannot wrap below zero.
  const uint64_t head = std::min<uint64_t>(34 * k, l.capacity);
  const uint64_t tail = std::min<uint64_t>(33 * k, l.capacity);
  for (uint64_t i = 0; i < head; ++i) erase(i);
  // On a small VD the ranges overlap. With k 8 and a capacity of 300 units, the head covers 0 to
  // 271 and the tail 36 to 299; the shared units are just zeroed twice.
  for (uint64_t i = l.capacity - tail; i < l.capacity; ++i) erase(i);
  return kStatusSuccess;
}

uint8_t init(Adapter& a, Command& c) {
  // Byte 5 selects the kind of initialization: 15 erases the ends and accepts only 0 in byte 4,
  // while 0 passes byte 4 on to the engine. Other values are refused.
  if (c.cdb[5] == 15) return c.cdb[4] == 0 ? eraseEnds(a, cdbId(c)) : kStatusInvalidField;
  if (c.cdb[5] != 0) return kStatusInvalidField;
  return startInit(a.storage(), cdbId(c), c.cdb[4]);
}

uint8_t check(Adapter& a, Command& c) { return startCheck(a.storage(), cdbId(c), c.cdb[4]); }

uint8_t rebuild(Adapter& a, Command& c) {
  // Bytes 4 and 5 form a 16-bit number, low byte first: 34 12 becomes 0x1234.
  return startRebuild(a.storage(), cdbId(c), static_cast<uint16_t>(c.cdb[4] | c.cdb[5] << 8));
}

uint8_t control(Adapter& a, Command& c) { return controlActivity(a.storage(), cdbId(c), c.cdb[4]); }
// Takes nothing from the command, since it acts on the storage as a whole and not on one VD.
uint8_t pause(Adapter& a, Command&) { return pauseAll(a.storage()); }
// Passes the adapter's VD limit, as create does, since an import can also add a VD.
uint8_t import(Adapter& a, Command& c) { return importForeignVd(a.storage(), cdbId(c), maxVdsOf(a)); }
uint8_t report(Adapter& a, Command& c) { return reportVd(a.storage(), cdbId(c)); }
}  // namespace

// The F1 group is shared with registerPdFamily, which holds 0E, 14, 15, 1A, 1B and 1E; a new VD
// subcommand must avoid those numbers.
void registerVdFamily(Adapter& adapter) {
  adapter.registerCommand(QX_CDB_LOGICAL, 0x00, create);
  adapter.registerCommand(QX_CDB_LOGICAL, 0x01, maxSize);
  adapter.registerCommand(QX_CDB_LOGICAL, 0x04, remove);
  adapter.registerCommand(QX_CDB_LOGICAL, 0x08, rebuild);
  adapter.registerCommand(QX_CDB_LOGICAL, 0x09, check);
  adapter.registerCommand(QX_CDB_LOGICAL, 0x0A, init);
  adapter.registerCommand(QX_CDB_LOGICAL, 0x0B, migrate);
  adapter.registerCommand(QX_CDB_LOGICAL, 0x0C, control);
  adapter.registerCommand(QX_CDB_LOGICAL, 0x13, pause);
  adapter.registerCommand(QX_CDB_LOGICAL, 0x16, migratedSize);
  adapter.registerCommand(QX_CDB_LOGICAL, 0x2D, import);
  adapter.registerCommand(QX_CDB_LOGICAL, 0x2F, report);
  adapter.registerCommand(QX_CDB_LOGICAL, 0x02, ldInfo);
  adapter.registerCommand(QX_CDB_LOGICAL, 0x03, targetLdInfo);
  adapter.registerCommand(QX_CDB_LOGICAL, 0x05, ldStatus);
  adapter.registerCommand(QX_CDB_LOGICAL, 0x06, ldConfig);
  adapter.registerCommand(QX_CDB_LOGICAL, 0x07, setLdConfig);
}

}  // namespace qxsim
