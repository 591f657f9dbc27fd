// qxcli's disk pass-through and SSD commands in-process against emulated
// disks: SMART health and attributes (names trimmed in tables, exact in
// JSON), raw ATA and SCSI commands, SSD diagnostics and microcode.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include <qxapi/qxapi.h>
#include <qxsim/ata_disk.h>
#include <qxsim/storage.h>
#include <nlohmann/json.hpp>

#include "cli_fixture.h"

namespace cli_passthrough_test {
namespace {

using nlohmann::json;
using qxtest::Outcome;

class CliPassThrough : public qxtest::CliTest {
 protected:
  void SetUp() override {
    CliTest::SetUp();
    qxsim::AdapterDescription d;
    // The pass-through bits are added to the defaults of the description, so its other features
    // stay as they are.
    d.advancedFeatures |= QX_ADV_ATA_PASSTHROUGH;
    d.advancedFeatures2 |= QX_ADV2_SCSI_PASSTHROUGH;
    a_ = &m.addAdapter(qxsim::NodeKind::Character, d);
    qxsim::Disk hdd;
    hdd.id = 1;
    hdd.sectors = 1000000;
    hdd.serial = "HDD0001";
    a_->storage().addDisk(hdd);
    // The SSD and the SAS disk start as copies of hdd, so a field that is not set again below
    // keeps the value of disk 1.
    qxsim::Disk ssd = hdd;
    ssd.id = 2;
    ssd.ssdType = 1;
    ssd.serial = "SSD0002";
    a_->storage().addDisk(ssd);
    qxsim::Disk sas = hdd;
    sas.id = 3;
    sas.devType = qxsim::kDevSasDisk;
    a_->storage().addDisk(sas);
  }
  // For commands that must succeed: checks for exit code 0 and returns the result part of the
  // JSON. Tests that expect another code call run themselves.
  json result(std::vector<std::string> words) {
    words.insert(words.begin(), "--json");
    const Outcome o = run(words);
    EXPECT_EQ(o.code, 0) << o.out << o.err;
    return o.parsed()["result"];
  }
  // A file below the platform's root: its real path, for qxcli's own reads.
  std::string file(const std::string& name, const std::string& content) {
    m.platform().writeFile(name, content);
    return m.platform().realPath(name);
  }
  qxsim::Adapter& a() { return *a_; }

 private:
  qxsim::Adapter* a_ = nullptr;
};

TEST_F(CliPassThrough, SmartShowsHealthAndAttributes) {
  // Attribute 5 of disk 1 drops to 20. Its threshold is 36, so it counts as failing and turns the
  // health of the whole disk to "threshold exceeded".
  ASSERT_TRUE(qxsim::wearAttribute(a(), 1, 5, 20));
  const Outcome past = run({"--json", "pd", "smart", "0", "--disk", "1"});
  EXPECT_EQ(past.code, 12) << "past its threshold, as smartctl's status bit says";
  EXPECT_EQ(past.parsed()["exit_code"], 12);
  const json r = past.parsed()["result"];
  EXPECT_EQ(r["smart"]["health"]["value"], 0xF4);
  EXPECT_EQ(r["smart"]["health"]["name"], "threshold exceeded");
  ASSERT_EQ(r["attributes"].size(), 30u);
  const json& first = r["attributes"][0];
  EXPECT_EQ(first["id"], 5);
  EXPECT_EQ(first["name"], "Reallocated Sectors ") << "exact in JSON, padding kept";
  EXPECT_EQ(first["value"], 20);
  EXPECT_EQ(first["threshold"], 36);
  EXPECT_EQ(first["failing"], true);
  // The flag makes the test fail if attribute 9 is absent, a case in which the loop alone would
  // check nothing.
  bool hours = false;
  for (const json& at : r["attributes"])
    if (at["id"] == 9) {
      EXPECT_EQ(at["raw"], 4321) << "raw values as integers";
      hours = true;
    }
  EXPECT_TRUE(hours);

  const Outcome table = run({"pd", "smart", "0", "--disk", "2", "--max", "3"});
  ASSERT_EQ(table.code, 0) << table.err;
  EXPECT_NE(table.out.find("Health:     ok"), std::string::npos) << table.out;
  EXPECT_NE(table.out.find("Wear Leveling Count  0x0032"), std::string::npos) << "the SSD table";
  // The column is as wide as the longest name without its padding.
  const Outcome hdd = run({"pd", "smart", "0", "--disk", "1", "--max", "2"});
  EXPECT_EQ(hdd.code, 12);
  // Two spaces separate the columns. The name has 19 characters and one of padding, so an
  // untrimmed name would leave three spaces before 0x, which the next check rules out.
  EXPECT_NE(hdd.out.find("Reallocated Sectors  0x"), std::string::npos) << hdd.out;
  EXPECT_EQ(hdd.out.find("Reallocated Sectors   0x"), std::string::npos) << "names trimmed in tables";
}

TEST_F(CliPassThrough, AtaCommandReturnsRegistersAndData) {
  // The seventh register byte goes out as the command, 0xEC for IDENTIFY DEVICE, and comes back as
  // the status. The other six return unchanged.
  const json r = result(
      {"pd", "passthrough", "ata", "0", "--disk", "1", "--regs", "00 01 00 00 00 a0 ec", "--read", "512"});
  EXPECT_EQ(r["ata"]["registers"], "0001000000a050") << "status 0x50 written back";
  const std::string data = r["ata"]["data"];
  // 512 bytes make 1024 hex digits. Word 10 starts at byte 20, so at digit 40, and the serial
  // HDD0001 with a padding space reads there as DH, 0D, 00 and " 1", each pair swapped.
  ASSERT_EQ(data.size(), 1024u);
  // Serial number from word 10, two characters per word, the first in the high byte.
  EXPECT_EQ(data.substr(40, 16), "4448304430302031");
  // The last command in the log is the pass-through itself, so the data was fetched from the disk
  // by this run.
  EXPECT_EQ(a().commandLog().back().cdb[0], QX_CDB_PASSTHROUGH);

  EXPECT_EQ(run({"pd", "passthrough", "ata", "0", "--disk", "1", "--regs", "00 01"}).code, 1)
      << "7 registers";
  // The file exists and has the 512 bytes that --read names, so the two options together are what
  // is left to refuse.
  const std::string in = file("/data/in.bin", std::string(512, 'w'));
  EXPECT_EQ(run({"pd", "passthrough", "ata", "0", "--disk", "1", "--regs", "00 01 00 00 00 a0 ec", "--read",
                 "512", "--write", in})
                .code,
            1)
      << "--read and --write exclude each other";
}

TEST_F(CliPassThrough, ScsiCommandAndTheSenseOfARefusal) {
  // An INQUIRY whose allocation length 0x24 is 36, the same number as --read. The vendor field
  // starts at byte 8 of the reply, so at digit 16, and is eight bytes long, filled up with spaces.
  const json r =
      result({"pd", "passthrough", "scsi", "0", "--disk", "1", "--cdb", "12 00 00 00 24 00", "--read", "36"});
  const std::string data = r["scsi"]["data"];
  EXPECT_EQ(data.substr(16, 16), "4154412020202020") << "vendor ATA";
  // Opcode 0xA1 is ATA PASS-THROUGH, sent to the SAS disk. Sense key 5 with ASC 0x20 means an
  // illegal request with an invalid operation code, and the error text has to show all three sense
  // values.
  const Outcome refused =
      run({"pd", "passthrough", "scsi", "0", "--disk", "3", "--cdb", "a1 08 0d da 00 00 4f c2 00 b0 00 08"});
  EXPECT_NE(refused.code, 0);
  EXPECT_NE(refused.err.find("sense key 0x05, ASC 0x20, ASCQ 0x00"), std::string::npos) << refused.err;
}

TEST_F(CliPassThrough, DiagnosticSendsAndReadsItsDataFiles) {
  // The file is 1000 bytes but --size 2 stands for two sectors of 512, so 1024 bytes must arrive,
  // the last 24 of them zero.
  const std::string in = file("/data/in.bin", std::string(1000, 'q'));
  const json w = result({"ssd", "diag", "0", "--disk", "2", "--feature", "0x21", "--protocol", "11",
                         "--start", "7", "--size", "2", "--in", in});
  EXPECT_EQ(w["diagnostic"]["done"], true);
  // The mailbox shows what the emulated disk received: the padded data, and the value of --start
  // in wid.
  const auto box = qxsim::mailbox(a(), 2);
  ASSERT_TRUE(box);
  std::vector<QX_U8> expected(1024, 0);
  std::fill(expected.begin(), expected.begin() + 1000, 'q');
  EXPECT_EQ(box->data, expected);
  EXPECT_EQ(box->command.wid, 7u);

  const std::string out = m.platform().realPath("/data/out.bin");
  // This reads back what the first command left in the mailbox, so the output file must hold all
  // 1024 bytes, padding included.
  result({"ssd", "diag", "0", "--disk", "2", "--feature", "0x22", "--protocol", "13", "--size", "2", "--out",
          out});
  std::ifstream back(out, std::ios::binary);
  // The extra parentheses around the first iterator keep this line from being parsed as a function
  // declaration.
  const std::vector<QX_U8> read((std::istreambuf_iterator<char>(back)), std::istreambuf_iterator<char>());
  EXPECT_EQ(read, expected);

  EXPECT_EQ(run({"ssd", "diag", "0", "--disk", "2", "--feature", "1", "--protocol", "11", "--size", "300",
                 "--in", in})
                .code,
            1)
      << "a size the data phase cannot carry";
  // The disk is told to report a failure for a diagnostic. The command itself is well formed, so
  // the error comes from the drive's answer and not from a check of the arguments.
  ASSERT_TRUE(qxsim::scriptDiagnostic(a(), 2, {0, 2, 0, 0x99}));
  const Outcome failed =
      run({"--json", "ssd", "diag", "0", "--disk", "2", "--feature", "1", "--protocol", "7"});
  EXPECT_NE(failed.code, 0);
  EXPECT_EQ(failed.parsed()["error"]["status"], QX_STATUS_SSD_FAILED);
}

TEST_F(CliPassThrough, SmartDataSector) {
  const json r = result({"ssd", "smart-data", "0", "--disk", "2"});
  EXPECT_EQ(r["attributes"].size(), 30u);
  EXPECT_EQ(r["attributes"][0]["id"], 177);
  // One sector of 512 bytes, written with two hex digits a byte.
  EXPECT_EQ(std::string(r["smart_data"]["sector"]).size(), 1024u);
}

TEST_F(CliPassThrough, MicrocodeDownloadReportsWhatWasSent) {
  std::string image(70000, 'm');
  // Replacing eight characters by eight keeps the length at 70000. Three chunks for that length
  // mean that one chunk carries less than 35000 bytes.
  image.replace(0, 8, "KORVIMGF");
  // The path is given as the platform names it, not as the real path that the --in file needs.
  m.platform().writeFile("/images/ssd.bin", image);
  const json r = result({"ssd", "microcode", "/images/ssd.bin", "0", "--disk", "2", "--yes"});
  EXPECT_EQ(r["microcode"]["bytes"], 70000);
  EXPECT_EQ(r["microcode"]["chunks"], 3);
  EXPECT_EQ(qxsim::microcodeImage(a(), 2)->chunks, 3u);

  // Just the last of the eight leading letters differs from the good image, and that must be
  // enough to refuse the file as invalid.
  m.platform().writeFile("/images/bad.bin", "KORVIMGX" + std::string(100, 0));
  const Outcome bad = run({"--json", "ssd", "microcode", "/images/bad.bin", "0", "--disk", "2", "--yes"});
  EXPECT_NE(bad.code, 0);
  EXPECT_EQ(bad.parsed()["error"]["status"], QX_STATUS_MICROCODE_INVALID);
}

}  // namespace
}  // namespace cli_passthrough_test
