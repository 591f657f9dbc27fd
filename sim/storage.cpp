/*
 * Keeps a simulated model of disks, blocks, virtual disks, disk groups, expanders and port
 * multipliers, and renders it into fixed-layout records. A change edits a draft copy of State;
 * commit validates the whole draft, derives lists and lookup tables from it, and swaps the
 * resulting Snapshot in. Readers go through a View, which shares ownership of one Snapshot, so
 * what they read through it stays consistent while later commits replace the current one. current_
 * guards the snapshot pointer and the few values kept beside it, such as the clock and the RAID
 * settings. Batches let several changes share one draft, so validation runs once at their end.
 */
#include "qxsim/storage.h"

#include "qxsim/dg.h"
#include "qxsim/raid_engine.h"

#include <algorithm>
#include <cstring>
#include <set>
#include <utility>

namespace qxsim {

namespace {
constexpr unsigned kMaxBlocksPerDisk = QX_HD_MAX_BLOCKS;
constexpr unsigned kMaxVdMembers = QX_LD_MAX_BLOCKS;

// Throws the exception type that applyLdConfig and oemData turn into a false result.
[[noreturn]] void refuse(const std::string& why) { throw std::invalid_argument(why); }

// Text of N or more bytes fills the field and leaves no terminating zero; shorter text is followed
// by zeros. "VD0" in a 16-byte field leaves 13 zero bytes.
template <size_t N>
void putText(uint8_t (&field)[N], const std::string& text) {
  std::memset(field, 0, N);
  std::memcpy(field, text.data(), std::min(N, text.size()));
}

// Texts that fill their field with blanks; the host terminates them.
template <size_t N>
void putBlankPadded(uint8_t (&field)[N], const std::string& text) {
  std::memset(field, ' ', N);
  std::memcpy(field, text.data(), std::min(N, text.size()));
}

// The low 32 bits go first: 0x100000002 becomes {2, 1}.
QX_U64 u64(uint64_t v) { return QX_U64{static_cast<QX_U32>(v), static_cast<QX_U32>(v >> 32)}; }

// Records at most 8 phys and ignores the rest. The structure is zeroed first, so unused PhyID
// entries and padding bytes hold zeros instead of stack contents.
Link_Endpoint endpoint(uint16_t id, uint8_t type, const std::vector<uint8_t>& phys,
                       const std::array<uint8_t, 8>& sas, uint16_t enclosure) {
  Link_Endpoint e;
  std::memset(&e, 0, sizeof e);
  e.DevID = id;
  e.DevType = type;
  e.PhyCnt = static_cast<uint8_t>(std::min<size_t>(phys.size(), 8));
  for (size_t i = 0; i < e.PhyCnt; ++i) e.PhyID[i] = phys[i];
  std::memcpy(e.SAS_Address, sas.data(), sas.size());
  e.EnclosureID = enclosure;
  return e;
}

// Gaps are reused: with IDs 0, 1 and 3 taken the result is 2.
template <typename Map>
uint16_t lowestFreeId(const Map& m) {
  uint16_t id = 0;
  while (m.count(id)) ++id;
  return id;
}

// A std::map iterates in key order, so the lists built from this are ascending.
template <typename Map>
std::vector<uint16_t> keysOf(const Map& m) {
  std::vector<uint16_t> out;
  out.reserve(m.size());
  for (const auto& [id, v] : m) out.push_back(id);
  return out;
}

// The minimum member count of each level; levels with pairs need even counts.
struct LevelRule {
  uint8_t mode;
  size_t min;
  bool even;
  bool odd;
};
// A VD whose mode has no row here is refused by validate. Mode 0x10 takes an even count from four,
// 0x11 an odd count from three. The rows give lower bounds, so the rule that 0x01 has exactly two
// members sits in validate.
constexpr LevelRule kLevels[] = {
    {0x00, 1, false, false}, {0x01, 2, false, false}, {0x10, 4, true, false},  {0x11, 3, false, true},
    {0x05, 3, false, false}, {0x06, 3, false, false}, {0x50, 6, true, false},  {0x60, 6, true, false},
    {0x0A, 1, false, false}, {0x0B, 1, false, false}, {0x0C, 1, false, false},
};
}  // namespace

// Foreign and Failed give the same bits, so a host cannot tell them apart from this value. Member
// reaches this function from View::roleOf, which derives it from the blocks; validate refuses it
// as a stored role.
uint8_t raidStatusBits(DiskRole role) {
  switch (role) {
    case DiskRole::Member:
      return QX_HD_STATUS_MEMBER;
    case DiskRole::GlobalSpare:
      return QX_HD_STATUS_GLOBAL_SPARE;
    case DiskRole::DgSpare:
      return QX_HD_STATUS_DG_SPARE;
    case DiskRole::Foreign:
    case DiskRole::Failed:
      return QX_HD_STATUS_UNUSABLE;
    case DiskRole::Free:
      break;
  }
  return 0;
}

// Returns how many members' worth of capacity holds data. A parity of 0 stands for 2 per parity
// group in modes 0x06 and 0x60: 8 members in 0x60 give 8 - 2 * 2 = 4. The subtraction is unsigned,
// so too much parity wraps to a huge number; validate relies on that by refusing results above the
// member count.
unsigned dataMembers(uint8_t raidMode, size_t members, uint8_t parity) {
  const auto n = static_cast<unsigned>(members);
  switch (raidMode) {
    case 0x01:
      return 1;
    case 0x10:
      return n / 2;
    case 0x11:
      return n / 2;  // half the striped mirror copies, rounded down
    case 0x05:
      return n - 1;
    case 0x06:
      return n - (parity ? parity : 2);
    case 0x50:
      return n - 2;
    case 0x60:
      return n - 2 * (parity ? parity : 2);
    default:
      return n;
  }
}

uint64_t vdCapacity(uint8_t raidMode, size_t members, uint8_t parity, uint64_t member) {
  // Multiplies before halving so that an odd member count keeps its half member: 3 members of 101
  // sectors give 303 / 2 = 151, where dataMembers would round down to one member and give 101.
  if (raidMode == 0x11) return members * member / 2;
  return member * dataMembers(raidMode, members, parity);
}

// The complete model that a draft copies. Disks, blocks and VDs refer to each other by ID rather
// than by pointer, so a copied State is consistent in itself.
struct Storage::State {
  std::map<uint16_t, Expander> expanders;
  std::map<uint16_t, PortMultiplier> pms;
  std::map<uint16_t, Disk> disks;
  std::map<uint16_t, Block> blocks;
  std::map<uint16_t, Vd> vds;
  uint32_t vdsCreated = 0;
  std::map<uint16_t, Dg> dgs;
};

// The objects of one kind by ID, so that rendering a record costs one look, not a walk of the tree.
template <typename T>
class ById {
 public:
  // Sizes the table by the highest ID plus one: IDs 0 and 300 make 301 slots, 299 of them null.
  // The stored addresses point into the given map, which must outlive this object and keep its
  // entries.
  void build(const std::map<uint16_t, T>& objects) {
    at_.assign(objects.empty() ? 0 : size_t{objects.rbegin()->first} + 1, nullptr);
    for (const auto& [id, object] : objects) at_[id] = &object;
  }
  // Null both for an ID past the table and for a gap inside it.
  const T* find(uint16_t id) const { return id < at_.size() ? at_[id] : nullptr; }
  // The object of an ID its list names.
  const T& operator[](uint16_t id) const {
    const T* object = find(id);
    // The record functions that index with an ID, such as hdInfo and blockInfo, throw from here
    // when the ID is unknown.
    if (!object) throw std::out_of_range("no object " + std::to_string(id));
    return *object;
  }

 private:
  std::vector<const T*> at_;
};

// What the answers need beside the objects, derived once per checked state.
struct Storage::Snapshot {
  // The At tables below hold addresses inside these maps. They must be built after s is in place,
  // and s must not change afterwards.
  State s;
  // disks leaves out absent disks, although diskAt still finds them. freeSpace is narrower still,
  // while the other lists hold every ID of their map.
  std::vector<uint16_t> disks, freeSpace, expanders, pms, blocks, vds, dgs;
  ById<Disk> diskAt;
  ById<Block> blockAt;
  ById<Vd> vdAt;
  ById<Expander> expanderAt;
  ById<PortMultiplier> pmAt;
  ById<Dg> dgAt;
  std::vector<std::vector<uint16_t>> diskBlocks;  // by disk ID: the disk's blocks, in ID order
  std::vector<bool> members;                      // by disk ID: the disk holds a VD's or a DG's block
  std::map<uint16_t, uint16_t> rebuilding;        // rebuild target disk -> VD
};

namespace {
// A block without a VD does not count here, not even a DG's extent. Callers that care about DG
// membership must test dgId themselves.
bool holdsVdBlock(const std::map<uint16_t, Block>& blocks, uint16_t hdId) {
  for (const auto& [id, b] : blocks)
    if (b.hdId == hdId && b.ldId != kNoVd) return true;
  return false;
}

// The smallest member sets the share of each: usable sizes 100, 120 and 110 in mode 0x05 give 100
// * 2 = 200. Each block ID must exist, which validate ensures for a committed state.
uint64_t vdSectorsOf(const std::map<uint16_t, Block>& blocks, const Vd& v) {
  // Without members the minimum below would stay at UINT64_MAX and could come out as a capacity.
  if (v.blockIds.empty()) return 0;
  uint64_t member = UINT64_MAX;
  for (uint16_t b : v.blockIds) member = std::min(member, blocks.at(b).usable());
  return vdCapacity(v.raidMode, v.blockIds.size(), v.parityDisks, member);
}

// The largest extent of a disk of @sectors that the extents @used leave free.
uint64_t largestFreeExtent(uint64_t sectors, std::vector<std::pair<uint64_t, uint64_t>> used,
                           uint64_t* startOut = nullptr) {
  // Ordered by start, the extents can be swept once from the front of the disk. With 1000 sectors
  // and 100-300 and 600-700 used, the gaps are 100, 300 and 300 sectors long, and the result is
  // 300 starting at sector 300.
  std::sort(used.begin(), used.end());
  uint64_t best = 0, bestStart = 0, at = 0;
  auto consider = [&](uint64_t from, uint64_t to) {
    // The first test keeps the unsigned subtraction from wrapping when extents touch or nest. The
    // strict comparison lets the earliest of equally large gaps win.
    if (to > from && to - from > best) {
      best = to - from;
      bestStart = from;
    }
  };
  for (const auto& [from, to] : used) {
    consider(at, from);
    // Extents may nest, as a DG's VD slices lie inside the DG's extent. After 0-100, the slice
    // 20-40 must not pull the position back to 40, or used space would count as free.
    at = std::max(at, to);
  }
  // The space behind the last extent, or the whole disk when nothing is used.
  consider(at, sectors);
  if (startOut) *startOut = bestStart;
  return best;
}

// Every block on the disk counts as used, whether or not a VD owns it, so space held by an unowned
// block is not handed out again. An unknown disk makes at() throw; createVd looks the disk up with
// find beforehand.
uint64_t largestFreeOf(const std::map<uint16_t, Disk>& disks, const std::map<uint16_t, Block>& blocks,
                       uint16_t hdId, uint64_t* startOut = nullptr) {
  std::vector<std::pair<uint64_t, uint64_t>> used;
  for (const auto& [id, b] : blocks)
    if (b.hdId == hdId) used.emplace_back(b.start, b.start + b.sectors);
  return largestFreeExtent(disks.at(hdId).sectors, std::move(used), startOut);
}

// The member disk a running rebuild of @v writes.
std::optional<uint16_t> rebuildTargetOf(const std::map<uint16_t, Block>& blocks, const Vd& v) {
  if (v.activity.code != kActivityRebuild || v.blockIds.empty()) return std::nullopt;
  if (v.rebuildDisk) return v.rebuildDisk;
  // Without an explicit rebuild disk, the last member in the VD's block list is taken as the
  // target. Reordering blockIds during such a rebuild would therefore move the target.
  return blocks.at(v.blockIds.back()).hdId;
}

std::string idText(const char* what, uint16_t id) { return std::string(what) + " " + std::to_string(id); }

// Refuses for object @what @id, with a text that begins with it.
[[noreturn]] void refuseFor(const char* what, uint16_t id, const std::string& rest) {
  throw Refusal(idText(what, id), idText(what, id) + rest);
}

// Checks a complete candidate state and throws at the first broken rule without changing anything.
// Disks and blocks come before VDs because the VD pass looks up disks through the blocks and
// relies on those links being sound. The rules for DGs are checked by validateDgs, which commit
// calls next.
void validate(const std::map<uint16_t, Expander>& expanders, const std::map<uint16_t, PortMultiplier>& pms,
              const std::map<uint16_t, Disk>& disks, const std::map<uint16_t, Block>& blocks,
              const std::map<uint16_t, Vd>& vds) {
  for (const auto& [id, d] : disks) {
    if (d.id != id) refuse("disk key differs from its ID");
    if (d.sectorSize != 512 && d.sectorSize != 520 && d.sectorSize != 4096)
      refuseFor("disk", id, ": sector size must be 512, 520 or 4096");
    const uint16_t p = d.link.parentId;
    if (p != kNoParent && !expanders.count(p) && !pms.count(p))
      refuseFor("disk", id, " hangs on a missing expander or port multiplier");
    // View::roleOf derives membership from the snapshot. Storing it as well would give two sources
    // that could disagree.
    if (d.role == DiskRole::Member) refuseFor("disk", id, ": the member role follows from the blocks");
    if (d.role == DiskRole::DgSpare && d.dgId == kNoDg) refuseFor("disk", id, ": a DG spare needs its DG");
  }
  for (const auto& [id, e] : expanders)
    if (e.link.parentId != kNoParent && !expanders.count(e.link.parentId))
      refuseFor("expander", id, " hangs on a missing expander");
  // perDisk feeds the overlap check and leaves out VD slices within DGs, whereas perDiskCount
  // includes them. Its pointers refer into blocks.
  std::map<uint16_t, std::vector<const Block*>> perDisk;
  std::map<uint16_t, size_t> perDiskCount;
  for (const auto& [id, b] : blocks) {
    if (b.id != id) refuse("block key differs from its ID");
    auto d = disks.find(b.hdId);
    if (d == disks.end()) refuseFor("block", id, " on a missing disk");
    // The last test catches a start plus length that wraps around 64 bits. Such a sum looks small
    // and would pass the comparison with the disk's size.
    if (b.sectors == 0 || b.start + b.sectors > d->second.sectors || b.start + b.sectors < b.start)
      refuseFor("block", id, " does not fit its disk");
    if (b.reserve > b.sectors) refuseFor("block", id, ": reserve larger than the block");
    // The link between a block and its VD is kept on both sides. This checks block to VD; the VD
    // pass below checks that each listed block names the VD in return.
    if (b.ldId != kNoVd) {
      auto v = vds.find(b.ldId);
      if (v == vds.end() ||
          std::find(v->second.blockIds.begin(), v->second.blockIds.end(), id) == v->second.blockIds.end())
        refuseFor("block", id, " names a VD that does not hold it");
    }
    // Slices count too, because hdBlocks writes every block of the disk into a fixed array of this
    // many entries.
    ++perDiskCount[b.hdId];
    // A DG's VD slices lie inside its extent on the disk (checked with the DGs).
    if (b.dgId == kNoDg || b.ldId == kNoVd) perDisk[b.hdId].push_back(&b);
  }
  for (const auto& [hd, count] : perDiskCount)
    if (count > kMaxBlocksPerDisk) refuseFor("disk", hd, " holds too many blocks");
  for (auto& [hd, list] : perDisk) {
    // Once sorted by start, comparing neighbours is enough to find whether an overlap exists.
    // Extents may touch: one ending at sector 100 and another starting there pass.
    std::sort(list.begin(), list.end(), [](const Block* a, const Block* b) { return a->start < b->start; });
    for (size_t i = 1; i < list.size(); ++i)
      if (list[i - 1]->start + list[i - 1]->sectors > list[i]->start)
        throw Refusal(idText("block", list[i]->id), "blocks " + std::to_string(list[i - 1]->id) + " and " +
                                                        std::to_string(list[i]->id) + " overlap");
    // An unowned block does not make its disk a member, so a spare may still carry one.
    const bool member = std::any_of(list.begin(), list.end(),
                                    [](const Block* b) { return b->ldId != kNoVd || b->dgId != kNoDg; });
    // A failed member keeps its block until a rebuild replaces it.
    if (member && disks.at(hd).role != DiskRole::Free && disks.at(hd).role != DiskRole::Failed)
      refuseFor("disk", hd, " holds a VD block but is not free to");
  }
  // Collected across all VDs, since the snapshot's rebuilding map can name just one VD for each
  // target disk.
  std::set<uint16_t> rebuildTargets;
  for (const auto& entry : vds) {
    // Named, not bound: the lambdas below capture them.
    const uint16_t id = entry.first;
    const Vd& v = entry.second;
    if (v.id != id) refuse("VD key differs from its ID");
    auto rule = std::find_if(std::begin(kLevels), std::end(kLevels),
                             [&](const LevelRule& r) { return r.mode == v.raidMode; });
    if (rule == std::end(kLevels)) refuseFor("VD", id, ": unknown RAID level");
    const size_t n = v.blockIds.size();
    // For example, five members fail in mode 0x10 for being odd, and four fail in 0x11 for being
    // even. The upper limit also keeps the block IDs within the array that ldInfo fills.
    if (n < rule->min || n > kMaxVdMembers || (rule->even && n % 2) || (rule->odd && n % 2 == 0) ||
        (v.raidMode == 0x01 && n != 2))
      refuseFor("VD", id, ": member count does not suit its level");
    // Zero means that parity uses up every member; a value above n means that the subtraction
    // wrapped. Three members in mode 0x06 with parity 3 give 0, and with parity 4 the unsigned
    // result is far above 3.
    if (dataMembers(v.raidMode, n, v.parityDisks) == 0 || dataMembers(v.raidMode, n, v.parityDisks) > n)
      refuseFor("VD", id, ": too many parity disks");
    std::set<uint16_t> disksUsed;
    std::set<uint32_t> sectorSizes;
    for (uint16_t bid : v.blockIds) {
      auto b = blocks.find(bid);
      if (b == blocks.end() || b->second.ldId != id)
        refuseFor("VD", id, ": member block " + std::to_string(bid) + " is not its own");
      // insert reports false for a disk already seen. Two members on one disk would be lost
      // together, which defeats the redundancy of the level.
      if (!disksUsed.insert(b->second.hdId).second) refuseFor("VD", id, ": two members on one disk");
      sectorSizes.insert(disks.at(b->second.hdId).sectorSize);
    }
    // geometry reports the sector size of the last member and ldInfo that of the first, so both
    // depend on the members agreeing.
    if (sectorSizes.size() > 1) refuseFor("VD", id, ": members with different sector sizes");
    if (v.rebuildDisk && (v.activity.code != kActivityRebuild || !disksUsed.count(*v.rebuildDisk)))
      refuseFor("VD", id, ": the rebuild disk must be a member of a running rebuild");
    // Held means that the block exists but names no VD. It still occupies its extent, so createVd
    // cannot place another member there.
    auto heldFree = [&](uint16_t bid) {
      auto b = blocks.find(bid);
      return b != blocks.end() && b->second.ldId == kNoVd;
    };
    // deleteVd erases this block by its ID, so a stale reference could remove a block that now
    // belongs to another VD.
    if (v.replacedBlock && (v.activity.code != kActivityRebuild || !heldFree(*v.replacedBlock)))
      refuseFor("VD", id, ": the block a rebuild replaces must be free while the rebuild runs");
    // The new and growth blocks follow the same rule as a replaced block: they must exist and stay
    // unowned for as long as the migration refers to them.
    if (v.migration) {
      if (v.activity.code != kBgaMigration) refuseFor("VD", id, ": a migration target without a migration");
      for (const auto* held : {&v.migration->newBlocks, &v.migration->growth})
        for (uint16_t bid : *held)
          if (!heldFree(bid)) refuseFor("VD", id, ": a block its migration holds is not free");
    }
    // The target shows the VD's rebuild as its own activity: one state, not two.
    if (auto target = rebuildTargetOf(blocks, v)) {
      if (disks.at(*target).activity.running())
        refuseFor("VD", id, ": its rebuild disk " + std::to_string(*target) + " runs an activity of its own");
      if (!rebuildTargets.insert(*target).second)
        refuseFor("VD", id, ": its rebuild disk " + std::to_string(*target) + " is another VD's as well");
    }
  }
}
}  // namespace

// State is defined in this source file, so code that sees just its declaration reaches the maps
// through these two accessors.
std::map<uint16_t, Disk>& Storage::diskMap(State& s) { return s.disks; }
std::map<uint16_t, Vd>& Storage::vdMap(State& s) { return s.vds; }

// Starts from an empty snapshot, so current() has something to return before the first commit.
Storage::Storage() : state_(std::make_shared<Snapshot>()) {}
// Defined here because destroying the draft needs the complete State type.
Storage::~Storage() = default;

// Copies the shared pointer under the lock. The caller's copy then keeps that snapshot alive after
// a commit has replaced it.
std::shared_ptr<const Storage::Snapshot> Storage::current() const {
  std::lock_guard lock(current_);
  return state_;
}

// Publishes a new state or nothing. Both validations run before state_ is touched, so a throw
// leaves the previous snapshot current and the hook uncalled.
void Storage::commit(State next) {
  validate(next.expanders, next.pms, next.disks, next.blocks, next.vds);
  validateDgs(Objects{next.disks, next.blocks, next.vds, next.vdsCreated, next.dgs});
  auto snap = std::make_shared<Snapshot>();
  // Moved in before the tables are built, since they store addresses inside snap->s.
  snap->s = std::move(next);
  const State& s = snap->s;
  // A disk that was unplugged while it held member blocks stays in the model but drops out of the
  // list that the disk records follow.
  for (const auto& [id, d] : s.disks)
    if (d.present) snap->disks.push_back(id);
  snap->expanders = keysOf(s.expanders);
  snap->pms = keysOf(s.pms);
  snap->blocks = keysOf(s.blocks);
  snap->vds = keysOf(s.vds);
  snap->dgs = keysOf(s.dgs);
  snap->diskAt.build(s.disks);
  snap->blockAt.build(s.blocks);
  snap->vdAt.build(s.vds);
  snap->expanderAt.build(s.expanders);
  snap->pmAt.build(s.pms);
  snap->dgAt.build(s.dgs);
  // One slot for each possible ID up to the highest disk. Validation has shown that every block's
  // disk exists, so hdId can index these vectors without a check.
  const size_t diskSpan = s.disks.empty() ? 0 : size_t{s.disks.rbegin()->first} + 1;
  snap->diskBlocks.resize(diskSpan);
  snap->members.resize(diskSpan);
  // Walking the blocks in ID order makes each disk's list ascending. This uses diskAt, so it has
  // to follow the build calls above.
  for (const auto& [id, b] : s.blocks) {
    snap->diskBlocks[b.hdId].push_back(id);
    // A failed member shows as failed, not as a member.
    if ((b.ldId != kNoVd || b.dgId != kNoDg) && snap->diskAt[b.hdId].role != DiskRole::Failed)
      snap->members[b.hdId] = true;
  }
  for (const auto& [id, v] : s.vds)
    if (auto target = rebuildTargetOf(s.blocks, v)) snap->rebuilding[*target] = id;
  for (const auto& [id, d] : s.disks) {
    // Disks that cannot take a block have no free space to offer.
    if (d.role != DiskRole::Free || !d.present) continue;
    if (d.deviceType == QX_DEVICETYPE_SES || (d.hdType & QX_HDTYPE_HIDDEN)) continue;
    snap->freeSpace.push_back(id);
  }
  std::shared_ptr<const Snapshot> before;
  {
    // The lock covers just the pointer exchange. Deriving the snapshot happens outside it, so
    // readers do not wait for that work.
    std::lock_guard lock(current_);
    before = std::exchange(state_, snap);
  }
  // Runs after current_ is released, so the hook may call readers that take that lock. before
  // keeps the old snapshot alive for the comparison. advancing_ is nonzero just while advanceClock
  // runs, which lets the hook tell a clock step from another change.
  if (hook_) hook_(View(before), View(snap), advancing_);
}

// Takes writer_, which advanceClock holds while it steps and commits, so the hook is not replaced
// in the middle of a step.
void Storage::setCommitHook(CommitHook hook) {
  std::lock_guard writer(writer_);
  hook_ = std::move(hook);
}

// Removes the disk's unowned blocks, then the disk itself unless a VD or DG still has a block on
// it. In that case the record stays, marked absent, because validate refuses blocks on a missing
// disk.
void Storage::unplugDisk(uint16_t hdId) {
  mutate([&](State& s) {
    Disk& d = find(s.disks, hdId, "disk");
    // erase returns the following iterator, so the loop header has no increment of its own;
    // advancing after an erase would skip an entry.
    for (auto b = s.blocks.begin(); b != s.blocks.end();)
      b = b->second.hdId == hdId && b->second.ldId == kNoVd && b->second.dgId == kNoDg ? s.blocks.erase(b)
                                                                                       : std::next(b);
    // A DG member stays absent as well: its extent is the DG's.
    const bool dgMember = std::any_of(s.blocks.begin(), s.blocks.end(), [&](const auto& b) {
      return b.second.hdId == hdId && b.second.dgId != kNoDg;
    });
    if (!holdsVdBlock(s.blocks, hdId) && !dgMember) {
      s.disks.erase(hdId);
      return;
    }
    // An absent disk does no work, so an activity it was running is dropped and not left for
    // advanceClock to complete.
    d.present = false;
    d.online = false;
    d.activity = Activity{};
  });
}

// Inside a batch the draft already exists, so a change sees the effects of earlier ones. Otherwise
// the draft starts as a full copy of the current state.
Storage::State& Storage::beginChange() {
  if (!draft_) draft_ = std::make_unique<State>(current()->s);
  return *draft_;
}

// Within a batch the draft may already contain half of the refused change mixed with good ones. It
// is marked as spoilt, and endBatch then refuses the whole batch. A single change just loses its
// draft.
void Storage::failChange() {
  if (batching_)
    spoilt_ = true;
  else
    draft_.reset();
}

// During a batch this leaves the draft open; endBatch commits it.
void Storage::endChange() {
  if (batching_) return;
  // Taken out of draft_ first, so that a commit that throws leaves no draft behind for the next
  // change to build on.
  std::unique_ptr<State> next = std::move(draft_);
  commit(std::move(*next));
}

// Copies the current state at once and clears the spoilt mark, which abortBatch and endBatch leave
// as it was.
void Storage::beginBatch() {
  draft_ = std::make_unique<State>(current()->s);
  batching_ = true;
  spoilt_ = false;
}

void Storage::abortBatch() {
  draft_.reset();
  batching_ = false;
}

// Ends the batch before anything here can throw, so a refusal returns the object to its normal
// mode with the old state still current.
void Storage::endBatch() {
  std::unique_ptr<State> next = std::move(draft_);
  const bool spoilt = spoilt_;
  batching_ = false;
  if (spoilt) refuse("a change of the batch was refused");
  commit(std::move(*next));
}

// The caller chooses the ID, and a duplicate is refused instead of overwritten. The parent is
// checked at commit, so within a batch an expander may be added before the one it hangs on.
uint16_t Storage::addExpander(Expander e) {
  mutate([&](State& s) {
    if (s.expanders.count(e.id)) refuse(idText("expander", e.id) + " exists");
    s.expanders[e.id] = e;
  });
  return e.id;
}

uint16_t Storage::addPortMultiplier(PortMultiplier p) {
  mutate([&](State& s) {
    if (s.pms.count(p.id)) refuse(idText("port multiplier", p.id) + " exists");
    s.pms[p.id] = p;
  });
  return p.id;
}

uint16_t Storage::addDisk(Disk d) {
  // The generated serial depends on the ID alone: disk 7 gets QXS100007.
  if (d.serial.empty()) d.serial = "QXS" + std::to_string(100000 + d.id);
  // A default write cache that tests false takes over the current setting.
  if (!d.defaultWriteCache) d.defaultWriteCache = d.writeCache;
  mutate([&](State& s) {
    // emplace leaves an existing entry untouched and reports false, which is how a duplicate ID
    // shows.
    if (!s.disks.emplace(d.id, d).second) refuse(idText("disk", d.id) + " exists");
  });
  return d.id;
}

// The ID is picked inside the change, from the draft, so blocks added earlier in the same batch
// are taken into account. Whether the extent fits the disk and overlaps nothing is decided at
// commit.
uint16_t Storage::addBlock(uint16_t hdId, uint64_t start, uint64_t sectors, uint32_t reserve) {
  uint16_t id = 0;
  mutate([&](State& s) {
    id = lowestFreeId(s.blocks);
    Block b;
    b.id = id;
    b.hdId = hdId;
    b.start = start;
    b.sectors = sectors;
    b.reserve = reserve;
    s.blocks[id] = b;
  });
  return id;
}

// Places one equally sized block on each listed disk, at the start of the disk's largest free
// extent, and links the blocks to the new VD. The order of layout.disks becomes the member order.
// Level, member count and sector sizes are checked at commit.
uint16_t Storage::createVd(const VdSpec& layout) {
  uint16_t id = 0;
  mutate([&](State& s) {
    id = layout.id.value_or(lowestFreeId(s.vds));
    if (s.vds.count(id)) refuse(idText("VD", id) + " exists");
    // kNoVd marks a block that belongs to no VD, so a VD with that ID would look like no owner at
    // all.
    if (id >= kNoVd) refuse("VD IDs end below 255");
    uint64_t member = layout.memberSectors;
    // Zero asks for the largest size that fits everywhere: largest free extents of 500, 400 and
    // 450 sectors give members of 400.
    if (member == 0) {
      member = UINT64_MAX;
      for (uint16_t hd : layout.disks) {
        find(s.disks, hd, "disk");
        member = std::min(member, largestFreeOf(s.disks, s.blocks, hd));
      }
      // With no disks listed, member is still UINT64_MAX, so the empty list needs its own test.
      if (layout.disks.empty() || member == 0) refuse("no free space for the VD");
    }
    Vd v;
    v.id = id;
    v.raidMode = layout.raidMode;
    v.parityDisks = layout.parityDisks;
    v.stripeBlocks = layout.stripeBlocks;
    v.dgId = layout.dgId;
    v.name = layout.name.empty() ? "VD" + std::to_string(id) : layout.name;
    v.status = layout.status;
    // Fills the GUID with bytes counting up from 0xA0 plus the ID, each cut to 8 bits: VD 2 gets
    // A2, A3, A4 and so on. The same ID yields the same GUID again.
    for (size_t i = 0; i < v.guid.size(); ++i) v.guid[i] = static_cast<uint8_t>(0xA0 + id + i);
    // Kept across the disks so that the search continues where it stopped. With blocks 0 and 2
    // taken, three members get 1, 3 and 4.
    uint16_t nextBlock = 0;
    for (uint16_t hd : layout.disks) {
      const Disk& d = find(s.disks, hd, "disk");
      if (d.role != DiskRole::Free) refuse(idText("disk", hd) + " is not free");
      uint64_t start = 0;
      // Searched again for each disk, both to learn the start and because an explicit member size
      // has not been compared with the free space yet.
      if (largestFreeOf(s.disks, s.blocks, hd, &start) < member) refuse(idText("disk", hd) + " lacks room");
      while (s.blocks.count(nextBlock)) ++nextBlock;
      Block b;
      b.id = nextBlock;
      b.hdId = hd;
      b.start = start;
      b.sectors = member;
      b.reserve = layout.reserve;
      b.ldId = id;
      // Stored at once, so the search for the next block ID and the next look at free space
      // already see this block.
      s.blocks[b.id] = b;
      v.blockIds.push_back(b.id);
    }
    s.vds[id] = v;
  });
  return id;
}

// Also erases the replaced block and the blocks held for a migration. They name no VD, so nothing
// else would connect them to this one, and they would go on occupying their disks.
void Storage::deleteVd(uint16_t id) {
  mutate([&](State& s) {
    Vd& v = find(s.vds, id, "VD");
    for (uint16_t b : v.blockIds) s.blocks.erase(b);
    if (v.replacedBlock) s.blocks.erase(*v.replacedBlock);
    if (v.migration) {
      for (uint16_t b : v.migration->newBlocks) s.blocks.erase(b);
      for (uint16_t b : v.migration->growth) s.blocks.erase(b);
    }
    // Comes last, because v refers to this map entry.
    s.vds.erase(id);
  });
}

// The settings live beside the snapshot and not in it, so a commit leaves them alone. The caller
// gets a copy made under the lock.
RaidSettings Storage::raidSettings() const {
  std::lock_guard lock(current_);
  return raid_;
}

void Storage::setRaidSettings(RaidSettings settings) {
  std::lock_guard lock(current_);
  raid_ = std::move(settings);
}

// Validation waits for the commit, so the callback may pass through states that break the rules as
// long as it ends in a sound one.
void Storage::edit(const std::function<void(Objects&)>& change) {
  mutate([&](State& s) {
    Objects o{s.disks, s.blocks, s.vds, s.vdsCreated, s.dgs};
    change(o);
  });
}

// Setting Free is allowed for a disk with VD blocks, since its member role comes from the blocks
// anyway; other roles are refused. dgId is overwritten on each call, and a DG spare without a DG
// fails at commit.
void Storage::setDiskRole(uint16_t hdId, DiskRole role, uint16_t dgId) {
  mutate([&](State& s) {
    Disk& d = find(s.disks, hdId, "disk");
    if (role != DiskRole::Free && holdsVdBlock(s.blocks, hdId))
      refuse(idText("disk", hdId) + " is a VD member");
    d.role = role;
    d.dgId = dgId;
  });
}

void Storage::setVdStatus(uint16_t id, uint8_t status) {
  mutate([&](State& s) { find(s.vds, id, "VD").status = status; });
}

// Restarts progress from zero, whatever ran before.
void Storage::startVdActivity(uint16_t id, uint8_t code, uint32_t ratePerSecond, uint8_t state) {
  mutate([&](State& s) {
    Vd& v = find(s.vds, id, "VD");
    v.activity = Activity{code, state, 0, 0, ratePerSecond};
    // validate refuses a rebuild disk on a VD that is not rebuilding, so another activity has to
    // clear it.
    if (code != kActivityRebuild) v.rebuildDisk.reset();
  });
}

// Commit refuses a running activity on a disk that is the target of a VD's rebuild.
void Storage::startDiskActivity(uint16_t hdId, uint8_t code, uint32_t ratePerSecond, uint8_t state) {
  mutate([&](State& s) {
    find(s.disks, hdId, "disk").activity = Activity{code, state, 0, 0, ratePerSecond};
  });
}

// Moves the simulated clock and lets running, unpaused activities progress by their rate. Disk
// activities end in place through step; VDs and DGs go through endVdActivity and advanceDgs, which
// receive the other objects as well.
void Storage::advanceClock(uint32_t seconds) {
  auto step = [&](Activity& a) {
    if (!a.running() || activityPaused(a.state)) return false;
    // Widened to 64 bits before multiplying, so a high rate over many seconds cannot wrap and look
    // like little progress. With progress 900, rate 50 and 3 seconds, next is 1050.
    const uint64_t next = a.progress + uint64_t{a.ratePerSecond} * seconds;
    if (next < kFullProgress) {
      a.progress = static_cast<uint32_t>(next);
      return false;
    }
    // Ended as a VD's activity ends: its kind and end state stay behind.
    a = Activity{0, kBgaCompleted, a.code, kFullProgress, 0};
    return true;
  };
  std::lock_guard writer(writer_);
  // A tick with nothing running changes nothing: no copy of a large model for it.
  const auto now = current();
  // Paused activities count as running here, so the change below is still made for them even
  // though they do not move.
  const bool running = std::any_of(now->s.disks.begin(), now->s.disks.end(),
                                   [](const auto& d) { return d.second.activity.running(); }) ||
                       std::any_of(now->s.vds.begin(), now->s.vds.end(),
                                   [](const auto& v) { return v.second.activity.running(); }) ||
                       std::any_of(now->s.dgs.begin(), now->s.dgs.end(),
                                   [](const auto& g) { return g.second.activity.running(); });
  {
    // The clock advances even when no activity runs and no new snapshot is made.
    std::lock_guard lock(current_);
    clock_ += seconds;
  }
  // commit hands this to the hook. The guard object below resets it on every way out, including a
  // throw, so later changes are not reported as clock steps.
  advancing_ = seconds;
  struct Done {
    uint32_t& advancing;
    ~Done() { advancing = 0; }
  } done{advancing_};
  // An open draft may contain activities that the current snapshot does not show yet, so it is
  // stepped even when running is false.
  if (running || draft_)
    mutate([&](State& s) {
      for (auto& [id, d] : s.disks) step(d.activity);
      Objects o{s.disks, s.blocks, s.vds, s.vdsCreated, s.dgs};
      for (auto& [id, v] : s.vds) {
        if (!v.activity.running() || activityPaused(v.activity.state)) continue;
        const uint64_t next = v.activity.progress + uint64_t{v.activity.ratePerSecond} * seconds;
        if (next < kFullProgress) {
          v.activity.progress = static_cast<uint32_t>(next);
          continue;
        }
        // Reaching or passing full progress ends the activity; the overshoot is not carried over.
        endVdActivity(o, id, kBgaCompleted);
      }
      advanceDgs(o, seconds);
    });
}

uint64_t Storage::clockSeconds() const {
  std::lock_guard lock(current_);
  return clock_;
}

// Kept outside the snapshot, so commits do not clear it; passing an empty optional does.
void Storage::failExtendedDiskList(std::optional<uint8_t> status) {
  std::lock_guard lock(current_);
  extFailure_ = status;
}

std::optional<uint8_t> Storage::extendedDiskListFailure() const {
  std::lock_guard lock(current_);
  return extFailure_;
}

// View

Storage::View Storage::view() const { return View(current()); }

// These references point into the snapshot, so they stay valid as long as some View or other owner
// still holds it.
const std::vector<uint16_t>& Storage::View::diskIds() const { return s_->disks; }
const std::vector<uint16_t>& Storage::View::freeSpaceDiskIds() const { return s_->freeSpace; }
const std::vector<uint16_t>& Storage::View::expanderIds() const { return s_->expanders; }
const std::vector<uint16_t>& Storage::View::portMultiplierIds() const { return s_->pms; }
const std::vector<uint16_t>& Storage::View::blockIds() const { return s_->blocks; }
const std::vector<uint16_t>& Storage::View::vdIds() const { return s_->vds; }
const std::vector<uint16_t>& Storage::View::dgIds() const { return s_->dgs; }

// Null for an unknown ID. An absent disk is still found here, although diskIds omits it.
const Disk* Storage::View::disk(uint16_t id) const { return s_->diskAt.find(id); }
const Vd* Storage::View::vd(uint16_t id) const { return s_->vdAt.find(id); }
const Dg* Storage::View::dg(uint16_t id) const { return s_->dgAt.find(id); }
const Block* Storage::View::block(uint16_t id) const { return s_->blockAt.find(id); }
const Expander* Storage::View::expander(uint16_t id) const { return s_->expanderAt.find(id); }
const PortMultiplier* Storage::View::portMultiplier(uint16_t id) const { return s_->pmAt.find(id); }

// The derived membership wins over the stored role. An unknown disk counts as Free here, whereas
// Storage::roleOf throws for it.
DiskRole Storage::View::roleOf(uint16_t hdId) const {
  if (hdId < s_->members.size() && s_->members[hdId]) return DiskRole::Member;
  const Disk* d = disk(hdId);
  return d ? d->role : DiskRole::Free;
}

std::optional<uint16_t> Storage::View::rebuildTarget(uint16_t vdId) const {
  const Vd* v = vd(vdId);
  return v ? rebuildTargetOf(s_->s.blocks, *v) : std::nullopt;
}

std::optional<VdGeometry> Storage::View::geometry(uint16_t vdId) const {
  const Vd* v = vd(vdId);
  if (!v) return std::nullopt;
  VdGeometry g;
  g.id = v->id;
  g.raidMode = v->raidMode;
  const size_t n = v->blockIds.size();
  const unsigned parity = n - dataMembers(v->raidMode, n, v->parityDisks);
  // Modes 0x50 and 0x60 are reported per half. Eight members in 0x60 with the default parity have
  // 4 data members, so 4 parity disks in total and 2 in each half.
  g.parityDisks = static_cast<uint8_t>(v->raidMode == 0x50 || v->raidMode == 0x60 ? parity / 2 : parity);
  // In the mirrored modes the members that add no capacity are copies, not parity, so the
  // difference computed above does not apply.
  if (v->raidMode == 0x01 || v->raidMode == 0x10 || v->raidMode == 0x11) g.parityDisks = 0;
  g.stripeBlocks = v->stripeBlocks;
  g.sectors = vdSectorsOf(s_->s.blocks, *v);
  for (uint16_t bid : v->blockIds) {
    const Block& b = s_->s.blocks.at(bid);
    g.members.push_back({b.hdId, b.start, b.usable()});
    // Overwritten by each member, which is harmless because validate requires equal sector sizes.
    g.sectorSize = s_->s.disks.at(b.hdId).sectorSize;
  }
  return g;
}

// Ascending by block ID, and empty for a disk without blocks or beyond the highest ID. The
// pointers refer into this View's snapshot.
std::vector<const Block*> Storage::View::blocksOf(uint16_t hdId) const {
  std::vector<const Block*> out;
  if (hdId >= s_->diskBlocks.size()) return out;
  for (uint16_t bid : s_->diskBlocks[hdId]) out.push_back(&s_->blockAt[bid]);
  return out;
}

HD_Info Storage::View::hdInfo(uint16_t hdId) const {
  const Disk& d = s_->diskAt[hdId];
  HD_Info r;
  std::memset(&r, 0, sizeof r);
  // The adapter is assumed unless the parent ID is found. Expanders and port multipliers have
  // separate ID spaces; if both have the parent's ID, the port multiplier wins.
  uint8_t parentType = kDevAdapter;
  if (s_->expanderAt.find(d.link.parentId)) parentType = kDevExpander;
  if (s_->pmAt.find(d.link.parentId)) parentType = kDevPortMultiplier;
  r.Link.Parent = endpoint(d.link.parentId, parentType, d.link.parentPhys, {}, kNoEnclosure);
  r.Link.Self = endpoint(d.id, d.devType, d.link.ownPhys, d.link.sasAddress, d.link.enclosureId);
  r.InitStatus = 1;
  r.HDType = d.hdType;
  r.PIOMode = 4;
  r.MDMAMode = 2;
  r.UDMAMode = 6;
  r.ConnectionType = d.connectionType;
  r.DeviceType = d.deviceType;
  putText(r.Model, d.model);
  putText(r.SerialNo, d.serial);
  putText(r.FWVersion, d.firmware);
  r.Size = u64(d.sectors);
  std::memcpy(r.WWN, d.wwn.data(), d.wwn.size());
  r.CurrentUDMAMode = 6;
  r.ElementIdx = d.elementIndex;
  r.BlockSize = d.sectorSize;
  r.LocateLEDStatus = d.locateLed;
  r.SesDeviceType = d.sesDeviceType;
  r.HD_SSD_Type = d.ssdType;
  // A rotation rate of 1 is the ATA and SCSI convention for a medium that does not rotate.
  r.Media_Rotation_Rate = d.ssdType ? 1 : d.rotationRate;
  return r;
}

Exp_Info Storage::View::expInfo(uint16_t id) const {
  const Expander& e = s_->expanderAt[id];
  Exp_Info r;
  std::memset(&r, 0, sizeof r);
  // validate lets an expander hang on nothing but another expander, so these two parent types
  // suffice.
  const uint8_t parentType = e.link.parentId == kNoParent ? kDevAdapter : kDevExpander;
  r.Link.Parent = endpoint(e.link.parentId, parentType, e.link.parentPhys, {}, kNoEnclosure);
  r.Link.Self = endpoint(e.id, kDevExpander, e.link.ownPhys, e.link.sasAddress, e.link.enclosureId);
  r.Configuring = e.configuring;
  // The firmware reports the opposite sense of what hosts show.
  r.RouteTableConfigurable = e.routeTableConfigurable ? 0 : 1;
  r.PhyCount = e.phyCount;
  r.ExpChangeCount = e.changeCount;
  r.MaxRouteIndexes = e.maxRouteIndexes;
  // Texts fill their fields; the host terminates them.
  putBlankPadded(r.VendorID, e.vendor);
  putBlankPadded(r.ProductID, e.product);
  putBlankPadded(r.ProductRev, e.revision);
  putBlankPadded(r.ComponentVendorID, e.componentVendor);
  r.ComponentID = e.componentId;
  r.ComponentRevisionID = e.componentRevision;
  return r;
}

PM_Info Storage::View::pmInfo(uint16_t id) const {
  const PortMultiplier& p = s_->pmAt[id];
  PM_Info r;
  std::memset(&r, 0, sizeof r);
  r.Link.Parent = endpoint(p.link.parentId, kDevAdapter, p.link.parentPhys, {}, kNoEnclosure);
  r.Link.Self = endpoint(p.id, kDevPortMultiplier, p.link.ownPhys, p.link.sasAddress, p.link.enclosureId);
  r.ProductRevision = p.productRevision;
  r.PMSpecRevision = p.specRevision;
  r.NumberOfPorts = p.ports;
  r.VendorId = p.vendorId;
  r.DeviceId = p.deviceId;
  return r;
}

// Gives the same size as largestFreeOf but looks just at this disk's blocks through the index, not
// at every block in the model. A full disk reports size 0.
HD_FreeSpaceInfo Storage::View::freeSpace(uint16_t hdId) const {
  const Disk& d = s_->diskAt[hdId];
  HD_FreeSpaceInfo r;
  std::memset(&r, 0, sizeof r);
  r.ID = d.id;
  r.BlockSize = static_cast<QX_U16>(d.sectorSize);
  std::vector<std::pair<uint64_t, uint64_t>> used;
  for (const Block* b : blocksOf(hdId)) used.emplace_back(b->start, b->start + b->sectors);
  r.Size = u64(largestFreeExtent(d.sectors, std::move(used)));
  return r;
}

HD_CONFIG Storage::View::config(uint16_t hdId) const {
  const Disk& d = s_->diskAt[hdId];
  HD_CONFIG r{};
  r.WriteCacheOn = d.writeCache;
  r.SMARTOn = d.smartOn;
  r.Online = d.online;
  r.DriveSpeed = d.driveSpeed;
  r.crypto = d.crypto;
  r.AESPercentage = d.aesPercentage;
  r.HDID = d.id;
  return r;
}

HD_SMART_STATUS Storage::View::smart(uint16_t hdId) const {
  const Disk& d = s_->diskAt[hdId];
  HD_SMART_STATUS r{};
  r.SmartThresholdExceeded = d.smartThresholdExceeded;
  r.HDID = d.id;
  return r;
}

HD_RAID_STATUS Storage::View::raidStatus(uint16_t hdId) const {
  const Disk& d = s_->diskAt[hdId];
  HD_RAID_STATUS r{};
  r.HDID = d.id;
  const DiskRole role = roleOf(hdId);
  r.Status = raidStatusBits(role);
  // For spares and other disks that are not members, the stored DG is reported. A member takes it
  // from its blocks: a block's own DG overrides that of its VD, and the last block in ID order
  // decides.
  uint16_t dg = d.dgId;
  if (role == DiskRole::Member)
    for (const Block* b : blocksOf(hdId)) {
      if (b->ldId != kNoVd) dg = s_->vdAt[b->ldId].dgId;
      if (b->dgId != kNoDg) dg = b->dgId;
    }
  r.DGID = dg;
  return r;
}

HD_BGA_STATUS Storage::View::bga(uint16_t hdId) const {
  const Disk& d = s_->diskAt[hdId];
  HD_BGA_STATUS r;
  std::memset(&r, 0, sizeof r);
  r.HDID = d.id;
  // The target of a VD's rebuild shows that rebuild, whose progress is the VD's.
  Activity a = d.activity;
  // This hides no running work, since validate refuses a rebuild target with a running activity of
  // its own.
  if (auto v = s_->rebuilding.find(hdId); v != s_->rebuilding.end()) a = s_->vdAt[v->second].activity;
  r.Percentage = a.percent();
  r.Bga = a.code;
  r.Status = 0;
  r.BgaStatus = a.state;
  return r;
}

BLOCK_INFO Storage::View::blockInfo(uint16_t id) const {
  const Block& b = s_->blockAt[id];
  BLOCK_INFO r;
  std::memset(&r, 0, sizeof r);
  r.ID = b.id;
  r.HDID = b.hdId;
  // The in-use bit is derived from ownership at rendering time, so changes of ldId need not
  // maintain it in flags.
  r.Flags = static_cast<QX_U16>(b.ldId != kNoVd ? b.flags | QX_BLOCK_IN_USE : b.flags);
  r.LDID = b.ldId;
  r.Status = b.status;
  r.BlockSize = static_cast<QX_U16>(s_->diskAt[b.hdId].sectorSize);
  r.ReservedSpaceForMigration = b.reserve;
  r.StartLBA = u64(b.start);
  r.Size = u64(b.sectors);
  return r;
}

HD_Block_Info Storage::View::hdBlocks(uint16_t hdId) const {
  const Disk& d = s_->diskAt[hdId];
  HD_Block_Info r;
  std::memset(&r, 0, sizeof r);
  r.ID = d.id;
  r.Type = d.devType;
  // Marks the unused slots, because 0 is a valid block ID.
  for (unsigned i = 0; i < QX_HD_MAX_BLOCKS; ++i) r.BlockIDs[i] = 0x00FF;
  uint8_t n = 0;
  // Stays within the array because validate limits the number of blocks on each disk.
  for (const Block* b : blocksOf(hdId)) r.BlockIDs[n++] = b->id;
  r.BlkCount = n;
  return r;
}

LD_Info Storage::View::ldInfo(uint16_t vdId) const {
  const State& s = s_->s;
  const Vd& v = s.vds.at(vdId);
  LD_Info r;
  std::memset(&r, 0, sizeof r);
  r.ID = v.id;
  r.Status = v.status;
  r.BGAStatus = v.activity.state;
  r.StripeBlockSize = v.stripeBlocks;
  r.RaidMode = v.raidMode;
  r.HDCount = static_cast<uint8_t>(v.blockIds.size());
  r.CacheMode = v.cacheMode;
  std::memcpy(r.LD_GUID, v.guid.data(), v.guid.size());
  r.SectorCoefficient = 1;
  r.BlkCount = r.HDCount;
  // The 32-bit time is split over two fields: 0x12345678 gives 0x1234 here and 0x5678 in time_low.
  r.time_hi = static_cast<uint16_t>(v.time >> 16);
  r.DGID = v.dgId;
  r.Size = u64(vdSectorsOf(s.blocks, v));
  putText(r.Name, v.name);
  for (unsigned i = 0; i < QX_LD_MAX_BLOCKS; ++i) r.BlockIDs[i] = 0x00FF;
  for (size_t i = 0; i < v.blockIds.size(); ++i) r.BlockIDs[i] = v.blockIds[i];
  // Matches dataMembers, which takes the parity off twice for 0x60 and one disk per half for 0x50.
  r.SubLDCount = v.raidMode == 0x50 || v.raidMode == 0x60 ? 2 : 0;
  const size_t n = v.blockIds.size();
  // Unlike geometry, this counts every member that adds no capacity: 1 for a two-disk 0x01, and 4
  // for eight disks in 0x60 with the default parity.
  r.NumParityDisk = static_cast<uint8_t>(n - dataMembers(v.raidMode, n, v.parityDisks));
  r.time_low = static_cast<uint16_t>(v.time);
  // Any member would do, as their sector sizes agree; 512 is the fallback for a VD without blocks.
  r.BlockSize = v.blockIds.empty() ? 512 : s.disks.at(s.blocks.at(v.blockIds[0]).hdId).sectorSize;
  return r;
}

LD_STATUS Storage::View::ldStatus(uint16_t vdId) const {
  const Vd& v = s_->vdAt[vdId];
  LD_STATUS r{};
  r.Status = v.status;
  r.Bga = v.activity.code;
  r.BgaPercentage = v.activity.percent();
  r.BgaState = v.activity.state;
  r.BgaExt = v.activity.ext;
  r.LDID = v.id;
  return r;
}

// applyLdConfig takes these fields back except Status and LDID, which it ignores.
LD_Config Storage::View::ldConfig(uint16_t vdId) const {
  const Vd& v = s_->vdAt[vdId];
  LD_Config r;
  std::memset(&r, 0, sizeof r);
  r.CacheMode = v.cacheMode;
  r.TandrelWaterMark = v.tandrelWaterMark;
  r.AutoRebuildOn = v.autoRebuild;
  r.Status = v.status;
  r.LDID = v.id;
  r.TandrelRebuildMode = v.tandrelRebuildMode;
  putText(r.Name, v.name);
  return r;
}

HD_MBR_Info Storage::View::mbr() const {
  HD_MBR_Info r;
  std::memset(&r, 0, sizeof r);
  size_t n = 0;
  for (const auto& [id, d] : s_->s.disks) {
    // Disks come in ID order, so when there are more than fit, those with the highest IDs are left
    // out. Absent disks are included, unlike in the other disk records.
    if (n == QX_MBR_MAX_HD) break;
    r.HDIDs[n] = d.id;
    r.hasMBR[n] = d.hasMbr;
    ++n;
  }
  r.HDCount = static_cast<uint8_t>(n);
  return r;
}

// Readers

namespace {
template <typename T>
std::vector<T> values(const std::map<uint16_t, T>& m) {
  std::vector<T> out;
  out.reserve(m.size());
  for (const auto& [id, v] : m) out.push_back(v);
  return out;
}
}  // namespace

// Each of these copies from a temporary snapshot pointer, which lives until the end of the full
// expression and so outlasts the copying. Absent disks are included in disks().
std::vector<Disk> Storage::disks() const { return values(current()->s.disks); }
std::vector<Expander> Storage::expanders() const { return values(current()->s.expanders); }
std::vector<PortMultiplier> Storage::portMultipliers() const { return values(current()->s.pms); }
std::vector<Block> Storage::blocks() const { return values(current()->s.blocks); }
std::vector<Vd> Storage::vds() const { return values(current()->s.vds); }
// The view holds the snapshot: a change committed meanwhile must not free the record being copied.
std::optional<Disk> Storage::disk(uint16_t id) const {
  const View snapshot = view();
  const Disk* d = snapshot.disk(id);
  return d ? std::optional<Disk>(*d) : std::nullopt;
}
std::optional<Vd> Storage::vd(uint16_t id) const {
  const View snapshot = view();
  const Vd* v = snapshot.vd(id);
  return v ? std::optional<Vd>(*v) : std::nullopt;
}
// Throws std::out_of_range for an unknown VD, where vd() returns an empty optional.
uint64_t Storage::vdSectors(uint16_t id) const {
  auto s = current();
  return vdSectorsOf(s->s.blocks, s->s.vds.at(id));
}
uint64_t Storage::largestFree(uint16_t hdId) const {
  auto s = current();
  return largestFreeOf(s->s.disks, s->s.blocks, hdId);
}
DiskRole Storage::roleOf(uint16_t hdId) const {
  const View v = view();
  // Tells an unknown disk apart from a free one, which the View's own roleOf does not.
  if (!v.disk(hdId)) throw std::out_of_range("no such disk " + std::to_string(hdId));
  return v.roleOf(hdId);
}

// Renders one record for each ID of the chosen list. List and records come from the same View, so
// a commit in between cannot remove an object whose ID was already listed.
template <typename Record, typename F>
std::vector<Record> Storage::all(const std::vector<uint16_t>& (View::*ids)() const, F render) const {
  const View v = view();
  std::vector<Record> out;
  out.reserve((v.*ids)().size());
  for (uint16_t id : (v.*ids)()) out.push_back(render(v, id));
  return out;
}

std::vector<HD_Info> Storage::hdInfoRecords() const {
  return all<HD_Info>(&View::diskIds, [](const View& v, uint16_t id) { return v.hdInfo(id); });
}
std::vector<Exp_Info> Storage::expanderRecords() const {
  return all<Exp_Info>(&View::expanderIds, [](const View& v, uint16_t id) { return v.expInfo(id); });
}
std::vector<PM_Info> Storage::pmRecords() const {
  return all<PM_Info>(&View::portMultiplierIds, [](const View& v, uint16_t id) { return v.pmInfo(id); });
}
// Follows the list of disks that can take a block, so spares, failed, absent, hidden and SES
// devices have no record here.
std::vector<HD_FreeSpaceInfo> Storage::freeSpaceRecords() const {
  return all<HD_FreeSpaceInfo>(&View::freeSpaceDiskIds,
                               [](const View& v, uint16_t id) { return v.freeSpace(id); });
}
std::vector<HD_CONFIG> Storage::configRecords() const {
  return all<HD_CONFIG>(&View::diskIds, [](const View& v, uint16_t id) { return v.config(id); });
}
std::vector<HD_SMART_STATUS> Storage::smartRecords() const {
  return all<HD_SMART_STATUS>(&View::diskIds, [](const View& v, uint16_t id) { return v.smart(id); });
}
std::vector<HD_RAID_STATUS> Storage::raidStatusRecords() const {
  return all<HD_RAID_STATUS>(&View::diskIds, [](const View& v, uint16_t id) { return v.raidStatus(id); });
}
std::vector<HD_BGA_STATUS> Storage::bgaRecords() const {
  return all<HD_BGA_STATUS>(&View::diskIds, [](const View& v, uint16_t id) { return v.bga(id); });
}
HD_MBR_Info Storage::mbrRecord() const { return view().mbr(); }
std::vector<BLOCK_INFO> Storage::blockRecords() const {
  return all<BLOCK_INFO>(&View::blockIds, [](const View& v, uint16_t id) { return v.blockInfo(id); });
}
std::vector<HD_Block_Info> Storage::hdBlockRecords() const {
  return all<HD_Block_Info>(&View::diskIds, [](const View& v, uint16_t id) { return v.hdBlocks(id); });
}
std::vector<LD_Info> Storage::ldInfoRecords() const {
  return all<LD_Info>(&View::vdIds, [](const View& v, uint16_t id) { return v.ldInfo(id); });
}
std::vector<LD_STATUS> Storage::ldStatusRecords() const {
  return all<LD_STATUS>(&View::vdIds, [](const View& v, uint16_t id) { return v.ldStatus(id); });
}
std::vector<LD_Config> Storage::ldConfigRecords() const {
  return all<LD_Config>(&View::vdIds, [](const View& v, uint16_t id) { return v.ldConfig(id); });
}

// Handlers must not throw into the driver path: a VD or disk gone meanwhile is "no such entry".
bool Storage::applyLdConfig(uint16_t id, const LD_Config& c) try {
  updateVd(id, [&](Vd& v) {
    v.cacheMode = c.CacheMode;
    v.tandrelWaterMark = c.TandrelWaterMark;
    v.autoRebuild = c.AutoRebuildOn != 0;
    v.tandrelRebuildMode = c.TandrelRebuildMode;
    // Takes up to 16 bytes and stops at the first zero. A name that fills the field has no
    // terminator, so an unbounded string read would run past it.
    v.name.assign(reinterpret_cast<const char*>(c.Name), strnlen(reinterpret_cast<const char*>(c.Name), 16));
  });
  return true;
} catch (const std::invalid_argument&) {
  // std::invalid_argument becomes a plain failure here; exceptions of unrelated types still pass
  // to the caller.
  return false;
}

// Copies the disk's OEM bytes to data, or from data into the disk when write is set. Requests
// above 32 bytes are cut to 32 and still return true, so the rest of a longer read buffer stays
// untouched.
bool Storage::oemData(uint16_t hdId, bool write, uint8_t* data, size_t length) try {
  length = std::min<size_t>(length, 32);
  if (!write) {
    // Holding the View keeps the disk record alive during the copy, even if a commit replaces the
    // snapshot meanwhile.
    const View v = view();
    const Disk* d = v.disk(hdId);
    if (!d) return false;
    std::memcpy(data, d->oem.data(), length);
    return true;
  }
  // A write shorter than 32 bytes replaces just the front part; the remaining OEM bytes keep their
  // values.
  updateDisk(hdId, [&](Disk& d) { std::memcpy(d.oem.data(), data, length); });
  return true;
} catch (const std::invalid_argument&) {
  return false;
}

}  // namespace qxsim
