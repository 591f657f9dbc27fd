// The adapter family: list, show, config get|set, mute, sensor, register read|write.
#include <algorithm>
#include <cstddef>
#include <cstring>

#include <fmt/format.h>
#include <qxapi/adapter.h>
#include <qxapi/status.h>

#include "command.h"
#include "storage_output.h"

namespace qxcli {

// Zeroes the record and passes the status to check before returning, so callers do not work on
// stale stack bytes. show builds its rows from the result, and configSet takes the adapter's port
// count from it. The library call also wants a place for a record count, which is not needed when
// one adapter is named.
Adapter_Info infoOf(QX_U8 id) {
  Adapter_Info info;
  std::memset(&info, 0, sizeof info);
  QX_U8 count = 0;
  check(QX_Adapter_GetInfo(id, &count, &info), fmt::format("reading the information of adapter {}", id));
  return info;
}

namespace adapter_commands {
namespace {

// The two version records hold four parts under different member names, so each has its own
// overload and the rows call versionText without regard to the record type. The parts are joined
// in decimal without padding: 2, 3, 0 and 1017 give "2.3.0.1017".
std::string versionText(const Version_Info& v) {
  return fmt::format("{}.{}.{}.{}", v.VerMajor, v.VerMinor, v.VerOEM, v.VerBuild);
}
std::string versionText(const Version_Info_CIM& v) {
  return fmt::format("{}.{}.{}.{}", v.MajorVersion, v.MinorVersion, v.RevisionNumber, v.BuildNumber);
}

// Ties one feature bit to the word printed for it. The same mask can occur in both feature words,
// so bit has a meaning only together with second.
struct Capability {
  // A mask, not a bit number: capabilities() ANDs it directly with the chosen feature word.
  QX_U32 bit;
  bool second;  // a bit of AdvancedFeatures2
  const char* name;
};

// The row order is the output order. A new capability needs only a row here, but second must agree
// with the word the constant belongs to, or an unrelated bit is tested.
constexpr Capability kCapabilities[] = {
    {QX_ADV_EVENT_SENSE, false, "event-sense"},
    {QX_ADV_BBU, false, "bbu"},
    {QX_ADV_OWN_SETTINGS, false, "own-settings"},
    {QX_ADV_FLASH_ENGINE, false, "flash-engine"},
    {QX_ADV_ENCLOSURE_ELEMENT, false, "enclosure-element"},
    {QX_ADV_AES, false, "aes"},
    {QX_ADV_TIME_SYNC, false, "time-sync"},
    {QX_ADV_CACHE_POLICY, false, "cache-policy"},
    {QX_ADV_ADAPTER_SETTINGS, false, "adapter-settings"},
    {QX_ADV_PD_CONFIG, false, "pd-config"},
    {QX_ADV_ENCLOSURE, false, "enclosure"},
    {QX_ADV_AES_PORT, false, "aes-port"},
    {QX_ADV_TANDREL_ENTRY, false, "tandrel-entry"},
    {QX_ADV_SPARE, false, "spare"},
    {QX_ADV_ATA_PASSTHROUGH, false, "ata-passthrough"},
    {QX_ADV_TANDREL_SEGMENT, false, "tandrel-segment"},
    {QX_ADV_REGISTER, false, "register"},
    {QX_ADV_OEM_DATA, false, "oem-data"},
    {QX_ADV_FLASH_PREDATA, false, "flash-predata"},
    {QX_ADV2_PACKAGE_VD, true, "package-vd"},
    {QX_ADV2_SCSI_PASSTHROUGH, true, "scsi-passthrough"},
};

// Picks the feature word for each table row and keeps the names whose bit is set. A set bit
// without a row is left out here; it can still be seen in the two raw hex words that detailRow
// adds for JSON.
std::vector<std::string> capabilities(const Adapter_Info& info) {
  std::vector<std::string> names;
  for (const Capability& c : kCapabilities)
    if (((c.second ? info.AdvancedFeatures2 : info.AdvancedFeatures) & c.bit) != 0)
      names.emplace_back(c.name);
  return names;
}

// One line of the adapter list. Values that belong together are joined for the table and kept
// apart for JSON, hence the tableOnly and jsonOnly pairs: vendor 0x12 and device 0x3400 show as
// "0012:3400", bus 3 and slot 0 as "03:00". A change to one side of a pair usually needs the same
// change to the other.
Row summaryRow(QX_U8 id, const Adapter_Info& info) {
  return {
      fmt::format("Adapter {}", id),
      {number("id", "ID", id), text("model", "Model", fixedText(info.ModelNumber, sizeof info.ModelNumber)),
       text("serial", "Serial", fixedText(info.SerialNo, sizeof info.SerialNo)),
       jsonOnly(hex("pci_vendor_id", "PCI vendor", info.VenID, 4)),
       jsonOnly(hex("pci_device_id", "PCI device", info.DevID, 4)),
       tableOnly(text("pci_id", "PCI ID", fmt::format("{:04x}:{:04x}", info.VenID, info.DevID))),
       text("firmware_version", "Firmware", versionText(info.FirmwareVersion)),
       number("ports", "Ports", info.PortCount),
       jsonOnly(number("pci_bus", "PCI bus", info.SystemIOBusNumber)),
       jsonOnly(number("pci_slot", "PCI slot", info.SlotNumber)),
       tableOnly(text("location", "Bus:Slot",
                      fmt::format("{:02x}:{:02x}", info.SystemIOBusNumber, info.SlotNumber)))}};
}

// Builds the full record that show prints. The values needing more than one step (port addresses,
// image health, the PCIe line) are prepared first, and the long initializer at the end then fixes
// the order of the fields.
Row detailRow(QX_U8 id, const Adapter_Info& info) {
  std::vector<std::string> ports;
  // The fixed 16 bounds the index into PortSasAddress whatever port count the adapter reports; a
  // count of 20 would still give sixteen addresses.
  for (size_t p = 0; p < info.PortCount && p < 16; ++p) {
    uint8_t sas[8];
    std::memcpy(sas, info.PortSasAddress[p], sizeof sas);
    // Only the formatted text of address() is wanted. Its key and label stay empty because words()
    // puts the finished list under its own key.
    ports.push_back(address("", "", sas, sizeof sas).text);
  }
  uint8_t wwn[8];
  std::memcpy(wwn, info.WWN, sizeof wwn);
  // The flash images' health flags, by image.
  const std::pair<const char*, uint8_t> images[] = {{"image", info.img_health},
                                                    {"autoload", info.autoload_img_health},
                                                    {"boot_loader", info.boot_loader_img_health},
                                                    {"firmware", info.firmware_img_health},
                                                    {"boot_rom", info.boot_rom_img_health},
                                                    {"hba_info", info.hba_info_img_health}};
  // Health goes out in two forms: JSON gets true or false for each image, the table one sentence.
  // If only boot_rom_img_health is 0, JSON has boot_rom false and the table reads "not healthy:
  // boot rom".
  nlohmann::ordered_json health = nlohmann::ordered_json::object();
  std::vector<std::string> unhealthy;
  for (const auto& [name, good] : images) {
    health[name] = good != 0;
    if (!good) {
      // Works on a copy, so the underscores are replaced for the table only and the JSON key stays
      // as it is in the array.
      std::string word = name;
      std::replace(word.begin(), word.end(), '_', ' ');
      unhealthy.push_back(word);
    }
  }
  const std::string healthText =
      unhealthy.empty() ? "all healthy" : fmt::format("not healthy: {}", fmt::join(unhealthy, ", "));
  // The table shows current and highest link values in one line; JSON gets the same four values as
  // separate fields below.
  const std::string pcie =
      fmt::format("{} x{} (at most {} x{})", pcieSpeedWord(info.CurrentSpeed), info.CurrentLinkWidth,
                  pcieSpeedWord(info.MaxSpeed), info.MaxLinkWidth);
  // The first string of a field is its JSON key and the second its table label, so renaming a key
  // changes the output for scripts. health is moved into the last field and must not be used after
  // that; healthText has to be built before.
  return {
      fmt::format("Adapter {}", id),
      {number("id", "ID", id),
       text("model", "Model", fixedText(info.ModelNumber, sizeof info.ModelNumber)),
       text("serial", "Serial", fixedText(info.SerialNo, sizeof info.SerialNo)),
       hex("pci_vendor_id", "PCI vendor", info.VenID, 4),
       hex("pci_device_id", "PCI device", info.DevID, 4),
       hex("pci_subsystem_vendor_id", "PCI subsystem vendor", info.SubVenID, 4),
       hex("pci_subsystem_id", "PCI subsystem", info.SubDevID, 4),
       hex("pci_revision", "PCI revision", info.RevisionID, 2),
       number("pci_bus", "PCI bus", info.SystemIOBusNumber),
       number("pci_slot", "PCI slot", info.SlotNumber),
       number("interrupt_level", "Interrupt", info.InterruptLevel),
       jsonOnly(state("pcie_speed", "PCIe speed", info.CurrentSpeed, pcieSpeedWord(info.CurrentSpeed))),
       jsonOnly(number("pcie_width", "PCIe width", info.CurrentLinkWidth)),
       jsonOnly(state("pcie_max_speed", "PCIe speed at most", info.MaxSpeed, pcieSpeedWord(info.MaxSpeed))),
       jsonOnly(number("pcie_max_width", "PCIe width at most", info.MaxLinkWidth)),
       tableOnly(text("pcie_link", "PCIe link", pcie)),
       text("driver_version", "Driver", versionText(info.DriverVersion)),
       text("firmware_version", "Firmware", versionText(info.FirmwareVersion)),
       text("bios_version", "BIOS", versionText(info.BIOSVersion)),
       text("boot_loader_version", "Boot loader", versionText(info.BootLoaderVersion)),
       number("ports", "Ports", info.PortCount),
       jsonOnly(number("port_support_type", "Port support type", info.PortSupportType)),
       words("port_sas_addresses", "Port SAS addresses", ports),
       address("wwn", "WWN", wwn, sizeof wwn),
       flag("alarm", "Alarm", info.AlarmSupport != 0, "fitted", "none"),
       flag("raid", "RAID", info.LogicalDriverMode != 0),
       jsonOnly(hex("logical_driver_mode", "RAID modes", info.LogicalDriverMode, 4)),
       words("raid_levels", "RAID levels", raidLevels(info.LogicalDriverMode)),
       words("capabilities", "Capabilities", capabilities(info)),
       jsonOnly(hex("features", "Features", info.Features, 2)),
       jsonOnly(hex("advanced_features", "Advanced features", info.AdvancedFeatures, 8)),
       jsonOnly(hex("advanced_features2", "Advanced features 2", info.AdvancedFeatures2, 8)),
       kibibytes("max_transfer_kib", "Largest transfer", info.MaxBufferSize),
       number("max_disks", "Disks at most", info.MaxHD_Ext),
       number("max_vds", "VDs at most", info.MaxLogicalDrive),
       number("max_disk_groups", "Disk groups at most", info.MaxDiskGroup),
       number("max_disks_per_vd", "Disks per VD at most", info.MaxPDPerVD),
       jsonOnly(hex("stripe_sizes", "Stripe sizes", info.StripeSizeSupported, 4)),
       {"image_health", "Flash images", std::move(health), healthText}}};
}

// Reads the records of all adapters in one call, where show makes one call for each adapter.
Document list(const Args&) {
  const QX_U8 count = QX_Adapter_GetCount();
  // Room for every possible adapter: a rescan between the two calls may add some.
  std::vector<Adapter_Info> infos(QX_NO_ADAPTER_ID);
  // Stays 0 when there is no adapter, because the information call is then skipped; the document
  // shows its "No adapters found." text instead of an error.
  QX_U8 filled = 0;
  if (count)
    check(QX_Adapter_GetInfo(QX_NO_ADAPTER_ID, &filled, infos.data()), "reading the adapters' information");
  std::vector<Row> rows;
  // The smaller of the two counts ends the loop: a count of 2 with 3 records filled gives rows for
  // 0 and 1. The index serves as the adapter ID, which relies on the records coming in ID order.
  for (QX_U8 id = 0; id < filled && id < count; ++id) rows.push_back(summaryRow(id, infos[id]));
  return Document().columns("adapters", std::move(rows), "No adapters found.");
}

// The shape of the result follows namesOneAdapter(), not the number of IDs: a single record under
// "adapter" or a list under "adapters". Scripts depend on that difference. The first branch uses
// ids.front(), so it needs at least one ID.
Document show(const Args& args) {
  const std::vector<QX_U8> ids = args.adapters();
  if (args.namesOneAdapter())
    return Document().record("adapter", detailRow(ids.front(), infoOf(ids.front())));
  std::vector<Row> rows;
  for (QX_U8 id : ids) rows.push_back(detailRow(id, infoOf(id)));
  return Document().records("adapters", std::move(rows), "No adapters found.");
}

// The configuration fields callers may change, by their place in the record.
struct ConfigField {
  const char* option;
  const char* key;
  const char* label;
  // Byte offset into Adapter_Config_V2. configRow and configSet read and write exactly one byte
  // there, so a member wider than a byte cannot be listed in this table.
  size_t offset;
  // Selects on/off handling instead of a number in three places: the option's value type, the
  // parsing in configSet and the display in configRow.
  bool boolean;
  bool hostKept;  // the host keeps it in the settings file for an adapter that does not keep its rates
};

// Takes the member by name and lets offsetof find its place, so the table follows the record's
// layout. The arguments fill ConfigField in declaration order.
#define QX_CONFIG_FIELD(option, key, label, field, boolean, hostKept) \
  ConfigField { option, key, label, offsetof(Adapter_Config_V2, field), boolean, hostKept }

// This one table drives the options of "config set", the bytes it writes and the rows both config
// commands show, so a setting added here appears in all of them. sgpio_enable is handled as a
// number despite its name.
const ConfigField kConfigFields[] = {
    QX_CONFIG_FIELD("--alarm", "alarm", "Alarm", AlarmOn, true, false),
    QX_CONFIG_FIELD("--auto-rebuild", "auto_rebuild", "Automatic rebuild", AutoRebuildOn, true, true),
    QX_CONFIG_FIELD("--bga-rate", "bga_rate", "Background activity rate", BGARate, false, true),
    QX_CONFIG_FIELD("--poll-smart", "poll_smart", "Poll SMART status", PollSMARTStatus, true, true),
    QX_CONFIG_FIELD("--media-patrol-rate", "media_patrol_rate", "Media patrol rate", MediaPatrolRate, false,
                    true),
    QX_CONFIG_FIELD("--copy-back", "copy_back", "Copy back", CopyBack, true, true),
    QX_CONFIG_FIELD("--sync-rate", "sync_rate", "Synchronisation rate", SyncRate, false, true),
    QX_CONFIG_FIELD("--init-rate", "init_rate", "Initialisation rate", InitRate, false, true),
    QX_CONFIG_FIELD("--rebuild-rate", "rebuild_rate", "Rebuild rate", RebuildRate, false, true),
    QX_CONFIG_FIELD("--migration-rate", "migration_rate", "Migration rate", MigrationRate, false, true),
    QX_CONFIG_FIELD("--copyback-rate", "copyback_rate", "Copy-back rate", CopybackRate, false, true),
    QX_CONFIG_FIELD("--interrupt-coalescing", "interrupt_coalescing", "Interrupt coalescing",
                    InterruptCoalescing, true, false),
    QX_CONFIG_FIELD("--module-consolidate", "module_consolidate", "Module consolidate", ModuleConsolidate,
                    true, false),
    QX_CONFIG_FIELD("--v-atapi-disable", "v_atapi_disable", "Virtual ATAPI device disabled", v_atapi_disable,
                    true, false),
    QX_CONFIG_FIELD("--sgpio-enable", "sgpio_enable", "SGPIO enable", sgpio_enable, false, false),
    QX_CONFIG_FIELD("--rawimg-update-disabled", "rawimg_update_disabled", "Raw image update disabled",
                    rawimg_update_disabled, true, false),
};
#undef QX_CONFIG_FIELD

constexpr const char* kPortPhyCtrl = "--port-phy-ctrl";
// The size in bytes of the record's port array, used as its number of ports. It bounds the port
// number in configSet and sizes the copy in configRow.
constexpr size_t kPorts = sizeof(Adapter_Config_V2::port_phy_ctrl);

// Used for display and as the first half of configSet's read-modify-write. Since that command
// writes the whole record back, a failed read must reach check before the record is used.
Adapter_Config_V2 readConfig(QX_U8 id) {
  Adapter_Config_V2 config;
  std::memset(&config, 0, sizeof config);
  QX_U8 count = 0;
  check(QX_Adapter_GetConfig(id, &count, &config),
        fmt::format("reading the configuration of adapter {}", id));
  return config;
}

// Shared by get and set, so both show a configuration in the same form. The table's fields come
// first; the port bytes, serial and model are added by hand because they are not single-byte
// settings.
Row configRow(QX_U8 id, const Adapter_Config_V2& config) {
  // Viewing the record as bytes is what lets one loop reach each listed member through its offset.
  const auto* raw = reinterpret_cast<const uint8_t*>(&config);
  Row row{fmt::format("Adapter {} configuration", id), {adapterField(id)}};
  for (const ConfigField& f : kConfigFields)
    row.fields.push_back(f.boolean ? flag(f.key, f.label, raw[f.offset] != 0, "on", "off")
                                   : number(f.key, f.label, raw[f.offset]));
  uint8_t ports[kPorts];
  std::memcpy(ports, config.port_phy_ctrl, sizeof ports);
  // Shows the bytes for all ports the record has room for, also where the adapter has fewer.
  row.fields.push_back(bytes("port_phy_ctrl", "Port PHY control", ports, sizeof ports));
  row.fields.push_back(text("serial", "Serial", fixedText(config.SerialNo, sizeof config.SerialNo)));
  row.fields.push_back(text("model", "Model", fixedText(config.ModelNumber, sizeof config.ModelNumber)));
  return row;
}

// Uses the same rule as show for choosing between one record and a list.
Document configGet(const Args& args) {
  const std::vector<QX_U8> ids = args.adapters();
  if (args.namesOneAdapter())
    return Document().record("config", configRow(ids.front(), readConfig(ids.front())));
  std::vector<Row> rows;
  for (QX_U8 id : ids) rows.push_back(configRow(id, readConfig(id)));
  return Document().records("configs", std::move(rows), "No adapters found.");
}

// Reads the configuration, overlays the named settings, checks them all, then writes once and
// reads back. The errors for a bad port or an empty request come before the write, so such a
// command leaves the adapter's configuration as it was.
Document configSet(const Args& args) {
  const QX_U8 id = args.adapter();
  bool changed = false;
  Adapter_Config_V2 config = readConfig(id);  // read-modify-write: fields not named keep their values
  auto* raw = reinterpret_cast<uint8_t*>(&config);
  // Asked once, since it decides for each host-kept setting in the loop which of the lists below
  // it joins.
  const bool ratesKept = ratesKeptOnHost(id);
  // Two parallel pairs: the keys go to JSON, the labels to the table text. Whatever adds to one of
  // a pair must add to the other.
  std::vector<std::string> kept, notKept, keptLabels,
      notKeptLabels;           // the settings changed, by where they stay
  bool hostKeptNamed = false;  // a setting named that the host keeps where it can use its file
  for (const ConfigField& f : kConfigFields) {
    // An option that was not given leaves its byte as it was read from the adapter.
    if (!args.has(f.option)) continue;
    raw[f.offset] = f.boolean ? static_cast<uint8_t>(args.boolean(f.option))
                              : static_cast<uint8_t>(args.number(f.option));
    changed = true;
    hostKeptNamed = hostKeptNamed || f.hostKept;
    (f.hostKept && ratesKept ? kept : notKept).emplace_back(f.key);
    (f.hostKept && ratesKept ? keptLabels : notKeptLabels).emplace_back(f.label);
  }
  // The port settings are parsed in full before any is applied, so a malformed one is reported
  // before the adapter is asked for its port count.
  std::vector<std::pair<uint64_t, QX_U8>> portSettings;
  for (const std::string& setting : args.texts(kPortPhyCtrl)) {
    // Splits at the first equals sign: "3=5" gives port 3 and value 5, "3" alone is refused, and
    // in "3=5=6" the text "5=6" goes to parseNumber as the value.
    const size_t eq = setting.find('=');
    if (eq == std::string::npos) usageError(fmt::format("{}: '{}' is not PORT=VALUE", kPortPhyCtrl, setting));
    // The limit kPorts - 1 keeps the port inside the record's array; the adapter's own port count
    // is a second limit, applied below.
    const uint64_t port =
        parseNumber(setting.substr(0, eq), kPorts - 1, fmt::format("{} port", kPortPhyCtrl));
    portSettings.emplace_back(port,
                              static_cast<QX_U8>(parseNumber(setting.substr(eq + 1), 0xFF, kPortPhyCtrl)));
  }
  if (!portSettings.empty()) {
    // The record has room for 8 ports; the adapter has its own number of them.
    const QX_U8 ports = infoOf(id).PortCount;
    // Applied in the order given, so a repeated port keeps its last value: 0=1 followed by 0=2
    // leaves 2.
    for (const auto& [port, value] : portSettings) {
      if (port >= ports)
        noSuchObject(fmt::format("{}: adapter {} has no port {} (ports 0 to {})", kPortPhyCtrl, id, port,
                                 ports == 0 ? 0 : ports - 1));
      config.port_phy_ctrl[port] = value;
      changed = true;
    }
    // Port control has no row in the table and counts as not kept on the host. It is added once,
    // however many ports were named.
    notKept.emplace_back("port_phy_ctrl");
    notKeptLabels.emplace_back("Port PHY control");
  }
  if (!changed)
    usageError("nothing to set: name at least one setting (see 'qxcli adapter config set --help')");
  // Writes the complete record, including the bytes no option touched; that is why it had to start
  // from readConfig.
  check(QX_Adapter_SetConfig(id, &config), fmt::format("writing the configuration of adapter {}", id));
  // Read again rather than shown from the local copy, so the row tells what the adapter reports
  // after the write.
  Row row = configRow(id, readConfig(id));
  // Each setting says where it is kept besides the adapter: the host's settings file, or nowhere.
  row.fields.push_back(jsonOnly(flag("kept_on_host", "Also kept on the host", notKept.empty())));
  Field keptField = words("kept_on_host_settings", "Also kept on the host", kept);
  // The reason is looked up only when a host-kept setting was named and could not be kept. For a
  // command that sets just --alarm it stays empty, as the settings file plays no part there.
  const std::string problem = hostKeptNamed && !ratesKept ? ratesFileProblem(id) : std::string();
  // Three outcomes: with --bga-rate kept, "Background activity rate (settings file)"; with --alarm
  // alone, "none of these"; with --bga-rate not kept and a problem reported, "no: " and that
  // problem. Only the table text is replaced here; JSON keeps the list of keys.
  keptField.text = !kept.empty()     ? fmt::format("{} (settings file)", fmt::join(keptLabels, ", "))
                   : problem.empty() ? "none of these"
                                     : "no: " + problem;
  row.fields.push_back(std::move(keptField));
  Field notKeptField = words("not_kept_on_host_settings", "Not kept on the host", notKept);
  notKeptField.text = notKept.empty() ? "none" : fmt::format("{}", fmt::join(notKeptLabels, ", "));
  row.fields.push_back(std::move(notKeptField));
  return Document().record("config", std::move(row));
}

Document mute(const Args& args) {
  const QX_U8 id = args.adapter();
  check(QX_AdapterMute(id), fmt::format("muting the alarm of adapter {}", id));
  return Document().record("mute", {"", {adapterField(id), text("alarm", "Alarm", "muted")}});
}

Document sensor(const Args& args) {
  const QX_U8 id = args.adapter();
  Adapter_Sensor_Data data;
  std::memset(&data, 0, sizeof data);
  const QX_U8 status = QX_Adapter_Get_SensorData(id, &data);
  // Handled ahead of the general check so that the message can say why the reading failed. Other
  // statuses go to check below.
  if (status == QX_STATUS_NOT_SUPPORTED) {
    Failure f = statusFailure(status, fmt::format("reading the temperature of adapter {}", id));
    f.message += " (the adapter has no temperature sensor)";
    throw Error(std::move(f));
  }
  check(status, fmt::format("reading the temperature of adapter {}", id));
  return Document().record(
      "sensor",
      {"", {adapterField(id), number("temperature_c", "Temperature", data.temperature1, "\u00B0C")}});
}

// Common to read and write, so both report a register in the same form. Address and value are
// padded to eight hex digits.
Row registerRow(QX_U8 id, QX_U8 type, QX_U32 address, const Adapter_Register_Value& value) {
  return {"",
          {adapterField(id), number("type", "Type", type), hex("address", "Address", address, 8),
           number("offset", "Offset", value.offset), number("size", "Size", value.size),
           hex("value", "Value", value.value, 8)}};
}

// The record starts at zero, and its offset and size are shown as they stand after the call.
Document registerRead(const Args& args) {
  const QX_U8 id = args.adapter();
  const auto type = static_cast<QX_U8>(args.number("--type"));
  const auto at = static_cast<QX_U32>(args.number("--address"));
  Adapter_Register_Value value;
  std::memset(&value, 0, sizeof value);
  check(QX_Adapter_Read_Register(id, type, at, &value),
        fmt::format("reading register {} 0x{:08x} of adapter {}", type, at, id));
  return Document().record("register", registerRow(id, type, at, value));
}

// The row is built from the record that was sent, after the call returns; the register is not read
// back.
Document registerWrite(const Args& args) {
  const QX_U8 id = args.adapter();
  const auto type = static_cast<QX_U8>(args.number("--type"));
  const auto at = static_cast<QX_U32>(args.number("--address"));
  Adapter_Register_Value value;
  std::memset(&value, 0, sizeof value);
  value.offset = static_cast<QX_U8>(args.number("--offset"));
  value.size = static_cast<QX_U8>(args.number("--size"));
  value.value = static_cast<QX_U32>(args.number("--value"));
  check(QX_Adapter_Write_Register(id, type, at, &value),
        fmt::format("writing register {} 0x{:08x} of adapter {}", type, at, id));
  return Document().record("register", registerRow(id, type, at, value));
}

// Built from kConfigFields so that the options offered and the ones configSet looks up cannot
// drift apart. The port option is added separately; configSet reads it with texts(), which allows
// one setting for each of several ports.
std::vector<OptionEntry> configSetOptions() {
  std::vector<OptionEntry> options{{"ID", "Adapter ID", Value::Adapter}};
  for (const ConfigField& f : kConfigFields)
    options.push_back({f.option, f.label, f.boolean ? Value::Switch : Value::Number});
  options.push_back({kPortPhyCtrl, "Control byte of one port, as PORT=VALUE", Value::Text, 0, false, true});
  return options;
}

const OptionEntry kId{"ID", "Adapter ID", Value::Adapter};
// For handlers that call args.adapters(); those that call args.adapter() take kId.
const OptionEntry kIdOrAll{"ID", "Adapter ID, or all (the default without --adapter)", Value::Adapters};
// The limits here and in kAddress match the casts in the register handlers: 0xFF fits QX_U8 and
// 0xFFFFFFFF fits QX_U32, so no bits are lost.
const OptionEntry kType{"--type", "Register type", Value::Number, 0xFF, true};
const OptionEntry kAddress{"--address", "Register address", Value::Number, 0xFFFFFFFF, true};

}  // namespace
}  // namespace adapter_commands

// The handlers have internal linkage, and this table is how they leave the file. Each entry joins
// the command words, the help text, the accepted options and the handler; an option a handler
// reads has to be listed in its entry.
std::vector<CommandEntry> adapterCommands() {
  using namespace adapter_commands;
  return {
      {{"adapter", "list"}, "List the adapters", {}, list},
      {{"adapter", "show"}, "Show the information of one adapter or of all", {kIdOrAll}, show},
      {{"adapter", "config", "get"},
       "Show the configuration of one adapter or of all",
       {kIdOrAll},
       configGet},
      {{"adapter", "config", "set"},
       "Change settings of an adapter's configuration",
       configSetOptions(),
       configSet},
      {{"adapter", "mute"}, "Silence the adapter's alarm", {kId}, mute},
      {{"adapter", "sensor"}, "Read the adapter's temperature sensor", {kId}, sensor},
      {{"adapter", "register", "read"}, "Read an adapter register", {kId, kType, kAddress}, registerRead},
      {{"adapter", "register", "write"},
       "Write an adapter register",
       {kId,
        kType,
        kAddress,
        {"--value", "Value to write", Value::Number, 0xFFFFFFFF, true},
        {.name = "--offset", .help = "Offset field of the register record", .byDefault = "0"},
        {.name = "--size", .help = "Size field of the register record", .byDefault = "0"}},
       registerWrite},
  };
}

}  // namespace qxcli
