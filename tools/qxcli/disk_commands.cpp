// Commands passed through to one disk and the SSD services: pd smart,
// pd passthrough ata|scsi, ssd diag|smart-data|microcode.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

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
#include <qxapi/status.h>

#include "files.h"
#include "objects.h"
#include "storage_output.h"
#include "vd_watch.h"

namespace qxcli {
namespace disk_commands {
namespace {

// Turns the arguments of the disk-level commands into calls on one disk of one adapter and the
// replies into Documents. Each handler reads the adapter and disk IDs, checks its options, fills a
// request structure or buffer, makes the library call and builds its records from what that call
// left behind. The two passthrough commands and the diagnostic keep header and data in a single
// byte vector, so the same memory carries the request out and the reply back. The table at the end
// ties command words and options to the handlers, which look options up by the same strings.
constexpr size_t kMostData = 0xFFFF - sizeof(SCSI_PASS);  // what the 16-bit size fields carry
constexpr QX_U8 kProtocolNoData = 7;
constexpr QX_U8 kProtocolDataOut = 11;

// The data a command sends (--write FILE) or the room it reads into (--read N).
std::vector<uint8_t> dataArea(const Args& args, const char* readOption, const char* writeOption) {
  if (args.has(readOption) && args.has(writeOption))
    usageError(fmt::format("{} and {} exclude each other", readOption, writeOption));
  if (args.has(writeOption)) {
    return readFile(args.text(writeOption), kMostData);
  }
  return std::vector<uint8_t>(args.number(readOption, 0), 0);
}

// --- pd smart

std::string trimmed(const char* name) {
  // Needs a terminated string. Only trailing blanks go; blanks inside the name stay.
  std::string s(name);
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

// Folds the raw bytes into one number, least significant byte first. The loop runs from the last
// byte down to index 0, so bytes 10 27 followed by zeros give 0x2710, which is 10000.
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
  const QX_U16 disk = diskOf(args, id);
  SMART_ARRAY s;
  std::memset(&s, 0, sizeof s);
  check(QX_PD_GET_SMART_INFO(id, disk, static_cast<QX_U8>(args.number("--max")), &s),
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
  // As smartctl's status bits do: a disk past its threshold is the command's own verdict.
  if (s.status == QX_SMART_STATUS_EXCEEDED) d.exitCode = static_cast<int>(ExitCode::SmartFailing);
  return d;
}

// --- pd passthrough

Document passAta(const Args& args) {
  const QX_U8 id = args.adapter();
  const QX_U16 disk = diskOf(args, id);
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
  const QX_U16 disk = diskOf(args, id);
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
  const QX_U16 disk = diskOf(args, id);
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
  const QX_U16 disk = diskOf(args, id);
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
  // Static, with the bar passed as ctx, so it has the shape of a plain progress callback.
  static void at(QX_U32 sent, QX_U32 total, void* ctx) {
    auto* bar = static_cast<MicrocodeBar*>(ctx);
    // A total of 0 would divide by zero below.
    if (!bar->shown || total == 0) return;
    // Widened to 64 bits because sent times 40 would overflow 32 bits from about 107 million
    // bytes. Sent 300 of 1200 fills 10 of 40 places and shows 25%.
    const size_t width = 40, filled = uint64_t{sent} * width / total;
    // The carriage return redraws over the previous bar, which works because the text keeps one
    // width.
    std::cerr << fmt::format("\rmicrocode [{}{}] {:3}%", std::string(filled, '#'),
                             std::string(width - filled, ' '), uint64_t{sent} * 100 / total)
              << std::flush;
    bar->drawn = true;
  }
  // Ends the bar's line so later output starts on a fresh one. As a destructor it also does so
  // when an exception unwinds the command.
  ~MicrocodeBar() {
    if (drawn) std::cerr << '\n';
  }
};

Document ssdMicrocode(const Args& args) {
  const QX_U8 id = args.adapter();
  const QX_U16 disk = diskOf(args, id);
  const std::string file = args.text("FILE");
  confirm(args, fmt::format("downloading microcode {} to disk {} of adapter {}", file, disk, id),
          "rewrites the disk's firmware");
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
  const std::string doing = fmt::format("downloading microcode {} to disk {} of adapter {}", file, disk, id);
  const QX_U8 status = QX_Download_SSD_Microcode_Progress(id, disk, file.c_str(), progress, &count);
  // The library opens the file itself: what is wrong with it is said here, by name and reason.
  if (status == QX_STATUS_MICROCODE_OPEN || status == QX_STATUS_MICROCODE_INVALID) {
    Failure f = statusFailure(status, doing);
    if (status == QX_STATUS_MICROCODE_INVALID) {
      f.message = fmt::format(
          "{}: {} is no SSD microcode image: it does not begin with {} or is larger than {} bytes", doing,
          file, QX_SSD_MICROCODE_MAGIC, QX_SSD_MICROCODE_MAX);
    } else {
      const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
      const int error = fd < 0 ? errno : 0;
      if (fd >= 0) ::close(fd);
      f.message = error ? fmt::format("{}: cannot open {}: {}", doing, file, std::strerror(error))
                        : fmt::format("{}: the library cannot open {}", doing, file);
    }
    throw Error(std::move(f));
  }
  check(status, doing);
  return Document().record(
      "microcode",
      {"",
       {adapterField(id), number("disk", "Disk", disk), text("file", "File", file),
        number("bytes", "Sent", count.sent, "bytes"), number("chunks", "Chunks", count.chunks)}});
}

const OptionEntry kId{"ID", "Adapter ID", Value::Adapter};
const OptionEntry kDisk{
    .name = "--disk", .help = "Disk ID, or serial:SERIAL", .value = Value::Disk, .required = true};
const OptionEntry kRead{
    .name = "--read", .help = "Bytes the command reads from the disk", .max = kMostData, .byDefault = "0"};
const OptionEntry kWrite{.name = "--write",
                         .help = "File whose bytes the command sends to the disk",
                         .value = Value::Text,
                         .byDefault = "none"};

}  // namespace
}  // namespace disk_commands

std::vector<CommandEntry> diskCommands() {
  using namespace disk_commands;
  std::vector<CommandEntry> commands = {
      {{"pd", "smart"},
       "Show a disk's SMART health, attributes and thresholds (exit code 12 when past its threshold)",
       {kId,
        kDisk,
        {.name = "--max", .help = "Attributes to report, at most 30", .max = 30, .byDefault = "30"}},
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
        {.name = "--start", .help = "Start number", .max = 0xFFFFFFFF, .byDefault = "0"},
        {.name = "--size", .help = "Data sectors, 1 to 255", .max = 0xFFFF, .byDefault = "0: no data phase"},
        {.name = "--in",
         .help = "File sent in the data phase (protocol 11)",
         .value = Value::Text,
         .byDefault = "none"},
        {.name = "--out",
         .help = "File the data phase's sectors are written to",
         .value = Value::Text,
         .byDefault = "none: they are shown"}},
       ssdDiag},
      {{"ssd", "smart-data"}, "Read an SSD's SMART data sector", {kId, kDisk}, ssdSmartData},
      destroying({{"ssd", "microcode"},
                  "Download a microcode image to an SSD",
                  {{"FILE", "Microcode image (begins with KORVIMGF)", Value::Text, 0, true}, kId, kDisk},
                  ssdMicrocode}),
  };
  for (CommandEntry& c : pdStateCommands()) commands.push_back(std::move(c));
  return commands;
}

}  // namespace qxcli
