// The commands a support engineer needs beside the everyday ones: rescan, the debug family (raw
// sectors, the address map, the bad-block table, error injection), OEM data of the adapter, its disks
// and VDs, the Tandrel cross-VD records, the AES port and entry reads, INQUIRY of a SCSI generic node,
// the adapter's common pass-through block and the library's reading of a flash image's trailer.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>
#include <qxapi/adapter.h>
#include <qxapi/aes.h>
#include <qxapi/api.h>
#include <qxapi/dbg.h>
#include <qxapi/flash.h>
#include <qxapi/osDisk.h>
#include <qxapi/passthrough.h>
#include <qxapi/pd.h>
#include <qxapi/scsi.h>
#include <qxapi/status.h>
#include <qxapi/tandrel.h>
#include <qxapi/vd.h>

#include "files.h"
#include "objects.h"
#include "storage_output.h"
#include "vd_watch.h"

namespace qxcli {
namespace support_commands {
namespace {

template <typename Record>
void copyBytes(Record& r, size_t offset, const std::vector<uint8_t>& bytes, size_t room,
               const std::string& what) {
  if (bytes.size() > room) usageError(fmt::format("{} takes at most {} bytes", what, room));
  std::memcpy(reinterpret_cast<uint8_t*>(&r) + offset, bytes.data(), bytes.size());
}

// --- rescan

Document rescan(const Args&) {
  const QX_U8 before = QX_Adapter_GetCount();
  const QX_U8 status = QX_API_RescanAdapter();
  if (status == QX_STATUS_FAILURE)
    throw Error(
        statusFailure(status, "rescanning the adapters: refused, calls of other threads were under way"));
  check(status, "rescanning the adapters");
  return Document().record("rescan",
                           Row{"",
                               {number("adapters_before", "Adapters before", before),
                                number("adapters", "Adapters", QX_Adapter_GetCount()),
                                number("rescans", "Rescans of this process", QX_API_GetRescanCount(0))}});
}

// --- debug

// The disk (--disk) or VD (--vd) a debug command addresses, found first.
struct Target {
  bool vd = false;
  QX_U16 id = 0;
  std::string name;  // "disk 3", "VD 1"
};

Target targetOf(const Args& args, QX_U8 id) {
  if (args.has("--disk") == args.has("--vd")) usageError("name either --disk or --vd");
  Target t;
  t.vd = args.has("--vd");
  if (t.vd) {
    t.id = static_cast<QX_U16>(args.number("--vd"));
    requireVd(id, t.id);
  } else {
    t.id = diskOf(args, id);
  }
  t.name = fmt::format("{} {}", t.vd ? "VD" : "disk", t.id);
  return t;
}

std::vector<uint8_t> dbgRecord(uint64_t lba, QX_U32 sectors) {
  std::vector<uint8_t> r(sizeof(DBG_DATA) + size_t{sectors} * QX_DBG_SECTOR_SIZE, 0);
  const QX_U64 at{static_cast<QX_U32>(lba), static_cast<QX_U32>(lba >> 32)};
  std::memcpy(r.data() + offsetof(DBG_DATA, LBA), &at, sizeof at);
  std::memcpy(r.data() + offsetof(DBG_DATA, NumSectors), &sectors, sizeof sectors);
  return r;
}

QX_U8 sectorsCall(QX_U8 id, const Target& t, QX_U8 actions, std::vector<uint8_t>& record) {
  auto* data = reinterpret_cast<DBG_DATA*>(record.data());
  return t.vd ? QX_DBG_LDWR(id, t.id, actions, data) : QX_DBG_PDWR(id, t.id, actions, data);
}

Document debugRead(const Args& args) {
  const QX_U8 id = args.adapter();
  const Target t = targetOf(args, id);
  const uint64_t lba = args.number("--lba");
  const auto count = static_cast<QX_U32>(args.number("--count"));
  std::vector<uint8_t> record = dbgRecord(lba, count);
  check(sectorsCall(id, t, 1, record),
        fmt::format("reading {} sectors at {} of {} of adapter {}", count, lba, t.name, id));
  const uint8_t* data = record.data() + sizeof(DBG_DATA);
  const size_t bytes = size_t{count} * QX_DBG_SECTOR_SIZE;
  std::vector<Field> fields = {adapterField(id), text("target", "Read from", t.name),
                               number("lba", "LBA", static_cast<int64_t>(lba)),
                               number("sectors", "Sectors", count)};
  if (args.has("--out")) {
    writeFile(args.text("--out"), data, bytes);
    fields.push_back(text("file", "Written to", args.text("--out")));
  } else {
    fields.push_back(hexField("data", "Data", data, bytes));
  }
  return Document().record("sectors", Row{"", std::move(fields)});
}

Document debugWrite(const Args& args) {
  const QX_U8 id = args.adapter();
  const std::string path = args.text("--file");
  const std::vector<uint8_t> bytes = readFile(path, size_t{0xFFFF} * QX_DBG_SECTOR_SIZE);
  if (bytes.empty() || bytes.size() % QX_DBG_SECTOR_SIZE != 0)
    inputError(fmt::format("{} holds {} bytes: a write takes whole sectors of {} bytes", path, bytes.size(),
                           QX_DBG_SECTOR_SIZE));
  const Target t = targetOf(args, id);
  const uint64_t lba = args.number("--lba");
  const auto count = static_cast<QX_U32>(bytes.size() / QX_DBG_SECTOR_SIZE);
  confirm(args, fmt::format("writing {} raw sectors at {} of {}", count, lba, t.name), "overwrites its data");
  std::vector<uint8_t> record = dbgRecord(lba, count);
  std::memcpy(record.data() + sizeof(DBG_DATA), bytes.data(), bytes.size());
  checkGuarded(sectorsCall(id, t, 0, record), id,
               {t.vd ? QX_U8{QX_OS_CHECK_VD} : QX_U8{QX_OS_CHECK_HD}, {t.id}},
               fmt::format("writing {} sectors at {} of {} of adapter {}", count, lba, t.name, id));
  return Document().record(
      "sectors", Row{"",
                     {adapterField(id), text("target", "Written to", t.name),
                      number("lba", "LBA", static_cast<int64_t>(lba)), number("sectors", "Sectors", count)}});
}

Document debugMap(const Args& args) {
  const QX_U8 id = args.adapter();
  const Target t = targetOf(args, id);
  const uint64_t lba = args.number("--lba");
  DBG_MAP m;
  std::memset(&m, 0, sizeof m);
  const QX_U64 at{static_cast<QX_U32>(lba), static_cast<QX_U32>(lba >> 32)};
  m.mapDirection = t.vd ? 0 : 1;
  if (t.vd) {
    m.VDID = t.id;
    m.VD_LBA = at;
  } else {
    m.PDID = t.id;
    m.PD_LBA = at;
  }
  check(QX_DBG_Map(id, &m), fmt::format("mapping sector {} of {} of adapter {}", lba, t.name, id));
  return Document().record("map",
                           Row{"",
                               {adapterField(id), number("vd", "VD", m.VDID),
                                number("vd_lba", "VD sector", static_cast<int64_t>(u64Of(m.VD_LBA))),
                                number("disk", "Disk", m.PDID),
                                number("disk_lba", "Disk sector", static_cast<int64_t>(u64Of(m.PD_LBA))),
                                flag("parity", "Parity", m.parity != 0)}});
}

// A word or the firmware's code of a debug action.
template <size_t N>
QX_U8 actionOf(const Args& args, const std::pair<const char*, QX_U8> (&actions)[N]) {
  const std::string given = args.text("--action");
  for (const auto& [word, code] : actions)
    if (given == word || given == std::to_string(code)) return code;
  std::vector<std::string> words;
  for (const auto& [word, code] : actions) words.push_back(fmt::format("{} ({})", word, code));
  usageError(fmt::format("--action: '{}' is not one of {}", given, fmt::join(words, ", ")));
}

Document debugRct(const Args& args) {
  static const std::pair<const char*, QX_U8> actions[] = {{"count", 1}, {"clear", 2}, {"add", 3}};
  const QX_U8 id = args.adapter();
  const QX_U8 action = actionOf(args, actions);
  const QX_U16 disk = diskOf(args, id);
  if (action != 1)
    confirm(args, fmt::format("changing the RCT list of disk {}", disk), "marks sectors bad or forgets them");
  std::vector<uint8_t> request(sizeof(RequestHeader), 0);
  RequestHeader h{};
  h.startingIndexOrId = static_cast<QX_U16>(args.number("--lba"));
  h.numRequested = static_cast<QX_U16>(args.number("--count"));
  std::memcpy(request.data(), &h, sizeof h);
  check(QX_DBG_RCT(id, disk, action, reinterpret_cast<Info_Request*>(request.data())),
        fmt::format("{} the RCT list of disk {} of adapter {}", args.text("--action"), disk, id));
  std::memcpy(&h, request.data(), sizeof h);
  return Document().record("rct", Row{"",
                                      {adapterField(id), number("disk", "Disk", disk),
                                       text("action", "Action", args.text("--action")),
                                       number("returned", "Records", h.numReturned)}});
}

Row injectionRow(const DBG_Error_Injection& e) {
  return Row{
      "",
      {number("lba", "LBA", static_cast<int64_t>(u64Of(e.LBA))), number("count", "Sectors", e.Count),
       number("disk", "Disk", e.HDID), number("case", "Case", e.Error_case),
       hex("status", "Status", e.Error_Status, 2), number("request_type", "Request type", e.Request_Type),
       number("sense", "Sense index", e.Sense_idx)}};
}

Document debugInject(const Args& args) {
  static const std::pair<const char*, QX_U8> actions[] = {
      {"add", 1}, {"remove", 2}, {"clear", 3}, {"list", 4}};
  const QX_U8 id = args.adapter();
  const QX_U8 action = actionOf(args, actions);
  const QX_U16 disk = diskOf(args, id);
  if (action != 4)
    confirm(args, fmt::format("changing the error injection of disk {}", disk),
            "makes its reads or writes fail");
  std::vector<DBG_Error_Injection> table(action == 4 ? QX_DBG_INJECTION_TABLE : 1);
  std::memset(table.data(), 0, table.size() * sizeof table[0]);
  DBG_Error_Injection& e = table.front();
  const uint64_t lba = args.number("--lba");
  e.LBA = QX_U64{static_cast<QX_U32>(lba), static_cast<QX_U32>(lba >> 32)};
  e.Count = static_cast<QX_U32>(args.number("--count"));
  e.HDID = disk;
  e.Error_case = static_cast<QX_U8>(args.number("--case"));
  e.Error_Status = static_cast<QX_U8>(args.number("--status"));
  e.Request_Type = static_cast<QX_U8>(args.number("--request-type"));
  e.Sense_idx = static_cast<QX_U8>(args.number("--sense"));
  check(QX_DBG_ErrorInjection(id, disk, action, table.data()),
        fmt::format("{} the error injection of disk {} of adapter {}", args.text("--action"), disk, id));
  if (action != 4) return Document().record("injection", injectionRow(e));
  std::vector<Row> rows;
  for (const DBG_Error_Injection& r : table)
    if (r.Count != 0 || u64Of(r.LBA) != 0) rows.push_back(injectionRow(r));
  return Document().columns("injections", std::move(rows),
                            fmt::format("Disk {} has no error injections.", disk));
}

// --- OEM data

Document oemAdapterGet(const Args& args) {
  const QX_U8 id = args.adapter();
  Adapter_OEM_Data d;
  std::memset(&d, 0, sizeof d);
  d.cbSize = static_cast<QX_U16>(args.number("--size"));
  check(QX_Adapter_Get_OEM_Data(id, &d), fmt::format("reading the OEM data of adapter {}", id));
  return Document().record(
      "oem",
      Row{"",
          {adapterField(id), hexField("record", "Record", reinterpret_cast<const uint8_t*>(&d), sizeof d)}});
}

Document oemAdapterSet(const Args& args) {
  const QX_U8 id = args.adapter();
  Adapter_OEM_Data d;
  std::memset(&d, 0, sizeof d);
  const std::vector<uint8_t> bytes = parseHexBytes(args.text("--data"), "--data");
  copyBytes(d, offsetof(Adapter_OEM_Data, vendor_id), bytes, sizeof d - offsetof(Adapter_OEM_Data, vendor_id),
            "--data");
  d.cbSize = static_cast<QX_U16>(offsetof(Adapter_OEM_Data, vendor_id) + bytes.size());
  confirm(args, fmt::format("writing the OEM data of adapter {}", id), "replaces what the adapter holds");
  check(QX_Adapter_Set_OEM_Data(id, &d), fmt::format("writing the OEM data of adapter {}", id));
  return Document().record("oem", Row{"", {adapterField(id), number("bytes", "Bytes written", d.cbSize)}});
}

Document oemAdapterInfo(const Args& args) {
  const QX_U8 id = args.adapter();
  Adapter_OEM_Info d;
  std::memset(&d, 0, sizeof d);
  d.cbSize = static_cast<QX_U16>(args.number("--size"));
  check(QX_Adapter_Get_OEM_Info(id, &d), fmt::format("reading the OEM information of adapter {}", id));
  return Document().record(
      "oem_info",
      Row{"",
          {adapterField(id), hexField("vendor_id", "Vendor", d.vendor_id, sizeof d.vendor_id),
           hex("support_bits", "Support bits", d.support_bit, 8),
           number("link_type", "Link type", d.link_type), hexField("data", "Data", d.data, sizeof d.data)}});
}

// The OEM exchange of a disk or VD: --data writes (flow 1), else the record is read (flow 0).
template <typename Record>
Document oemExchange(const Args& args, const std::string& name, QX_U16 target,
                     QX_U8 (*call)(QX_U8, Record*)) {
  const QX_U8 id = args.adapter();
  Record r;
  std::memset(&r, 0, sizeof r);
  r.ID = target;
  const QX_U32 vendor = static_cast<QX_U32>(args.number("--vendor"));
  std::memcpy(reinterpret_cast<uint8_t*>(&r) + offsetof(Record, vendor_id), &vendor, sizeof vendor);
  if (args.has("--command"))
    copyBytes(r, offsetof(Record, command), parseHexBytes(args.text("--command"), "--command"),
              sizeof r.command, "--command");
  const bool writing = args.has("--data");
  r.cbSize = sizeof r;
  if (writing) {
    const std::vector<uint8_t> bytes = parseHexBytes(args.text("--data"), "--data");
    copyBytes(r, offsetof(Record, data), bytes, sizeof r.data, "--data");
    r.flow = 1;
    confirm(args, fmt::format("writing the OEM data of {}", name), "replaces what the firmware holds");
  }
  check(call(id, &r),
        fmt::format("{} the OEM data of {} of adapter {}", writing ? "writing" : "reading", name, id));
  return Document().record(
      "oem", Row{"",
                 {adapterField(id), text("target", "Of", name), flag("written", "Written", writing),
                  hexField("data", "Data", r.data, sizeof r.data)}});
}

Document oemPd(const Args& args) {
  const QX_U8 id = args.adapter();
  const QX_U16 disk = diskOf(args, id);
  return oemExchange<PD_OEM_Data>(args, fmt::format("disk {}", disk), disk, QX_PD_OEMData);
}

Document oemVd(const Args& args) {
  const QX_U8 id = args.adapter();
  const auto vd = static_cast<QX_U16>(args.number("--vd"));
  requireVd(id, vd);
  return oemExchange<VD_OEM_Data>(args, fmt::format("VD {}", vd), vd, QX_VD_OEMData);
}

// --- Tandrel cross-VD records

Document crossInfo(const Args& args) {
  const QX_U8 id = args.adapter();
  const QX_U8 most = infoOf(id).MaxSSDPerTandrel;
  std::vector<QX_U16> entries;
  if (args.has("--entry")) {
    entries.push_back(static_cast<QX_U16>(args.number("--entry")));
    if (entries.front() >= most)
      noSuchObject(fmt::format("adapter {} has no cross-VD entry {} (it has {})", id, entries.front(), most));
  } else {
    for (QX_U16 e = 0; e < most; ++e) entries.push_back(e);
  }
  std::vector<Row> rows;
  for (QX_U16 e : entries) {
    Cross_VD_Info c;
    std::memset(&c, 0, sizeof c);
    c.ID = e;
    check(QX_LD_GetCrossInfo(id, &c), fmt::format("reading cross-VD entry {} of adapter {}", e, id));
    rows.push_back(Row{"",
                       {number("entry", "Entry", e),
                        number("ssd_start_lba", "SSD start LBA", static_cast<int64_t>(u64Of(c.SSDStartLBA))),
                        number("ssd_end_lba", "SSD end LBA", static_cast<int64_t>(u64Of(c.SSDEndLBA)))}});
  }
  return Document().columns("cross", std::move(rows), fmt::format("Adapter {} has no cross-VD entries.", id));
}

// --- AES reads

struct AesInfoRecord {
  QX_U8 id;
  QX_U8 rest[7];
};

// @key and @label name one record's number; @what the list, as JSON key and in texts.
Document aesInfo(const Args& args, ListCall call, const char* key, const char* label, const char* what) {
  const QX_U8 id = args.adapter();
  std::vector<Row> rows;
  for (const AesInfoRecord& r :
       listAll<AesInfoRecord>(id, call, fmt::format("reading the AES {} of adapter {}", what, id)))
    rows.push_back(
        Row{"", {number(key, label, r.id), hexField("bytes", "Record bytes 1-7", r.rest, sizeof r.rest)}});
  return Document().columns(what, std::move(rows), fmt::format("Adapter {} reports no AES {}.", id, what));
}

// --- INQUIRY

std::string inquiryText(const uint8_t* data, size_t from, size_t size) {
  return fixedText(data + from, size);
}

Document inquiry(const Args& args) {
  const std::string path = args.text("DEVICE");
  int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) fileError("open", path, errno);
  QX_U8 data[255] = {};
  QX_U8 sense[4] = {};
  const QX_U8 status = SendInquiryCommand(&fd, data, sense);
  ::close(fd);
  if (status != QX_STATUS_SUCCESS) {
    Failure f = statusFailure(status, fmt::format("INQUIRY of {}", path));
    f.message += fmt::format(" (sense {:02x} {:02x} {:02x} {:02x})", sense[0], sense[1], sense[2], sense[3]);
    throw Error(std::move(f));
  }
  const size_t length = std::min<size_t>(size_t{data[4]} + 5, sizeof data);
  return Document().record(
      "inquiry", Row{"",
                     {text("device", "Device", path), number("device_type", "Device type", data[0] & 0x1F),
                      text("vendor", "Vendor", inquiryText(data, 8, 8)),
                      text("product", "Product", inquiryText(data, 16, 16)),
                      text("revision", "Revision", inquiryText(data, 32, 4)),
                      jsonOnly(hexField("data", "Data", data, length))}});
}

// --- the adapter's common pass-through block

Document passCommon(const Args& args) {
  const QX_U8 id = args.adapter();
  const std::vector<uint8_t> cdb = parseHexBytes(args.text("--cdb"), "--cdb");
  if (cdb.size() > 16) usageError("--cdb takes at most 16 bytes");
  const std::vector<uint8_t> data =
      args.has("--write") ? readFile(args.text("--write"), 0xFFFF) : std::vector<uint8_t>();
  std::vector<uint8_t> block(sizeof(Pass_Through_Cmd) + data.size(), 0);
  std::memcpy(block.data(), cdb.data(), cdb.size());
  const auto length = static_cast<QX_U16>(data.size());
  std::memcpy(block.data() + offsetof(Pass_Through_Cmd, data_length), &length, sizeof length);
  if (!data.empty()) std::memcpy(block.data() + sizeof(Pass_Through_Cmd), data.data(), data.size());
  confirm(args, fmt::format("passing a raw command block to adapter {}", id),
          "may change anything the adapter holds");
  check(QX_PassThrough_Common(id, reinterpret_cast<PPass_Through_Cmd>(block.data())),
        fmt::format("passing a command block to adapter {}", id));
  return Document().record("passthrough",
                           Row{"",
                               {adapterField(id), hexField("cdb", "CDB", cdb.data(), cdb.size()),
                                number("bytes", "Data bytes sent", length)}});
}

// --- the library's reading of a flash image file

std::string versionText(const Version_Info_CIM& v) {
  return fmt::format("{}.{}.{}.{}", +v.MajorVersion, +v.MinorVersion, +v.RevisionNumber, +v.BuildNumber);
}

Document flashHeader(const Args& args) {
  const std::string path = args.text("FILE");
  readHead(path, 1);  // a file that cannot be read is named with the reason
  QX_U8 type = 0;
  Version_Info_CIM version{};
  QX_U16 device = 0;
  const QX_U8 status = QX_Flash_GetHeaderInfo(path.c_str(), &type, &version, &device);
  if (status == QX_STATUS_FLASH_IMAGE)
    inputError(fmt::format("{} is no firmware image: the library finds no trailer in its first 2 MiB", path));
  check(status, fmt::format("reading the trailer of {}", path));
  return Document().record("header", Row{"",
                                         {text("file", "File", path), number("type", "Type", type),
                                          text("version", "Version", versionText(version)),
                                          hex("device_id", "PCI device ID", device, 4)}});
}

const OptionEntry kId{"ID", "Adapter ID", Value::Adapter};
const OptionEntry kDisk{
    .name = "--disk", .help = "Disk ID, or serial:SERIAL", .value = Value::Disk, .required = true};
const OptionEntry kLba{
    .name = "--lba", .help = "First sector (512 bytes)", .max = UINT64_MAX, .required = true};

std::vector<OptionEntry> targetOptions() {
  return {kId,
          {.name = "--disk",
           .help = "Disk ID, or serial:SERIAL",
           .value = Value::Disk,
           .byDefault = "none: give --vd"},
          {.name = "--vd", .help = "VD ID", .max = 0xFFFF, .byDefault = "none: give --disk"}};
}

std::vector<OptionEntry> with(std::vector<OptionEntry> o, const std::vector<OptionEntry>& more) {
  o.insert(o.end(), more.begin(), more.end());
  return o;
}

std::vector<OptionEntry> oemOptions() {
  return {{.name = "--vendor", .help = "Vendor ID of the record", .max = 0xFFFFFFFF, .byDefault = "0"},
          {.name = "--command",
           .help = "Up to 7 command bytes, in hex",
           .value = Value::Text,
           .byDefault = "zeros"},
          {.name = "--data",
           .help = "Up to 32 bytes to write, in hex (asks first)",
           .value = Value::Text,
           .byDefault = "none: read"}};
}

}  // namespace
}  // namespace support_commands

std::vector<CommandEntry> supportCommands() {
  using namespace support_commands;
  return {
      {{"rescan"},
       "Drop the adapters and find them again (other programs using the library rescan too)",
       {},
       rescan},
      {{"debug", "read"},
       "Read raw sectors of a disk or VD",
       with(targetOptions(), {kLba,
                              {.name = "--count", .help = "Sectors to read", .max = 2048, .byDefault = "1"},
                              {.name = "--out",
                               .help = "File to write them to",
                               .value = Value::Text,
                               .byDefault = "none: shown in hex"}}),
       debugRead},
      destroying({{"debug", "write"},
                  "Write raw sectors of a disk or VD from a file (whole 512-byte sectors)",
                  with(targetOptions(), {kLba, {"--file", "File of the sectors", Value::Text, 0, true}}),
                  debugWrite}),
      {{"debug", "map"},
       "Map a VD sector to the disk sector holding it, or a disk sector to its VD sector",
       with(targetOptions(), {kLba}),
       debugMap},
      destroying(
          {{"debug", "rct"},
           "Count, clear or add to a disk's RCT (bad-block) list (the emulated firmware's actions)",
           {kId,
            kDisk,
            {"--action", "count (1), clear (2), add (3: --count sectors from --lba)", Value::Text, 0, true},
            {.name = "--lba", .help = "First sector to add", .max = 0xFFFF, .byDefault = "0"},
            {.name = "--count", .help = "Sectors to add", .max = 0xFFFF, .byDefault = "1"}},
           debugRct}),
      destroying({{"debug", "inject"},
                  "Add, remove, clear or list a disk's injected errors (the emulated firmware's actions)",
                  {kId,
                   kDisk,
                   {"--action", "add (1), remove (2: the entry at --lba), clear (3), list (4)", Value::Text,
                    0, true},
                   {.name = "--lba", .help = "First sector", .max = UINT64_MAX, .byDefault = "0"},
                   {.name = "--count", .help = "Sectors", .max = 0xFFFFFFFF, .byDefault = "1"},
                   {.name = "--case", .help = "Error case, as the firmware numbers them", .byDefault = "0"},
                   {.name = "--status", .help = "Error status to answer", .byDefault = "0"},
                   {.name = "--request-type", .help = "Request type it applies to", .byDefault = "0"},
                   {.name = "--sense", .help = "Sense index", .byDefault = "0"}},
                  debugInject}),
      {{"oem", "adapter", "get"},
       "Read the adapter's OEM record",
       {kId,
        {.name = "--size", .help = "Bytes of the record to read, 1 to 72", .max = 72, .byDefault = "72"}},
       oemAdapterGet},
      destroying({{"oem", "adapter", "set"},
                  "Write the adapter's OEM record: vendor ID and data, in hex",
                  {kId,
                   {"--data", "The record from its vendor_id field on (at most 68 bytes), in hex",
                    Value::Text, 0, true}},
                  oemAdapterSet}),
      {{"oem", "adapter", "info"},
       "Read the adapter's OEM information",
       {kId,
        {.name = "--size", .help = "Bytes of the record to read, 1 to 72", .max = 72, .byDefault = "72"}},
       oemAdapterInfo},
      destroying({{"oem", "pd"},
                  "Exchange OEM data with a disk (--data writes and asks first)",
                  with({kId, kDisk}, oemOptions()),
                  oemPd}),
      destroying({{"oem", "vd"},
                  "Exchange OEM data with a VD (--data writes and asks first)",
                  with({kId, {"--vd", "VD ID", Value::Number, 0xFFFF, true}}, oemOptions()),
                  oemVd}),
      {{"vd", "cross-info"},
       "Show the Tandrel cross-VD records: the SSD extent of each",
       {kId, {.name = "--entry", .help = "Record number", .max = 0xFF, .byDefault = "every record"}},
       crossInfo},
      {{"aes", "ports"},
       "Read the adapter's AES port records (the port, then the firmware's bytes)",
       {kId},
       [](const Args& a) { return aesInfo(a, QX_AES_OnlyGetPortInfo, "port", "Port", "ports"); }},
      {{"aes", "entries"},
       "Read the adapter's AES entry records (the entry, then the firmware's bytes; never a key)",
       {kId},
       [](const Args& a) { return aesInfo(a, QX_AES_OnlyGetEntryInfo, "entry", "Entry", "entries"); }},
      {{"inquiry"},
       "Send a standard INQUIRY to a SCSI generic node (/dev/sgN) and show who answers",
       {{"DEVICE", "SCSI generic node", Value::Text, 0, true}},
       inquiry},
      destroying({{"adapter", "passthrough"},
                  "Pass a raw common command block to the adapter (16-byte CDB, data sent to it)",
                  {kId,
                   {"--cdb", "Up to 16 bytes, in hex", Value::Text, 0, true},
                   {.name = "--write",
                    .help = "File whose bytes go with it",
                    .value = Value::Text,
                    .byDefault = "none"}},
                  passCommon}),
      {{"flash", "header"},
       "Show the type, version and PCI device the library reads in an image file's trailer",
       {{"FILE", "Image file", Value::Text, 0, true}},
       flashHeader},
  };
}

}  // namespace qxcli
