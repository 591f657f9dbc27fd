// The direction of every command: the firmware's table covers what it
// answers, each library call sends the direction its command needs, and a
// command sent with another direction moves only what a driver would move.
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <qxapi/qxapi.h>

#include <qxsim/directions.h>
#include <qxsim/raid_engine.h>

#include "support/sim_records.h"
#include "support/storage_fixture.h"

namespace sim_directions_test {
namespace {

using qxsim::NodeKind;
using qxtest::cdbOf;

// The two tables are compared in both directions. The first loop walks the commands the firmware
// registers and asks for a declared direction for each. The second walks the direction table and
// looks up each row among the registered pairs. A new command therefore needs an entry on both
// sides, or one of the loops fails with the group and sub code, or the row's name, in its trace.
TEST(DirectionTable, CoversEveryCommandTheFirmwareAnswersAndNoOther) {
  qxsim::Adapter a{0, NodeKind::Character, qxsim::AdapterDescription{}};
  std::set<std::pair<uint8_t, uint8_t>> registered;
  for (auto [group, sub] : a.commands()) {
    SCOPED_TRACE(testing::Message() << std::hex << int{group} << " " << int{sub});
    registered.insert({group, sub});
    EXPECT_TRUE(qxsim::declaredDirection(cdbOf({group, sub}).data())) << "a command without a direction";
  }
  std::set<std::pair<uint8_t, uint8_t>> listed;
  for (const qxsim::CommandDirection& d : qxsim::directionTable()) {
    SCOPED_TRACE(d.name);
    // insert().second is false when the pair is already in the set, so a repeated row fails here.
    // Comparing the finished sets would hide it, because a set keeps one copy.
    EXPECT_TRUE(listed.insert({d.group, d.sub}).second) << "listed twice";
    EXPECT_TRUE(registered.count({d.group, d.sub})) << "listed, but the firmware does not answer it";
    EXPECT_LE(d.direction, QX_DATA_BOTH);
  }
}

// A command sent with another direction than it needs, straight to the firmware.
TEST(WrongDirection, MovesOnlyWhatTheDriverMoves) {
  // One command, the direction it is sent with, and what should follow. The status tells whether
  // the request reached the firmware, and the changed flag tells whether the answer reached the
  // host, so the two halves of a transfer are checked apart from each other.
  struct Case {
    const char* what;
    // Holds the leading bytes only. The loop below copies them into a zeroed 16-byte block, so a
    // row may stop early but must not list more than 16 bytes.
    std::vector<QX_U8> cdb;
    uint32_t length;
    uint8_t direction;
    std::function<void(std::vector<uint8_t>&)> fill;  // the host's buffer before the command
    uint8_t status;
    bool changed;  // the host's buffer came back changed
  };
  // Returns a closure that writes a list request over the start of the buffer. The count is
  // captured by value because the closure is kept in the case table and runs long after this
  // lambda has returned.
  auto header = [](QX_U16 requested) {
    return [requested](std::vector<uint8_t>& b) {
      RequestHeader h{};
      h.requestType = QX_REQUEST_LIST;
      h.numRequested = requested;
      // A count the one-disk adapter would not answer with, so an answer written over the header
      // shows as a change of the buffer.
      h.numReturned = 0xEEEE;
      std::memcpy(b.data(), &h, sizeof h);
    };
  };
  // Asks for one sector, which fits the 12 + 512 bytes the raw cases pass: a 12-byte header and
  // one 512-byte sector. The other header fields are zero, and the sector part keeps the 0xA5
  // fill.
  auto oneSectorRead = [](std::vector<uint8_t>& b) {
    DBG_DATA h{};
    h.NumSectors = 1;
    std::memcpy(b.data(), &h, sizeof h);
  };
  // For commands that need no request in the buffer: it stays filled with 0xA5, so an answer
  // copied back can be seen.
  auto nothing = [](std::vector<uint8_t>&) {};
  // The rows work in pairs around the same command. With QX_DATA_IN the disk list's header stays
  // behind, so the firmware refuses the request, yet the buffer still comes back changed. With
  // QX_DATA_OUT the header arrives and the status is 0, but the buffer stays as it was. The raw
  // read shows the same pair; its fifth CDB byte is 1, and 0 makes it the raw write.
  const std::vector<Case> cases = {
      {"information asked for with data to the adapter", {0xF0, 0x01}, 304, QX_DATA_OUT, nothing, 0, false},
      {"information asked for both ways", {0xF0, 0x01}, 304, QX_DATA_BOTH, nothing, 0, true},
      {"a disk list sent without its header",
       {0xF3, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1},
       16 + 248,
       QX_DATA_IN,
       header(1),
       qxsim::kStatusInvalidRequest,
       true},
      {"a disk list whose answer is not taken back",
       {0xF3, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1},
       16 + 248,
       QX_DATA_OUT,
       header(1),
       0,
       false},
      {"a raw read whose header does not reach the adapter",
       {0xF5, 0x00, 0, 0, 1},
       12 + 512,
       QX_DATA_IN,
       oneSectorRead,
       qxsim::kStatusInvalidRequest,
       true},
      {"a raw read whose sectors are not taken back",
       {0xF5, 0x00, 0, 0, 1},
       12 + 512,
       QX_DATA_OUT,
       oneSectorRead,
       0,
       false},
      {"a raw write sent both ways gives nothing back",
       {0xF5, 0x00, 0, 0, 0},
       12 + 512,
       QX_DATA_BOTH,
       oneSectorRead,
       0,
       false},
      {"an RCT count not taken back", {0xF1, 0x1A}, 4, QX_DATA_OUT, nothing, 0, false},
      {"a PHY setting read not taken back", {0xD2, 0x05}, 8, QX_DATA_OUT, nothing, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets its own adapter and disk, so a raw write or a logged command of one row
    // cannot influence the next.
    qxsim::Adapter a{0, NodeKind::Character, qxsim::AdapterDescription{}};
    qxsim::Disk d;
    d.sectors = 100;
    a.storage().addDisk(d);
    // The fill has to differ from what an answer would hold. Zeros coming back also count as a
    // change, which a zero-filled buffer could not show.
    std::vector<uint8_t> buf(c.length, 0xA5);
    c.fill(buf);
    // Copied after fill has run, so the request written by the test itself does not count as a
    // change.
    const std::vector<uint8_t> before = buf;
    QX_U8 cdb[16] = {};
    std::copy(c.cdb.begin(), c.cdb.end(), cdb);
    EXPECT_EQ(a.run(cdb, buf.data(), c.length, c.direction, NodeKind::Character), c.status);
    EXPECT_EQ(buf != before, c.changed);
    // The adapter is new for this case, so the last entry is the command just run. The check also
    // covers the rows that expect kStatusInvalidRequest, which means refused commands must be
    // logged too.
    EXPECT_EQ(a.commandLog().back().direction, c.direction) << "the log keeps the caller's direction";
  }
}

// Settings sent as a read never reach the firmware: it reads zeros where they should be.
TEST(WrongDirection, SettingsSentAsAReadArriveAsZeros) {
  qxsim::Adapter a{0, NodeKind::Character, qxsim::AdapterDescription{}};
  // Starts from the firmware's current settings, so RebuildRate is the one field the test alters
  // on purpose.
  Adapter_Config_V2 config = a.withFirmware([](qxsim::FirmwareState& f) { return f.config; });
  config.RebuildRate = 77;
  const auto cdb = cdbOf({0xF0, 0x03});
  ASSERT_EQ(a.run(cdb.data(), &config, sizeof config, QX_DATA_IN, NodeKind::Character), 0);
  // The command succeeds, but the rate is neither 77 nor left alone: it becomes 0, because the
  // firmware stores the zeros it finds in place of the settings.
  EXPECT_EQ(a.withFirmware([](qxsim::FirmwareState& f) { return f.config.RebuildRate; }), 0);
  // The same record is sent again, now the right way round. This shows that the command itself
  // works and that the direction alone caused the zeros. RebuildRate is not set a second time, so
  // the 77 expected below also requires that the first run left the caller's record untouched.
  ASSERT_EQ(a.run(cdb.data(), &config, sizeof config, QX_DATA_OUT, NodeKind::Character), 0);
  EXPECT_EQ(a.withFirmware([](qxsim::FirmwareState& f) { return f.config.RebuildRate; }), 77);
}

// One library call of each command the emulator answers.
struct Call {
  const char* name;
  // Returns the library's status, and the test requires 0. A row that needs a prepared state makes
  // it inside this function, just before its library call.
  std::function<QX_U8()> call;
  // Compared as a prefix of the logged CDB, so bytes after the listed ones are not checked. At
  // least two bytes are required, since the coverage check reads the group and sub code from
  // positions 0 and 1.
  std::vector<QX_U8> cdb;  // the leading CDB bytes expected
  uint32_t length;
  // The direction the library is expected to send, which can differ from the one the command is
  // declared to need. The test compares it with the log first and judges the difference
  // separately.
  uint8_t direction;
};

// Runs library calls against one prepared adapter and reads the emulator's command log to see what
// was sent. build() lays out disks and volumes under fixed IDs, and calls() names those IDs
// literally, so a change to the layout has to be carried over to the rows that use it.
class LibraryDirections : public qxtest::StorageTest {
 protected:
  // Disks 0-3, a RAID 1 (VD 0) on 0 and 1, a port multiplier.
  void build() {
    // The calls use up this layout as they go, so the disks are shared out in advance: 2 and 3
    // become VD 1, 4 joins it in a migration, 5 replaces disk 1 in VD 0, and 8 serves the spare
    // and AES rows. Before giving a disk a second use, check which rows have already changed its
    // role.
    qxsim::AdapterDescription d;
    d.maxPM = 2;
    d.maxSSDPerTandrel = 1;
    d.maxSSDSegment = 4;
    d.maxTandrelHdd = 2;
    d.advancedFeatures |=
        QX_ADV_FLASH_PREDATA | QX_ADV_ATA_PASSTHROUGH | QX_ADV_TANDREL_ENTRY | QX_ADV_TANDREL_SEGMENT;
    d.advancedFeatures2 |= QX_ADV2_SCSI_PASSTHROUGH | QX_ADV2_PACKAGE_VD;
    d.advancedFeatures &= ~QX_ADV_SPARE;  // set, it refuses spare assignments
    d.advancedFeatures |= QX_ADV_AES;
    // Gives ports 0 to 3, so port 3, the one the link, port switch and unlink rows name, is the
    // last valid one.
    d.maxAESPort = 4;  // port 3 has no disk
    d.maxAESEntry = 2;
    add(d);
    for (QX_U16 id = 0; id < 4; ++id) storage().addDisk(disk(id, 100000));
    qxsim::VdSpec v;
    v.raidMode = 0x01;
    v.disks = {0, 1};
    storage().createVd(v);
    qxsim::PortMultiplier pm;
    pm.id = 0x50;
    pm.link.enclosureId = 0x30;  // an enclosure whose slot 2 holds disk 4
    storage().addPortMultiplier(pm);
    // Disks 4 and 5 take the two ways of lighting an LED. The locate call for disk 4 is expected
    // to send a control page to its enclosure, so the CDB ends in 0x30. The same call for disk 5
    // sends a command that carries the disk ID 5 and no data.
    qxsim::Disk slot = disk(4, 100000);
    slot.connectionType = QX_CONN_EXPANDER;
    slot.link.parentId = pm.id;
    slot.link.parentPhys = {2};
    slot.link.enclosureId = 0x30;
    slot.elementIndex = 2;
    storage().addDisk(slot);
    qxsim::Disk own = disk(5, 100000);  // switches its LED itself
    own.connectionType = QX_CONN_DIRECT | QX_CONN_NO_ENCLOSURE;
    storage().addDisk(own);
    // Disks 6 and 7 hold a foreign RAID 1 (ID 9) to import.
    for (QX_U16 id : {6, 7}) {
      // The disk is added before its role is set, because the role belongs to a disk that must
      // already be there.
      storage().addDisk(disk(id, 100000));
      storage().setDiskRole(id, qxsim::DiskRole::Foreign);
    }
    // This is a copy, so the foreign volume appended to it counts only once setRaidSettings hands
    // the whole record back. Starting from an empty record instead would drop the settings already
    // held.
    qxsim::RaidSettings raid = storage().raidSettings();
    raid.foreign.push_back({9, 0x01, 0, 128, {6, 7}, 5000, "away"});
    storage().setRaidSettings(raid);
    storage().addDisk(disk(8, 100000));  // free for the spare assignments
    // Disks 9 and 10 form DG 0, 11 joins it in the migration and is failed afterwards, 12 replaces
    // it in the rebuild, and 13 and 14 make the package.
    for (QX_U16 id = 9; id <= 14; ++id) storage().addDisk(disk(id, 100000));  // free for the disk groups
    // A Tandrel VD (ID 5) of SSD 20 and hard disk 21; hard disk 22 to link with it.
    qxsim::Disk ssd = disk(20, 100000);
    ssd.ssdType = 1;
    storage().addDisk(ssd);
    storage().addDisk(disk(21, 100000));
    storage().addDisk(disk(22, 100000));
    qxsim::VdSpec tandrel;
    // The ID is set explicitly to keep 1 and 2 free. The calls expect the volume they create to be
    // VD 1 and the imported one to be VD 2, and they name those numbers in later rows.
    tandrel.id = 5;
    tandrel.raidMode = 0x0A;
    tandrel.disks = {20, 21};
    storage().createVd(tandrel);
    // The system on a host disk outside the adapter, so the data-destroying calls may go ahead.
    m.host().clear();
    m.host().disk("sda", 8, 0, "HOSTDISK");
    m.host().partition("sda", "sda1", 8, 1);
    m.host().mountTable("/dev/sda1 / ext4 rw 0 0\n");
    start();
  }
  // A record for @mode over @members: 64 KiB stripe, size 0, no initialisation.
  static Create_LD_Param vdParam(QX_U8 mode, std::vector<QX_U16> members) {
    // The members are 16-bit IDs, hence two bytes for each: {2, 3, 4} gives HDCount 3 and copies 6
    // bytes. The caller must not pass more members than HDIDs can hold, as nothing here limits the
    // copy. The memset leaves every field not set below at zero, among them LDID, which the
    // migration rows fill in afterwards.
    Create_LD_Param p;
    std::memset(&p, 0, sizeof p);
    p.RaidMode = mode;
    p.HDCount = static_cast<QX_U8>(members.size());
    p.StripeBlockSize = 64;
    p.CachePolicy = 0x01;
    std::memcpy(p.HDIDs, members.data(), members.size() * 2);
    return p;
  }
  static CreateOrModify_DG_Param dgParam(QX_U16 id, QX_U8 mode, std::vector<QX_U16> members) {
    // The ID selects between making and changing a group: the calls pass 0xFFFF, which no existing
    // group has, to create one, and 0 to address the group made that way. As in vdParam, the
    // member count has to fit the ID array.
    CreateOrModify_DG_Param p;
    std::memset(&p, 0, sizeof p);
    p.DGID = id;
    p.RaidMode = mode;
    p.StripeBlockSize = 64;  // KiB
    p.PDCount = static_cast<QX_U8>(members.size());
    std::memcpy(p.PDIDs, members.data(), members.size() * 2);
    return p;
  }
  // Reads a list once with room for four records and keeps only the status. The function takes an
  // untyped Info_Request, so the compiler cannot tell whether Record fits it. The length in the
  // table catches a wrong pairing: HD_Info must give 16 + 4 * 248 = 1008 bytes.
  template <typename Record>
  static QX_U8 list(QX_U8 (*fn)(QX_U8, Info_Request*)) {
    return qxtest::listOnce<Record>(fn, 0, 4).status;
  }
  // Serves the disk and the VD variant, which share a signature. Action 0 writes and 1 reads, on
  // disk 0 or VD 0. The buffer is the 12-byte header plus one sector, 524 bytes, and NumSectors
  // has to agree with that size: a larger count would describe more data than the buffer holds.
  static QX_U8 raw(QX_U8 (*fn)(QX_U8, QX_U16, QX_U8, DBG_DATA*), QX_U8 action) {
    std::vector<QX_U8> buf(sizeof(DBG_DATA) + 512, 0);
    DBG_DATA h{};
    h.NumSectors = 1;
    std::memcpy(buf.data(), &h, sizeof h);
    return fn(0, 0, action, reinterpret_cast<DBG_DATA*>(buf.data()));
  }
  // Passes a bare 16-byte header with no room for records behind it, which is enough for the
  // actions used here: 1 counts, 2 clears and 3 adds. They are expected as sub codes 0x03 to 0x05
  // for disk 2.
  static QX_U8 rct(QX_U8 action) {
    std::vector<QX_U8> buf(sizeof(RequestHeader), 0);
    RequestHeader h{};
    h.numRequested = 1;
    std::memcpy(buf.data(), &h, sizeof h);
    return QX_DBG_RCT(0, 2, action, reinterpret_cast<Info_Request*>(buf.data()));
  }
  // The whole table is passed for each action, although actions 1 to 3 are expected to send only
  // 24 bytes. Action 4 transfers 384 bytes, 16 times as much, so a single record would be too
  // small for it.
  static QX_U8 injection(QX_U8 action) {
    DBG_Error_Injection table[QX_DBG_INJECTION_TABLE] = {};
    table[0].Count = 1;
    return QX_DBG_ErrorInjection(0, 2, action, table);
  }
  std::vector<Call> calls();
};

std::vector<Call> LibraryDirections::calls() {
  // The returned functions run after calls() has finished, so the records they point at must
  // outlive it. Static storage does that, and it also lets the lambdas use the records without
  // capturing them.
  static Adapter_Config_V2 config;
  static EncElementType_Info elements[64];
  static QX_U8 elementCount;
  static Adapter_Register_Value reg;
  static Adapter_OEM_Data oemData;
  static Adapter_OEM_Info oemInfo;
  static Adapter_Sensor_Data sensor;
  static BBU_Info bbu;
  static Qx_Phy_Status phy;
  static PHY_CONFIG phyConfig;
  static DBG_MAP map;
  static HD_MBR_Info mbr;
  static QX_U32 count;
  static QX_U8 configCount;
  static RCT_Record rctRecord;
  static PD_OEM_Data pdOem;
  static LD_Info ld;
  static LD_Config ldConfig;
  static Cross_VD_Info cross;
  static AES_Entry_Config aesEntry;
  static AES_Entry_Verify aesVerify;
  static AES_Change_Passwd aesPasswd;
  static entry_link aesLink;
  static AES_Port_Config aesPort;
  static aes_entry_info aesInfo;
  // The request records are assigned here and not at their declaration, because the initialiser of
  // a static runs only the first time. A second call of calls() thus starts from fresh requests
  // and not from what earlier commands left in them.
  aesEntry = AES_Entry_Config{};
  aesEntry.key_length = 32;
  aesVerify = AES_Entry_Verify{};
  aesVerify.key_length = 32;
  aesPasswd = AES_Change_Passwd{};
  aesLink = entry_link{};
  // The link, the port switch and the later unlink all name port 3, so the rows act on one and the
  // same link.
  aesLink.port_id = 3;
  aesPort = AES_Port_Config{};
  aesPort.port_id = 3;
  static Tandrel_Free_Info tandrelFree;
  static Tandrel_Entry_Table entryTable;
  static Tandrel_Map_Info segment;
  segment = Tandrel_Map_Info{};
  segment.VDID = 5;
  segment.SegmentSize.low = 8;
  static VD_HDD_Link link;
  link = VD_HDD_Link{5, 22, {}};
  static VD_OEM_Data vdOem;
  vdOem = VD_OEM_Data{};
  vdOem.cbSize = sizeof vdOem;
  vdOem.ID = 5;
  // A 16-byte header followed by two 16-byte entries. numRequested below must match that number,
  // and the row expects 16 + 2 * 16 = 48 bytes to be sent.
  static std::vector<QX_U8> entries(16 + 2 * 16, 0);
  RequestHeader entriesHeader{};
  entriesHeader.numRequested = 2;
  std::memcpy(entries.data(), &entriesHeader, sizeof entriesHeader);
  // Disk commands passed through: IDENTIFY DEVICE, INQUIRY, the SSD services, a microcode image.
  static std::vector<QX_U8> identify(sizeof(ATA_REGS) + 512, 0);
  // This buffer takes the answer as well as the request, so it is cleared before the request is
  // written into it again.
  std::fill(identify.begin(), identify.end(), 0);
  identify[offsetof(ATA_REGS, drive_regs) + 6] = 0xEC;
  // Sets the second byte of a little-endian size field: 0x0200 is 512, the length of IDENTIFY
  // DEVICE data. With the 16 bytes of registers in front, the command is 528 bytes long.
  identify[offsetof(ATA_REGS, buffer_size) + 1] = 0x02;
  static std::vector<QX_U8> inquiry(sizeof(SCSI_PASS) + 36, 0);
  std::fill(inquiry.begin(), inquiry.end(), 0);
  inquiry[0] = 0x12;
  // Byte 4 of the INQUIRY command is its allocation length. It has to agree with data_size below
  // and with the 36 bytes reserved behind the structure; the row expects 92 bytes in all, 56 of
  // them the structure. The 6 in cdb_length is the size of an INQUIRY command.
  inquiry[4] = 36;
  inquiry[offsetof(SCSI_PASS, data_size)] = 36;
  inquiry[offsetof(SCSI_PASS, cdb_length)] = 6;
  static std::vector<QX_U8> common(sizeof(Pass_Through_Cmd) + 16, 0);
  common[offsetof(Pass_Through_Cmd, data_length)] = 16;
  static PassThrough_Config_16 service;
  static QX_U8 done;
  // The image has to exist before the microcode row runs, since that row hands the library only
  // its path. It is 8 + 600 = 608 bytes long.
  m.platform().writeFile("/images/ssd.bin", "KORVIMGF" + std::string(600, 'u'));
  oemData = Adapter_OEM_Data{};
  oemData.cbSize = sizeof oemData;
  oemInfo = Adapter_OEM_Info{};
  oemInfo.cbSize = sizeof oemInfo;
  phyConfig = PHY_CONFIG{};
  phyConfig.tuning.Gen_Speed = 2;
  map = DBG_MAP{};
  pdOem = PD_OEM_Data{};
  pdOem.cbSize = sizeof pdOem;
  pdOem.ID = 2;
  ldConfig = LD_Config{};
  static Flash_Data page;
  page = Flash_Data{};
  // One short page that is also marked as the last, so the driver page row has nothing to follow
  // it with.
  page.Size = 8;
  page.isLastPage = 1;
  static std::vector<QX_U8> flashBytes(sizeof(DBG_FLASH) + 1 + 1, 0);
  flashBytes[offsetof(DBG_FLASH, NumBytes)] = 1;
  static DBG_NVSRAM nvsram;
  nvsram = DBG_NVSRAM{};
  nvsram.NumBytes = 1;
  static QX_FLASH_PER_DATA announce;
  announce = QX_FLASH_PER_DATA{};
  announce.image_type = 3;
  announce.image_size = 8;
  QX_U8 n = 0;
  // Fills the record that the configuration write sends, so that row writes back settings the
  // adapter itself reported. The command sent here does not disturb the checks, because the test
  // clears the log before each row. The count in n is not used further.
  QX_Adapter_GetConfig(0, &n, &config);
  // The rows run from top to bottom on one adapter and are not independent: a VD, DG or AES entry
  // made by one is used by those after it. Insert a row that changes state only where the IDs used
  // further down stay right. A row that merely reads can stand anywhere its object exists.
  return {
      {"adapter information, read when the adapters are found",
       [] { return QX_API_RescanAdapter(); },
       {0xF0, 0x01},
       304,
       QX_DATA_IN},
      {"adapter configuration read",
       [] { return QX_Adapter_GetConfig(0, &configCount, &config); },
       {0xF0, 0x02},
       64,
       QX_DATA_IN},
      {"adapter configuration write",
       [] { return QX_Adapter_SetConfig(0, &config); },
       {0xF0, 0x03},
       64,
       QX_DATA_OUT},
      {"alarm mute", [] { return QX_AdapterMute(0); }, {0xF0, 0x0B}, 0, QX_DATA_OUT},
      {"register read",
       [] { return QX_Adapter_Read_Register(0, 1, 0x10, &reg); },
       {0xF0, 0x0E, 1, 0x10},
       16,
       QX_DATA_IN},
      {"register write",
       [] { return QX_Adapter_Write_Register(0, 1, 0x10, &reg); },
       {0xF0, 0x0F, 1, 0x10},
       16,
       QX_DATA_OUT},
      {"OEM data read",
       [] { return QX_Adapter_Get_OEM_Data(0, &oemData); },
       {0xF0, 0x10},
       sizeof oemData,
       QX_DATA_BOTH},
      {"OEM data write",
       [] { return QX_Adapter_Set_OEM_Data(0, &oemData); },
       {0xF0, 0x11},
       sizeof oemData,
       QX_DATA_OUT},
      {"OEM information",
       [] { return QX_Adapter_Get_OEM_Info(0, &oemInfo); },
       {0xF0, 0x13},
       sizeof oemInfo,
       QX_DATA_BOTH},
      {"sensor", [] { return QX_Adapter_Get_SensorData(0, &sensor); }, {0xF0, 0x12}, 128, QX_DATA_IN},
      {"battery information", [] { return QX_BBU_GetInfo(0, &bbu); }, {0xF0, 0x05}, 64, QX_DATA_IN},
      {"battery threshold",
       [] { return QX_BBU_SetThreshold(0, 1, 3600, 4300); },
       {0xF0, 0x06, 1},
       0,
       QX_DATA_OUT},
      {"battery power", [] { return QX_BBU_ChangePower(0, 1); }, {0xF0, 0x07, 1}, 0, QX_DATA_OUT},
      {"battery status", [] { return QX_BBU_SetStatus(0, 2); }, {0xF0, 0x0A, 2}, 0, QX_DATA_OUT},
      {"PHY test", [] { return QX_PHY_Test(0, 1, 2); }, {0xD2, 0x01, 1, 2}, 0, QX_DATA_OUT},
      {"PHY status", [] { return QX_PHY_Status(0, 1, 2, &phy); }, {0xD2, 0x02, 1, 2}, 24, QX_DATA_BOTH},
      {"PHY configuration apply", [] { return QX_PHY_Config(0, 1); }, {0xD2, 0x03, 1}, 0, QX_DATA_BOTH},
      {"PHY configuration write",
       [] { return QX_PHY_SetConfig(0, 1, QX_PHY_CONFIG_TUNING, &phyConfig); },
       {0xD2, 0x04, 1, 0},
       8,
       QX_DATA_OUT},
      {"PHY configuration read",
       [] { return QX_PHY_GetConfig(0, 1, QX_PHY_CONFIG_TUNING, &phyConfig); },
       {0xD2, 0x05, 1, 0},
       8,
       QX_DATA_IN},
      {"disk sectors write", [] { return raw(QX_DBG_PDWR, 0); }, {0xF5, 0x00, 0, 0, 0}, 524, QX_DATA_OUT},
      // The header names the sectors: it must reach the adapter, so a read goes both ways.
      {"disk sectors read", [] { return raw(QX_DBG_PDWR, 1); }, {0xF5, 0x00, 0, 0, 1}, 524, QX_DATA_BOTH},
      {"VD sectors write", [] { return raw(QX_DBG_LDWR, 0); }, {0xF5, 0x02, 0, 0, 0}, 524, QX_DATA_OUT},
      {"VD sectors read", [] { return raw(QX_DBG_LDWR, 1); }, {0xF5, 0x02, 0, 0, 1}, 524, QX_DATA_BOTH},
      // The map's question (VD and address) must reach the adapter as well.
      {"address map", [] { return QX_DBG_Map(0, &map); }, {0xF5, 0x01}, 56, QX_DATA_BOTH},
      {"RCT count", [] { return rct(1); }, {0xF5, 0x03, 2}, 16, QX_DATA_BOTH},
      {"RCT clear", [] { return rct(2); }, {0xF5, 0x04, 2}, 16, QX_DATA_BOTH},
      {"RCT add", [] { return rct(3); }, {0xF5, 0x05, 2}, 16, QX_DATA_BOTH},
      {"error injection add", [] { return injection(1); }, {0xF5, 0x06, 2}, 24, QX_DATA_BOTH},
      {"error injection remove", [] { return injection(2); }, {0xF5, 0x07, 2}, 24, QX_DATA_BOTH},
      {"error injection clear", [] { return injection(3); }, {0xF5, 0x08, 2}, 24, QX_DATA_BOTH},
      {"error injection table", [] { return injection(4); }, {0xF5, 0x09, 2}, 384, QX_DATA_BOTH},
      {"disk list", [] { return list<HD_Info>(QX_PD_GetHDInfo); }, {0xF3, 0x00}, 16 + 4 * 248, QX_DATA_BOTH},
      {"extended disk list",
       [] { return list<HD_Info>(QX_PD_GetHDInfo_Ext); },
       {0xF3, 0x09},
       16 + 4 * 248,
       QX_DATA_BOTH},
      {"expander list",
       [] { return list<Exp_Info>(QX_PD_GetExpanderInfo); },
       {0xF3, 0x01},
       16 + 4 * 132,
       QX_DATA_BOTH},
      {"port multiplier list",
       [] { return list<PM_Info>(QX_PD_GetPMInfo); },
       {0xF3, 0x02},
       16 + 4 * 80,
       QX_DATA_BOTH},
      {"free space list",
       [] { return list<HD_FreeSpaceInfo>(QX_PD_GetFreeSpaceInfo); },
       {0xF1, 0x14},
       16 + 4 * 16,
       QX_DATA_BOTH},
      {"disk configuration list",
       [] { return list<HD_CONFIG>(QX_PD_GetConfig); },
       {0xF3, 0x03},
       16 + 4 * 8,
       QX_DATA_BOTH},
      {"SMART status list",
       [] { return list<HD_SMART_STATUS>(QX_PD_GetSmartStatus); },
       {0xF3, 0x08, 0, 0, 4},
       16 + 4 * 8,
       QX_DATA_BOTH},
      {"disk RAID status list",
       [] { return list<HD_RAID_STATUS>(QX_PD_GetHDRaidStatus); },
       {0xF1, 0x0E},
       16 + 4 * 8,
       QX_DATA_BOTH},
      {"disk activity list",
       [] { return list<HD_BGA_STATUS>(QX_PD_GetBGAStatus); },
       {0xF1, 0x1E},
       16 + 4 * 64,
       QX_DATA_BOTH},
      {"MBR table", [] { return QX_PD_GetMBRInfo(0, &mbr); }, {0xF1, 0x15}, 392, QX_DATA_BOTH},
      {"RCT count of a disk",
       [] { return QX_PD_RCT_GetCount(0, 2, &count); },
       {0xF1, 0x1A, 2},
       4,
       QX_DATA_IN},
      {"RCT list of a disk",
       [] { return QX_PD_GetRCT(0, 2, &rctRecord, 1); },
       {0xF1, 0x1B, 2},
       16,
       QX_DATA_IN},
      {"disk OEM data", [] { return QX_PD_OEMData(0, &pdOem); }, {0xF3, 0x0F, 2}, 48, QX_DATA_BOTH},
      {"block list",
       [] { return list<BLOCK_INFO>(QX_BLK_GetInfo); },
       {0xF2, 0x00},
       16 + 4 * 32,
       QX_DATA_BOTH},
      {"blocks of the disks",
       [] { return list<HD_Block_Info>(QX_BLK_GetHDBlock); },
       {0xF2, 0x01},
       16 + 4 * 40,
       QX_DATA_BOTH},
      {"VD list", [] { return list<LD_Info>(QX_LD_GetInfo); }, {0xF1, 0x02}, 16 + 4 * 312, QX_DATA_BOTH},
      {"one VD", [] { return QX_LD_GetTargetLDInfo(0, 0, &ld); }, {0xF1, 0x03, 0}, 312, QX_DATA_IN},
      {"VD status list",
       [] { return list<LD_STATUS>(QX_LD_GetStatus); },
       {0xF1, 0x05},
       16 + 4 * 8,
       QX_DATA_BOTH},
      {"VD configuration list",
       [] { return list<LD_Config>(QX_LD_GetConfig); },
       {0xF1, 0x06},
       16 + 4 * 24,
       QX_DATA_BOTH},
      {"VD configuration write",
       [] { return QX_LD_SetConfig(0, 0, &ldConfig); },
       {0xF1, 0x07, 0},
       24,
       QX_DATA_OUT},
      {"Tandrel cross entry", [] { return QX_LD_GetCrossInfo(0, &cross); }, {0xF1, 0x30}, 24, QX_DATA_BOTH},
      {"Tandrel free SSD space",
       [] { return QX_Tandrel_GetFreeSize(0, &tandrelFree); },
       {0xF1, 0x31},
       16,
       QX_DATA_BOTH},
      {"Tandrel entries add",
       [] { return QX_Tandrel_AddFSEntries(0, 5, reinterpret_cast<Info_Request*>(entries.data()), 5); },
       {0xF1, 0x32, 5, 0, 0, 2, 5, 0},
       16 + 2 * 16,
       QX_DATA_IN},
      {"Tandrel entry table counts",
       [] { return QX_Tandrel_GetEntriesTableInfo(0, 5, &entryTable); },
       {0xF1, 0x34, 5, 0},
       40,
       QX_DATA_OUT},
      {"Tandrel entry table clear",
       [] { return QX_Tandrel_RemoveEntriesTable(0, 5); },
       {0xF1, 0x33, 5, 0},
       0,
       QX_DATA_OUT},
      {"Tandrel segment add",
       [] { return QX_Tandrel_AddSegment(0, &segment); },
       {0xF1, 0x35},
       24,
       QX_DATA_OUT},
      {"Tandrel segment list",
       [] { return list<Tandrel_Map_Info>(QX_Tandrel_GetSegment); },
       {0xF1, 0x36},
       16 + 4 * 24,
       QX_DATA_BOTH},
      {"Tandrel segments remove",
       [] { return QX_Tandrel_RemoveSegments(0, 5); },
       {0xF1, 0x37, 5, 0},
       0,
       QX_DATA_OUT},
      {"VD-disk link add", [] { return QX_VDHDD_AddLink(0, &link); }, {0xF1, 0x39}, 8, QX_DATA_OUT},
      {"VD-disk link list",
       [] { return list<VD_HDD_Link>(QX_VDHDD_GetLink); },
       {0xF1, 0x38},
       16 + 4 * 8,
       QX_DATA_BOTH},
      {"VD OEM data", [] { return QX_VD_OEMData(0, &vdOem); }, {0xF1, 0x3B, 5, 0}, 48, QX_DATA_BOTH},
      {"event fetch", [] { return QX_EVT_FlushEvent(0); }, {0xF4, 0x00}, 388, QX_DATA_IN},
      {"flash driver page",
       [] { return QX_Flash_Bin(0, QX_FLASH_WRITE, 3, &page); },
       {0xF6, 0x00, 0x0F, 0x03},
       sizeof(Flash_DriverData),
       QX_DATA_IN},
      {"flash erase", [] { return QX_Flash_Erase(0, 1); }, {0xF6, 0x01, 0x01}, 0, QX_DATA_OUT},
      {"flash bytes write",
       [] { return QX_Flash_Byte(0, 0, reinterpret_cast<DBG_FLASH*>(flashBytes.data())); },
       {0xF6, 0x02, 0x00},
       8,
       QX_DATA_OUT},
      {"flash bytes read",
       [] { return QX_Flash_Byte(0, 1, reinterpret_cast<DBG_FLASH*>(flashBytes.data())); },
       {0xF6, 0x02, 0x01},
       8,
       QX_DATA_BOTH},
      {"NVSRAM write", [] { return QX_Flash_NVSRAM(0, 0, &nvsram); }, {0xF6, 0x04, 0x00}, 272, QX_DATA_BOTH},
      {"NVSRAM read", [] { return QX_Flash_NVSRAM(0, 1, &nvsram); }, {0xF6, 0x04, 0x01}, 272, QX_DATA_BOTH},
      {"flash image announcement",
       [] { return QX_Flash_PreData(0, &announce); },
       {0xF6, 0x05},
       8,
       QX_DATA_OUT},
      {"enclosure list",
       [] { return list<Enclosure_Info>(QX_ENC_GetEnclosureInfo); },
       {0xF3, 0x06},
       16 + 4 * 152,
       QX_DATA_BOTH},
      {"enclosure page read",
       [] { return QX_ENC_GetElementInfo(0, 0x30, elements, &elementCount); },
       {0x1C, 0x01, 0x00, 0x04, 0x00, 0x30},
       1024,
       QX_DATA_IN},
      {"enclosure control page",
       [] { return QX_LocateArrayDevice(0, 0, 4, 1); },
       {0x1D, 0x10, 0x00, 0x04, 0x00, 0x30},
       1024,
       QX_DATA_OUT},
      {"disk locate LED",
       [] { return QX_LocateArrayDevice(0, 0, 5, 1); },
       {0x1D, 0x00, 0, 0, 0, 5, 1, 1},
       0,
       QX_DATA_OUT},
      {"ATA pass-through",
       [] { return QX_PassThrough_ATA(0, reinterpret_cast<PATA_REGS>(identify.data()), 2); },
       {0xFB, 0x00, 0x00, 0x02},
       528,
       QX_DATA_BOTH},
      {"SCSI pass-through",
       [] { return QX_PassThrough_SCSI(0, 2, reinterpret_cast<PSCSI_PASS>(inquiry.data())); },
       {0xFB, 0x01, 0x00, 0x02},
       92,
       QX_DATA_BOTH},
      {"SSD service read",
       [] { return QX_SSD_SmartReadData(0, 2, &service); },
       {0xFC, 0x01, 0x02, 0x00},
       532,
       QX_DATA_BOTH},
      {"SSD service write",
       [] { return QX_SSD_Diagnostic(0, 2, 0x10, 7, 0, 1, &service, &done); },
       {0xFC, 0x02, 0x02, 0x00},
       532,
       QX_DATA_BOTH},
      {"common pass-through",
       [] { return QX_PassThrough_Common(0, reinterpret_cast<PPass_Through_Cmd>(common.data())); },
       {0xFD, 0x00},
       36,
       QX_DATA_OUT},
      {"SSD microcode chunk",
       [] {
         // The image's 608 bytes do not fill two 512-byte sectors, yet whole sectors are sent: the
         // expected length is 1024, and the fifth CDB byte, the sector count, is 2.
         char name[] = "/images/ssd.bin";
         return QX_Download_SSD_Microcode(0, 2, name);
       },
       {0xA1, 0x0A, 0x07, 0x03, 0x02, 0x00, 0x00, 0x00, 0x40, 0x92, 0x02, 0x00},
       1024,
       QX_DATA_OUT},
      // The VD changes, in an order that gives each the state it needs: VD 1 (RAID 1 on 2 and 3) is made,
      // initialised, paused and aborted, then migrates onto disk 4; VD 0 is checked, loses disk 1 and
      // rebuilds onto disk 5; the foreign VD becomes VD 2 and is deleted.
      {"VD largest size",
       [] {
         Create_LD_Param p = vdParam(QX_RAID_1, {2, 3});
         return QX_LD_GetMaxSize(0, &p);
       },
       {0xF1, 0x01},
       sizeof(Create_LD_Param),
       QX_DATA_BOTH},
      {"VD create",
       [] {
         // The record goes out only and is local to this lambda, so the new volume's ID is not
         // read back. The later rows count on it being VD 1, the lowest number free after VD 0.
         Create_LD_Param p = vdParam(QX_RAID_1, {2, 3});
         return QX_LD_Create(0, &p);
       },
       {0xF1, 0x00},
       sizeof(Create_LD_Param),
       QX_DATA_OUT},
      {"VD initialisation",
       [] { return QX_LD_StartINIT(0, 1, QX_LD_INIT_FAST); },
       {0xF1, 0x0A, 1, 0, 0, 0},
       0,
       QX_DATA_OUT},
      {"VD pause all", [] { return QX_LD_PauseAll(0); }, {0xF1, 0x13}, 0, QX_DATA_OUT},
      {"VD activity control",
       [] { return QX_LD_BGAControl(0, 1, QX_LD_BGA_ABORT); },
       {0xF1, 0x0C, 1, 0, QX_LD_BGA_ABORT},
       0,
       QX_DATA_OUT},
      {"VD migrated size",
       [] {
         // The member list names the complete new set, the old disks 2 and 3 together with disk 4,
         // which gives RAID 5 its three members. LDID tells which volume is meant and is expected
         // in the CDB as 1, 0, low byte first. This question has to come before the migration
         // below, while VD 1 is still a RAID 1.
         Create_LD_Param p = vdParam(QX_RAID_5, {2, 3, 4});
         p.LDID = 1;
         return QX_LD_GetMigratedLdSize(0, &p);
       },
       {0xF1, 0x16, 1, 0},
       sizeof(Create_LD_Param),
       QX_DATA_BOTH},
      {"VD migration",
       [] {
         Create_LD_Param p = vdParam(QX_RAID_5, {2, 3, 4});
         p.LDID = 1;
         return QX_LD_StartMigration(0, &p);
       },
       {0xF1, 0x0B, 1, 0},
       sizeof(Create_LD_Param),
       QX_DATA_OUT},
      {"disk configuration write",
       [] {
         HD_CONFIG c{};
         c.HDID = 2;
         return QX_PD_SetConfig(0, 2, &c);
       },
       {0xF3, 0x04, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1},
       sizeof(HD_CONFIG),
       QX_DATA_OUT},
      {"VD consistency check",
       [] { return QX_LD_StartConsistencyCheck(0, 0, 0); },
       {0xF1, 0x09, 0, 0, 0},
       0,
       QX_DATA_OUT},
      {"VD rebuild",
       [this] {
         // Disk 1 is failed here and not in build(), because the consistency check in the row
         // before needs VD 0 with both members. The replacement, disk 5, appears as the fifth CDB
         // byte. Capturing this ties the row to the fixture, so it may run only while the fixture
         // exists.
         qxsim::failDisk(storage(), 1);
         return QX_LD_StartRebuild(0, 0, 5);
       },
       {0xF1, 0x08, 0, 0, 5, 0},
       0,
       QX_DATA_OUT},
      {"foreign VD import", [] { return QX_LD_Import(0, 9); }, {0xF1, 0x2D, 9, 0}, 0, QX_DATA_OUT},
      {"VD report", [] { return QX_LD_Report(0, 2); }, {0xF1, 0x2F, 2, 0}, 0, QX_DATA_OUT},
      {"VD delete", [] { return QX_LD_Delete(0, 2, 0); }, {0xF1, 0x04, 2, 0, 0}, 0, QX_DATA_OUT},
      {"global spare", [] { return QX_PD_FreeHD2GlobalSpare(0, 8); }, {0xF1, 0x0F, 8, 0}, 0, QX_DATA_OUT},
      {"spare to free", [] { return QX_PD_Spare2FreeHD(0, 8); }, {0xF1, 0x11, 8, 0}, 0, QX_DATA_OUT},
      {"media patrol", [] { return QX_PD_StartMediaPatrol(0, 8); }, {0xF1, 0x18, 8, 0}, 0, QX_DATA_OUT},
      {"disk activity control",
       [] { return QX_PD_BGAControl(0, 8, 4); },
       {0xF1, 0x1D, 8, 0, 4},
       0,
       QX_DATA_OUT},
      {"data scrub", [] { return QX_PD_StartDataScrub(0, 2); }, {0xF1, 0x1C, 2, 0}, 0, QX_DATA_OUT},
      {"disk status", [] { return QX_PD_SetHDStatus(0, 8, 1); }, {0xF1, 0x12, 8, 0, 1}, 0, QX_DATA_OUT},
      {"disk configuration wipe",
       [] { return QX_PD_WipeHDMDD(0, 8, 0); },
       {0xF1, 0x0D, 8, 0, 0},
       0,
       QX_DATA_OUT},
      // AES: entry 0 is written first, port 3 has no disk, disk 8 is free again.
      {"AES entry write",
       [] { return QX_AES_SetEntryConfig(0, &aesEntry); },
       {0xF7, 0x06},
       sizeof(AES_Entry_Config),
       QX_DATA_OUT},
      {"AES key check", [] { return QX_AES_VerifyKey(0, &aesVerify); }, {0xF7, 0x07}, 72, QX_DATA_BOTH},
      {"AES password change",
       [] { return QX_AES_ChangePwd(0, &aesPasswd); },
       {0xF7, 0x08},
       sizeof(AES_Change_Passwd),
       QX_DATA_OUT},
      {"AES entry list",
       [] { return list<AES_Entry_Config>(QX_AES_GetEntryConfig); },
       {0xF7, 0x05},
       16 + 4 * 72,
       QX_DATA_BOTH},
      {"AES link", [] { return QX_AES_SetLink(0, &aesLink); }, {0xF7, 0x01}, 40, QX_DATA_OUT},
      {"AES port switch", [] { return QX_AES_SetPortConfig(0, &aesPort); }, {0xF7, 0x04}, 8, QX_DATA_OUT},
      {"AES port list",
       [] { return list<AES_Port_Config>(QX_AES_GetPortConfig); },
       {0xF7, 0x03},
       16 + 4 * 8,
       QX_DATA_BOTH},
      {"AES port summary",
       [] { return list<AES_Port_Config>(QX_AES_OnlyGetPortInfo); },
       {0xF7, 0x09},
       16 + 4 * 8,
       QX_DATA_BOTH},
      {"AES entry summary",
       [] { return list<AES_Port_Config>(QX_AES_OnlyGetEntryInfo); },
       {0xF7, 0x0A},
       16 + 4 * 8,
       QX_DATA_BOTH},
      // Sent as the hosts send it; the driver maps the buffer.
      {"AES overview", [] { return QX_AES_GetEntryInfo(0, &aesInfo); }, {0xF7, 0x00}, 20, QX_DATA_OUT},
      {"AES disk online",
       [] { return QX_AES_ForcePDOnline(0, &aesEntry, 8, 50); },
       {0xF3, 0x0D, 8, 1, 50},
       sizeof(AES_Entry_Config),
       QX_DATA_OUT},
      {"AES unlink", [] { return QX_AES_ClearLink(0, 3); }, {0xF7, 0x02, 3}, 0, QX_DATA_OUT},
      // DG 0 (with disk 8 as its spare) over disks 9 and 10, then over 9-11; a package on disks 13 and 14.
      {"DG create or modify",
       [] {
         // The group created here is addressed as DG 0 by the rows that follow, so it must be the
         // first one made on this adapter.
         CreateOrModify_DG_Param p = dgParam(0xFFFF, QX_RAID_1, {9, 10});
         return QX_CreateOrModify_DG(0, &p, false);
       },
       {0xF1, 0x1F, 0},
       432,
       QX_DATA_BOTH},
      {"disk group spare",
       [] { return QX_PD_FreeHD2DGSpare(0, 8, 0); },  // a spare of the DG just made
       {0xF1, 0x29, 8, 0, 0, 0},
       0,
       QX_DATA_OUT},
      {"VD in a DG slot",
       [] {
         CreateOrModify_VD_Param p;
         std::memset(&p, 0, sizeof p);
         // As with groups, 0xFFFF is not the ID of an existing volume, so a new one is made. DGID
         // 0 places it in the group created two rows above.
         p.VDID = 0xFFFF;
         p.DGID = 0;
         p.RaidMode = QX_RAID_1;
         p.DGSlotNum = 255;
         p.StripeBlockSize = 64;
         p.BlockSize = 512;
         p.CachePolicy = 0x01;
         return QX_CreateOrModify_VD(0, &p);
       },
       {0xF1, 0x20},
       304,
       QX_DATA_BOTH},
      {"DG list", [] { return list<DG_Info>(QX_DG_GetInfo); }, {0xF1, 0x22}, 16 + 4 * 688, QX_DATA_BOTH},
      {"DG configuration list",
       [] { return list<DG_CONFIG>(QX_DG_GetConfig); },
       {0xF1, 0x2A},
       16 + 4 * 32,
       QX_DATA_BOTH},
      {"DG configuration write",
       [] {
         DG_Config c{};
         c.DGID = 0;
         c.WriteCacheOn = 1;
         return QX_DG_SetConfig(0, 0, &c);
       },
       {0xF1, 0x2B, 0, 0},
       32,
       QX_DATA_OUT},
      {"DG activity control",
       [] { return QX_DG_BGAControl(0, 0, 0); },
       {0xF1, 0x27, 0, 0, 0},
       0,
       QX_DATA_OUT},
      {"DG migration",
       [] {
         // Passing ID 0 addresses the existing group. The list holds its present members 9 and 10
         // plus disk 11, which takes it from RAID 1 to the three disks RAID 5 needs.
         CreateOrModify_DG_Param p = dgParam(0, QX_RAID_5, {9, 10, 11});
         return QX_DG_StartMigration(0, &p);
       },
       {0xF1, 0x26, 0, 0},
       432,
       QX_DATA_OUT},
      {"DG rebuild",
       [this] {
         // The order matters: the migration has to be over before a member is failed, and disk 8
         // must stop being a spare before disk 11 goes, or it would fill the gap that disk 12 is
         // meant to fill.
         m.adapter(0).storage().advanceClock(1000);  // the migration ends
         m.adapter(0).storage().setDiskRole(
             8, qxsim::DiskRole::Free);  // no spare takes the failed member's place
         qxsim::failDisk(m.adapter(0).storage(), 11);
         Rebuild_Param p;
         std::memset(&p, 0, sizeof p);
         p.ID = 0;
         p.RebuildType = 1;
         // PDCount gives the number of valid entries in PDIDs: one replacement, disk 12, for the
         // one failed member.
         p.PDCount = 1;
         p.PDIDs[0] = 12;
         return QX_LD_DG_StartRebuild(0, &p);
       },
       {0xF1, 0x23},
       328,
       QX_DATA_OUT},
      {"package VD create",
       [] {
         Create_PackageVD_Param p;
         std::memset(&p, 0, sizeof p);
         // One record describes both halves of the package: the array part carries the RAID mode
         // and the disks, and the vd part describes the volume on top. Both IDs are 0xFFFF, so
         // both are created.
         p.array = dgParam(0xFFFF, QX_RAID_0, {13, 14});
         p.vd.VDID = 0xFFFF;
         p.vd.DGSlotNum = 255;
         p.vd.StripeBlockSize = 64;
         p.vd.CachePolicy = 0x01;
         return QX_Create_PackageVD(0, &p);
       },
       {0xF0, 0x14},
       736,
       QX_DATA_BOTH},
      {"package VD delete",
       [this] {
         // The create row does not keep the package's ID, so it is looked up in the storage. This
         // relies on the package being the last group in the list and on the list not being empty,
         // as back() on an empty one is undefined. A row that makes another group in between would
         // have the wrong one deleted.
         const qxsim::Storage::View v = m.adapter(0).storage().view();
         return QX_PackageVD_Delete(0, v.dgIds().back(), 0);  // the package, made last
       },
       {0xF0, 0x15},
       32,
       QX_DATA_BOTH},
      {"DG delete", [] { return QX_DG_Delete(0, 0); }, {0xF1, 0x21, 0, 0}, 0, QX_DATA_OUT},
  };
}

TEST_F(LibraryDirections, EveryCallSendsTheDirectionItsCommandNeeds) {
  // Has to come before calls(), which already sends a command to adapter 0 and writes the
  // microcode image.
  build();
  std::set<std::pair<uint8_t, uint8_t>> covered;
  for (const Call& c : calls()) {
    SCOPED_TRACE(c.name);
    // Leaves only the commands of this row in the log, so an equal command from an earlier row
    // cannot be found in its place.
    a().clearCommandLog();
    // A failed call ends the whole test instead of moving on, which spares the reader a string of
    // follow-up failures, since later rows build on the state this one should have left.
    ASSERT_EQ(c.call(), 0);
    const auto log = a().commandLog();
    // A library call may send more than one command, so the expected one is searched for by its
    // leading bytes and the first match is taken. The prefix must be long enough to be distinct:
    // {0xF5, 0x00} alone would fit a raw write and a raw read, and the fifth byte separates them.
    auto sent = std::find_if(log.begin(), log.end(), [&](const qxsim::LoggedCommand& l) {
      return std::equal(c.cdb.begin(), c.cdb.end(), l.cdb.begin());
    });
    // Must be an ASSERT, because the checks below dereference the iterator.
    ASSERT_NE(sent, log.end()) << "not sent";
    EXPECT_EQ(sent->length, c.length);
    EXPECT_EQ(sent->direction, c.direction);
    // The reads and writes hosts send with another direction: the driver moves them as they need.
    const bool asDefined = qxsim::driverMovesAsDefined(sent->cdb.data());
    // The needed direction comes from the command, the sent one from the caller. If an answer is
    // due, the sent direction has to include the way back, unless the driver moves this command as
    // defined whatever the caller says. In that case a differing direction does no harm and only
    // the table's value counts.
    if (qxsim::returnsData(sent->needed) && !asDefined) {
      EXPECT_TRUE(qxsim::returnsData(sent->direction)) << "no answer back";
    }
    // The same rule for the way out. A raw read, for example, returns data but also needs its
    // header delivered, so QX_DATA_IN alone would fail here. A command of length 0 has no request
    // that could be lost and is left out.
    if (qxsim::sendsData(sent->needed) && sent->length > 0 && !asDefined) {
      EXPECT_TRUE(qxsim::sendsData(sent->direction)) << "the request never reaches the adapter";
    }
    covered.insert({c.cdb[0], c.cdb[1]});
  }
  // Closes the circle with the DirectionTable test: a command the firmware answers must be in the
  // direction table, and a command in the direction table must have a call here. Adding one to the
  // firmware therefore means extending both.
  for (const qxsim::CommandDirection& d : qxsim::directionTable())
    EXPECT_TRUE(covered.count({d.group, d.sub})) << d.name << " has no library call in the table";
}

// Through the library's command path, a direction other than the command's moves what a driver moves.
TEST_F(LibraryDirections, AnotherDirectionGivesWhatTheDriverGives) {
  build();
  Adapter_Info info;
  // A pattern the adapter would not report, so a record that was not written can be told from one
  // that was. With zeros, a missing answer could pass for a real one.
  std::memset(&info, 0xEE, sizeof info);
  EXPECT_EQ(send(0, {0xF0, 0x01}, &info, sizeof info, QX_DATA_OUT), 0);
  EXPECT_EQ(info.PortCount, 0xEE) << "nothing came back";

  // A raw read sent from the adapter only never tells the adapter what to read.
  std::vector<QX_U8> read(sizeof(DBG_DATA) + 512, 0);
  DBG_DATA h{};
  h.NumSectors = 1;
  std::memcpy(read.data(), &h, sizeof h);
  EXPECT_EQ(send(0, {0xF5, 0x00, 0, 0, 1}, read.data(), static_cast<QX_U32>(read.size()), QX_DATA_IN),
            qxsim::kStatusInvalidRequest);

  // The count is preset for the same reason. The command below succeeds with status 0, but its
  // answer is not carried back, so the preset value must survive.
  QX_U32 count = 0xEEEEEEEE;
  EXPECT_EQ(send(0, {0xF1, 0x1A, 2}, &count, sizeof count, QX_DATA_OUT), 0);
  EXPECT_EQ(count, 0xEEEEEEEEu);

  // The braces clear the record first, and exactly the seven letters are copied without a
  // terminator. The CDB below stops after the sub code, and the volume checked afterwards is VD 0.
  LD_Config config{};
  std::memcpy(config.Name, "renamed", 7);
  EXPECT_EQ(send(0, {0xF1, 0x07}, &config, sizeof config, QX_DATA_IN), 0);
  EXPECT_EQ(storage().vd(0)->name, "") << "the firmware read zeros where the settings should be";
}

}  // namespace
}  // namespace sim_directions_test
