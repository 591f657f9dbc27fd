// Virtual disks: vd list, vd show, vd status, vd config get|set.
#include <algorithm>
#include <cstring>
#include <map>
#include <optional>

#include <fmt/format.h>
#include <qxapi/status.h>
#include <qxapi/tandrel.h>
#include <qxapi/vd.h>

#include "storage_output.h"
#include "vd_watch.h"

namespace qxcli {
namespace vd_commands {
namespace {

// DGID value for a VD that belongs to no DG; optionalId gets it as the value that stands for none.
constexpr uint16_t kNoDg = 0xFFFF;
// configSet holds --name to this length, so a NUL is left after the name in the zeroed field.
constexpr size_t kNameBytes = sizeof(LD_Config::Name) - 1;  // the last byte is always NUL

// Taking the field as an array reference lets N be deduced, so the length passed on is that of the
// field itself; a pointer parameter would lose it.
template <size_t N>
std::string textOf(const QX_U8 (&field)[N]) {
  uint8_t copy[N];
  std::memcpy(copy, field, N);
  return fixedText(copy, N);
}

Field levelField(uint8_t mode) { return state("raid_level", "Level", mode, raidLevelWord(mode)); }
Field statusField(uint8_t status) { return state("status", "Status", status, vdStatusWord(status)); }

// Decides whether detailRow shows the parity disk count in the table or in JSON alone.
bool hasParity(uint8_t mode) { return mode == 0x05 || mode == 0x06 || mode == 0x50 || mode == 0x60; }
// These levels are a subset of those in hasParity, so a VD whose table shows sub-VDs shows its
// parity disks as well.
bool hasSubVds(uint8_t mode) { return mode == 0x50 || mode == 0x60; }

std::vector<LD_Info> vds(QX_U8 id) {
  return listAll<LD_Info>(id, QX_LD_GetInfo, fmt::format("listing the VDs of adapter {}", id));
}

// VD @vd's activity alone, asked by its ID; empty when the adapter gives none.
std::map<uint16_t, LD_STATUS> activityOf(QX_U8 id, QX_U16 vd) {
  std::map<uint16_t, LD_STATUS> out;
  LD_STATUS s;
  // Zeroed first, so that no field is indeterminate if the call fills in only part of the record.
  std::memset(&s, 0, sizeof s);
  bool found = false;
  // A record counts only if the call succeeded, found one and returned the ID asked for. The
  // result is a map of at most one entry so that detailRow can take it in place of the full one
  // from activities.
  if (byId(id, QX_LD_GetStatus, vd, &s, sizeof s, found) == 0 && found && s.LDID == vd) out[vd] = s;
  return out;
}

// Each VD's activity, from the status list; empty when the adapter refuses it.
std::map<uint16_t, LD_STATUS> activities(QX_U8 id) {
  std::map<uint16_t, LD_STATUS> out;
  // Activity is an extra here: a refused read must not cost list and show their other fields, so
  // the Error is dropped and its text can stay empty. listAll returns before the first insertion,
  // so a failure leaves the map empty, not half filled.
  try {
    for (const LD_STATUS& s : listAll<LD_STATUS>(id, QX_LD_GetStatus, "")) out[s.LDID] = s;
  } catch (const Error&) {
  }
  return out;
}

// The activity fields of VD @vd: table "rebuild 25 %", JSON the codes and the percentage.
void addActivity(std::vector<Field>& fields, const std::map<uint16_t, LD_STATUS>& all, uint16_t vd) {
  auto s = all.find(vd);
  // Both branches push the same three keys in the same order, so VDs with and without a record
  // line up in one table and JSON readers find the same keys, here with null values.
  if (s == all.end()) {
    fields.push_back({"activity", "Activity", nullptr, "-"});
    fields.push_back(jsonOnly({"progress_percent", "Progress", nullptr, "-"}));
    fields.push_back(jsonOnly({"activity_state", "Activity state", nullptr, "-"}));
    return;
  }
  const LD_STATUS& a = s->second;
  Field activity = state("activity", "Activity", a.Bga, activityWord(a.Bga));
  // Only the table text is replaced, by one that joins code, percentage and state; the JSON value
  // from state() stays. The two fields that follow are JSON only because this text already covers
  // them.
  activity.text = activityText(a.Bga, a.BgaPercentage, a.BgaState);
  fields.push_back(std::move(activity));
  fields.push_back(jsonOnly(percent("progress_percent", "Progress", a.BgaPercentage)));
  fields.push_back(
      jsonOnly(state("activity_state", "Activity state", a.BgaState, activityStateWord(a.BgaState))));
}

Row listRow(const LD_Info& v, const std::map<uint16_t, LD_STATUS>& all) {
  Row row{fmt::format("VD {}", v.ID),
          {number("id", "ID", v.ID), text("name", "Name", textOf(v.Name)), levelField(v.RaidMode),
           statusField(v.Status)}};
  addActivity(row.fields, all, v.ID);
  // The fields are put in a named vector type because elements of a plain braced list are const
  // and would be copied, not moved. The temporary lives until the loop ends.
  for (Field& f : std::vector<Field>{
           size("size_kib", "Size", u64Of(v.Size)), number("members", "Members", v.HDCount),
           size("stripe_kib", "Stripe", v.StripeBlockSize), optionalId("dg", "DG", v.DGID, kNoDg)})
    row.fields.push_back(std::move(f));
  return row;
}

Row detailRow(const LD_Info& v, const std::map<uint16_t, LD_STATUS>& all) {
  std::vector<uint64_t> blocks;
  // The second bound stops the loop at QX_LD_MAX_BLOCKS whatever HDCount says; the members field
  // still shows HDCount as reported.
  for (size_t i = 0; i < v.HDCount && i < QX_LD_MAX_BLOCKS; ++i) blocks.push_back(v.BlockIDs[i]);
  uint8_t guid[8];
  std::memcpy(guid, v.LD_GUID, sizeof guid);
  Row row{fmt::format("VD {}", v.ID),
          {number("id", "ID", v.ID), text("name", "Name", textOf(v.Name)), levelField(v.RaidMode),
           statusField(v.Status)}};
  addActivity(row.fields, all, v.ID);
  // Built ahead of the list so that each can go in as it is or wrapped in jsonOnly. Level 0x05
  // shows parity disks in the table and sub-VDs in JSON only, 0x50 shows both, and 0x00 neither.
  Field parity = number("parity_disks", "Parity disks", v.NumParityDisk);
  Field subVds = number("sub_vds", "Sub-VDs", v.SubLDCount);
  // The time value joins two halves: time_hi 1 and time_low 2 give 0x10002, or 65538. time_hi is
  // widened to uint32_t before the shift so that a large value is not shifted into the sign bit of
  // an int.
  for (Field& f : std::vector<Field>{
           size("size_kib", "Size", u64Of(v.Size)), size("stripe_kib", "Stripe", v.StripeBlockSize),
           number("sector_size", "Sector size", v.BlockSize, "bytes"),
           number("members", "Members", v.HDCount), idList("blocks", "Member blocks", blocks),
           hasParity(v.RaidMode) ? parity : jsonOnly(parity),
           hasSubVds(v.RaidMode) ? subVds : jsonOnly(subVds), hex("cache_mode", "Cache mode", v.CacheMode, 2),
           address("guid", "GUID", guid, sizeof guid), optionalId("dg", "DG", v.DGID, kNoDg),
           jsonOnly(
               number("time", "Time value", static_cast<int64_t>(uint32_t{v.time_hi} << 16 | v.time_low)))})
    row.fields.push_back(std::move(f));
  return row;
}

// Being noreturn, it lets configGet and configSet dereference their optional right after the test
// that calls it.
[[noreturn]] void noSuchVd(QX_U8 id, QX_U16 vd) {
  noSuchObject(fmt::format("adapter {} has no VD {}", id, vd));
}

Document list(const Args& args) {
  const QX_U8 id = args.adapter();
  const std::vector<LD_Info> all = vds(id);
  const std::map<uint16_t, LD_STATUS> states = activities(id);
  std::vector<QX_U16> ids;
  for (const LD_Info& v : all) ids.push_back(v.ID);
  // The result is paired with the VDs by index below, so the IDs must go in in the order of the VD
  // list and one field must come back for each.
  std::vector<Field> os = osFields(id, QX_OS_CHECK_VD, ids);
  std::vector<Row> rows;
  for (size_t i = 0; i < all.size(); ++i) {
    rows.push_back(listRow(all[i], states));
    rows.back().fields.push_back(std::move(os[i]));
  }
  return Document().columns("vds", std::move(rows), fmt::format("Adapter {} has no VDs.", id));
}

// The host device of each VD where the device maps know it ("/dev/sdb"); none when they do not.
std::map<uint16_t, std::string> hostDevices(QX_U8 id, const std::vector<uint16_t>& ids) {
  std::map<uint16_t, std::string> out;
  // With no IDs there is nothing to ask, and data() of an empty vector may be null.
  if (ids.empty()) return out;
  // The vector value-initializes its entries, so a magic that the call leaves alone reads as an
  // empty path and is skipped below.
  std::vector<Tandrel_HDD_Info> entries(ids.size());
  for (size_t i = 0; i < ids.size(); ++i) entries[i].ID = ids[i];
  // A failed lookup is no error for the command: the empty map makes hostDeviceField write a dash.
  if (QX_Tandrel_GetVDMagic(id, static_cast<QX_U16>(entries.size()), entries.data()) != QX_STATUS_SUCCESS)
    return out;
  for (size_t i = 0; i < entries.size(); ++i) {
    // strnlen keeps the read inside the array even if the text fills it without a NUL.
    const std::string path(entries[i].magic, strnlen(entries[i].magic, sizeof entries[i].magic));
    // Answers are matched by position: entry i belongs to ids[i], the ID written into it before
    // the call.
    if (!path.empty()) out[ids[i]] = path;
  }
  return out;
}

Field hostDeviceField(const std::map<uint16_t, std::string>& devices, uint16_t vd) {
  auto d = devices.find(vd);
  if (d == devices.end()) return {"host_device", "Host device", nullptr, "-"};
  return text("host_device", "Host device", d->second);
}

Document show(const Args& args) {
  const QX_U8 id = args.adapter();
  if (args.has("--vd")) {
    const auto vd = static_cast<QX_U16>(args.number("--vd"));
    LD_Info v;
    std::memset(&v, 0, sizeof v);
    const QX_U8 status = QX_LD_GetTargetLDInfo(id, vd, &v);
    // A failure alone does not tell a missing VD from one that cannot be read, so the VD list is
    // consulted. Only an ID absent from it is reported as no such VD; a listed one goes on to
    // check with the original status.
    if (status != 0) {
      const std::vector<LD_Info> all = vds(id);
      if (std::none_of(all.begin(), all.end(), [&](const LD_Info& l) { return l.ID == vd; }))
        noSuchVd(id, vd);
    }
    check(status, fmt::format("reading VD {} of adapter {}", vd, id));
    // One VD needs only its own status record, whereas the path for all VDs below reads the whole
    // list once and shares it between the rows.
    Row row = detailRow(v, activityOf(id, vd));
    row.fields.push_back(hostDeviceField(hostDevices(id, {vd}), vd));
    return Document().record("vd", std::move(row));
  }
  const std::vector<LD_Info> all = vds(id);
  const std::map<uint16_t, LD_STATUS> states = activities(id);
  std::vector<uint16_t> ids;
  for (const LD_Info& v : all) ids.push_back(v.ID);
  // One call covers all VDs; asking inside the loop would repeat it for each row.
  const std::map<uint16_t, std::string> devices = hostDevices(id, ids);
  std::vector<Row> rows;
  for (const LD_Info& v : all) {
    rows.push_back(detailRow(v, states));
    rows.back().fields.push_back(hostDeviceField(devices, v.ID));
  }
  return Document().records("vds", std::move(rows), fmt::format("Adapter {} has no VDs.", id));
}

Document status(const Args& args) {
  // The watch takes over before anything is read here, and its Document is the result of the
  // command.
  if (args.has("--watch")) return watchStatus(args);
  const QX_U8 id = args.adapter();
  std::vector<Row> rows;
  // Optional rather than a plain number, because 0 is a possible VD ID and must not be taken for
  // no filter.
  const std::optional<uint64_t> only =
      args.has("--vd") ? std::optional<uint64_t>(args.number("--vd")) : std::nullopt;
  for (const LD_STATUS& s :
       listAll<LD_STATUS>(id, QX_LD_GetStatus, fmt::format("reading the VD states of adapter {}", id))) {
    if (only && s.LDID != *only) continue;
    rows.push_back({"",
                    {number("vd", "VD", s.LDID), statusField(s.Status),
                     state("activity", "Activity", s.Bga, activityWord(s.Bga)),
                     percent("progress_percent", "Progress", s.BgaPercentage),
                     state("state", "State", s.BgaState, activityStateWord(s.BgaState)),
                     jsonOnly(number("activity_ext", "Extra", s.BgaExt))}});
  }
  // An empty result after filtering means the named VD is not in the status list. Without --vd it
  // is a valid answer, covered by the text for no VDs below.
  if (only && rows.empty()) noSuchVd(id, static_cast<QX_U16>(*only));
  return Document().columns("statuses", std::move(rows), fmt::format("Adapter {} has no VDs.", id));
}

Row configRow(const LD_Config& c) {
  return {fmt::format("VD {}", c.LDID),
          {number("vd", "VD", c.LDID), text("name", "Name", textOf(c.Name)),
           hex("cache_mode", "Cache mode", c.CacheMode, 2),
           flag("auto_rebuild", "Auto rebuild", c.AutoRebuildOn != 0, "on", "off"), statusField(c.Status),
           number("tandrel_water_mark", "Tandrel water mark", c.TandrelWaterMark),
           number("tandrel_rebuild_mode", "Tandrel rebuild mode", c.TandrelRebuildMode)}};
}

std::vector<LD_Config> configs(QX_U8 id) {
  return listAll<LD_Config>(id, QX_LD_GetConfig, fmt::format("reading the VD settings of adapter {}", id));
}

std::optional<LD_Config> configOf(QX_U8 id, QX_U16 vd) {
  // Reads the settings of all VDs and picks one, at the cost of a full listing. A failed read
  // leaves by an Error, so nullopt means that the VD is not in the list.
  for (const LD_Config& c : configs(id))
    if (c.LDID == vd) return c;
  return std::nullopt;
}

Document configGet(const Args& args) {
  const QX_U8 id = args.adapter();
  if (args.has("--vd")) {
    const auto vd = static_cast<QX_U16>(args.number("--vd"));
    const std::optional<LD_Config> c = configOf(id, vd);
    if (!c) noSuchVd(id, vd);
    return Document().record("config", configRow(*c));
  }
  std::vector<Row> rows;
  for (const LD_Config& c : configs(id)) rows.push_back(configRow(c));
  return Document().columns("configs", std::move(rows), fmt::format("Adapter {} has no VDs.", id));
}

Document configSet(const Args& args) {
  const QX_U8 id = args.adapter();
  const auto vd = static_cast<QX_U16>(args.number("--vd"));
  // Both usage checks come before the adapter is read. The limit counts bytes, not letters: with
  // 15 bytes allowed, eight two-byte UTF-8 letters make 16 and are refused. The memcpy below
  // relies on this bound.
  if (args.has("--name") && args.text("--name").size() > kNameBytes)
    usageError(fmt::format("--name: '{}' is longer than {} bytes", args.text("--name"), kNameBytes));
  if (!args.has("--name") && !args.has("--cache-mode") && !args.has("--auto-rebuild") &&
      !args.has("--tandrel-water-mark") && !args.has("--tandrel-rebuild-mode"))
    usageError("nothing to set: name at least one setting (see 'qxcli vd config set --help')");
  std::optional<LD_Config> found = configOf(id, vd);  // read-modify-write: the rest stays as it is
  if (!found) noSuchVd(id, vd);
  LD_Config c = *found;
  if (args.has("--name")) {
    const std::string name = args.text("--name");
    // Cleared first, since the copy brings no NUL and would leave the tail of a longer old name:
    // "db" over "archive" would read "dbchive".
    std::memset(c.Name, 0, sizeof c.Name);
    std::memcpy(c.Name, name.data(), name.size());
  }
  // The casts of the numeric settings lose nothing, as their options are declared with a maximum
  // of 0xFF.
  if (args.has("--cache-mode")) c.CacheMode = static_cast<QX_U8>(args.number("--cache-mode"));
  if (args.has("--auto-rebuild")) c.AutoRebuildOn = args.boolean("--auto-rebuild") ? 1 : 0;
  if (args.has("--tandrel-water-mark"))
    c.TandrelWaterMark = static_cast<QX_U8>(args.number("--tandrel-water-mark"));
  if (args.has("--tandrel-rebuild-mode"))
    c.TandrelRebuildMode = static_cast<QX_U8>(args.number("--tandrel-rebuild-mode"));
  // The whole record is written, including the settings that were not named, with the values read
  // just before.
  check(QX_LD_SetConfig(id, vd, &c), fmt::format("writing the settings of VD {} of adapter {}", vd, id));
  // Read again so that the output shows what the adapter now holds, not what was sent. The VD may
  // be gone by then, hence the second test.
  found = configOf(id, vd);
  if (!found) noSuchVd(id, vd);
  return Document().record("config", configRow(*found));
}

const OptionEntry kId{"ID", "Adapter ID", Value::Adapter};
// The maximum of 0xFFFF lets the handlers cast the number to QX_U16 without loss.
const OptionEntry kVdOrAll{.name = "--vd", .help = "VD ID", .max = 0xFFFF, .byDefault = "every VD"};

}  // namespace
}  // namespace vd_commands

std::vector<CommandEntry> vdCommands() {
  using namespace vd_commands;
  // config set declares its own --vd as required, because configSet reads it without asking
  // whether it was given; the commands that only read share the optional kVdOrAll.
  std::vector<CommandEntry> commands = {
      {{"vd", "list"}, "List the VDs of an adapter", {kId}, list},
      {{"vd", "show"}, "Show every field of one VD, or of all", {kId, kVdOrAll}, show},
      watching({{"vd", "status"},
                "Show each VD's state and background activity; with --watch, follow them until they end",
                {kId, kVdOrAll},
                status}),
      {{"vd", "config", "get"}, "Show the settings of one VD, or of all", {kId, kVdOrAll}, configGet},
      {{"vd", "config", "set"},
       "Change settings of a VD",
       {kId,
        {"--vd", "VD ID", Value::Number, 0xFFFF, true},
        {"--name", "Name, at most 15 bytes", Value::Text},
        {"--cache-mode", "Cache policy bits", Value::Number, 0xFF},
        {"--auto-rebuild", "Automatic rebuild", Value::Switch},
        {"--tandrel-water-mark", "Tiering water mark of a Tandrel VD", Value::Number, 0xFF},
        {"--tandrel-rebuild-mode", "Rebuild mode of a Tandrel VD", Value::Number, 0xFF}},
       configSet},
  };
  // The commands that change VDs follow these in the table. The returned vector is a temporary, so
  // its entries can be moved out.
  for (CommandEntry& c : vdChangeCommands()) commands.push_back(std::move(c));
  return commands;
}

}  // namespace qxcli
