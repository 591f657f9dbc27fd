/*
 * Plans and applies changes to the VDs, blocks and disks of a simulated RAID adapter: creation,
 * migration, initialisation, checks, rebuilds, import and disk failure. The starting functions
 * read the rates, then work inside change(), where refuseWith() drops the edited copy and becomes
 * the returned status. planCreate and planMigration decide on room before blocks are placed, and
 * the size queries run the same planners on a private Copy, so query and command count space
 * alike. A started activity lives on its VD until endVdActivity commits or undoes the blocks held
 * for it. failDisk edits the storage directly: it ends activities, settles states and then hands
 * out spares, in that order.
 */
#include "qxsim/raid_engine.h"

#include <algorithm>
#include <cstring>
#include <set>

#include "qxsim/dg.h"
#include "qxsim/status.h"
#include "qxsim/storage_change.h"

namespace qxsim {

namespace {
constexpr size_t kMaxMembers = QX_LD_MAX_MEMBERS;

// The objects of one state, read-only, for the queries that change nothing.
struct Copy {
  std::map<uint16_t, Disk> disks;
  std::map<uint16_t, Block> blocks;
  std::map<uint16_t, Vd> vds;
  uint32_t vdsCreated = 0;
  std::map<uint16_t, Dg> dgs;
  Storage::Objects objects() { return {disks, blocks, vds, vdsCreated, dgs}; }
};
// Copies through one View, so all the maps describe the same moment. vdsCreated stays 0, because
// the planners only measure and make no VD.
Copy copyOf(const Storage& storage) {
  const Storage::View v = storage.view();
  Copy c;
  for (uint16_t id : v.diskIds()) c.disks.emplace(id, *v.disk(id));
  for (uint16_t id : v.blockIds()) c.blocks.emplace(id, *v.block(id));
  for (uint16_t id : v.vdIds()) c.vds.emplace(id, *v.vd(id));
  for (uint16_t id : v.dgIds()) c.dgs.emplace(id, *v.dg(id));
  return c;
}

// The high half is widened before the shift; a 32-bit shift by 32 would be undefined. Low 5 and
// high 1 give 4294967301.
uint64_t u64Of(const QX_U64& v) { return uint64_t{v.low} | uint64_t{v.high} << 32; }

// Keeps the request's order and any duplicates; the planners refuse duplicates themselves. The
// count is capped so that the read stays within kMaxMembers IDs, and memcpy reads each ID without
// needing alignment.
std::vector<uint16_t> memberIdsOf(const Create_LD_Param& p) {
  std::vector<uint16_t> out;
  const size_t n = std::min<size_t>(p.HDCount, kMaxMembers);
  for (size_t i = 0; i < n; ++i) {
    uint16_t id;
    std::memcpy(&id, reinterpret_cast<const uint8_t*>(&p) + offsetof(Create_LD_Param, HDIDs) + 2 * i, 2);
    out.push_back(id);
  }
  return out;
}

// The level a request names for @n members (0x01 stands for the mirrors of every count) and the
// parity the model keeps (RAID 60: per span).
struct Level {
  uint8_t mode = 0;
  // Stays 0 except for RAID 6 and RAID 60.
  uint8_t parity = 0;
};
// A break means the level is known but the member count or parity does not fit it, which ends in
// kStatusMemberCount; an unknown level answers kStatusInvalidField. Mode 0x01 with 2 members stays
// 0x01, with 4 becomes 0x10, with 5 becomes 0x11, and with 1 is refused.
Level levelOf(uint8_t mode, size_t n, uint8_t parity) {
  const bool even = n % 2 == 0;
  if (n == 0 || n > kMaxMembers) refuseWith(kStatusMemberCount);
  switch (mode) {
    case 0x00:
    case 0x0A:
    case 0x0B:
    case 0x0C:
      return {mode, 0};
    case 0x01:
      if (n == 2) return {0x01, 0};
      if (n >= 4 && even) return {0x10, 0};
      if (n >= 3 && !even) return {0x11, 0};
      break;
    case 0x10:
      if (n >= 4 && even) return {0x10, 0};
      break;
    case 0x11:
      if (n >= 3 && !even) return {0x11, 0};
      break;
    case 0x05:
      if (n >= 3) return {0x05, 0};
      break;
    case 0x06:
      if (n >= 3 && parity >= 2 && parity < n) return {0x06, parity};
      break;
    case 0x50:
      if (n >= 6 && even) return {0x50, 0};
      break;
    case 0x60:
      // The request carries the parity of both spans together. Eight members with parity 4 pass,
      // since 2 < 4, and keep 2 per span; six members with parity 6 fail, since 3 is not below 3.
      if (n >= 6 && even && parity >= 4 && parity % 2 == 0 && parity / 2 < n / 2)
        return {0x60, static_cast<uint8_t>(parity / 2)};
      break;
    default:
      refuseWith(kStatusInvalidField);
  }
  refuseWith(kStatusMemberCount);
}

// Failed members a level survives.
unsigned tolerance(const Vd& v) {
  // For RAID 60 this is the parity of one span, so the count is the number of failures survived
  // wherever they fall. Levels in the default case survive none.
  switch (v.raidMode) {
    case 0x01:
    case 0x10:
    case 0x11:
    case 0x05:
    case 0x50:
      return 1;
    case 0x06:
    case 0x60:
      return v.parityDisks ? v.parityDisks : 2;
    default:
      return 0;
  }
}

bool redundant(const Vd& v) { return tolerance(v) > 0; }

// Free sectors right after block @b.
uint64_t freeAfter(const Storage::Objects& o, const Block& b) {
  // Starts from the disk's end, which is the answer when no block follows. On a disk of 1000
  // sectors, a block covering 100 to 300 with the next one at 500 has 200 free.
  uint64_t next = o.disks.at(b.hdId).sectors;
  for (const auto& [id, other] : o.blocks)
    if (other.hdId == b.hdId && other.start >= b.start + b.sectors) next = std::min(next, other.start);
  return next - (b.start + b.sectors);
}

// A disk that may take a block of a new VD or of a migration.
const Disk& usableDisk(const Storage::Objects& o, uint16_t hd) {
  // A Free disk may already carry blocks of other VDs; only the block limit stops it, and that
  // answers kStatusNoRoom rather than kStatusDiskUnusable.
  auto d = o.disks.find(hd);
  if (d == o.disks.end()) refuseWith(kStatusDiskUnusable);
  const Disk& disk = d->second;
  if (disk.role != DiskRole::Free || disk.deviceType != 0 || (disk.hdType & QX_HDTYPE_HIDDEN))
    refuseWith(kStatusDiskUnusable);
  if (diskGroupHolds(o, hd)) refuseWith(kStatusDiskUnusable);  // a disk group's member
  if (blockCount(o, hd) >= QX_HD_MAX_BLOCKS) refuseWith(kStatusNoRoom);
  return disk;
}

// Members of @n with a smallest extent giving at least @size sectors, and at most.
uint64_t extentFor(uint8_t mode, size_t n, uint8_t parity, uint64_t size) {
  // Level 0x11 stores everything twice over n members, so the extent is 2 * size / n rounded up.
  // Dividing first avoids overflow in 2 * size. For size 100 on 3 members: 33 * 2 + (2 + 2) / 3 =
  // 67.
  if (mode == 0x11) return size / n * 2 + (2 * (size % n) + n - 1) / n;
  const uint64_t dm = dataMembers(mode, n, parity);
  return size / dm + (size % dm ? 1 : 0);
}
// The counterpart of extentFor that rounds down, so the capacity does not pass the size given. For
// level 0x11, size 100 on 3 members gives 66 + 2 / 3 = 66.
uint64_t extentWithin(uint8_t mode, size_t n, uint8_t parity, uint64_t size) {
  if (mode == 0x11) return size / n * 2 + 2 * (size % n) / n;
  return size / dataMembers(mode, n, parity);
}
// The unit must not be 0. The remainder is tested instead of adding unit - 1 first, which could
// overflow. With unit 64, 100 becomes 128 and 128 stays.
uint64_t roundUp(uint64_t v, uint64_t unit) { return v / unit * unit + (v % unit ? unit : 0); }
uint64_t roundDown(uint64_t v, uint64_t unit) { return v / unit * unit; }

// What addVd needs to place a VD. The member field is the sectors taken on each disk, and capacity
// is what the host would see.
struct CreatePlan {
  Level level;
  std::vector<uint16_t> disks;
  uint16_t stripe = 0;
  uint64_t member = 0;
  uint64_t capacity = 0;
};

// Works in sectors for both size and stripe, unlike planMigration. Size 0 asks for the largest VD
// the disks allow.
CreatePlan planCreate(const Storage::Objects& o, const Create_LD_Param& p) {
  CreatePlan plan;
  // Comes first because it refuses zero or too many members: after it the disk list is not empty,
  // and the loop below sets sectorSize before it is used as a divisor.
  plan.level = levelOf(p.RaidMode, p.HDCount, p.NumParityDisk);
  plan.disks = memberIdsOf(p);
  std::set<uint16_t> seen;
  uint32_t sectorSize = 0;
  for (uint16_t hd : plan.disks) {
    if (!seen.insert(hd).second) refuseWith(kStatusDiskUnusable);
    const Disk& d = usableDisk(o, hd);
    if (sectorSize && d.sectorSize != sectorSize) refuseWith(kStatusSectorSizes);
    sectorSize = d.sectorSize;
  }
  plan.stripe = p.StripeBlockSize;
  // Must precede the rounding below, which divides by the stripe.
  if (plan.stripe == 0) refuseWith(kStatusInvalidField);
  if (p.RoundingScheme > 2) refuseWith(kStatusInvalidField);
  const size_t n = plan.disks.size();
  const Level& l = plan.level;
  uint64_t most = UINT64_MAX;
  // All members get equal extents, so the disk with the smallest largest gap sets the limit, cut
  // to whole stripes.
  for (uint16_t hd : plan.disks) most = std::min(most, largestFree(o, hd));
  most = roundDown(most, plan.stripe);
  const uint64_t size = u64Of(p.Size);
  uint64_t m = most;
  if (size != 0) {
    // Tested against the limit before an extent is derived from the size. As the limit is a whole
    // number of stripes, rounding the extent up then stays within it.
    if (size > vdCapacity(l.mode, n, l.parity, most)) refuseWith(kStatusNoRoom);
    m = roundUp(extentFor(l.mode, n, l.parity, size), plan.stripe);
  }
  if (p.RoundingScheme) {
    // Scheme 1 rounds the capacity down to multiples of 1000 MiB, scheme 2 to 10000 MiB; with
    // 512-byte sectors the units are 2048000 and 20480000 sectors. The 64-bit type is needed
    // because 10000 << 20 exceeds 32 bits.
    const uint64_t unit = (uint64_t{p.RoundingScheme == 1 ? 1000u : 10000u} << 20) / sectorSize;
    const uint64_t target = roundDown(vdCapacity(l.mode, n, l.parity, m), unit);
    m = roundDown(extentWithin(l.mode, n, l.parity, target), plan.stripe);
  }
  // The extent is 0 when a disk has no gap of a whole stripe, or when the capacity was below one
  // rounding unit.
  if (m == 0 || m > most) refuseWith(kStatusNoRoom);
  plan.member = m;
  // Computed again from the final extent, so it may differ from the requested size after stripe
  // and unit rounding.
  plan.capacity = vdCapacity(l.mode, n, l.parity, m);
  return plan;
}

Activity activity(uint8_t kind, uint32_t rate) { return Activity{kind, kBgaRunning, 0, 0, rate}; }

// Returns 0 for no initialisation, which createVd tests before it starts an activity.
uint8_t initKind(uint8_t option) {
  switch (option) {
    case 0:
      return 0;
    case 1:
    case 3:  // the safe-mode Tandrel's checked initialisation
      return kBgaFastInit;
    case 2:
      return kBgaBackgroundInit;
    default:
      refuseWith(kStatusInvalidField);
  }
}

// Kinds without a case of their own get the migration rate.
uint32_t rateOf(const RaidRates& r, uint8_t kind) {
  switch (kind) {
    case kBgaFastInit:
      return r.fastInit;
    case kBgaForegroundInit:
      return r.foregroundInit;
    case kBgaBackgroundInit:
      return r.backgroundInit;
    case kBgaCheck:
      return r.check;
    case kBgaFix:
      return r.fix;
    case kBgaRebuild:
      return r.rebuild;
    default:
      return r.migration;
  }
}

bool isInit(uint8_t kind) {
  return kind == kBgaFastInit || kind == kBgaForegroundInit || kind == kBgaBackgroundInit;
}

// The caller must have checked that plan.member fits the largest gap of each disk, because the
// result of firstFit is dereferenced without a test.
uint16_t addVd(Storage::Objects& o, const CreatePlan& plan, uint16_t maxVds, const std::string& name,
               uint8_t cacheMode) {
  uint16_t id = 0;
  while (o.vds.count(id)) ++id;
  // The lowest free ID is taken, so IDs of deleted VDs are used again. The cap at kNoVd keeps that
  // marker from becoming a real ID.
  if (id >= std::min<uint16_t>(maxVds, kNoVd)) refuseWith(kStatusNoRoom);
  Vd v;
  v.id = id;
  v.raidMode = plan.level.mode;
  v.parityDisks = plan.level.parity;
  v.stripeBlocks = plan.stripe;
  v.name = name.empty() ? "VD" + std::to_string(id) : name;
  v.cacheMode = cacheMode;
  // Unique per adapter and the same in every run: "QX", then the number of VDs this adapter made.
  const uint32_t serial = ++o.vdsCreated;
  // The serial goes in high byte first: 258 ends in 0, 0, 1, 2. It counts creations, not IDs, so a
  // VD that reuses an ID still gets a different value.
  v.guid = {0x51,
            0x58,
            0x56,
            0x44,
            static_cast<uint8_t>(serial >> 24),
            static_cast<uint8_t>(serial >> 16),
            static_cast<uint8_t>(serial >> 8),
            static_cast<uint8_t>(serial)};
  for (uint16_t hd : plan.disks) {
    Block b;
    b.id = newBlockId(o);
    b.hdId = hd;
    b.start = *firstFit(o, hd, plan.member);
    b.sectors = plan.member;
    b.ldId = id;
    // Stored before the next round, since newBlockId and firstFit see only blocks already in the
    // map.
    o.blocks[b.id] = b;
    v.blockIds.push_back(b.id);
  }
  o.vds[id] = v;
  return id;
}

Vd& vdOf(Storage::Objects& o, uint16_t id) {
  auto v = o.vds.find(id);
  if (v == o.vds.end()) refuseWith(kStatusNoSuchEntry);
  return v->second;
}

// Relies on each listed block and its disk being in the maps; at() would throw otherwise.
size_t failedMembers(const Storage::Objects& o, const Vd& v) {
  return static_cast<size_t>(std::count_if(v.blockIds.begin(), v.blockIds.end(), [&](uint16_t b) {
    return o.disks.at(o.blocks.at(b).hdId).role == DiskRole::Failed;
  }));
}

// The state a VD's members give it (states set by hand other than these stay).
void settleStatus(const Storage::Objects& o, Vd& v) {
  if (v.status != kVdNormal && v.status != kVdDegraded && v.status != kVdRebuilding && v.status != kVdFailed)
    return;
  // During a rebuild the failed member has already been swapped out of blockIds, so counting would
  // call the VD normal too early.
  if (v.activity.code == kActivityRebuild) return;
  const size_t f = failedMembers(o, v);
  // RAID 6 with parity 2 is degraded with one or two failed members and failed with three; a level
  // without redundancy fails with the first.
  v.status = f == 0 ? kVdNormal : f <= tolerance(v) ? kVdDegraded : kVdFailed;
}

// One member speaks for all, as creation, rebuild and migration refuse mixed sector sizes.
uint32_t sectorSizeOf(const Storage::Objects& o, const Vd& v) {
  return o.disks.at(o.blocks.at(v.blockIds.front()).hdId).sectorSize;
}

// Starts VD @v's rebuild onto disk @hd in place of its first failed member.
void beginRebuild(Storage::Objects& o, Vd& v, uint16_t hd, const RaidRates& rates) {
  // All refusals come before the first write. takeSpare depends on this: it catches a refusal
  // within the same edit and tries another disk, so a half-made change would stay in the model.
  if (inDiskGroup(o, v)) refuseWith(kStatusWrongVdState);  // its disk group rebuilds (F1 23)
  if (v.activity.running()) refuseWith(kStatusActivityRunning);
  auto failed = std::find_if(v.blockIds.begin(), v.blockIds.end(), [&](uint16_t b) {
    return o.disks.at(o.blocks.at(b).hdId).role == DiskRole::Failed;
  });
  if (v.status != kVdDegraded || failed == v.blockIds.end()) refuseWith(kStatusWrongVdState);
  auto d = o.disks.find(hd);
  if (d == o.disks.end()) refuseWith(kStatusDiskUnusable);
  Disk& disk = d->second;
  const bool spare =
      disk.role == DiskRole::GlobalSpare || (disk.role == DiskRole::DgSpare && disk.dgId == v.dgId);
  if ((disk.role != DiskRole::Free && !spare) || disk.deviceType != 0 || (disk.hdType & QX_HDTYPE_HIDDEN))
    refuseWith(kStatusDiskUnusable);
  // Two members on one disk would be lost together, so a disk already in the VD cannot be the
  // target.
  for (uint16_t b : v.blockIds)
    if (o.blocks.at(b).hdId == hd) refuseWith(kStatusDiskUnusable);
  if (diskGroupHolds(o, hd)) refuseWith(kStatusDiskUnusable);  // a disk group's member
  if (disk.sectorSize != sectorSizeOf(o, v)) refuseWith(kStatusSectorSizes);
  if (disk.activity.running()) refuseWith(kStatusActivityRunning);
  Block& old = o.blocks.at(*failed);
  // The new block is as long as the old one, reserve included, and may start elsewhere on its
  // disk.
  const std::optional<uint64_t> start = firstFit(o, hd, old.sectors);
  if (!start || blockCount(o, hd) >= QX_HD_MAX_BLOCKS) refuseWith(kStatusNoRoom);
  Block b;
  b.id = newBlockId(o);
  b.hdId = hd;
  b.start = *start;
  b.sectors = old.sectors;
  b.reserve = old.reserve;
  b.ldId = v.id;
  o.blocks[b.id] = b;
  // The old block stays in the map without an owner, holding its place on the failed disk, so that
  // endVdActivity can put it back if the rebuild does not finish.
  old.ldId = kNoVd;
  v.replacedBlock = old.id;
  *failed = b.id;
  // A spare is used up here: it becomes an ordinary member disk and no longer matches the search
  // in takeSpare.
  disk.role = DiskRole::Free;
  disk.dgId = kNoDg;
  v.status = kVdRebuilding;
  v.activity = activity(kBgaRebuild, rates.rebuild);
  v.rebuildDisk = hd;
}

// A spare takes the place of a degraded VD's failed member, if one fits.
void takeSpare(Storage::Objects& o, Vd& v, const RaidRates& rates) {
  if (v.status != kVdDegraded || v.activity.running() || !v.autoRebuild || inDiskGroup(o, v)) return;
  // Disks are tried in ID order, with no preference between global and group spares.
  for (const auto& [id, d] : o.disks) {
    if (d.role != DiskRole::GlobalSpare && !(d.role == DiskRole::DgSpare && d.dgId == v.dgId)) continue;
    try {
      beginRebuild(o, v, id, rates);
      return;
    } catch (const Refused&) {
      // Not this spare (size, sector size): the next may fit; nothing was changed.
    }
  }
}

// Disks is the full new member order and joining the part not yet in the VD. The member field
// excludes the reserve, which is added when blocks are placed.
struct MigrationPlan {
  Level level;
  std::vector<uint16_t> disks;
  std::vector<uint16_t> joining;
  uint16_t stripe = 0;
  uint64_t member = 0;
  uint64_t capacity = 0;
};

// Reads the stripe in KiB and the size in MiB. Two extents bound the result: used, what each
// member already gives, and most, what every member could give.
MigrationPlan planMigration(const Storage::Objects& o, const Vd& v, const Create_LD_Param& p) {
  MigrationPlan plan;
  plan.level = levelOf(p.RaidMode, p.HDCount, p.NumParityDisk);
  plan.disks = memberIdsOf(p);
  const uint32_t sectorSize = sectorSizeOf(o, v);
  std::set<uint16_t> old, seen;
  for (uint16_t b : v.blockIds) old.insert(o.blocks.at(b).hdId);
  for (uint16_t hd : plan.disks) {
    if (!seen.insert(hd).second) refuseWith(kStatusDiskUnusable);
    if (old.count(hd)) continue;
    if (usableDisk(o, hd).sectorSize != sectorSize) refuseWith(kStatusSectorSizes);
    plan.joining.push_back(hd);
  }
  for (uint16_t hd : old)
    if (!seen.count(hd)) refuseWith(kStatusInvalidField);  // a migration keeps every member
  // 64 KiB on 512-byte sectors makes 128; a request of 0 keeps the present stripe. The result is
  // computed in 64 bits so the range test below works before it is narrowed.
  const uint64_t stripe =
      p.StripeBlockSize ? uint64_t{p.StripeBlockSize} * 1024 / sectorSize : v.stripeBlocks;
  if (stripe == 0 || stripe > 0xFFFF) refuseWith(kStatusInvalidField);
  plan.stripe = static_cast<uint16_t>(stripe);
  const uint32_t reserve = o.blocks.at(v.blockIds.front()).reserve;
  uint64_t used = UINT64_MAX, most = UINT64_MAX;
  for (uint16_t bid : v.blockIds) {
    const Block& b = o.blocks.at(bid);
    used = std::min(used, b.usable());
    // A present member can grow only into the gap right behind its block, however much is free
    // elsewhere: 1000 usable sectors with 300 free after them allow 1300.
    most = std::min(most, b.usable() + freeAfter(o, b));
  }
  for (uint16_t hd : plan.joining) {
    const uint64_t room = largestFree(o, hd);
    // A joining disk must hold the reserve as well; the comparison keeps the unsigned subtraction
    // from wrapping.
    most = std::min(most, room > reserve ? room - reserve : 0);
  }
  // Members keep what they hold: the extent never shrinks, even below a stripe multiple.
  most = std::max(roundDown(most, plan.stripe), std::min(most, used));
  const size_t n = plan.disks.size();
  const Level& l = plan.level;
  const uint64_t mib = u64Of(p.Size);
  // Below 2^44 MiB the shift by 20 stays within 64 bits.
  if (mib >= uint64_t{1} << 44) refuseWith(kStatusNoRoom);
  const uint64_t size = (mib << 20) / sectorSize;
  uint64_t m = most;
  if (size != 0) {
    if (size > vdCapacity(l.mode, n, l.parity, most)) refuseWith(kStatusNoRoom);
    // Present members cannot shrink, so a small request still uses at least what they hold.
    m = std::max(roundUp(extentFor(l.mode, n, l.parity, size), plan.stripe), used);
  }
  // Rounding up to a stripe can pass the limit when that limit is not itself a stripe multiple.
  if (m < used || m > most) refuseWith(kStatusNoRoom);
  plan.member = m;
  plan.capacity = vdCapacity(l.mode, n, l.parity, m);
  const uint64_t now = vdCapacity(v.raidMode, v.blockIds.size(), v.parityDisks, used);
  // Refuses a level change that would leave less capacity than now, such as going from striping to
  // mirroring without enough added room.
  if (plan.capacity < now) refuseWith(kStatusNoRoom);
  return plan;
}
}  // namespace

// Walks the used ranges in start order and returns the gaps as half-open pairs. On 100 sectors
// with blocks at 10 to 30 and 50 to 60, the gaps are 0 to 10, 30 to 50 and 60 to 100. Blocks held
// for migrations or replaced members count as used.
std::vector<std::pair<uint64_t, uint64_t>> freeExtents(const Storage::Objects& o, uint16_t hd) {
  std::vector<std::pair<uint64_t, uint64_t>> used;
  for (const auto& [id, b] : o.blocks)
    if (b.hdId == hd) used.emplace_back(b.start, b.start + b.sectors);
  std::sort(used.begin(), used.end());
  std::vector<std::pair<uint64_t, uint64_t>> out;
  uint64_t at = 0;
  for (const auto& [from, to] : used) {
    if (from > at) out.emplace_back(at, from);
    // Taking the maximum keeps the position from moving back if one range lies inside another.
    at = std::max(at, to);
  }
  const uint64_t end = o.disks.at(hd).sectors;
  if (end > at) out.emplace_back(at, end);
  return out;
}

uint64_t largestFree(const Storage::Objects& o, uint16_t hd) {
  uint64_t best = 0;
  for (const auto& [from, to] : freeExtents(o, hd)) best = std::max(best, to - from);
  return best;
}

// Picks the lowest gap that is long enough, not the tightest.
std::optional<uint64_t> firstFit(const Storage::Objects& o, uint16_t hd, uint64_t sectors) {
  for (const auto& [from, to] : freeExtents(o, hd))
    if (to - from >= sectors) return from;
  return std::nullopt;
}

size_t blockCount(const Storage::Objects& o, uint16_t hd) {
  return static_cast<size_t>(
      std::count_if(o.blocks.begin(), o.blocks.end(), [&](const auto& b) { return b.second.hdId == hd; }));
}

// The same ID comes back until a block with it is stored, so store each block before asking for
// the next.
uint16_t newBlockId(const Storage::Objects& o) {
  uint16_t id = 0;
  while (o.blocks.count(id)) ++id;
  return id;
}

// Turns levelOf's refusal into a status for callers outside a change. Both outputs are written on
// success alone.
uint8_t levelFor(uint8_t mode, size_t members, uint8_t parity, uint8_t* level, uint8_t* kept) {
  try {
    const Level l = levelOf(mode, members, parity);
    *level = l.mode;
    *kept = l.parity;
  } catch (const Refused& r) {
    return r.status;
  }
  return kStatusSuccess;
}

uint8_t createVd(Storage& storage, const Create_LD_Param& param, uint16_t maxVds, uint16_t* id) {
  const RaidRates rates = storage.raidSettings().rates;
  return change(storage, [&](Storage::Objects& o) {
    const CreatePlan plan = planCreate(o, param);
    const uint8_t kind = initKind(param.InitializationOption);
    // The length is bounded by the field, as a name that fills it has no terminating zero.
    const std::string name(reinterpret_cast<const char*>(param.Name),
                           strnlen(reinterpret_cast<const char*>(param.Name), sizeof param.Name));
    const uint16_t made = addVd(o, plan, maxVds, name, param.CachePolicy);
    if (kind) o.vds.at(made).activity = activity(kind, rateOf(rates, kind));
    // Set before the edit is finished, which can still be refused by the model's check, so the
    // value counts only with a success status.
    if (id) *id = made;
  });
}

uint8_t maxVdSize(const Storage& storage, const Create_LD_Param& param, uint64_t* sectors) {
  Copy copy = copyOf(storage);
  Create_LD_Param largest = param;  // the size asked for does not matter: the largest one does
  largest.Size = QX_U64{0, 0};
  // Planning the way createVd does for size 0 applies the rounding scheme too, so the answer is a
  // size createVd can reach.
  try {
    *sectors = planCreate(copy.objects(), largest).capacity;
  } catch (const Refused& r) {
    return r.status;
  }
  return kStatusSuccess;
}

uint8_t startMigration(Storage& storage, uint16_t vdId, const Create_LD_Param& param) {
  const RaidRates rates = storage.raidSettings().rates;
  return change(storage, [&](Storage::Objects& o) {
    Vd& v = vdOf(o, vdId);
    if (inDiskGroup(o, v)) refuseWith(kStatusWrongVdState);  // its disk group migrates (F1 26)
    // One migration at a time for the whole adapter; the loop covers this VD as well.
    for (const auto& [id, other] : o.vds)
      if (other.activity.code == kBgaMigration) refuseWith(kStatusMigrationRunning);
    if (v.activity.running()) refuseWith(kStatusActivityRunning);
    if (v.status != kVdNormal) refuseWith(kStatusWrongVdState);
    const MigrationPlan plan = planMigration(o, v, param);
    // The VD keeps its old level, stripe and members while this record waits; endVdActivity
    // applies it on completion.
    Vd::Migration m;
    m.raidMode = plan.level.mode;
    m.parityDisks = plan.level.parity;
    m.stripeBlocks = plan.stripe;
    m.memberSectors = plan.member;
    m.disks = plan.disks;
    // The room the members grow into is held at once, so nothing takes it meanwhile.
    auto hold = [&](uint16_t hd, uint64_t start, uint64_t sectors, uint32_t reserve) {
      if (blockCount(o, hd) >= QX_HD_MAX_BLOCKS) refuseWith(kStatusNoRoom);
      Block b;
      b.id = newBlockId(o);
      b.hdId = hd;
      b.start = start;
      b.sectors = sectors;
      b.reserve = reserve;
      o.blocks[b.id] = b;
      return b.id;
    };
    for (uint16_t bid : v.blockIds) {
      const Block b = o.blocks.at(bid);
      // Growth is a separate block directly behind the member. A member of 1000 usable sectors
      // with a target of 1300 gets a block of 300, which is merged on completion.
      if (plan.member > b.usable())
        m.growth.push_back(hold(b.hdId, b.start + b.sectors, plan.member - b.usable(), 0));
    }
    const uint32_t reserve = o.blocks.at(v.blockIds.front()).reserve;
    // The dereference holds because the plan left room for extent plus reserve on each joining
    // disk, and the growth blocks above lie on other disks.
    for (uint16_t hd : plan.joining)
      m.newBlocks.push_back(
          hold(hd, *firstFit(o, hd, plan.member + reserve), plan.member + reserve, reserve));
    v.migration = m;
    v.activity = activity(kBgaMigration, rates.migration);
  });
}

uint8_t migratedVdSize(const Storage& storage, uint16_t vdId, const Create_LD_Param& param,
                       uint64_t* sectors) {
  // Measures room without looking at the VD's state or running activities, so startMigration may
  // still refuse what is measured here.
  Copy copy = copyOf(storage);
  try {
    Storage::Objects o = copy.objects();
    *sectors = planMigration(o, vdOf(o, vdId), param).capacity;
  } catch (const Refused& r) {
    return r.status;
  }
  return kStatusSuccess;
}

uint8_t deleteVd(Storage& storage, uint16_t vdId) {
  if (!storage.vd(vdId)) return kStatusNoSuchEntry;
  try {
    storage.deleteVd(vdId);
  } catch (const std::invalid_argument&) {
    return kStatusNoSuchEntry;  // gone meanwhile
  }
  return kStatusSuccess;
}

uint8_t startInit(Storage& storage, uint16_t vdId, uint8_t type) {
  const RaidRates rates = storage.raidSettings().rates;
  return change(storage, [&](Storage::Objects& o) {
    Vd& v = vdOf(o, vdId);
    const uint8_t kinds[] = {kBgaFastInit, kBgaForegroundInit, kBgaBackgroundInit};
    // Must come before the array is indexed with the type.
    if (type > 2) refuseWith(kStatusInvalidField);
    if (v.activity.running()) refuseWith(kStatusActivityRunning);
    if (v.status != kVdNormal) refuseWith(kStatusWrongVdState);
    v.activity = activity(kinds[type], rateOf(rates, kinds[type]));
  });
}

uint8_t startCheck(Storage& storage, uint16_t vdId, uint8_t type) {
  const RaidRates rates = storage.raidSettings().rates;
  return change(storage, [&](Storage::Objects& o) {
    Vd& v = vdOf(o, vdId);
    if (type > 1) refuseWith(kStatusInvalidField);
    if (v.activity.running()) refuseWith(kStatusActivityRunning);
    // Levels without redundancy have nothing to compare against, so neither check nor fix starts
    // on them.
    if (v.status != kVdNormal || !redundant(v)) refuseWith(kStatusWrongVdState);
    const uint8_t kind = type ? kBgaFix : kBgaCheck;
    v.activity = activity(kind, rateOf(rates, kind));
  });
}

uint8_t startRebuild(Storage& storage, uint16_t vdId, uint16_t hdId) {
  const RaidRates rates = storage.raidSettings().rates;
  return change(storage, [&](Storage::Objects& o) { beginRebuild(o, vdOf(o, vdId), hdId, rates); });
}

uint8_t controlActivity(Storage& storage, uint16_t vdId, uint8_t action) {
  const RaidRates rates = storage.raidSettings().rates;
  return change(storage, [&](Storage::Objects& o) {
    Vd& v = vdOf(o, vdId);
    Activity& a = v.activity;
    switch (action) {
      case 0:  // nothing to do: answers whether the VD exists
        return;
      case 2:
        if (!a.running() || activityPaused(a.state)) refuseWith(kStatusWrongVdState);
        a.state = kBgaPaused;
        return;
      case 3:
        if (!a.running() || !activityPaused(a.state)) refuseWith(kStatusWrongVdState);
        a.state = kBgaResumed;
        return;
      case 4:
        if (!a.running()) refuseWith(kStatusWrongVdState);
        // An abort undoes held blocks too, such as a rebuild target or the room of a migration.
        endVdActivity(o, vdId, kBgaAborted);
        return;
      case 7: {
        // Restarts the running initialisation, or the last one, at 0 %.
        if (a.running() && !isInit(a.code)) refuseWith(kStatusActivityRunning);
        if (v.status != kVdNormal) refuseWith(kStatusWrongVdState);
        // With nothing running, ext names the activity that ended last. If that was no
        // initialisation, a fast one is started.
        uint8_t kind = a.running() ? a.code : a.ext;
        if (!isInit(kind)) kind = kBgaFastInit;
        a = activity(kind, rateOf(rates, kind));
        return;
      }
      default:
        refuseWith(kStatusInvalidField);
    }
  });
}

uint8_t pauseAll(Storage& storage) {
  return change(storage, [&](Storage::Objects& o) {
    for (auto& [id, v] : o.vds)
      if (v.activity.running() && !activityPaused(v.activity.state)) v.activity.state = kBgaPaused;
    for (auto& [id, d] : o.disks)
      if (d.activity.running() && !activityPaused(d.activity.state)) d.activity.state = kBgaPaused;
  });
}

uint8_t importForeignVd(Storage& storage, uint16_t foreignId, uint16_t maxVds) {
  RaidSettings settings = storage.raidSettings();
  // The iterator points into the local copy of the settings, which must stay unchanged until the
  // erase below.
  auto f = std::find_if(settings.foreign.begin(), settings.foreign.end(),
                        [&](const ForeignVd& v) { return v.id == foreignId; });
  if (f == settings.foreign.end()) return kStatusNoSuchEntry;
  const uint8_t status = change(storage, [&](Storage::Objects& o) {
    for (uint16_t hd : f->disks) {
      auto d = o.disks.find(hd);
      if (d == o.disks.end() || d->second.role != DiskRole::Foreign) refuseWith(kStatusDiskUnusable);
      // Each disk becomes Free on the copied model, so a later refusal leaves it Foreign.
      d->second.role = DiskRole::Free;
    }
    CreatePlan plan;
    plan.level = {f->raidMode, f->parityDisks};
    plan.disks = f->disks;
    plan.stripe = f->stripeBlocks;
    uint64_t most = UINT64_MAX;
    for (uint16_t hd : plan.disks) most = std::min(most, largestFree(o, hd));
    // A recorded extent of 0 means the largest one that fits on all the disks.
    plan.member = f->memberSectors ? f->memberSectors : most;
    if (plan.disks.empty() || plan.member == 0 || plan.member > most) refuseWith(kStatusNoRoom);
    addVd(o, plan, maxVds, f->name, 0x01);
  });
  // The foreign entry is removed only once the VD exists, so a refused import can be tried again.
  if (status == kStatusSuccess) {
    settings.foreign.erase(f);
    storage.setRaidSettings(settings);
  }
  return status;
}

uint8_t reportVd(Storage& storage, uint16_t vdId) {
  return change(storage, [&](Storage::Objects& o) { vdOf(o, vdId).reported = true; });
}

void failDisk(Storage& storage, uint16_t hdId) {
  const RaidRates rates = storage.raidSettings().rates;
  storage.edit([&](Storage::Objects& o) {
    // The disk must exist; at() throws otherwise, and no status is returned from here.
    Disk& d = o.disks.at(hdId);
    // Marked first, because failedMembers and settleStatus judge the VDs below by this role.
    d.role = DiskRole::Failed;
    d.dgId = kNoDg;
    // The disk's own activity fails with it.
    d.activity =
        d.activity.running() ? Activity{0, kBgaFailed, d.activity.code, d.activity.progress, 0} : Activity{};
    std::vector<uint16_t> hit;
    for (auto& [id, v] : o.vds) {
      auto on = [&](uint16_t b) { return o.blocks.at(b).hdId == hdId; };
      const bool member = std::any_of(v.blockIds.begin(), v.blockIds.end(), on);
      // A disk that is only joining through a migration counts too: the migration fails, though
      // the present members may all be intact.
      const bool held =
          v.migration && std::any_of(v.migration->newBlocks.begin(), v.migration->newBlocks.end(), on);
      if (!member && !held) continue;
      // What the VD did needs the disk: it fails (a rebuild onto it, a migration, a check).
      if (v.activity.running()) endVdActivity(o, id, kBgaFailed);
      // Follows endVdActivity, which may have put a replaced failed member back into the list.
      settleStatus(o, v);
      hit.push_back(id);
    }
    // Runs in VD ID order once all states are settled. A spare loses its role when taken, so with
    // a single spare the first VD that can use it wins.
    for (uint16_t id : hit) takeSpare(o, o.vds.at(id), rates);
    diskGroupMemberFailed(o, hdId, rates);
  });
}

// Ends what the VD is doing. kBgaCompleted makes the result permanent; any other state rolls held
// blocks back.
void endVdActivity(Storage::Objects& o, uint16_t id, uint8_t state) {
  Vd& v = o.vds.at(id);
  const uint8_t kind = v.activity.code;
  const bool done = state == kBgaCompleted;
  if (kind == kActivityRebuild) {
    if (v.replacedBlock) {
      const uint16_t old = *v.replacedBlock;
      if (done) {
        o.blocks.erase(old);
      } else {
        // The replaced member comes back; the disk rebuilt onto is free again.
        const uint16_t target = v.rebuildDisk.value_or(o.blocks.at(v.blockIds.back()).hdId);
        auto at = std::find_if(v.blockIds.begin(), v.blockIds.end(),
                               [&](uint16_t b) { return o.blocks.at(b).hdId == target; });
        if (at != v.blockIds.end()) {
          o.blocks.erase(*at);
          *at = old;
          o.blocks.at(old).ldId = id;
        }
      }
    } else if (v.status == kVdRebuilding) {
      v.status = done ? kVdNormal : kVdDegraded;
    }
    v.rebuildDisk.reset();
  }
  if (kind == kBgaMigration && v.migration) {
    // Copied because the reset on the next line destroys the original.
    const Vd::Migration m = *v.migration;
    v.migration.reset();
    // Erased either way: on completion the members are widened over this space, otherwise it
    // becomes free.
    for (uint16_t b : m.growth) o.blocks.erase(b);
    if (done) {
      std::map<uint16_t, uint16_t> byDisk;
      for (uint16_t bid : v.blockIds) {
        Block& b = o.blocks.at(bid);
        b.sectors = std::max(b.sectors, m.memberSectors + b.reserve);
        byDisk[b.hdId] = bid;
      }
      for (uint16_t b : m.newBlocks) {
        o.blocks.at(b).ldId = id;
        byDisk[o.blocks.at(b).hdId] = b;
      }
      v.blockIds.clear();
      // Member order follows the request, not the old list. The lookup succeeds because
      // planMigration makes sure each requested disk is either a present member or a joining one.
      for (uint16_t hd : m.disks) v.blockIds.push_back(byDisk.at(hd));
      v.raidMode = m.raidMode;
      v.parityDisks = m.parityDisks;
      v.stripeBlocks = m.stripeBlocks;
    } else {
      for (uint16_t b : m.newBlocks) o.blocks.erase(b);
    }
  }
  // Read before the reset below clears the evidence.
  const bool replaced = kind == kActivityRebuild && v.replacedBlock.has_value();
  v.replacedBlock.reset();
  // Code becomes 0 before settleStatus runs, which would otherwise return early for a rebuild. The
  // kind moves to ext, where a restart finds it, and an unfinished activity keeps its progress.
  v.activity = Activity{0, state, kind, done ? kFullProgress : v.activity.progress, 0};
  // After a rebuild the state is counted afresh: a RAID 6 with two failed members that has rebuilt
  // one is still degraded, not normal.
  if (replaced || failedMembers(o, v) > 0) settleStatus(o, v);
}

}  // namespace qxsim
