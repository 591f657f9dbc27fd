// The disks' side of the pass-through commands (qxsim/ata_disk.h).
#include "qxsim/ata_disk.h"

#include <algorithm>
#include <cstring>

#include "qxsim/adapter.h"
#include "qxsim/status.h"

namespace qxsim {

namespace {
// ATA command codes, compared with the command register in[6]; the kSmart... codes that follow it
// are subcommands, taken from the feature register in[0], and the kLog... values are log
// addresses, taken from LBA low in[2].
constexpr uint8_t kSmart = 0xB0;
constexpr uint8_t kIdentify = 0xEC;
constexpr uint8_t kDownloadMicrocode = 0x92;
constexpr uint8_t kSmartReadData = 0xD0;
constexpr uint8_t kSmartReadThresholds = 0xD1;
constexpr uint8_t kSmartEnable = 0xD8;
constexpr uint8_t kSmartDisable = 0xD9;
constexpr uint8_t kSmartReturnStatus = 0xDA;
constexpr uint8_t kSmartReadLog = 0xD5;
constexpr uint8_t kSmartWriteLog = 0xD6;
constexpr uint8_t kLogCommand = 0xA0;
constexpr uint8_t kLogStatus = 0xA1;
constexpr uint8_t kLogData = 0xA2;
// The same value as kLogStatus without a clash: this one is compared with the first CDB byte,
// kLogStatus with the log address in LBA low.
constexpr uint8_t kAtaPassThrough12 = 0xA1;
constexpr uint8_t kInquiry = 0x12;
constexpr uint8_t kStatusReady = 0x50;  // DRDY, DSC
constexpr uint8_t kStatusError = 0x51;  // DRDY, DSC, ERR
constexpr uint8_t kErrorAbort = 0x04;
constexpr uint16_t kEventClassDisk = 2;
constexpr uint16_t kEventSmartExceeded = 11;
constexpr uint8_t kSeverityWarning = 4;
constexpr size_t kSector = 512;

// Current and worst value start out equal. The raw value is stored low byte first, so 4321
// (0x10E1) becomes E1, 10 and then zeros, and bits beyond the width of RawValue are dropped.
SMART_ATTRIBUTE attribute(uint8_t id, uint8_t value, uint64_t raw) {
  SMART_ATTRIBUTE a{};
  a.Id = id;
  a.StatusFlags1 = 0x32;
  a.StatusFlags2 = 0x00;
  a.CurrentValue = value;
  a.WorstValue = value;
  for (size_t i = 0; i < sizeof a.RawValue; ++i) a.RawValue[i] = static_cast<uint8_t>(raw >> (8 * i));
  return a;
}

// A row becomes an attribute entry and a threshold entry at the same index. A threshold of 0
// cannot trip, since exceeded() skips it.
struct DefaultRow {
  uint8_t id, value, threshold;
  uint64_t raw;
};

// Thirty attributes each; the first one with a threshold is the one a failing disk has worn out.
constexpr DefaultRow kHddDefaults[] = {
    {5, 100, 36, 0},   {1, 100, 6, 0},      {2, 100, 0, 0},      {3, 97, 0, 0},       {4, 100, 20, 42},
    {7, 90, 30, 0},    {8, 100, 0, 0},      {9, 95, 0, 4321},    {10, 100, 97, 0},    {12, 100, 20, 42},
    {183, 100, 0, 0},  {184, 100, 99, 0},   {187, 100, 0, 0},    {188, 100, 0, 0},    {189, 100, 0, 0},
    {190, 65, 45, 35}, {191, 100, 0, 0},    {192, 100, 0, 3},    {193, 99, 0, 2400},  {194, 35, 0, 35},
    {195, 100, 0, 0},  {196, 100, 36, 0},   {197, 100, 0, 0},    {198, 100, 0, 0},    {199, 200, 0, 0},
    {200, 100, 0, 0},  {240, 100, 0, 4300}, {241, 100, 0, 9999}, {242, 100, 0, 8888}, {254, 100, 0, 0},
};
// With a threshold of 5 in row 0, a failing SSD starts with attribute 177 at 5. defaultSmartTables
// reads QX_SMART_ATTRIBUTES rows from either table, so neither may become shorter than that.
constexpr DefaultRow kSsdDefaults[] = {
    {177, 99, 5, 12},  {1, 100, 0, 0},      {5, 100, 10, 0},     {9, 99, 0, 1200},   {12, 99, 0, 88},
    {170, 100, 10, 0}, {171, 100, 0, 0},    {172, 100, 0, 0},    {173, 98, 0, 45},   {174, 100, 0, 7},
    {175, 100, 0, 0},  {176, 100, 0, 0},    {178, 100, 10, 0},   {179, 100, 10, 0},  {180, 100, 0, 1024},
    {181, 100, 0, 0},  {182, 100, 0, 0},    {183, 100, 0, 0},    {184, 100, 97, 0},  {187, 100, 0, 0},
    {194, 67, 0, 33},  {195, 200, 0, 0},    {196, 100, 0, 0},    {197, 100, 0, 0},   {198, 100, 0, 0},
    {199, 100, 0, 0},  {232, 100, 10, 100}, {233, 100, 0, 5000}, {241, 100, 0, 777}, {242, 100, 0, 666},
};

// Wraps a table in the layout that SMART data and thresholds share: the entries start at byte 2
// and a checksum sits in byte 511. @size may be at most 509, or the entries would run into the
// checksum.
std::array<uint8_t, 512> sectorOf(const void* entries, size_t size) {
  std::array<uint8_t, 512> s{};
  s[0] = 0x10;  // data structure revision
  std::memcpy(s.data() + 2, entries, size);
  uint8_t sum = 0;
  // The last byte makes the 512 bytes add up to 0 modulo 256. With no entries set the sum is 0x10
  // and the checksum 0xF0; a sum of 0 gives 0x100, which the cast turns back into 0.
  for (size_t i = 0; i < 511; ++i) sum = static_cast<uint8_t>(sum + s[i]);
  s[511] = static_cast<uint8_t>(0x100 - sum);
  return s;
}

bool isSas(const Disk& d) { return d.devType == kDevSasDisk; }

// Fixed-format sense: @key, @asc, @ascq.
std::vector<uint8_t> sense(uint8_t key, uint8_t asc, uint8_t ascq) {
  std::vector<uint8_t> s(18, 0);
  s[0] = 0x70;
  s[2] = key;
  s[7] = 10;
  s[12] = asc;
  s[13] = ascq;
  return s;
}

// The input registers are echoed, except that the feature slot now carries the error register and
// the command slot the status register. Sense key 0x0B is aborted command.
DiskAnswer abortAnswer(const TaskFile& in) {
  DiskAnswer a;
  a.status = kStatusAtaAbort;
  a.registers = in;
  a.registers[0] = kErrorAbort;
  a.registers[6] = kStatusError;
  a.sense = sense(0x0B, 0x00, 0x00);
  return a;
}

DiskAnswer okAnswer(const TaskFile& in) {
  DiskAnswer a;
  a.registers = in;
  a.registers[0] = 0;
  a.registers[6] = kStatusReady;
  return a;
}

// ATA strings: two characters per word, the first in the high byte, padded with spaces.
void putAtaString(uint8_t* words, const std::string& text, size_t bytes) {
  for (size_t i = 0; i < bytes; ++i) {
    const char c = i < text.size() ? text[i] : ' ';
    // Flipping the lowest bit of the index swaps the bytes of a word: "AB" is stored as B, A.
    // @bytes must be even for this to stay inside the field, and longer text is cut.
    words[i ^ 1] = static_cast<uint8_t>(c);
  }
}
void putWord(uint8_t* sector, size_t word, uint16_t value) {
  sector[2 * word] = static_cast<uint8_t>(value);
  sector[2 * word + 1] = static_cast<uint8_t>(value >> 8);
}

// IDENTIFY DEVICE: model, serial, firmware and capacity as HD_Info reports them.
std::array<uint8_t, 512> identify(const Disk& d, bool smartOn) {
  std::array<uint8_t, 512> s{};
  putWord(s.data(), 0, 0x0040);
  putAtaString(s.data() + 20, d.serial, 20);
  putAtaString(s.data() + 46, d.firmware, 8);
  putAtaString(s.data() + 54, d.model, 40);
  putWord(s.data(), 49, 0x0300);  // LBA and DMA
  // Words 60 and 61 carry a 28-bit count, so a larger disk reports 0x0FFFFFFF here and its full
  // count in words 100 to 103.
  const uint64_t lba28 = std::min<uint64_t>(d.sectors, 0x0FFFFFFF);
  putWord(s.data(), 60, static_cast<uint16_t>(lba28));
  putWord(s.data(), 61, static_cast<uint16_t>(lba28 >> 16));
  putWord(s.data(), 82, 0x0001);           // SMART supported
  putWord(s.data(), 83, 0x4400);           // 48-bit addressing
  putWord(s.data(), 84, 0x4001);           // SMART error logging
  putWord(s.data(), 85, smartOn ? 1 : 0);  // SMART enabled
  putWord(s.data(), 86, 0x0400);           // 48-bit addressing enabled
  for (size_t i = 0; i < 4; ++i) putWord(s.data(), 100 + i, static_cast<uint16_t>(d.sectors >> (16 * i)));
  if (d.sectorSize != 512) {
    putWord(s.data(), 106, 0x5000);  // logical sector longer than 256 words
    const uint32_t words = d.sectorSize / 2;
    putWord(s.data(), 117, static_cast<uint16_t>(words));
    putWord(s.data(), 118, static_cast<uint16_t>(words >> 16));
  }
  putWord(s.data(), 217, d.ssdType ? 1 : d.rotationRate);
  return s;
}

void setExceeded(Adapter& adapter, const Disk& disk, bool exceeded) {
  if (disk.smartThresholdExceeded == exceeded) return;
  adapter.storage().updateDisk(disk.id, [&](Disk& d) { d.smartThresholdExceeded = exceeded; });
}

void setSmartOn(Adapter& adapter, const Disk& disk, bool on) {
  if (disk.smartOn == on) return;
  adapter.storage().updateDisk(disk.id, [&](Disk& d) { d.smartOn = on; });
}

// Follows the cycle of command, optional data and status, and counts steps taken out of turn in
// outOfOrder. A wrong step still moves the stage, so one slip does not block the mailbox: a
// command sent while another is open counts once and starts a new cycle.
void mailboxPhase(Mailbox& m, MailboxPhase phase) {
  m.phases.push_back(phase);
  using Stage = Mailbox::Stage;
  switch (phase) {
    case MailboxPhase::Command:
      if (m.stage != Stage::Idle) ++m.outOfOrder;
      m.stage = Stage::Commanded;
      break;
    case MailboxPhase::DataIn:
    case MailboxPhase::DataOut:
      if (m.stage != Stage::Commanded) ++m.outOfOrder;
      m.stage = Stage::Data;
      break;
    case MailboxPhase::Status:
      if (m.stage == Stage::Idle) ++m.outOfOrder;
      m.stage = Stage::Idle;
      break;
  }
}

DiskAnswer readLog(AtaDisk& ata, const TaskFile& in, uint8_t* data, size_t length) {
  const uint8_t log = in[2];
  // The count register sizes the transfer: 2 means 1024 bytes. Zero is refused, and so is a count
  // larger than the caller's buffer, before anything is written to it.
  const size_t bytes = size_t{in[1]} * kSector;
  if (bytes == 0 || bytes > length) return abortAnswer(in);
  std::memset(data, 0, bytes);
  Mailbox& m = ata.mailbox;
  if (log == kLogStatus) {
    mailboxPhase(m, MailboxPhase::Status);
    diag_status_t st{};
    st.opcode = m.command.opcode;
    st.wid = m.command.wid;
    st.sec_cnt = m.command.sec_cnt;
    // While busyReads is above zero, a status read uses one up and reports status 1 without an
    // outcome. With busyReads at 2, the third read brings the scripted status, done status and
    // error code.
    if (m.script.busyReads > 0) {
      --m.script.busyReads;
      st.status = 1;
    } else {
      st.status = m.script.status;
      st.done_status = m.script.doneStatus;
      st.err_code = m.script.errCode;
    }
    std::memcpy(data, &st, sizeof st);
    return okAnswer(in);
  }
  if (log == kLogData) {
    mailboxPhase(m, MailboxPhase::DataIn);
    if (!m.data.empty()) std::memcpy(data, m.data.data(), std::min(bytes, m.data.size()));
    return okAnswer(in);
  }
  return abortAnswer(in);
}

DiskAnswer writeLog(AtaDisk& ata, const TaskFile& in, const uint8_t* data, size_t length) {
  const uint8_t log = in[2];
  const size_t bytes = size_t{in[1]} * kSector;
  if (bytes == 0 || bytes > length) return abortAnswer(in);
  Mailbox& m = ata.mailbox;
  if (log == kLogCommand) {
    mailboxPhase(m, MailboxPhase::Command);
    std::memcpy(&m.command, data, sizeof m.command);
    return okAnswer(in);
  }
  if (log == kLogData) {
    mailboxPhase(m, MailboxPhase::DataOut);
    m.data.assign(data, data + bytes);
    return okAnswer(in);
  }
  return abortAnswer(in);
}

DiskAnswer runSmart(Adapter& adapter, const Disk& disk, AtaDisk& ata, const TaskFile& in, uint8_t* data,
                    size_t length) {
  // SMART commands carry the signature 4F, C2 in LBA mid and high; without it the disk aborts.
  if (in[3] != 0x4F || in[4] != 0xC2) return abortAnswer(in);
  const uint8_t sub = in[0];
  if (sub == kSmartEnable) {
    setSmartOn(adapter, disk, true);
    return okAnswer(in);
  }
  // Enable is handled before this test because it is the one subcommand a disk with SMART off
  // accepts. Disable and the logs therefore need SMART on as well.
  if (!disk.smartOn) return abortAnswer(in);
  switch (sub) {
    case kSmartDisable:
      setSmartOn(adapter, disk, false);
      return okAnswer(in);
    case kSmartReturnStatus: {
      DiskAnswer a = okAnswer(in);
      // The verdict travels in the registers, with no data: 4F, C2 is echoed while the thresholds
      // hold, and the swapped pair F4, 2C says that one has been reached.
      if (ata.smart.exceeded()) {
        a.registers[3] = 0xF4;
        a.registers[4] = 0x2C;
      }
      return a;
    }
    case kSmartReadData:
    case kSmartReadThresholds: {
      if (in[1] != 1 || length < kSector) return abortAnswer(in);
      const auto s = sub == kSmartReadData ? ata.smart.dataSector() : ata.smart.thresholdSector();
      std::memcpy(data, s.data(), s.size());
      return okAnswer(in);
    }
    case kSmartReadLog:
      return readLog(ata, in, data, length);
    case kSmartWriteLog:
      return writeLog(ata, in, data, length);
    default:
      return abortAnswer(in);
  }
}

// DOWNLOAD MICROCODE with offsets: count and LBA low the blocks, LBA mid and high the block offset.
DiskAnswer downloadMicrocode(AtaDisk& ata, const TaskFile& in, const uint8_t* data, size_t length) {
  if (in[0] != 0x03) return abortAnswer(in);
  const uint32_t blocks = in[1] | uint32_t{in[2]} << 8;
  const uint32_t offset = in[3] | uint32_t{in[4]} << 8;
  if (blocks == 0 || size_t{blocks} * kSector != length) return abortAnswer(in);
  // The image starts with its magic; a first block without it is no image of this disk.
  if (offset == 0 && std::memcmp(data, QX_SSD_MICROCODE_MAGIC, 8) != 0) return abortAnswer(in);
  MicrocodeImage& m = ata.microcode;
  const size_t end = (size_t{offset} + blocks) * kSector;
  // A chunk that starts beyond the bytes received so far leaves a hole, which is counted and
  // filled with zeros by the resize. After 8 blocks the image has 4096 bytes; a chunk at offset 8
  // joins on, one at 12 is a gap.
  if (offset * kSector > m.bytes.size()) ++m.gaps;
  if (m.bytes.size() < end) m.bytes.resize(end, 0);
  bool overlap = false;
  // insert reports a block that was already there, so a chunk counts as one overlap however many
  // of its blocks repeat. The new data still replaces the old.
  for (uint32_t b = offset; b < offset + blocks; ++b) overlap |= !m.blocks.insert(b).second;
  if (overlap) ++m.overlaps;
  std::memcpy(m.bytes.data() + size_t{offset} * kSector, data, length);
  ++m.chunks;
  return okAnswer(in);
}

std::vector<uint8_t> inquiry(const Disk& d, const uint8_t* cdb) {
  std::vector<uint8_t> r;
  if (cdb[1] & 0x01) {
    // The empty result makes runScsi answer with an invalid CDB field. A disk with an empty serial
    // still returns the four header bytes, so it is not mistaken for this case.
    if (cdb[2] != 0x80) return r;
    r.assign(4 + d.serial.size(), 0);
    r[1] = 0x80;
    r[3] = static_cast<uint8_t>(d.serial.size());
    std::memcpy(r.data() + 4, d.serial.data(), d.serial.size());
    return r;
  }
  r.assign(36, ' ');
  r[0] = 0x00;
  r[1] = 0x00;
  r[2] = 0x06;
  r[3] = 0x02;
  r[4] = 31;
  r[5] = r[6] = r[7] = 0;
  // An ATA disk shows ATA as vendor and the start of its model as product. For SAS the model text
  // is split: the first 8 characters fill the vendor field and the rest goes to the product.
  const std::string vendor = isSas(d) ? d.model.substr(0, std::min<size_t>(8, d.model.size())) : "ATA";
  std::memcpy(r.data() + 8, vendor.data(), std::min<size_t>(8, vendor.size()));
  const std::string product = isSas(d) && d.model.size() > 8 ? d.model.substr(8) : d.model;
  std::memcpy(r.data() + 16, product.data(), std::min<size_t>(16, product.size()));
  std::memcpy(r.data() + 32, d.firmware.data(), std::min<size_t>(4, d.firmware.size()));
  return r;
}
}  // namespace

// A threshold is reached when the value has sunk to it, so 36 against 36 trips. Entries are
// matched by ID, not by index, so the two tables may be in different orders; ID 0 marks an empty
// slot.
bool SmartTables::exceeded() const {
  for (const auto& t : thresholds) {
    if (t.Id == 0 || t.ThresholdValue == 0) continue;
    for (const auto& a : attributes)
      if (a.Id == t.Id && a.CurrentValue <= t.ThresholdValue) return true;
  }
  return false;
}

std::array<uint8_t, 512> SmartTables::dataSector() const {
  return sectorOf(attributes.data(), sizeof attributes);
}
std::array<uint8_t, 512> SmartTables::thresholdSector() const {
  return sectorOf(thresholds.data(), sizeof thresholds);
}

SmartTables defaultSmartTables(bool ssd, bool exceeded) {
  SmartTables t;
  const DefaultRow* rows = ssd ? kSsdDefaults : kHddDefaults;
  for (size_t i = 0; i < QX_SMART_ATTRIBUTES; ++i) {
    const DefaultRow& r = rows[i];
    t.attributes[i] = attribute(r.id, r.value, r.raw);
    t.thresholds[i].Id = r.id;
    t.thresholds[i].ThresholdValue = r.threshold;
  }
  // Row 0 lands exactly on its threshold, which exceeded() counts as reached, so the tables agree
  // with the disk's flag from the start. This needs a non-zero threshold in row 0.
  if (exceeded) {
    t.attributes[0].CurrentValue = rows[0].threshold;
    t.attributes[0].WorstValue = rows[0].threshold;
  }
  return t;
}

// State is made on first use, from the disk's type and exceeded flag at that moment; later calls
// return it as it stands. The accessors at the end call this inside withFirmware, since it may add
// to the firmware state.
AtaDisk& ataDisk(Adapter& adapter, const Disk& disk) {
  auto& disks = adapter.firmware().ata;
  auto i = disks.find(disk.id);
  if (i != disks.end()) return i->second;
  AtaDisk& made = disks[disk.id];
  made.smart = defaultSmartTables(disk.ssdType != 0, disk.smartThresholdExceeded);
  return made;
}

DiskAnswer runAta(Adapter& adapter, const Disk& disk, const TaskFile& in, uint8_t* data, size_t length) {
  if (isSas(disk)) {
    DiskAnswer a;
    a.status = kStatusCheckCondition;
    a.registers = in;
    a.sense = sense(0x05, 0x20, 0x00);
    return a;
  }
  AtaDisk& ata = ataDisk(adapter, disk);
  switch (in[6]) {
    case kSmart:
      return runSmart(adapter, disk, ata, in, data, length);
    case kIdentify: {
      if (length < kSector) return abortAnswer(in);
      const auto s = identify(disk, disk.smartOn);
      std::memcpy(data, s.data(), s.size());
      return okAnswer(in);
    }
    case kDownloadMicrocode:
      return downloadMicrocode(ata, in, data, length);
    default:
      return abortAnswer(in);
  }
}

DiskAnswer runScsi(Adapter& adapter, const Disk& disk, const uint8_t* cdb, uint8_t* data, size_t length) {
  if (cdb[0] == kAtaPassThrough12) {
    // Bytes 3 to 9 of the 12-byte CDB are feature, count, LBA low, mid, high, device and command,
    // the order of TaskFile.
    const TaskFile in{cdb[3], cdb[4], cdb[5], cdb[6], cdb[7], cdb[8], cdb[9]};
    return runAta(adapter, disk, in, data, length);
  }
  DiskAnswer a;
  if (cdb[0] == kInquiry) {
    const std::vector<uint8_t> r = inquiry(disk, cdb);
    if (!r.empty()) {
      const size_t asked = size_t{cdb[3]} << 8 | cdb[4];
      std::memcpy(data, r.data(), std::min({r.size(), asked, length}));
      return a;
    }
  }
  a.status = kStatusCheckCondition;
  a.sense = sense(0x05, cdb[0] == kInquiry ? 0x24 : 0x20, 0x00);
  return a;
}

bool setSmartTables(Adapter& adapter, uint16_t hdId, const SmartTables& tables) {
  return adapter.withFirmware([&](FirmwareState&) {
    const auto disk = adapter.storage().disk(hdId);
    if (!disk) return false;
    ataDisk(adapter, *disk).smart = tables;
    setExceeded(adapter, *disk, tables.exceeded());
    return true;
  });
}

std::optional<SmartTables> smartTables(Adapter& adapter, uint16_t hdId) {
  return adapter.withFirmware([&](FirmwareState&) -> std::optional<SmartTables> {
    const auto disk = adapter.storage().disk(hdId);
    if (!disk) return std::nullopt;
    return ataDisk(adapter, *disk).smart;
  });
}

bool wearAttribute(Adapter& adapter, uint16_t hdId, uint8_t id, uint8_t value) {
  return adapter.withFirmware([&](FirmwareState&) {
    const auto disk = adapter.storage().disk(hdId);
    if (!disk) return false;
    SmartTables& t = ataDisk(adapter, *disk).smart;
    auto a = std::find_if(t.attributes.begin(), t.attributes.end(),
                          [&](const SMART_ATTRIBUTE& x) { return x.Id == id; });
    if (a == t.attributes.end()) return false;
    // The event marks the crossing, so the state is taken before and after the change. Attribute 5
    // of a default HDD going from 100 to 36 raises it; going on to 30 does not, and a return to
    // 100 clears the flag without an event.
    const bool before = t.exceeded();
    a->CurrentValue = value;
    a->WorstValue = std::min(a->WorstValue, value);
    const bool after = t.exceeded();
    setExceeded(adapter, *disk, after);
    if (after && !before)
      adapter.events().raise(kEventClassDisk, kEventSmartExceeded, kSeverityWarning, hdId);
    return true;
  });
}

bool scriptDiagnostic(Adapter& adapter, uint16_t hdId, const DiagnosticScript& script) {
  return adapter.withFirmware([&](FirmwareState&) {
    const auto disk = adapter.storage().disk(hdId);
    if (!disk) return false;
    ataDisk(adapter, *disk).mailbox.script = script;
    return true;
  });
}

std::optional<Mailbox> mailbox(Adapter& adapter, uint16_t hdId) {
  return adapter.withFirmware([&](FirmwareState&) -> std::optional<Mailbox> {
    const auto disk = adapter.storage().disk(hdId);
    if (!disk) return std::nullopt;
    return ataDisk(adapter, *disk).mailbox;
  });
}

std::optional<MicrocodeImage> microcodeImage(Adapter& adapter, uint16_t hdId) {
  return adapter.withFirmware([&](FirmwareState&) -> std::optional<MicrocodeImage> {
    const auto disk = adapter.storage().disk(hdId);
    if (!disk) return std::nullopt;
    return ataDisk(adapter, *disk).microcode;
  });
}

}  // namespace qxsim
