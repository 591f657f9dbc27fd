#include "qxsim/storage.h"

#include <algorithm>
#include <cstring>
#include <set>

namespace qxsim {

namespace {
constexpr unsigned kMaxBlocksPerDisk = QX_HD_MAX_BLOCKS;
constexpr unsigned kMaxVdMembers = QX_LD_MAX_BLOCKS;
constexpr uint32_t kFullProgress = 100000;

[[noreturn]] void refuse(const std::string& why) { throw std::invalid_argument(why); }

template <size_t N>
void putText(uint8_t (&field)[N], const std::string& text) {
  std::memset(field, 0, N);
  std::memcpy(field, text.data(), std::min(N, text.size()));
}

QX_U64 u64(uint64_t v) { return QX_U64{static_cast<QX_U32>(v), static_cast<QX_U32>(v >> 32)}; }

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

template <typename Map>
bool has(const Map& m, uint16_t id) {
  return m.count(id) != 0;
}

template <typename Map>
uint16_t lowestFreeId(const Map& m) {
  uint16_t id = 0;
  while (m.count(id)) ++id;
  return id;
}

// The minimum member count of each level; levels with pairs need even counts.
struct LevelRule {
  uint8_t mode;
  size_t min;
  bool even;
  bool odd;
};
constexpr LevelRule kLevels[] = {
    {0x00, 1, false, false}, {0x01, 2, false, false}, {0x10, 4, true, false},  {0x11, 3, false, true},
    {0x05, 3, false, false}, {0x06, 3, false, false}, {0x50, 6, true, false},  {0x60, 6, true, false},
    {0x0A, 1, false, false}, {0x0B, 1, false, false}, {0x0C, 1, false, false},
};
}  // namespace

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

uint64_t Storage::vdSectorsOf(const State& s, const Vd& v) {
  uint64_t member = UINT64_MAX;
  for (uint16_t b : v.blockIds) member = std::min(member, s.blocks.at(b).usable());
  if (v.blockIds.empty()) return 0;
  return member * dataMembers(v.raidMode, v.blockIds.size(), v.parityDisks);
}

uint64_t Storage::largestFreeOf(const State& s, uint16_t hdId, uint64_t* startOut) {
  const Disk& d = s.disks.at(hdId);
  std::vector<std::pair<uint64_t, uint64_t>> used;
  for (const auto& [id, b] : s.blocks)
    if (b.hdId == hdId) used.emplace_back(b.start, b.start + b.sectors);
  std::sort(used.begin(), used.end());
  uint64_t best = 0, bestStart = 0, at = 0;
  auto consider = [&](uint64_t from, uint64_t to) {
    if (to > from && to - from > best) {
      best = to - from;
      bestStart = from;
    }
  };
  for (const auto& [from, to] : used) {
    consider(at, from);
    at = std::max(at, to);
  }
  consider(at, d.sectors);
  if (startOut) *startOut = bestStart;
  return best;
}

DiskRole Storage::roleOf(const State& s, const Disk& d) {
  for (const auto& [id, b] : s.blocks)
    if (b.hdId == d.id && b.ldId != kNoVd) return DiskRole::Member;
  return d.role == DiskRole::Member ? DiskRole::Free : d.role;
}

void Storage::validate(const State& s) {
  for (const auto& [id, d] : s.disks) {
    if (d.id != id) refuse("disk key differs from its ID");
    if (d.sectorSize != 512 && d.sectorSize != 520 && d.sectorSize != 4096)
      refuse("disk " + std::to_string(id) + ": sector size must be 512, 520 or 4096");
    const uint16_t p = d.link.parentId;
    if (p != kNoParent && !s.expanders.count(p) && !s.pms.count(p))
      refuse("disk " + std::to_string(id) + " hangs on a missing expander or port multiplier");
    if (d.role == DiskRole::Member) refuse("the member role follows from the blocks");
  }
  for (const auto& [id, e] : s.expanders)
    if (e.link.parentId != kNoParent && !s.expanders.count(e.link.parentId))
      refuse("expander " + std::to_string(id) + " hangs on a missing expander");
  std::map<uint16_t, std::vector<const Block*>> perDisk;
  for (const auto& [id, b] : s.blocks) {
    if (b.id != id) refuse("block key differs from its ID");
    auto d = s.disks.find(b.hdId);
    if (d == s.disks.end()) refuse("block " + std::to_string(id) + " on a missing disk");
    if (b.sectors == 0 || b.start + b.sectors > d->second.sectors || b.start + b.sectors < b.start)
      refuse("block " + std::to_string(id) + " does not fit its disk");
    if (b.reserve > b.sectors) refuse("block " + std::to_string(id) + ": reserve larger than the block");
    if (b.ldId != kNoVd) {
      auto v = s.vds.find(b.ldId);
      if (v == s.vds.end() ||
          std::find(v->second.blockIds.begin(), v->second.blockIds.end(), id) == v->second.blockIds.end())
        refuse("block " + std::to_string(id) + " names a VD that does not hold it");
    }
    perDisk[b.hdId].push_back(&b);
  }
  for (auto& [hd, list] : perDisk) {
    if (list.size() > kMaxBlocksPerDisk) refuse("disk " + std::to_string(hd) + " holds too many blocks");
    std::sort(list.begin(), list.end(), [](const Block* a, const Block* b) { return a->start < b->start; });
    for (size_t i = 1; i < list.size(); ++i)
      if (list[i - 1]->start + list[i - 1]->sectors > list[i]->start)
        refuse("blocks " + std::to_string(list[i - 1]->id) + " and " + std::to_string(list[i]->id) +
               " overlap");
    const DiskRole role = roleOf(s, s.disks.at(hd));
    if (role == DiskRole::Member) {
      const DiskRole kept = s.disks.at(hd).role;
      if (kept != DiskRole::Free)
        refuse("disk " + std::to_string(hd) + " holds a VD block but is not free to");
    }
  }
  for (const auto& [id, v] : s.vds) {
    if (v.id != id) refuse("VD key differs from its ID");
    auto rule = std::find_if(std::begin(kLevels), std::end(kLevels),
                             [&](const LevelRule& r) { return r.mode == v.raidMode; });
    if (rule == std::end(kLevels)) refuse("VD " + std::to_string(id) + ": unknown RAID level");
    const size_t n = v.blockIds.size();
    if (n < rule->min || n > kMaxVdMembers || (rule->even && n % 2) || (rule->odd && n % 2 == 0) ||
        (v.raidMode == 0x01 && n != 2))
      refuse("VD " + std::to_string(id) + ": member count does not suit its level");
    if (dataMembers(v.raidMode, n, v.parityDisks) == 0 || dataMembers(v.raidMode, n, v.parityDisks) > n)
      refuse("VD " + std::to_string(id) + ": too many parity disks");
    std::set<uint16_t> disksUsed;
    std::set<uint32_t> sectorSizes;
    for (uint16_t bid : v.blockIds) {
      auto b = s.blocks.find(bid);
      if (b == s.blocks.end() || b->second.ldId != id)
        refuse("VD " + std::to_string(id) + ": member block " + std::to_string(bid) + " is not its own");
      if (!disksUsed.insert(b->second.hdId).second)
        refuse("VD " + std::to_string(id) + ": two members on one disk");
      sectorSizes.insert(s.disks.at(b->second.hdId).sectorSize);
    }
    if (sectorSizes.size() > 1) refuse("VD " + std::to_string(id) + ": members with different sector sizes");
  }
}

uint16_t Storage::addExpander(Expander e) {
  mutate([&](State& s) {
    if (s.expanders.count(e.id)) refuse("expander " + std::to_string(e.id) + " exists");
    s.expanders[e.id] = e;
  });
  return e.id;
}

uint16_t Storage::addPortMultiplier(PortMultiplier p) {
  mutate([&](State& s) {
    if (s.pms.count(p.id)) refuse("port multiplier " + std::to_string(p.id) + " exists");
    s.pms[p.id] = p;
  });
  return p.id;
}

uint16_t Storage::addDisk(Disk d) {
  if (d.serial.empty()) d.serial = "QXS" + std::to_string(100000 + d.id);
  mutate([&](State& s) {
    if (s.disks.count(d.id)) refuse("disk " + std::to_string(d.id) + " exists");
    s.disks[d.id] = d;
  });
  return d.id;
}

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

uint16_t Storage::createVd(const VdSpec& layout) {
  uint16_t id = 0;
  mutate([&](State& s) {
    id = layout.id.value_or(lowestFreeId(s.vds));
    if (s.vds.count(id)) refuse("VD " + std::to_string(id) + " exists");
    if (id >= kNoVd) refuse("VD IDs end below 255");
    uint64_t member = layout.memberSectors;
    if (member == 0) {
      member = UINT64_MAX;
      for (uint16_t hd : layout.disks) {
        find(s.disks, hd, "disk");
        member = std::min(member, largestFreeOf(s, hd));
      }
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
    for (size_t i = 0; i < v.guid.size(); ++i) v.guid[i] = static_cast<uint8_t>(0xA0 + id + i);
    for (uint16_t hd : layout.disks) {
      const Disk& d = find(s.disks, hd, "disk");
      if (d.role != DiskRole::Free) refuse("disk " + std::to_string(hd) + " is not free");
      uint64_t start = 0;
      if (largestFreeOf(s, hd, &start) < member) refuse("disk " + std::to_string(hd) + " lacks room");
      Block b;
      b.id = lowestFreeId(s.blocks);
      b.hdId = hd;
      b.start = start;
      b.sectors = member;
      b.reserve = layout.reserve;
      b.ldId = id;
      s.blocks[b.id] = b;
      v.blockIds.push_back(b.id);
    }
    s.vds[id] = v;
  });
  return id;
}

void Storage::deleteVd(uint16_t id) {
  mutate([&](State& s) {
    Vd& v = find(s.vds, id, "VD");
    for (uint16_t b : v.blockIds) s.blocks.erase(b);
    s.vds.erase(id);
  });
}

void Storage::setDiskRole(uint16_t hdId, DiskRole role, uint16_t dgId) {
  mutate([&](State& s) {
    Disk& d = find(s.disks, hdId, "disk");
    if (roleOf(s, d) == DiskRole::Member && role != DiskRole::Free)
      refuse("disk " + std::to_string(hdId) + " is a VD member");
    d.role = role;
    d.dgId = dgId;
  });
}

void Storage::setVdStatus(uint16_t id, uint8_t status) {
  mutate([&](State& s) { find(s.vds, id, "VD").status = status; });
}

void Storage::startVdActivity(uint16_t id, uint8_t code, uint32_t ratePerSecond, uint8_t state) {
  mutate([&](State& s) { find(s.vds, id, "VD").activity = Activity{code, state, 0, 0, ratePerSecond}; });
}

void Storage::startDiskActivity(uint16_t hdId, uint8_t code, uint32_t ratePerSecond, uint8_t state) {
  mutate([&](State& s) {
    find(s.disks, hdId, "disk").activity = Activity{code, state, 0, 0, ratePerSecond};
  });
}

void Storage::advanceClock(uint32_t seconds) {
  auto step = [&](Activity& a) {
    if (!a.running()) return false;
    const uint64_t next = a.progress + uint64_t{a.ratePerSecond} * seconds;
    if (next < kFullProgress) {
      a.progress = static_cast<uint32_t>(next);
      return false;
    }
    a = Activity{};
    return true;
  };
  mutate([&](State& s) {
    for (auto& [id, d] : s.disks) step(d.activity);
    for (auto& [id, v] : s.vds)
      if (step(v.activity) && v.status == kVdRebuilding) v.status = kVdNormal;
  });
  std::lock_guard lock(mutex_);
  clock_ += seconds;
}

uint64_t Storage::clockSeconds() const {
  std::lock_guard lock(mutex_);
  return clock_;
}

void Storage::failExtendedDiskList(std::optional<uint8_t> status) {
  std::lock_guard lock(mutex_);
  extFailure_ = status;
}

std::optional<uint8_t> Storage::extendedDiskListFailure() const {
  std::lock_guard lock(mutex_);
  return extFailure_;
}

namespace {
template <typename T>
std::vector<T> values(const std::map<uint16_t, T>& m) {
  std::vector<T> out;
  for (const auto& [id, v] : m) out.push_back(v);
  return out;
}
}  // namespace

std::vector<Disk> Storage::disks() const {
  std::lock_guard lock(mutex_);
  return values(state_.disks);
}
std::vector<Expander> Storage::expanders() const {
  std::lock_guard lock(mutex_);
  return values(state_.expanders);
}
std::vector<PortMultiplier> Storage::portMultipliers() const {
  std::lock_guard lock(mutex_);
  return values(state_.pms);
}
std::vector<Block> Storage::blocks() const {
  std::lock_guard lock(mutex_);
  return values(state_.blocks);
}
std::vector<Vd> Storage::vds() const {
  std::lock_guard lock(mutex_);
  return values(state_.vds);
}
std::optional<Disk> Storage::disk(uint16_t id) const {
  std::lock_guard lock(mutex_);
  auto d = state_.disks.find(id);
  return d == state_.disks.end() ? std::nullopt : std::optional<Disk>(d->second);
}
std::optional<Vd> Storage::vd(uint16_t id) const {
  std::lock_guard lock(mutex_);
  auto v = state_.vds.find(id);
  return v == state_.vds.end() ? std::nullopt : std::optional<Vd>(v->second);
}
uint64_t Storage::vdSectors(uint16_t id) const {
  std::lock_guard lock(mutex_);
  return vdSectorsOf(state_, state_.vds.at(id));
}
uint64_t Storage::largestFree(uint16_t hdId) const {
  std::lock_guard lock(mutex_);
  return largestFreeOf(state_, hdId);
}
DiskRole Storage::roleOf(uint16_t hdId) const {
  std::lock_guard lock(mutex_);
  return roleOf(state_, state_.disks.at(hdId));
}

std::vector<HD_Info> Storage::hdInfoRecords() const {
  std::lock_guard lock(mutex_);
  std::vector<HD_Info> out;
  for (const auto& [id, d] : state_.disks) {
    HD_Info r;
    std::memset(&r, 0, sizeof r);
    uint8_t parentType = kDevAdapter;
    if (has(state_.expanders, d.link.parentId)) parentType = kDevExpander;
    if (has(state_.pms, d.link.parentId)) parentType = kDevPortMultiplier;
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
    r.Media_Rotation_Rate = d.ssdType ? 1 : d.rotationRate;
    out.push_back(r);
  }
  return out;
}

std::vector<Exp_Info> Storage::expanderRecords() const {
  std::lock_guard lock(mutex_);
  std::vector<Exp_Info> out;
  for (const auto& [id, e] : state_.expanders) {
    Exp_Info r;
    std::memset(&r, 0, sizeof r);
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
    std::memset(r.VendorID, ' ', sizeof r.VendorID);
    std::memcpy(r.VendorID, e.vendor.data(), std::min(sizeof r.VendorID, e.vendor.size()));
    std::memset(r.ProductID, ' ', sizeof r.ProductID);
    std::memcpy(r.ProductID, e.product.data(), std::min(sizeof r.ProductID, e.product.size()));
    std::memset(r.ProductRev, ' ', sizeof r.ProductRev);
    std::memcpy(r.ProductRev, e.revision.data(), std::min(sizeof r.ProductRev, e.revision.size()));
    std::memset(r.ComponentVendorID, ' ', sizeof r.ComponentVendorID);
    std::memcpy(r.ComponentVendorID, e.componentVendor.data(),
                std::min(sizeof r.ComponentVendorID, e.componentVendor.size()));
    r.ComponentID = e.componentId;
    r.ComponentRevisionID = e.componentRevision;
    out.push_back(r);
  }
  return out;
}

std::vector<PM_Info> Storage::pmRecords() const {
  std::lock_guard lock(mutex_);
  std::vector<PM_Info> out;
  for (const auto& [id, p] : state_.pms) {
    PM_Info r;
    std::memset(&r, 0, sizeof r);
    r.Link.Parent = endpoint(p.link.parentId, kDevAdapter, p.link.parentPhys, {}, kNoEnclosure);
    r.Link.Self = endpoint(p.id, kDevPortMultiplier, p.link.ownPhys, p.link.sasAddress, p.link.enclosureId);
    r.ProductRevision = p.productRevision;
    r.PMSpecRevision = p.specRevision;
    r.NumberOfPorts = p.ports;
    r.VendorId = p.vendorId;
    r.DeviceId = p.deviceId;
    out.push_back(r);
  }
  return out;
}

std::vector<HD_FreeSpaceInfo> Storage::freeSpaceRecords() const {
  std::lock_guard lock(mutex_);
  std::vector<HD_FreeSpaceInfo> out;
  for (const auto& [id, d] : state_.disks) {
    // Disks that cannot take a block have no free space to offer.
    const DiskRole role = roleOf(state_, d);
    if (role != DiskRole::Free && role != DiskRole::Member) continue;
    if (d.deviceType == QX_DEVICETYPE_SES || (d.hdType & QX_HDTYPE_HIDDEN)) continue;
    HD_FreeSpaceInfo r;
    std::memset(&r, 0, sizeof r);
    r.ID = d.id;
    r.BlockSize = static_cast<QX_U16>(d.sectorSize);
    r.Size = u64(largestFreeOf(state_, d.id));
    out.push_back(r);
  }
  return out;
}

std::vector<HD_CONFIG> Storage::configRecords() const {
  std::lock_guard lock(mutex_);
  std::vector<HD_CONFIG> out;
  for (const auto& [id, d] : state_.disks) {
    HD_CONFIG r{};
    r.WriteCacheOn = d.writeCache;
    r.SMARTOn = d.smartOn;
    r.Online = d.online;
    r.DriveSpeed = d.driveSpeed;
    r.crypto = d.crypto;
    r.AESPercentage = d.aesPercentage;
    r.HDID = d.id;
    out.push_back(r);
  }
  return out;
}

std::vector<HD_SMART_STATUS> Storage::smartRecords() const {
  std::lock_guard lock(mutex_);
  std::vector<HD_SMART_STATUS> out;
  for (const auto& [id, d] : state_.disks) {
    HD_SMART_STATUS r{};
    r.SmartThresholdExceeded = d.smartThresholdExceeded;
    r.HDID = d.id;
    out.push_back(r);
  }
  return out;
}

std::vector<HD_RAID_STATUS> Storage::raidStatusRecords() const {
  std::lock_guard lock(mutex_);
  std::vector<HD_RAID_STATUS> out;
  for (const auto& [id, d] : state_.disks) {
    HD_RAID_STATUS r{};
    r.HDID = d.id;
    const DiskRole role = roleOf(state_, d);
    r.Status = static_cast<uint8_t>(role);
    uint16_t dg = d.dgId;
    if (role == DiskRole::Member)
      for (const auto& [bid, b] : state_.blocks)
        if (b.hdId == d.id && b.ldId != kNoVd) dg = state_.vds.at(b.ldId).dgId;
    r.DGID = dg;
    out.push_back(r);
  }
  return out;
}

std::vector<HD_BGA_STATUS> Storage::bgaRecords() const {
  std::lock_guard lock(mutex_);
  std::vector<HD_BGA_STATUS> out;
  for (const auto& [id, d] : state_.disks) {
    HD_BGA_STATUS r;
    std::memset(&r, 0, sizeof r);
    r.HDID = d.id;
    r.Percentage = d.activity.percent();
    r.Bga = d.activity.code;
    r.Status = 0;
    r.BgaStatus = d.activity.state;
    out.push_back(r);
  }
  return out;
}

HD_MBR_Info Storage::mbrRecord() const {
  std::lock_guard lock(mutex_);
  HD_MBR_Info r;
  std::memset(&r, 0, sizeof r);
  size_t n = 0;
  for (const auto& [id, d] : state_.disks) {
    if (n == QX_MBR_MAX_HD) break;
    r.HDIDs[n] = d.id;
    r.hasMBR[n] = d.hasMbr;
    ++n;
  }
  r.HDCount = static_cast<uint8_t>(n);
  return r;
}

std::vector<BLOCK_INFO> Storage::blockRecords() const {
  std::lock_guard lock(mutex_);
  std::vector<BLOCK_INFO> out;
  for (const auto& [id, b] : state_.blocks) {
    BLOCK_INFO r;
    std::memset(&r, 0, sizeof r);
    r.ID = b.id;
    r.HDID = b.hdId;
    r.Flags = b.flags;
    r.LDID = b.ldId;
    r.Status = b.status;
    r.BlockSize = static_cast<QX_U16>(state_.disks.at(b.hdId).sectorSize);
    r.ReservedSpaceForMigration = b.reserve;
    r.StartLBA = u64(b.start);
    r.Size = u64(b.sectors);
    out.push_back(r);
  }
  return out;
}

std::vector<HD_Block_Info> Storage::hdBlockRecords() const {
  std::lock_guard lock(mutex_);
  std::vector<HD_Block_Info> out;
  for (const auto& [id, d] : state_.disks) {
    HD_Block_Info r;
    std::memset(&r, 0, sizeof r);
    r.ID = d.id;
    r.Type = d.devType;
    for (unsigned i = 0; i < QX_HD_MAX_BLOCKS; ++i) r.BlockIDs[i] = 0x00FF;
    uint8_t n = 0;
    for (const auto& [bid, b] : state_.blocks)
      if (b.hdId == d.id) r.BlockIDs[n++] = b.id;
    r.BlkCount = n;
    out.push_back(r);
  }
  return out;
}

std::vector<LD_Info> Storage::ldInfoRecords() const {
  std::lock_guard lock(mutex_);
  std::vector<LD_Info> out;
  for (const auto& [id, v] : state_.vds) {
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
    r.time_hi = static_cast<uint16_t>(v.time >> 16);
    r.DGID = v.dgId;
    r.Size = u64(vdSectorsOf(state_, v));
    putText(r.Name, v.name);
    for (unsigned i = 0; i < QX_LD_MAX_BLOCKS; ++i) r.BlockIDs[i] = 0x00FF;
    for (size_t i = 0; i < v.blockIds.size(); ++i) r.BlockIDs[i] = v.blockIds[i];
    r.SubLDCount = v.raidMode == 0x50 || v.raidMode == 0x60 ? 2 : 0;
    const size_t n = v.blockIds.size();
    r.NumParityDisk = static_cast<uint8_t>(n - dataMembers(v.raidMode, n, v.parityDisks));
    r.time_low = static_cast<uint16_t>(v.time);
    r.BlockSize = v.blockIds.empty() ? 512 : state_.disks.at(state_.blocks.at(v.blockIds[0]).hdId).sectorSize;
    out.push_back(r);
  }
  return out;
}

std::vector<LD_STATUS> Storage::ldStatusRecords() const {
  std::lock_guard lock(mutex_);
  std::vector<LD_STATUS> out;
  for (const auto& [id, v] : state_.vds) {
    LD_STATUS r{};
    r.Status = v.status;
    r.Bga = v.activity.code;
    r.BgaPercentage = v.activity.percent();
    r.BgaState = v.activity.state;
    r.BgaExt = v.activity.ext;
    r.LDID = v.id;
    out.push_back(r);
  }
  return out;
}

std::vector<LD_Config> Storage::ldConfigRecords() const {
  std::lock_guard lock(mutex_);
  std::vector<LD_Config> out;
  for (const auto& [id, v] : state_.vds) {
    LD_Config r;
    std::memset(&r, 0, sizeof r);
    r.CacheMode = v.cacheMode;
    r.TandrelWaterMark = v.tandrelWaterMark;
    r.AutoRebuildOn = v.autoRebuild;
    r.Status = v.status;
    r.LDID = v.id;
    r.TandrelRebuildMode = v.tandrelRebuildMode;
    putText(r.Name, v.name);
    out.push_back(r);
  }
  return out;
}

// Handlers must not throw into the driver path: a VD or disk gone meanwhile is "no such entry".
bool Storage::applyLdConfig(uint16_t id, const LD_Config& c) try {
  updateVd(id, [&](Vd& v) {
    v.cacheMode = c.CacheMode;
    v.tandrelWaterMark = c.TandrelWaterMark;
    v.autoRebuild = c.AutoRebuildOn != 0;
    v.tandrelRebuildMode = c.TandrelRebuildMode;
    v.name.assign(reinterpret_cast<const char*>(c.Name), strnlen(reinterpret_cast<const char*>(c.Name), 16));
  });
  return true;
} catch (const std::invalid_argument&) {
  return false;
}

bool Storage::oemData(uint16_t hdId, bool write, uint8_t* data, size_t length) try {
  length = std::min<size_t>(length, 32);
  updateDisk(hdId, [&](Disk& d) {
    if (write)
      std::memcpy(d.oem.data(), data, length);
    else
      std::memcpy(data, d.oem.data(), length);
  });
  return true;
} catch (const std::invalid_argument&) {
  return false;
}

}  // namespace qxsim
