/*
 * Models disk groups: a DG owns one equal extent on each member disk, and its VDs are slices lying
 * at one common offset inside all of those extents. Requests run as functions passed to change()
 * and work directly on the object maps, giving up through refuseWith, so a step may alter objects
 * before a later check refuses. Creation plans first and then places blocks; migration and rebuild
 * reserve their space at the start and finish when advanceDgs brings progress to its end.
 * validateDgs states the layout rules that the other functions rely on, above all that position i
 * means the same disk in a DG's extents and in each VD's blocks.
 */
#include "qxsim/dg.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "qxsim/raid_engine.h"
#include "qxsim/status.h"
#include "qxsim/storage_change.h"

namespace qxsim {

namespace {
// In a VD request this asks addDgVd for the lowest unused slot; other values name a slot and are
// checked against the slot limit.
constexpr uint8_t kFirstFreeSlot = 255;
// As the DGID of a request this means create; createOrModifyDg takes other values as the ID of a
// DG to modify.
constexpr uint16_t kLowestFreeDg = 0xFFFF;

uint64_t u64Of(const QX_U64& v) { return uint64_t{v.low} | uint64_t{v.high} << 32; }
QX_U64 u64(uint64_t v) { return QX_U64{static_cast<QX_U32>(v), static_cast<QX_U32>(v >> 32)}; }
// Works by division and remainder, not by adding unit - 1 first, so a large @v does not overflow
// in an intermediate sum. roundUp(130, 64) is 128 + 64 = 192. @unit must not be 0.
uint64_t roundUp(uint64_t v, uint64_t unit) { return v / unit * unit + (v % unit ? unit : 0); }
uint64_t roundDown(uint64_t v, uint64_t unit) { return v / unit * unit; }

template <size_t N>
std::string textOf(const uint8_t (&field)[N]) {
  // strnlen stops at N because a name that fills the whole field has no terminating zero.
  return std::string(reinterpret_cast<const char*>(field), strnlen(reinterpret_cast<const char*>(field), N));
}
template <size_t N>
void putText(uint8_t (&field)[N], const std::string& text) {
  // The zero fill pads short names and leaves no old bytes behind. Text longer than N bytes is
  // cut, and then no terminator follows it.
  std::memset(field, 0, N);
  std::memcpy(field, text.data(), std::min(text.size(), N));
}

// The disk IDs of a record's list (unaligned in the packed record).
template <typename Record>
std::vector<uint16_t> idsOf(const Record& r, size_t offset, size_t count) {
  // The count comes from the request record, so it is bounded before it sizes the vector and
  // drives the copy.
  if (count > QX_DG_MAX_PD) refuseWith(kStatusMemberCount);
  std::vector<uint16_t> out(count);
  for (size_t i = 0; i < count; ++i)
    std::memcpy(&out[i], reinterpret_cast<const uint8_t*>(&r) + offset + 2 * i, 2);
  return out;
}

// @units of @unitBytes bytes as sectors of @sectorSize, rounded up (sizes) or exact (stripes).
uint64_t sectorsOf(uint64_t units, uint32_t unitBytes, uint32_t sectorSize) {
  if (unitBytes == 0) refuseWith(kStatusInvalidField);
  // Keeps the byte count within half of the 64-bit range, so neither this product nor the doubling
  // of a size in perMemberFor can overflow.
  if (units > UINT64_MAX / 2 / unitBytes) refuseWith(kStatusNoRoom);
  const uint64_t bytes = units * unitBytes;
  // A part sector counts as a whole one: 3 units of 512 bytes are 1536 bytes, which is 1 sector of
  // 4096.
  return bytes / sectorSize + (bytes % sectorSize ? 1 : 0);
}
uint64_t unitsOf(uint64_t sectors, uint32_t unitBytes, uint32_t sectorSize) {
  // Past 64 bits of bytes: the largest count the units can carry.
  if (sectors > UINT64_MAX / sectorSize) return UINT64_MAX / unitBytes;
  // Rounds down, the reverse of sectorsOf: 3 sectors of 512 bytes are reported as 1 unit of 1024.
  return sectors * sectorSize / unitBytes;
}
uint16_t stripeOf(uint16_t units, uint32_t unitBytes, uint32_t sectorSize) {
  if (unitBytes == 0 || units == 0) refuseWith(kStatusInvalidField);
  const uint64_t bytes = uint64_t{units} * unitBytes;
  // A stripe has to be a whole number of sectors and fit the 16-bit field. 128 units of 512 bytes
  // on 4096-byte sectors give 16; a single such unit is refused.
  if (bytes % sectorSize || bytes / sectorSize > 0xFFFF) refuseWith(kStatusInvalidField);
  return static_cast<uint16_t>(bytes / sectorSize);
}

// Per-member sectors giving at least @size sectors, and at most.
uint64_t perMemberFor(uint8_t mode, size_t n, uint8_t parity, uint64_t size) {
  // Mode 0x11 stores twice the size spread over all n members, so an odd member count works too:
  // 100 sectors on 3 members need (200 + 2) / 3 = 67 on each.
  if (mode == 0x11) return (2 * size + n - 1) / n;
  const uint64_t dm = dataMembers(mode, n, parity);
  // With 3 data members, 100 sectors need 33 and one more for the remainder, 34 on each member.
  return size / dm + (size % dm ? 1 : 0);
}
uint64_t perMemberWithin(uint8_t mode, size_t n, uint8_t parity, uint64_t size) {
  // Rounds down where perMemberFor rounds up, so the result does not exceed @size: 100 sectors on
  // 3 members give 66.
  if (mode == 0x11) return 2 * size / n;
  return size / dataMembers(mode, n, parity);
}

// How many failed members a level survives, as one figure per level that ignores which members
// failed. Rebuild admission, VD status and the reported DG status all use it, so a change here
// moves all three.
unsigned tolerance(uint8_t mode, uint8_t parity) {
  switch (mode) {
    case 0x01:
    case 0x10:
    case 0x11:
    case 0x05:
    case 0x50:
      return 1;
    case 0x06:
    case 0x60:
      return parity ? parity : 2;
    default:
      return 0;
  }
}

// The first free extent of @hd that holds @sectors; none is a refusal for want of room.
uint64_t fitOrRefuse(const Storage::Objects& o, uint16_t hd, uint64_t sectors) {
  if (const std::optional<uint64_t> at = firstFit(o, hd, sectors)) return *at;
  refuseWith(kStatusNoRoom);
}

// Records a block without testing for overlap; the start must come from a free-space search or
// from an offset inside an extent. With the default @vd the block is a member extent, or a
// migration's reservation if @dg is kNoDg; with a VD it is a slice that lies over the extent.
uint16_t addBlock(Storage::Objects& o, uint16_t hd, uint64_t start, uint64_t sectors, uint16_t dg,
                  uint16_t vd = kNoVd) {
  if (blockCount(o, hd) >= QX_HD_MAX_BLOCKS) refuseWith(kStatusNoRoom);
  Block b;
  b.id = newBlockId(o);
  b.hdId = hd;
  b.start = start;
  b.sectors = sectors;
  b.dgId = dg;
  b.ldId = vd;
  o.blocks[b.id] = b;
  return b.id;
}

// The reference points into a std::map, so it survives insertions and ends only when this entry is
// erased or the whole map is replaced.
Dg& dgOf(Storage::Objects& o, uint16_t id) {
  auto g = o.dgs.find(id);
  if (g == o.dgs.end()) refuseWith(kStatusNoSuchEntry);
  return g->second;
}

// Keeps the order of the extents, so index i here is also index i in each VD's blockIds;
// beginDgRebuild replaces members by that index.
std::vector<uint16_t> membersOf(const Storage::Objects& o, const Dg& g) {
  std::vector<uint16_t> out;
  for (uint16_t b : g.extents) out.push_back(o.blocks.at(b).hdId);
  return out;
}

// The first extent speaks for all of them, since validateDgs refuses extents of different sizes.
// sectorSizeOf rests on the matching rule for sector sizes.
uint64_t extentSectors(const Storage::Objects& o, const Dg& g) {
  return o.blocks.at(g.extents.front()).sectors;
}
uint32_t sectorSizeOf(const Storage::Objects& o, const Dg& g) {
  return o.disks.at(o.blocks.at(g.extents.front()).hdId).sectorSize;
}

// The VDs in DG @id, in slot order.
std::vector<Vd*> vdsOf(const Storage::Objects& o, uint16_t id) {
  // Hands out modifiable VDs even from a const Objects, because its maps are held by reference.
  // The pointers dangle once a VD is erased or the map is replaced. A matching dgId alone is not
  // enough: the VD's first block must belong to a DG too.
  std::vector<Vd*> out;
  for (auto& [vid, v] : o.vds)
    if (v.dgId == id && inDiskGroup(o, v)) out.push_back(&v);
  std::sort(out.begin(), out.end(), [](const Vd* a, const Vd* b) { return a->dgSlot < b->dgSlot; });
  return out;
}

uint64_t vdCapacityOf(const Storage::Objects& o, const Vd& v) {
  // The smallest usable slice limits the VD, since each member contributes the same amount.
  uint64_t m = UINT64_MAX;
  for (uint16_t b : v.blockIds) m = std::min(m, o.blocks.at(b).usable());
  return vdCapacity(v.raidMode, v.blockIds.size(), v.parityDisks, m);
}

size_t failedMembers(const Storage::Objects& o, const Dg& g) {
  size_t n = 0;
  for (uint16_t hd : membersOf(o, g)) n += o.disks.at(hd).role == DiskRole::Failed;
  return n;
}

// Free parts of the DG's extents, as (offset, length) from the extent's start; alike on every member.
std::vector<std::pair<uint64_t, uint64_t>> freeParts(const Storage::Objects& o, const Dg& g) {
  // Offsets are measured on the first member and hold for the others. With an extent of 1000
  // sectors and VDs at 0-200 and 500-700 the result is (200, 300) and (700, 300); a DG without VDs
  // gives (0, 1000).
  const Block& first = o.blocks.at(g.extents.front());
  std::vector<std::pair<uint64_t, uint64_t>> used;
  for (const Vd* v : vdsOf(o, g.id)) {
    const Block& s = o.blocks.at(v->blockIds.front());
    used.emplace_back(s.start - first.start, s.start - first.start + s.sectors);
  }
  std::sort(used.begin(), used.end());
  std::vector<std::pair<uint64_t, uint64_t>> out;
  uint64_t at = 0;
  for (const auto& [from, to] : used) {
    if (from > at) out.emplace_back(at, from - at);
    // Taking the maximum keeps the position from moving backwards when one used range ends inside
    // an earlier one.
    at = std::max(at, to);
  }
  if (first.sectors > at) out.emplace_back(at, first.sectors - at);
  return out;
}

// A disk that may become a DG member: free, of no VD or DG. @dg: its own DG spares may as well.
const Disk& joinableDisk(const Storage::Objects& o, uint16_t hd, uint16_t dg = kNoDg, bool spares = false) {
  auto d = o.disks.find(hd);
  if (d == o.disks.end() || !d->second.present) refuseWith(kStatusDiskUnusable);
  const Disk& disk = d->second;
  const bool spare =
      spares && (disk.role == DiskRole::GlobalSpare || (disk.role == DiskRole::DgSpare && disk.dgId == dg));
  if ((disk.role != DiskRole::Free && !spare) || disk.deviceType != 0 || (disk.hdType & QX_HDTYPE_HIDDEN))
    refuseWith(kStatusDiskUnusable);
  // This loop finds disks used by any VD, in a DG or not. The diskGroupHolds call after it covers
  // what has no VD: bare extents and blocks reserved by a migration. Other blocks without a VD do
  // not bar the disk.
  for (const auto& [id, b] : o.blocks)
    if (b.hdId == hd && b.ldId != kNoVd) refuseWith(kStatusDiskUnusable);
  if (diskGroupHolds(o, hd)) refuseWith(kStatusDiskUnusable);
  return disk;
}

// The disks of a new DG: distinct, joinable, of one sector size (returned).
uint32_t checkNewMembers(const Storage::Objects& o, const std::vector<uint16_t>& disks) {
  std::set<uint16_t> seen;
  uint32_t sectorSize = 0;
  for (uint16_t hd : disks) {
    if (!seen.insert(hd).second) refuseWith(kStatusDiskUnusable);
    const Disk& d = joinableDisk(o, hd);
    // A sectorSize of 0 means that no disk has been looked at yet, so the first one sets the size
    // for the rest.
    if (sectorSize && d.sectorSize != sectorSize) refuseWith(kStatusSectorSizes);
    sectorSize = d.sectorSize;
  }
  return sectorSize;
}

// What planDg worked out and makeDg applies, with sizes in sectors. Planning changes nothing, so a
// size-only request can stop after it.
struct DgPlan {
  uint8_t mode = 0, parity = 0;
  std::vector<uint16_t> disks;
  uint16_t stripe = 0;
  uint64_t member = 0;    // extent per member
  uint64_t capacity = 0;  // TotalManagedSpace
  // True if a size was asked for and the capacity, counted in the request's units, comes out
  // different.
  bool adjusted = false;
  uint32_t sectorSize = 512;
};

// The DG a create record asks for over the disks as they are in @o.
DgPlan planDg(const Storage::Objects& o, const CreateOrModify_DG_Param& p) {
  DgPlan plan;
  plan.disks = idsOf(p, offsetof(CreateOrModify_DG_Param, PDIDs), p.PDCount);
  // Settles level and parity count for this number of disks first, because the size arithmetic
  // below depends on both.
  const uint8_t level = levelFor(p.RaidMode, plan.disks.size(), p.NumParityDisk, &plan.mode, &plan.parity);
  if (level != kStatusSuccess) refuseWith(level);
  plan.sectorSize = checkNewMembers(o, plan.disks);
  plan.stripe = stripeOf(p.StripeBlockSize, p.BlockSize, plan.sectorSize);
  const size_t n = plan.disks.size();
  uint64_t most = UINT64_MAX;
  // Each member gives an extent of the same size, so the disk with the smallest free stretch sets
  // the limit for the group.
  for (uint16_t hd : plan.disks) most = std::min(most, largestFree(o, hd));
  most = roundDown(most, plan.stripe);
  const uint64_t size = sectorsOf(u64Of(p.Size), p.BlockSize, plan.sectorSize);
  // Size 0 takes everything available. Otherwise the share is rounded up to whole stripes: 1000
  // sectors over 3 data members is 334 each, and 384 with a stripe of 128.
  uint64_t m = most;
  if (size != 0) m = roundUp(perMemberFor(plan.mode, n, plan.parity, size), plan.stripe);
  // m is 0 when some disk has less than one stripe free.
  if (m == 0 || m > most) refuseWith(kStatusNoRoom);
  plan.member = m;
  plan.capacity = vdCapacity(plan.mode, n, plan.parity, m);
  plan.adjusted = size != 0 && unitsOf(plan.capacity, p.BlockSize, plan.sectorSize) != u64Of(p.Size);
  return plan;
}

uint16_t lowestFreeDgId(const Storage::Objects& o, bool freeAsVd = false) {
  std::set<uint16_t> named;
  // An ID that a VD still names is skipped even if no such DG exists, since a new DG under it
  // would appear to own that VD. @freeAsVd also skips IDs in use by VDs, for a package whose DG
  // and VD share one ID.
  for (const auto& [id, v] : o.vds) named.insert(v.dgId);
  for (uint16_t id = 0; id < kNoDg; ++id)
    if (!o.dgs.count(id) && !named.count(id) && !(freeAsVd && o.vds.count(id))) return id;
  refuseWith(kStatusNoRoom);
}

// Expects @plan to come from the same state of @o. The disks are distinct, so placing one extent
// does not use up space planned for the next; the limit on blocks per disk can still refuse.
void makeDg(Storage::Objects& o, uint16_t id, const DgPlan& plan, const std::string& name) {
  Dg g;
  g.id = id;
  g.name = name.empty() ? "DG" + std::to_string(id) : name;
  g.raidMode = plan.mode;
  g.parityDisks = plan.parity;
  g.stripeBlocks = plan.stripe;
  for (uint16_t hd : plan.disks)
    g.extents.push_back(addBlock(o, hd, fitOrRefuse(o, hd, plan.member), plan.member, id));
  o.dgs[id] = g;
}

// Turns a request's option into an activity kind, with 0 for no initialisation. Options 1 and 3
// both give the fast kind.
uint8_t initKind(uint8_t option) {
  switch (option) {
    case 0:
      return 0;
    case 1:
    case 3:
      return kBgaFastInit;
    case 2:
      return kBgaBackgroundInit;
    default:
      refuseWith(kStatusInvalidField);
  }
}
bool isInit(uint8_t kind) {
  return kind == kBgaFastInit || kind == kBgaForegroundInit || kind == kBgaBackgroundInit;
}
uint32_t initRate(const RaidRates& r, uint8_t kind) {
  return kind == kBgaBackgroundInit   ? r.backgroundInit
         : kind == kBgaForegroundInit ? r.foregroundInit
                                      : r.fastInit;
}
Activity running(uint8_t kind, uint32_t rate) { return Activity{kind, kBgaRunning, 0, 0, rate}; }

// A paused activity still counts as running, which is also what lets controlDgActivity resume it.
// Activities of single VDs block the DG as well, because migration and rebuild move their slices.
void refuseWhileBusy(const Storage::Objects& o, const Dg& g) {
  if (g.activity.running()) refuseWith(kStatusActivityRunning);
  for (const Vd* v : vdsOf(o, g.id))
    if (v->activity.running()) refuseWith(kStatusActivityRunning);
}

// Slices of VD @v on every member of @g at @offset of the extents.
void placeSlices(Storage::Objects& o, const Dg& g, Vd& v, uint64_t offset, uint64_t sectors) {
  // Only forgets the old block IDs; the blocks themselves must already be erased. New slices
  // follow the order of the extents and carry v.id, so that ID has to be set before the call.
  v.blockIds.clear();
  for (uint16_t e : g.extents) {
    const Block ext = o.blocks.at(e);
    v.blockIds.push_back(addBlock(o, ext.hdId, ext.start + offset, sectors, g.id, v.id));
  }
}

// A VD request in the caller's units, kept apart from the record so that createPackage can
// override the slot.
struct VdRequest {
  uint8_t slot = kFirstFreeSlot;
  // 0 takes over the DG's stripe.
  uint16_t stripeUnits = 0;
  uint64_t size = 0;  // in @unitBytes units
  uint32_t unitBytes = 512;
  uint8_t rounding = 0, cache = 0x01, init = 0;
  std::string name;
};

// A new VD in DG @g with ID @id; its size in sectors is returned.
uint64_t addDgVd(Storage::Objects& o, Dg& g, uint16_t id, const VdRequest& r, const RaidRates& rates,
                 bool* adjusted) {
  // A migration checks at its start that the VDs fit the new level; a VD added meanwhile would be
  // missing from that sum.
  if (g.activity.running()) refuseWith(kStatusActivityRunning);
  if (failedMembers(o, g) > 0) refuseWith(kStatusWrongVdState);
  const std::vector<Vd*> vds = vdsOf(o, g.id);
  if (vds.size() >= QX_DG_MAX_VD_SLOTS) refuseWith(kStatusNoRoom);
  std::set<uint8_t> taken;
  for (const Vd* v : vds) taken.insert(v->dgSlot);
  uint8_t slot = r.slot;
  if (slot == kFirstFreeSlot) {
    // Ends within the limit, because fewer than QX_DG_MAX_VD_SLOTS VDs exist here: with slots 0, 1
    // and 3 taken it stops at 2.
    slot = 0;
    while (taken.count(slot)) ++slot;
  }
  if (slot >= QX_DG_MAX_VD_SLOTS || taken.count(slot)) refuseWith(kStatusInvalidField);
  const uint32_t sectorSize = sectorSizeOf(o, g);
  const uint16_t stripe = r.stripeUnits ? stripeOf(r.stripeUnits, r.unitBytes, sectorSize) : g.stripeBlocks;
  if (r.rounding > 2) refuseWith(kStatusInvalidField);
  const uint8_t kind = initKind(r.init);
  const size_t n = g.extents.size();
  const uint64_t size = sectorsOf(r.size, r.unitBytes, sectorSize);
  std::pair<uint64_t, uint64_t> place{0, 0};
  uint64_t m = 0;
  for (const auto& [offset, length] : freeParts(o, g)) {
    const uint64_t room = roundDown(length, stripe);
    const uint64_t want = size ? roundUp(perMemberFor(g.raidMode, n, g.parityDisks, size), stripe) : room;
    // A given size takes the first part that holds it, size 0 the part with the most whole
    // stripes, the earlier one on a tie. With parts (200, 300) and (700, 400) and a stripe of 128
    // the rooms are 256 and 384: size 0 picks offset 700, while a share of 200, rounded to 256,
    // picks offset 200.
    if (want != 0 && want <= room && (size ? m == 0 : want > m)) {
      m = want;
      place = {offset, length};
    }
  }
  if (r.rounding) {
    // The rounding unit is 1000 or 10000 MiB, and the second needs the 64-bit shift. On 512-byte
    // sectors scheme 1 gives 2048000 sectors, so a capacity of 5000000 comes down to 4096000.
    const uint64_t unit = (uint64_t{r.rounding == 1 ? 1000u : 10000u} << 20) / sectorSize;
    const uint64_t target = roundDown(vdCapacity(g.raidMode, n, g.parityDisks, m), unit);
    // Rounds down twice so the VD does not exceed the target. A capacity below one unit makes the
    // target 0, which the next check refuses.
    m = roundDown(perMemberWithin(g.raidMode, n, g.parityDisks, target), stripe);
  }
  if (m == 0) refuseWith(kStatusNoRoom);
  Vd v;
  v.id = id;
  v.raidMode = g.raidMode;
  v.parityDisks = g.parityDisks;
  v.stripeBlocks = stripe;
  v.dgId = g.id;
  v.dgSlot = slot;
  v.name = r.name.empty() ? "VD" + std::to_string(id) : r.name;
  v.cacheMode = r.cache;
  // The counter is not lowered when eraseDg removes VDs, so a later VD gets a new serial in the
  // last four bytes of its guid, high byte first.
  const uint32_t serial = ++o.vdsCreated;
  v.guid = {0x51,
            0x58,
            0x56,
            0x44,
            static_cast<uint8_t>(serial >> 24),
            static_cast<uint8_t>(serial >> 16),
            static_cast<uint8_t>(serial >> 8),
            static_cast<uint8_t>(serial)};
  if (kind) v.activity = running(kind, initRate(rates, kind));
  // Fills v.blockIds, so it has to run before the VD is copied into the map.
  placeSlices(o, g, v, place.first, m);
  o.vds[id] = v;
  const uint64_t capacity = vdCapacity(g.raidMode, n, g.parityDisks, m);
  *adjusted = size != 0 && unitsOf(capacity, r.unitBytes, sectorSize) != r.size;
  return capacity;
}

uint16_t lowestFreeVdId(const Storage::Objects& o, uint16_t maxVds) {
  uint16_t id = 0;
  while (o.vds.count(id)) ++id;
  // The limit is capped at kNoVd, so the value that stands for no VD is not handed out as an ID.
  if (id >= std::min<uint16_t>(maxVds, kNoVd)) refuseWith(kStatusNoRoom);
  return id;
}

VdRequest requestOf(const CreateOrModify_VD_Param& p) {
  VdRequest r;
  r.slot = p.DGSlotNum;
  r.stripeUnits = p.StripeBlockSize;
  r.size = u64Of(p.Size);
  r.unitBytes = p.BlockSize;
  r.rounding = p.RoundingScheme;
  r.cache = p.CachePolicy;
  r.init = p.InitializationOption;
  r.name = textOf(p.Name);
  return r;
}

void eraseDg(Storage::Objects& o, uint16_t id) {
  Dg& g = dgOf(o, id);
  for (Vd* v : vdsOf(o, id)) {
    // The slices go first, because erasing the VD ends the object that @v points to. The list from
    // vdsOf is a separate vector, so erasing from the map does not disturb the loop.
    for (uint16_t b : v->blockIds) o.blocks.erase(b);
    o.vds.erase(v->id);
  }
  for (uint16_t b : g.extents) o.blocks.erase(b);
  // Blocks reserved by a migration carry no DG ID and are reachable only through this list; left
  // behind, they would keep occupying their disks.
  if (g.migration)
    for (uint16_t b : g.migration->held) o.blocks.erase(b);
  for (auto& [hd, d] : o.disks)
    if (d.role == DiskRole::DgSpare && d.dgId == id) {
      d.role = DiskRole::Free;
      d.dgId = kNoDg;
    }
  // Comes last, since @g refers to this entry and is read until here.
  o.dgs.erase(id);
}

// The migration's end: the new level and members, the VDs laid out again over them in slot order.
void applyMigration(Storage::Objects& o, Dg& g) {
  const Dg::Migration m = *g.migration;
  // Looks extents up by disk, because the order in m.disks may differ from the current member
  // order and mixes old and new members.
  std::map<uint16_t, uint16_t> byDisk;
  for (uint16_t b : g.extents) byDisk[o.blocks.at(b).hdId] = b;
  for (uint16_t b : m.held) {
    // Until now the block belonged to no DG, as validateDgs demands while the migration runs; here
    // it becomes a real extent.
    o.blocks.at(b).dgId = g.id;
    byDisk[o.blocks.at(b).hdId] = b;
  }
  std::vector<std::pair<Vd*, uint64_t>> sizes;
  for (Vd* v : vdsOf(o, g.id)) {
    // The capacity has to be read while the old slices and level still stand; it is what the new
    // layout must preserve.
    sizes.emplace_back(v, vdCapacityOf(o, *v));
    for (uint16_t b : v->blockIds) o.blocks.erase(b);
    v->blockIds.clear();
  }
  g.extents.clear();
  for (uint16_t hd : m.disks) g.extents.push_back(byDisk.at(hd));
  g.raidMode = m.raidMode;
  g.parityDisks = m.parityDisks;
  const size_t n = g.extents.size();
  uint64_t offset = 0;
  for (auto& [v, size] : sizes) {
    // VDs are packed from offset 0, which closes any gaps: shares of 256 and 384 land at 0 and
    // 256. This is the same sum that startDgMigration compared with the extent, so the two
    // calculations must stay alike.
    const uint64_t per = roundUp(perMemberFor(g.raidMode, n, g.parityDisks, size), v->stripeBlocks);
    v->raidMode = g.raidMode;
    v->parityDisks = g.parityDisks;
    placeSlices(o, g, *v, offset, per);
    offset += per;
  }
}

void settleVds(Storage::Objects& o, const Dg& g) {
  const size_t f = failedMembers(o, g);
  const unsigned t = tolerance(g.raidMode, g.parityDisks);
  for (Vd* v : vdsOf(o, g.id))
    if (v->status == kVdNormal || v->status == kVdDegraded || v->status == kVdRebuilding ||
        v->status == kVdFailed)
      v->status = f == 0 ? kVdNormal : f <= t ? kVdDegraded : kVdFailed;
}

void endDgActivity(Storage::Objects& o, Dg& g, uint8_t state) {
  // Saved first because the activity is overwritten at the end, where the kind is kept as the one
  // that ended.
  const uint16_t kind = g.activity.code;
  const bool done = state == kBgaCompleted;
  if (kind == kDgBgaMigration && g.migration) {
    if (done) {
      applyMigration(o, g);
    } else {
      // An unfinished migration only gives back its reserved blocks. The DG's extents, level and
      // slices were not touched, so nothing else needs undoing.
      for (uint16_t b : g.migration->held) o.blocks.erase(b);
    }
    g.migration.reset();
  }
  if (kind == kDgBgaRebuild && done) settleVds(o, g);
  // Code 0 marks the DG as idle, while the state still tells how the activity ended. Progress
  // becomes full on completion and otherwise stays where it stopped.
  g.activity = Activity{0, state, static_cast<uint8_t>(kind), done ? kFullProgress : g.activity.progress, 0};
}

// Replaces failed members of @g by @disks in member order and starts the rebuild.
void beginDgRebuild(Storage::Objects& o, Dg& g, const std::vector<uint16_t>& disks, const RaidRates& rates) {
  refuseWhileBusy(o, g);
  std::vector<size_t> failed;
  const std::vector<uint16_t> members = membersOf(o, g);
  for (size_t i = 0; i < members.size(); ++i)
    if (o.disks.at(members[i]).role == DiskRole::Failed) failed.push_back(i);
  // More failures than the level survives leave nothing to rebuild from.
  if (failed.empty() || failed.size() > tolerance(g.raidMode, g.parityDisks)) refuseWith(kStatusWrongVdState);
  // Fewer replacements than failures are allowed: they fill the first failed positions, and
  // settleVds counts the remaining failures when the rebuild ends.
  if (disks.empty() || disks.size() > failed.size()) refuseWith(kStatusInvalidField);
  const uint32_t sectorSize = sectorSizeOf(o, g);
  const uint64_t extent = extentSectors(o, g);
  std::set<uint16_t> seen;
  const std::vector<Vd*> vds = vdsOf(o, g.id);
  for (size_t k = 0; k < disks.size(); ++k) {
    const uint16_t hd = disks[k];
    if (!seen.insert(hd).second) refuseWith(kStatusDiskUnusable);
    // Accepts free disks, global spares and this DG's own spares. The disk is looked up again by
    // ID because joinableDisk returns it as const.
    Disk& disk = o.disks.at(joinableDisk(o, hd, g.id, true).id);
    if (disk.sectorSize != sectorSize) refuseWith(kStatusSectorSizes);
    if (disk.activity.running()) refuseWith(kStatusActivityRunning);
    const size_t pos = failed[k];
    const Block old = o.blocks.at(g.extents[pos]);
    const uint16_t ext = addBlock(o, hd, fitOrRefuse(o, hd, extent), extent, g.id);
    const uint64_t start = o.blocks.at(ext).start;
    for (Vd* v : vds) {
      // A copy is needed, since the block is erased before its start and size are used.
      const Block slice = o.blocks.at(v->blockIds[pos]);
      o.blocks.erase(slice.id);
      // Keeps the slice's offset although the new extent may start elsewhere: with the old extent
      // at 1000, the slice at 1200 and the new extent at 5000, the new slice starts at 5200.
      v->blockIds[pos] = addBlock(o, hd, start + (slice.start - old.start), slice.sectors, g.id, v->id);
    }
    o.blocks.erase(old.id);
    g.extents[pos] = ext;
    // A spare gives up that role on joining. From here on membership shows in its blocks, by which
    // diskGroupHolds keeps the disk from being taken again.
    disk.role = DiskRole::Free;
    disk.dgId = kNoDg;
  }
  for (Vd* v : vds)
    if (v->status == kVdDegraded || v->status == kVdNormal) v->status = kVdRebuilding;
  g.activity = running(static_cast<uint8_t>(kDgBgaRebuild), rates.rebuild);
}
}  // namespace

bool inDiskGroup(const Storage::Objects& o, const Vd& v) {
  // The first block is enough to decide, as placeSlices gives all slices of a VD the same DG ID.
  if (v.blockIds.empty()) return false;
  auto b = o.blocks.find(v.blockIds.front());
  return b != o.blocks.end() && b->second.dgId != kNoDg;
}

bool diskGroupHolds(const Storage::Objects& o, uint16_t hd) {
  for (const auto& [id, b] : o.blocks)
    if (b.hdId == hd && b.dgId != kNoDg) return true;
  // Blocks reserved by a migration have no DG ID yet, so the first loop misses them.
  for (const auto& [id, g] : o.dgs)
    if (g.migration)
      for (uint16_t b : g.migration->held)
        if (o.blocks.at(b).hdId == hd) return true;
  return false;
}

uint8_t createOrModifyDg(Storage& storage, CreateOrModify_DG_Param& p, bool computeOnly) {
  // Checked for both paths, because the reported size is divided by it even when a DG is only
  // renamed.
  if (p.BlockSize == 0) return kStatusInvalidField;
  auto run = [&](Storage::Objects& o) -> uint8_t {
    const std::string name = textOf(p.Name);
    uint16_t id = p.DGID;
    DgPlan plan;
    if (id == kLowestFreeDg) {
      id = lowestFreeDgId(o);
      plan = planDg(o, p);
      if (!computeOnly) makeDg(o, id, plan, name);
    } else {
      Dg& g = dgOf(o, id);
      if (g.activity.running()) refuseWith(kStatusActivityRunning);
      const std::vector<uint16_t> members = membersOf(o, g);
      const std::vector<uint16_t> listed = idsOf(p, offsetof(CreateOrModify_DG_Param, PDIDs), p.PDCount);
      std::vector<uint16_t> added;
      // An empty list leaves the members alone, and then only the name can change; level, stripe
      // and size in the record are not looked at.
      for (uint16_t hd : listed)
        if (std::find(members.begin(), members.end(), hd) == members.end()) added.push_back(hd);
      for (uint16_t hd : members)
        if (!listed.empty() && std::find(listed.begin(), listed.end(), hd) == listed.end())
          refuseWith(kStatusInvalidField);  // a modification keeps every member
      if (!added.empty()) {
        // Added disks take part in a new layout of the space, which only an empty DG allows.
        if (!vdsOf(o, id).empty()) refuseWith(kStatusWrongVdState);
        // The old extents must go before planning, or their disks would count as held by a DG and
        // their space as used. A refusal in planDg relies on change() to bring them back.
        for (uint16_t b : g.extents) o.blocks.erase(b);
        plan = planDg(o, p);
        // Name and settings are copied before the entry is erased, because @g dangles after that.
        const std::string keep = name.empty() ? g.name : name;
        const Dg old = g;
        o.dgs.erase(id);
        makeDg(o, id, plan, keep);
        Dg& now = o.dgs.at(id);
        // makeDg starts from a fresh Dg, so settings outside the plan have to be carried over by
        // hand.
        now.writeCacheOn = old.writeCacheOn;
        now.package = old.package;
      } else {
        if (!name.empty()) g.name = name;
        plan.sectorSize = sectorSizeOf(o, g);
        plan.capacity = vdCapacity(g.raidMode, g.extents.size(), g.parityDisks, extentSectors(o, g));
      }
    }
    // ID and size are written before the refusal below, so a size-only request gets its answer
    // too.
    p.DGID = id;
    p.Size = u64(unitsOf(plan.capacity, p.BlockSize, plan.sectorSize));
    if (computeOnly) refuseWith(plan.adjusted ? kStatusSizeAdjusted : kStatusSuccess);
    return plan.adjusted ? kStatusSizeAdjusted : kStatusSuccess;
  };
  // A size-only request leaves the model as it was: its answer travels as a refusal.
  return change(storage, run);
}

uint8_t createDgVd(Storage& storage, CreateOrModify_VD_Param& p, uint16_t maxVds) {
  const RaidRates rates = storage.raidSettings().rates;
  const VdRequest r = requestOf(p);
  uint16_t vdId = 0;
  uint64_t size = 0;
  uint32_t sectorSize = 512;
  const uint8_t status = change(storage, [&](Storage::Objects& o) -> uint8_t {
    Dg& g = dgOf(o, p.DGID);
    sectorSize = sectorSizeOf(o, g);
    auto existing = o.vds.find(p.VDID);
    // A VDID that does not name a VD of this DG is not an error: the request then creates a VD,
    // and the ID comes from lowestFreeVdId.
    if (existing != o.vds.end() && existing->second.dgId == g.id && inDiskGroup(o, existing->second)) {
      // A VD of this DG: its name and cache policy change.
      Vd& v = existing->second;
      // An empty name keeps the present one, while the cache policy is replaced in either case.
      if (!r.name.empty()) v.name = r.name;
      v.cacheMode = r.cache;
      vdId = v.id;
      size = vdCapacityOf(o, v);
      return kStatusSuccess;
    }
    vdId = lowestFreeVdId(o, maxVds);
    bool adjusted = false;
    size = addDgVd(o, g, vdId, r, rates, &adjusted);
    return adjusted ? kStatusSizeAdjusted : kStatusSuccess;
  });
  // The record is filled only on success, so after a refusal it still holds what was asked.
  if (status == kStatusSuccess || status == kStatusSizeAdjusted) {
    p.VDID = vdId;
    p.Size = u64(unitsOf(size, p.BlockSize, sectorSize));
  }
  return status;
}

uint8_t deleteDg(Storage& storage, uint16_t dgId) {
  return change(storage, [&](Storage::Objects& o) {
    eraseDg(o, dgId);
    return kStatusSuccess;
  });
}

uint8_t setDgConfig(Storage& storage, uint16_t dgId, const DG_CONFIG& config) {
  if (config.WriteCacheOn > 1) return kStatusInvalidField;
  return change(storage, [&](Storage::Objects& o) {
    Dg& g = dgOf(o, dgId);
    g.writeCacheOn = config.WriteCacheOn;
    // An empty name is stored as it is here, unlike in createOrModifyDg, where it keeps the old
    // one.
    g.name = textOf(config.Name);
    return kStatusSuccess;
  });
}

uint8_t createPackage(Storage& storage, Create_PackageVD_Param& p, uint16_t maxVds) {
  const RaidRates rates = storage.raidSettings().rates;
  if (p.array.BlockSize == 0 || p.vd.BlockSize == 0) return kStatusInvalidField;
  const VdRequest r = requestOf(p.vd);
  uint16_t id = 0;
  uint64_t dgSize = 0, vdSize = 0;
  uint32_t sectorSize = 512;
  const uint8_t status = change(storage, [&](Storage::Objects& o) -> uint8_t {
    // One ID serves both the DG and its VD, so it must be free as both and below the VD limit.
    id = lowestFreeDgId(o, true);
    if (id >= std::min<uint16_t>(maxVds, kNoVd)) refuseWith(kStatusNoRoom);
    const DgPlan plan = planDg(o, p.array);
    makeDg(o, id, plan, textOf(p.array.Name));
    Dg& g = o.dgs.at(id);
    g.package = true;
    VdRequest slot0 = r;
    // The package's single VD takes slot 0 whatever the record says.
    slot0.slot = 0;
    bool adjusted = false;
    // Runs in the same change as makeDg, so a refused VD takes the new DG back with it.
    vdSize = addDgVd(o, g, id, slot0, rates, &adjusted);
    dgSize = plan.capacity;
    sectorSize = plan.sectorSize;
    return plan.adjusted || adjusted ? kStatusSizeAdjusted : kStatusSuccess;
  });
  if (status == kStatusSuccess || status == kStatusSizeAdjusted) {
    p.array.DGID = id;
    p.array.Size = u64(unitsOf(dgSize, p.array.BlockSize, sectorSize));
    p.vd.VDID = id;
    p.vd.DGID = id;
    p.vd.Size = u64(unitsOf(vdSize, p.vd.BlockSize, sectorSize));
  }
  return status;
}

uint8_t startDgMigration(Storage& storage, uint16_t dgId, const CreateOrModify_DG_Param& p) {
  const RaidRates rates = storage.raidSettings().rates;
  return change(storage, [&](Storage::Objects& o) {
    Dg& g = dgOf(o, dgId);
    refuseWhileBusy(o, g);
    if (failedMembers(o, g) > 0) refuseWith(kStatusWrongVdState);
    const std::vector<uint16_t> disks = idsOf(p, offsetof(CreateOrModify_DG_Param, PDIDs), p.PDCount);
    // Only the target and the reserved blocks are recorded here; members, level and slices stay as
    // they are until applyMigration runs at the end.
    Dg::Migration m;
    const uint8_t level = levelFor(p.RaidMode, disks.size(), p.NumParityDisk, &m.raidMode, &m.parityDisks);
    if (level != kStatusSuccess) refuseWith(level);
    const std::vector<uint16_t> members = membersOf(o, g);
    std::set<uint16_t> seen;
    std::vector<uint16_t> joining;
    const uint32_t sectorSize = sectorSizeOf(o, g);
    const uint64_t extent = extentSectors(o, g);
    for (uint16_t hd : disks) {
      if (!seen.insert(hd).second) refuseWith(kStatusDiskUnusable);
      // Present members may be listed in any order and skip the test for joining, which they would
      // fail as disks of a DG.
      if (std::find(members.begin(), members.end(), hd) != members.end()) continue;
      if (joinableDisk(o, hd).sectorSize != sectorSize) refuseWith(kStatusSectorSizes);
      joining.push_back(hd);
    }
    for (uint16_t hd : members)
      if (!seen.count(hd)) refuseWith(kStatusInvalidField);  // a migration keeps every member
    if (joining.empty() && m.raidMode == g.raidMode && m.parityDisks == g.parityDisks)
      refuseWith(kStatusInvalidField);  // nothing to migrate
    uint64_t needed = 0;
    // Extents keep their size, so each VD's capacity at the new level, rounded to its own stripe,
    // must fit the present extent. With shares of 256 and 384 the extent needs at least 640
    // sectors.
    for (const Vd* v : vdsOf(o, g.id))
      needed += roundUp(perMemberFor(m.raidMode, disks.size(), m.parityDisks, vdCapacityOf(o, *v)),
                        v->stripeBlocks);
    if (needed > extent) refuseWith(kStatusNoRoom);
    // Reserved with kNoDg, so the space is taken without the block counting as an extent yet.
    for (uint16_t hd : joining) m.held.push_back(addBlock(o, hd, fitOrRefuse(o, hd, extent), extent, kNoDg));
    m.disks = disks;
    g.migration = m;
    g.activity = running(static_cast<uint8_t>(kDgBgaMigration), rates.migration);
    return kStatusSuccess;
  });
}

uint8_t controlDgActivity(Storage& storage, uint16_t dgId, uint8_t action) {
  const RaidRates rates = storage.raidSettings().rates;
  return change(storage, [&](Storage::Objects& o) {
    Dg& g = dgOf(o, dgId);
    Activity& a = g.activity;
    switch (action) {
      // Succeeds without doing anything, provided the DG exists.
      case 0:
        break;
      case 2:
        if (!a.running() || activityPaused(a.state)) refuseWith(kStatusWrongVdState);
        a.state = kBgaPaused;
        break;
      case 3:
        if (!a.running() || !activityPaused(a.state)) refuseWith(kStatusWrongVdState);
        a.state = kBgaResumed;
        break;
      case 4:
        // A rebuild's new members hold part of the data only: it runs to its end.
        if (!a.running() || a.code == kDgBgaRebuild) refuseWith(kStatusWrongVdState);
        endDgActivity(o, g, kBgaAborted);
        break;
      case 7:
        // Restarts the initialisation of every VD of the DG at 0 %.
        if (a.running()) refuseWith(kStatusActivityRunning);
        for (Vd* v : vdsOf(o, g.id)) {
          if (v->activity.running() && !isInit(v->activity.code)) refuseWith(kStatusActivityRunning);
          if (v->status != kVdNormal) refuseWith(kStatusWrongVdState);
          // A VD that is initialising restarts with the same kind, an idle one with the kind kept
          // in ext; if that is no initialisation, the fast kind is used.
          uint8_t kind = v->activity.running() ? v->activity.code : v->activity.ext;
          if (!isInit(kind)) kind = kBgaFastInit;
          v->activity = running(kind, initRate(rates, kind));
        }
        break;
      default:
        refuseWith(kStatusInvalidField);
    }
    return kStatusSuccess;
  });
}

uint8_t startDgRebuild(Storage& storage, const Rebuild_Param& p) {
  const RaidRates rates = storage.raidSettings().rates;
  if (p.RebuildType != 1 && p.RebuildType != 2) return kStatusInvalidField;
  if (p.PDCount == 0 || p.PDCount > QX_DG_MAX_PD) return kStatusInvalidField;
  return change(storage, [&](Storage::Objects& o) {
    uint16_t dgId = p.ID;
    // Type 1 takes the ID as a DG's, type 2 as a VD's.
    if (p.RebuildType == 2) {
      // One VD's rebuild is its DG's: every VD of it has a slice on the member that failed.
      auto v = o.vds.find(p.ID);
      if (v == o.vds.end()) refuseWith(kStatusNoSuchEntry);
      if (!inDiskGroup(o, v->second)) refuseWith(kStatusWrongVdState);
      dgId = v->second.dgId;
    }
    beginDgRebuild(o, dgOf(o, dgId), idsOf(p, offsetof(Rebuild_Param, PDIDs), p.PDCount), rates);
    return kStatusSuccess;
  });
}

DG_Info dgInfo(const Storage::View& view, uint16_t dgId) {
  // @dgId must name an existing DG, since the result is dereferenced directly.
  const Dg& g = *view.dg(dgId);
  DG_Info r;
  std::memset(&r, 0, sizeof r);
  // Unused list entries read as all ones, because 0 is a valid ID.
  std::memset(r.PDIDs, 0xFF, sizeof r.PDIDs);
  std::memset(r.VDIDs, 0xFF, sizeof r.VDIDs);
  std::memset(r.SparePDIDs, 0xFF, sizeof r.SparePDIDs);
  r.DGID = g.id;
  putText(r.Name, g.name);
  r.RaidMode = g.raidMode;
  r.SubVDCount = g.raidMode == 0x50 || g.raidMode == 0x60 ? 2 : 0;
  const size_t n = g.extents.size();
  // Derived from the data members, not copied from the DG: 5 members of which 4 hold data report
  // 1.
  r.NumParityDisk = static_cast<uint8_t>(n - dataMembers(g.raidMode, n, g.parityDisks));
  r.StripeBlockSize = g.stripeBlocks;
  const Block& first = *view.block(g.extents.front());
  r.BlockSize = view.disk(first.hdId)->sectorSize;
  r.TotalManagedSpace = u64(vdCapacity(g.raidMode, n, g.parityDisks, first.sectors));
  r.SmallestAvailablePDSize = u64(first.sectors);
  size_t failed = 0;
  bool diskActivity = false;
  for (size_t i = 0; i < n; ++i) {
    const Block& e = *view.block(g.extents[i]);
    const Disk& d = *view.disk(e.hdId);
    failed += d.role == DiskRole::Failed;
    diskActivity = diskActivity || d.activity.running();
    r.PDIDs[i] = e.hdId;
  }
  r.PDCount = static_cast<uint8_t>(n);
  r.PDBgaRunning = diskActivity;
  uint64_t used = 0;
  uint8_t slots = 0;
  for (uint16_t id : view.vdIds()) {
    const Vd& v = *view.vd(id);
    // The same membership test as in vdsOf, written against the view.
    if (v.dgId != g.id || v.blockIds.empty() || view.block(v.blockIds.front())->dgId != g.id) continue;
    const Block& s = *view.block(v.blockIds.front());
    used += s.sectors;
    r.VDSlotSize[v.dgSlot] = u64(vdCapacity(v.raidMode, v.blockIds.size(), v.parityDisks, s.usable()));
    r.VDIDs[v.dgSlot] = v.id;
    slots = std::max<uint8_t>(slots, static_cast<uint8_t>(v.dgSlot + 1));
  }
  // This is the highest used slot plus one, not the number of VDs: slots 0 and 3 report 4, with
  // the unused entries between them left at all ones.
  r.VDSlotCount = slots;
  // Adds up all free parts. An extent of 1000 with two VDs of 200 leaves 600 per member even if
  // that is two gaps of 300, and a new VD can use only one of them.
  r.RemainingManagedSpace = u64(vdCapacity(g.raidMode, n, g.parityDisks, first.sectors - used));
  uint8_t spares = 0;
  for (uint16_t hd : view.diskIds()) {
    const Disk& d = *view.disk(hd);
    if (d.role == DiskRole::DgSpare && d.dgId == g.id && spares < QX_DG_MAX_SPARES)
      r.SparePDIDs[spares++] = hd;
  }
  r.SparePDCount = spares;
  r.BgaType = g.activity.code;
  r.BgaState = g.activity.state;
  const unsigned t = tolerance(g.raidMode, g.parityDisks);
  // A rebuild under way takes precedence over the count of failures. When it ends the activity
  // code returns to 0, and the count decides again.
  r.Status = g.activity.code == kDgBgaRebuild ? kDgRebuilding
             : failed == 0                    ? kDgNormal
             : failed <= t                    ? kDgDegraded
                                              : kDgFailed;
  return r;
}

DG_CONFIG dgConfig(const Storage::View& view, uint16_t dgId) {
  const Dg& g = *view.dg(dgId);
  DG_CONFIG r;
  std::memset(&r, 0, sizeof r);
  r.DGID = g.id;
  r.WriteCacheOn = g.writeCacheOn;
  putText(r.Name, g.name);
  return r;
}

namespace {
std::string dgText(uint16_t id) { return "DG " + std::to_string(id); }
[[noreturn]] void refuseDg(uint16_t id, const std::string& why) {
  throw Refusal(dgText(id), dgText(id) + why);
}
}  // namespace

// Checks the whole model for the rules of DGs, first from each DG to its blocks and VDs, then from
// each block back to its DG. Code that changes the layout must leave all of these true.
void validateDgs(const Storage::Objects& o) {
  for (const auto& [id, g] : o.dgs) {
    if (g.id != id || id == kNoDg) refuseDg(id, ": key differs from its ID");
    const size_t n = g.extents.size();
    if (n == 0 || n > QX_DG_MAX_PD) refuseDg(id, ": member count out of range");
    const unsigned dm = dataMembers(g.raidMode, n, g.parityDisks);
    if (dm == 0 || dm > n) refuseDg(id, ": member count does not suit its level");
    std::set<uint16_t> disks;
    uint64_t sectors = 0;
    uint32_t sectorSize = 0;
    for (uint16_t bid : g.extents) {
      auto b = o.blocks.find(bid);
      if (b == o.blocks.end() || b->second.dgId != id || b->second.ldId != kNoVd)
        refuseDg(id, ": extent " + std::to_string(bid) + " is not its own");
      if (!disks.insert(b->second.hdId).second) refuseDg(id, ": two extents on one disk");
      if (sectors && b->second.sectors != sectors) refuseDg(id, ": extents of different sizes");
      sectors = b->second.sectors;
      const uint32_t size = o.disks.at(b->second.hdId).sectorSize;
      if (sectorSize && size != sectorSize) refuseDg(id, ": members with different sector sizes");
      sectorSize = size;
    }
    // Holds for a paused migration as well. endDgActivity therefore clears the target and the code
    // together.
    if (g.migration.has_value() != (g.activity.code == kDgBgaMigration))
      refuseDg(id, ": a migration target without a migration, or the reverse");
    if (g.migration)
      for (uint16_t bid : g.migration->held) {
        auto b = o.blocks.find(bid);
        if (b == o.blocks.end() || b->second.ldId != kNoVd || b->second.dgId != kNoDg)
          refuseDg(id, ": a block its migration holds is not free");
      }
    size_t spares = 0;
    for (const auto& [hd, d] : o.disks) spares += d.role == DiskRole::DgSpare && d.dgId == id;
    if (spares > QX_DG_MAX_SPARES) refuseDg(id, ": more than 8 spares");
    std::set<uint8_t> slots;
    std::vector<std::pair<uint64_t, uint64_t>> used;
    const Block& first = o.blocks.at(g.extents.front());
    for (const auto& [vid, v] : o.vds) {
      if (v.dgId != id) continue;
      if (!inDiskGroup(o, v)) refuseDg(id, ": VD " + std::to_string(vid) + " names it but is not in it");
      const std::string vd = ": VD " + std::to_string(vid);
      if (v.dgSlot >= QX_DG_MAX_VD_SLOTS || !slots.insert(v.dgSlot).second)
        refuseDg(id, vd + " has no slot of its own");
      if (v.raidMode != g.raidMode || v.parityDisks != g.parityDisks) refuseDg(id, vd + " has another level");
      if (v.blockIds.size() != n) refuseDg(id, vd + " lacks a slice on a member");
      const Block& s0 = o.blocks.at(v.blockIds.front());
      // Tested before the subtraction, which would otherwise wrap around in unsigned arithmetic.
      if (s0.start < first.start) refuseDg(id, vd + " lies outside the extents");
      const uint64_t offset = s0.start - first.start;
      for (size_t i = 0; i < n; ++i) {
        const Block& s = o.blocks.at(v.blockIds[i]);
        const Block& e = o.blocks.at(g.extents[i]);
        // Extents may start at different places, but the offset is shared: with extents at 1000
        // and 5000 and the first slice at 1200, the second has to start at 5200.
        if (s.dgId != id || s.hdId != e.hdId || s.start != e.start + offset || s.sectors != s0.sectors ||
            offset + s.sectors > e.sectors)
          refuseDg(id, vd + ": its slices must lie at one offset inside every member's extent");
      }
      used.emplace_back(offset, offset + s0.sectors);
    }
    if (slots.size() > QX_DG_MAX_VD_SLOTS) refuseDg(id, ": more than 32 VDs");
    std::sort(used.begin(), used.end());
    for (size_t i = 1; i < used.size(); ++i)
      if (used[i - 1].second > used[i].first) refuseDg(id, ": VD slices overlap");
  }
  // The reverse direction finds blocks that name a DG which does not list them; the loop above
  // would not meet those.
  for (const auto& [bid, b] : o.blocks) {
    if (b.dgId == kNoDg) continue;
    auto g = o.dgs.find(b.dgId);
    if (g == o.dgs.end())
      throw Refusal("block " + std::to_string(bid), "block " + std::to_string(bid) + " names a missing DG");
    if (b.ldId == kNoVd &&
        std::find(g->second.extents.begin(), g->second.extents.end(), bid) == g->second.extents.end())
      throw Refusal("block " + std::to_string(bid),
                    "block " + std::to_string(bid) + " is no extent of its DG");
    if (b.ldId != kNoVd && o.vds.at(b.ldId).dgId != b.dgId)
      throw Refusal("block " + std::to_string(bid),
                    "block " + std::to_string(bid) + " is a slice of another DG");
  }
}

void advanceDgs(Storage::Objects& o, uint32_t seconds) {
  for (auto& [id, g] : o.dgs) {
    Activity& a = g.activity;
    if (!a.running() || activityPaused(a.state)) continue;
    // Computed in 64 bits, so a high rate or a long step cannot wrap before the comparison with
    // the full mark.
    const uint64_t next = a.progress + uint64_t{a.ratePerSecond} * seconds;
    if (next < kFullProgress) {
      a.progress = static_cast<uint32_t>(next);
      continue;
    }
    endDgActivity(o, g, kBgaCompleted);
  }
}

void diskGroupMemberFailed(Storage::Objects& o, uint16_t hdId, const RaidRates& rates) {
  // The IDs are collected first because a successful rebuild replaces the whole DG map, which
  // would break a loop running over it.
  std::vector<uint16_t> ids;
  for (const auto& [id, g] : o.dgs) ids.push_back(id);
  for (uint16_t id : ids) {
    Dg& g = o.dgs.at(id);
    const std::vector<uint16_t> members = membersOf(o, g);
    const bool member = std::find(members.begin(), members.end(), hdId) != members.end();
    const bool held = g.migration && std::any_of(g.migration->held.begin(), g.migration->held.end(),
                                                 [&](uint16_t b) { return o.blocks.at(b).hdId == hdId; });
    if (!member && !held) continue;
    // Ending the migration releases its reserved blocks and leaves the DG idle, so a failed member
    // can get a spare straight away.
    if (g.activity.code == kDgBgaMigration) endDgActivity(o, g, kBgaFailed);
    // A disk that was only reserved leaves nothing to rebuild, and a rebuild already running is
    // not joined by a second one.
    if (!member || g.activity.running()) continue;
    // Its own spares first, then the global ones; the first that fits rebuilds.
    std::vector<uint16_t> spares;
    for (const auto& [hd, d] : o.disks)
      if (d.role == DiskRole::DgSpare && d.dgId == id) spares.push_back(hd);
    for (const auto& [hd, d] : o.disks)
      if (d.role == DiskRole::GlobalSpare) spares.push_back(hd);
    for (uint16_t spare : spares) {
      // A trial on a copy: a refused spare leaves nothing half done.
      std::map<uint16_t, Disk> disks = o.disks;
      std::map<uint16_t, Block> blocks = o.blocks;
      std::map<uint16_t, Vd> vds = o.vds;
      std::map<uint16_t, Dg> dgs = o.dgs;
      // A rebuild creates no VDs, so this copy of the counter is not written back.
      uint32_t created = o.vdsCreated;
      // The trial refers to the local copies, so what the rebuild changes lands in them and can be
      // moved into @o afterwards.
      Storage::Objects trial{disks, blocks, vds, created, dgs};
      try {
        // The disk's role must already be Failed when this runs; otherwise beginDgRebuild finds no
        // failed member and refuses each spare. If all are refused, the DG stays without a
        // rebuild.
        beginDgRebuild(trial, trial.dgs.at(id), {spare}, rates);
      } catch (const Refused&) {
        continue;
      }
      o.disks = std::move(disks);
      o.blocks = std::move(blocks);
      o.vds = std::move(vds);
      o.dgs = std::move(dgs);
      break;
    }
  }
}

}  // namespace qxsim
