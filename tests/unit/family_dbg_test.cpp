// The debug family through the library, against the emulated sector stores,
// RCT lists and error-injection tables.
#include <cstddef>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include <qxapi/dbg.h>
#include <qxapi/driver.h>
#include <qxapi/status.h>

#include "support/library_fixture.h"

namespace family_dbg_test {
namespace {

using qxsim::AdapterDescription;
using qxsim::NodeKind;
using Cdb = std::array<uint8_t, 16>;

// A DBG_DATA buffer of @sectors sectors at @lba, data bytes set to @fill.
std::vector<QX_U8> sectors(uint64_t lba, QX_U32 count, QX_U8 fill) {
  // The count is widened before it is multiplied, so that large transfers are not computed in 32
  // bits. The fill covers the header's bytes too, which the copy below then replaces.
  std::vector<QX_U8> buf(sizeof(DBG_DATA) + size_t{count} * 512, fill);
  DBG_DATA h{};
  // The address is split into two 32-bit halves: 0x100000010 becomes low 0x10 and high 1.
  h.LBA = QX_U64{static_cast<QX_U32>(lba), static_cast<QX_U32>(lba >> 32)};
  h.NumSectors = count;
  std::memcpy(buf.data(), &h, sizeof h);
  return buf;
}
// Points into the vector, so it holds good just as long as the buffer is neither resized nor
// destroyed.
DBG_DATA* header(std::vector<QX_U8>& buf) { return reinterpret_cast<DBG_DATA*>(buf.data()); }

// The debug commands of the log; a write's running-system check reads other families first.
std::vector<qxsim::LoggedCommand> debugLog(const qxsim::Adapter& a) {
  std::vector<qxsim::LoggedCommand> out;
  for (const auto& c : a.commandLog())
    if (c.cdb[0] == QX_CDB_DEBUG) out.push_back(c);
  return out;
}

// Fixture for the raw sector, RCT, error-injection and mapping calls. Its helpers put disks and
// VDs into the model of an adapter that is already started, and the tests then compare the command
// sent, the data returned and the state the emulated disk keeps.
class DbgFamily : public qxtest::LibraryTest {
 protected:
  // The debug commands address the disks and VDs of the storage model.
  static void addDisks(qxsim::Adapter& a, std::initializer_list<QX_U16> ids) {
    for (QX_U16 id : ids) {
      qxsim::Disk d;
      d.id = id;
      // 2^34 sectors, so that addresses above 2^32, which need the high half of the LBA, still lie
      // on the disk.
      d.sectors = 1ull << 34;
      a.storage().addDisk(d);
    }
  }
  // VD @id, RAID 0 on disk @hd from its sector 0.
  static void addVd(qxsim::Adapter& a, QX_U16 id, QX_U16 hd) {
    // Adds the member disk itself, so a caller has no need to add @hd first.
    addDisks(a, {hd});
    qxsim::VdSpec v;
    v.id = id;
    v.disks = {hd};
    a.storage().createVd(v);
  }
};

// Disk IDs above 255 show the byte order of the CDB.
AdapterDescription manyDisks() {
  AdapterDescription d;
  // IDs up to 599 are valid, which makes room for 0x0102 and 0x0103, whose two bytes differ.
  d.maxHDExt = 600;
  return d;
}

TEST_F(DbgFamily, RawSectorsOfADiskAndAVd) {
  qxsim::Adapter& a = startOne(manyDisks());
  addDisks(a, {0x0103});
  addVd(a, 2, 0x10);
  std::vector<QX_U8> out = sectors(0x100000010ull, 2, 0x5A);
  ASSERT_EQ(QX_DBG_PDWR(0, 0x0103, 0, header(out)), 0);
  auto log = debugLog(a);
  // The disk ID 0x0103 travels low byte first as 03 01, and the last byte is the action: 0 writes,
  // 1 reads.
  EXPECT_EQ(log.at(0).cdb, (Cdb{0xF5, 0x00, 0x03, 0x01, 0x00}));
  // The 12-byte header and two sectors: 12 + 2 x 512 = 1036.
  EXPECT_EQ(log.at(0).length, 1036u);
  EXPECT_EQ(log.at(0).direction, QX_DATA_OUT);

  // Starts one sector before the two that were written, so the answer is one empty sector and then
  // two of 0x5A. The buffer holds 0xEE beforehand, so the zero checked below must come from the
  // adapter.
  std::vector<QX_U8> in = sectors(0x10000000Full, 3, 0xEE);
  ASSERT_EQ(QX_DBG_PDWR(0, 0x0103, 1, header(in)), 0);
  log = debugLog(a);
  EXPECT_EQ(log.at(1).cdb, (Cdb{0xF5, 0x00, 0x03, 0x01, 0x01}));
  EXPECT_EQ(log.at(1).length, 12u + 3 * 512);
  EXPECT_EQ(log.at(1).direction, QX_DATA_BOTH) << "the header must reach the adapter";
  EXPECT_EQ(in[12], 0) << "never written: zeros";
  EXPECT_EQ(in[12 + 512], 0x5A);
  EXPECT_EQ(in[12 + 3 * 512 - 1], 0x5A);

  std::vector<QX_U8> vd = sectors(0x10, 1, 0);
  ASSERT_EQ(QX_DBG_LDWR(0, 2, 7, header(vd)), 0);
  // The action 7 goes out as 1: a value other than 0 is sent as a read.
  EXPECT_EQ(a.commandLog().back().cdb, (Cdb{0xF5, 0x02, 0x02, 0x00, 0x01}));
  EXPECT_EQ(vd[12], 0) << "a VD's sectors are its own";
  // Just the two sectors of the first write; neither of the reads stored anything on the disk.
  EXPECT_EQ(a.withFirmware([](qxsim::FirmwareState& f) { return f.disks[0x0103].sectors.writtenSectors(); }),
            2u);
  // IDs run from 0 to 599. The library passes 600 on, and the refusal is the firmware's.
  EXPECT_EQ(QX_DBG_PDWR(0, 600, 1, header(in)), qxsim::kStatusNoSuchEntry) << "beyond the adapter's disks";
}

// 12 + 512 x NumSectors must fit the 32-bit length field and, where the
// adapter reports one, its transfer limit (MaxBufferSize KiB); nothing else.
struct RawTransfer {
  const char* name;
  QX_U16 maxBufferKiB;
  QX_U16 logicalDriverMode;  // RAID support lifts a reported 1 KiB to 2
  QX_U32 numSectors;
  // Whether the library passes the request on, not whether the adapter then accepts it.
  bool sent;
};

// Failures name the case, not its bytes.
void PrintTo(const RawTransfer& c, std::ostream* os) { *os << c.name; }

constexpr QX_U16 kRaid = 0x00BF;
// Each limit is tried on both sides, header included. 64 KiB is 65536 bytes: 127 sectors need
// 65036 and fit, 128 need 65548 and do not. For 2 KiB, 3 sectors need 1548 bytes and 4 need 2060;
// for 1 KiB, 1 sector needs 524 and 2 need 1036.
const RawTransfer kRawTransfers[] = {
    {"NoLimitOneSector", 0, kRaid, 1, true},
    {"NoLimitTwoSectors", 0, kRaid, 2, true},
    {"NoLimitBeyondSixtyFourKiB", 0, kRaid, 200, true},
    {"NoLimitLengthFieldOverflow", 0, kRaid, 0x00800000,
     false},  // 12 more than 4 GiB; wraps to 12 in 32 bits
    {"NoLimitAllSectors", 0, kRaid, 0xFFFFFFFF, false},
    {"OneKiBOneSector", 1, 0, 1, true},
    {"OneKiBTwoSectors", 1, 0, 2, false},
    {"OneKiBWithRaidTwoSectors", 1, kRaid, 2, true},  // read as 2 KiB
    {"OneKiBWithRaidFourSectors", 1, kRaid, 4, false},
    {"TwoKiBThreeSectors", 2, kRaid, 3, true},
    {"TwoKiBFourSectors", 2, kRaid, 4, false},
    {"SixtyFourKiBMostSectors", 64, kRaid, 127, true},
    {"SixtyFourKiBOneSectorTooMany", 64, kRaid, 128, false},
    {"SixtyFourKiBLengthFieldOverflow", 64, kRaid, 0x00800000, false},
    {"SixtyFourKiBAllSectors", 64, kRaid, 0xFFFFFFFF, false},
};

// Joins the debug fixture with the table, so that each row becomes a test with a machine of its
// own.
class DbgRawTransfer : public DbgFamily, public ::testing::WithParamInterface<RawTransfer> {};

TEST_P(DbgRawTransfer, LengthFieldAndAdapterLimitBoundTheTransfer) {
  const RawTransfer& t = GetParam();
  AdapterDescription d;
  d.maxBufferSize = t.maxBufferKiB;
  d.logicalDriverMode = t.logicalDriverMode;
  qxsim::Adapter& a = startOne(d);
  addVd(a, 1, 1);
  // Computed in 64 bits: 0x00800000 sectors alone are 2^32 bytes, which would wrap to 0 in 32 bits
  // and make a huge transfer look small.
  const uint64_t length = sizeof(DBG_DATA) + uint64_t{512} * t.numSectors;
  // The firmware takes what it reports: the library's 2 KiB reading of a 1 KiB limit reaches it and is
  // refused.
  const bool taken = t.maxBufferKiB == 0 || length <= t.maxBufferKiB * 1024u;
  // This differs from success in one row, OneKiBWithRaidTwoSectors: its 1036 bytes pass the
  // library's limit of 2048 but not the adapter's own 1024.
  const QX_U8 answer = taken ? QX_U8{QX_STATUS_SUCCESS} : qxsim::kStatusTransferTooLarge;
  // A refused transfer is never read, so its buffer holds the header only.
  std::vector<QX_U8> buf = sectors(0, t.sent ? t.numSectors : 0, 0x3C);
  // Puts the row's real count over the one that sectors() wrote, which is 0 for a transfer that
  // must be refused.
  std::memcpy(buf.data() + offsetof(DBG_DATA, NumSectors), &t.numSectors, sizeof t.numSectors);

  // An unsent request gets the library's own status; a sent one gets whatever the adapter answers.
  const QX_U8 want = t.sent ? answer : QX_U8{QX_STATUS_INVALID_PARAMETER};
  EXPECT_EQ(QX_DBG_PDWR(0, 1, 0, header(buf)), want) << "disk write";
  EXPECT_EQ(QX_DBG_LDWR(0, 1, 1, header(buf)), want) << "VD read";
  auto log = debugLog(a);
  if (!t.sent) {
    EXPECT_TRUE(log.empty()) << "refused unsent";
    return;
  }
  // Stops here on a wrong count, because log[1] is read below. The disk write comes first, then
  // the VD read.
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].cdb, (Cdb{0xF5, 0x00, 0x01, 0x00, 0x00}));
  EXPECT_EQ(log[0].direction, QX_DATA_OUT);
  EXPECT_EQ(log[1].cdb, (Cdb{0xF5, 0x02, 0x01, 0x00, 0x01}));
  EXPECT_EQ(log[1].direction, QX_DATA_BOTH);
  for (const auto& c : log) {
    EXPECT_EQ(c.length, length);
    EXPECT_EQ(c.status, answer) << "the adapter takes what the library sends, up to its own limit";
  }
}

INSTANTIATE_TEST_SUITE_P(Limits, DbgRawTransfer, ::testing::ValuesIn(kRawTransfers),
                         [](const auto& p) { return std::string(p.param.name); });

// Unknown actions were sent as sub-command 0, the raw disk write.
TEST_F(DbgFamily, UnknownActionsAreRefusedUnsent) {
  qxsim::Adapter& a = startOne();
  std::vector<QX_U8> rct(16 + 16, 0);
  DBG_Error_Injection ei[QX_DBG_INJECTION_TABLE] = {};
  // The RCT call knows the actions 1 to 3, so 0 and 4 are the nearest values outside.
  for (QX_U8 action : {QX_U8{0}, QX_U8{4}, QX_U8{255}})
    EXPECT_EQ(QX_DBG_RCT(0, 1, action, reinterpret_cast<Info_Request*>(rct.data())),
              QX_STATUS_INVALID_PARAMETER);
  // Error injection has one action more, 1 to 4, so here 5 is the first one refused.
  for (QX_U8 action : {QX_U8{0}, QX_U8{5}, QX_U8{255}})
    EXPECT_EQ(QX_DBG_ErrorInjection(0, 1, action, ei), QX_STATUS_INVALID_PARAMETER);
  EXPECT_TRUE(a.commandLog().empty());
}

TEST_F(DbgFamily, RctListThroughItsHeader) {
  qxsim::Adapter& a = startOne(manyDisks());
  addDisks(a, {0x0102});
  std::vector<QX_U8> buf(16, 0);
  RequestHeader h{};
  // A start of 0x40 and 3 entries give 0x40, 0x41 and 0x42, the last of which is checked in the
  // firmware below.
  h.startingIndexOrId = 0x40;
  h.numRequested = 3;
  // A stale value, so that the 3 read back after the count must have been written by the call.
  h.numReturned = 77;
  std::memcpy(buf.data(), &h, sizeof h);
  auto* req = reinterpret_cast<Info_Request*>(buf.data());
  ASSERT_EQ(QX_DBG_RCT(0, 0x0102, 3, req), 0);  // add three entries
  // The sub-command is the action plus 2: adding (3) is sent as 5, counting (1) as 3 and clearing
  // (2) as 4.
  EXPECT_EQ(a.commandLog().back().cdb, (Cdb{0xF5, 0x05, 0x02, 0x01}));
  EXPECT_EQ(a.commandLog().back().length, 16u);
  EXPECT_EQ(a.commandLog().back().direction, QX_DATA_BOTH);
  ASSERT_EQ(QX_DBG_RCT(0, 0x0102, 1, req), 0);  // count
  EXPECT_EQ(a.commandLog().back().cdb[1], 0x03);
  std::memcpy(&h, buf.data(), sizeof h);
  EXPECT_EQ(h.numReturned, 3);
  EXPECT_EQ(a.withFirmware([](qxsim::FirmwareState& f) { return f.disks[0x0102].rct.at(2).lba.low; }), 0x42u);
  ASSERT_EQ(QX_DBG_RCT(0, 0x0102, 2, req), 0);  // clear
  EXPECT_EQ(a.commandLog().back().cdb[1], 0x04);
  std::memcpy(&h, buf.data(), sizeof h);
  EXPECT_EQ(h.numReturned, 0);

  h.numReturned = 55;
  std::memcpy(buf.data(), &h, sizeof h);
  // Adapter 1 does not exist, yet the stale 55 must be gone, so a caller that ignores the status
  // sees no entries.
  EXPECT_EQ(QX_DBG_RCT(1, 0, 1, req), QX_STATUS_NO_ADAPTER);
  std::memcpy(&h, buf.data(), sizeof h);
  EXPECT_EQ(h.numReturned, 0) << "cleared before any check";
}

TEST_F(DbgFamily, ErrorInjectionTable) {
  qxsim::Adapter& a = startOne();
  addDisks(a, {4});
  DBG_Error_Injection e{};
  e.LBA = QX_U64{0x1000, 0};
  e.Count = 8;
  e.Error_case = 2;
  ASSERT_EQ(QX_DBG_ErrorInjection(0, 4, 1, &e), 0);
  // Here the sub-command is the action plus 5: add is 6, remove 7, clear 8 and reading the table
  // 9.
  EXPECT_EQ(a.commandLog().back().cdb, (Cdb{0xF5, 0x06, 0x04, 0x00}));
  EXPECT_EQ(a.commandLog().back().length, 24u);
  // The call fills in the disk ID from its own argument; the record held 0.
  EXPECT_EQ(e.HDID, 4);

  DBG_Error_Injection table[QX_DBG_INJECTION_TABLE];
  std::memset(table, 0xEE, sizeof table);
  ASSERT_EQ(QX_DBG_ErrorInjection(0, 4, 4, table), 0);
  EXPECT_EQ(a.commandLog().back().cdb[1], 0x09);
  // The whole table travels at once: 384 bytes are sixteen records of 24. The second record,
  // filled with 0xEE before, must come back empty.
  EXPECT_EQ(a.commandLog().back().length, 384u);
  EXPECT_EQ(table[0].Count, 8u);
  EXPECT_EQ(table[1].Count, 0u);

  ASSERT_EQ(QX_DBG_ErrorInjection(0, 4, 2, &e), 0);  // remove
  EXPECT_EQ(a.commandLog().back().cdb[1], 0x07);
  // The entry is already gone, so removing it again finds nothing. This also leaves the table
  // empty for the loop below, whose last add would fail otherwise.
  EXPECT_EQ(QX_DBG_ErrorInjection(0, 4, 2, &e), qxsim::kStatusNoSuchEntry);
  for (int i = 0; i < QX_DBG_INJECTION_TABLE; ++i) {
    // A different address each time makes the entries distinct, so they fill the table instead of
    // repeating one entry.
    e.LBA.low = static_cast<QX_U32>(i);
    ASSERT_EQ(QX_DBG_ErrorInjection(0, 4, 1, &e), 0);
  }
  EXPECT_EQ(QX_DBG_ErrorInjection(0, 4, 1, &e), qxsim::kStatusTableFull);
  ASSERT_EQ(QX_DBG_ErrorInjection(0, 4, 3, &e), 0);  // clear
  EXPECT_EQ(a.commandLog().back().cdb[1], 0x08);
  EXPECT_EQ(QX_DBG_ErrorInjection(0, 4, 1, &e), 0) << "room again";
}

TEST_F(DbgFamily, MapAndAdapterNumber) {
  qxsim::Adapter& a = startOne();
  addVd(a, 3, 3);
  DBG_MAP map{};
  map.VD_LBA = QX_U64{0x1234, 0};
  map.VDID = 3;
  ASSERT_EQ(QX_DBG_Map(0, &map), 0);
  EXPECT_EQ(a.commandLog().back().cdb, (Cdb{0xF5, 0x01}));
  EXPECT_EQ(a.commandLog().back().length, 56u);
  EXPECT_EQ(a.commandLog().back().direction, QX_DATA_BOTH);
  EXPECT_EQ(map.PDID, 3) << "the VD's one member";
  // One RAID 0 member used from sector 0 means no striping and no offset, so the disk address
  // equals the VD address.
  EXPECT_EQ(map.PD_LBA.low, 0x1234u);
  map.mapDirection = 2;
  EXPECT_EQ(QX_DBG_Map(0, &map), qxsim::kStatusInvalidField);
  // Removes the two map commands, so that the last check covers just the calls with a wrong
  // adapter number.
  a.clearCommandLog();
  std::vector<QX_U8> buf = sectors(0, 1, 0);
  DBG_Error_Injection e{};
  EXPECT_EQ(QX_DBG_Map(1, &map), QX_STATUS_NO_ADAPTER);
  EXPECT_EQ(QX_DBG_PDWR(1, 0, 0, header(buf)), QX_STATUS_NO_ADAPTER);
  EXPECT_EQ(QX_DBG_LDWR(QX_NO_ADAPTER_ID, 0, 0, header(buf)), QX_STATUS_NO_ADAPTER);
  EXPECT_EQ(QX_DBG_ErrorInjection(1, 0, 1, &e), QX_STATUS_NO_ADAPTER);
  EXPECT_TRUE(a.commandLog().empty());
}

}  // namespace
}  // namespace family_dbg_test
