// The emulated debug commands on the storage model, driven directly (no
// library): what exists and how far, where a VD's sectors land on its
// members, the address map both ways, and the one RCT list of a disk.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include <qxapi/dbg.h>
#include <qxapi/driver.h>
#include <qxapi/request.h>

#include <qxsim/adapter.h>
#include <qxsim/raid_layout.h>

#include "support/sim_records.h"

namespace sim_debug_test {
namespace {

using qxsim::NodeKind;
using qxsim::RaidLayout;
using qxsim::RaidOrigin;
using qxsim::RaidPlace;
using qxtest::cdbOf;

// Every level the model knows, with a member count and a stripe that show its pattern.
struct LayoutCase {
  const char* name;
  RaidLayout layout;
};
// The fields are level, parity units per row, stripe, members and capacity. For the parity levels
// the capacity is stripe * data members * rows: raid5 has 3 data members of 4 and 12 rows, so its
// parity goes round the members three times. raid50 and raid60 are two groups, each with its own
// parity, which leaves 4 data members of 6 or 8.
std::vector<LayoutCase> layouts() {
  return {
      {"raid0", {0x00, 0, 4, 3, 4 * 3 * 10}},  {"raid1", {0x01, 0, 4, 2, 40}},
      {"raid10", {0x10, 0, 2, 6, 2 * 3 * 10}}, {"raid1e", {0x11, 0, 2, 5, 2 * 2 * 10}},
      {"raid5", {0x05, 1, 2, 4, 2 * 3 * 12}},  {"raid6", {0x06, 2, 1, 5, 3 * 10}},
      {"raid50", {0x50, 1, 2, 6, 2 * 4 * 10}}, {"raid60", {0x60, 2, 1, 8, 4 * 10}},
      {"tandrel", {0x0A, 0, 8, 2, 8 * 2 * 4}},
  };
}

// GoogleTest finds this by argument-dependent lookup and prints the name in place of the struct's
// raw bytes.
void PrintTo(const LayoutCase& c, std::ostream* os) { *os << c.name; }

class RaidLayoutOfEveryLevel : public ::testing::TestWithParam<LayoutCase> {};

// Every VD unit has places no other unit has, and each place maps back to it.
TEST_P(RaidLayoutOfEveryLevel, PlacesEachUnitOnceAndMapsItBack) {
  const RaidLayout& l = GetParam().layout;
  // Kept across all units, so a place given out twice anywhere in the VD is caught; members,
  // below, starts empty for each unit.
  std::set<std::pair<size_t, uint64_t>> used;
  for (uint64_t lba = 0; lba < l.capacity; ++lba) {
    SCOPED_TRACE(lba);
    const qxsim::RaidUnit u = qxsim::locate(l, lba);
    ASSERT_FALSE(u.copies.empty());
    const size_t copies = l.raidMode == 0x01 || l.raidMode == 0x10 || l.raidMode == 0x11 ? 2 : 1;
    EXPECT_EQ(u.copies.size(), copies);
    std::set<size_t> members;
    for (const RaidPlace& p : u.copies) {
      EXPECT_LT(p.member, l.members);
      EXPECT_TRUE(members.insert(p.member).second) << "two copies on one member";
      EXPECT_TRUE(used.insert({p.member, p.lba}).second) << "a place holds two units";
      // Data places must map back as data and parity places, further down, as parity. That keeps a
      // place from serving as both, although parity is not entered in used.
      EXPECT_EQ(qxsim::origin(l, p.member, p.lba), (RaidOrigin{lba, false}));
    }
    EXPECT_EQ(u.parity.has_value(), l.parity > 0);
    if (!u.parity) continue;
    EXPECT_FALSE(members.count(u.parity->member)) << "parity beside its own data";
    // A row is the data of one parity group. Levels 50 and 60 have two groups: raid60 gives 8 / 2
    // - 2 = 2 units, while raid6 gives 5 - 2 = 3.
    EXPECT_EQ(u.row.size(),
              (l.raidMode == 0x50 || l.raidMode == 0x60 ? l.members / 2 : l.members) - l.parity);
    EXPECT_NE(std::find(u.row.begin(), u.row.end(), u.copies[0]), u.row.end());
    // Parity has no VD address of its own, so it maps back to one of its row's data, with the
    // parity flag set.
    const auto back = qxsim::origin(l, u.parity->member, u.parity->lba);
    ASSERT_TRUE(back);
    EXPECT_TRUE(back->parity);
    EXPECT_EQ(back->vdLba, qxsim::origin(l, u.row[0].member, u.row[0].lba)->vdLba) << "the row's first unit";
  }
}

// GoogleTest wants unique test names of letters, digits and underscores, so a new entry in
// layouts() needs such a name.
INSTANTIATE_TEST_SUITE_P(Levels, RaidLayoutOfEveryLevel, ::testing::ValuesIn(layouts()),
                         [](const auto& p) { return std::string(p.param.name); });

// RAID 5 rotates its parity left-symmetrically: data follows the parity chunk round the members.
TEST(RaidLayout, Raid5IsLeftSymmetric) {
  // With a stripe of one, 6 units on three members make three rows of two: member sector r is row
  // r, and units 2r and 2r + 1 are its data.
  const RaidLayout l{0x05, 1, 1, 3, 6};
  // Parity moves from the last member down to the first, and the data starts on the member after
  // it, wrapping round: row 1 has parity on 1 and data on 2, then 0.
  struct Row {
    size_t d0, d1, parity;
  } rows[] = {{0, 1, 2}, {2, 0, 1}, {1, 2, 0}};
  for (uint64_t r = 0; r < 3; ++r) {
    SCOPED_TRACE(r);
    EXPECT_EQ(qxsim::locate(l, 2 * r).copies[0], (RaidPlace{rows[r].d0, r}));
    EXPECT_EQ(qxsim::locate(l, 2 * r + 1).copies[0], (RaidPlace{rows[r].d1, r}));
    EXPECT_EQ(qxsim::locate(l, 2 * r).parity, (RaidPlace{rows[r].parity, r}));
  }
  // Member sector 3 would be a fourth row, but the capacity ends after three.
  EXPECT_FALSE(qxsim::origin(l, 0, 3)) << "past the VD's data";
}

// An adapter whose storage model has disks 0-9 (10 000 sectors; 8 and 9 of
// 4096 bytes) and VDs of several levels on them.
class DebugOnStorage : public ::testing::Test {
 protected:
  void SetUp() override {
    for (uint16_t id = 0; id < 10; ++id) {
      qxsim::Disk d;
      d.id = id;
      d.sectors = 10000;
      d.sectorSize = id >= 8 ? 4096 : 512;
      a.storage().addDisk(d);
    }
    // Must come before VD 0 is created: it takes sectors 0-99 of disk 0, so that member starts at
    // 100 while the one on disk 1 starts at 0.
    a.storage().addBlock(0, 0, 100);  // VD 0's member starts behind it
    vd(0, 0x00, {0, 1}, 1000, 4);
    vd(1, 0x01, {2, 3}, 1000, 4);
    vd(2, 0x05, {4, 5, 6}, 1000, 2);
    vd(3, 0x01, {8, 9}, 100, 1);
  }
  void vd(uint16_t id, uint8_t level, std::vector<uint16_t> disks, uint64_t sectors, uint16_t stripe) {
    qxsim::VdSpec v;
    v.id = id;
    v.raidMode = level;
    v.disks = std::move(disks);
    v.memberSectors = sectors;
    v.reserve = 10;
    v.stripeBlocks = stripe;
    a.storage().createVd(v);
  }

  // F5 00 (disk) or F5 02 (VD): @count sectors at @lba, written from / read into @data.
  uint8_t sectors(uint8_t sub, uint16_t id, bool read, uint64_t lba, std::vector<uint8_t>& data) {
    const auto count = static_cast<QX_U32>(data.size() / 512);
    std::vector<uint8_t> buf(sizeof(DBG_DATA) + data.size());
    DBG_DATA h{};
    h.LBA = QX_U64{static_cast<QX_U32>(lba), static_cast<QX_U32>(lba >> 32)};
    h.NumSectors = count;
    std::memcpy(buf.data(), &h, sizeof h);
    if (!read) std::memcpy(buf.data() + sizeof h, data.data(), data.size());
    const auto cdb = cdbOf({QX_CDB_DEBUG, sub, static_cast<uint8_t>(id), static_cast<uint8_t>(id >> 8),
                            static_cast<uint8_t>(read ? 1 : 0)});
    const uint8_t status = a.run(cdb.data(), buf.data(), static_cast<uint32_t>(buf.size()),
                                 read ? QX_DATA_BOTH : QX_DATA_OUT, NodeKind::Character);
    // Copied whatever the status, so the status has to be checked before data is used.
    if (read) std::memcpy(data.data(), buf.data() + sizeof h, data.size());
    return status;
  }
  // One sector of @id's raw sectors.
  std::vector<uint8_t> diskSector(uint16_t id, uint64_t lba) {
    std::vector<uint8_t> s(512);
    EXPECT_EQ(sectors(0x00, id, true, lba, s), 0);
    return s;
  }
  // Asks the model's state directly, so the count does not depend on the read command.
  size_t written(uint16_t disk) {
    return a.withFirmware([&](qxsim::FirmwareState& f) { return f.disks[disk].sectors.writtenSectors(); });
  }
  uint8_t map(DBG_MAP& m) {
    const auto cdb = cdbOf({QX_CDB_DEBUG, 0x01});
    return a.run(cdb.data(), &m, sizeof m, QX_DATA_BOTH, NodeKind::Character);
  }

  qxsim::Adapter a{0, NodeKind::Character, qxsim::AdapterDescription{}};
};

// What exists is what the model has, and only as far as its size.
TEST_F(DebugOnStorage, SectorsExistWithinTheModelsDisksAndVds) {
  // The limits follow from SetUp: RAID 0 has 2 * 990 = 1980 sectors, RAID 5 on three disks the
  // same, as one member's worth is parity, and the 4096-byte RAID 1 has 90 * 8 = 720. For ~0 the
  // address plus one sector overflows to 0, which a plain comparison with the end would accept.
  struct Case {
    const char* what;
    uint8_t sub;
    uint16_t id;
    uint64_t lba;
    uint8_t status;
  } cases[] = {
      {"the last sector of a disk", 0x00, 7, 9999, 0},
      {"one past a disk's end", 0x00, 7, 10000, qxsim::kStatusLbaOutOfRange},
      {"a 4096-byte disk holds eight 512-byte sectors each", 0x00, 8, 79999, 0},
      {"one past its end", 0x00, 8, 80000, qxsim::kStatusLbaOutOfRange},
      {"an address that wraps", 0x00, 7, ~0ull, qxsim::kStatusLbaOutOfRange},
      {"a disk the model lacks", 0x00, 10, 0, qxsim::kStatusNoSuchEntry},
      {"a disk ID below the adapter's maximum, not in the model", 0x00, 20, 0, qxsim::kStatusNoSuchEntry},
      {"the last sector of a RAID 0 (two members of 990)", 0x02, 0, 1979, 0},
      {"one past its end", 0x02, 0, 1980, qxsim::kStatusLbaOutOfRange},
      {"the last sector of a RAID 5 (two data members)", 0x02, 2, 1979, 0},
      {"the last sector of a RAID 1 of 4096-byte sectors", 0x02, 3, 719, 0},
      {"one past its end", 0x02, 3, 720, qxsim::kStatusLbaOutOfRange},
      {"a VD the model lacks", 0x02, 4, 0, qxsim::kStatusNoSuchEntry},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> one(512, 0x11);
    EXPECT_EQ(sectors(c.sub, c.id, false, c.lba, one), c.status) << "write";
    EXPECT_EQ(sectors(c.sub, c.id, true, c.lba, one), c.status) << "read";
  }
  // The range starts inside the disk, so checking its first address alone would let it through.
  std::vector<uint8_t> two(1024, 0x22);
  EXPECT_EQ(sectors(0x00, 7, false, 9999, two), qxsim::kStatusLbaOutOfRange)
      << "the second sector is past the end";
  EXPECT_EQ(written(7), 1u) << "a refused transfer writes nothing";
}

// A VD sector written lands where the level puts it, on every copy, and reads back from the VD.
TEST_F(DebugOnStorage, VdSectorsLandOnTheirMembers) {
  struct Place {
    uint16_t disk;
    uint64_t lba;
  };
  // VD 0 has chunks of 4 sectors: sector 9 is chunk 2, offset 1, so it is in member 0's second
  // chunk at 100 + 4 + 1 = 105. VD 2 has chunks of 2: sector 4 is chunk 2, the first data of row
  // 1. Parity is on member 1 there, so the data goes to member 2, which is disk 6, at sector 2.
  struct Case {
    const char* what;
    uint16_t vd;
    uint64_t lba;
    std::vector<Place> places;
  } cases[] = {
      {"RAID 0, first chunk: the first member behind the free block", 0, 3, {{0, 103}}},
      {"RAID 0, second chunk: the second member", 0, 5, {{1, 1}}},
      {"RAID 0, third chunk: the first member's second chunk", 0, 9, {{0, 105}}},
      {"RAID 1: both members", 1, 77, {{2, 77}, {3, 77}}},
      {"RAID 5, row 1, data chunk 0: after the parity on member 1", 2, 4, {{6, 2}}},
      {"RAID 1 of 4096-byte sectors: debug sector 9 is in disk sector 1", 3, 9, {{8, 9}, {9, 9}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> data(512, 0);
    // The first 16 characters differ between the cases, so data of an earlier case cannot pass for
    // this one. A description needs at least that many characters.
    std::memcpy(data.data(), c.what, 16);
    ASSERT_EQ(sectors(0x02, c.vd, false, c.lba, data), 0);
    // The raw disks are read because a round trip through the VD alone would succeed with any
    // consistent mapping, even a wrong one.
    for (const Place& p : c.places) EXPECT_EQ(diskSector(p.disk, p.lba), data) << "disk " << p.disk;
    std::vector<uint8_t> back(512);
    ASSERT_EQ(sectors(0x02, c.vd, true, c.lba, back), 0);
    EXPECT_EQ(back, data);
  }
  EXPECT_EQ(written(0) + written(1), 3u) << "RAID 0 wrote each sector once";
}

// The first parity unit of a row holds the XOR of its data, whichever of them was written last.
TEST_F(DebugOnStorage, Raid5ParityFollowsItsRow) {
  std::vector<uint8_t> first(512, 0x0F), second(512, 0x3C);
  ASSERT_EQ(sectors(0x02, 2, false, 1, first), 0);   // row 0, chunk 0: member 0 (disk 4), sector 1
  ASSERT_EQ(sectors(0x02, 2, false, 3, second), 0);  // row 0, chunk 1: member 1 (disk 5), sector 1
  EXPECT_EQ(diskSector(6, 1), std::vector<uint8_t>(512, 0x0F ^ 0x3C)) << "parity on member 2";
  std::vector<uint8_t> again(512, 0x0F);
  // Only one chunk is replaced. The parity must lose the old 0x3C as well as take in the new 0x0F;
  // XORing the new data onto the old parity alone would leave 0x33 ^ 0x0F = 0x3C.
  ASSERT_EQ(sectors(0x02, 2, false, 3, again), 0);
  EXPECT_EQ(diskSector(6, 1), std::vector<uint8_t>(512, 0)) << "equal data: no parity bits";
}

TEST_F(DebugOnStorage, MapGoesBothWays) {
  // On VD 2, sector 9 is chunk 4, offset 1, in row 2. Parity is on member 0, so the data is on
  // member 1, disk 5, at 2 * 2 + 1 = 5. On VD 3 both addresses count 512-byte sectors, so 13 stays
  // 13.
  struct Case {
    const char* what;
    uint16_t vd;
    uint64_t vdLba;
    uint16_t disk;
    uint64_t diskLba;
  } cases[] = {
      {"RAID 0 behind a free block", 0, 6, 1, 2},
      {"RAID 1: the first copy", 1, 500, 2, 500},
      {"RAID 5 row 2: data chunk 0 on member 1", 2, 9, 5, 5},
      {"4096-byte sectors", 3, 13, 8, 13},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Zeroed, so mapDirection is 0, from VD to disk; 1 asks for the way back.
    DBG_MAP m{};
    m.VDID = c.vd;
    m.VD_LBA = QX_U64{static_cast<QX_U32>(c.vdLba), 0};
    ASSERT_EQ(map(m), 0);
    EXPECT_EQ(m.PDID, c.disk);
    EXPECT_EQ(m.PD_LBA.low, c.diskLba);
    EXPECT_EQ(m.parity, 0);
    DBG_MAP back{};
    back.mapDirection = 1;
    back.PDID = c.disk;
    // Feeds the first answer into the second call, so the two must form a round trip.
    back.PD_LBA = m.PD_LBA;
    ASSERT_EQ(map(back), 0);
    EXPECT_EQ(back.VDID, c.vd);
    EXPECT_EQ(back.VD_LBA.low, c.vdLba);
  }
  DBG_MAP parity{};
  parity.mapDirection = 1;
  parity.PDID = 6;
  parity.PD_LBA = QX_U64{1, 0};
  ASSERT_EQ(map(parity), 0);
  EXPECT_EQ(parity.VDID, 2);
  EXPECT_EQ(parity.parity, 1) << "member 2 holds row 0's parity";
  EXPECT_EQ(parity.VD_LBA.low, 1u) << "the row's first data sector at that offset";

  // Sector 50 of disk 0 is in the block ahead of VD 0, and sector 995 of disk 2 is behind the 990
  // data sectors. Both exist on the disk but match no VD address, so the status is that of a
  // missing entry, not of a bad address.
  struct Refused {
    const char* what;
    uint8_t direction;
    uint16_t id;
    uint64_t lba;
    uint8_t status;
  } refused[] = {
      {"a VD the model lacks", 0, 9, 0, qxsim::kStatusNoSuchEntry},
      {"past the VD's end", 0, 1, 990, qxsim::kStatusLbaOutOfRange},
      {"a disk the model lacks", 1, 30, 0, qxsim::kStatusNoSuchEntry},
      {"free space of a disk", 1, 0, 50, qxsim::kStatusNoSuchEntry},
      {"a member's reserve", 1, 2, 995, qxsim::kStatusNoSuchEntry},
      {"a disk of no VD", 1, 7, 0, qxsim::kStatusNoSuchEntry},
      {"past the disk's end", 1, 7, 10000, qxsim::kStatusLbaOutOfRange},
  };
  for (const Refused& r : refused) {
    SCOPED_TRACE(r.what);
    DBG_MAP m{};
    m.mapDirection = r.direction;
    // IDs and addresses are filled in for both sides, so one loop serves both directions.
    m.VDID = r.id;
    m.PDID = r.id;
    m.VD_LBA = m.PD_LBA = QX_U64{static_cast<QX_U32>(r.lba), 0};
    EXPECT_EQ(map(m), r.status);
  }
}

// The debug RCT commands and F1 1A/1B share the disk's list; only disks of the model have one.
TEST_F(DebugOnStorage, RctListIsOneListPerDisk) {
  // The header carries the first sector and the number of sectors out and brings the reply back;
  // out receives it when the caller needs it.
  auto rct = [&](uint8_t sub, uint16_t disk, uint16_t from, uint16_t count, RequestHeader* out = nullptr) {
    RequestHeader h{};
    h.startingIndexOrId = from;
    h.numRequested = count;
    const auto cdb = cdbOf({QX_CDB_DEBUG, sub, static_cast<uint8_t>(disk), static_cast<uint8_t>(disk >> 8)});
    const uint8_t status = a.run(cdb.data(), &h, sizeof h, QX_DATA_BOTH, NodeKind::Character);
    if (out) *out = h;
    return status;
  };
  // Adds one entry per sector: 9990, 9991 and 9992.
  ASSERT_EQ(rct(0x05, 7, 9990, 3), 0);
  EXPECT_EQ(rct(0x05, 7, 9999, 2), qxsim::kStatusLbaOutOfRange) << "entries past the disk's end";
  EXPECT_EQ(rct(0x05, 12, 0, 1), qxsim::kStatusNoSuchEntry);
  RequestHeader h{};
  ASSERT_EQ(rct(0x03, 7, 0, 0, &h), 0);
  // Still 3, so the refused request for 9999 and 10000 did not leave its first sector in the list.
  EXPECT_EQ(h.numReturned, 3);

  QX_U32 count = 0;
  auto countCdb = cdbOf({QX_CDB_LOGICAL, 0x1A, 7});
  ASSERT_EQ(a.run(countCdb.data(), &count, sizeof count, QX_DATA_IN, NodeKind::Character), 0);
  EXPECT_EQ(count, 3u);
  std::vector<RCT_Record> list(3);
  auto listCdb = cdbOf({QX_CDB_LOGICAL, 0x1B, 7});
  ASSERT_EQ(a.run(listCdb.data(), list.data(), 3 * sizeof(RCT_Record), QX_DATA_IN, NodeKind::Character), 0);
  EXPECT_EQ(list[2].lba.low, 9992u);
  EXPECT_EQ(list[2].sec, 1u);
  // Byte 2 of the CDB is the disk ID, so the same CDB can be pointed at another disk.
  countCdb[2] = 12;
  EXPECT_EQ(a.run(countCdb.data(), &count, sizeof count, QX_DATA_IN, NodeKind::Character),
            qxsim::kStatusNoSuchEntry);

  // Clearing comes last because the checks above need the entries. The count is then read through
  // F1, which shows that F5 emptied the same list.
  ASSERT_EQ(rct(0x04, 7, 0, 0), 0);
  countCdb[2] = 7;
  ASSERT_EQ(a.run(countCdb.data(), &count, sizeof count, QX_DATA_IN, NodeKind::Character), 0);
  EXPECT_EQ(count, 0u) << "cleared by F5 04";
}

TEST_F(DebugOnStorage, ErrorInjectionNeedsADiskOfTheModel) {
  DBG_Error_Injection e{};
  e.Count = 1;
  // Disk 7 is accepted although no VD uses it; being in the model is enough.
  for (uint16_t disk : {uint16_t{7}, uint16_t{11}}) {
    SCOPED_TRACE(disk);
    auto cdb = cdbOf({QX_CDB_DEBUG, 0x06, static_cast<uint8_t>(disk)});
    EXPECT_EQ(a.run(cdb.data(), &e, sizeof e, QX_DATA_BOTH, NodeKind::Character),
              disk == 7 ? 0 : qxsim::kStatusNoSuchEntry);
  }
}

}  // namespace
}  // namespace sim_debug_test
