/*
 * Turns the JSON results of qxcli's own commands into Prometheus text metrics, and replaces a file
 * in one step so that readers do not see half of it. A Collector declares the families, runs the
 * commands in this process and adds samples to an Exposition, which prints them grouped by family.
 * A part of an adapter that fails to read becomes a sample of its own instead of ending the run,
 * while a failure to list or show the adapters ends it. Families must be declared before they are
 * sampled.
 */
#include "metrics.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <functional>
#include <vector>

#include <fmt/format.h>
#include <qxapi/api.h>
#include <qxapi/event.h>
#include <qxapi/status.h>
#include <nlohmann/json.hpp>

#include "command.h"
#include "storage_output.h"

namespace qxcli {
namespace metrics {
namespace {

using Json = nlohmann::ordered_json;
using Labels = std::vector<std::pair<std::string, std::string>>;

// The text exposition format: each family's HELP and TYPE once, then its samples together.
class Exposition {
 public:
  void declare(const std::string& name, const char* type, const std::string& help) {
    // Remembers the family's position, which is also its place in the output; the index stays
    // right when the vector grows, where a pointer would not.
    index_.emplace(name, families_.size());
    families_.push_back({name, type, help, {}});
  }
  void sample(const std::string& name, const Labels& labels, double value) {
    // Throws std::out_of_range for a name that was not declared, so a misspelt metric fails loudly
    // instead of being written without HELP and TYPE.
    Family& f = families_.at(index_.at(name));
    std::string line = name;
    if (!labels.empty()) {
      line += '{';
      for (size_t i = 0; i < labels.size(); ++i)
        line += fmt::format("{}{}=\"{}\"", i ? "," : "", labels[i].first, escaped(labels[i].second));
      line += '}';
    }
    // Samples are stored as finished lines under their family, so they may be added in any order
    // and still come out together.
    f.samples.push_back(fmt::format("{} {}", line, number(value)));
  }
  std::string text() const {
    std::string out;
    for (const Family& f : families_) {
      // A family without samples is left out entirely, so an adapter without a battery, say, does
      // not produce bare headers.
      if (f.samples.empty()) continue;
      out += fmt::format("# HELP {} {}\n# TYPE {} {}\n", f.name, f.help, f.name, f.type);
      for (const std::string& s : f.samples) out += s + '\n';
    }
    return out;
  }

 private:
  struct Family {
    std::string name;
    const char* type;
    std::string help;
    std::vector<std::string> samples;
  };
  // Backslash, double quote and newline would break a quoted label value. For example a"b becomes
  // a\"b, and a newline becomes a backslash followed by n.
  static std::string escaped(const std::string& value) {
    std::string out;
    for (char c : value) {
      if (c == '\\' || c == '"') out += '\\';
      if (c == '\n') {
        out += "\\n";
        continue;
      }
      out += c;
    }
    return out;
  }
  static std::string number(double value) {
    // The format spells it NaN, where fmt would print "nan".
    if (std::isnan(value)) return "NaN";
    return fmt::format("{}", value);
  }
  std::vector<Family> families_;
  std::map<std::string, size_t> index_;
};

// The metric families, in the order they are written.
void declareFamilies(Exposition& e) {
  // All families are declared up front, whether or not this run has samples for them, which fixes
  // the order of the output.
  const char* gauge = "gauge";
  e.declare("qxapi_library_info", gauge, "The libqxapi version qxcli runs on (labels), always 1.");
  e.declare("qxapi_adapters", gauge, "Adapters the library found.");
  e.declare("qxapi_read_success", gauge,
            "Whether a part of an adapter could be read (1) or its read failed (0); parts the adapter "
            "does not have are left out.");
  e.declare("qxapi_adapter_info", gauge, "An adapter's identity (labels), always 1.");
  e.declare("qxapi_adapter_temperature_celsius", gauge, "The adapter's temperature sensor.");
  e.declare("qxapi_battery_ready", gauge, "Whether the battery backup unit is ready (1) or not (0).");
  e.declare("qxapi_battery_charge_ratio", gauge, "The battery's charge, 0 to 1.");
  e.declare("qxapi_battery_voltage_volts", gauge, "The battery's voltage.");
  e.declare("qxapi_battery_temperature_celsius", gauge, "The battery's temperature.");
  e.declare("qxapi_battery_time_to_empty_seconds", gauge, "How long the battery would hold the cache.");
  e.declare("qxapi_disk_info", gauge, "A physical disk's identity (labels), always 1.");
  e.declare("qxapi_disk_size_bytes", gauge, "A physical disk's size.");
  e.declare("qxapi_disk_online", gauge, "Whether the disk is online (1) or offline (0).");
  e.declare("qxapi_disk_role", gauge,
            "The disk's roles: 1 for each role it has (several may be set), 0 for the others.");
  e.declare("qxapi_disk_smart_threshold_exceeded", gauge,
            "Whether a SMART attribute of the disk is past its threshold (1) or not (0).");
  e.declare("qxapi_disk_activity_progress_ratio", gauge, "Progress of a disk's background activity, 0 to 1.");
  e.declare("qxapi_vd_info", gauge, "A virtual disk's identity and level (labels), always 1.");
  e.declare("qxapi_vd_size_bytes", gauge, "A virtual disk's size.");
  e.declare("qxapi_vd_members", gauge, "Member disks of a virtual disk.");
  e.declare("qxapi_vd_status", gauge, "The virtual disk's status: 1 for the one it is in, 0 for the others.");
  e.declare("qxapi_vd_activity_progress_ratio", gauge,
            "Progress of a virtual disk's background activity, 0 to 1.");
  e.declare("qxapi_dg_info", gauge, "A disk group's identity and level (labels), always 1.");
  e.declare("qxapi_dg_size_bytes", gauge, "A disk group's total size.");
  e.declare("qxapi_dg_free_bytes", gauge, "The space of a disk group that no VD holds.");
  e.declare("qxapi_dg_status", gauge, "A disk group's status code, as the adapter reports it (0: normal).");
  e.declare("qxapi_dg_activity", gauge, "A disk group's background activity code (0: none).");
  e.declare("qxapi_enclosure_element_status", gauge,
            "An enclosure element's SES status code: 1 OK, 2 critical, 3 noncritical, 4 unrecoverable, 5 not "
            "installed, 6 unknown, 7 not available.");
  e.declare("qxapi_enclosure_fan_speed_rpm", gauge, "An enclosure fan's speed in revolutions per minute.");
  e.declare("qxapi_enclosure_temperature_celsius", gauge, "An enclosure temperature sensor.");
  e.declare("qxapi_enclosure_voltage_volts", gauge, "An enclosure voltage sensor.");
  e.declare("qxapi_monitor_start_time_seconds", gauge,
            "When the running qxcli monitor started, since the epoch.");
  e.declare("qxapi_events_total", "counter",
            "Adapter events the monitor has read since it started, by severity (1-7).");
  e.declare("qxapi_events_lost_total", "counter",
            "Events the monitor lost because the shared event ring went round before it read them.");
}

// Gives a label's text: a string without the quotes dump() would add, null as empty, anything else
// as JSON writes it, such as 5 or true.
std::string str(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "";
  return v.dump();
}
// A coded state's number: {"value": N, "name": ...} or a plain number.
double codeOf(const Json& v) { return v.is_object() ? v.at("value").get<double>() : v.get<double>(); }
std::string nameOf(const Json& v) { return v.is_object() ? str(v.at("name")) : str(v); }
// Sizes arrive in KiB and metrics are in bytes: 4 becomes 4096.
double kib(const Json& v) { return v.get<double>() * 1024; }
// Percent to a fraction: 85 becomes 0.85.
double ratio(const Json& v) { return v.get<double>() / 100; }

// Runs qxcli's own commands in this process and hands back their JSON results.
class Commands {
 public:
  // The command table is built once per object and then searched for each result.
  Commands() : table_(commandTable()) {}
  Json result(const std::vector<std::string>& path, std::optional<QX_U8> adapter) const {
    for (const CommandEntry& entry : table_) {
      // The whole path must match: {"vd"} does not find {"vd", "list"}.
      if (entry.path != path) continue;
      std::optional<std::string> id;
      if (adapter) id = std::to_string(*adapter);
      // The adapter is handed over as text, as it would come from a command line, and no other
      // option is given, so commands run with their defaults.
      Args args(entry, {}, id);
      return toJson(entry.run(args));
    }
    // A path not in the table is a mistake in this code, so it is no Error: part() does not catch
    // it, and it is not counted as a failed read.
    throw std::logic_error("qxcli metrics: no command " + fmt::format("{}", fmt::join(path, " ")));
  }

 private:
  std::vector<CommandEntry> table_;
};

class Collector {
 public:
  // Must come before any sample, since sample() looks the family up.
  Collector() { declareFamilies(e_); }

  // Version, adapter list and each adapter's own record are read outside part(), so an error there
  // leaves collect() and no text is returned. Everything else about an adapter is read through
  // part().
  std::string collect(const MonitorCounts* monitor) {
    const Json version = commands_.result({"version"}, std::nullopt).at("version");
    e_.sample("qxapi_library_info",
              {{"version", str(version.at("library"))}, {"tool_version", str(version.at("tool"))}}, 1);
    const Json adapters = commands_.result({"adapter", "list"}, std::nullopt).at("adapters");
    e_.sample("qxapi_adapters", {}, static_cast<double>(adapters.size()));
    for (const Json& a : adapters)
      adapter(commands_.result({"adapter", "show"}, a.at("id").get<QX_U8>()).at("adapter"));
    // @monitor may be null, as when no monitor is running the collection; the monitor's families
    // then have no samples and are not written.
    if (monitor) monitorCounts(*monitor, adapters);
    return e_.text();
  }

 private:
  // Reads one part of adapter @id through @path; @use turns its result into samples. A part the adapter
  // does not have is left out; a failed read is a 0 of qxapi_read_success.
  void part(QX_U8 id, const char* name, const std::vector<std::string>& path,
            const std::function<void(const Json&)>& use) {
    const std::string adapter = std::to_string(id);
    try {
      const Json result = commands_.result(path, id);
      // Runs inside the try, so an Error thrown while making samples counts as a failed read too;
      // samples added before it stay.
      use(result);
    } catch (const Error& error) {
      const std::optional<int> status = error.failure().status;
      // These two statuses mean that the part is absent, so neither a 0 nor a 1 is written. An
      // Error without a status matches neither and is recorded as a failed read.
      if (status == QX_STATUS_NOT_SUPPORTED || status == QX_STATUS_NO_RAID) return;
      e_.sample("qxapi_read_success", {{"adapter", adapter}, {"part", name}}, 0);
      return;
    }
    // Reached only after the samples were made, so a 1 means the part was both read and turned
    // into samples.
    e_.sample("qxapi_read_success", {{"adapter", adapter}, {"part", name}}, 1);
  }

  // @a is the adapter's record from adapter show. Each part is read on its own, so one that fails
  // does not keep the later ones from being read. The lambdas may capture locals by reference
  // because part() calls them before it returns.
  void adapter(const Json& a) {
    const auto id = a.at("id").get<QX_U8>();
    const std::string ad = std::to_string(id);
    e_.sample("qxapi_adapter_info",
              {{"adapter", ad},
               {"model", str(a.at("model"))},
               {"serial", str(a.at("serial"))},
               {"firmware_version", str(a.at("firmware_version"))}},
              1);
    part(id, "sensor", {"adapter", "sensor"}, [&](const Json& r) {
      e_.sample("qxapi_adapter_temperature_celsius", {{"adapter", ad}},
                r.at("sensor").at("temperature_c").get<double>());
    });
    // As qxcli status: an adapter without the battery feature has no battery.
    const Json& capabilities = a.at("capabilities");
    // Asking first avoids running bbu show where it cannot succeed, so no read result is written
    // for the battery there.
    if (std::find(capabilities.begin(), capabilities.end(), "bbu") != capabilities.end())
      part(id, "battery", {"bbu", "show"}, [&](const Json& r) {
        const Json& b = r.at("bbu");
        const Labels l{{"adapter", ad}};
        // Any status code other than 0 counts as ready.
        e_.sample("qxapi_battery_ready", l, codeOf(b.at("status")) != 0 ? 1 : 0);
        e_.sample("qxapi_battery_charge_ratio", l, ratio(b.at("charge_percent")));
        // Millivolts to volts: 12345 becomes 12.345.
        e_.sample("qxapi_battery_voltage_volts", l, b.at("voltage_mv").get<double>() / 1000);
        e_.sample("qxapi_battery_temperature_celsius", l, b.at("temperature_c").get<double>());
        // Hours to seconds: 48 becomes 172800.
        e_.sample("qxapi_battery_time_to_empty_seconds", l, b.at("time_to_empty_h").get<double>() * 3600);
      });
    // The list's result is unpacked here, inside part(), so an Error from it is charged to this
    // part.
    part(id, "disks", {"pd", "list"}, [&](const Json& r) { disks(ad, r.at("disks")); });
    part(id, "smart", {"pd", "smart-status"}, [&](const Json& r) {
      for (const Json& s : r.at("smart"))
        e_.sample("qxapi_disk_smart_threshold_exceeded", {{"adapter", ad}, {"disk", str(s.at("disk"))}},
                  s.at("threshold_exceeded").get<bool>() ? 1 : 0);
    });
    part(id, "vds", {"vd", "list"}, [&](const Json& r) { vds(ad, r.at("vds")); });
    part(id, "dgs", {"dg", "list"}, [&](const Json& r) { dgs(ad, r.at("dgs")); });
    part(id, "enclosures", {"enclosure", "elements"}, [&](const Json& r) { elements(ad, r.at("elements")); });
  }

  void disks(const std::string& ad, const Json& list) {
    // Every role a disk may have, in the words of the role field; each disk gets a 0 or 1 for each.
    std::vector<std::string> roles;
    // The words are taken from roleWord() rather than written out, so the role labels stay the
    // same as those the pd commands show. Zero stands for a disk with no role bit set.
    for (uint8_t bits : {uint8_t{0}, kRoleMember, kRoleGlobalSpare, kRoleDgSpare, kRoleUnusable,
                         kRoleCryptoMismatch, kRoleAdded}) {
      // A bit alone reads "free, <its word>" when it is no role of its own.
      const std::string word = roleWord(bits);
      // Keeps what follows the last comma: "free, x" gives "x", and a word without a comma is kept
      // whole.
      const size_t comma = word.rfind(", ");
      roles.push_back(comma == std::string::npos ? word : word.substr(comma + 2));
    }
    for (const Json& d : list) {
      const std::string disk = str(d.at("id"));
      const Labels l{{"adapter", ad}, {"disk", disk}};
      e_.sample("qxapi_disk_info",
                {{"adapter", ad},
                 {"disk", disk},
                 {"model", str(d.at("model"))},
                 {"serial", str(d.at("serial"))},
                 {"type", nameOf(d.at("type"))},
                 {"ssd", str(d.at("ssd"))},
                 {"dg", str(d.at("dg"))}},
                1);
      e_.sample("qxapi_disk_size_bytes", l, kib(d.at("size_kib")));
      // When the state is not a plain true or false, no sample is written, rather than a 0 that
      // would read as offline.
      if (d.at("online").is_boolean()) e_.sample("qxapi_disk_online", l, d.at("online").get<bool>() ? 1 : 0);
      const Json& role = d.at("role");
      if (role.is_object()) {
        // Separators at both ends make the search match whole words. A role text "a, bc" becomes
        // ", a, bc, ", in which ", a, " is found but ", b, " is not.
        const std::string words = ", " + nameOf(role) + ", ";
        for (const std::string& r : roles)
          e_.sample("qxapi_disk_role", {{"adapter", ad}, {"disk", disk}, {"role", r}},
                    words.find(", " + r + ", ") != std::string::npos ? 1 : 0);
      }
      // Code 0 is no activity, so an idle disk has no progress sample instead of one at 0.
      if (d.at("activity").is_object() && codeOf(d.at("activity")) != 0)
        e_.sample("qxapi_disk_activity_progress_ratio",
                  {{"adapter", ad}, {"disk", disk}, {"activity", nameOf(d.at("activity"))}},
                  ratio(d.at("progress_percent")));
    }
  }

  void vds(const std::string& ad, const Json& list) {
    // The words for the statuses that get a sample on every VD; a status outside this list is
    // dealt with after the loop.
    const std::vector<std::string> states{vdStatusWord(0), vdStatusWord(1), vdStatusWord(2), vdStatusWord(4)};
    for (const Json& v : list) {
      const std::string vd = str(v.at("id"));
      const Labels l{{"adapter", ad}, {"vd", vd}};
      e_.sample("qxapi_vd_info",
                {{"adapter", ad},
                 {"vd", vd},
                 {"name", str(v.at("name"))},
                 {"raid_level", nameOf(v.at("raid_level"))},
                 {"dg", str(v.at("dg"))}},
                1);
      e_.sample("qxapi_vd_size_bytes", l, kib(v.at("size_kib")));
      e_.sample("qxapi_vd_members", l, v.at("members").get<double>());
      const std::string status = nameOf(v.at("status"));
      bool known = false;
      for (const std::string& s : states) {
        // Remembers whether the VD's status was among the listed ones.
        known = known || s == status;
        e_.sample("qxapi_vd_status", {{"adapter", ad}, {"vd", vd}, {"status", s}}, s == status ? 1 : 0);
      }
      // A status not in the list gets a sample of its own with 1, so a VD in an unlisted state
      // does not show 0 everywhere.
      if (!known) e_.sample("qxapi_vd_status", {{"adapter", ad}, {"vd", vd}, {"status", status}}, 1);
      // As for disks, progress is written only while an activity runs; its state is a label, so a
      // change of state starts a new series.
      if (v.at("activity").is_object() && codeOf(v.at("activity")) != 0)
        e_.sample("qxapi_vd_activity_progress_ratio",
                  {{"adapter", ad},
                   {"vd", vd},
                   {"activity", nameOf(v.at("activity"))},
                   {"state", nameOf(v.at("activity_state"))}},
                  ratio(v.at("progress_percent")));
    }
  }

  // Status and activity are written as codes, not as one sample per state as for VDs, so their
  // numbers mean what the HELP texts say.
  void dgs(const std::string& ad, const Json& list) {
    for (const Json& g : list) {
      const std::string dg = str(g.at("id"));
      const Labels l{{"adapter", ad}, {"dg", dg}};
      e_.sample("qxapi_dg_info",
                {{"adapter", ad},
                 {"dg", dg},
                 {"name", str(g.at("name"))},
                 {"raid_level", nameOf(g.at("raid_level"))}},
                1);
      e_.sample("qxapi_dg_size_bytes", l, kib(g.at("total_kib")));
      e_.sample("qxapi_dg_free_bytes", l, kib(g.at("remaining_kib")));
      e_.sample("qxapi_dg_status", l, codeOf(g.at("status")));
      e_.sample("qxapi_dg_activity", l, codeOf(g.at("activity")));
    }
  }

  void elements(const std::string& ad, const Json& list) {
    for (const Json& el : list) {
      // All five labels are needed to tell elements apart, since an index may repeat under another
      // type or subenclosure.
      const Labels l{{"adapter", ad},
                     {"enclosure", str(el.at("enclosure"))},
                     {"subenclosure", str(el.at("subenclosure"))},
                     {"element_type", nameOf(el.at("type"))},
                     {"index", str(el.at("index"))}};
      e_.sample("qxapi_enclosure_element_status", l, codeOf(el.at("status")));
      const Json& details = el.at("details");
      // The status is written for each element, but a reading only where details exist; an element
      // without them ends here.
      if (!details.is_object()) continue;
      // Which reading an element has is told by the key present, not by its type, so any of the
      // three may be missing.
      if (details.contains("rpm"))
        e_.sample("qxapi_enclosure_fan_speed_rpm", l, details.at("rpm").get<double>());
      if (details.contains("celsius"))
        e_.sample("qxapi_enclosure_temperature_celsius", l, details.at("celsius").get<double>());
      if (details.contains("volts"))
        e_.sample("qxapi_enclosure_voltage_volts", l, details.at("volts").get<double>());
    }
  }

  // Writes the monitor's own counters. Events come from a copy filled up with zeros, while lost
  // events are written just for the adapters that have an entry.
  void monitorCounts(const MonitorCounts& m, const Json& adapters) {
    e_.sample("qxapi_monitor_start_time_seconds", {}, m.startTime);
    // Every adapter present starts at 0 for each severity, so a rate sees the first event.
    std::map<std::pair<QX_U8, QX_U8>, uint64_t> counts = m.events;
    for (const Json& a : adapters)
      for (QX_U8 severity = 1; severity <= 7; ++severity)
        counts.try_emplace({a.at("id").get<QX_U8>(), severity}, 0);
    for (const auto& [key, count] : counts)
      e_.sample("qxapi_events_total",
                {{"adapter", std::to_string(key.first)}, {"severity", std::to_string(key.second)}},
                static_cast<double>(count));
    for (const auto& [adapter, lost] : m.lost)
      e_.sample("qxapi_events_lost_total", {{"adapter", std::to_string(adapter)}}, static_cast<double>(lost));
  }

  Commands commands_;
  Exposition e_;
};

}  // namespace
}  // namespace metrics

std::optional<uint64_t> eventsLostByReader(QX_U8 adapter) {
  QX_U32 lost = 0;
  // A failed query gives no value, which callers can tell from a count of 0.
  if (QX_EVT_GetLostCount(adapter, &lost) != QX_STATUS_SUCCESS) return std::nullopt;
  return lost;
}

// A new Collector for each call, so samples of an earlier collection do not carry over.
std::string collectMetrics(const MonitorCounts* monitor) { return metrics::Collector().collect(monitor); }

// Writes the text to a temporary file beside @path, flushes it and renames it over @path, so a
// reader finds either the old file or the whole new one. A failure before the rename leaves the
// old file in place; errors are thrown by fileError.
void replaceFile(const std::string& path, const std::string& text) {
  // Reads errno at the moment it is called, so nothing that may change errno can come between the
  // failing step and this call.
  auto failed = [&](const char* doing) { fileError(doing, path, errno); };
  const size_t slash = path.rfind('/');
  // The temporary file must be in the target's directory, because rename does not work across file
  // systems. For /a/b.prom the directory is /a/ and the name /a/.b.prom. plus six characters.
  const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  // A dot name: node_exporter's textfile collector reads only files ending in .prom.
  std::string temporary = dir + "." + base + ".XXXXXX";
  // Replaces the six X in the string itself, so temporary afterwards holds the real name for the
  // rename and the unlink.
  const int fd = mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) failed("write a temporary file beside");
  // mkostemp creates the file readable by its owner alone; this opens it to other readers,
  // whatever the umask.
  bool ok = fchmod(fd, 0644) == 0;
  for (size_t done = 0; ok && done < text.size();) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A write that takes nothing counts as failed, which ends the loop rather than repeating it
    // without progress.
    ok = n > 0;
    if (ok) done += static_cast<size_t>(n);
  }
  // Puts the data on disk before the rename, so a crash cannot leave the new name on a file whose
  // contents were not yet written.
  ok = ok && fsync(fd) == 0;
  const int saved = errno;
  // The close stands on the left so that it runs even after an earlier failure; otherwise the
  // descriptor would leak.
  ok = close(fd) == 0 && ok;
  if (!ok || rename(temporary.c_str(), path.c_str()) != 0) {
    if (errno == 0) errno = saved;
    // Kept across the unlink, which may change errno, because failed() reports whatever errno
    // holds.
    const int reason = errno;
    unlink(temporary.c_str());
    errno = reason;
    failed("write");
  }
}

}  // namespace qxcli
