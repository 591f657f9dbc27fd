// The emulated firmware's disk groups, driven by raw F1 and F0 commands:
// space shared by the VDs of a DG, deletion, package VDs in their own units,
// migration and rebuild on the model's clock, refusals that change nothing,
// every change checked by the storage model.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <functional>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include <qxapi/adapter.h>
#include <qxapi/dg.h>
#include <qxapi/driver.h>
#include <qxapi/event.h>
#include <qxapi/vd.h>

#include <qxsim/adapter.h>
#include <qxsim/dg.h>
#include <qxsim/raid_engine.h>
#include <qxsim/state_events.h>
#include <qxsim/status.h>

#include "support/sim_records.h"

namespace sim_dg_test {
namespace {

using qxsim::DiskRole;
using qxsim::NodeKind;
using qxtest::cdbOf;

constexpr uint64_t kDiskSectors = 1000000;
constexpr uint64_t kStripe = 128;
// 1 000 000 / 128 is 7812.5, so integer division keeps 7812 stripes, or 999 936 sectors. The last
// 64 sectors of a disk do not fill a stripe, which is why the expected DG sizes are multiples of
// this value and not of kDiskSectors.
constexpr uint64_t kWhole = kDiskSectors / kStripe * kStripe;  // the largest stripe-multiple extent
constexpr uint64_t kBigDiskSectors = 200000;                   // the 4096-byte disks

// Both halves are widened before the shift, since shifting a 32-bit value by 32 would be
// undefined. With low 5 and high 1 the result is 4 294 967 301.
uint64_t u64(const QX_U64& v) { return uint64_t{v.low} | uint64_t{v.high} << 32; }
// The first cast drops the upper 32 bits on purpose; the shift puts them in the second field, so
// u64(wire(v)) gives v back.
QX_U64 wire(uint64_t v) { return QX_U64{static_cast<QX_U32>(v), static_cast<QX_U32>(v >> 32)}; }

// Builds the request for createDg() and migrate(). The default ID 0xFFFF asks for a new DG, while
// an existing ID turns the same command into a modification. Size 0 asks for all the space the
// members offer.
CreateOrModify_DG_Param dgParam(uint8_t mode, std::vector<uint16_t> disks, uint64_t size = 0,
                                uint16_t id = 0xFFFF) {
  CreateOrModify_DG_Param p;
  // Clears reserved bytes and the unused tail of the disk list. A cleared entry looks like disk 0,
  // so PDCount alone tells how many entries count.
  std::memset(&p, 0, sizeof p);
  p.DGID = id;
  // Three characters without a terminator; the zeroes from the memset end the name.
  std::memcpy(p.Name, "grp", 3);
  p.RaidMode = mode;
  // Only mode 0x06 states its parity count here. A RAID 5 request goes out with 0, and the DG
  // still reports one parity disk afterwards.
  p.NumParityDisk = mode == 0x06 ? 2 : 0;
  p.StripeBlockSize = kStripe;
  p.Size = wire(size);
  p.BlockSize = 512;
  p.PDCount = static_cast<QX_U8>(disks.size());
  // The bound keeps a long list from writing past the array in the record. Each ID is copied as
  // two bytes to its offset, so no uint16_t pointer into the record has to be aligned.
  for (size_t i = 0; i < disks.size() && i < QX_DG_MAX_PD; ++i)
    std::memcpy(reinterpret_cast<uint8_t*>(&p) + offsetof(CreateOrModify_DG_Param, PDIDs) + 2 * i, &disks[i],
                2);
  return p;
}

// VDID 0xFFFF asks for a new VD, and slot 255 leaves the choice of slot to the firmware: two such
// requests on an empty DG land in slots 0 and 1. Size 0 takes the largest free part. No RAID mode
// is given, because the DG determines the layout.
CreateOrModify_VD_Param vdParam(uint16_t dg, uint64_t size = 0, uint8_t slot = 255) {
  CreateOrModify_VD_Param p;
  std::memset(&p, 0, sizeof p);
  p.VDID = 0xFFFF;
  p.DGID = dg;
  p.DGSlotNum = slot;
  p.Size = wire(size);
  p.BlockSize = 512;
  p.CachePolicy = 0x01;
  return p;
}

// The meaning of the ID depends on the type: type 1 names a DG, type 2 a VD. An empty list is
// allowed and gives PDCount 0, which one refusal case relies on.
Rebuild_Param rebuildParam(uint16_t id, uint8_t type, std::vector<uint16_t> disks) {
  Rebuild_Param p;
  std::memset(&p, 0, sizeof p);
  p.ID = id;
  p.RebuildType = type;
  p.PDCount = static_cast<QX_U8>(disks.size());
  // There is no bound on the list here, so callers must keep it within the record's PDIDs array;
  // the tests pass at most two disks.
  for (size_t i = 0; i < disks.size(); ++i)
    std::memcpy(reinterpret_cast<uint8_t*>(&p) + offsetof(Rebuild_Param, PDIDs) + 2 * i, &disks[i], 2);
  return p;
}

// Fixture holding one emulated adapter with a fresh set of twelve disks for each test. Its helpers
// turn requests into CDBs and run them through the command path, while storage() reaches the model
// directly for what a test needs to arrange or inspect. Helpers return the firmware's status byte,
// where 0 is plain success.
class DiskGroups : public ::testing::Test {
 protected:
  // Disks 0-7 of 1 000 000 sectors of 512 bytes, disks 8-11 of 200 000 sectors of 4096 bytes.
  DiskGroups() : a{0, NodeKind::Character, description()} {
    // The IDs run without a gap from 0, and the tests count on the split at 8: disks below it can
    // be combined freely, and a list such as {3, 8} mixes sector sizes.
    for (uint16_t id = 0; id < 12; ++id) {
      qxsim::Disk d;
      d.id = id;
      d.sectors = id < 8 ? kDiskSectors : kBigDiskSectors;
      d.sectorSize = id < 8 ? 512 : 4096;
      storage().addDisk(d);
    }
  }
  // Static because the constructor calls it while initialising the adapter. Package VDs are
  // switched on here; an adapter with the default description rejects both package commands as
  // unknown.
  static qxsim::AdapterDescription description() {
    qxsim::AdapterDescription d;
    d.advancedFeatures2 |= QX_ADV2_PACKAGE_VD;
    return d;
  }
  qxsim::Storage& storage() { return a.storage(); }

  // The transfer length comes from the record's type, so the caller must pass the exact wire
  // structure. The record is passed by reference so that a reply written to it reaches the caller.
  template <typename Record>
  uint8_t send(std::initializer_list<uint8_t> cdb, Record& r, uint8_t direction) {
    // Kept in a named variable so that the CDB bytes outlive the call that reads them.
    const auto c = cdbOf(cdb);
    return a.run(c.data(), &r, sizeof r, direction, NodeKind::Character);
  }
  // The record travels both ways: after success the caller's p holds the assigned DGID and the
  // resulting size. With CDB byte 2 set to 1 the firmware only computes the size and creates
  // nothing.
  uint8_t createDg(CreateOrModify_DG_Param& p, bool sizeOnly = false) {
    return send({QX_CDB_LOGICAL, 0x1F, static_cast<uint8_t>(sizeOnly)}, p, QX_DATA_BOTH);
  }
  // Accepts temporaries when the written-back values do not matter. Inside, p is an lvalue, so the
  // call picks the overload above and does not recurse.
  uint8_t createDg(CreateOrModify_DG_Param&& p) { return createDg(p); }
  uint8_t vdInSlot(CreateOrModify_VD_Param& p) { return send({QX_CDB_LOGICAL, 0x20}, p, QX_DATA_BOTH); }
  uint8_t vdInSlot(CreateOrModify_VD_Param&& p) { return vdInSlot(p); }
  // The ID goes low byte first into CDB bytes 2-3. Data flows only to the firmware, so taking the
  // record by value loses nothing.
  uint8_t migrate(uint16_t dg, CreateOrModify_DG_Param p) {
    return send({QX_CDB_LOGICAL, 0x26, static_cast<uint8_t>(dg), static_cast<uint8_t>(dg >> 8)}, p,
                QX_DATA_OUT);
  }
  uint8_t rebuild(Rebuild_Param p) { return send({QX_CDB_LOGICAL, 0x23}, p, QX_DATA_OUT); }
  uint8_t package(Create_PackageVD_Param& p) { return send({QX_CDB_ADAPTER, 0x14}, p, QX_DATA_BOTH); }
  uint8_t deletePackage(std::array<uint8_t, 32> cdbs) {
    return send({QX_CDB_ADAPTER, 0x15}, cdbs, QX_DATA_BOTH);
  }
  // A command without data: the ID in bytes 2-3, then @b4.
  uint8_t command(uint8_t sub, uint16_t id, uint8_t b4 = 0) {
    // Suits deletion (0x21) and activity control (0x27), where b4 is the action, as well as the VD
    // rebuild (0x08), where b4 names the disk.
    const auto c = cdbOf({QX_CDB_LOGICAL, sub, static_cast<uint8_t>(id), static_cast<uint8_t>(id >> 8), b4});
    return a.run(c.data(), nullptr, 0, QX_DATA_OUT, NodeKind::Character);
  }
  // F1 22 for one DG by its ID, a paged request (CDB byte 15 = 1).
  DG_Info info(uint16_t dg) {
    // Packed so that the reply record starts right behind the header, as the command lays it out;
    // padding between them would shift each field that is read back.
    struct {
      RequestHeader h;
      DG_Info r;
    } QX_PACKED req;
    // Also zeroes the reply part, so a failed request yields an all-zero record and not leftover
    // stack contents.
    std::memset(&req, 0, sizeof req);
    req.h.requestType = QX_REQUEST_BY_ID;
    req.h.startingIndexOrId = dg;
    req.h.numRequested = 1;
    // EXPECT and not ASSERT, because an ASSERT cannot be used in a function that returns a value.
    // After a failure the calling test therefore goes on with the cleared record.
    EXPECT_EQ(send({QX_CDB_LOGICAL, 0x22, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, req, QX_DATA_BOTH), 0);
    EXPECT_EQ(req.h.numReturned, 1);
    return req.r;
  }
  std::vector<uint16_t> members(const DG_Info& r) {
    // PDCount sets the length, so the 0xFFFF entries that fill the rest of the list stay out. The
    // order is the members' positions, which the rebuild tests compare.
    std::vector<uint16_t> out(r.PDCount);
    std::memcpy(out.data(), reinterpret_cast<const uint8_t*>(&r) + offsetof(DG_Info, PDIDs), 2 * out.size());
    return out;
  }
  // What a refused command must leave as it was.
  std::string state() {
    // Writes the model's state as text, so that comparing two strings finds any difference in
    // blocks, VD status, DG name, mode and activity, or disk roles. Activity progress and VD names
    // are not part of it.
    const auto v = storage().view();
    std::string out;
    for (uint16_t id : v.blockIds()) {
      // For example "b3:1@0+384/0/0" is block 3 on disk 1, starting at sector 0, 384 sectors long,
      // belonging to VD 0 and DG 0.
      const qxsim::Block& b = *v.block(id);
      out += "b" + std::to_string(id) + ":" + std::to_string(b.hdId) + "@" + std::to_string(b.start) + "+" +
             std::to_string(b.sectors) + "/" + std::to_string(b.ldId) + "/" + std::to_string(b.dgId) + " ";
    }
    for (uint16_t id : v.vdIds())
      out += "v" + std::to_string(id) + ":" + std::to_string(v.vd(id)->status) + " ";
    for (uint16_t id : v.dgIds()) {
      const qxsim::Dg& g = *v.dg(id);
      out += "g" + std::to_string(id) + ":" + g.name + "/" + std::to_string(g.raidMode) + "/" +
             std::to_string(g.activity.code) + "/" + std::to_string(g.activity.state) + " ";
    }
    // The role numbers follow in disk order without an ID, so a role change shows up by its
    // position in the list.
    for (uint16_t id : v.diskIds()) out += "d" + std::to_string(static_cast<int>(v.roleOf(id)));
    return out;
  }
  // Every VD slot's size and the remaining space add up to the DG's space.
  void expectSpaceAddsUp(uint16_t dg) {
    const DG_Info r = info(dg);
    // Sums the slots in use; 0xFFFF marks an unused slot, whose size must not count. The check
    // goes through the firmware's own answer, so it tests the reported numbers against each other.
    uint64_t slots = 0;
    for (unsigned i = 0; i < r.VDSlotCount; ++i)
      if (r.VDIDs[i] != 0xFFFF) slots += u64(r.VDSlotSize[i]);
    EXPECT_EQ(u64(r.TotalManagedSpace), u64(r.RemainingManagedSpace) + slots) << "DG " << dg;
  }

  qxsim::Adapter a;
};

// Walks one DG from creation to full. Four disks with one parity share give three data members: 3
// * 999 936 = 2 999 808 blocks to hand out.
TEST_F(DiskGroups, Raid5OverFourDisksSharesItsSpaceBetweenTwoVds) {
  CreateOrModify_DG_Param dg = dgParam(0x05, {0, 1, 2, 3});
  ASSERT_EQ(createDg(dg), 0);
  EXPECT_EQ(dg.DGID, 0) << "the lowest free ID, written back";
  EXPECT_EQ(u64(dg.Size), 3 * kWhole) << "Size 0: all the members' space, in blocks";
  // 300 000 blocks need 100 000 per member, rounded up to whole stripes: the size was adjusted.
  CreateOrModify_VD_Param first = vdParam(0, 300000);
  // A status other than 0 that is still a success: the VD exists and its record holds the adjusted
  // size. 100 000 / 128 is 781.25, so each member gives 782 stripes, or 100 096 blocks.
  ASSERT_EQ(vdInSlot(first), qxsim::kStatusSizeAdjusted);
  EXPECT_EQ(first.VDID, 0);
  EXPECT_EQ(u64(first.Size), 3 * 100096u);
  // 384 000 / 3 is 128 000 per member, exactly 1000 stripes, so nothing is rounded and the status
  // is 0.
  CreateOrModify_VD_Param second = vdParam(0, 384000);
  ASSERT_EQ(vdInSlot(second), 0) << "a whole number of stripes per member";
  EXPECT_EQ(second.VDID, 1);
  EXPECT_EQ(u64(second.Size), 384000u);

  const DG_Info r = info(0);
  EXPECT_EQ(r.RaidMode, 0x05);
  EXPECT_EQ(r.NumParityDisk, 1);
  EXPECT_EQ(r.StripeBlockSize, kStripe);
  EXPECT_EQ(r.BlockSize, 512u);
  EXPECT_EQ(members(r), (std::vector<uint16_t>{0, 1, 2, 3}));
  EXPECT_EQ(r.PDIDs[4], 0xFFFF);
  EXPECT_EQ(r.VDSlotCount, 2);
  EXPECT_EQ(r.VDIDs[0], 0);
  EXPECT_EQ(r.VDIDs[1], 1);
  EXPECT_EQ(r.VDIDs[2], 0xFFFF);
  EXPECT_EQ(u64(r.VDSlotSize[0]), 3 * 100096u);
  EXPECT_EQ(u64(r.VDSlotSize[1]), 384000u);
  EXPECT_EQ(u64(r.TotalManagedSpace), 3 * kWhole);
  // 2 999 808 - 300 288 - 384 000 leaves 2 315 520. The adjusted size of the first VD is
  // subtracted, not the 300 000 requested.
  EXPECT_EQ(u64(r.RemainingManagedSpace), 3 * kWhole - 3 * 100096 - 384000);
  // This is the members' full extent, which the two VDs do not reduce.
  EXPECT_EQ(u64(r.SmallestAvailablePDSize), kWhole);
  EXPECT_EQ(r.Status, qxsim::kDgNormal);
  expectSpaceAddsUp(0);
  const auto v = storage().view();
  for (uint16_t vd : {0, 1}) {
    EXPECT_EQ(v.ldInfo(vd).DGID, 0);
    EXPECT_EQ(v.ldInfo(vd).HDCount, 4);
  }
  EXPECT_EQ(u64(v.ldInfo(1).Size), 384000u);
  for (uint16_t hd : {0, 1, 2, 3}) {
    EXPECT_EQ(v.raidStatus(hd).Status, QX_HD_STATUS_MEMBER);
    EXPECT_EQ(v.raidStatus(hd).DGID, 0);
    EXPECT_EQ(v.blocksOf(hd).size(), 3u) << "the extent and a slice of each VD";
  }
  EXPECT_EQ(v.raidStatus(4).Status, 0);

  // The largest free part goes to a VD of Size 0; nothing remains after it.
  CreateOrModify_VD_Param rest = vdParam(0);
  ASSERT_EQ(vdInSlot(rest), 0);
  EXPECT_EQ(u64(info(0).RemainingManagedSpace), 0u);
  expectSpaceAddsUp(0);
  // With nothing left, Size 0 is refused and does not create an empty VD.
  EXPECT_EQ(vdInSlot(vdParam(0)), qxsim::kStatusNoRoom);
}

TEST_F(DiskGroups, DeleteFreesItsVdsExtentsAndSpares) {
  ASSERT_EQ(createDg(dgParam(0x05, {0, 1, 2})), 0);
  ASSERT_EQ(vdInSlot(vdParam(0, 384000)), 0);
  ASSERT_EQ(vdInSlot(vdParam(0, 384000)), 0);
  // The spare is assigned straight in the model; the last argument is the DG it is dedicated to.
  storage().setDiskRole(4, DiskRole::DgSpare, 0);
  DG_Info r = info(0);
  EXPECT_EQ(r.SparePDCount, 1);
  EXPECT_EQ(r.SparePDIDs[0], 4);
  EXPECT_EQ(r.SparePDIDs[1], 0xFFFF);
  EXPECT_EQ(storage().view().raidStatus(4).Status, QX_HD_STATUS_DG_SPARE);

  ASSERT_EQ(command(0x21, 0), 0);
  const auto v = storage().view();
  EXPECT_TRUE(v.dgIds().empty());
  EXPECT_TRUE(v.vdIds().empty());
  EXPECT_TRUE(v.blockIds().empty());
  for (uint16_t hd : {0, 1, 2, 4}) {
    EXPECT_EQ(v.roleOf(hd), DiskRole::Free);
    // The whole disk is free again, including the last 64 sectors that the DG's extent could not
    // use.
    EXPECT_EQ(storage().largestFree(hd), kDiskSectors);
  }
  // Repeating the deletion finds no entry, so the ID was really released and the command does not
  // succeed twice.
  EXPECT_EQ(command(0x21, 0), qxsim::kStatusNoSuchEntry);
  ASSERT_EQ(createDg(dgParam(0x00, {0, 1})), 0) << "its disks are free again";
}

TEST_F(DiskGroups, ModificationRenamesAndAddsFreeDisksToAnEmptyDg) {
  ASSERT_EQ(createDg(dgParam(0x00, {0, 1})), 0);
  storage().setDiskRole(5, DiskRole::DgSpare, 0);
  // ID 0 instead of 0xFFFF makes this a modification. The list names the full membership wanted,
  // old disks included, not just the added one.
  CreateOrModify_DG_Param grown = dgParam(0x00, {0, 1, 2}, 0, 0);
  // Six bytes include the terminator, so nothing of the default name "grp" shows through.
  std::memcpy(grown.Name, "wider", 6);
  ASSERT_EQ(createDg(grown), 0);
  EXPECT_EQ(grown.DGID, 0);
  EXPECT_EQ(u64(grown.Size), 3 * kWhole);
  DG_Info r = info(0);
  EXPECT_EQ(members(r), (std::vector<uint16_t>{0, 1, 2}));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.Name)), "wider");
  EXPECT_EQ(r.SparePDCount, 1) << "its spare stays";
  // An empty disk list changes no membership: only the name is replaced, and the size comes back
  // as it stands.
  CreateOrModify_DG_Param renamed = dgParam(0x00, {}, 0, 0);
  std::memcpy(renamed.Name, "again", 6);
  ASSERT_EQ(createDg(renamed), 0);
  EXPECT_EQ(u64(renamed.Size), 3 * kWhole) << "the size it has";
  r = info(0);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.Name)), "again");
  EXPECT_EQ(r.PDCount, 3);
}

TEST_F(DiskGroups, SizeOnlyAnswersWithoutCreating) {
  // Five disks less two for parity leave three data members. 1 000 000 / 3 rounds up to 333 334,
  // then to 2605 stripes or 333 440 blocks, so the answer is 1 000 320.
  CreateOrModify_DG_Param dg = dgParam(0x06, {0, 1, 2, 3, 4}, 1000000);
  ASSERT_EQ(createDg(dg, true), qxsim::kStatusSizeAdjusted);
  EXPECT_EQ(u64(dg.Size), 3 * ((1000000 / 3 + 1 + kStripe - 1) / kStripe * kStripe));
  EXPECT_TRUE(storage().view().dgIds().empty());
  EXPECT_TRUE(storage().view().blockIds().empty());
}

// The DG half is read in 4096-byte blocks, the VD half in the 512-byte units its BlockSize names.
TEST_F(DiskGroups, PackageOn4096ByteDisksHasTheRequestedSize) {
  // Both halves go in one record. The VD half names DG 0xFFFF because its DG does not exist yet;
  // the reply fills in the shared ID.
  Create_PackageVD_Param p;
  std::memset(&p, 0, sizeof p);
  p.array = dgParam(0x01, {8, 9});
  p.array.BlockSize = 4096;
  p.array.StripeBlockSize = 16;    // 64 KiB
  p.vd = vdParam(0xFFFF, 204800);  // 100 MiB
  p.vd.StripeBlockSize = 128;      // 64 KiB
  // An extra disk for the plain VD below, so that neither the mirror's disks nor the other fixture
  // disks are touched.
  storage().addDisk([] {
    qxsim::Disk d;
    d.id = 12;
    d.sectors = kDiskSectors;
    return d;
  }());
  qxsim::VdSpec taken;  // VD 0 exists, so the package takes ID 1 for both halves
  taken.raidMode = 0x00;
  taken.disks = {12};
  storage().createVd(taken);
  ASSERT_EQ(package(p), 0);
  EXPECT_EQ(p.array.DGID, 1);
  EXPECT_EQ(p.vd.VDID, 1);
  EXPECT_EQ(p.vd.DGID, 1);
  EXPECT_EQ(u64(p.vd.Size), 204800u) << "in the VD half's own units";
  // 200 000 is a multiple of 16, so the mirror offers one disk's full 200 000 blocks here.
  EXPECT_EQ(u64(p.array.Size), kBigDiskSectors / 16 * 16) << "the mirror's space in 4096-byte blocks";
  const auto v = storage().view();
  ASSERT_NE(v.dg(1), nullptr);
  EXPECT_TRUE(v.dg(1)->package);
  const LD_Info ld = v.ldInfo(1);
  EXPECT_EQ(ld.BlockSize, 4096u);
  // 204 800 units of 512 bytes become 25 600 blocks of 4096; both are 104 857 600 bytes. Comparing
  // bytes shows that the size was converted and not copied.
  EXPECT_EQ(u64(ld.Size) * 4096, 100u << 20);
  // The stripe is converted as well: 16 blocks of 4096 bytes are the same 64 KiB as 128 of 512.
  EXPECT_EQ(ld.StripeBlockSize, 16);
  EXPECT_EQ(ld.DGID, 1);
  EXPECT_EQ(info(1).BlockSize, 4096u);
  expectSpaceAddsUp(1);
}

TEST(PackageFeature, FirmwareWithoutItKnowsNeitherCommand) {
  // Uses an adapter of its own, since the fixture's description switches the feature on.
  qxsim::Adapter plain{0, NodeKind::Character, qxsim::AdapterDescription{}};
  Create_PackageVD_Param p{};
  std::array<uint8_t, 32> cdbs{};
  for (uint8_t sub : {0x14, 0x15}) {
    const auto c = cdbOf({QX_CDB_ADAPTER, sub});
    // Each command gets the buffer and length it would have on a capable adapter, so the
    // sub-opcode is what differs from a usable request.
    EXPECT_EQ(plain.run(c.data(), sub == 0x14 ? static_cast<void*>(&p) : cdbs.data(),
                        sub == 0x14 ? sizeof p : sizeof cdbs, QX_DATA_BOTH, NodeKind::Character),
              qxsim::kStatusUnknownCommand);
  }
}

// One way to damage a valid pair of deletion CDBs. The function edits the 32 bytes in place; the
// name becomes the test's name, so it must be unique and alphanumeric.
struct WrongDelete {
  const char* name;
  std::function<void(std::array<uint8_t, 32>&)> spoil;
};

// Serves both parameterised and plain tests. Only the TEST_P bodies may call GetParam(), since a
// TEST_F has no parameter.
class PackageDelete : public DiskGroups, public ::testing::WithParamInterface<WrongDelete> {
 protected:
  // Package 0 on disks 0 and 1 and a plain DG 1 with VD 1 on disks 2 and 3.
  void build() {
    // The second DG gives the cases a real DG and VD that are not a package, so an ID can be wrong
    // although it exists.
    Create_PackageVD_Param p;
    std::memset(&p, 0, sizeof p);
    p.array = dgParam(0x01, {0, 1});
    p.vd = vdParam(0xFFFF, 384000);
    p.vd.StripeBlockSize = kStripe;
    ASSERT_EQ(package(p), 0);
    ASSERT_EQ(createDg(dgParam(0x01, {2, 3})), 0);
    ASSERT_EQ(vdInSlot(vdParam(1, 384000)), 0);
  }
  // The payload is two 16-byte CDBs in a row: the DG deletion (0x21) in bytes 0-15 and the VD
  // deletion (0x04) in bytes 16-31. Both carry the same ID, low byte first: ID 0x0102 puts 2 in
  // bytes 2 and 18 and 1 in bytes 3 and 19.
  static std::array<uint8_t, 32> cdbs(uint16_t id, uint8_t deleteMbr = 0) {
    std::array<uint8_t, 32> c{};
    c[0] = QX_CDB_LOGICAL;
    c[1] = 0x21;
    c[2] = static_cast<uint8_t>(id);
    c[3] = static_cast<uint8_t>(id >> 8);
    c[16] = QX_CDB_LOGICAL;
    c[17] = 0x04;
    c[18] = c[2];
    c[19] = c[3];
    c[20] = deleteMbr;
    return c;
  }
};

TEST_P(PackageDelete, AWrongEmbeddedCdbChangesNothing) {
  build();
  std::array<uint8_t, 32> c = cdbs(0);
  GetParam().spoil(c);
  // Taken after build(), so the comparison covers just the refused command. Any status but 0 is
  // accepted, because the cases fail for different reasons.
  const std::string before = state();
  EXPECT_NE(deletePackage(c), 0);
  EXPECT_EQ(state(), before);
}

// The cases start from the valid pair for package 0. Since both halves carry the same ID,
// exchanging bytes 1 and 17 is enough to put the VD deletion first. An ID of 1 in byte 18 alone
// names a VD that exists, so it is the mismatch that must be noticed.
INSTANTIATE_TEST_SUITE_P(
    Cases, PackageDelete,
    ::testing::Values(WrongDelete{"DgDeleteOpcode", [](auto& c) { c[1] = 0x04; }},
                      WrongDelete{"VdDeleteOpcode", [](auto& c) { c[17] = 0x21; }},
                      WrongDelete{"CommandGroup", [](auto& c) { c[16] = QX_CDB_ADAPTER; }},
                      WrongDelete{"TheIdsDiffer", [](auto& c) { c[18] = 1; }},
                      WrongDelete{"AnExtraByte", [](auto& c) { c[9] = 1; }},
                      WrongDelete{"AnExtraByteInTheVdCdb", [](auto& c) { c[31] = 1; }},
                      WrongDelete{"DeleteMbrNotABoolean", [](auto& c) { c[20] = 2; }},
                      WrongDelete{"SwappedOrder", [](auto& c) { std::swap(c[1], c[17]); }},
                      WrongDelete{"APlainDg",
                                  [](auto& c) {
                                    // Both halves agree and name an existing DG and VD; they are
                                    // refused because DG 1 was not created as a package.
                                    c[2] = 1;
                                    c[18] = 1;
                                  }},
                      WrongDelete{"NoSuchPackage",
                                  [](auto& c) {
                                    // Here the pair is well formed too, but nothing has ID 7.
                                    c[2] = 7;
                                    c[18] = 7;
                                  }}),
    [](const ::testing::TestParamInfo<WrongDelete>& i) { return std::string(i.param.name); });

TEST_F(PackageDelete, TheExactPairDeletesThePackageAsOneChange) {
  build();
  size_t commits = 0;
  // Installed after build(), so the count starts at zero for the deletion. A VD and a DG removed
  // in two steps would count 2 and expose a state between them.
  storage().setCommitHook(
      [&](const qxsim::Storage::View&, const qxsim::Storage::View&, uint32_t) { ++commits; });
  ASSERT_EQ(deletePackage(cdbs(0, 1)), 0);
  EXPECT_EQ(commits, 1u);
  const auto v = storage().view();
  EXPECT_EQ(v.dg(0), nullptr);
  EXPECT_EQ(v.vd(0), nullptr);
  EXPECT_NE(v.dg(1), nullptr) << "the other DG stays";
  for (uint16_t hd : {0, 1}) EXPECT_EQ(v.roleOf(hd), DiskRole::Free);
}

// The two VDs are chosen to differ under the new layout. 384 000 over four data members is 750
// whole stripes each; 3840 gives 960 each, which is 7.5 stripes.
TEST_F(DiskGroups, MigrationFromFourToFiveDisksGrowsTheSpace) {
  ASSERT_EQ(createDg(dgParam(0x05, {0, 1, 2, 3})), 0);
  ASSERT_EQ(vdInSlot(vdParam(0, 384000)), 0);
  ASSERT_EQ(vdInSlot(vdParam(0, 3 * 1280)), 0);
  const uint64_t before = u64(info(0).TotalManagedSpace);
  ASSERT_EQ(migrate(0, dgParam(0x05, {0, 1, 2, 3, 4})), 0);
  DG_Info r = info(0);
  EXPECT_EQ(r.BgaType, qxsim::kDgBgaMigration);
  EXPECT_EQ(r.BgaState, qxsim::kBgaRunning);
  EXPECT_EQ(r.PDCount, 4) << "the new disk joins when the migration ends";
  // The size fits and is a whole number of stripes, so the running migration is the only thing in
  // its way.
  EXPECT_EQ(vdInSlot(vdParam(0, 3840)), qxsim::kStatusActivityRunning);
  EXPECT_EQ(createDg(dgParam(0x05, {0, 1, 2, 3}, 0, 0)), qxsim::kStatusActivityRunning);
  EXPECT_EQ(createDg(dgParam(0x00, {4, 5})), qxsim::kStatusDiskUnusable)
      << "disk 4 is held for the migration";

  // Pins the duration: after 399 units of the model's clock the migration still runs, and the
  // 400th ends it.
  storage().advanceClock(399);
  EXPECT_EQ(info(0).BgaType, qxsim::kDgBgaMigration);
  storage().advanceClock(1);
  r = info(0);
  // The type returns to 0 while the state stays at completed, so a finished activity must be
  // recognised by both fields together.
  EXPECT_EQ(r.BgaType, 0);
  EXPECT_EQ(r.BgaState, qxsim::kBgaCompleted);
  EXPECT_EQ(members(r), (std::vector<uint16_t>{0, 1, 2, 3, 4}));
  EXPECT_EQ(u64(r.TotalManagedSpace), 4 * kWhole);
  EXPECT_GT(u64(r.TotalManagedSpace), before);
  EXPECT_GE(u64(r.VDSlotSize[0]), 384000u);
  // A lower bound, because 3840 blocks no longer divide into whole stripes; rounding up to 8
  // stripes per member would give 4096.
  EXPECT_GE(u64(r.VDSlotSize[1]), 3840u);
  expectSpaceAddsUp(0);
  const auto v = storage().view();
  for (uint16_t vd : {0, 1}) {
    EXPECT_EQ(v.ldInfo(vd).HDCount, 5) << "its VDs spread over the five disks";
    EXPECT_EQ(v.ldInfo(vd).RaidMode, 0x05);
  }
  EXPECT_EQ(v.raidStatus(4).Status, QX_HD_STATUS_MEMBER);
}

// Selects how the rebuild is addressed; both cases must lead to the same result in the test below.
struct RebuildCase {
  const char* name;
  uint8_t type;
  uint16_t id;  // DG 0 holds VD 1 (VD 0 is a plain one)
};

class FirmwareDgRebuild : public DiskGroups, public ::testing::WithParamInterface<RebuildCase> {};

TEST_P(FirmwareDgRebuild, TheListedDiskBecomesAMember) {
  // The plain VD takes ID 0, so the DG's VD becomes VD 1. DG and VD IDs thus differ, and an ID
  // read as the wrong kind would address another object.
  qxsim::VdSpec plain;
  plain.raidMode = 0x00;
  plain.disks = {7};
  storage().createVd(plain);
  ASSERT_EQ(createDg(dgParam(0x05, {0, 1, 2})), 0);
  ASSERT_EQ(vdInSlot(vdParam(0, 384000)), 0);
  ASSERT_EQ(storage().view().vd(1)->dgId, 0);
  qxsim::failDisk(storage(), 1);
  EXPECT_EQ(info(0).Status, qxsim::kDgDegraded);
  EXPECT_EQ(storage().view().vd(1)->status, qxsim::kVdDegraded);

  ASSERT_EQ(rebuild(rebuildParam(GetParam().id, GetParam().type, {5})), 0);
  DG_Info r = info(0);
  // Disk 5 takes the failed disk's position in the middle and is not appended; the order matters
  // because it is the layout of the DG.
  EXPECT_EQ(members(r), (std::vector<uint16_t>{0, 5, 2}));
  EXPECT_EQ(r.BgaType, qxsim::kDgBgaRebuild);
  EXPECT_EQ(r.Status, qxsim::kDgRebuilding);
  EXPECT_EQ(storage().view().raidStatus(5).Status, QX_HD_STATUS_MEMBER);
  EXPECT_EQ(storage().view().vd(1)->status, qxsim::kVdRebuilding);
  EXPECT_EQ(command(0x27, 0, 4), qxsim::kStatusWrongVdState) << "a rebuild runs to its end";
  // Long enough for this rebuild to finish, after which both the DG and its VD must have left the
  // rebuilding state.
  storage().advanceClock(200);
  r = info(0);
  EXPECT_EQ(r.BgaType, 0);
  EXPECT_EQ(r.Status, qxsim::kDgNormal);
  EXPECT_EQ(storage().view().vd(1)->status, qxsim::kVdNormal);
  EXPECT_TRUE(storage().view().blocksOf(1).empty()) << "the failed member keeps nothing";
}

INSTANTIATE_TEST_SUITE_P(Types, FirmwareDgRebuild,
                         ::testing::Values(RebuildCase{"TheDgById", 1, 0}, RebuildCase{"OneVdById", 2, 1}),
                         [](const ::testing::TestParamInfo<RebuildCase>& i) {
                           return std::string(i.param.name);
                         });

TEST_F(DiskGroups, ADgSpareTakesAFailedMembersPlace) {
  ASSERT_EQ(createDg(dgParam(0x01, {0, 1})), 0);
  ASSERT_EQ(vdInSlot(vdParam(0, 3840)), 0);
  // Both kinds of spare are available before the failure, so the result shows which one is
  // preferred.
  storage().setDiskRole(3, DiskRole::GlobalSpare);
  storage().setDiskRole(2, DiskRole::DgSpare, 0);
  a.powerOn();
  // Throws away the events queued so far, so that what is drained after the failure was caused by
  // it.
  a.events().drain();
  // No rebuild command follows: the failure itself brings in the spare and starts the rebuild.
  qxsim::failDisk(storage(), 0);
  const DG_Info r = info(0);
  EXPECT_EQ(members(r), (std::vector<uint16_t>{2, 1})) << "its own spare before the global one";
  EXPECT_EQ(r.BgaType, qxsim::kDgBgaRebuild);
  EXPECT_EQ(storage().view().roleOf(3), DiskRole::GlobalSpare);
  // The event follows from the committed change: the spare now serves the DG (class 2 code 59).
  bool used = false;
  for (const DriverEvent_V2& e : a.events().drain()) {
    DriverEvent d;
    // DriverEvent is filled from the front of the larger record, which begins with the same
    // fields.
    std::memcpy(&d, &e, sizeof d);
    // The class sits in the upper 16 bits and the code in the lower ones: 2 * 65536 + 59 = 131
    // 131. Params[0] is then the disk and Params[1] the DG.
    if (d.EventID == (2u << 16 | 59u)) {
      used = true;
      EXPECT_EQ(d.Params[0], 2u);
      EXPECT_EQ(d.Params[1], 0u) << "the DG as the array";
    }
  }
  EXPECT_TRUE(used);
  const auto journal = a.stateEvents().journal();
  // The journal must hold the same change seen from the DG: its activity going from 0 to rebuild.
  EXPECT_NE(
      std::find(journal.begin(), journal.end(),
                qxsim::StateChange{qxsim::StateChange::Object::Dg, 0, "activity", 0, qxsim::kDgBgaRebuild}),
      journal.end());
}

// The functions take the base fixture because the derived one, which has this struct as its
// parameter type, is declared later. An empty setup means that the common DG and VD are enough.
struct Refusal {
  const char* name;
  std::function<void(DiskGroups&)> setup;  // after DG 0 (RAID 5 on 0-2) with VD 0 is built
  std::function<uint8_t(DiskGroups&)> send;
  uint8_t status;
};

// The using-declarations make protected helpers public, since the lambdas in the case table are
// not members and could not call them otherwise.
class FirmwareDgRefusals : public DiskGroups, public ::testing::WithParamInterface<Refusal> {
 public:
  using DiskGroups::command;
  using DiskGroups::createDg;
  using DiskGroups::migrate;
  using DiskGroups::rebuild;
  using DiskGroups::storage;
  using DiskGroups::vdInSlot;
  // Sends a plain VD record with the ID in bytes 2-3: sub-opcode 0x00 creates a VD, 0x0B migrates
  // one.
  uint8_t withLdParam(uint8_t sub, uint16_t id, Create_LD_Param p) {
    return send({QX_CDB_LOGICAL, sub, static_cast<uint8_t>(id), static_cast<uint8_t>(id >> 8)}, p,
                QX_DATA_OUT);
  }
  uint8_t setConfig(uint16_t id, DG_CONFIG c) {
    return send({QX_CDB_LOGICAL, 0x2B, static_cast<uint8_t>(id), static_cast<uint8_t>(id >> 8)}, c,
                QX_DATA_OUT);
  }
};

Create_LD_Param ldParam(uint8_t mode, std::vector<uint16_t> disks) {
  Create_LD_Param p;
  std::memset(&p, 0, sizeof p);
  p.RaidMode = mode;
  p.HDCount = static_cast<QX_U8>(disks.size());
  p.StripeBlockSize = kStripe;
  // Copies the list without a bound, so it must fit in HDIDs; the cases pass no more than four
  // disks.
  std::memcpy(p.HDIDs, disks.data(), disks.size() * 2);
  return p;
}

TEST_P(FirmwareDgRefusals, AnswerTheirStatusAndChangeNothing) {
  ASSERT_EQ(createDg(dgParam(0x05, {0, 1, 2})), 0);
  ASSERT_EQ(vdInSlot(vdParam(0, 384000)), 0);
  // An empty std::function would throw when called, hence the test first. The snapshot follows the
  // setup, so a migration or failure started there belongs to the state that must survive.
  if (GetParam().setup) GetParam().setup(*this);
  const std::string before = state();
  EXPECT_EQ(GetParam().send(*this), GetParam().status);
  EXPECT_EQ(state(), before);
}

// Adds disk 3 to the three members and leaves the clock alone, so the migration is still running
// when the refused command arrives.
auto migrating = [](DiskGroups& f) {
  ASSERT_EQ(static_cast<FirmwareDgRefusals&>(f).migrate(0, dgParam(0x05, {0, 1, 2, 3})), 0);
};
auto failed1 = [](DiskGroups& f) { qxsim::failDisk(static_cast<FirmwareDgRefusals&>(f).storage(), 1); };
// An unchecked downcast. It holds because the test passes *this, which is a FirmwareDgRefusals; a
// function of this table must not be called with another fixture.
FirmwareDgRefusals& as(DiskGroups& f) { return static_cast<FirmwareDgRefusals&>(f); }

// DG 0 occupies disks 0-2 and its VD slot 0, so disks 3-7 are free for requests with a single
// defect. Its space is 2 * 999 936 blocks, so a VD of 3 * kWhole cannot fit; {0, 1, 3, 4} drops
// member 2; slots end at 31, so 32 is the first one out of range.
INSTANTIATE_TEST_SUITE_P(
    Cases, FirmwareDgRefusals,
    ::testing::Values(
        Refusal{"Raid5OverTwoDisks", {}, [](DiskGroups& f) { return as(f).createDg(dgParam(0x05, {3, 4})); },
                qxsim::kStatusMemberCount},
        Refusal{"MoreThan128Disks", {},
                [](DiskGroups& f) {
                  // Only the count is raised; the list still names two disks, and dgParam() could
                  // not have produced this record.
                  CreateOrModify_DG_Param p = dgParam(0x00, {3, 4});
                  p.PDCount = 129;
                  return as(f).createDg(p);
                },
                qxsim::kStatusMemberCount},
        Refusal{"MixedSectorSizes", {}, [](DiskGroups& f) { return as(f).createDg(dgParam(0x00, {3, 8})); },
                qxsim::kStatusSectorSizes},
        Refusal{"ADiskListedTwice", {}, [](DiskGroups& f) { return as(f).createDg(dgParam(0x00, {3, 3})); },
                qxsim::kStatusDiskUnusable},
        Refusal{"AnotherDgsMember", {}, [](DiskGroups& f) { return as(f).createDg(dgParam(0x00, {2, 3})); },
                qxsim::kStatusDiskUnusable},
        Refusal{"AGlobalSpare", [](DiskGroups& f) { as(f).storage().setDiskRole(3, DiskRole::GlobalSpare); },
                [](DiskGroups& f) { return as(f).createDg(dgParam(0x00, {3, 4})); }, qxsim::kStatusDiskUnusable},
        Refusal{"APlainVdsMember", [](DiskGroups& f) { as(f).withLdParam(0x00, 0, ldParam(0x00, {3})); },
                [](DiskGroups& f) { return as(f).createDg(dgParam(0x00, {3, 4})); }, qxsim::kStatusDiskUnusable},
        Refusal{"ASizeTooLarge", {},
                [](DiskGroups& f) { return as(f).createDg(dgParam(0x00, {3, 4}, 2 * kDiskSectors + 1)); },
                qxsim::kStatusNoRoom},
        Refusal{"StripeZero", {},
                [](DiskGroups& f) {
                  CreateOrModify_DG_Param p = dgParam(0x00, {3, 4});
                  p.StripeBlockSize = 0;
                  return as(f).createDg(p);
                },
                qxsim::kStatusInvalidField},
        Refusal{"ModifyingAMissingDg", {}, [](DiskGroups& f) { return as(f).createDg(dgParam(0x00, {3, 4}, 0, 5)); },
                qxsim::kStatusNoSuchEntry},
        Refusal{"ModifyingDuringAMigration", migrating,
                [](DiskGroups& f) { return as(f).createDg(dgParam(0x05, {0, 1, 2}, 0, 0)); },
                qxsim::kStatusActivityRunning},
        Refusal{"AddingDisksUnderAVd", {},
                [](DiskGroups& f) { return as(f).createDg(dgParam(0x05, {0, 1, 2, 3}, 0, 0)); },
                qxsim::kStatusWrongVdState},
        Refusal{"ASlotPast31", {}, [](DiskGroups& f) { return as(f).vdInSlot(vdParam(0, 3840, 32)); },
                qxsim::kStatusInvalidField},
        Refusal{"ASlotInUse", {}, [](DiskGroups& f) { return as(f).vdInSlot(vdParam(0, 3840, 0)); },
                qxsim::kStatusInvalidField},
        Refusal{"AVdLargerThanTheRest", {}, [](DiskGroups& f) { return as(f).vdInSlot(vdParam(0, 3 * kWhole)); },
                qxsim::kStatusNoRoom},
        Refusal{"AVdInAMissingDg", {}, [](DiskGroups& f) { return as(f).vdInSlot(vdParam(4, 3840)); },
                qxsim::kStatusNoSuchEntry},
        Refusal{"AVdInADegradedDg", failed1, [](DiskGroups& f) { return as(f).vdInSlot(vdParam(0, 3840)); },
                qxsim::kStatusWrongVdState},
        Refusal{"MigrationDroppingAMember", {},
                [](DiskGroups& f) { return as(f).migrate(0, dgParam(0x05, {0, 1, 3, 4})); },
                qxsim::kStatusInvalidField},
        Refusal{"MigrationToWhatItIs", {}, [](DiskGroups& f) { return as(f).migrate(0, dgParam(0x05, {0, 1, 2})); },
                qxsim::kStatusInvalidField},
        Refusal{"MigrationOfADegradedDg", failed1,
                [](DiskGroups& f) { return as(f).migrate(0, dgParam(0x05, {0, 1, 2, 3})); },
                qxsim::kStatusWrongVdState},
        Refusal{"SecondMigration", migrating,
                [](DiskGroups& f) { return as(f).migrate(0, dgParam(0x05, {0, 1, 2, 3, 4})); },
                qxsim::kStatusActivityRunning},
        Refusal{"RebuildOfAHealthyDg", {}, [](DiskGroups& f) { return as(f).rebuild(rebuildParam(0, 1, {5})); },
                qxsim::kStatusWrongVdState},
        Refusal{"RebuildType3", failed1, [](DiskGroups& f) { return as(f).rebuild(rebuildParam(0, 3, {5})); },
                qxsim::kStatusInvalidField},
        Refusal{"RebuildWithoutDisks", failed1, [](DiskGroups& f) { return as(f).rebuild(rebuildParam(0, 1, {})); },
                qxsim::kStatusInvalidField},
        Refusal{"RebuildOntoAMismatchedDisk", failed1,
                [](DiskGroups& f) { return as(f).rebuild(rebuildParam(0, 1, {8})); }, qxsim::kStatusSectorSizes},
        Refusal{"RebuildOntoMoreDisksThanFailed", failed1,
                [](DiskGroups& f) { return as(f).rebuild(rebuildParam(0, 1, {5, 6})); }, qxsim::kStatusInvalidField},
        Refusal{"ControlAction5", {}, [](DiskGroups& f) { return as(f).command(0x27, 0, 5); },
                qxsim::kStatusInvalidField},
        Refusal{"PauseWithNothingRunning", {}, [](DiskGroups& f) { return as(f).command(0x27, 0, 2); },
                qxsim::kStatusWrongVdState},
        Refusal{"ControlOfAMissingDg", {}, [](DiskGroups& f) { return as(f).command(0x27, 3, 0); },
                qxsim::kStatusNoSuchEntry},
        Refusal{"WriteCacheNotABoolean", {},
                [](DiskGroups& f) {
                  // The flag accepts 0 or 1, so 2 is the smallest value out of range.
                  DG_CONFIG c{};
                  c.WriteCacheOn = 2;
                  return as(f).setConfig(0, c);
                },
                qxsim::kStatusInvalidField},
        Refusal{"VdRebuildOfADgVd", failed1, [](DiskGroups& f) { return as(f).command(0x08, 0, 5); },
                qxsim::kStatusWrongVdState},
        Refusal{"VdMigrationOfADgVd", {},
                [](DiskGroups& f) { return as(f).withLdParam(0x0B, 0, ldParam(0x05, {0, 1, 2, 3})); },
                qxsim::kStatusWrongVdState},
        Refusal{"PlainVdRebuildOntoADgMember",
                [](DiskGroups& f) {
                  // The mirror gets VD ID 1, as the DG's VD already has 0. Once disk 4 has failed,
                  // the rebuild itself would be legitimate; the disk it names, 0, is a member of
                  // the DG.
                  as(f).withLdParam(0x00, 0, ldParam(0x01, {3, 4}));
                  qxsim::failDisk(as(f).storage(), 4);
                },
                [](DiskGroups& f) { return as(f).command(0x08, 1, 0); }, qxsim::kStatusDiskUnusable},
        Refusal{"PlainVdOnADgMember", {},
                [](DiskGroups& f) { return as(f).withLdParam(0x00, 0, ldParam(0x00, {2, 3})); },
                qxsim::kStatusDiskUnusable}),
    [](const ::testing::TestParamInfo<Refusal>& i) { return std::string(i.param.name); });

TEST_F(DiskGroups, ConfigurationWritesNameAndWriteCache) {
  ASSERT_EQ(createDg(dgParam(0x00, {0, 1})), 0);
  DG_CONFIG c{};
  c.WriteCacheOn = 0;
  std::memcpy(c.Name, "0123456789ABCDEF", 16);  // unterminated: the firmware keeps 16 characters
  ASSERT_EQ(send({QX_CDB_LOGICAL, 0x2B, 0, 0}, c, QX_DATA_OUT), 0);
  // Same layout as in info(), but requested as a list: the cleared starting index begins at the
  // first DG, and one entry is asked for.
  struct {
    RequestHeader h;
    DG_CONFIG r;
  } QX_PACKED req;
  std::memset(&req, 0, sizeof req);
  req.h.requestType = QX_REQUEST_LIST;
  req.h.numRequested = 1;
  ASSERT_EQ(send({QX_CDB_LOGICAL, 0x2A, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, req, QX_DATA_BOTH), 0);
  EXPECT_EQ(req.h.numReturned, 1);
  EXPECT_EQ(req.r.WriteCacheOn, 0);
  // The length is passed explicitly because a full 16-character name has no terminator to stop at.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(req.r.Name), 16), "0123456789ABCDEF");
  EXPECT_EQ(storage().view().dg(0)->name, "0123456789ABCDEF");
}

// A seeded random run of DG creation, VDs in slots, deletion, failures,
// rebuilds, migrations and activity control: every change passes the model's
// check, and each DG's space adds up.
TEST_F(DiskGroups, RandomSequenceKeepsEveryInvariant) {
  // The seed differs on each run. It is printed and attached to failures, so that putting the
  // reported number here repeats a failing sequence.
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::cout << "disk group random sequence seed " << seed << "\n";
  std::mt19937 rng(seed);
  // Returns 0 to n - 1. n must not be 0, so the choice of a DG below first checks for an empty
  // list.
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  // Draws from disks 0-7 only, which share one sector size.
  auto disk = [&] { return static_cast<uint16_t>(pick(8)); };
  const uint8_t levels[] = {0x00, 0x05, 0x06, 0x10};
  for (int step = 0; step < 300; ++step) {
    // Read anew in each step, since the previous one may have created or deleted a DG.
    const std::vector<uint16_t> dgs = storage().view().dgIds();
    const uint16_t dg = dgs.empty() ? 0 : dgs[pick(dgs.size())];
    uint8_t status = 0;
    // Without a DG the only useful step is creating one. Otherwise nine equally likely draws are
    // made, and creating a VD owns three of them so that the DGs fill up.
    switch (dgs.empty() ? 0 : pick(9)) {
      case 0: {
        std::vector<uint16_t> disks;
        // Two to five disks, drawn with repetition. Duplicates and disks in use are wanted here:
        // the firmware must refuse them with an ordinary status.
        for (size_t i = 0, n = 2 + pick(4); i < n; ++i) disks.push_back(disk());
        status = createDg(dgParam(levels[pick(4)], disks, pick(2) ? 0 : 10000 * (1 + pick(100))));
        break;
      }
      case 1:
      case 2:
      case 8:
        // Two requests in three ask for 1000 to 500 000 blocks, mostly not whole stripes; the
        // others take the largest free part.
        status = vdInSlot(vdParam(dg, pick(3) ? 1000 * (1 + pick(500)) : 0));
        break;
      case 3:
        // Deletion is made rarer, 1 in 27 steps while a DG exists, so that DGs live long enough to
        // be migrated and rebuilt.
        if (pick(3) == 0) status = command(0x21, dg);
        break;
      case 4:
        qxsim::failDisk(storage(), disk());
        break;
      case 5:
        status = rebuild(rebuildParam(dg, 1, {disk()}));
        break;
      case 6:
        // The grown list starts with the current members, because a migration that drops one is
        // answered as an invalid field, which this run treats as an error.
        if (const qxsim::Dg* g = storage().view().dg(dg)) {
          std::vector<uint16_t> grown = members(info(dg));
          grown.push_back(disk());
          if (g->raidMode == 0x10) grown.push_back(disk());  // mirrors grow in pairs
          status = migrate(dg, dgParam(g->raidMode == 0x10 ? 0x01 : g->raidMode, grown));
        }
        break;
      case 7:
        // Action 5 is left out, as it is refused as an invalid field and would trip the check
        // below.
        status = command(0x27, dg, static_cast<uint8_t>(std::vector<uint8_t>{0, 2, 3, 4, 7}[pick(5)]));
    }
    // The model's check refusing an engine change reads as an invalid field; none of these asks for one.
    EXPECT_NE(status, qxsim::kStatusInvalidField) << "step " << step;
    // Advances by 0 to 299 units, so some activities finish within a step while others are still
    // running when the next command arrives.
    storage().advanceClock(static_cast<uint32_t>(pick(300)));
    // In about one step of ten, failed disks that hold no blocks return to service. Without this
    // the eight disks would run out and later steps would only collect refusals.
    if (pick(10) == 0)
      for (const qxsim::Disk& d : storage().disks())
        if (d.role == DiskRole::Failed && storage().view().blocksOf(d.id).empty())
          storage().setDiskRole(d.id, DiskRole::Free);
    const auto view = storage().view();
    for (uint16_t id : view.dgIds()) {
      // The sum is skipped for mode 0x11; the slot and member checks below still apply to such a
      // DG.
      if (view.dg(id)->raidMode != 0x11) expectSpaceAddsUp(id);
      const DG_Info r = info(id);
      for (unsigned i = 0; i < r.VDSlotCount; ++i)
        if (r.VDIDs[i] != 0xFFFF) {
          EXPECT_EQ(view.ldInfo(r.VDIDs[i]).DGID, id);
          // The same size is reported in two places, the VD's own record and the DG's slot table,
          // and the two must agree after each step.
          EXPECT_EQ(u64(view.ldInfo(r.VDIDs[i]).Size), u64(r.VDSlotSize[i]));
        }
      for (uint16_t hd : members(r))
        if (view.disk(hd)->role != DiskRole::Failed) {
          EXPECT_EQ(view.raidStatus(hd).Status, QX_HD_STATUS_MEMBER);
          EXPECT_EQ(view.raidStatus(hd).DGID, id);
        }
    }
  }
}

}  // namespace
}  // namespace sim_dg_test
