// Commands passed through to one disk and the SSD services: pd smart,
// pd passthrough ata|scsi, ssd diag|smart-data|microcode.
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <qxapi/passthrough.h>
#include <qxapi/smart.h>

#include "storage_output.h"

namespace qxcli {
namespace {

constexpr size_t kMostData = 0xFFFF - sizeof(SCSI_PASS);  // what the 16-bit size fields carry
constexpr QX_U8 kProtocolNoData = 7;
constexpr QX_U8 kProtocolDataOut = 11;

std::vector<uint8_t> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) usageError(fmt::format("cannot open {}", path));
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) usageError(fmt::format("cannot read {}", path));
  return bytes;
}

void writeFile(const std::string& path, const uint8_t* data, size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  out.close();
  if (!out) usageError(fmt::format("cannot write {}", path));
}

std::string hexText(const uint8_t* data, size_t size) {
  std::string s;
  for (size_t i = 0; i < size; ++i) s += fmt::format("{:02x}", data[i]);
  return s;
}
Field hexField(std::string key, std::string label, const uint8_t* data, size_t size) {
  const std::string h = hexText(data, size);
  return {std::move(key), std::move(label), h, h.empty() ? "-" : h};
}

QX_U16 diskOf(const Args& args) { return static_cast<QX_U16>(args.number("--disk")); }

// The data a command sends (--write FILE) or the room it reads into (--read N).
std::vector<uint8_t> dataArea(const Args& args, const char* readOption, const char* writeOption) {
  if (args.has(readOption) && args.has(writeOption))
    usageError(fmt::format("{} and {} exclude each other", readOption, writeOption));
  if (args.has(writeOption)) {
    std::vector<uint8_t> data = readFile(args.text(writeOption));
    if (data.size() > kMostData) usageError(fmt::format("{}: at most {} bytes", writeOption, kMostData));
    return data;
  }
  return std::vector<uint8_t>(args.number(readOption, 0), 0);
}

// --- pd smart

std::string trimmed(const char* name) {
  std::string s(name);
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

uint64_t rawValue(const SMART_INFO& i) {
  uint64_t v = 0;
  for (size_t b = sizeof i.RawValue; b-- > 0;) v = v << 8 | i.RawValue[b];
  return v;
}

std::string healthWord(QX_U8 status) {
  if (status == QX_SMART_STATUS_GOOD) return "ok";
  if (status == QX_SMART_STATUS_EXCEEDED) return "threshold exceeded";
  return "unknown";
}

Document smart(const Args& args) {
  const QX_U8 id = args.adapter();
  const QX_U16 disk = diskOf(args);
  SMART_ARRAY s;
  std::memset(&s, 0, sizeof s);
  check(QX_PD_GET_SMART_INFO(id, disk, static_cast<QX_U8>(args.number("--max", QX_SMART_ATTRIBUTES)), &s),
        fmt::format("reading the SMART information of disk {} on adapter {}", disk, id));
  std::vector<Row> rows;
  for (QX_U16 i = 0; i < s.count && i < QX_SMART_ATTRIBUTES; ++i) {
    SMART_INFO a;
    std::memcpy(&a, &s.info[i], sizeof a);
    char name[QX_SMART_NAME_SIZE + 1] = {};
    std::memcpy(name, a.AttributeName, QX_SMART_NAME_SIZE);
    const bool failing = a.ThresholdValue != 0 && a.CurrentValue <= a.ThresholdValue;
    rows.push_back({"",
                    {number("id", "ID", a.Id),
                     {"name", "Name", std::string(name), trimmed(name)},
                     hex("flags", "Flags", static_cast<uint64_t>(a.StatusFlags2) << 8 | a.StatusFlags1, 4),
                     number("value", "Value", a.CurrentValue),
                     number("worst", "Worst", a.WorstValue),
                     number("threshold", "Threshold", a.ThresholdValue),
                     number("raw", "Raw", static_cast<int64_t>(rawValue(a))),
                     flag("failing", "Failing", failing)}});
  }
  Document d;
  d.record("smart", {"",
                     {adapterField(id), number("disk", "Disk", disk),
                      state("health", "Health", s.status, healthWord(s.status)),
                      number("count", "Attributes", s.count)}});
  d.columns("attributes", std::move(rows), fmt::format("Disk {} reports no SMART attributes.", disk));
  return d;
}

// --- pd passthrough

Document passAta(const Args& args) {
  const QX_U8 id = args.adapter();
  const QX_U16 disk = diskOf(args);
  const std::vector<uint8_t> regs = parseHexBytes(args.text("--regs"), "--regs");
  if (regs.size() != 7)
    usageError("--regs takes 7 bytes: features, count, LBA low, mid, high, device, command");
  const std::vector<uint8_t> data = dataArea(args, "--read", "--write");
  std::vector<uint8_t> block(sizeof(ATA_REGS) + data.size(), 0);
  std::memcpy(block.data() + offsetof(ATA_REGS, drive_regs), regs.data(), regs.size());
  const auto size = static_cast<QX_U16>(data.size());
  std::memcpy(block.data() + offsetof(ATA_REGS, buffer_size), &size, sizeof size);
  if (!data.empty()) std::memcpy(block.data() + sizeof(ATA_REGS), data.data(), data.size());
  check(QX_PassThrough_ATA(id, reinterpret_cast<PATA_REGS>(block.data()), disk),
        fmt::format("passing an ATA command to disk {} on adapter {}", disk, id));
  const uint8_t* out = block.data() + offsetof(ATA_REGS, drive_regs);
  return Document().record(
      "ata", {"",
              {adapterField(id), number("disk", "Disk", disk), hexField("registers", "Registers", out, 7),
               hexField("data", "Data", block.data() + sizeof(ATA_REGS), data.size())}});
}

Document passScsi(const Args& args) {
  const QX_U8 id = args.adapter();
  const QX_U16 disk = diskOf(args);
  const std::vector<uint8_t> cdb = parseHexBytes(args.text("--cdb"), "--cdb");
  if (cdb.size() < 6 || cdb.size() > 16) usageError("--cdb takes 6 to 16 bytes");
  const std::vector<uint8_t> data = dataArea(args, "--read", "--write");
  std::vector<uint8_t> block(sizeof(SCSI_PASS) + data.size(), 0);
  std::memcpy(block.data(), cdb.data(), cdb.size());
  const auto size = static_cast<QX_U16>(data.size());
  std::memcpy(block.data() + offsetof(SCSI_PASS, data_size), &size, sizeof size);
  block[offsetof(SCSI_PASS, cdb_length)] = static_cast<uint8_t>(cdb.size());
  const QX_U32 crc = 0xFFFFFFFFu;
  std::memcpy(block.data() + offsetof(SCSI_PASS, data_crc), &crc, sizeof crc);
  if (!data.empty()) std::memcpy(block.data() + sizeof(SCSI_PASS), data.data(), data.size());
  const QX_U8 status = QX_PassThrough_SCSI(id, disk, reinterpret_cast<PSCSI_PASS>(block.data()));
  const uint8_t* sense = block.data() + offsetof(SCSI_PASS, sense_data);
  if (status != 0) {
    // The sense says why the disk refused; it belongs in the message.
    Failure f =
        statusFailure(status, fmt::format("passing a SCSI command to disk {} on adapter {}", disk, id));
    if (sense[0] != 0)
      f.message += fmt::format(" (sense key {:#04x}, ASC {:#04x}, ASCQ {:#04x})", sense[2] & 0x0F, sense[12],
                               sense[13]);
    throw Error(std::move(f));
  }
  return Document().record("scsi",
                           {"",
                            {adapterField(id), number("disk", "Disk", disk),
                             hexField("cdb", "Returned CDB", block.data(), sizeof(SCSI_PASS::cdb)),
                             hexField("sense", "Sense", sense, sizeof(SCSI_PASS::sense_data)),
                             hexField("data", "Data", block.data() + sizeof(SCSI_PASS), data.size())}});
}

// --- ssd

Document ssdDiag(const Args& args) {
  const QX_U8 id = args.adapter();
  const QX_U16 disk = diskOf(args);
  const auto protocol = static_cast<QX_U8>(args.number("--protocol"));
  const auto size = static_cast<QX_U16>(args.number("--size", 0));
  if (args.has("--in") && args.has("--out")) usageError("--in and --out exclude each other");
  const bool withData = protocol != kProtocolNoData;
  if (withData && (size == 0 || size > 255)) usageError("--size is 1 to 255 sectors with a data phase");
  if (protocol == kProtocolDataOut && !args.has("--in")) usageError("protocol 11 sends --in FILE");
  if (withData && protocol != kProtocolDataOut && args.has("--in")) usageError("--in goes with protocol 11");
  std::vector<uint8_t> buffer(QX_SSD_CONFIG_SIZE(withData ? size : 1), 0);
  if (args.has("--in")) {
    const std::vector<uint8_t> in = readFile(args.text("--in"));
    if (in.size() > size_t{size} * QX_SSD_SECTOR_SIZE)
      usageError(
          fmt::format("--in: at most {} bytes for {} sectors", size_t{size} * QX_SSD_SECTOR_SIZE, size));
    std::copy(in.begin(), in.end(), buffer.begin() + 16);
  }
  QX_U8 done = 0;
  check(
      QX_SSD_Diagnostic(id, disk, static_cast<QX_U8>(args.number("--feature")), protocol,
                        static_cast<QX_U32>(args.number("--start", 0)), size,
                        reinterpret_cast<PassThrough_Config_16*>(buffer.data()), &done),
      fmt::format("running SSD diagnostic {} on disk {} of adapter {}", args.number("--feature"), disk, id));
  const bool reads = withData && protocol != kProtocolDataOut;
  if (reads && args.has("--out"))
    writeFile(args.text("--out"), buffer.data() + 16, size_t{size} * QX_SSD_SECTOR_SIZE);
  std::vector<Field> fields = {adapterField(id), number("disk", "Disk", disk),
                               number("feature", "Feature", static_cast<int64_t>(args.number("--feature"))),
                               number("protocol", "Protocol", protocol), flag("done", "Complete", done == 1)};
  if (reads && !args.has("--out"))
    fields.push_back(hexField("data", "Data", buffer.data() + 16, size_t{size} * QX_SSD_SECTOR_SIZE));
  return Document().record("diagnostic", {"", std::move(fields)});
}

Document ssdSmartData(const Args& args) {
  const QX_U8 id = args.adapter();
  const QX_U16 disk = diskOf(args);
  PassThrough_Config_16 p;
  std::memset(&p, 0, sizeof p);
  check(QX_SSD_SmartReadData(id, disk, &p),
        fmt::format("reading the SMART data of disk {} on adapter {}", disk, id));
  std::vector<Row> rows;
  for (size_t e = 0; e < QX_SMART_ATTRIBUTES; ++e) {
    SMART_ATTRIBUTE a;
    std::memcpy(&a, p.data + 2 + e * sizeof a, sizeof a);
    if (a.Id == 0) continue;
    uint64_t raw = 0;
    for (size_t b = sizeof a.RawValue; b-- > 0;) raw = raw << 8 | a.RawValue[b];
    rows.push_back({"",
                    {number("id", "ID", a.Id),
                     hex("flags", "Flags", static_cast<uint64_t>(a.StatusFlags2) << 8 | a.StatusFlags1, 4),
                     number("value", "Value", a.CurrentValue), number("worst", "Worst", a.WorstValue),
                     number("raw", "Raw", static_cast<int64_t>(raw))}});
  }
  Document d;
  d.record("smart_data", {"",
                          {adapterField(id), number("disk", "Disk", disk),
                           jsonOnly(hexField("sector", "Sector", p.data, sizeof p.data))}});
  d.columns("attributes", std::move(rows), fmt::format("Disk {} lists no attributes.", disk));
  return d;
}

// A bar on standard error, drawn only when that is a terminal.
struct MicrocodeBar {
  bool shown = isatty(STDERR_FILENO) == 1;
  bool drawn = false;
  static void at(QX_U32 sent, QX_U32 total, void* ctx) {
    auto* bar = static_cast<MicrocodeBar*>(ctx);
    if (!bar->shown || total == 0) return;
    const size_t width = 40, filled = uint64_t{sent} * width / total;
    std::cerr << fmt::format("\rmicrocode [{}{}] {:3}%", std::string(filled, '#'),
                             std::string(width - filled, ' '), uint64_t{sent} * 100 / total)
              << std::flush;
    bar->drawn = true;
  }
  ~MicrocodeBar() {
    if (drawn) std::cerr << '\n';
  }
};

Document ssdMicrocode(const Args& args) {
  const QX_U8 id = args.adapter();
  const QX_U16 disk = diskOf(args);
  const std::string file = args.text("FILE");
  if (!args.has("--yes")) {
    std::cerr << fmt::format("Download microcode {} to disk {} of adapter {}? [y/N] ", file, disk, id)
              << std::flush;
    std::string answer;
    if (!std::getline(std::cin, answer) || (answer != "y" && answer != "yes"))
      usageError("not downloaded: answer y, or give --yes");
  }
  struct Count {
    MicrocodeBar bar;
    QX_U32 sent = 0, chunks = 0;
  } count;
  const auto progress = [](QX_U32 sent, QX_U32 total, void* ctx) {
    auto* c = static_cast<Count*>(ctx);
    c->sent = sent;
    ++c->chunks;
    MicrocodeBar::at(sent, total, &c->bar);
  };
  check(QX_Download_SSD_Microcode_Progress(id, disk, file.c_str(), progress, &count),
        fmt::format("downloading microcode {} to disk {} of adapter {}", file, disk, id));
  return Document().record(
      "microcode",
      {"",
       {adapterField(id), number("disk", "Disk", disk), text("file", "File", file),
        number("bytes", "Sent", count.sent, "bytes"), number("chunks", "Chunks", count.chunks)}});
}

const OptionEntry kId{"ID", "Adapter ID", Value::Adapter};
const OptionEntry kDisk{"--disk", "Disk ID", Value::Number, 0xFFFF, true};
const OptionEntry kRead{"--read", "Bytes the command reads from the disk", Value::Number, kMostData};
const OptionEntry kWrite{"--write", "File whose bytes the command sends to the disk", Value::Text};

}  // namespace

std::vector<CommandEntry> diskCommands() {
  std::vector<CommandEntry> commands = {
      {{"pd", "smart"},
       "Show a disk's SMART health, attributes and thresholds",
       {kId, kDisk, {"--max", "Attributes to report, at most 30", Value::Number, 30}},
       smart},
      {{"pd", "passthrough", "ata"},
       "Pass an ATA command to a disk (task-file registers)",
       {kId,
        kDisk,
        {"--regs", "7 hex bytes: features, count, LBA low, mid, high, device, command", Value::Text, 0, true},
        kRead,
        kWrite},
       passAta},
      {{"pd", "passthrough", "scsi"},
       "Pass a SCSI command to a disk",
       {kId, kDisk, {"--cdb", "6 to 16 hex bytes", Value::Text, 0, true}, kRead, kWrite},
       passScsi},
      {{"ssd", "diag"},
       "Run a vendor diagnostic on an SSD (command, data and status phase)",
       {kId,
        kDisk,
        {"--feature", "Diagnostic operation", Value::Number, 0xFF, true},
        {"--protocol", "Data phase: 7 none, 11 to the disk, other values from the disk", Value::Number, 0xFF,
         true},
        {"--start", "Start number", Value::Number, 0xFFFFFFFF},
        {"--size", "Data sectors, 1 to 255", Value::Number, 0xFFFF},
        {"--in", "File sent in the data phase (protocol 11)", Value::Text},
        {"--out", "File the data phase's sectors are written to", Value::Text}},
       ssdDiag},
      {{"ssd", "smart-data"}, "Read an SSD's SMART data sector", {kId, kDisk}, ssdSmartData},
      {{"ssd", "microcode"},
       "Download a microcode image to an SSD",
       {{"FILE", "Microcode image (begins with KORVIMGF)", Value::Text, 0, true},
        kId,
        kDisk,
        {"--yes", "Do not ask", Value::Flag}},
       ssdMicrocode},
  };
  for (CommandEntry& c : pdStateCommands()) commands.push_back(std::move(c));
  return commands;
}

}  // namespace qxcli
