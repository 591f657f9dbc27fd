// Changing VDs: vd create, maxsize, delete, init, check, rebuild, bga,
// pause-all, migrate, import, report, and the watch loop of vd status and of
// the commands that start an activity.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>
#include <qxapi/vd.h>

#include "signals.h"
#include "storage_output.h"
#include "vd_watch.h"

namespace qxcli {

VdHooks defaultVdHooks() {
  VdHooks h;
  h.terminal = [] { return isatty(STDIN_FILENO) == 1 && isatty(STDOUT_FILENO) == 1; };
  h.ask = [](const std::string& question) {
    std::cerr << question << " [y/N] " << std::flush;
    std::string answer;
    if (!std::getline(std::cin, answer)) return false;
    return answer == "y" || answer == "Y" || answer == "yes";
  };
  h.interrupted = [] { return DeferredSignals::pending() != 0; };
  // In short steps, so Ctrl-C ends a long interval at once.
  h.sleep = [](double seconds) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (DeferredSignals::pending() == 0 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
  };
  h.out = &std::cout;
  return h;
}

VdHooks& vdHooks() {
  static VdHooks hooks = defaultVdHooks();
  return hooks;
}

constexpr unsigned long long kMiB = 1, kGiB = 1024, kTiB = 1024 * 1024;

unsigned long long parseSize(const std::string& text) {
  if (text == "max") return 0;
  size_t end = 0;
  while (end < text.size() && (std::isdigit(static_cast<unsigned char>(text[end])) || text[end] == '.'))
    ++end;
  const std::string number = text.substr(0, end), unit = text.substr(end);
  static const std::map<std::string, unsigned long long> units = {
      {"", kMiB}, {"M", kMiB}, {"MiB", kMiB}, {"G", kGiB}, {"GiB", kGiB}, {"T", kTiB}, {"TiB", kTiB}};
  auto u = units.find(unit);
  const bool digits = std::any_of(number.begin(), number.end(), [](char c) { return c != '.'; });
  if (!digits || u == units.end() || std::count(number.begin(), number.end(), '.') > 1)
    usageError(fmt::format("--size: '{}' is not a size (a number with MiB, GiB or TiB, or max)", text));
  long double mib = 0;
  try {
    mib = std::stold(number) * u->second;
  } catch (const std::out_of_range&) {
    // Beyond a long double either way: no whole number of MiB a VD can have.
    usageError(fmt::format("--size: '{}' is not a whole number of MiB", text));
  }
  if (mib != std::floor(mib) || mib >= 18446744073709551615.0L)
    usageError(fmt::format("--size: '{}' is not a whole number of MiB", text));
  if (mib == 0) usageError("--size: give a size above 0, or max");
  return static_cast<unsigned long long>(mib);
}

QX_U8 parseLevel(const std::string& text, bool tandrel) {
  static const std::map<std::string, QX_U8> levels = {{"0", QX_RAID_0},
                                                      {"1", QX_RAID_1},
                                                      {"10", QX_RAID_10},
                                                      {"1e", QX_RAID_1_ODD},
                                                      {"5", QX_RAID_5},
                                                      {"6", QX_RAID_6},
                                                      {"50", QX_RAID_50},
                                                      {"60", QX_RAID_60},
                                                      {"tandrel", QX_RAID_TANDREL},
                                                      {"tandrel-safe", QX_RAID_TANDREL_SAFE}};
  auto l = levels.find(text);
  if (l != levels.end() && (tandrel || l->first.rfind("tandrel", 0) != 0)) return l->second;
  if (text.rfind("0x", 0) == 0) return static_cast<QX_U8>(parseNumber(text, 0xFF, "--level"));
  usageError(tandrel
                 ? fmt::format("--level: '{}' is not a level (0, 1, 10, 1e, 5, 6, 50, 60, tandrel, "
                               "tandrel-safe, or a code as 0x0c)",
                               text)
                 : fmt::format("--level: '{}' is not a level (0, 1, 10, 1e, 5, 6, 50, 60, or a code as 0x05)",
                               text));
}

std::vector<QX_U16> parseDisks(const std::string& text, size_t most, const std::string& what) {
  std::vector<QX_U16> ids;
  std::stringstream in(text);
  std::string one;
  while (std::getline(in, one, ',')) ids.push_back(static_cast<QX_U16>(parseNumber(one, 0xFFFE, "--pd")));
  if (ids.empty()) usageError(fmt::format("--pd: name the {}, as 1,2,3", what));
  if (ids.size() > most) usageError(fmt::format("--pd: at most {} disks", most));
  return ids;
}

void confirm(const Args& args, const std::string& what, const std::string& effect) {
  if (args.has("--yes")) return;
  VdHooks& h = vdHooks();
  if (!h.terminal()) usageError(fmt::format("{} {}: give --yes to go on without a terminal", what, effect));
  if (!h.ask(fmt::format("{} {}. Go on?", what, effect))) usageError(fmt::format("{}: not confirmed", what));
}

namespace {

// The record of vd create, vd maxsize and vd migrate from the options.
Create_LD_Param paramFrom(const Args& args, bool creation) {
  Create_LD_Param p;
  std::memset(&p, 0, sizeof p);
  p.RaidMode = parseLevel(args.text("--level"), true);
  const std::vector<QX_U16> disks = parseDisks(args.text("--pd"), QX_LD_MAX_MEMBERS, "member disks");
  p.HDCount = static_cast<QX_U8>(disks.size());
  std::memcpy(p.HDIDs, disks.data(), disks.size() * sizeof disks[0]);
  p.StripeBlockSize = static_cast<QX_U16>(args.number("--stripe", 64));
  const QX_U8 parity = p.RaidMode == QX_RAID_60 ? 4 : p.RaidMode == QX_RAID_6 ? 2 : 0;
  p.NumParityDisk = static_cast<QX_U8>(args.number("--parity", parity));
  if (args.has("--size")) {
    const unsigned long long mib = parseSize(args.text("--size"));
    p.Size = QX_U64{static_cast<QX_U32>(mib), static_cast<QX_U32>(mib >> 32)};
    // A size the caller chose is kept by adapters that otherwise size the VD themselves.
    if (mib != 0) p.ReservedForApp = 1;
  }
  if (!creation) return p;
  p.CachePolicy = static_cast<QX_U8>(args.number("--cache", 0x01));
  p.RoundingScheme = static_cast<QX_U8>(args.number("--rounding", 0));
  if (args.has("--init")) {
    static const std::map<std::string, QX_U8> inits = {{"none", 0}, {"fast", 1}, {"background", 2}};
    p.InitializationOption = choice(args, "--init", inits);
  }
  if (args.has("--name")) {
    const std::string name = args.text("--name");
    if (name.size() > sizeof p.Name - 1)
      usageError(fmt::format("--name: '{}' is longer than {} bytes", name, sizeof p.Name - 1));
    std::memcpy(p.Name, name.data(), name.size());
  }
  return p;
}

QX_U16 vdOf(const Args& args) { return static_cast<QX_U16>(args.number("--vd")); }

std::string kindWord(uint8_t bga) { return activityWord(bga); }

// The activity states of the event texts; 4 and 7 end an activity badly.
std::string stateWord(uint8_t state) {
  static const char* const words[] = {"started",   "running", "paused", "resumed",     "aborted",
                                      "completed", "running", "failed", "auto paused", "auto resumed"};
  return state < std::size(words) ? words[state] : fmt::format("state {}", state);
}
bool endedBadly(uint8_t state) { return state == 4 || state == 7; }

std::string timeLeft(std::optional<double> seconds) {
  if (!seconds) return "-";
  const auto s = static_cast<unsigned long long>(*seconds + 0.5);
  return s >= 3600 ? fmt::format("{}h{:02}m", s / 3600, s / 60 % 60)
                   : fmt::format("{}m{:02}s", s / 60, s % 60);
}

struct Seen {
  std::chrono::steady_clock::time_point firstAt;
  unsigned firstPercent = 0;
  LD_STATUS last{};
};

// Polls the status list until no watched VD has an activity. Updates go to the hooks' stream, redrawn on a
// terminal, one line (or JSON object) each otherwise. Ctrl-C stops the watch and leaves the activities
// running.
Document watch(QX_U8 id, std::optional<QX_U16> only, double interval) {
  VdHooks& h = vdHooks();
  std::ostream& out = h.out ? *h.out : std::cout;
  const bool redraw = !h.json && h.terminal();
  std::map<uint16_t, Seen> seen;
  std::set<uint16_t> badly;
  bool interrupted = false;
  for (bool first = true;; first = false) {
    if (!first) h.sleep(interval);
    if (h.interrupted()) {
      interrupted = true;
      break;
    }
    const auto now = std::chrono::steady_clock::now();
    bool running = false;
    for (const LD_STATUS& s :
         listAll<LD_STATUS>(id, QX_LD_GetStatus, fmt::format("reading the VD states of adapter {}", id))) {
      if (only && s.LDID != *only) continue;
      auto known = seen.find(s.LDID);
      if (s.Bga == 0) {
        // An activity seen before ended: how is told by its end state (or the last one seen).
        if (known != seen.end() && (endedBadly(s.BgaState) || endedBadly(known->second.last.BgaState)))
          badly.insert(s.LDID);
        if (known != seen.end()) seen.erase(known);
        continue;
      }
      if (endedBadly(s.BgaState)) {
        badly.insert(s.LDID);
        seen.erase(s.LDID);
        continue;
      }
      running = true;
      if (known == seen.end() || known->second.last.Bga != s.Bga)
        known = seen.insert_or_assign(s.LDID, Seen{now, s.BgaPercentage, s}).first;
      Seen& v = known->second;
      v.last = s;
      std::optional<double> left;
      const double elapsed = std::chrono::duration<double>(now - v.firstAt).count();
      if (s.BgaPercentage > v.firstPercent && elapsed > 0)
        left = elapsed / (s.BgaPercentage - v.firstPercent) * (100.0 - s.BgaPercentage);
      if (h.json) {
        nlohmann::ordered_json update = {
            {"schema", kSchema},
            {"update",
             {{"adapter", id},
              {"vd", s.LDID},
              {"activity", {{"value", s.Bga}, {"name", kindWord(s.Bga)}}},
              {"state", {{"value", s.BgaState}, {"name", stateWord(s.BgaState)}}},
              {"progress_percent", s.BgaPercentage},
              {"seconds_left",
               left ? nlohmann::ordered_json(std::llround(*left)) : nlohmann::ordered_json()}}}};
        out << update.dump() << '\n';
      } else {
        out << (redraw ? "\r\x1b[K" : "")
            << fmt::format("VD {}: {} {}, {} %, {} left", s.LDID, kindWord(s.Bga), stateWord(s.BgaState),
                           s.BgaPercentage, timeLeft(left))
            << (redraw ? "" : "\n");
      }
      out.flush();
    }
    if (!running) break;
  }
  if (redraw) out << '\n';
  if (!badly.empty()) {
    std::string list;
    for (uint16_t v : badly) list += (list.empty() ? "" : ", ") + std::to_string(v);
    Failure f;
    f.code = ExitCode::Status;
    f.source = Source::Adapter;
    f.message = fmt::format("the activity of VD {} on adapter {} was aborted or failed", list, id);
    throw Error(f);
  }
  Row row{"",
          {text("watch", "Watch", interrupted ? "stopped; the activities go on" : "every activity ended")}};
  return Document().record("watch", std::move(row));
}

double intervalOf(const Args& args) { return static_cast<double>(args.number("--interval", 2)); }

// After a command that started an activity on VD @vd: the watch, or a one-line result.
Document started(const Args& args, QX_U8 id, QX_U16 vd, const std::string& what) {
  if (args.has("--watch")) return watch(id, vd, intervalOf(args));
  Row row{"", {number("vd", "VD", vd), text("started", "Started", what)}};
  return Document().record("started", std::move(row));
}

Document done(QX_U8 /*id*/, std::optional<QX_U16> vd, const std::string& what) {
  Row row{"", {text("done", "Done", what)}};
  if (vd) row.fields.insert(row.fields.begin(), number("vd", "VD", *vd));
  return Document().record("done", std::move(row));
}

std::vector<LD_Info> vdList(QX_U8 id) {
  return listAll<LD_Info>(id, QX_LD_GetInfo, fmt::format("listing the VDs of adapter {}", id));
}

Document create(const Args& args) {
  const QX_U8 id = args.adapter();
  Create_LD_Param p = paramFrom(args, true);
  confirm(args, "creating a VD over the disks " + args.text("--pd"));
  std::set<uint16_t> before;
  for (const LD_Info& v : vdList(id)) before.insert(v.ID);
  check(QX_LD_Create(id, &p), fmt::format("creating a VD on adapter {}", id));
  std::optional<LD_Info> made;
  for (const LD_Info& v : vdList(id))
    if (!before.count(v.ID)) made = v;
  if (!made) return done(id, std::nullopt, "created");
  const QX_U16 vd = made->ID;
  if (args.has("--watch")) return watch(id, vd, intervalOf(args));
  Row row{
      fmt::format("VD {}", vd),
      {number("vd", "VD", vd), state("raid_level", "Level", made->RaidMode, raidLevelWord(made->RaidMode)),
       size("size_kib", "Size", u64Of(made->Size)), number("members", "Members", made->HDCount),
       size("stripe_kib", "Stripe", made->StripeBlockSize)}};
  return Document().record("vd", std::move(row));
}

Document maxSize(const Args& args) {
  const QX_U8 id = args.adapter();
  Create_LD_Param p = paramFrom(args, true);
  check(QX_LD_GetMaxSize(id, &p), fmt::format("asking adapter {} for the largest VD", id));
  Row row{"", {size("max_size_kib", "Largest size", u64Of(p.Size))}};
  return Document().record("max_size", std::move(row));
}

Document remove(const Args& args) {
  const QX_U8 id = args.adapter();
  const QX_U16 vd = vdOf(args);
  confirm(args, fmt::format("deleting VD {}", vd));
  check(QX_LD_Delete(id, vd, args.has("--erase-mbr") ? 1 : 0),
        fmt::format("deleting VD {} of adapter {}", vd, id));
  return done(id, vd, "deleted");
}

Document init(const Args& args) {
  const QX_U8 id = args.adapter();
  const QX_U16 vd = vdOf(args);
  static const std::map<std::string, QX_U8> types = {{"fast", QX_LD_INIT_FAST},
                                                     {"foreground", QX_LD_INIT_FOREGROUND},
                                                     {"background", QX_LD_INIT_BACKGROUND}};
  const QX_U8 type = choice(args, "--type", types);
  confirm(args, fmt::format("initialising VD {}", vd));
  check(QX_LD_StartINIT(id, vd, type), fmt::format("initialising VD {} of adapter {}", vd, id));
  return started(args, id, vd, args.text("--type") + " initialisation");
}

Document consistencyCheck(const Args& args) {
  const QX_U8 id = args.adapter();
  const QX_U16 vd = vdOf(args);
  const bool fix = args.has("--fix");
  check(QX_LD_StartConsistencyCheck(id, vd, fix ? 1 : 0),
        fmt::format("checking VD {} of adapter {}", vd, id));
  return started(args, id, vd, fix ? "consistency check and fix" : "consistency check");
}

Document rebuild(const Args& args) {
  const QX_U8 id = args.adapter();
  const QX_U16 vd = vdOf(args);
  const auto pd = static_cast<QX_U16>(args.number("--pd"));
  confirm(args, fmt::format("rebuilding VD {} onto disk {}", vd, pd));
  check(QX_LD_StartRebuild(id, vd, pd),
        fmt::format("rebuilding VD {} of adapter {} onto disk {}", vd, id, pd));
  return started(args, id, vd, fmt::format("rebuild onto disk {}", pd));
}

Document bga(const Args& args) {
  const QX_U8 id = args.adapter();
  const QX_U16 vd = vdOf(args);
  static const std::map<std::string, QX_U8> actions = {{"pause", QX_LD_BGA_PAUSE},
                                                       {"resume", QX_LD_BGA_RESUME},
                                                       {"abort", QX_LD_BGA_ABORT},
                                                       {"restart", QX_LD_BGA_RESTART}};
  const QX_U8 action = choice(args, "--action", actions);
  if (action == QX_LD_BGA_RESTART) confirm(args, fmt::format("restarting the activity of VD {}", vd));
  check(QX_LD_BGAControl(id, vd, action),
        fmt::format("{} the activity of VD {} of adapter {}", args.text("--action"), vd, id));
  if (action == QX_LD_BGA_RESTART || action == QX_LD_BGA_RESUME)
    return started(args, id, vd, args.text("--action"));
  return done(id, vd, args.text("--action"));
}

Document pauseAll(const Args& args) {
  const QX_U8 id = args.adapter();
  check(QX_LD_PauseAll(id), fmt::format("pausing the activities of adapter {}", id));
  return done(id, std::nullopt, "every activity paused");
}

Document migrate(const Args& args) {
  const QX_U8 id = args.adapter();
  Create_LD_Param p = paramFrom(args, false);
  const QX_U16 vd = vdOf(args);
  p.LDID = vd;
  if (args.has("--size-only")) {
    check(QX_LD_GetMigratedLdSize(id, &p),
          fmt::format("sizing the migration of VD {} of adapter {}", vd, id));
    Row row{"", {number("vd", "VD", vd), size("size_kib", "Size after migration", u64Of(p.Size))}};
    return Document().record("migrated_size", std::move(row));
  }
  check(QX_LD_StartMigration(id, &p), fmt::format("migrating VD {} of adapter {}", vd, id));
  return started(args, id, vd, "migration");
}

Document import(const Args& args) {
  const QX_U8 id = args.adapter();
  const QX_U16 vd = vdOf(args);
  check(QX_LD_Import(id, vd), fmt::format("importing VD {} of adapter {}", vd, id));
  return done(id, vd, "imported");
}

Document report(const Args& args) {
  const QX_U8 id = args.adapter();
  const QX_U16 vd = vdOf(args);
  check(QX_LD_Report(id, vd), fmt::format("reporting VD {} of adapter {}", vd, id));
  return done(id, vd, "reported");
}

const OptionEntry kId{"ID", "Adapter ID", Value::Adapter};
const OptionEntry kVd{"--vd", "VD ID", Value::Number, 0xFFFF, true};
const OptionEntry kYes{"--yes", "Go on without asking (needed without a terminal)", Value::Flag};
const OptionEntry kWatch{"--watch", "Follow the activity until it ends (Ctrl-C stops following)",
                         Value::Flag};
const OptionEntry kInterval{"--interval", "Seconds between two looks with --watch (default 2)", Value::Number,
                            3600};

std::vector<OptionEntry> recordOptions(bool creation) {
  std::vector<OptionEntry> o = {
      kId,
      {"--level", "RAID level: 0, 1, 10, 1e, 5, 6, 50, 60, tandrel, tandrel-safe, or a code (0x0c)",
       Value::Text, 0, true},
      {"--pd", "Member disks, as 1,2,3 (a migration: old and new members)", Value::Text, 0, true},
      {"--size", "Size with a unit (MiB, GiB, TiB; a number alone is MiB), or max", Value::Text},
      {"--stripe", "Stripe size in KiB (default 64)", Value::Number, 0xFFFF},
      {"--parity", "Parity disks of RAID 6 and 60 (default 2, for RAID 60 4)", Value::Number, 0xFF},
  };
  if (creation) {
    o.push_back({"--cache", "Cache policy bits (default 0x01)", Value::Number, 0xFF});
    o.push_back({"--init", "Initialisation: none, fast, background", Value::Text});
    o.push_back({"--rounding", "Size rounding: 0 none, 1 to 1000 MiB, 2 to 10000 MiB", Value::Number, 2});
    o.push_back({"--name", "Name, at most 15 bytes", Value::Text});
  }
  return o;
}

}  // namespace

Document watchStatus(const Args& args) {
  const QX_U8 id = args.adapter();
  std::optional<QX_U16> only;
  if (args.has("--vd")) only = vdOf(args);
  return watch(id, only, intervalOf(args));
}

std::vector<CommandEntry> vdChangeCommands() {
  std::vector<OptionEntry> createOptions = recordOptions(true);
  for (const OptionEntry& o : {kYes, kWatch, kInterval}) createOptions.push_back(o);
  std::vector<OptionEntry> migrateOptions = recordOptions(false);
  migrateOptions.insert(migrateOptions.begin() + 1, kVd);
  for (const OptionEntry& o :
       {OptionEntry{"--size-only", "Only show the size after the migration", Value::Flag}, kWatch, kInterval})
    migrateOptions.push_back(o);
  return {
      {{"vd", "create"}, "Create a VD", createOptions, create},
      {{"vd", "maxsize"}, "Show the largest VD the disks allow", recordOptions(true), maxSize},
      {{"vd", "delete"},
       "Delete a VD",
       {kId, kVd, {"--erase-mbr", "Erase its partition table first", Value::Flag}, kYes},
       remove},
      {{"vd", "init"},
       "Initialise a VD",
       {kId,
        kVd,
        {"--type", "fast, foreground or background", Value::Text, 0, true},
        kYes,
        kWatch,
        kInterval},
       init},
      {{"vd", "check"},
       "Start a consistency check",
       {kId, kVd, {"--fix", "Fix what the check finds", Value::Flag}, kWatch, kInterval},
       consistencyCheck},
      {{"vd", "rebuild"},
       "Rebuild a VD onto a disk",
       {kId, kVd, {"--pd", "The disk to rebuild onto", Value::Number, 0xFFFF, true}, kYes, kWatch, kInterval},
       rebuild},
      {{"vd", "bga"},
       "Control a VD's background activity",
       {kId,
        kVd,
        {"--action", "pause, resume, abort or restart", Value::Text, 0, true},
        kYes,
        kWatch,
        kInterval},
       bga},
      {{"vd", "pause-all"}, "Pause every background activity of an adapter", {kId}, pauseAll},
      {{"vd", "migrate"}, "Migrate a VD to another level or member set", migrateOptions, migrate},
      {{"vd", "import"}, "Import a foreign VD", {kId, kVd}, import},
      {{"vd", "report"}, "Report a VD to the adapter", {kId, kVd}, report},
  };
}

}  // namespace qxcli
