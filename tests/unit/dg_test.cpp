// Disk groups: the lists and their normalisation, settings, DG and VD-in-DG
// creation as they reach the wire, and the deletion and activity control that
// protect the running system's VDs.
#include <gtest/gtest.h>

#include <qxapi/qxapi.h>

#include <cstring>
#include <vector>

#include "dg_fixture.h"

namespace dg_test {
namespace {

using qxtest::DgTest;
using qxtest::listOnce;
using qxtest::u64;

// One DG record as the adapter wrote it, and what the caller reads after normalisation.
struct Mapping {
  const char* what;
  QX_U32 blockSize;
  unsigned long long total;
  QX_U16 stripe;
  QX_U8 slotCount;
  QX_U16 bgaType;
  // The fields up to here are what the adapter writes, in blocks; the want fields below are what
  // the caller reads, with sizes and stripe in KiB.
  QX_U8 status;
  QX_U32 wantBlockSize;
  unsigned long long wantTotal;
  QX_U16 wantStripe;
  QX_U8 wantStatus;
};

void PrintTo(const Mapping& c, std::ostream* os) { *os << c.what; }

// Sizes convert as blocks * block size / 1024: 1000 blocks of 4096 bytes are 4000 KiB and a stripe
// of 16 blocks is 64 KiB. A block size of 520 or 0 is replaced by 512, so 1000 blocks become 500
// KiB. Activity type 1 overrides the status with 1, while type 2 leaves the 5 alone.
const Mapping kMappings[] = {
    {"4096 byte blocks", 4096, 1000, 16, 2, 0, 0, 4096, 4000, 64, 0},
    {"512 byte blocks", 512, 1000, 128, 2, 0, 0, 512, 500, 64, 0},
    {"block size below 1024 counts as 512", 520, 1000, 128, 2, 0, 0, 512, 500, 64, 0},
    {"block size 0 counts as 512", 0, 2048, 128, 2, 0, 3, 512, 1024, 64, 3},
    {"1024 byte blocks", 1024, 1000, 64, 2, 0, 0, 1024, 1000, 64, 0},
    {"rebuild activity sets status 1", 512, 0, 128, 0, 1, 0, 512, 0, 64, 1},
    {"other activity keeps the status", 512, 0, 128, 0, 2, 5, 512, 0, 64, 5},
};

class DgInfoMapping : public DgTest, public ::testing::WithParamInterface<Mapping> {};

TEST_P(DgInfoMapping, NormalisedAsListed) {
  const Mapping& c = GetParam();
  buildDg();
  DG_Info d = wireDg(7, QX_RAID_5, {1, 2, 3}, {4, 9});
  d.BlockSize = c.blockSize;
  d.TotalManagedSpace = qx::inter_ToU64(c.total);
  d.RemainingManagedSpace = qx::inter_ToU64(c.total / 2);
  d.SmallestAvailablePDSize = qx::inter_ToU64(c.total / 4);
  d.StripeBlockSize = c.stripe;
  d.VDSlotCount = c.slotCount;
  // Each slot gets its own size, so a conversion that mixed up slots or ran past the slot count
  // would show.
  for (unsigned i = 0; i < QX_DG_MAX_VD_SLOTS; ++i) d.VDSlotSize[i] = qx::inter_ToU64(1000 + i);
  d.BgaType = c.bgaType;
  d.Status = c.status;
  dgs_ = {d};
  start();
  const auto got = listOnce<DG_Info>(QX_DG_GetInfo, 0, 4);
  ASSERT_EQ(got.status, 0);
  ASSERT_EQ(got.records.size(), 1u);
  const DG_Info& r = got.records[0];
  EXPECT_EQ(r.BlockSize, c.wantBlockSize);
  EXPECT_EQ(u64(r.TotalManagedSpace), c.wantTotal);
  EXPECT_EQ(u64(r.RemainingManagedSpace), c.total / 2 * c.wantBlockSize / 1024);
  EXPECT_EQ(u64(r.SmallestAvailablePDSize), c.total / 4 * c.wantBlockSize / 1024);
  EXPECT_EQ(r.StripeBlockSize, c.wantStripe);
  EXPECT_EQ(r.Status, c.wantStatus);
  EXPECT_EQ(r.AdapterID, 0);
  for (unsigned i = 0; i < QX_DG_MAX_VD_SLOTS; ++i) {
    // Conversion stops at the slot count. With two slots of 4096-byte blocks, slot 1 becomes 1001
    // * 4096 / 1024 = 4004, while slot 2 keeps its raw 1002.
    const unsigned long long want = i < c.slotCount ? (1000ull + i) * c.wantBlockSize / 1024 : 1000 + i;
    EXPECT_EQ(u64(r.VDSlotSize[i]), want) << "slot " << i << (i < c.slotCount ? "" : " left as written");
  }
  const auto cmd = sentOf(QX_CDB_LOGICAL, 0x22).at(0);
  // The transfer is sized for the four records requested, although one DG exists.
  EXPECT_EQ(cmd.length, sizeof(RequestHeader) + 4 * sizeof(DG_Info));
  EXPECT_EQ(cmd.direction, QX_DATA_BOTH);
}

INSTANTIATE_TEST_SUITE_P(Records, DgInfoMapping, ::testing::ValuesIn(kMappings), qxtest::NamedByWhat{});

// A fixed-record adapter claims every slot it was given: the slots it left alone are not DGs.
TEST_F(DgTest, FixedRecordListsReportOnlyTheDgsTheAdapterFilled) {
  qxsim::AdapterDescription d;
  // A buffer size of 0 makes this an adapter with fixed records.
  d.maxBufferSize = 0;
  buildDg(d);
  dgs_ = {wireDg(0, QX_RAID_5, {1, 2, 3}), wireDg(1, QX_RAID_1, {4, 5})};
  start();
  const auto info = listOnce<DG_Info>(QX_DG_GetInfo, 0, 6, QX_REQUEST_LIST, 0, 0x00);
  ASSERT_EQ(info.status, 0);
  // Six slots were offered and two were filled, so the library has to cut the adapter's count down
  // itself. The assertion also protects the access to records[1] below.
  ASSERT_EQ(info.header.numReturned, 2);
  EXPECT_EQ(info.header.numRequested, 6) << "restored";
  EXPECT_EQ(info.records[1].DGID, 1);
  const auto config = listOnce<DG_CONFIG>(QX_DG_GetConfig, 0, 6, QX_REQUEST_LIST, 0, 0x00);
  ASSERT_EQ(config.status, 0);
  EXPECT_EQ(config.header.numReturned, 2);
}

TEST_F(DgTest, PagedListAndByIdRead) {
  buildDg();
  dgs_ = {wireDg(0, QX_RAID_5, {1, 2, 3}), wireDg(4, QX_RAID_1, {4, 5}, {2})};
  start();
  const auto all = listOnce<DG_Info>(QX_DG_GetInfo, 0, 8);
  ASSERT_EQ(all.status, 0);
  ASSERT_EQ(all.records.size(), 2u);
  EXPECT_EQ(all.records[1].PDCount, 2);
  // Member and VD slots beyond the ones in use read 0xFFFF, so 0 remains a valid ID.
  EXPECT_EQ(all.records[1].PDIDs[2], 0xFFFF);
  // For a request by ID the starting index carries the DG's ID, here 4, and exactly that one
  // record comes back.
  const auto one = listOnce<DG_Info>(QX_DG_GetInfo, 0, 1, QX_REQUEST_BY_ID, 4);
  ASSERT_EQ(one.records.size(), 1u);
  EXPECT_EQ(one.records[0].VDIDs[0], 2);
  EXPECT_EQ(one.records[0].VDIDs[1], 0xFFFF);
  EXPECT_EQ(listOnce<DG_Info>(QX_DG_GetInfo, 0, 0).status, QX_STATUS_BAD_REQUEST_COUNT);
  EXPECT_EQ(listOnce<DG_Info>(QX_DG_GetInfo, 3, 1).status, QX_STATUS_NO_ADAPTER);
  EXPECT_EQ(listOnce<DG_CONFIG>(QX_DG_GetConfig, 3, 1).status, QX_STATUS_NO_ADAPTER);
}

TEST_F(DgTest, SetConfigSendsTheRecordWithATerminatedName) {
  buildDg();
  start();
  DG_CONFIG c;
  // Fills the whole record with letters, which leaves the 16-byte name without a terminator. The
  // library has to overwrite the last byte and keep the fifteen before it.
  std::memset(&c, 'A', sizeof c);
  c.DGID = 2;
  c.WriteCacheOn = 1;
  // The CDB takes its ID from this argument, low byte first, and not from the DGID of 2 inside the
  // record.
  ASSERT_EQ(QX_DG_SetConfig(0, 0x0102, &c), 0);
  const auto cmd = sentOf(QX_CDB_LOGICAL, 0x2B).at(0);
  EXPECT_EQ(cdbOf(cmd), cdb(QX_CDB_LOGICAL, 0x2B, {0x02, 0x01}));
  EXPECT_EQ(cmd.direction, QX_DATA_OUT);
  const DG_CONFIG w = sentAs<DG_CONFIG>(QX_CDB_LOGICAL, 0x2B);
  EXPECT_EQ(w.Name[14], 'A');
  EXPECT_EQ(w.Name[15], 0);
  EXPECT_EQ(w.WriteCacheOn, 1);
  EXPECT_EQ(QX_DG_SetConfig(0, 1, nullptr), QX_STATUS_INVALID_PARAMETER);
}

// (level, members, parity, sub VDs, MaxParityDisks) -> status.
struct Parity {
  const char* what;
  QX_U8 mode, subVds, parity, disks, maxParity, want;
};

void PrintTo(const Parity& c, std::ostream* os) { *os << c.what; }

// RAID 6 needs at least four disks for two parity; a disk count of 0 skips that test. RAID 60 is
// judged per sub VD: eight disks with four parity are two groups of four with two, three parity
// disks cannot be split evenly, and six exceed the limit of 2 with three per group. Without sub
// VDs there is nothing to divide by, which has its own status 57.
const Parity kParities[] = {
    {"RAID 6 four disks two parity", QX_RAID_6, 0, 2, 4, 2, 0},
    {"RAID 6 three disks two parity", QX_RAID_6, 0, 2, 3, 2, 66},
    {"RAID 6 one parity disk", QX_RAID_6, 0, 1, 4, 2, 66},
    {"RAID 6 parity above the limit", QX_RAID_6, 0, 3, 8, 2, 66},
    {"RAID 6 without a disk count", QX_RAID_6, 0, 2, 0, 2, 0},
    {"RAID 60 eight disks four parity", QX_RAID_60, 2, 4, 8, 2, 0},
    {"RAID 60 eight disks three parity", QX_RAID_60, 2, 3, 8, 2, 66},
    {"RAID 60 without sub VDs", QX_RAID_60, 0, 4, 8, 2, 57},
    {"RAID 60 six parity above the limit per sub VD", QX_RAID_60, 2, 6, 12, 2, 66},
    {"RAID 60 six disks four parity", QX_RAID_60, 2, 4, 6, 2, 66},
};

class Raid6Param : public DgTest, public ::testing::WithParamInterface<Parity> {};

TEST_P(Raid6Param, Judged) {
  const Parity& c = GetParam();
  qxsim::AdapterDescription d;
  d.maxParityDisks = c.maxParity;
  buildDg(d);
  start();
  EXPECT_EQ(qx::inter_Check_RAID6_Param(c.mode, c.subVds, c.parity, c.disks, 0), c.want);
}

INSTANTIATE_TEST_SUITE_P(Limits, Raid6Param, ::testing::ValuesIn(kParities), qxtest::NamedByWhat{});

// A DG creation record -> status, and the record on the wire when it passes.
struct DgCreate {
  const char* what;
  QX_U8 mode;
  QX_U8 members;
  QX_U8 parity;
  QX_U16 stripeKiB;
  unsigned long long sizeMiB;
  QX_U32 sectorSize;
  QX_U8 want;
  // Expected record on the wire. Refused rows leave these at 0, and they are not read for them.
  QX_U8 wireMode = 0, wireSubVds = 0, wireParity = 0;
  QX_U16 wireStripe = 0;
  unsigned long long wireSize = 0;
};

void PrintTo(const DgCreate& c, std::ostream* os) { *os << c.what; }

// The stripe limit is the 16-bit block count: 32767 KiB doubles to 65534 and fits, 32768 KiB
// doubles to 65536 and does not. A size of 2^44 MiB is 2^64 bytes, one more than 64 bits can hold.
// 100 MiB is 204800 blocks of 512 bytes or 25600 of 4096. A RAID 1 over three disks is passed on
// for the adapter to judge.
const DgCreate kDgCreates[] = {
    {"RAID 5 parity set to one", QX_RAID_5, 4, 0, 64, 100, 512, 0, QX_RAID_5, 0, 1, 128, 204800},
    {"RAID 5 on 4096 byte disks", QX_RAID_5, 4, 0, 64, 100, 4096, 0, QX_RAID_5, 0, 1, 16, 25600},
    {"RAID 10 goes out as a mirror", QX_RAID_10, 4, 0, 64, 0, 512, 0, QX_RAID_1, 0, 0, 128, 0},
    {"odd mirror goes out as a mirror", QX_RAID_1_ODD, 3, 0, 64, 0, 512, 0, QX_RAID_1, 0, 0, 128, 0},
    {"RAID 50 two sub VDs two parity", QX_RAID_50, 6, 0, 64, 0, 512, 0, QX_RAID_50, 2, 2, 128, 0},
    {"RAID 60 eight disks four parity", QX_RAID_60, 8, 4, 64, 0, 512, 0, QX_RAID_60, 2, 4, 128, 0},
    {"RAID 6 three disks two parity", QX_RAID_6, 3, 2, 64, 0, 512, 66},
    {"adapter judges a RAID 1 over three", QX_RAID_1, 3, 0, 64, 0, 512, 0, QX_RAID_1, 0, 0, 128, 0},
    {"stripe too large for the wire", QX_RAID_5, 3, 0, 32768, 0, 512, 7},
    {"largest stripe that fits", QX_RAID_5, 3, 0, 32767, 0, 512, 0, QX_RAID_5, 0, 1, 65534, 0},
    {"size that overflows bytes", QX_RAID_5, 3, 0, 64, 1ull << 44, 512, 7},
    {"more members than the adapter allows", QX_RAID_0, 41, 0, 64, 0, 512, 57},
};

class CreateDg : public DgTest, public ::testing::WithParamInterface<DgCreate> {};

TEST_P(CreateDg, StatusAndWireRecord) {
  const DgCreate& c = GetParam();
  qxsim::AdapterDescription d;
  // Puts the adapter's limit at 40 members, so the row with 41 is refused although the record
  // itself has room for 128.
  d.maxHDExt = 40;
  buildDg(d, 10, c.sectorSize);
  start();
  CreateOrModify_DG_Param p;
  std::memset(&p, 0, sizeof p);
  p.DGID = QX_DG_NEW;
  p.RaidMode = c.mode;
  p.NumParityDisk = c.parity;
  p.StripeBlockSize = c.stripeKiB;
  p.Size = qx::inter_ToU64(c.sizeMiB);
  p.PDCount = c.members;
  for (QX_U8 i = 0; i < c.members && i < QX_DG_MAX_PD; ++i) p.PDIDs[i] = static_cast<QX_U16>(i % 10 + 1);
  // Sixteen characters with no room for a terminator, copied as bytes because the literal's own
  // zero would be a seventeenth. The library must replace the last one, leaving the S at index 14
  // as the end of the name.
  std::memcpy(p.Name, "SIXTEEN_LETTERS!", 16);
  // The block count the simulated adapter answers when the request leaves the size at 0.
  sizeBlocks_ = 3000;
  EXPECT_EQ(QX_CreateOrModify_DG(0, &p, QX_FALSE), c.want);
  if (c.want != 0) {
    EXPECT_TRUE(dgChanges().empty()) << "nothing sent after a host-side refusal";
    return;
  }
  const auto cmd = sentOf(QX_CDB_LOGICAL, 0x1F).at(0);
  EXPECT_EQ(cdbOf(cmd), cdb(QX_CDB_LOGICAL, 0x1F));
  EXPECT_EQ(cmd.length, sizeof(CreateOrModify_DG_Param));
  EXPECT_EQ(cmd.direction, QX_DATA_BOTH);
  const auto w = sentAs<CreateOrModify_DG_Param>(QX_CDB_LOGICAL, 0x1F);
  EXPECT_EQ(w.RaidMode, c.wireMode);
  EXPECT_EQ(w.SubVDCount, c.wireSubVds);
  EXPECT_EQ(w.NumParityDisk, c.wireParity);
  EXPECT_EQ(w.StripeBlockSize, c.wireStripe);
  EXPECT_EQ(u64(w.Size), c.wireSize);
  EXPECT_EQ(w.BlockSize, c.sectorSize);
  EXPECT_EQ(w.Name[14], 'S') << "fifteen characters kept";
  EXPECT_EQ(w.Name[15], 0) << "the name is terminated";
  EXPECT_EQ(p.DGID, 3) << "the adapter's ID written back";
  // A requested size is answered as sent, otherwise the 3000 blocks from above count. In 512-byte
  // blocks that is 3000 * 512 / 1024 = 1500 KiB; the 100 MiB rows give 102400 KiB for both sector
  // sizes.
  const unsigned long long answeredBlocks = c.wireSize != 0 ? c.wireSize : 3000;
  EXPECT_EQ(u64(p.Size), answeredBlocks * c.sectorSize / 1024) << "answered in KiB";
}

INSTANTIATE_TEST_SUITE_P(Levels, CreateDg, ::testing::ValuesIn(kDgCreates), qxtest::NamedByWhat{});

TEST_F(DgTest, CreateDgRefusals) {
  qxsim::AdapterDescription d;
  // Above 129, so the record's own capacity has to stop the request.
  d.maxHDExt = 200;
  buildDg(d);
  start();
  CreateOrModify_DG_Param p;
  std::memset(&p, 0, sizeof p);
  p.RaidMode = QX_RAID_0;
  p.PDCount = 129;
  EXPECT_EQ(QX_CreateOrModify_DG(0, &p, QX_FALSE), QX_STATUS_MEMBER_COUNT) << "beyond the record's 128 slots";
  EXPECT_EQ(QX_CreateOrModify_DG(0, nullptr, QX_FALSE), QX_STATUS_INVALID_PARAMETER);
  // The record still claims 129 members, yet the missing adapter is reported, so the adapter is
  // looked up before the members are counted.
  EXPECT_EQ(QX_CreateOrModify_DG(2, &p, QX_FALSE), QX_STATUS_NO_ADAPTER);
  p.PDCount = 2;
  p.PDIDs[0] = 1;
  // No disk has this ID, so the member list is valid in length but not in content.
  p.PDIDs[1] = 44;
  EXPECT_NE(QX_CreateOrModify_DG(0, &p, QX_FALSE), 0) << "an unknown disk";
  EXPECT_TRUE(dgChanges().empty());
}

TEST_F(DgTest, CreateDgWithoutRaidSupport) {
  qxsim::AdapterDescription d;
  d.logicalDriverMode = 0;
  buildDg(d);
  start();
  CreateOrModify_DG_Param p;
  std::memset(&p, 0, sizeof p);
  // The level stays 0 and the disk IDs are blank; the missing RAID support has to be reported
  // regardless of what else the record says.
  p.PDCount = 2;
  EXPECT_EQ(QX_CreateOrModify_DG(0, &p, QX_FALSE), QX_STATUS_NO_RAID);
  CreateOrModify_VD_Param v;
  std::memset(&v, 0, sizeof v);
  EXPECT_EQ(QX_CreateOrModify_VD(0, &v), QX_STATUS_NO_RAID);
  EXPECT_TRUE(dgChanges().empty());
}

struct SizeAnswer {
  const char* what;
  QX_U8 answer;
};
void PrintTo(const SizeAnswer& c, std::ostream* os) { *os << c.what; }
// Status 4 is an answer that carries a usable size, so the conversion to KiB has to happen for it
// as well as for 0.
const SizeAnswer kSizeAnswers[] = {{"computed", 0}, {"adjusted", 4}};

class SizeOnly : public DgTest, public ::testing::WithParamInterface<SizeAnswer> {};

TEST_P(SizeOnly, SetsByteTwoAndAnswersKiB) {
  buildDg();
  answers_[0x1F] = GetParam().answer;
  start();
  CreateOrModify_DG_Param p;
  std::memset(&p, 0, sizeof p);
  p.DGID = QX_DG_NEW;
  p.RaidMode = QX_RAID_5;
  p.StripeBlockSize = 64;
  p.PDCount = 3;
  p.PDIDs[0] = 1;
  p.PDIDs[1] = 2;
  p.PDIDs[2] = 3;
  sizeBlocks_ = 4096;
  EXPECT_EQ(QX_CreateOrModify_DG(0, &p, QX_TRUE), GetParam().answer);
  // The 1 after the opcode asks the adapter to compute the size without creating the DG.
  EXPECT_EQ(cdbOf(sentOf(QX_CDB_LOGICAL, 0x1F).at(0)), cdb(QX_CDB_LOGICAL, 0x1F, {1}));
  // 4096 blocks * 512 / 1024 = 2048 KiB.
  EXPECT_EQ(u64(p.Size), 2048u);
  EXPECT_TRUE(dgs_.empty()) << "only computed";
}

INSTANTIATE_TEST_SUITE_P(Answers, SizeOnly, ::testing::ValuesIn(kSizeAnswers), qxtest::NamedByWhat{});

TEST_F(DgTest, CreateDgRefusesTheSystemDisk) {
  buildDg();
  rootOnPassThrough(2);
  start();
  CreateOrModify_DG_Param p;
  std::memset(&p, 0, sizeof p);
  p.RaidMode = QX_RAID_5;
  p.StripeBlockSize = 64;
  p.PDCount = 3;
  p.PDIDs[0] = 1;
  // The system disk is the middle member of three, so the check has to cover more than the first
  // entry of the list.
  p.PDIDs[1] = 2;
  p.PDIDs[2] = 3;
  EXPECT_EQ(QX_CreateOrModify_DG(0, &p, QX_FALSE), QX_STATUS_DISK_HOLDS_OS);
  EXPECT_TRUE(dgChanges().empty());
}

// A VD-in-DG record -> status, and what goes out when it passes.
struct VdCreate {
  const char* what;
  QX_U8 mode;
  QX_U16 stripeKiB;
  unsigned long long sizeMiB;
  QX_U8 rounding;
  QX_U8 cache;
  QX_U8 init;
  QX_U32 blockSize;
  QX_U8 want;
  QX_U16 wireStripe = 0;
  unsigned long long wireSize = 0;
  QX_U8 wireMode = 0, wireInit = 0;
  // Defaults to 512 because a block size of 0 in the request is also sent as 512; the row with
  // 4096-byte units sets its own value.
  QX_U32 wireBlockSize = 512;
};

void PrintTo(const VdCreate& c, std::ostream* os) { *os << c.what; }

// A stripe of 0 takes the DG's 64 KiB, which is 128 blocks of 512 bytes or 16 of 4096. The
// smallest accepted size is 100 MiB, while 0 is passed on. Rounding scheme 1 refuses 999 and
// scheme 2 refuses 9999, as neither reaches one full unit. Cache values 0x02 and 0x09 are refused,
// but 0x04 goes through.
const VdCreate kVdCreates[] = {
    {"stripe 0 takes the DG's 64 KiB", QX_RAID_5, 0, 0, 0, 0x01, 0, 512, 0, 128, 0, QX_RAID_5, 0},
    {"stripe 0 on 4096 byte units", QX_RAID_5, 0, 0, 0, 0x01, 0, 4096, 0, 16, 0, QX_RAID_5, 0, 4096},
    {"100 MiB", QX_RAID_5, 64, 100, 0, 0x01, 1, 512, 0, 128, 204800, QX_RAID_5, 1},
    {"block size 0 counts as 512", QX_RAID_5, 64, 100, 0, 0x01, 1, 0, 0, 128, 204800, QX_RAID_5, 1},
    {"RAID 0 background init becomes none", QX_RAID_0, 64, 0, 0, 0x00, 2, 512, 0, 128, 0, QX_RAID_0, 0},
    {"RAID 10 goes out as a mirror", QX_RAID_10, 64, 0, 0, 0x08, 2, 512, 0, 128, 0, QX_RAID_1, 2},
    {"cache 0x02 refused", QX_RAID_5, 64, 0, 0, 0x02, 0, 512, 7},
    {"two cache bits refused", QX_RAID_5, 64, 0, 0, 0x09, 0, 512, 7},
    {"cache bit outside the mask passes", QX_RAID_5, 64, 0, 0, 0x04, 0, 512, 0, 128, 0, QX_RAID_5, 0},
    {"99 MiB", QX_RAID_5, 64, 99, 0, 0x01, 0, 512, 7},
    {"999 MiB rounded to thousands", QX_RAID_5, 64, 999, 1, 0x01, 0, 512, 7},
    {"9999 MiB rounded to ten thousands", QX_RAID_5, 64, 9999, 2, 0x01, 0, 512, 7},
    {"stripe too large for the wire", QX_RAID_5, 32768, 0, 0, 0x01, 0, 512, 7},
    {"RAID 6 one parity disk", QX_RAID_6, 64, 0, 0, 0x01, 0, 512, 66},
};

class CreateVdInDg : public DgTest, public ::testing::WithParamInterface<VdCreate> {};

TEST_P(CreateVdInDg, StatusAndWireRecord) {
  const VdCreate& c = GetParam();
  buildDg();
  dgs_ = {wireDg(2, QX_RAID_5, {1, 2, 3}, {}, 512)};
  start();
  CreateOrModify_VD_Param p;
  std::memset(&p, 0, sizeof p);
  p.VDID = 0xFFFF;
  p.DGID = 2;
  p.RaidMode = c.mode;
  // One parity disk is too few for RAID 6 and produces the row with status 66; the other levels
  // start from 0.
  p.NumParityDisk = c.mode == QX_RAID_6 ? 1 : 0;
  p.DGSlotNum = QX_DG_ANY_SLOT;
  p.StripeBlockSize = c.stripeKiB;
  p.Size = qx::inter_ToU64(c.sizeMiB);
  p.RoundingScheme = c.rounding;
  p.CachePolicy = c.cache;
  p.InitializationOption = c.init;
  p.BlockSize = c.blockSize;
  // Used as the adapter's answer when no size was requested: 8192 blocks are 4096 KiB in 512-byte
  // units and 32768 KiB in 4096-byte units.
  sizeBlocks_ = 8192;
  EXPECT_EQ(QX_CreateOrModify_VD(0, &p), c.want);
  if (c.want != 0) {
    EXPECT_TRUE(dgChanges().empty());
    return;
  }
  const auto cmd = sentOf(QX_CDB_LOGICAL, 0x20).at(0);
  EXPECT_EQ(cdbOf(cmd), cdb(QX_CDB_LOGICAL, 0x20));
  EXPECT_EQ(cmd.length, sizeof(CreateOrModify_VD_Param));
  EXPECT_EQ(cmd.direction, QX_DATA_BOTH);
  const auto w = sentAs<CreateOrModify_VD_Param>(QX_CDB_LOGICAL, 0x20);
  EXPECT_EQ(w.StripeBlockSize, c.wireStripe);
  EXPECT_EQ(u64(w.Size), c.wireSize);
  EXPECT_EQ(w.RaidMode, c.wireMode);
  EXPECT_EQ(w.InitializationOption, c.wireInit);
  EXPECT_EQ(w.BlockSize, c.wireBlockSize);
  EXPECT_EQ(w.SectorCoefficient, 1);
  EXPECT_EQ(w.DGSlotNum, QX_DG_ANY_SLOT);
  // The new VD's ID replaces the 0xFFFF the caller sent.
  EXPECT_EQ(p.VDID, 5);
  const unsigned long long blocks = c.wireSize != 0 ? c.wireSize : 8192;
  EXPECT_EQ(u64(p.Size), blocks * c.wireBlockSize / 1024);
}

INSTANTIATE_TEST_SUITE_P(Records, CreateVdInDg, ::testing::ValuesIn(kVdCreates), qxtest::NamedByWhat{});

TEST_F(DgTest, VdInAnUnreadableDgWithoutAStripeIsRefused) {
  buildDg();
  answers_[0x22] = 0x21;
  start();
  CreateOrModify_VD_Param p;
  std::memset(&p, 0, sizeof p);
  // The stripe is left at 0, which forces the library to read the DG for it. Both ways of not
  // getting the DG end in QX_STATUS_FAILURE, and the adapter's 0x21 is not passed on here.
  p.DGID = 2;
  p.RaidMode = QX_RAID_5;
  EXPECT_EQ(QX_CreateOrModify_VD(0, &p), QX_STATUS_FAILURE);
  // Removes the forced failure, so the second call reads the list successfully and finds it
  // without DG 2.
  answers_.erase(0x22);
  EXPECT_EQ(QX_CreateOrModify_VD(0, &p), QX_STATUS_FAILURE) << "a DG the adapter does not list";
  EXPECT_TRUE(dgChanges().empty());
}

// The system sits on VD 1, which DG 2 holds in its third slot while the slot count says one.
class DgHoldingTheSystem : public DgTest {
 protected:
  void SetUp() override {
    DgTest::SetUp();
    buildDg();
    qxsim::VdSpec other;
    other.raidMode = QX_RAID_1;
    other.disks = {1, 2};
    storage().createVd(other);
    qxsim::VdSpec system;
    system.raidMode = QX_RAID_5;
    system.disks = {3, 4, 5};
    storage().createVd(system);
    rootOnVd(1);
    DG_Info d = wireDg(2, QX_RAID_5, {3, 4, 5});
    // The VD lies in the third slot although the count says one. A scan that trusted VDSlotCount
    // would miss it and allow the system's DG to be deleted, so the member check has to look at
    // every slot.
    d.VDIDs[2] = 1;
    d.VDSlotCount = 1;
    dgs_ = {wireDg(0, QX_RAID_1, {1, 2}, {0}), d};
    start();
  }
};

TEST_F(DgHoldingTheSystem, DeleteRestartAndMemberCheckRefuseWithNothingSent) {
  EXPECT_EQ(QX_DG_Delete(0, 2), QX_STATUS_VD_HOLDS_OS);
  EXPECT_EQ(QX_DG_BGAControl(0, 2, QX_DG_BGA_RESTART), QX_STATUS_VD_HOLDS_OS);
  // Asks the member check directly, which ties the two refusals above to the VDs held by the DG.
  EXPECT_EQ(inter_CHKDGVDMember(0, 2), QX_STATUS_VD_HOLDS_OS);
  EXPECT_TRUE(dgChanges().empty());
  EXPECT_EQ(QX_DG_BGAControl(0, 2, QX_DG_BGA_PAUSE), 0) << "a pause rewrites nothing";
  // The CDB holds the DG's ID, low byte first, followed by the action, here 2 for pause.
  EXPECT_EQ(cdbOf(sentOf(QX_CDB_LOGICAL, 0x27).at(0)), cdb(QX_CDB_LOGICAL, 0x27, {0x02, 0x00, 0x02}));
}

TEST_F(DgHoldingTheSystem, AnotherDgIsDeleted) {
  ASSERT_EQ(QX_DG_Delete(0, 0), 0);
  const auto cmd = sentOf(QX_CDB_LOGICAL, 0x21).at(0);
  EXPECT_EQ(cdbOf(cmd), cdb(QX_CDB_LOGICAL, 0x21));
  // The deletion carries no data; the DG is named by the CDB alone.
  EXPECT_EQ(cmd.length, 0u);
  EXPECT_EQ(cmd.direction, QX_DATA_OUT);
  EXPECT_EQ(QX_DG_BGAControl(0, 0, QX_DG_BGA_RESTART), 0);
  EXPECT_EQ(cdbOf(sentOf(QX_CDB_LOGICAL, 0x27).at(0)), cdb(QX_CDB_LOGICAL, 0x27, {0x00, 0x00, 0x07}));
}

TEST_F(DgHoldingTheSystem, ADgThatCannotBeReadIsNotDeleted) {
  answers_[0x22] = 0x21;
  // The DG's VDs have to be known before it may go. If the read fails, its status is returned and
  // the deletion is not sent, since the system might be on one of them.
  EXPECT_EQ(QX_DG_Delete(0, 0), 0x21);
  answers_.erase(0x22);
  EXPECT_NE(QX_DG_Delete(0, 9), 0) << "a DG the adapter does not list";
  EXPECT_TRUE(dgChanges().empty());
}

struct Action {
  const char* what;
  QX_U8 action;
  QX_U8 want;
};
void PrintTo(const Action& c, std::ostream* os) { *os << c.what; }
// The accepted actions are 0, 2, 3, 4 and 7. The gaps at 1, 5 and 6 and the value 8 beyond the end
// get 153 without a command being sent, so a simple range check would not be enough.
const Action kActions[] = {{"none", 0, 0},       {"action 1", 1, 153}, {"pause", 2, 0},
                           {"resume", 3, 0},     {"abort", 4, 0},      {"action 5", 5, 153},
                           {"action 6", 6, 153}, {"restart", 7, 0},    {"action 8", 8, 153}};

class DgActivity : public DgTest, public ::testing::WithParamInterface<Action> {};

TEST_P(DgActivity, AcceptedOrRefused) {
  const Action& c = GetParam();
  buildDg();
  dgs_ = {wireDg(0x0104, QX_RAID_5, {1, 2, 3})};
  start();
  EXPECT_EQ(QX_DG_BGAControl(0, 0x0104, c.action), c.want);
  const auto all = sentOf(QX_CDB_LOGICAL, 0x27);
  if (c.want != 0) {
    // An action that is not accepted must be stopped in the library, before the adapter sees it.
    EXPECT_TRUE(all.empty());
    return;
  }
  ASSERT_EQ(all.size(), 1u);
  // Both bytes of the ID are non-zero and different, so 0x0104 going out as 0x04, 0x01 confirms
  // the byte order, and the action follows unchanged.
  EXPECT_EQ(cdbOf(all[0]), cdb(QX_CDB_LOGICAL, 0x27, {0x04, 0x01, c.action}));
}

INSTANTIATE_TEST_SUITE_P(Actions, DgActivity, ::testing::ValuesIn(kActions), qxtest::NamedByWhat{});

}  // namespace
}  // namespace dg_test
