// Physical disks and the topology: pd list|show|config|smart-status|
// raid-status|bga|mbr|rct|freespace, expander list, pm list.
#include <cstring>

#include <fmt/format.h>
#include <qxapi/pd.h>

#include "storage_output.h"

namespace qxcli {
namespace {

constexpr uint16_t kNoDg = 0xFFFF;
constexpr uint64_t kMostRctRecords = 1u << 20;  // 16 MiB of records

template <size_t N>
std::string textOf(const QX_U8 (&field)[N]) {
  uint8_t copy[N];
  std::memcpy(copy, field, N);
  return fixedText(copy, N);
}

std::vector<uint64_t> phyList(const Link_Endpoint& e) {
  std::vector<uint64_t> phys;
  for (size_t i = 0; i < e.PhyCnt && i < sizeof e.PhyID; ++i) phys.push_back(e.PhyID[i]);
  return phys;
}

std::string attachment(const Link_Entity& link) {
  return attachmentText(link.Parent.DevID, link.Parent.DevType, link.Parent.PhyID[0]);
}

Field sasAddress(const Link_Endpoint& e) {
  uint8_t sas[8];
  std::memcpy(sas, e.SAS_Address, sizeof sas);
  return address("sas_address", "SAS address", sas, sizeof sas);
}

// The disk list: the extended list first, the basic one when that fails.
std::vector<HD_Info> disks(QX_U8 id) {
  const std::string doing = fmt::format("listing the disks of adapter {}", id);
  try {
    return listAll<HD_Info>(id, QX_PD_GetHDInfo_Ext, doing);
  } catch (const Error&) {
    return listAll<HD_Info>(id, QX_PD_GetHDInfo, doing);
  }
}

HD_Info diskById(QX_U8 id, QX_U16 disk) {
  HD_Info d;
  std::memset(&d, 0, sizeof d);
  bool found = false;
  QX_U8 status = byId(id, QX_PD_GetHDInfo_Ext, disk, &d, sizeof d, found);
  if (status != 0) status = byId(id, QX_PD_GetHDInfo, disk, &d, sizeof d, found);
  const std::string doing = fmt::format("reading disk {} of adapter {}", disk, id);
  check(status, doing);
  if (!found) {
    Failure f;
    f.code = ExitCode::Status;
    f.source = Source::Adapter;
    f.message = fmt::format("{}: the adapter lists no such disk", doing);
    throw Error(std::move(f));
  }
  return d;
}

Row listRow(const HD_Info& d) {
  return {fmt::format("Disk {}", d.Link.Self.DevID),
          {number("id", "ID", d.Link.Self.DevID),
           state("type", "Type", d.Link.Self.DevType, devTypeWord(d.Link.Self.DevType)),
           text("model", "Model", textOf(d.Model)), text("serial", "Serial", textOf(d.SerialNo)),
           size("size_kib", "Size", u64Of(d.Size)), number("sector_size", "Sector", d.BlockSize),
           flag("ssd", "SSD", d.HD_SSD_Type != 0), text("attached", "Attached", attachment(d.Link))}};
}

Row detailRow(const HD_Info& d) {
  uint8_t wwn[8];
  std::memcpy(wwn, d.WWN, sizeof wwn);
  const uint16_t enclosure = d.Link.Self.EnclosureID;
  return {fmt::format("Disk {}", d.Link.Self.DevID),
          {number("id", "ID", d.Link.Self.DevID),
           state("type", "Type", d.Link.Self.DevType, devTypeWord(d.Link.Self.DevType)),
           text("model", "Model", textOf(d.Model)),
           text("serial", "Serial", textOf(d.SerialNo)),
           text("firmware", "Firmware", textOf(d.FWVersion)),
           size("size_kib", "Size", u64Of(d.Size)),
           number("sector_size", "Sector size", d.BlockSize),
           flag("ssd", "SSD", d.HD_SSD_Type != 0),
           number("rotation_rate", "Rotation rate", d.Media_Rotation_Rate),
           address("wwn", "WWN", wwn, sizeof wwn),
           text("attached", "Attached", attachment(d.Link)),
           state("parent_type", "Parent type", d.Link.Parent.DevType, devTypeWord(d.Link.Parent.DevType)),
           optionalId("parent_id", "Parent ID", d.Link.Parent.DevID, 0xFFFF),
           idList("parent_phys", "Parent PHYs", phyList(d.Link.Parent)),
           sasAddress(d.Link.Self),
           optionalId("enclosure", "Enclosure", enclosure == 0xFF ? 0xFFFF : enclosure, 0xFFFF),
           number("element_index", "Enclosure element", d.ElementIdx),
           hex("ses_device_type", "SES element type", d.SesDeviceType, 2),
           hex("hd_type", "Disk type bits", d.HDType, 2),
           hex("connection_type", "Connection bits", d.ConnectionType, 2),
           number("device_type", "SCSI device type", d.DeviceType),
           hex("feature_support", "Features", d.FeatureSupport, 8),
           number("init_status", "Initialisation status", d.InitStatus),
           text("udma", "UDMA mode", fmt::format("{} (supported {})", d.CurrentUDMAMode, d.UDMAMode)),
           flag("locate_led", "Locate LED", (d.LocateLEDStatus & 1) != 0, "on", "off")}};
}

Document list(const Args& args) {
  const QX_U8 id = args.adapter();
  std::vector<Row> rows;
  for (const HD_Info& d : disks(id)) rows.push_back(listRow(d));
  return Document().columns("disks", std::move(rows), fmt::format("Adapter {} has no disks.", id));
}

Document show(const Args& args) {
  const QX_U8 id = args.adapter();
  if (args.has("--disk"))
    return Document().record("disk", detailRow(diskById(id, static_cast<QX_U16>(args.number("--disk")))));
  std::vector<Row> rows;
  for (const HD_Info& d : disks(id)) rows.push_back(detailRow(d));
  return Document().records("disks", std::move(rows), fmt::format("Adapter {} has no disks.", id));
}

Document config(const Args& args) {
  const QX_U8 id = args.adapter();
  std::vector<Row> rows;
  for (const HD_CONFIG& c :
       listAll<HD_CONFIG>(id, QX_PD_GetConfig, fmt::format("reading the disk settings of adapter {}", id)))
    rows.push_back(
        {"",
         {number("disk", "Disk", c.HDID), flag("write_cache", "Write cache", c.WriteCacheOn, "on", "off"),
          flag("smart", "SMART", c.SMARTOn, "on", "off"), flag("online", "Online", c.Online),
          number("drive_speed", "Speed", c.DriveSpeed), hex("crypto", "Crypto", c.crypto, 2),
          percent("aes_percent", "AES", c.AESPercentage)}});
  return Document().columns("configs", std::move(rows), fmt::format("Adapter {} has no disks.", id));
}

Document smartStatus(const Args& args) {
  const QX_U8 id = args.adapter();
  std::vector<Row> rows;
  for (const HD_SMART_STATUS& s : listAll<HD_SMART_STATUS>(
           id, QX_PD_GetSmartStatus, fmt::format("reading the SMART flags of adapter {}", id),
           blankWith<HD_SMART_STATUS>(offsetof(HD_SMART_STATUS, HDID), QX_U16{0x00FF})))
    rows.push_back({"",
                    {number("disk", "Disk", s.HDID), flag("threshold_exceeded", "SMART threshold",
                                                          s.SmartThresholdExceeded != 0, "exceeded", "ok")}});
  return Document().columns("smart", std::move(rows), fmt::format("Adapter {} has no disks.", id));
}

Document raidStatus(const Args& args) {
  const QX_U8 id = args.adapter();
  std::vector<Row> rows;
  for (const HD_RAID_STATUS& r : listAll<HD_RAID_STATUS>(
           id, QX_PD_GetHDRaidStatus, fmt::format("reading the disk roles of adapter {}", id),
           blankWith<HD_RAID_STATUS>(offsetof(HD_RAID_STATUS, HDID), QX_U16{0xFFFF}))) {
    const uint8_t role = r.Status & static_cast<uint8_t>(~QX_HD_ROLE_CRYPTO_MISMATCH);
    rows.push_back(
        {"",
         {number("disk", "Disk", r.HDID), state("role", "Role", role, roleWord(role)),
          optionalId("dg", "DG", r.DGID, kNoDg),
          flag("crypto_mismatch", "Crypto mismatch", (r.Status & QX_HD_ROLE_CRYPTO_MISMATCH) != 0)}});
  }
  return Document().columns("roles", std::move(rows), fmt::format("Adapter {} has no disks.", id));
}

Document bga(const Args& args) {
  const QX_U8 id = args.adapter();
  std::vector<Row> rows;
  for (const HD_BGA_STATUS& b : listAll<HD_BGA_STATUS>(
           id, QX_PD_GetBGAStatus, fmt::format("reading the disk activities of adapter {}", id),
           blankWith<HD_BGA_STATUS>(offsetof(HD_BGA_STATUS, Status), QX_U8{0xFF})))
    rows.push_back(
        {"",
         {number("disk", "Disk", b.HDID), state("activity", "Activity", b.Bga, activityWord(b.Bga)),
          percent("progress_percent", "Progress", b.Percentage),
          state("state", "State", b.BgaStatus, activityStateWord(b.BgaStatus))}});
  return Document().columns("activities", std::move(rows), fmt::format("Adapter {} has no disks.", id));
}

Document mbr(const Args& args) {
  const QX_U8 id = args.adapter();
  HD_MBR_Info m;
  std::memset(&m, 0, sizeof m);
  check(QX_PD_GetMBRInfo(id, &m), fmt::format("reading the boot records of adapter {}", id));
  std::vector<Row> rows;
  for (size_t i = 0; i < m.HDCount && i < QX_MBR_MAX_HD; ++i)
    rows.push_back(
        {"", {number("disk", "Disk", m.HDIDs[i]), flag("has_mbr", "Boot record", m.hasMBR[i] != 0)}});
  return Document().columns("mbr", std::move(rows), fmt::format("Adapter {} reports no disks.", id));
}

Document rct(const Args& args) {
  const QX_U8 id = args.adapter();
  const auto disk = static_cast<QX_U16>(args.number("--disk"));
  const std::string doing = fmt::format("reading the RCT list of disk {} of adapter {}", disk, id);
  QX_U32 count = 0;
  check(QX_PD_RCT_GetCount(id, disk, &count), doing);
  if (count > kMostRctRecords) {
    Failure f;
    f.code = ExitCode::Status;
    f.source = Source::Adapter;
    f.message = fmt::format("{}: the adapter counts {} records, more than qxcli reads ({})", doing, count,
                            kMostRctRecords);
    throw Error(std::move(f));
  }
  std::vector<RCT_Record> records(count);
  if (count) check(QX_PD_GetRCT(id, disk, records.data(), count), doing);
  std::vector<Row> rows;
  for (const RCT_Record& r : records)
    rows.push_back({"",
                    {number("lba", "LBA", static_cast<int64_t>(u64Of(r.lba))),
                     number("sectors", "Sectors", r.sec), hex("flag", "Flag", r.flag, 2)}});
  return Document().columns("rct", std::move(rows), fmt::format("Disk {} has no RCT records.", disk));
}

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
    const uint16_t enclosure = e.Link.Self.EnclosureID;
    rows.push_back(
        {fmt::format("Expander {}", e.Link.Self.DevID),
         {number("id", "ID", e.Link.Self.DevID), text("vendor", "Vendor", textOf(e.VendorID)),
          text("product", "Product", textOf(e.ProductID)), text("revision", "Revision", textOf(e.ProductRev)),
          number("phys", "PHYs", e.PhyCount), sasAddress(e.Link.Self),
          text("attached", "Attached", attachment(e.Link)),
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

Document portMultipliers(const Args& args) {
  const QX_U8 id = args.adapter();
  std::vector<Row> rows;
  for (const PM_Info& p :
       listAll<PM_Info>(id, QX_PD_GetPMInfo, fmt::format("listing the port multipliers of adapter {}", id)))
    rows.push_back({fmt::format("Port multiplier {}", p.Link.Self.DevID),
                    {number("id", "ID", p.Link.Self.DevID), text("attached", "Attached", attachment(p.Link)),
                     hex("vendor_id", "Vendor ID", p.VendorId, 4),
                     hex("device_id", "Device ID", p.DeviceId, 4), number("ports", "Ports", p.NumberOfPorts),
                     number("product_revision", "Product revision", p.ProductRevision),
                     number("pm_revision", "Standard revision", p.PMSpecRevision)}});
  return Document().records("port_multipliers", std::move(rows),
                            fmt::format("Adapter {} has no port multipliers.", id));
}

const OptionEntry kId{"ID", "Adapter ID", Value::Adapter};

}  // namespace

std::vector<CommandEntry> pdCommands() {
  return {
      {{"pd", "list"}, "List the disks of an adapter", {kId}, list},
      {{"pd", "show"},
       "Show every field of one disk, or of all",
       {kId, {"--disk", "Disk ID (default: every disk)", Value::Number, 0xFFFF}},
       show},
      {{"pd", "config"}, "Show each disk's settings", {kId}, config},
      {{"pd", "smart-status"}, "Show each disk's SMART threshold flag", {kId}, smartStatus},
      {{"pd", "raid-status"}, "Show each disk's RAID role", {kId}, raidStatus},
      {{"pd", "bga"}, "Show each disk's background activity", {kId}, bga},
      {{"pd", "mbr"}, "Show which disks carry a master boot record", {kId}, mbr},
      {{"pd", "rct"},
       "List the RCT records of a disk",
       {kId, {"--disk", "Disk ID", Value::Number, 0xFFFF, true}},
       rct},
      {{"pd", "freespace"}, "Show each disk's largest free extent", {kId}, freeSpace},
      {{"expander", "list"}, "List the SAS expanders of an adapter", {kId}, expanders},
      {{"pm", "list"}, "List the SATA port multipliers of an adapter", {kId}, portMultipliers},
  };
}

}  // namespace qxcli
