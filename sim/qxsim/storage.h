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
// blocks as well.
//
// The model has its own lock; the command handlers and tests may call it
// from any thread. Sizes are in sectors of the disk's sector size.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <qxapi/blk.h>
#include <qxapi/pd.h>
#include <qxapi/vd.h>

namespace qxsim {

// Link_Endpoint.DevType codes of this firmware.
enum DevType : uint8_t {
  kDevAdapter = 1,
  kDevExpander = 2,
  kDevPortMultiplier = 3,
  kDevSataDisk = 4,
  kDevSasDisk = 5,
};

// HD_RAID_STATUS.Status codes of this firmware.
enum class DiskRole : uint8_t {
  Free = 1,
  Member = 2,
  GlobalSpare = 3,
  DgSpare = 4,
  Foreign = 5,
  Failed = 6,
};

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
  uint8_t driveSpeed = 3, crypto = 0, aesPercentage = 0;
  bool smartThresholdExceeded = false;
  // Roles other than Free and Member; Member follows from the blocks.
  DiskRole role = DiskRole::Free;
  uint16_t dgId = kNoDg;
  bool hasMbr = false;
  Activity activity;
  std::array<uint8_t, 32> oem{};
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

class Storage {
 public:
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
    mutate([&](State& s) { f(find(s.disks, id, "disk")); });
  }
  template <typename F>
  void updateVd(uint16_t id, F&& f) {
    mutate([&](State& s) { f(find(s.vds, id, "VD")); });
  }

  // The model's clock: background activities advance by their rate; one that
  // reaches 100 % ends (a rebuilding VD becomes normal).
  void advanceClock(uint32_t seconds);
  uint64_t clockSeconds() const;

  // F3 09 answers @status instead of the list (unset: it answers).
  void failExtendedDiskList(std::optional<uint8_t> status);
  std::optional<uint8_t> extendedDiskListFailure() const;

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
  // The role the RAID status command reports.
  DiskRole roleOf(uint16_t hdId) const;

  // Wire records, as the firmware answers them (sizes in sectors).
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
  struct State {
    std::map<uint16_t, Expander> expanders;
    std::map<uint16_t, PortMultiplier> pms;
    std::map<uint16_t, Disk> disks;
    std::map<uint16_t, Block> blocks;
    std::map<uint16_t, Vd> vds;
  };
  template <typename T>
  static T& find(std::map<uint16_t, T>& m, uint16_t id, const char* what) {
    auto i = m.find(id);
    if (i == m.end()) throw std::invalid_argument(std::string("no such ") + what + " " + std::to_string(id));
    return i->second;
  }
  // Applies @change to a copy, validates it and makes it current.
  template <typename F>
  void mutate(F&& change) {
    std::lock_guard lock(mutex_);
    State next = state_;
    change(next);
    validate(next);
    state_ = std::move(next);
  }
  static void validate(const State& s);
  static uint64_t vdSectorsOf(const State& s, const Vd& v);
  static uint64_t largestFreeOf(const State& s, uint16_t hdId, uint64_t* start = nullptr);
  static DiskRole roleOf(const State& s, const Disk& d);

  mutable std::mutex mutex_;
  State state_;
  uint64_t clock_ = 0;
  std::optional<uint8_t> extFailure_;
};

// Fills @storage with the example machine's storage: four disks on the
// adapter's PHYs 0-3, an expander on PHYs 4-7 with eight more (512- and
// 4096-byte sectors, one SSD), a RAID 5 and a rebuilding RAID 1, a global
// spare and a free block. The built-in scenario writes it out.
void addExampleStorage(Storage& storage);

// Data members of a VD of @raidMode with @members members and @parity parity disks.
unsigned dataMembers(uint8_t raidMode, size_t members, uint8_t parity);

}  // namespace qxsim
