// qxcli status: one overview per adapter (battery, VDs, disks) whose exit
// status is its health in the monitoring plugins' convention: 0 OK,
// 1 WARNING, 2 CRITICAL, 3 UNKNOWN, with a one-line summary first.
//
// What counts: an offline VD is critical; a degraded or rebuilding VD, an
// unusable, offline or encryption-mismatched disk, a disk past its SMART
// threshold and a battery that is not ready or outside its voltage or
// temperature bounds are warnings; a part the adapter does not answer for
// is unknown.
#include <cstring>
#include <map>
#include <optional>

#include <fmt/format.h>
#include <qxapi/adapter.h>
#include <qxapi/bbu.h>
#include <qxapi/pd.h>
#include <qxapi/status.h>
#include <qxapi/vd.h>

#include "storage_output.h"

namespace qxcli {
namespace status_commands {
namespace {

constexpr uint16_t kNoDg = 0xFFFF;
constexpr uint8_t kVdActivityRebuild = 0x02;  // LD_STATUS.Bga

// N is deduced from the array itself, so the length handed to fixedText matches the field. A plain
// pointer, whose length would be lost, does not compile here.
template <size_t N>
std::string textOf(const QX_U8 (&field)[N]) {
  uint8_t copy[N];
  std::memcpy(copy, field, N);
  return fixedText(copy, N);
}

// The number is the same one that status() uses as the exit code, so the JSON value and the exit
// status agree.
Field healthField(Health h) { return state("health", "Health", static_cast<int>(h), toString(h)); }

// One adapter's findings: the worst health met, and each problem in words; and the counts that follow
// the summary as performance data.
struct Findings {
  Health health = Health::Ok;
  std::vector<std::pair<Health, std::string>> problems;
  size_t degradedVds = 0, rebuildingVds = 0, offlineVds = 0, failedDisks = 0;
  std::vector<std::pair<uint16_t, unsigned>> rebuilds;  // VD, percent
  std::optional<unsigned> batteryCharge;

  // Level and text are recorded together. Setting health directly would give an adapter a bad
  // state with no problem to explain it.
  void add(Health h, std::string problem) {
    health = worse(health, h);
    problems.emplace_back(h, std::move(problem));
  }
  // Critical problems first, then warnings, then what could not be read.
  std::vector<std::string> ordered() const {
    // One pass over the problems per level, so problems of the same level stay in the order they
    // were found. With "VD 1 degraded" (warning) added before "VD 2 offline" (critical), the
    // result is "VD 2 offline", "VD 1 degraded". The stored list itself is not reordered.
    std::vector<std::string> out;
    for (Health h : {Health::Critical, Health::Warning, Health::Unknown})
      for (const auto& [of, problem] : problems)
        if (of == h) out.push_back(problem);
    return out;
  }
};

// A list read for the overview; a refusal is a finding, not the end of the command.
template <typename Record>
std::optional<std::vector<Record>> read(QX_U8 id, ListCall call, const char* what, Findings& findings,
                                        const std::vector<uint8_t>& blank = {}) {
  // Three outcomes: the records, an empty list when the adapter does not support the call, or
  // nullopt after an Unknown finding was added. Callers must keep nullopt (could not be read)
  // apart from an empty list (nothing there). Exceptions other than Error pass through.
  try {
    return listAll<Record>(id, call, what, blank);
  } catch (const Error& e) {
    // An adapter without this list has nothing to report on, so its health stays as it was.
    if (e.failure().status == QX_STATUS_NOT_SUPPORTED) return std::vector<Record>{};
    findings.add(Health::Unknown, e.failure().message);
    return std::nullopt;
  }
}

Field battery(QX_U8 id, const Adapter_Info& info, Findings& findings) {
  if ((info.AdvancedFeatures & QX_ADV_BBU) == 0) return {"battery", "Battery", nullptr, "none"};
  BBU_Info b;
  std::memset(&b, 0, sizeof b);
  const QX_U8 status = QX_BBU_GetInfo(id, &b);
  if (status == QX_STATUS_NOT_SUPPORTED) return {"battery", "Battery", nullptr, "none"};
  if (status != 0) {
    findings.add(Health::Unknown, statusFailure(status, "reading the battery").message);
    return {"battery", "Battery", nullptr, "unknown"};
  }
  if (b.status == 0) findings.add(Health::Warning, "battery not ready");
  if (b.volt_upperbound != 0 && (b.voltage < b.volt_lowerbound || b.voltage > b.volt_upperbound))
    findings.add(Health::Warning, fmt::format("battery at {} mV, outside {} to {} mV", +b.voltage,
                                              +b.volt_lowerbound, +b.volt_upperbound));
  if (b.temp_upperbound != 0 && (b.temperature < b.temp_lowerbound || b.temperature > b.temp_upperbound))
    findings.add(Health::Warning, fmt::format("battery at {} \u00B0C, outside {} to {} \u00B0C",
                                              +b.temperature, +b.temp_lowerbound, +b.temp_upperbound));
  findings.batteryCharge = b.percentage;
  nlohmann::ordered_json data = {{"status", {{"value", +b.status}, {"name", batteryStatusWord(b.status)}}},
                                 {"charge_percent", +b.percentage},
                                 {"time_to_empty_h", +b.time_to_empty},
                                 {"voltage_mv", +b.voltage},
                                 {"temperature_c", +b.temperature}};
  return {"battery", "Battery", std::move(data),
          fmt::format("{}, {} % charged, {} h to empty", batteryStatusWord(b.status), +b.percentage,
                      +b.time_to_empty)};
}

Block vdBlock(QX_U8 id, Findings& findings) {
  Block block{"vds", "", Layout::Columns, {}, fmt::format("Adapter {} has no VDs.", id)};
  const auto vds = read<LD_Info>(id, QX_LD_GetInfo, "reading the VDs", findings);
  if (!vds) {
    block.empty = "The VDs could not be read.";
    return block;
  }
  std::map<uint16_t, LD_STATUS> activities;
  if (!vds->empty())
    if (const auto statuses = read<LD_STATUS>(id, QX_LD_GetStatus, "reading the VD states", findings))
      for (const LD_STATUS& s : *statuses) activities[s.LDID] = s;
  for (const LD_Info& v : *vds) {
    auto a = activities.find(v.ID);
    const bool known = a != activities.end();
    const std::string activity =
        known ? activityText(a->second.Bga, a->second.BgaPercentage, a->second.BgaState) : "-";
    if (known && (a->second.Bga & kVdActivityRebuild))
      findings.rebuilds.emplace_back(v.ID, unsigned{a->second.BgaPercentage});
    switch (v.Status) {
      case 0:
        break;
      case 1:
        findings.add(Health::Warning, fmt::format("VD {} degraded", v.ID));
        ++findings.degradedVds;
        break;
      case 2:
        findings.add(Health::Warning, activity == "-" ? fmt::format("VD {} rebuilding", v.ID)
                                                      : fmt::format("VD {} rebuilding ({})", v.ID, activity));
        ++findings.rebuildingVds;
        break;
      case 4:
        findings.add(Health::Critical, fmt::format("VD {} offline", v.ID));
        ++findings.offlineVds;
        break;
      default:
        findings.add(Health::Unknown, fmt::format("VD {} in status {}", v.ID, v.Status));
        break;
    }
    Row row{"",
            {number("id", "VD", v.ID), text("name", "Name", textOf(v.Name)),
             state("raid_level", "Level", v.RaidMode, raidLevelWord(v.RaidMode)),
             state("status", "Status", v.Status, vdStatusWord(v.Status))}};
    if (known) {
      Field f = state("activity", "Activity", a->second.Bga, activityWord(a->second.Bga));
      f.text = activity;
      row.fields.push_back(std::move(f));
      row.fields.push_back(jsonOnly(percent("progress_percent", "Progress", a->second.BgaPercentage)));
    } else {
      row.fields.push_back({"activity", "Activity", nullptr, "-"});
      row.fields.push_back(jsonOnly({"progress_percent", "Progress", nullptr, "-"}));
    }
    block.rows.push_back(std::move(row));
  }
  return block;
}

Block diskBlock(QX_U8 id, Findings& findings) {
  Block block{"disks", "", Layout::Columns, {}, fmt::format("Adapter {} has no disks.", id)};
  std::vector<HD_Info> disks;
  try {
    disks = diskList(id);
  } catch (const Error& e) {
    findings.add(Health::Unknown, e.failure().message);
    block.empty = "The disks could not be read.";
    return block;
  }
  if (disks.empty()) return block;
  std::map<uint16_t, HD_RAID_STATUS> roles;
  std::map<uint16_t, HD_CONFIG> configs;
  std::map<uint16_t, HD_SMART_STATUS> smart;
  std::map<uint16_t, HD_BGA_STATUS> activities;
  if (const auto list =
          read<HD_RAID_STATUS>(id, QX_PD_GetHDRaidStatus, "reading the disk roles", findings,
                               blankWith<HD_RAID_STATUS>(offsetof(HD_RAID_STATUS, HDID), QX_U16{0xFFFF})))
    for (const HD_RAID_STATUS& r : *list) roles[r.HDID] = r;
  if (const auto list = read<HD_CONFIG>(id, QX_PD_GetConfig, "reading the disk settings", findings))
    for (const HD_CONFIG& c : *list) configs[c.HDID] = c;
  if (const auto list =
          read<HD_SMART_STATUS>(id, QX_PD_GetSmartStatus, "reading the SMART flags", findings,
                                blankWith<HD_SMART_STATUS>(offsetof(HD_SMART_STATUS, HDID), QX_U16{0x00FF})))
    for (const HD_SMART_STATUS& s : *list) smart[s.HDID] = s;
  if (const auto list =
          read<HD_BGA_STATUS>(id, QX_PD_GetBGAStatus, "reading the disk activities", findings,
                              blankWith<HD_BGA_STATUS>(offsetof(HD_BGA_STATUS, Status), QX_U8{0xFF})))
    for (const HD_BGA_STATUS& b : *list) activities[b.HDID] = b;

  for (const HD_Info& d : disks) {
    const uint16_t disk = d.Link.Self.DevID;
    std::vector<std::string> problems;
    Row row{"", {number("id", "Disk", disk)}};
    if (auto r = roles.find(disk); r != roles.end()) {
      const uint8_t bits = r->second.Status;
      if (bits & kRoleUnusable) problems.emplace_back("unusable");
      if (bits & kRoleCryptoMismatch) problems.emplace_back("encryption mismatch");
      row.fields.push_back(roleField(bits));
      row.fields.push_back(optionalId("dg", "DG", r->second.DGID, kNoDg));
    } else {
      row.fields.push_back({"role", "Role", nullptr, "-"});
      row.fields.push_back({"dg", "DG", nullptr, "-"});
    }
    std::string shown = "-";
    if (auto c = configs.find(disk); c != configs.end()) {
      shown = c->second.Online ? "online" : "offline";
      if (!c->second.Online) problems.emplace_back("offline");
      row.fields.push_back(jsonOnly(flag("online", "Online", c->second.Online != 0)));
    } else {
      row.fields.push_back(jsonOnly({"online", "Online", nullptr, "-"}));
    }
    if (auto b = activities.find(disk); b != activities.end() && b->second.Bga != 0)
      shown += ", " + diskActivityText(b->second.Bga, b->second.Percentage, b->second.BgaStatus);
    row.fields.push_back(tableOnly(text("state", "State", shown)));
    if (auto s = smart.find(disk); s != smart.end()) {
      const bool exceeded = s->second.SmartThresholdExceeded != 0;
      if (exceeded) problems.emplace_back("SMART threshold exceeded");
      row.fields.push_back(flag("smart_threshold_exceeded", "SMART", exceeded, "exceeded", "ok"));
    } else {
      row.fields.push_back({"smart_threshold_exceeded", "SMART", nullptr, "-"});
    }
    if (!problems.empty())
      findings.add(Health::Warning, fmt::format("disk {} {}", disk, fmt::join(problems, " and ")));
    const auto r = roles.find(disk);
    const auto c = configs.find(disk);
    if ((r != roles.end() && (r->second.Status & kRoleUnusable)) || (c != configs.end() && !c->second.Online))
      ++findings.failedDisks;
    block.rows.push_back(std::move(row));
  }
  return block;
}

// The monitoring plugins' performance data: label=value[unit];warn;crit;min;max. A warning or critical
// threshold of 0 alerts above 0, as the health does.
std::string performanceData(const std::vector<std::pair<QX_U8, const Findings*>>& adapters) {
  size_t degraded = 0, rebuilding = 0, offline = 0, failed = 0;
  std::vector<std::string> each;
  for (const auto& [id, f] : adapters) {
    degraded += f->degradedVds;
    rebuilding += f->rebuildingVds;
    offline += f->offlineVds;
    failed += f->failedDisks;
    for (const auto& [vd, percent] : f->rebuilds)
      each.push_back(fmt::format("adapter{}_vd{}_rebuild={}%;;;0;100", id, vd, percent));
    if (f->batteryCharge)
      each.push_back(fmt::format("adapter{}_battery_charge={}%;;;0;100", id, *f->batteryCharge));
  }
  std::string data =
      fmt::format("degraded_vds={};0;;0 rebuilding_vds={};0;;0 offline_vds={};;0;0 failed_disks={};0;;0",
                  degraded, rebuilding, offline, failed);
  for (const std::string& e : each) data += " " + e;
  return data;
}

// What status() needs from one adapter: the row to print, the findings for the summary and the
// exit code, and the counts for the summary of a healthy system.
struct Overview {
  Row row;
  Findings findings;
  size_t vds = 0, disks = 0;
};

// A failed adapter query does not stop the overview; VDs, disks and battery are still asked. The
// three parts must be read before the row's fields are built, since they fill the findings that
// health and problems are taken from.
Overview overview(QX_U8 id) {
  Overview o;
  Adapter_Info info;
  // If the call fails without filling the record, model and serial come out empty and the title
  // shows "-" for both.
  std::memset(&info, 0, sizeof info);
  QX_U8 count = 0;
  const QX_U8 status = QX_Adapter_GetInfo(id, &count, &info);
  if (status != 0)
    o.findings.add(Health::Unknown, statusFailure(status, "reading the adapter information").message);
  const std::string model = fixedText(info.ModelNumber, sizeof info.ModelNumber);
  const std::string serial = fixedText(info.SerialNo, sizeof info.SerialNo);
  // This order, VDs, disks, battery, is also the order of problems of equal level in the output.
  Block vds = vdBlock(id, o.findings);
  Block disks = diskBlock(id, o.findings);
  Field batteryField = battery(id, info, o.findings);
  // Counted before the blocks are moved into the row below, which takes their rows away.
  o.vds = vds.rows.size();
  o.disks = disks.rows.size();
  o.row.title = fmt::format("Adapter {}: {}, serial {}", id, model.empty() ? "-" : model,
                            serial.empty() ? "-" : serial);
  o.row.fields = {jsonOnly(number("id", "ID", id)),
                  jsonOnly(text("model", "Model", model)),
                  jsonOnly(text("serial", "Serial", serial)),
                  healthField(o.findings.health),
                  words("problems", "Problems", o.findings.ordered()),
                  std::move(batteryField)};
  o.row.children.push_back(std::move(vds));
  o.row.children.push_back(std::move(disks));
  return o;
}

// Zero takes the plural: "0 disks", "1 disk", "2 disks".
std::string plural(size_t n, const char* one, const char* many) {
  return fmt::format("{} {}", n, n == 1 ? one : many);
}

Document status(const Args& args) {
  const std::vector<QX_U8> ids = args.adapters();
  Health health = ids.empty() ? Health::Unknown : Health::Ok;
  std::vector<Row> rows;
  std::vector<std::string> named;
  std::vector<Findings> findings;
  size_t vds = 0, disks = 0;
  for (QX_U8 id : ids) {
    Overview o = overview(id);
    health = worse(health, o.findings.health);
    if (o.findings.health != Health::Ok)
      named.push_back(fmt::format("adapter {}: {}", id, fmt::join(o.findings.ordered(), ", ")));
    vds += o.vds;
    disks += o.disks;
    rows.push_back(std::move(o.row));
    findings.push_back(std::move(o.findings));
  }
  std::vector<std::pair<QX_U8, const Findings*>> perAdapter;
  for (size_t i = 0; i < ids.size(); ++i) perAdapter.emplace_back(ids[i], &findings[i]);
  const std::string performance = performanceData(perAdapter);
  std::string summary;
  if (ids.empty())
    summary = "no adapters found";
  else if (named.empty())
    summary = fmt::format("{}, {}, {}", plural(ids.size(), "adapter", "adapters"), plural(vds, "VD", "VDs"),
                          plural(disks, "disk", "disks"));
  else
    summary = fmt::format("{}", fmt::join(named, "; "));
  Document document;
  document.line("health", {fmt::format("{}: {} | {}", toString(health), summary, performance),
                           {healthField(health), text("summary", "Summary", summary),
                            text("performance_data", "Performance data", performance)}});
  document.records("adapters", std::move(rows), "");
  document.exitCode = static_cast<int>(health);
  return document;
}

}  // namespace
}  // namespace status_commands

std::vector<CommandEntry> statusCommands() {
  using namespace status_commands;
  CommandEntry entry{
      {"status"},
      "Sum up the health of one adapter or of all (exit 0 OK, 1 WARNING, 2 CRITICAL, 3 UNKNOWN)",
      {{"ID", "Adapter ID, or all (the default without --adapter)", Value::Adapters}},
      status};
  entry.health = true;
  return {entry};
}

}  // namespace qxcli
