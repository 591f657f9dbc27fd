// qxcli's storage commands (pd, block, expander, pm, vd) in-process against
// the emulator's storage model: whole lists across pages and request forms,
// exact KiB in JSON and human units in tables, codes as words, and the
// settings a VD command changes.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <qxapi/driver.h>
#include <qxsim/storage.h>
#include <nlohmann/json.hpp>

#include "cli_fixture.h"
#include "qxcli.h"
#include "storage_output.h"

namespace cli_storage_test {
namespace {

using nlohmann::json;

using qxtest::Outcome;

// Fixture for the storage commands. A test first puts an adapter into the emulated machine `m`
// with add() or example(), then shapes its model through storage(), and then runs qxcli words with
// run() or result(). The expected values come from what the test put into the model, so a list can
// be compared whole, with its order and its gaps.
class CliStorage : public qxtest::CliTest {
 protected:
  // Puts --json in front, runs the command and hands back the "result" member, so the envelope
  // around it is left to other tests. The exit code is checked with EXPECT, because gtest's ASSERT
  // macros cannot stand in a function that returns a value. After a failed command the parse still
  // goes ahead, and the printed output tells why.
  static json result(const std::vector<std::string>& words) {
    std::vector<std::string> w = words;
    w.insert(w.begin(), "--json");
    const Outcome o = run(w);
    EXPECT_EQ(o.code, 0) << o.out;
    return o.parsed()["result"];
  }

  // Adds the adapter to `m` and remembers it for storage(). A second call in one test would move
  // adapter_ to the newer adapter, while m.adapter(0) stays the first.
  qxsim::Adapter& add(qxsim::AdapterDescription d = {}) {
    adapter_ = &m.addAdapter(qxsim::NodeKind::Character, d);
    return *adapter_;
  }
  // The tests read this from the example storage: disks 0 to 7 and 64 to 67, seven blocks,
  // expander 32, a RAID 5 VD 0 named "data" and a mirror VD 1 that is rebuilding. A change to that
  // model shows up in many expected strings below.
  qxsim::Adapter& example(qxsim::AdapterDescription d = {}) {
    qxsim::Adapter& a = add(d);
    qxsim::addExampleStorage(a.storage());
    return a;
  }
  // Needs add() or example() before it, since it dereferences adapter_.
  qxsim::Storage& storage() { return adapter_->storage(); }

  // The sector count is in units of the disk's own sector size: 1000000 sectors of 4096 bytes make
  // 4000000 KiB. Fields not set here keep the defaults of qxsim::Disk.
  static qxsim::Disk disk(uint16_t id, uint64_t sectors, uint32_t sectorSize = 512) {
    qxsim::Disk d;
    d.id = id;
    d.sectors = sectors;
    d.sectorSize = sectorSize;
    return d;
  }
  // Collects one number from each row in the order of the rows, so comparing with a vector also
  // catches a duplicate, an extra row or a wrong order. Per-disk lists name their number "disk"
  // instead of "id". The key must be in each row, because a const json cannot add it, and a null
  // there makes get() throw.
  static std::vector<uint64_t> ids(const json& rows, const char* key = "id") {
    std::vector<uint64_t> out;
    for (const json& r : rows) out.push_back(r[key].get<uint64_t>());
    return out;
  }

  // Points at the adapter added last and does not own it; null until add() has run.
  qxsim::Adapter* adapter_ = nullptr;
};

TEST_F(CliStorage, PdListShowsTheExampleDisksInHumanUnits) {
  example();
  const Outcome o = run({"pd", "list", "0"});
  ASSERT_EQ(o.code, 0) << o.err;
  std::istringstream lines(o.out);
  std::string heading, first, eighth;  // disk 7 is the eighth row
  std::getline(lines, heading);
  std::getline(lines, first);
  // Each read overwrites the one before. The first row is already taken, so the seven reads cover
  // rows 2 to 8 and leave row 8 in the variable.
  for (int i = 0; i < 7; ++i) std::getline(lines, eighth);
  // The role column is as wide as the longest role word (roles: RoleBitsAreWords).
  auto starts = [](const std::string& line, const std::string& head, const std::string& tail) {
    // rfind(head, 0) looks at position 0 alone, which makes it a prefix test. The length check has
    // to come before the subtraction: with a line shorter than the tail the unsigned difference
    // would wrap round and compare() would throw. The padding between head and tail is left
    // unchecked.
    return line.rfind(head, 0) == 0 && line.size() >= tail.size() &&
           line.compare(line.size() - tail.size(), tail.size(), tail) == 0;
  };
  EXPECT_TRUE(starts(heading,
                     "ID  Type  Model      Serial     Size      Sector  SSD  Attached            Role  ",
                     "  State                OS"))
      << heading;
  EXPECT_TRUE(starts(first,
                     "0   SATA  QXD-4000   QXS480100  3.64 TiB  512     no   port 0              member  ",
                     "  online               clean"))
      << first;
  EXPECT_TRUE(starts(
      eighth, "7   SATA  QXS-2000   QXS480107  1.82 TiB  4096    yes  expander 32, PHY 7  global spare",
      "  online               clean"))
      << eighth;
  // The leading newline ties the match to the start of a row. Disk 64 also shows that an ID with
  // two digits keeps the columns in place.
  EXPECT_NE(
      o.out.find("\n64  SAS   QXD-4000   QXS490100  3.64 TiB  512     no   expander 32, PHY 0  member  "),
      std::string::npos)
      << o.out;
}

// JSON carries the exact KiB of each sector size; hidden and enclosure
// services disks stay out; IDs keep their gaps.
TEST_F(CliStorage, PdListJsonHasExactSizesAndSkipsHiddenDisks) {
  add();
  // 7814037168 sectors of 512 bytes are half as many KiB, 3907018584, which is the exact number
  // expected from JSON below. The table would round it to 3.64 TiB.
  storage().addDisk(disk(0, 7814037168ull));
  storage().addDisk(disk(3, 1000000, 4096));
  storage().addDisk(disk(9, 1000001, 520));  // read with 512-byte sectors
  qxsim::Disk hidden = disk(10, 2048);
  hidden.hdType = QX_HDTYPE_HIDDEN;
  storage().addDisk(hidden);
  qxsim::Disk ses = disk(11, 0);
  ses.deviceType = QX_DEVICETYPE_SES;
  storage().addDisk(ses);

  const json disks = result({"pd", "list", "0"})["disks"];
  EXPECT_EQ(ids(disks), (std::vector<uint64_t>{0, 3, 9}));
  EXPECT_EQ(disks[0]["size_kib"], 3907018584ull);
  EXPECT_EQ(disks[1]["size_kib"], 4000000u);
  EXPECT_EQ(disks[1]["sector_size"], 4096);
  // 1000001 sectors of 512 bytes are 500000.5 KiB, and the half is dropped. Counting with the 520
  // bytes the disk was given would yield 507813 instead.
  EXPECT_EQ(disks[2]["size_kib"], 500000u);
  EXPECT_EQ(disks[2]["sector_size"], 512);
  EXPECT_EQ(disks[0]["type"], (json{{"value", 4}, {"name", "SATA"}}));
}

// Small pages (a 2 KiB transfer limit holds a few disk records) list the
// same set as one large request would.
TEST_F(CliStorage, ListsFollowEveryPage) {
  qxsim::AdapterDescription small;
  // This limit forces the paging. With a larger one the 40 disks could arrive in a single answer
  // and the test would no longer see a page boundary.
  small.maxBufferSize = 2;
  small.maxHDExt = 64;
  add(small);
  std::vector<uint64_t> expected;
  for (uint16_t i = 0; i < 40; ++i) {
    // IDs run 0, 3, 6 up to 117, so an ID differs from the position in the list. A reader that
    // continued from the number of records received, and not from the last ID, would repeat or
    // lose disks here.
    const auto id = static_cast<uint16_t>(i * 3);  // gaps
    storage().addDisk(disk(id, 1u << 20));
    // One block on each disk makes the block lists as long as the disk list, so they have to cross
    // pages too.
    storage().addBlock(id, 0, 1024);
    expected.push_back(id);
  }
  adapter_->clearCommandLog();
  EXPECT_EQ(ids(result({"pd", "list", "0"})["disks"]), expected);
  // The log was cleared just before and one `pd list` has run since, so the count is that
  // command's pages plus whatever disk list reads the library's start made. It must be read before
  // the block commands run.
  EXPECT_GT(m.adapter(0).commandCount(QX_CDB_PD, 0x09), 4u) << "the disks came in fewer pages than expected";
  EXPECT_EQ(ids(result({"block", "disk", "0"})["disks"], "disk"), expected);
  const json blocks = result({"block", "list", "0"})["blocks"];
  // Stops the test before blocks[39] is read from a shorter array.
  ASSERT_EQ(blocks.size(), 40u);
  EXPECT_EQ(blocks[39]["disk"], expected.back());
}

// F3 09 failing (55) falls back to F3 00 for the list and for one disk.
TEST_F(CliStorage, ExtendedListFailureFallsBackToTheBasicList) {
  example();
  // From here on the extended list answers status 55. Both commands below must still succeed with
  // exit 0, which result() checks, so the failure stays hidden from the user.
  storage().failExtendedDiskList(55);
  const json disks = result({"pd", "list", "0"})["disks"];
  EXPECT_EQ(disks.size(), 12u);
  EXPECT_GE(m.adapter(0).commandCount(QX_CDB_PD, 0x00), 1u);
  // Disk 65 lies behind the gap in the IDs and hangs on the expander, so this shows that the basic
  // records still give the serial number and the whole attachment.
  const json one = result({"pd", "show", "0", "--disk", "65"})["disk"];
  EXPECT_EQ(one["serial"], "QXS490101");
  EXPECT_EQ(one["attached"],
            (json{{"parent_type", {{"value", 3}, {"name", "expander"}}}, {"parent_id", 32}, {"phy", 1}}));
}

// An adapter without paging answers into the slots the host gave: the
// per-disk lists show the disks and nothing of the empty slots behind them.
TEST_F(CliStorage, FixedRecordAdapterShowsOnlyItsDisks) {
  qxsim::AdapterDescription fixed;
  // Zero is what makes this adapter one without paging. It must be set before example() adds the
  // adapter, since the description is handed over there.
  fixed.maxBufferSize = 0;
  example(fixed);
  const std::vector<uint64_t> all{0, 1, 2, 3, 4, 5, 6, 7, 64, 65, 66, 67};
  for (const char* command : {"smart-status", "bga", "raid-status", "config"}) {
    SCOPED_TRACE(command);
    const json r = result({"pd", command, "0"});
    // The list has another name in each command ("smart", "activities", "roles", "configs"), so
    // the test takes the first member of the result object instead of naming it. That works as
    // long as the list comes first there.
    EXPECT_EQ(ids(r.begin().value(), "disk"), all);
  }
  EXPECT_EQ(ids(result({"pd", "list", "0"})["disks"]), all);
  // Disk 5 is a spare: no free space offered.
  EXPECT_EQ(ids(result({"pd", "freespace", "0"})["free_space"], "disk"),
            (std::vector<uint64_t>{0, 1, 2, 3, 4, 64, 65, 66, 67}));
  EXPECT_EQ(ids(result({"vd", "list", "0"})["vds"]), (std::vector<uint64_t>{0, 1}));
}

// Disk details and settings in words and units; JSON keeps the numbers.
TEST_F(CliStorage, DiskDetailsSpeakWordsAndUnits) {
  add();
  qxsim::Disk spinning = disk(0, 1u << 20);
  // The spinning disk gets its rate explicitly, while disk 1 is marked as an SSD and must read
  // "non-rotating". Together they cover both wordings of the same line.
  spinning.rotationRate = 10000;
  storage().addDisk(spinning);
  qxsim::Disk flash = disk(1, 1u << 20);
  flash.ssdType = 1;
  // Disk 1 gets speed code 2, shown as 3 Gbit/s. Disk 0 keeps the default, shown as 6 Gbit/s, so
  // the config table below has two different speeds to tell apart.
  flash.driveSpeed = 2;
  storage().addDisk(flash);

  const Outcome o = run({"pd", "show", "0", "--disk", "0"});
  ASSERT_EQ(o.code, 0) << o.err;
  // Each expected line ends in its newline, so a longer value, such as a raw code behind the word,
  // would not match.
  for (const char* line : {"Rotation rate:  10000 rpm\n", "Initialisation: initialised\n",
                           "UDMA mode:      UDMA 6 (supports up to UDMA 6)\n", "Sector size:    512 bytes\n",
                           "Attached:       port 0\n", "Enclosure:      -\n"})
    EXPECT_NE(o.out.find(line), std::string::npos) << line << o.out;
  for (const char* raw : {"Disk type bits", "Connection bits", "SES element type", "Features", "Parent ID"})
    EXPECT_EQ(o.out.find(raw), std::string::npos) << "an unexplained code in the table: " << raw;
  EXPECT_NE(run({"pd", "show", "0", "--disk", "1"}).out.find("Rotation rate:  non-rotating\n"),
            std::string::npos);

  const json d = result({"pd", "show", "0", "--disk", "0"})["disk"];
  EXPECT_EQ(d["rotation_rate"], (json{{"value", 10000}, {"name", "10000 rpm"}}));
  EXPECT_EQ(d["init_status"], (json{{"value", 1}, {"name", "initialised"}}));
  EXPECT_EQ(d["udma_mode"], 6);
  EXPECT_EQ(d["udma_max"], 6);
  EXPECT_EQ(d["hd_type"], 0);
  // What the table prints as a dash is null in JSON, so a script can tell "no enclosure" from an
  // enclosure with number 0.
  EXPECT_EQ(d["enclosure"], nullptr);
  EXPECT_FALSE(d.contains("udma")) << "a table's text in JSON";

  const Outcome config = run({"pd", "config", "0"});
  EXPECT_EQ(config.out,
            "Disk  Write cache  SMART  Online  Speed\n"
            "0     on           on     yes     6 Gbit/s\n"
            "1     on           on     yes     3 Gbit/s\n");
  const json c = result({"pd", "config", "0"})["configs"];
  EXPECT_EQ(c[1]["drive_speed"], (json{{"value", 2}, {"name", "3 Gbit/s"}}));
  EXPECT_EQ(c[1]["crypto"], 0);
}

// The per-disk lists show the disks the disk list shows; --all adds what the adapter keeps from it.
TEST_F(CliStorage, DiskStatusListsFollowTheDiskList) {
  add();
  storage().addDisk(disk(0, 1u << 20));
  storage().addDisk(disk(3, 1u << 20));
  qxsim::Disk hidden = disk(10, 2048);
  hidden.hdType = QX_HDTYPE_HIDDEN;
  storage().addDisk(hidden);
  qxsim::Disk ses = disk(11, 0);
  ses.deviceType = QX_DEVICETYPE_SES;
  storage().addDisk(ses);
  const std::vector<uint64_t> listed{0, 3};
  EXPECT_EQ(ids(result({"pd", "list", "0"})["disks"]), listed);
  struct Case {
    const char* command;
    // Name of the member in "result" that holds this command's list.
    const char* key;
    std::vector<uint64_t> all;  // what the adapter answers; the library drops an enclosure device from some
  };
  const Case cases[] = {
      {"bga", "activities", {0, 3, 10, 11}},
      {"smart-status", "smart", {0, 3, 10, 11}},
      {"raid-status", "roles", {0, 3, 10}},
      {"config", "configs", {0, 3, 10}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    // Without --all the rows must equal those of `pd list`, so the hidden disk 10 and the
    // enclosure device 11 are left out. With --all both come back for two of the commands, and
    // disk 10 alone for the other two.
    EXPECT_EQ(ids(result({"pd", c.command, "0"})[c.key], "disk"), listed);
    EXPECT_EQ(ids(result({"pd", c.command, "0", "--all"})[c.key], "disk"), c.all);
  }
}

TEST_F(CliStorage, RolesAndActivitiesAreWords) {
  example();
  // The activity has to start before the clock moves, because progress comes from the emulated
  // time. After 30 seconds disk 7 stands at 30 × 1 % = 30 % and the mirror at 30 × 0.2 % = 6 %,
  // the same on each run and without waiting.
  storage().startDiskActivity(7, 5, 1000);
  storage().advanceClock(30);  // the mirror's rebuild: 0.2 % a second; disk 7: 1 % a second
  const json roles = result({"pd", "raid-status", "0"})["roles"];
  EXPECT_EQ(roles[0]["role"], (json{{"value", 2}, {"name", "member"}}));
  EXPECT_EQ(roles[0]["dg"], 0);
  // Disk 4 belongs to no disk group here, and that is null in JSON. A 0 would name the group of
  // disk 0.
  EXPECT_EQ(roles[4]["dg"], nullptr);
  const json bga = result({"pd", "bga", "0"})["activities"];
  // Index 7 is disk 7 because the example's IDs start without a gap; past that, index and ID part
  // ways, as index 8 is disk 64.
  EXPECT_EQ(bga[7]["activity"]["name"], "media patrol");
  EXPECT_EQ(bga[7]["progress_percent"], 30);
  EXPECT_EQ(bga[7]["state"]["name"], "running");

  // The disk list shows each disk's state with its activity.
  const json disks = result({"pd", "list", "0"})["disks"];
  EXPECT_EQ(disks[7]["online"], true);
  EXPECT_EQ(disks[7]["activity"], (json{{"value", 5}, {"name", "media patrol"}}));
  EXPECT_EQ(disks[7]["progress_percent"], 30);
  EXPECT_EQ(disks[0]["activity"]["name"], "none");
  const Outcome list = run({"pd", "list", "0"});
  // State, activity and percentage share one column, and the newline after "clean" closes the row.
  EXPECT_NE(list.out.find("  online, media patrol 30 %  clean\n"), std::string::npos) << list.out;

  const Outcome table = run({"vd", "status", "0"});
  EXPECT_EQ(table.out,
            "VD  Status      Activity  Progress  State\n"
            "0   normal      none      0 %       idle\n"
            "1   rebuilding  rebuild   6 %       running\n");
  EXPECT_EQ(result({"vd", "status", "0"})["statuses"][1]["activity_ext"], 0);
}

// HD_RAID_STATUS.Status is a set of bits; the words follow each bit, and several combine.
TEST_F(CliStorage, RoleBitsAreWords) {
  struct Case {
    uint8_t bits;
    const char* words;
  };
  // The cases show when "free" appears: when none of the role bits 0x02, 0x04, 0x40 and 0x80 is
  // set, whatever else is. So 0x08 reads "free, encryption mismatch", while 0x0A, which is 0x02
  // plus 0x08, reads "member, encryption mismatch". Bits without a word are printed by value, one
  // by one, as 0x30 shows.
  const Case cases[] = {
      {0x00, "free"},
      {0x01, "free, not reported"},
      {0x02, "member"},
      {0x04, "global spare"},
      {0x40, "DG spare"},
      {0x80, "unusable"},
      {0x82, "member, unusable"},
      {0x0A, "member, encryption mismatch"},
      {0x08, "free, encryption mismatch"},
      {0x44, "global spare, DG spare"},
      {0x30, "free, bit 0x10, bit 0x20"},
  };
  add();
  std::vector<std::vector<uint8_t>> records;
  for (uint16_t i = 0; i < std::size(cases); ++i) {
    storage().addDisk(disk(i, 1u << 20));
    // The braces zero the whole record, so fields the test does not set reach the tool as 0 and
    // not as leftovers from the stack.
    HD_RAID_STATUS r{};
    r.HDID = i;
    r.DGID = 0xFFFF;
    r.Status = cases[i].bits;
    const auto* bytes = reinterpret_cast<const uint8_t*>(&r);
    // Copies the bytes of the record into the list, because r ends with this pass of the loop.
    records.emplace_back(bytes, bytes + sizeof r);
  }
  // The firmware's own answer, bit for bit, whatever roles its model gives.
  adapter_->addListCommand(QX_CDB_LOGICAL, 0x0E, sizeof(HD_RAID_STATUS), records,
                           [](const std::vector<uint8_t>& record, size_t) {
                             HD_RAID_STATUS r;
                             // Copied out instead of cast, since a byte vector gives no promise
                             // about its alignment for HD_RAID_STATUS. The lambda returns the disk
                             // ID, which tells the emulator which disk a record belongs to.
                             std::memcpy(&r, record.data(), sizeof r);
                             return r.HDID;
                           });
  const json roles = result({"pd", "raid-status", "0"})["roles"];
  const json disks = result({"pd", "list", "0"})["disks"];
  ASSERT_EQ(roles.size(), std::size(cases));
  ASSERT_EQ(disks.size(), std::size(cases));
  const Outcome table = run({"pd", "raid-status", "0"});
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].words);
    EXPECT_EQ(roles[i]["role"], (json{{"value", cases[i].bits}, {"name", cases[i].words}}));
    // `pd list` takes its role column from the same records, so both commands must spell a set of
    // bits alike.
    EXPECT_EQ(disks[i]["role"], roles[i]["role"]);
    std::string id = std::to_string(i);
    id.resize(4, ' ');  // the Disk column
    // The ID is padded to the four letters of "Disk", and two blanks part the columns. The blank
    // after the words ends them, so "member" would not pass for "member, unusable".
    EXPECT_NE(table.out.find("\n" + id + "  " + cases[i].words + " "), std::string::npos) << table.out;
  }
}

// The firmware's failed (3), offline (4) and missing (6) all read offline.
TEST_F(CliStorage, OfflineStatesReadOffline) {
  add();
  // Six disks for three mirrors: VD 0 uses disks 0 and 1, VD 1 uses 2 and 3, VD 2 uses 4 and 5. No
  // disk serves two VDs.
  for (uint16_t i = 0; i < 6; ++i) storage().addDisk(disk(i, 1u << 20));
  const uint8_t states[] = {qxsim::kVdFailed, qxsim::kVdOffline, qxsim::kVdMissing};
  for (uint16_t i = 0; i < 3; ++i) {
    qxsim::VdSpec layout;
    layout.raidMode = 0x01;
    layout.disks = {static_cast<uint16_t>(2 * i), static_cast<uint16_t>(2 * i + 1)};
    layout.status = states[i];
    storage().createVd(layout);
  }
  for (const char* command : {"list", "status"}) {
    SCOPED_TRACE(command);
    const json rows = result({"vd", command, "0"}).begin().value();
    ASSERT_EQ(rows.size(), 3u);
    // The number is folded together with the word: firmware states 3, 4 and 6 all come out as
    // value 4, so a script cannot tell them apart here.
    for (const json& r : rows) EXPECT_EQ(r["status"], (json{{"value", 4}, {"name", "offline"}}));
  }
}

TEST_F(CliStorage, BlockListCarriesExactKibAndFreeBlocks) {
  example();
  const json blocks = result({"block", "list", "0"})["blocks"];
  ASSERT_EQ(blocks.size(), 7u);
  // 2 000 000 000 sectors with a 2048-sector reserve: 999 998 976 KiB usable.
  EXPECT_EQ(blocks[0]["size_kib"], 999998976u);
  // The reserve of 2048 sectors of 512 bytes is 1024 KiB, and it is not part of size_kib.
  EXPECT_EQ(blocks[0]["reserve_kib"], 1024);
  EXPECT_EQ(blocks[0]["vd"], 0);
  EXPECT_EQ(blocks[6]["disk"], 4);
  // Block 6 is free space on disk 4. Its VD is null in JSON and a dash in the table, so that it is
  // not mistaken for VD 0.
  EXPECT_EQ(blocks[6]["vd"], nullptr);
  EXPECT_EQ(blocks[6]["size_kib"], 204800000u);
  const Outcome table = run({"block", "list", "0"});
  // 204800000 KiB divided by 1048576 is 195.3125, shown with two decimals as 195.31 GiB.
  EXPECT_NE(table.out.find("6   4     -   0 KiB  195.31 GiB  0 KiB"), std::string::npos) << table.out;
}

TEST_F(CliStorage, VdShowAndList) {
  example();
  const json v = result({"vd", "show", "0", "--vd", "0"})["vd"];
  EXPECT_EQ(v["name"], "data");
  EXPECT_EQ(v["raid_level"], (json{{"value", 5}, {"name", "RAID 5"}}));
  // RAID 5 over four blocks keeps one block's worth of parity, so three blocks of 999998976 KiB
  // count: 2999996928 KiB, which the table shows as 2.79 TiB. The product still fits 32 unsigned
  // bits.
  EXPECT_EQ(v["size_kib"], 3u * 999998976u);
  EXPECT_EQ(v["blocks"], (json{0, 1, 2, 3}));
  EXPECT_EQ(v["stripe_kib"], 64);
  // The clock moves after VD 0 was checked and before the lists are read. The `vd show` of the
  // mirror further down relies on the same 6 %.
  storage().advanceClock(30);  // the mirror's rebuild: 0.2 % a second
  const Outcome table = run({"vd", "list", "0"});
  EXPECT_EQ(table.out,
            "ID  Name    Level   Status      Activity     Size        Members  Stripe  DG  OS\n"
            "0   data    RAID 5  normal      -            2.79 TiB    4        64 KiB  0   clean\n"
            "1   mirror  RAID 1  rebuilding  rebuild 6 %  476.84 GiB  2        64 KiB  -   clean\n");
  const json listed = result({"vd", "list", "0"})["vds"];
  EXPECT_EQ(listed[1]["activity"], (json{{"value", 2}, {"name", "rebuild"}}));
  EXPECT_EQ(listed[1]["progress_percent"], 6);
  EXPECT_EQ(listed[1]["activity_state"]["name"], "running");

  // Parity disks are a parity level's: the mirror's record number stays in JSON only.
  const Outcome mirror = run({"vd", "show", "0", "--vd", "1"});
  EXPECT_EQ(mirror.out.find("Parity"), std::string::npos) << mirror.out;
  EXPECT_NE(mirror.out.find("Activity:      rebuild 6 %\n"), std::string::npos) << mirror.out;
  EXPECT_EQ(result({"vd", "show", "0", "--vd", "1"})["vd"]["parity_disks"], 1);
  // The counterpart of the mirror: VD 0 is RAID 5, so its table does carry the line.
  EXPECT_NE(run({"vd", "show", "0", "--vd", "0"}).out.find("Parity disks:  1\n"), std::string::npos);
}

// What a command sent beyond the library's start and end (those of `adapter list`), by kind ("F3 09 list",
// "F1 0E by-id"), and the enclosure page reads of the whole run by page ("1C 01").
struct Sent {
  // Counts for each kind of command. Once the start's share has been taken off, an entry can stand
  // at 0 or below.
  std::map<std::string, int> kinds;
  std::map<std::string, int> pages;
};

// Turns a command log into counts. Enclosure page reads are kept apart under their page number,
// and other commands are named by their first two bytes and the form of their request.
Sent tally(const std::vector<qxsim::LoggedCommand>& log) {
  Sent s;
  for (const qxsim::LoggedCommand& c : log) {
    char kind[24];
    if (c.cdb[0] == 0x1C) {
      std::snprintf(kind, sizeof kind, "1C %02X", c.cdb[2]);
      // The `continue` keeps page reads out of `kinds`, where bytes 0 and 1 alone would lump all
      // pages together.
      ++s.pages[kind];
      continue;
    }
    // A request header is recognised by byte 15 of the command and at least two bytes sent. The
    // length test comes first in effect, as dataSent[1] is read only when `header` holds. Commands
    // without a header are tallied with a dash.
    const bool header = c.cdb[15] == 1 && c.dataSent.size() >= 2;
    std::snprintf(kind, sizeof kind, "%02X %02X %s", c.cdb[0], c.cdb[1],
                  !header                             ? "-"
                  : c.dataSent[1] == QX_REQUEST_BY_ID ? "by-id"
                                                      : "list");
    ++s.kinds[kind];
  }
  return s;
}

// Each command reads each list once and each enclosure page once; one about a single disk or VD asks for
// that one by ID.
TEST_F(CliStorage, CommandsReadEachListAndPageOnce) {
  qxsim::Adapter& a = example();
  struct Case {
    std::vector<std::string> words;
    std::vector<std::string> once;   // lists read once
    std::vector<std::string> never;  // lists not read at all
    int code = 0;
  };
  // `once` demands exactly one read and `never` demands none. In the `pd show` case the lists are
  // forbidden, so fetching a whole list to pick one disk out of it would fail. `status` ends in 1
  // because the example's mirror is rebuilding.
  const Case cases[] = {
      {{"pd", "list", "0"}, {"F3 09 list", "F1 0E list", "F3 03 list", "F1 1E list"}, {}},
      {{"pd", "show", "0", "--disk", "4"},
       {"F1 0E by-id", "F3 03 by-id", "F1 1E by-id"},
       {"F3 09 list", "F1 0E list", "F3 03 list", "F1 1E list"}},
      {{"vd", "list", "0"}, {"F1 02 list", "F1 05 list"}, {}},
      // The host device (QX_Tandrel_GetVDMagic) is the library's device map, which walks the VD list once.
      {{"vd", "show", "0", "--vd", "1"}, {"F1 05 by-id", "F1 02 list"}, {"F1 05 list"}},
      {{"status", "0"},
       {"F1 02 list", "F1 05 list", "F3 09 list", "F1 0E list", "F3 03 list", "F3 08 list", "F1 1E list"},
       {},
       1},  // the mirror's rebuild is a warning
      {{"osdisk", "list", "0"}, {"F3 09 list", "F1 02 list"}, {}},
  };
  // Measures one command on its own. It first runs `adapter list` to learn what the library's
  // start and end send, clears the log, runs the command and subtracts the first tally. Without
  // that, a list read at the start would count as a second read by the command. The pages are not
  // reduced.
  auto sentBy = [&](const std::vector<std::string>& words, int code) {
    a.clearCommandLog();
    EXPECT_EQ(run({"adapter", "list"}).code, 0);
    const Sent start = tally(a.commandLog());
    a.clearCommandLog();
    EXPECT_EQ(run(words).code, code);
    Sent s = tally(a.commandLog());
    for (const auto& [kind, n] : start.kinds) s.kinds[kind] -= n;
    return s;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.words[0] + " " + c.words[1]);
    const Sent s = sentBy(c.words, c.code);
    // The tally is const, so operator[] is out; a kind that was not sent counts as 0.
    for (const std::string& list : c.once) EXPECT_EQ(s.kinds.count(list) ? s.kinds.at(list) : 0, 1) << list;
    for (const std::string& list : c.never) EXPECT_EQ(s.kinds.count(list) ? s.kinds.at(list) : 0, 0) << list;
    for (const auto& [kind, n] : s.kinds) {
      // Catches lists the case did not name: a kind ending in "list" may occur at most once. The
      // length test keeps the start position of compare() inside the string. Requests by ID are
      // not limited here.
      if (kind.size() > 4 && kind.compare(kind.size() - 4, 4, "list") == 0) {
        EXPECT_LE(n, 1) << kind;
      }
    }
    for (const auto& [page, n] : s.pages) EXPECT_LE(n, 1) << page;
  }
}

TEST_F(CliStorage, VdConfigSetChangesOnlyWhatIsNamed) {
  example();
  const Outcome o =
      run({"--json", "vd", "config", "set", "0", "--vd", "1", "--name", "mirror2", "--auto-rebuild", "off"});
  ASSERT_EQ(o.code, 0) << o.out;
  const json c = o.parsed()["result"]["config"];
  EXPECT_EQ(c["name"], "mirror2");
  EXPECT_EQ(c["auto_rebuild"], false);
  EXPECT_EQ(c["cache_mode"], 1);  // kept
  // Looks into the emulator's VD and not at the tool's answer, so a command that merely echoed its
  // arguments would fail. VD 0 is checked to show that the neighbour kept its name.
  EXPECT_EQ(storage().vd(1)->name, "mirror2");
  EXPECT_FALSE(storage().vd(1)->autoRebuild);
  EXPECT_EQ(storage().vd(0)->name, "data");
}

TEST_F(CliStorage, VdConfigSetRefusals) {
  qxsim::Adapter& a = example();
  struct Case {
    std::vector<std::string> words;
    int code;
    const char* message;
  };
  // The first name has 16 bytes, one over the limit of 15. The first three are mistakes in the
  // command line and exit with 1; the last is well formed but names a VD the adapter lacks, which
  // exits with 6.
  const std::vector<Case> cases = {
      {{"vd", "config", "set", "0", "--vd", "1", "--name", "sixteen-letters!"}, 1, "longer than 15 bytes"},
      {{"vd", "config", "set", "0", "--vd", "1"}, 1, "nothing to set"},
      {{"vd", "config", "set", "0", "--name", "x"}, 1, "--vd is required"},
      {{"vd", "config", "set", "0", "--vd", "7", "--name", "x"}, 6, "adapter 0 has no VD 7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.words[4]);
    const Outcome o = run(c.words);
    EXPECT_EQ(o.code, c.code);
    EXPECT_NE(o.err.find(c.message), std::string::npos) << o.err;
  }
  // Checked once after the loop, so it covers the four commands together.
  EXPECT_EQ(a.commandCount(QX_CDB_LOGICAL, 0x07), 0u) << "a refused change reached the adapter";
}

TEST_F(CliStorage, TopologyAndPerDiskRecords) {
  qxsim::AdapterDescription d;
  // Needed for `pm list`: with maxPM at its default of 0 that command ends in status 19, as
  // FailuresKeepTheirExitCodes shows.
  d.maxPM = 1;
  example(d);
  qxsim::PortMultiplier pm;
  pm.id = 0x50;
  pm.link.parentPhys = {2};
  storage().addPortMultiplier(pm);
  storage().updateDisk(1, [](qxsim::Disk& disk) { disk.hasMbr = true; });
  m.adapter(0).withFirmware([](qxsim::FirmwareState& f) {
    RCT_Record r{};
    // The low half comes first: 1 × 4294967296 + 4096 = 4294971392, the LBA expected below. A
    // reader that dropped or swapped the high half would give another number.
    r.lba = QX_U64{4096, 1};
    r.sec = 8;
    r.flag = 2;
    // The same record twice gives disk 3 a list of two, while the other disks stay without one.
    f.disks[3].rct = {r, r};
  });

  const json e = result({"expander", "list", "0"})["expanders"];
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0]["id"], 32);
  EXPECT_EQ(e[0]["parent_phys"], (json{4, 5, 6, 7}));
  EXPECT_EQ(e[0]["route_table_configurable"], true);
  EXPECT_EQ(e[0]["enclosure"], 48);
  const json p = result({"pm", "list", "0"})["port_multipliers"];
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0]["attached"],
            (json{{"parent_type", {{"value", 1}, {"name", "adapter"}}}, {"parent_id", nullptr}, {"phy", 2}}));
  const json mbr = result({"pd", "mbr", "0"})["mbr"];
  EXPECT_EQ(mbr[1]["has_mbr"], true);
  EXPECT_EQ(mbr[0]["has_mbr"], false);
  const json rct = result({"pd", "rct", "0", "--disk", "3"})["rct"];
  ASSERT_EQ(rct.size(), 2u);
  EXPECT_EQ(rct[0]["lba"], 4294971392ull);
  EXPECT_EQ(rct[0]["sectors"], 8);
  // An empty record list is a success and is told in a sentence, not as a heading without rows.
  EXPECT_EQ(run({"pd", "rct", "0", "--disk", "1"}).out, "Disk 1 has no RCT records.\n");
}

TEST_F(CliStorage, FailuresKeepTheirExitCodes) {
  example();  // no port multiplier support: maxPM 0
  const Outcome pm = run({"--json", "pm", "list", "0"});
  EXPECT_EQ(pm.code, 4);
  EXPECT_EQ(pm.parsed()["error"]["status"], 19);

  // Adapter 0 is the one adapter here, so number 3 does not exist. One command of each group shows
  // that they share the exit code 3.
  for (const std::vector<std::string>& words : std::vector<std::vector<std::string>>{
           {"pd", "list", "3"}, {"block", "list", "3"}, {"vd", "status", "3"}, {"expander", "list", "3"}}) {
    SCOPED_TRACE(words[0]);
    EXPECT_EQ(run(words).code, 3);
  }
}

TEST(CliStorageUnits, HumanSizes) {
  struct Case {
    uint64_t kib;
    const char* shown;
  };
  // Input is in KiB. Rounding can carry into the next unit: 1048575 KiB is 1023.999 MiB, which
  // would round to 1024 MiB and is shown as 1 GiB. Trailing zeros go, so 1536 KiB is 1.5 MiB and
  // not 1.50 MiB.
  const Case cases[] = {
      {0, "0 KiB"},
      {1023, "1023 KiB"},
      {1024, "1 MiB"},
      {1536, "1.5 MiB"},
      {102400, "100 MiB"},
      {1048575, "1 GiB"},
      {3907018584ull, "3.64 TiB"},
      {1ull << 40, "1 PiB"},
      {500000000, "476.84 GiB"},
  };
  for (const Case& c : cases) EXPECT_EQ(qxcli::humanSize(c.kib), c.shown) << c.kib;
}

}  // namespace
}  // namespace cli_storage_test
