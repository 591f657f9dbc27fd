// Physical disks and the topology: pd list|show|config|smart-status|
// raid-status|bga|mbr|rct|freespace, expander list, pm list.
#include <cstring>
#include <map>
#include <optional>
#include <set>

#include <fmt/format.h>
#include <qxapi/pd.h>

#include "objects.h"
#include "storage_output.h"

namespace qxcli {
namespace pd_commands {
namespace {

// Stands for "no disk group" in a record's DGID: addState and raidStatus both hand it to
// optionalId, so pd list and pd raid-status treat such a disk alike.
constexpr uint16_t kNoDg = 0xFFFF;
// Checked by rct before it allocates anything, because the count comes from the adapter. 1u << 20
// is 1,048,576 records; a count of exactly that many is still read, one more is refused.
constexpr uint64_t kMostRctRecords = 1u << 20;  // 16 MiB of records

// N is deduced from the array itself, so the length always matches the field's declaration. A
// plain pointer does not compile here, which keeps a wrong length from being passed by hand.
template <size_t N>
std::string textOf(const QX_U8 (&field)[N]) {
  // The length travels with the bytes to fixedText, so a field filled to its last byte, with no
  // terminator, still has a known end.
  uint8_t copy[N];
  std::memcpy(copy, field, N);
  return fixedText(copy, N);
}

// PhyCnt comes from the adapter, so the loop stops at the smaller of it and the room in PhyID. The
// bound is in bytes and equals the number of slots as long as PhyID has one-byte elements. A count
// of 0 gives an empty list.
std::vector<uint64_t> phyList(const Link_Endpoint& e) {
  std::vector<uint64_t> phys;
  for (size_t i = 0; i < e.PhyCnt && i < sizeof e.PhyID; ++i) phys.push_back(e.PhyID[i]);
  return phys;
}

Field sasAddress(const Link_Endpoint& e) {
  uint8_t sas[8];
  // Copies eight bytes whatever the declared type of SAS_Address, so that field must hold at least
  // eight.
  std::memcpy(sas, e.SAS_Address, sizeof sas);
  return address("sas_address", "SAS address", sas, sizeof sas);
}

std::vector<HD_Info> disks(QX_U8 id) { return diskList(id); }

// A list that adds to another one: when the adapter refuses it, the fields it gives stay empty.
template <typename Record>
std::optional<std::vector<Record>> optionalList(QX_U8 id, ListCall call,
                                                const std::vector<uint8_t>& blank = {}) {
  try {
    return listAll<Record>(id, call, "", blank);
  } catch (const Error&) {
    // A refused list becomes nullopt instead of ending the command, and the message is dropped
    // with it. Exceptions that are not an Error still get through. diskState treats nullopt like
    // an empty list: no entry goes into its maps.
    return std::nullopt;
  }
}

// Must not return: diskById returns its record right after calling this, and would otherwise hand
// out one for a disk that does not exist.
[[noreturn]] void noSuchDisk(QX_U8 id, QX_U16 disk) {
  noSuchObject(fmt::format("adapter {} has no disk {}", id, disk));
}

// Reads the whole disk list afresh, so diskById calls it just when a read has already failed.
bool listed(QX_U8 id, QX_U16 disk) {
  for (const HD_Info& d : disks(id))
    if (d.Link.Self.DevID == disk) return true;
  return false;
}

// Tries the extended call first and falls back to the plain one on any non-zero status. After that
// it separates two outcomes that the status alone does not tell apart: a disk that is not there,
// and a disk that is there but could not be read.
HD_Info diskById(QX_U8 id, QX_U16 disk) {
  HD_Info d;
  std::memset(&d, 0, sizeof d);
  bool found = false;
  QX_U8 status = byId(id, QX_PD_GetHDInfo_Ext, disk, &d, sizeof d, found);
  if (status != 0) status = byId(id, QX_PD_GetHDInfo, disk, &d, sizeof d, found);
  // Has to come before check, which would report an absent disk as a failed read. If the disk is
  // in the list, the status is a real failure and check reports it with its code.
  if (status != 0 && !listed(id, disk)) noSuchDisk(id, disk);
  check(status, fmt::format("reading disk {} of adapter {}", disk, id));
  // A call can succeed and still find nothing; without this test the caller would show a record
  // that is not the requested disk's.
  if (!found) noSuchDisk(id, disk);
  return d;
}

// What the other disk lists add to a disk's record: its role, whether it is online, its activity.
struct DiskState {
  // All three maps are keyed by HDID. A missing key means the adapter gave no record for that
  // disk, which addState shows as "-" in the table and null in JSON, never as a zero value.
  std::map<uint16_t, HD_RAID_STATUS> roles;
  std::map<uint16_t, HD_CONFIG> configs;
  std::map<uint16_t, HD_BGA_STATUS> activities;
};

// The record of one disk by ID from the list call @call into @into (by HDID), when it has one for it.
template <typename Record>
void oneOf(QX_U8 id, ListCall call, QX_U16 disk, std::map<uint16_t, Record>& into) {
  Record r;
  std::memset(&r, 0, sizeof r);
  bool found = false;
  // The HDID is compared because an adapter may answer with a record of another disk: asked for
  // disk 5 and given a record with HDID 0, nothing is stored. A failed call is just as silent,
  // since these fields are extras to the disk's own record.
  if (byId(id, call, disk, &r, sizeof r, found) == 0 && found && r.HDID == disk) into[disk] = r;
}

// What the other lists add to disk @disk alone, each asked by the disk's ID.
DiskState diskState(QX_U8 id, QX_U16 disk) {
  DiskState s;
  oneOf(id, QX_PD_GetHDRaidStatus, disk, s.roles);
  // An adapter whose role list answers by position only gives another disk's role by ID: the list then.
  if (s.roles.empty())
    if (auto roles = optionalList<HD_RAID_STATUS>(
            id, QX_PD_GetHDRaidStatus,
            blankWith<HD_RAID_STATUS>(offsetof(HD_RAID_STATUS, HDID), QX_U16{0xFFFF})))
      for (const HD_RAID_STATUS& r : *roles)
        if (r.HDID == disk) s.roles[r.HDID] = r;
  // Settings and activity have no second try through the list: if the answer by ID fails or does
  // not fit, their maps stay empty and the fields show as not given.
  oneOf(id, QX_PD_GetConfig, disk, s.configs);
  oneOf(id, QX_PD_GetBGAStatus, disk, s.activities);
  return s;
}

// The same state for every disk of the adapter, read list by list, so a command that prints many
// rows does not ask three times per disk. Each list stands alone: if the adapter refuses one, the
// other two still fill their maps. Should an HDID occur twice in a list, the later record wins.
DiskState diskState(QX_U8 id) {
  DiskState s;
  // The blank record is built as in raidStatus. Keep the two alike, or pd list and pd raid-status
  // could read the same role list differently.
  if (auto roles = optionalList<HD_RAID_STATUS>(
          id, QX_PD_GetHDRaidStatus,
          blankWith<HD_RAID_STATUS>(offsetof(HD_RAID_STATUS, HDID), QX_U16{0xFFFF})))
    for (const HD_RAID_STATUS& r : *roles) s.roles[r.HDID] = r;
  if (auto configs = optionalList<HD_CONFIG>(id, QX_PD_GetConfig))
    for (const HD_CONFIG& c : *configs) s.configs[c.HDID] = c;
  // The blank is the one bga passes for the same list, marked in Status and not in HDID as for the
  // roles.
  if (auto activities = optionalList<HD_BGA_STATUS>(
          id, QX_PD_GetBGAStatus, blankWith<HD_BGA_STATUS>(offsetof(HD_BGA_STATUS, Status), QX_U8{0xFF})))
    for (const HD_BGA_STATUS& b : *activities) s.activities[b.HDID] = b;
  return s;
}

// Role and state fields of disk @disk; JSON null where the adapter gave nothing.
void addState(std::vector<Field>& fields, const DiskState& s, uint16_t disk) {
  auto r = s.roles.find(disk);
  // Both branches add the same two keys, role and dg, so rows have the same fields whether or not
  // the adapter gave a role.
  if (r != s.roles.end()) {
    fields.push_back(roleField(r->second.Status));
    fields.push_back(jsonOnly(optionalId("dg", "DG", r->second.DGID, kNoDg)));
  } else {
    fields.push_back({"role", "Role", nullptr, "-"});
    fields.push_back(jsonOnly({"dg", "DG", nullptr, "-"}));
  }
  auto c = s.configs.find(disk);
  auto b = s.activities.find(disk);
  // Builds one table cell out of two records. A disk with Online set and Bga 0 reads "online";
  // with Bga non-zero, a comma and the activity text follow. A disk with an activity but no
  // settings record starts with "-" and still shows the activity.
  std::string shown = c == s.configs.end() ? "-" : c->second.Online ? "online" : "offline";
  if (b != s.activities.end() && b->second.Bga != 0)
    shown += ", " + diskActivityText(b->second.Bga, b->second.Percentage, b->second.BgaStatus);
  fields.push_back(tableOnly(text("state", "State", shown)));
  // Without a settings record this is null and not false, so a script can tell an unknown state
  // from an offline disk.
  fields.push_back(jsonOnly(c == s.configs.end() ? Field{"online", "Online", nullptr, "-"}
                                                 : flag("online", "Online", c->second.Online != 0)));
  // JSON gets the activity in three separate fields, also when Bga is 0, where the table cell
  // above leaves it out. The keys are the same in both branches.
  if (b == s.activities.end()) {
    fields.push_back(jsonOnly({"activity", "Activity", nullptr, "-"}));
    fields.push_back(jsonOnly({"progress_percent", "Progress", nullptr, "-"}));
    fields.push_back(jsonOnly({"activity_state", "Activity state", nullptr, "-"}));
  } else {
    fields.push_back(jsonOnly(state("activity", "Activity", b->second.Bga, diskActivityWord(b->second.Bga))));
    fields.push_back(jsonOnly(percent("progress_percent", "Progress", b->second.Percentage)));
    fields.push_back(jsonOnly(state("activity_state", "Activity state", b->second.BgaStatus,
                                    diskActivityStateWord(b->second.BgaStatus))));
  }
}

// The short row for pd list. The state fields go after the disk's own, looked up by the same DevID
// that the row shows; list then adds the operating system field as the last one.
Row listRow(const HD_Info& d, const DiskState& s) {
  Row row{fmt::format("Disk {}", d.Link.Self.DevID),
          {number("id", "ID", d.Link.Self.DevID),
           state("type", "Type", d.Link.Self.DevType, devTypeWord(d.Link.Self.DevType)),
           text("model", "Model", textOf(d.Model)), text("serial", "Serial", textOf(d.SerialNo)),
           size("size_kib", "Size", u64Of(d.Size)), number("sector_size", "Sector", d.BlockSize),
           flag("ssd", "SSD", d.HD_SSD_Type != 0), attachmentField(d.Link)}};
  addState(row.fields, s, d.Link.Self.DevID);
  return row;
}

// ATA's rotation rate: 1 is a medium that does not rotate, 0 a drive that does not say.
Field rotationRate(uint16_t rate) {
  // The raw rate goes out with the word, so 0 and 1 remain distinguishable in the output: 7200
  // gives "7200 rpm", 1 gives "non-rotating".
  std::string word = rate == 0 ? "not reported" : rate == 1 ? "non-rotating" : fmt::format("{} rpm", rate);
  return state("rotation_rate", "Rotation rate", rate, std::move(word));
}

// The full row for pd show. Where one table cell joins several values, the row holds a tableOnly
// text and, beside it, jsonOnly fields with the separate numbers; a change to one side usually
// needs the other. For example, a current mode of 5 and a supported mode of 6 read "UDMA 5
// (supports up to UDMA 6)" in the table and are two numbers in JSON.
Row detailRow(const HD_Info& d, const DiskState& s) {
  uint8_t wwn[8];
  std::memcpy(wwn, d.WWN, sizeof wwn);
  const uint16_t enclosure = d.Link.Self.EnclosureID;
  // Both 0xFF and 0xFFFF count as no enclosure. Below, either one becomes 0xFFFF for optionalId
  // and "-" in the table, while enclosure 2 with element 5 reads "2, element 5".
  const bool inEnclosure = enclosure != 0xFF && enclosure != 0xFFFF;
  Row row{fmt::format("Disk {}", d.Link.Self.DevID),
          {number("id", "ID", d.Link.Self.DevID),
           state("type", "Type", d.Link.Self.DevType, devTypeWord(d.Link.Self.DevType)),
           text("model", "Model", textOf(d.Model)),
           text("serial", "Serial", textOf(d.SerialNo)),
           text("firmware", "Firmware", textOf(d.FWVersion)),
           size("size_kib", "Size", u64Of(d.Size)),
           number("sector_size", "Sector size", d.BlockSize, "bytes"),
           flag("ssd", "SSD", d.HD_SSD_Type != 0),
           rotationRate(d.Media_Rotation_Rate),
           address("wwn", "WWN", wwn, sizeof wwn),
           attachmentField(d.Link),
           idList("parent_phys", "Parent PHYs", phyList(d.Link.Parent)),
           sasAddress(d.Link.Self),
           jsonOnly(optionalId("enclosure", "Enclosure", inEnclosure ? enclosure : 0xFFFF, 0xFFFF)),
           jsonOnly(number("element_index", "Enclosure element", d.ElementIdx)),
           tableOnly(text("enclosure_slot", "Enclosure",
                          inEnclosure ? fmt::format("{}, element {}", enclosure, d.ElementIdx) : "-")),
           state("init_status", "Initialisation", d.InitStatus, initStatusWord(d.InitStatus)),
           jsonOnly(number("udma_mode", "UDMA mode", d.CurrentUDMAMode)),
           jsonOnly(number("udma_max", "UDMA mode supported", d.UDMAMode)),
           tableOnly(text("udma", "UDMA mode",
                          fmt::format("UDMA {} (supports up to UDMA {})", d.CurrentUDMAMode, d.UDMAMode))),
           flag("locate_led", "Locate LED", (d.LocateLEDStatus & 1) != 0, "on", "off"),
           jsonOnly(hex("ses_device_type", "SES element type", d.SesDeviceType, 2)),
           jsonOnly(hex("hd_type", "Disk type bits", d.HDType, 2)),
           jsonOnly(hex("connection_type", "Connection bits", d.ConnectionType, 2)),
           jsonOnly(number("device_type", "SCSI device type", d.DeviceType)),
           jsonOnly(hex("feature_support", "Features", d.FeatureSupport, 8))}};
  addState(row.fields, s, d.Link.Self.DevID);
  return row;
}

// Takes the disks, their state and the operating system's view once each, then joins them row by
// row. State is joined by disk ID, the operating system fields by position.
Document list(const Args& args) {
  const QX_U8 id = args.adapter();
  const std::vector<HD_Info> all = disks(id);
  const DiskState s = diskState(id);
  std::vector<QX_U16> ids;
  for (const HD_Info& d : all) ids.push_back(d.Link.Self.DevID);
  // The ids are collected in the order of the disk list, because os[i] below is taken as the
  // answer for all[i]. Sorting or filtering one of them alone would put fields on the wrong disk.
  std::vector<Field> os = osFields(id, QX_OS_CHECK_HD, ids);
  std::vector<Row> rows;
  for (size_t i = 0; i < all.size(); ++i) {
    rows.push_back(listRow(all[i], s));
    rows.back().fields.push_back(std::move(os[i]));
  }
  return Document().columns("disks", std::move(rows), fmt::format("Adapter {} has no disks.", id));
}

// With --disk the result is a single record under "disk", without it a set of records under
// "disks". The rows come from detailRow either way, so the fields agree.
Document show(const Args& args) {
  const QX_U8 id = args.adapter();
  if (args.has("--disk")) {
    const DiskName name = parseDisk(args.text("--disk"), "--disk");
    // A plain ID is used as given, and diskById then reports a disk that does not exist. The other
    // form, a serial number, has no ID yet and is resolved by diskOf.
    const HD_Info d = diskById(id, name.id ? *name.id : diskOf(args, id));
    // Asks for the state of this disk alone, by the ID in its record, instead of reading the lists
    // of the whole adapter.
    return Document().record("disk", detailRow(d, diskState(id, d.Link.Self.DevID)));
  }
  const std::vector<HD_Info> all = disks(id);
  const DiskState s = diskState(id);
  std::vector<Row> rows;
  for (const HD_Info& d : all) rows.push_back(detailRow(d, s));
  return Document().records("disks", std::move(rows), fmt::format("Adapter {} has no disks.", id));
}

// The disks a per-disk list shows: those of the disk list, or (with --all) every record the adapter gave.
class ListedDisks {
 public:
  explicit ListedDisks(const Args& args) : all_(args.all()) {
    // With --all no filter is needed, so the disk list is not read at all and a failure to read it
    // cannot stop the command.
    if (all_) return;
    for (const HD_Info& d : disks(args.adapter())) ids_.insert(d.Link.Self.DevID);
  }
  bool operator()(uint16_t disk) const { return all_ || ids_.count(disk) != 0; }

 private:
  bool all_;
  std::set<uint16_t> ids_;
};

// An adapter that refuses this list ends the command with an error, whereas diskState passes over
// the same refusal, because there the settings are merely an addition.
Document config(const Args& args) {
  const QX_U8 id = args.adapter();
  const ListedDisks shown(args);
  std::vector<Row> rows;
  for (const HD_CONFIG& c :
       listAll<HD_CONFIG>(id, QX_PD_GetConfig, fmt::format("reading the disk settings of adapter {}", id))) {
    // The settings list can hold records for devices that are not in the disk list; they are
    // dropped here unless --all was given.
    if (!shown(c.HDID)) continue;
    rows.push_back(
        {"",
         {number("disk", "Disk", c.HDID), flag("write_cache", "Write cache", c.WriteCacheOn, "on", "off"),
          flag("smart", "SMART", c.SMARTOn, "on", "off"), flag("online", "Online", c.Online),
          state("drive_speed", "Speed", c.DriveSpeed, linkRateWord(c.DriveSpeed)),
          jsonOnly(hex("crypto", "Crypto", c.crypto, 2)),
          jsonOnly(percent("aes_percent", "AES", c.AESPercentage))}});
  }
  // The closing text is for an empty table, which also results when the filter dropped every
  // record.
  return Document().columns("configs", std::move(rows), fmt::format("Adapter {} has no disks.", id));
}

// Follows the pattern of config: read the whole list, drop what ListedDisks does not let through,
// make a row of the rest. A non-zero threshold byte of whatever value reads "exceeded", zero reads
// "ok".
Document smartStatus(const Args& args) {
  const QX_U8 id = args.adapter();
  const ListedDisks shown(args);
  std::vector<Row> rows;
  for (const HD_SMART_STATUS& s : listAll<HD_SMART_STATUS>(
           id, QX_PD_GetSmartStatus, fmt::format("reading the SMART flags of adapter {}", id),
           blankWith<HD_SMART_STATUS>(offsetof(HD_SMART_STATUS, HDID), QX_U16{0x00FF}))) {
    if (!shown(s.HDID)) continue;
    rows.push_back({"",
                    {number("disk", "Disk", s.HDID), flag("threshold_exceeded", "SMART threshold",
                                                          s.SmartThresholdExceeded != 0, "exceeded", "ok")}});
  }
  return Document().columns("smart", std::move(rows), fmt::format("Adapter {} has no disks.", id));
}

// Shows the records behind the role and dg fields of pd list. Here the disk group is also a table
// column, while addState gives it in JSON alone.
Document raidStatus(const Args& args) {
  const QX_U8 id = args.adapter();
  const ListedDisks shown(args);
  std::vector<Row> rows;
  for (const HD_RAID_STATUS& r : listAll<HD_RAID_STATUS>(
           id, QX_PD_GetHDRaidStatus, fmt::format("reading the disk roles of adapter {}", id),
           blankWith<HD_RAID_STATUS>(offsetof(HD_RAID_STATUS, HDID), QX_U16{0xFFFF}))) {
    if (!shown(r.HDID)) continue;
    rows.push_back(
        {"", {number("disk", "Disk", r.HDID), roleField(r.Status), optionalId("dg", "DG", r.DGID, kNoDg)}});
  }
  return Document().columns("roles", std::move(rows), fmt::format("Adapter {} has no disks.", id));
}

// Idle disks get a row too: a record with Bga 0 is shown with its word, unlike in the State cell
// of pd list, where it adds nothing.
Document bga(const Args& args) {
  const QX_U8 id = args.adapter();
  const ListedDisks shown(args);
  std::vector<Row> rows;
  for (const HD_BGA_STATUS& b : listAll<HD_BGA_STATUS>(
           id, QX_PD_GetBGAStatus, fmt::format("reading the disk activities of adapter {}", id),
           blankWith<HD_BGA_STATUS>(offsetof(HD_BGA_STATUS, Status), QX_U8{0xFF}))) {
    if (!shown(b.HDID)) continue;
    rows.push_back(
        {"",
         {number("disk", "Disk", b.HDID), state("activity", "Activity", b.Bga, diskActivityWord(b.Bga)),
          percent("progress_percent", "Progress", b.Percentage),
          state("state", "State", b.BgaStatus, diskActivityStateWord(b.BgaStatus))}});
  }
  return Document().columns("activities", std::move(rows), fmt::format("Adapter {} has no disks.", id));
}

// One call fills a fixed structure for the whole adapter, so there is no list to page through and
// no filter by the disk list.
Document mbr(const Args& args) {
  const QX_U8 id = args.adapter();
  HD_MBR_Info m;
  std::memset(&m, 0, sizeof m);
  check(QX_PD_GetMBRInfo(id, &m), fmt::format("reading the boot records of adapter {}", id));
  std::vector<Row> rows;
  // HDCount is the adapter's figure and is capped at QX_MBR_MAX_HD, the limit for the arrays.
  // HDIDs and hasMBR run in parallel: entry i of both belongs to the same disk.
  for (size_t i = 0; i < m.HDCount && i < QX_MBR_MAX_HD; ++i)
    rows.push_back(
        {"", {number("disk", "Disk", m.HDIDs[i]), flag("has_mbr", "Boot record", m.hasMBR[i] != 0)}});
  return Document().columns("mbr", std::move(rows), fmt::format("Adapter {} reports no disks.", id));
}

// Two steps: ask for the number of records, then read that many into a buffer of that size. The
// limit is tested between them, before memory is taken.
Document rct(const Args& args) {
  const QX_U8 id = args.adapter();
  const QX_U16 disk = diskOf(args, id);
  const std::string doing = fmt::format("reading the RCT list of disk {} of adapter {}", disk, id);
  QX_U32 count = 0;
  check(QX_PD_RCT_GetCount(id, disk, &count), doing);
  if (count > kMostRctRecords) {
    // The count call succeeded, so there is no failing status for check to turn into an error; the
    // failure is put together by hand and marked as coming from the adapter.
    Failure f;
    f.code = ExitCode::Status;
    f.source = Source::Adapter;
    f.message = fmt::format("{}: the adapter counts {} records, more than qxcli reads ({})", doing, count,
                            kMostRctRecords);
    throw Error(std::move(f));
  }
  // The elements start out zeroed, so a record the adapter leaves unfilled shows zeros and not
  // stray memory.
  std::vector<RCT_Record> records(count);
  // For an empty list the second call is skipped, since data() of an empty vector may be null; the
  // table then prints its "no RCT records" text.
  if (count) check(QX_PD_GetRCT(id, disk, records.data(), count), doing);
  std::vector<Row> rows;
  for (const RCT_Record& r : records)
    rows.push_back({"",
                    {number("lba", "LBA", static_cast<int64_t>(u64Of(r.lba))),
                     number("sectors", "Sectors", r.sec), hex("flag", "Flag", r.flag, 2)}});
  return Document().columns("rct", std::move(rows), fmt::format("Disk {} has no RCT records.", disk));
}

// Each record becomes a row as it comes: this command takes no --all and does not compare with the
// disk list.
Document freeSpace(const Args& args) {
  const QX_U8 id = args.adapter();
  std::vector<Row> rows;
  for (const HD_FreeSpaceInfo& f : listAll<HD_FreeSpaceInfo>(
           id, QX_PD_GetFreeSpaceInfo, fmt::format("reading the free space of adapter {}", id),
           blankWith<HD_FreeSpaceInfo>(offsetof(HD_FreeSpaceInfo, ID), QX_U16{0x00FF})))
    rows.push_back(
        {"",
         {number("disk", "Disk", f.ID), number("sector_size", "Sector", f.BlockSize),
          size("free_kib", "Largest free", u64Of(f.Size)), flag("fixed", "Fixed", f.isFixed != 0)}});
  return Document().columns("free_space", std::move(rows), fmt::format("Adapter {} has no free space.", id));
}

Document expanders(const Args& args) {
  const QX_U8 id = args.adapter();
  std::vector<Row> rows;
  for (const Exp_Info& e :
       listAll<Exp_Info>(id, QX_PD_GetExpanderInfo, fmt::format("listing the expanders of adapter {}", id))) {
    // 0xFF is turned into 0xFFFF below so that optionalId, which takes a single value for "none",
    // covers both, the same two values that detailRow leaves out.
    const uint16_t enclosure = e.Link.Self.EnclosureID;
    rows.push_back(
        {fmt::format("Expander {}", e.Link.Self.DevID),
         {number("id", "ID", e.Link.Self.DevID), text("vendor", "Vendor", textOf(e.VendorID)),
          text("product", "Product", textOf(e.ProductID)), text("revision", "Revision", textOf(e.ProductRev)),
          number("phys", "PHYs", e.PhyCount), sasAddress(e.Link.Self), attachmentField(e.Link),
          idList("parent_phys", "Parent PHYs", phyList(e.Link.Parent)),
          optionalId("enclosure", "Enclosure", enclosure == 0xFF ? 0xFFFF : enclosure, 0xFFFF),
          flag("route_table_configurable", "Route table configurable", e.RouteTableConfigurable != 0),
          flag("configuring", "Configuring", e.Configuring != 0),
          number("change_count", "Change count", e.ExpChangeCount),
          number("max_route_indexes", "Route indexes", e.MaxRouteIndexes),
          text("component_vendor", "Component vendor", textOf(e.ComponentVendorID)),
          hex("component_id", "Component ID", e.ComponentID, 4),
          number("component_revision", "Component revision", e.ComponentRevisionID)}});
  }
  return Document().records("expanders", std::move(rows), fmt::format("Adapter {} has no expanders.", id));
}

// An empty result means the adapter answered and listed none. A failed call raises an Error in
// listAll, so it is not mistaken for an adapter without port multipliers.
Document portMultipliers(const Args& args) {
  const QX_U8 id = args.adapter();
  std::vector<Row> rows;
  for (const PM_Info& p :
       listAll<PM_Info>(id, QX_PD_GetPMInfo, fmt::format("listing the port multipliers of adapter {}", id)))
    rows.push_back({fmt::format("Port multiplier {}", p.Link.Self.DevID),
                    {number("id", "ID", p.Link.Self.DevID), attachmentField(p.Link),
                     hex("vendor_id", "Vendor ID", p.VendorId, 4),
                     hex("device_id", "Device ID", p.DeviceId, 4), number("ports", "Ports", p.NumberOfPorts),
                     number("product_revision", "Product revision", p.ProductRevision),
                     number("pm_revision", "Standard revision", p.PMSpecRevision)}});
  return Document().records("port_multipliers", std::move(rows),
                            fmt::format("Adapter {} has no port multipliers.", id));
}

const OptionEntry kId{"ID", "Adapter ID", Value::Adapter};
// Belongs to the commands that build a ListedDisks, which reads it through args.all(). Offering it
// on another command would have no effect there.
const OptionEntry kAll{"--all", "Also hidden and enclosure-service devices, as the adapter lists them",
                       Value::Flag};

}  // namespace
}  // namespace pd_commands

// Ties command words to the handlers above, and the handlers rely on what is declared here. rct
// calls diskOf without looking for --disk because the option is required; show has to test
// args.has first because there it may be left out.
std::vector<CommandEntry> pdCommands() {
  using namespace pd_commands;
  return {
      {{"pd", "list"}, "List the disks of an adapter", {kId}, list},
      {{"pd", "show"},
       "Show every field of one disk, or of all",
       {kId,
        {.name = "--disk",
         .help = "Disk ID, or serial:SERIAL",
         .value = Value::Disk,
         .byDefault = "every disk"}},
       show},
      {{"pd", "config"}, "Show each disk's settings", {kId, kAll}, config},
      {{"pd", "smart-status"}, "Show each disk's SMART threshold flag", {kId, kAll}, smartStatus},
      {{"pd", "raid-status"}, "Show each disk's RAID role", {kId, kAll}, raidStatus},
      {{"pd", "bga"}, "Show each disk's background activity", {kId, kAll}, bga},
      {{"pd", "mbr"}, "Show which disks carry a master boot record", {kId}, mbr},
      {{"pd", "rct"},
       "List the RCT records of a disk",
       {kId, {.name = "--disk", .help = "Disk ID, or serial:SERIAL", .value = Value::Disk, .required = true}},
       rct},
      {{"pd", "freespace"}, "Show each disk's largest free extent", {kId}, freeSpace},
      {{"expander", "list"}, "List the SAS expanders of an adapter", {kId}, expanders},
      {{"pm", "list"}, "List the SATA port multipliers of an adapter", {kId}, portMultipliers},
  };
}

}  // namespace qxcli
