// The storage behind one emulated adapter: topology, disks, blocks and VDs,
// kept consistent with each other.
//
// Every change goes through a mutator that works on a copy of the model,
// checks all invariants in one place (validate) and only then makes the copy
// current; a change that would break one throws std::invalid_argument and
// leaves the model as it was. So the answers of the disk, block and VD
// commands always agree: a disk's blocks never overlap and fit the disk, a
// VD's members are blocks on distinct disks with one sector size, their
// disks have the role "member", and a VD's size follows from its level and
// members (it is derived, never stored). Free space is derived from the
// blocks as well. batch() applies many changes to one copy and checks it
// once, so building a large model costs one check, not one per item.
//
// The model has its own lock; the command handlers and tests may call it
// from any thread. A View is one state of the model, unchanged by later
// changes, from which the commands render the records of one answer.
// Sizes are in sectors of the disk's sector size.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <qxapi/blk.h>
#include <qxapi/pd.h>
#include <qxapi/vd.h>

namespace qxsim {

// Link_Endpoint.DevType codes of this firmware; enclosure parents take codes the host's locate accepts.
enum DevType : uint8_t {
  kDevAdapter = 1,
  kDevExpander = 3,
  kDevPortMultiplier = 11,
  kDevSataDisk = 4,
  kDevSasDisk = 5,
};

// A disk's role in the RAID configuration. The firmware reports it in
// HD_RAID_STATUS.Status as bits (raidStatusBits); hosts test the bits.
enum class DiskRole : uint8_t {
  Free,         // no bit
  Member,       // QX_HD_STATUS_MEMBER; follows from the blocks, never set by hand
  GlobalSpare,  // QX_HD_STATUS_GLOBAL_SPARE
  DgSpare,      // QX_HD_STATUS_DG_SPARE, with the disk group in dgId
  Foreign,      // QX_HD_STATUS_UNUSABLE: carries another adapter's configuration
  Failed,       // QX_HD_STATUS_UNUSABLE as well: the firmware took it out of use
};
// The HD_RAID_STATUS.Status bits of @role.
uint8_t raidStatusBits(DiskRole role);

// VD states of this firmware (LD_Info.Status); 3 and 6 are the ones hosts report as 4.
enum VdState : uint8_t {
  kVdNormal = 0,
  kVdDegraded = 1,
  kVdRebuilding = 2,
  kVdFailed = 3,
  kVdOffline = 4,
  kVdMissing = 6,
};

inline constexpr uint16_t kNoParent = 0xFFFF;  // attached to the adapter itself
inline constexpr uint16_t kNoEnclosure = 0xFFFF;
inline constexpr uint16_t kNoVd = 0xFF;
inline constexpr uint16_t kNoDg = 0xFFFF;

// Background activity codes of this firmware (LD_STATUS.Bga, HD_BGA_STATUS.Bga). Disks:
// 1 initialisation, 2 rebuild, 3 synchronisation, 4 migration, 5 media patrol, 6 copy back.
// VDs have one bit per kind (qxsim/raid_engine.h); the rebuild is 2 on both.
inline constexpr uint8_t kActivityRebuild = 2;
// Activity states a paused activity has (paused, auto paused): the clock leaves it alone.
inline bool activityPaused(uint8_t state) { return state == 2 || state == 8; }

// An activity's progress when it is done: 100 % in thousandths of a percent.
constexpr uint32_t kFullProgress = 100000;

// A background activity (disk or VD) whose progress advances on the model's clock.
struct Activity {
  uint8_t code = 0;            // 0: none
  uint8_t state = 0;           // state of the activity (LD_Info.BGAStatus, HD_BGA_STATUS.BgaStatus)
  uint8_t ext = 0;             // LD_STATUS.BgaExt
  uint32_t progress = 0;       // thousandths of a percent, 0 to 100000
  uint32_t ratePerSecond = 0;  // thousandths of a percent per second of the model's clock
  uint16_t percent() const { return static_cast<uint16_t>(progress / 1000); }
  bool running() const { return code != 0; }
};

// Where a device hangs: the adapter (kNoParent), an expander or a port multiplier.
struct Attachment {
  uint16_t parentId = kNoParent;
  std::vector<uint8_t> parentPhys{0};  // PHYs on the parent side; [0] is the disk's AES port
  std::vector<uint8_t> ownPhys{0};
  std::array<uint8_t, 8> sasAddress{};
  uint16_t enclosureId = kNoEnclosure;
};

struct Expander {
  uint16_t id = 0;
  Attachment link;
  uint8_t phyCount = 12;
  uint16_t changeCount = 0;
  uint16_t maxRouteIndexes = 64;
  bool configuring = false;
  bool routeTableConfigurable = true;  // as the firmware means it; hosts invert it
  std::string vendor = "VORLINX", product = "QX-EXP-24", revision = "0100", componentVendor = "VORLINX";
  uint16_t componentId = 0x0210;
  uint8_t componentRevision = 1;
};

struct PortMultiplier {
  uint16_t id = 0;
  Attachment link;
  uint8_t productRevision = 1, specRevision = 2, ports = 5;
  uint16_t vendorId = 0x1E2C, deviceId = 0x3726;
};

struct Disk {
  uint16_t id = 0;
  uint8_t devType = kDevSataDisk;
  uint8_t deviceType = 0;  // SCSI peripheral type; QX_DEVICETYPE_SES: an enclosure device
  uint8_t hdType = 0;      // QX_HDTYPE_* bits
  uint8_t connectionType = QX_CONN_DIRECT;
  Attachment link;
  uint8_t elementIndex = 0;      // slot in the enclosure, for the enclosure commands
  uint8_t sesDeviceType = 0x17;  // SES element type of the slot (device slot)
  uint64_t sectors = 0;
  uint32_t sectorSize = 512;  // 512, 520 or 4096
  std::string model = "QXD-4000", serial, firmware = "FW01";
  uint8_t ssdType = 0;
  uint16_t rotationRate = 7200;
  std::array<uint8_t, 8> wwn{};
  uint8_t locateLed = 0;
  // HD_CONFIG
  bool writeCache = true, smartOn = true, online = true;
  // The drive's own write-cache setting, which it comes back with after a power cycle; unset: writeCache
  // as the disk was added.
  std::optional<bool> defaultWriteCache;
  uint8_t driveSpeed = 3, crypto = 0, aesPercentage = 0;
  // Why the firmware took the disk offline (an AES port change: 55, 56, 57); 0: none given.
  uint8_t offlineCause = 0;
  bool smartThresholdExceeded = false;
  // Roles other than Free and Member; Member follows from the blocks.
  DiskRole role = DiskRole::Free;
  uint16_t dgId = kNoDg;
  bool hasMbr = false;
  Activity activity;
  std::array<uint8_t, 32> oem{};
  // False: unplugged while a VD still counts it as a member; the disk lists leave it out.
  bool present = true;
};

struct Block {
  uint16_t id = 0;
  uint16_t hdId = 0;
  uint16_t flags = 1;
  uint16_t ldId = kNoVd;
  uint8_t status = 0;
  uint64_t start = 0;
  uint64_t sectors = 0;  // the reserve included
  uint32_t reserve = 0;  // kept back for migration
  // Disk group space: without a VD the DG's extent on this disk, with one a VD's slice inside that extent.
  uint16_t dgId = kNoDg;
  uint64_t usable() const { return sectors - reserve; }
};

struct Vd {
  uint16_t id = 0;
  uint8_t raidMode = 0x00;
  std::vector<uint16_t> blockIds;
  uint8_t parityDisks = 0;  // RAID 6 and 60: the caller's; others follow from the level
  uint16_t stripeBlocks = 128;
  std::array<uint8_t, 8> guid{};
  uint16_t dgId = kNoDg;
  uint8_t status = kVdNormal;
  Activity activity;
  std::string name;
  uint8_t cacheMode = 0x01;
  uint8_t tandrelWaterMark = 0, tandrelRebuildMode = 0;
  bool autoRebuild = true;
  uint32_t time = 0;
  // The member disk a rebuild (activity kActivityRebuild) writes; unset: the last member.
  std::optional<uint16_t> rebuildDisk;
  // RAID engine: the failed member's block a running rebuild replaces (now free, back on an abort).
  std::optional<uint16_t> replacedBlock;
  // RAID engine: the target of a running migration, applied when it completes.
  struct Migration {
    uint8_t raidMode = 0, parityDisks = 0;
    uint16_t stripeBlocks = 0;
    uint64_t memberSectors = 0;       // the new per-member extent, reserve excluded
    std::vector<uint16_t> disks;      // the new member order
    std::vector<uint16_t> newBlocks;  // free blocks held on the disks that join
    std::vector<uint16_t> growth;     // free blocks held right after old members' blocks
  };
  std::optional<Migration> migration;
  bool reported = false;  // F1 2F
  uint8_t dgSlot = 0;     // the VD slot it takes in its disk group, when its blocks are DG slices
};

// DG activity kinds (DG_Info.BgaType).
inline constexpr uint16_t kDgBgaRebuild = 1;
inline constexpr uint16_t kDgBgaMigration = 2;

// A disk group (qxsim/dg.h): members under one RAID level whose space its VDs share. Its space
// is one extent block per member (Block::dgId, no VD), all of one size; each of its VDs takes
// a slice block at the same offset of every extent. Members are the extents' disks.
struct Dg {
  uint16_t id = 0;
  std::string name;
  uint8_t raidMode = 0x05;
  uint8_t parityDisks = 0;  // as Vd::parityDisks
  uint16_t stripeBlocks = 128;
  std::vector<uint16_t> extents;  // in member order
  bool writeCacheOn = true;
  bool package = false;  // made with its one VD by one command
  Activity activity;     // code: kDgBgaRebuild or kDgBgaMigration
  struct Migration {
    uint8_t raidMode = 0, parityDisks = 0;
    std::vector<uint16_t> disks;  // the new member order
    std::vector<uint16_t> held;   // free blocks held on the disks that join
  };
  std::optional<Migration> migration;
};

// RAID engine settings (qxsim/raid_engine.h).
// Rates in thousandths of a percent per second of the model's clock.
struct RaidRates {
  uint32_t fastInit = 10000;       // 10 s
  uint32_t foregroundInit = 2000;  // 50 s
  uint32_t backgroundInit = 1000;  // 100 s
  uint32_t check = 1000;
  uint32_t fix = 500;
  uint32_t rebuild = 500;    // 200 s
  uint32_t migration = 250;  // 400 s
};

// A VD another adapter wrote to disks of this one (their role Foreign), for F1 2D.
struct ForeignVd {
  uint16_t id = 0;  // the ID F1 2D names it by
  uint8_t raidMode = 0x05;
  uint8_t parityDisks = 0;
  uint16_t stripeBlocks = 128;
  std::vector<uint16_t> disks;
  uint64_t memberSectors = 0;  // 0: the largest extent the disks share
  std::string name;
};

struct RaidSettings {
  RaidRates rates;
  uint16_t maxVds = 0;  // unused by the model; 0: the adapter's MaxLogicalDrive
  std::vector<ForeignVd> foreign;
};

// What createVd needs; the model picks the blocks.
struct VdSpec {
  std::optional<uint16_t> id;  // default: the lowest free VD ID
  uint8_t raidMode = 0x00;
  std::vector<uint16_t> disks;  // member disks, one block on each
  uint64_t memberSectors = 0;   // per member, reserve included; 0: the largest common free extent
  uint32_t reserve = 0;
  uint8_t parityDisks = 0;
  uint16_t stripeBlocks = 128;
  uint16_t dgId = kNoDg;
  std::string name;
  uint8_t status = kVdNormal;
};

// A change the model's check refuses, naming the object it found at fault
// ("disk 5", "block 2", "VD 0", "expander 32").
class Refusal : public std::invalid_argument {
 public:
  Refusal(std::string object, const std::string& why)
      : std::invalid_argument(why), object_(std::move(object)) {}
  const std::string& object() const { return object_; }

 private:
  std::string object_;
};

// A VD as its members lay it out (sizes in sectors of the members' sector size).
struct VdGeometry {
  struct Member {
    uint16_t hdId = 0;
    uint64_t start = 0;    // first sector of the member's block on its disk
    uint64_t sectors = 0;  // usable sectors of the block (the reserve follows them)
  };
  uint16_t id = 0;
  uint8_t raidMode = 0;
  uint8_t parityDisks = 0;  // per span, as the level uses them
  uint16_t stripeBlocks = 0;
  uint32_t sectorSize = 512;
  uint64_t sectors = 0;  // the VD's size
  std::vector<Member> members;
};

class Storage {
  struct State;     // the objects
  struct Snapshot;  // a checked state and what is derived from it

 public:
  Storage();
  ~Storage();
  Storage(const Storage&) = delete;
  Storage& operator=(const Storage&) = delete;

  // Builders. Each returns the new object's ID; an inconsistent change throws std::invalid_argument.
  uint16_t addExpander(Expander e);
  uint16_t addPortMultiplier(PortMultiplier p);
  uint16_t addDisk(Disk d);
  // A free block (no VD) on disk @hdId.
  uint16_t addBlock(uint16_t hdId, uint64_t start, uint64_t sectors, uint32_t reserve = 0);
  uint16_t createVd(const VdSpec& layout);
  void deleteVd(uint16_t id);  // frees its blocks
  void setDiskRole(uint16_t hdId, DiskRole role, uint16_t dgId = kNoDg);
  void setVdStatus(uint16_t id, uint8_t status);
  void startVdActivity(uint16_t id, uint8_t code, uint32_t ratePerSecond, uint8_t state = 1);
  void startDiskActivity(uint16_t hdId, uint8_t code, uint32_t ratePerSecond, uint8_t state = 1);
  // Changes one disk or VD in place (the change is checked like every other).
  template <typename F>
  void updateDisk(uint16_t id, F&& f) {
    mutate([&](State& s) { f(find(diskMap(s), id, "disk")); });
  }
  template <typename F>
  void updateVd(uint16_t id, F&& f) {
    mutate([&](State& s) { f(find(vdMap(s), id, "VD")); });
  }

  // Runs @changes, builder calls on this storage, on one copy of the model
  // and checks the result once at the end. A refused change (inside, even
  // when caught there, or at the end) leaves the model as it was before the
  // batch. Readers see the model as it was until the batch ends. Batches nest.
  template <typename F>
  void batch(F&& changes) {
    std::lock_guard writer(writer_);
    if (draft_) {
      changes();
      return;
    }
    beginBatch();
    try {
      changes();
    } catch (...) {
      abortBatch();
      throw;
    }
    endBatch();
  }

  // RAID engine (qxsim/raid_engine.h): its changes edit the objects of one
  // copy, checked like every other change; vdsCreated numbers the GUIDs.
  struct Objects {
    std::map<uint16_t, Disk>& disks;
    std::map<uint16_t, Block>& blocks;
    std::map<uint16_t, Vd>& vds;
    uint32_t& vdsCreated;
    std::map<uint16_t, Dg>& dgs;
  };
  void edit(const std::function<void(Objects&)>& change);
  RaidSettings raidSettings() const;
  void setRaidSettings(RaidSettings settings);

  // The model's clock: background activities advance by their rate; one that
  // reaches 100 % ends (a VD's as the RAID engine ends it).
  void advanceClock(uint32_t seconds);
  uint64_t clockSeconds() const;

  // F3 09 answers @status instead of the list (unset: it answers).
  void failExtendedDiskList(std::optional<uint8_t> status);
  std::optional<uint8_t> extendedDiskListFailure() const;

  // One state of the model and the wire records of it, as the firmware
  // answers them (sizes in sectors). Lists are in ID order.
  class View {
   public:
    const std::vector<uint16_t>& diskIds() const;
    const std::vector<uint16_t>& freeSpaceDiskIds() const;  // the disks that can take a block
    const std::vector<uint16_t>& expanderIds() const;
    const std::vector<uint16_t>& portMultiplierIds() const;
    const std::vector<uint16_t>& blockIds() const;
    const std::vector<uint16_t>& vdIds() const;
    const std::vector<uint16_t>& dgIds() const;
    const Dg* dg(uint16_t id) const;
    const Disk* disk(uint16_t id) const;
    const Vd* vd(uint16_t id) const;
    const Block* block(uint16_t id) const;
    const Expander* expander(uint16_t id) const;
    const PortMultiplier* portMultiplier(uint16_t id) const;
    DiskRole roleOf(uint16_t hdId) const;
    // The disk a rebuild of VD @vdId writes, while it runs.
    std::optional<uint16_t> rebuildTarget(uint16_t vdId) const;
    std::optional<VdGeometry> geometry(uint16_t vdId) const;
    // The VD blocks on disk @hdId.
    std::vector<const Block*> blocksOf(uint16_t hdId) const;

    // Records of one object; the ID must be in the matching list.
    HD_Info hdInfo(uint16_t hdId) const;
    Exp_Info expInfo(uint16_t id) const;
    PM_Info pmInfo(uint16_t id) const;
    HD_FreeSpaceInfo freeSpace(uint16_t hdId) const;
    HD_CONFIG config(uint16_t hdId) const;
    HD_SMART_STATUS smart(uint16_t hdId) const;
    HD_RAID_STATUS raidStatus(uint16_t hdId) const;
    HD_BGA_STATUS bga(uint16_t hdId) const;
    BLOCK_INFO blockInfo(uint16_t id) const;
    HD_Block_Info hdBlocks(uint16_t hdId) const;
    LD_Info ldInfo(uint16_t vdId) const;
    LD_STATUS ldStatus(uint16_t vdId) const;
    LD_Config ldConfig(uint16_t vdId) const;
    HD_MBR_Info mbr() const;

   private:
    friend class Storage;
    explicit View(std::shared_ptr<const Snapshot> snapshot) : s_(std::move(snapshot)) {}
    std::shared_ptr<const Snapshot> s_;
  };
  View view() const;

  // State changes seen from outside: @hook runs after every committed change
  // with the states before and after it (in commit order, under the writer
  // lock; it must not change the storage) and the seconds the clock moved in it.
  using CommitHook = std::function<void(const View& before, const View& after, uint32_t seconds)>;
  void setCommitHook(CommitHook hook);
  // The disk leaves the machine: gone from the model, or kept absent while it is a VD member.
  void unplugDisk(uint16_t hdId);

  // Readers (copies).
  std::vector<Disk> disks() const;
  std::vector<Expander> expanders() const;
  std::vector<PortMultiplier> portMultipliers() const;
  std::vector<Block> blocks() const;
  std::vector<Vd> vds() const;
  std::optional<Disk> disk(uint16_t id) const;
  std::optional<Vd> vd(uint16_t id) const;
  // A VD's size in sectors, from its level and members.
  uint64_t vdSectors(uint16_t id) const;
  // Largest free extent of a disk, in sectors.
  uint64_t largestFree(uint16_t hdId) const;
  // The disk's role, as the RAID status command reports it in bits.
  DiskRole roleOf(uint16_t hdId) const;

  // Every record of a list (View renders them one at a time).
  std::vector<HD_Info> hdInfoRecords() const;
  std::vector<Exp_Info> expanderRecords() const;
  std::vector<PM_Info> pmRecords() const;
  std::vector<HD_FreeSpaceInfo> freeSpaceRecords() const;
  std::vector<HD_CONFIG> configRecords() const;
  std::vector<HD_SMART_STATUS> smartRecords() const;
  std::vector<HD_RAID_STATUS> raidStatusRecords() const;
  std::vector<HD_BGA_STATUS> bgaRecords() const;
  HD_MBR_Info mbrRecord() const;
  std::vector<BLOCK_INFO> blockRecords() const;
  std::vector<HD_Block_Info> hdBlockRecords() const;
  std::vector<LD_Info> ldInfoRecords() const;
  std::vector<LD_STATUS> ldStatusRecords() const;
  std::vector<LD_Config> ldConfigRecords() const;
  // Applies an LD_Config write to VD @id; false when there is no such VD.
  bool applyLdConfig(uint16_t id, const LD_Config& config);
  // The disk's OEM data area (32 bytes); false when there is no such disk.
  bool oemData(uint16_t hdId, bool write, uint8_t* data, size_t length);

 private:
  template <typename T>
  static T& find(std::map<uint16_t, T>& m, uint16_t id, const char* what) {
    auto i = m.find(id);
    if (i == m.end()) throw std::invalid_argument(std::string("no such ") + what + " " + std::to_string(id));
    return i->second;
  }
  static std::map<uint16_t, Disk>& diskMap(State& s);
  static std::map<uint16_t, Vd>& vdMap(State& s);
  // Applies @change to a copy, validates it and makes it current; inside a
  // batch, to the batch's copy, checked when the batch ends.
  template <typename F>
  void mutate(F&& change) {
    std::lock_guard writer(writer_);
    State& next = beginChange();
    try {
      change(next);
    } catch (...) {
      failChange();
      throw;
    }
    endChange();
  }
  State& beginChange();
  void failChange();
  void endChange();
  void beginBatch();
  void abortBatch();
  void endBatch();
  void commit(State next);
  std::shared_ptr<const Snapshot> current() const;

  template <typename Record, typename F>
  std::vector<Record> all(const std::vector<uint16_t>& (View::*ids)() const, F render) const;

  // Serialises changes (a batch holds it throughout).
  std::recursive_mutex writer_;
  std::unique_ptr<State> draft_;  // the copy being changed
  bool batching_ = false;         // draft_ is a batch's
  bool spoilt_ = false;           // a change of the batch was refused
  mutable std::mutex current_;    // guards state_, clock_ and extFailure_
  std::shared_ptr<const Snapshot> state_;
  uint64_t clock_ = 0;
  std::optional<uint8_t> extFailure_;
  RaidSettings raid_;       // guarded by current_
  CommitHook hook_;         // writer_ held
  uint32_t advancing_ = 0;  // seconds of the advanceClock in progress
};

// Fills @storage with the example machine's storage, in one batch: four
// disks on the adapter's PHYs 0-3, an expander on PHYs 4-7 with eight more
// (512- and 4096-byte sectors, one SSD), a RAID 5 and a rebuilding RAID 1, a
// global spare and a free block. examples/scenarios/older-adapters.json (the earlier built-in machine)
// writes it out.
void addExampleStorage(Storage& storage);

// Data members of a VD of @raidMode with @members members and @parity parity disks.
unsigned dataMembers(uint8_t raidMode, size_t members, uint8_t parity);
// A VD's size from its level and per-member extent @member (the odd mirror holds n x m / 2).
uint64_t vdCapacity(uint8_t raidMode, size_t members, uint8_t parity, uint64_t member);

}  // namespace qxsim
