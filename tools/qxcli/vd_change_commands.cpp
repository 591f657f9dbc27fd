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
#include <qxapi/osDisk.h>
#include <qxapi/vd.h>

#include "objects.h"
#include "signals.h"
#include "storage_output.h"
#include "vd_watch.h"
#include "watch.h"

namespace qxcli {

// Builds the hooks for a run from a real command line; confirm and create reach them through
// vdHooks(). The json member is not set here, so it keeps whatever VdHooks gives it.
VdHooks defaultVdHooks() {
  VdHooks h;
  // Both streams have to be terminals, because ask writes its question to stderr and reads the
  // answer from stdin.
  h.terminal = [] { return isatty(STDIN_FILENO) == 1 && isatty(STDERR_FILENO) == 1; };
  // Only y, Y or yes counts as consent: an empty line, end of input or another spelling such as
  // Yes declines. Asking on stderr keeps the question out of output redirected from stdout.
  h.ask = [](const std::string& question) {
    std::cerr << question << " [y/N] " << std::flush;
    std::string answer;
    if (!std::getline(std::cin, answer)) return false;
    return answer == "y" || answer == "Y" || answer == "yes";
  };
  h.redraws = [] { return isatty(STDOUT_FILENO) == 1; };
  h.interrupted = [] { return DeferredSignals::pending() != 0; };
  // In short steps, so Ctrl-C ends a long interval at once.
  h.sleep = [](double seconds) {
    // The steady clock keeps a change of the system time from stretching or cutting the wait. With
    // zero or negative seconds the loop ends without sleeping.
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (DeferredSignals::pending() == 0 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
  };
  // Seconds since the steady clock's own epoch, not a time of day, so only the difference between
  // two readings means anything.
  h.clock = [] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
  };
  h.out = &std::cout;
  return h;
}

// One set of hooks for the whole process, built on the first call. It is handed out by reference,
// so a member changed through it is seen by later callers too.
VdHooks& vdHooks() {
  static VdHooks hooks = defaultVdHooks();
  return hooks;
}

// Unit factors counted in MiB, the unit parseSize returns: a TiB is 1024 * 1024 = 1048576 MiB.
constexpr unsigned long long kMiB = 1, kGiB = 1024, kTiB = 1024 * 1024;

// Turns the text of --size into whole MiB. 0 is reserved to mean max, which is why a typed size of
// zero is refused further down. For example, 1.5G splits into 1.5 and G and gives 1.5 * 1024 =
// 1536.
unsigned long long parseSize(const std::string& text) {
  if (text == "max") return 0;
  size_t end = 0;
  // The cast matters because isdigit is undefined for negative char values, which bytes outside
  // ASCII can be. A sign is not accepted here, so -5 leaves an empty number and is refused.
  while (end < text.size() && (std::isdigit(static_cast<unsigned char>(text[end])) || text[end] == '.'))
    ++end;
  const std::string number = text.substr(0, end), unit = text.substr(end);
  static const std::map<std::string, unsigned long long> units = {
      {"", kMiB}, {"M", kMiB}, {"MiB", kMiB}, {"G", kGiB}, {"GiB", kGiB}, {"T", kTiB}, {"TiB", kTiB}};
  // Units match exactly and with case: G and GiB are known, while g, GB or a space before the unit
  // are not.
  auto u = units.find(unit);
  // True once the number holds something besides dots, so that stold below has digits to convert.
  // An empty number or a lone dot gives false.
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
  // A fraction of a MiB is refused, not rounded: 1.1G would be 1126.4. The upper bound has to come
  // before the cast at the end, since converting a value too large for the integer type is
  // undefined; it also stops an infinite product.
  if (mib != std::floor(mib) || mib >= 18446744073709551615.0L)
    usageError(fmt::format("--size: '{}' is not a whole number of MiB", text));
  if (mib == 0) usageError("--size: give a size above 0, or max");
  return static_cast<unsigned long long>(mib);
}

// Looks the text up as a level name first and reads it as a code only after that, so 10 means RAID
// 10 while 0x10 is the code 16. The tandrel flag decides whether the tandrel names are accepted
// and whether the error text offers them.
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
  // With tandrel false, a name starting with tandrel falls through although the map holds it. It
  // does not start with 0x either, so it ends in the usage error.
  if (l != levels.end() && (tandrel || l->first.rfind("tandrel", 0) != 0)) return l->second;
  if (text.rfind("0x", 0) == 0) return static_cast<QX_U8>(parseNumber(text, 0xFF, "--level"));
  usageError(tandrel
                 ? fmt::format("--level: '{}' is not a level (0, 1, 10, 1e, 5, 6, 50, 60, tandrel, "
                               "tandrel-safe, or a code as 0x0c)",
                               text)
                 : fmt::format("--level: '{}' is not a level (0, 1, 10, 1e, 5, 6, 50, 60, or a code as 0x05)",
                               text));
}

// Splits a comma-separated list into disk IDs in the order given, without looking for duplicates.
// The limit in most protects callers that copy the result into a fixed array, as paramFrom does;
// what only words the error for an empty list.
std::vector<QX_U16> parseDisks(const std::string& text, size_t most, const std::string& what) {
  std::vector<QX_U16> ids;
  std::stringstream in(text);
  std::string one;
  while (std::getline(in, one, ',')) ids.push_back(static_cast<QX_U16>(parseNumber(one, 0xFFFE, "--pd")));
  if (ids.empty()) usageError(fmt::format("--pd: name the {}, as 1,2,3", what));
  if (ids.size() > most) usageError(fmt::format("--pd: at most {} disks", most));
  return ids;
}

// Returns only if the user agreed; otherwise inputError ends the command. Callers must therefore
// place it before the adapter call that changes something.
void confirm(const Args& args, const std::string& what, const std::string& effect) {
  // Checked ahead of --yes, so a command missing its destroying() mark in vdChangeCommands fails
  // even in runs that would not have asked.
  if (!args.command().destroys)
    throw std::logic_error("qxcli: " + args.commandName() + " asks without being marked as destroying data");
  if (args.has("--yes")) return;
  VdHooks& h = vdHooks();
  // Without a terminal nobody can answer, so the command stops here instead of reading an answer
  // from piped input.
  if (!h.terminal()) inputError(fmt::format("{} {}: give --yes to go on without a terminal", what, effect));
  if (!h.ask(fmt::format("{} {}. Go on?", what, effect))) inputError(fmt::format("{}: not confirmed", what));
}

// Hands watchActivities a poll that reads the VD states afresh on each call. An empty only list
// means every VD of the adapter; otherwise just the VDs in it are reported.
Document watchVds(const Args& args, QX_U8 id, const std::vector<QX_U16>& only, bool named) {
  // id and only are captured by value, so the poll holds its own copies and does not depend on the
  // parameters of this function.
  const Poll poll = [id, only] {
    std::vector<Look> looks;
    std::set<uint16_t> listed;
    for (const LD_STATUS& s :
         listAll<LD_STATUS>(id, QX_LD_GetStatus, fmt::format("reading the VD states of adapter {}", id))) {
      // Recorded before the filter, so listed holds every VD the adapter returned and the loop
      // further down can tell which requested ones are gone.
      listed.insert(s.LDID);
      if (!only.empty() && std::find(only.begin(), only.end(), s.LDID) == only.end()) continue;
      Look l;
      l.object = fmt::format("VD {}", s.LDID);
      l.ids = {{"adapter", id}, {"vd", s.LDID}};
      l.activity = s.Bga;
      l.activityWord = activityWord(s.Bga);
      l.state = s.BgaState;
      l.stateWord = activityStateWord(s.BgaState);
      l.percent = static_cast<uint32_t>(s.BgaPercentage);
      // An offline VD is marked failed whatever its activity state says.
      if (s.Status == QX_LD_STATUS_OFFLINE) l.failed = fmt::format("VD {} is offline", s.LDID);
      l.resume = fmt::format("qxcli vd bga {} --vd {} --action resume", id, s.LDID);
      looks.push_back(std::move(l));
    }
    // A requested VD that has left the list still yields a look, with present set to false.
    // Without this its disappearance would look the same as having nothing to report.
    for (QX_U16 vd : only)
      if (!listed.count(vd)) {
        Look l;
        l.object = fmt::format("VD {}", vd);
        l.ids = {{"adapter", id}, {"vd", vd}};
        l.present = false;
        looks.push_back(std::move(l));
      }
    return looks;
  };
  return watchActivities(args, poll, named);
}

namespace vd_change_commands {
namespace {

// The record of vd create, vd maxsize and vd migrate from the options.
Create_LD_Param paramFrom(const Args& args, bool creation) {
  // Zeroed as a whole, so each field the options do not set reaches the adapter as 0, and a name
  // copied in below stays terminated.
  Create_LD_Param p;
  std::memset(&p, 0, sizeof p);
  p.RaidMode = parseLevel(args.text("--level"), true);
  const std::vector<QX_U16> disks = parseDisks(args.text("--pd"), QX_LD_MAX_MEMBERS, "member disks");
  p.HDCount = static_cast<QX_U8>(disks.size());
  // Relies on parseDisks having refused more than QX_LD_MAX_MEMBERS disks; a longer list would
  // write past HDIDs.
  std::memcpy(p.HDIDs, disks.data(), disks.size() * sizeof disks[0]);
  p.StripeBlockSize = static_cast<QX_U16>(args.number("--stripe"));
  // The default follows the level: 4 for RAID 60, 2 for RAID 6 and 0 for others. An explicit
  // --parity replaces it.
  const QX_U8 parity = p.RaidMode == QX_RAID_60 ? 4 : p.RaidMode == QX_RAID_6 ? 2 : 0;
  p.NumParityDisk = static_cast<QX_U8>(args.number("--parity", parity));
  if (args.has("--size")) {
    const unsigned long long mib = parseSize(args.text("--size"));
    // The low 32 bits go first, then the high ones. 4 TiB is 4194304 MiB and fits in the low half;
    // the high half becomes nonzero from 4294967296 MiB on. For max both halves stay 0, the same
    // record as without --size.
    p.Size = QX_U64{static_cast<QX_U32>(mib), static_cast<QX_U32>(mib >> 32)};
    // A size the caller chose is kept by adapters that otherwise size the VD themselves.
    if (mib != 0) p.ReservedForApp = 1;
  }
  // The options read below are the ones recordOptions adds only for creation, so both functions
  // must be given the same flag for a command. For a migration these fields stay 0.
  if (!creation) return p;
  p.CachePolicy = static_cast<QX_U8>(args.number("--cache"));
  p.RoundingScheme = static_cast<QX_U8>(args.number("--rounding"));
  if (args.has("--init")) {
    static const std::map<std::string, QX_U8> inits = {{"none", 0}, {"fast", 1}, {"background", 2}};
    p.InitializationOption = choice(args, "--init", inits);
  }
  if (args.has("--name")) {
    const std::string name = args.text("--name");
    // One byte is kept back for the terminating zero. The length counts bytes, so a name with
    // UTF-8 letters outside ASCII holds fewer characters.
    if (name.size() > sizeof p.Name - 1)
      usageError(fmt::format("--name: '{}' is longer than {} bytes", name, sizeof p.Name - 1));
    std::memcpy(p.Name, name.data(), name.size());
  }
  return p;
}

// Copies the IDs bytewise into a local array, which works whatever the alignment of HDIDs in the
// record. The count is capped at the array size, so a larger HDCount cannot read past the end.
std::vector<QX_U16> membersOf(const Create_LD_Param& p) {
  QX_U16 ids[QX_LD_MAX_MEMBERS];
  std::memcpy(ids, p.HDIDs, sizeof ids);
  return std::vector<QX_U16>(ids, ids + std::min<size_t>(p.HDCount, QX_LD_MAX_MEMBERS));
}

// kVd sets a maximum of 0xFFFF for --vd, which just fits the 16-bit ID.
QX_U16 vdOf(const Args& args) { return static_cast<QX_U16>(args.number("--vd")); }

// The VD option of a command on an existing VD, found in the list first.
QX_U16 existingVd(const Args& args, QX_U8 id) {
  const QX_U16 vd = vdOf(args);
  requireVd(id, vd);
  return vd;
}

// After a command that started an activity on VD @vd: the watch, or a one-line result.
Document started(const Args& args, QX_U8 id, QX_U16 vd, const std::string& what) {
  if (watchWanted(args)) return watchVds(args, id, {vd}, true);
  Row row{"", {number("vd", "VD", vd), text("started", "Started", what)}};
  return Document().record("started", std::move(row));
}

// Without a VD, as for pause-all, the row has the text alone. With one, its number is put in front
// so that it comes first.
Document done(std::optional<QX_U16> vd, const std::string& what) {
  Row row{"", {text("done", "Done", what)}};
  if (vd) row.fields.insert(row.fields.begin(), number("vd", "VD", *vd));
  return Document().record("done", std::move(row));
}

std::vector<LD_Info> vdList(QX_U8 id) {
  return listAll<LD_Info>(id, QX_LD_GetInfo, fmt::format("listing the VDs of adapter {}", id));
}

// N is deduced from the array, so the field's real size goes to fixedText and no terminating zero
// has to be assumed.
template <size_t N>
std::string textOf(const QX_U8 (&field)[N]) {
  uint8_t copy[N];
  std::memcpy(copy, field, N);
  return fixedText(copy, N);
}

// Finds the ID of the new VD by comparing the VD list from before and after the call. With IDs 0
// and 1 before and 0, 1 and 2 after, VD 2 is the new one.
Document create(const Args& args) {
  const QX_U8 id = args.adapter();
  Create_LD_Param p = paramFrom(args, true);
  const std::vector<QX_U16> members = membersOf(p);
  requireDisks(id, members);
  confirm(args, "creating a VD over the disks " + args.text("--pd"));
  std::set<uint16_t> before;
  // Read after the confirmation, which may wait a long time, so a VD that appeared meanwhile is
  // not taken for the new one. It must also precede QX_LD_Create, or the new VD would be in both
  // lists.
  for (const LD_Info& v : vdList(id)) before.insert(v.ID);
  const std::string doing = fmt::format("creating a VD on adapter {}", id);
  checkGuarded(QX_LD_Create(id, &p), id, {QX_OS_CHECK_HD, members}, doing);
  std::optional<LD_Info> made;
  for (const LD_Info& v : vdList(id))
    if (!before.count(v.ID)) made = v;
  // Creation has succeeded by now; if the list shows no new ID, the result just says so without a
  // number.
  if (!made) return done(std::nullopt, "created");
  const QX_U16 vd = made->ID;
  const std::string name = textOf(made->Name);
  Row row{fmt::format("VD {}", vd),
          {number("vd", "VD", vd), text("name", "Name", name),
           state("raid_level", "Level", made->RaidMode, raidLevelWord(made->RaidMode)),
           size("size_kib", "Size", u64Of(made->Size)), number("members", "Members", made->HDCount),
           size("stripe_kib", "Stripe", made->StripeBlockSize)}};
  if (!watchWanted(args)) return Document().record("vd", std::move(row));
  // The new VD is named before the updates of its watch.
  VdHooks& h = vdHooks();
  // Skipped for JSON, where this line of prose would break the output.
  if (!h.json && h.out)
    *h.out << fmt::format("Created VD {}{} on adapter {}.\n", vd, name.empty() ? "" : " (" + name + ")", id);
  Document watched = watchVds(args, id, {vd}, true);
  // The VD's own record comes first, followed by the blocks of the watch in their order.
  Document d;
  d.record("vd", std::move(row));
  for (Block& b : watched.blocks) d.blocks.push_back(std::move(b));
  return d;
}

Document maxSize(const Args& args) {
  const QX_U8 id = args.adapter();
  // Creation is true because this command is registered with the full option set of vd create.
  // Size goes in as requested and is read back from the same record as the answer.
  Create_LD_Param p = paramFrom(args, true);
  requireDisks(id, membersOf(p));
  check(QX_LD_GetMaxSize(id, &p), fmt::format("asking adapter {} for the largest VD", id));
  Row row{"", {size("max_size_kib", "Largest size", u64Of(p.Size))}};
  return Document().record("max_size", std::move(row));
}

Document remove(const Args& args) {
  const QX_U8 id = args.adapter();
  // The VD is looked up before the question, so nobody is asked to confirm deleting one that is
  // not there.
  const QX_U16 vd = existingVd(args, id);
  confirm(args, fmt::format("deleting VD {}", vd));
  checkGuarded(QX_LD_Delete(id, vd, args.has("--erase-mbr") ? 1 : 0), id, {QX_OS_CHECK_VD, {vd}},
               fmt::format("deleting VD {} of adapter {}", vd, id));
  return done(vd, "deleted");
}

Document init(const Args& args) {
  const QX_U8 id = args.adapter();
  static const std::map<std::string, QX_U8> types = {{"fast", QX_LD_INIT_FAST},
                                                     {"foreground", QX_LD_INIT_FOREGROUND},
                                                     {"background", QX_LD_INIT_BACKGROUND}};
  const QX_U8 type = choice(args, "--type", types);
  const QX_U16 vd = existingVd(args, id);
  confirm(args, fmt::format("initialising VD {}", vd));
  checkGuarded(QX_LD_StartINIT(id, vd, type), id, {QX_OS_CHECK_VD, {vd}},
               fmt::format("initialising VD {} of adapter {}", vd, id));
  return started(args, id, vd, args.text("--type") + " initialisation");
}

Document consistencyCheck(const Args& args) {
  const QX_U8 id = args.adapter();
  const QX_U16 vd = existingVd(args, id);
  const bool fix = args.has("--fix");
  // Only the fixing check rewrites data, so a plain check starts without a question.
  if (fix)
    confirm(args, fmt::format("fixing VD {} where its check finds it inconsistent", vd), "rewrites data");
  check(QX_LD_StartConsistencyCheck(id, vd, fix ? 1 : 0),
        fmt::format("checking VD {} of adapter {}", vd, id));
  return started(args, id, vd, fix ? "consistency check and fix" : "consistency check");
}

Document rebuild(const Args& args) {
  const QX_U8 id = args.adapter();
  const QX_U16 vd = existingVd(args, id);
  const QX_U16 pd = diskOf(args, id, "--pd");
  confirm(args, fmt::format("rebuilding VD {} onto disk {}", vd, pd));
  // The guard names the disk rather than the VD, as the disk is what gets overwritten.
  checkGuarded(QX_LD_StartRebuild(id, vd, pd), id, {QX_OS_CHECK_HD, {pd}},
               fmt::format("rebuilding VD {} of adapter {} onto disk {}", vd, id, pd));
  return started(args, id, vd, fmt::format("rebuild onto disk {}", pd));
}

Document bga(const Args& args) {
  const QX_U8 id = args.adapter();
  static const std::map<std::string, QX_U8> actions = {{"pause", QX_LD_BGA_PAUSE},
                                                       {"resume", QX_LD_BGA_RESUME},
                                                       {"abort", QX_LD_BGA_ABORT},
                                                       {"restart", QX_LD_BGA_RESTART}};
  const QX_U8 action = choice(args, "--action", actions);
  const QX_U16 vd = existingVd(args, id);
  if (action == QX_LD_BGA_RESTART) confirm(args, fmt::format("restarting the activity of VD {}", vd));
  // Refused before QX_LD_BGAControl, so a pause or abort combined with --watch leaves the activity
  // as it was.
  if ((action != QX_LD_BGA_RESTART && action != QX_LD_BGA_RESUME) && watchWanted(args))
    usageError(
        fmt::format("--watch follows a resumed or restarted activity, not '{}'", args.text("--action")));
  checkGuarded(QX_LD_BGAControl(id, vd, action), id, {QX_OS_CHECK_VD, {vd}},
               fmt::format("{} the activity of VD {} of adapter {}", args.text("--action"), vd, id));
  if (action == QX_LD_BGA_RESTART || action == QX_LD_BGA_RESUME)
    return started(args, id, vd, args.text("--action"));
  return done(vd, args.text("--action"));
}

Document pauseAll(const Args& args) {
  const QX_U8 id = args.adapter();
  check(QX_LD_PauseAll(id), fmt::format("pausing the activities of adapter {}", id));
  return done(std::nullopt, "every activity paused");
}

Document migrate(const Args& args) {
  const QX_U8 id = args.adapter();
  Create_LD_Param p = paramFrom(args, false);
  const QX_U16 vd = existingVd(args, id);
  const std::vector<QX_U16> members = membersOf(p);
  requireDisks(id, members);
  // The migration calls take no separate VD argument, so the record itself has to name the VD.
  p.LDID = vd;
  // Only asks for a size, so it returns before the confirmation. The answer comes back in p.Size.
  if (args.has("--size-only")) {
    if (watchWanted(args)) usageError("--size-only starts nothing to watch");
    check(QX_LD_GetMigratedLdSize(id, &p),
          fmt::format("sizing the migration of VD {} of adapter {}", vd, id));
    Row row{"", {number("vd", "VD", vd), size("size_kib", "Size after migration", u64Of(p.Size))}};
    return Document().record("migrated_size", std::move(row));
  }
  confirm(args, fmt::format("migrating VD {} over the disks {}", vd, args.text("--pd")), "rewrites data");
  checkGuarded(QX_LD_StartMigration(id, &p), id, {QX_OS_CHECK_HD, members},
               fmt::format("migrating VD {} of adapter {}", vd, id));
  return started(args, id, vd, "migration");
}

Document import(const Args& args) {
  const QX_U8 id = args.adapter();
  const QX_U16 vd = vdOf(args);  // a foreign VD: the adapter does not list it among its own
  check(QX_LD_Import(id, vd), fmt::format("importing VD {} of adapter {}", vd, id));
  return done(vd, "imported");
}

Document report(const Args& args) {
  const QX_U8 id = args.adapter();
  const QX_U16 vd = existingVd(args, id);
  check(QX_LD_Report(id, vd), fmt::format("reporting VD {} of adapter {}", vd, id));
  return done(vd, "reported");
}

const OptionEntry kId{"ID", "Adapter ID", Value::Adapter};
const OptionEntry kVd{"--vd", "VD ID", Value::Number, 0xFFFF, true};

// The creation flag adds the options that only a new VD has and changes the default shown for
// --size. kId must stay first, because vdChangeCommands inserts --vd right behind it.
std::vector<OptionEntry> recordOptions(bool creation) {
  std::vector<OptionEntry> o = {
      kId,
      {"--level", "RAID level: 0, 1, 10, 1e, 5, 6, 50, 60, tandrel, tandrel-safe, or a code (0x0c)",
       Value::Text, 0, true},
      {"--pd", "Member disks, as 1,2,3 (a migration: old and new members)", Value::Text, 0, true},
      {.name = "--size",
       .help = "Size with a unit (MiB, GiB, TiB; a number alone is MiB), or max",
       .value = Value::Text,
       .byDefault = creation ? "max" : "the adapter's"},
      {.name = "--stripe", .help = "Stripe size in KiB", .max = 0xFFFF, .byDefault = "64"},
      {.name = "--parity", .help = "Parity disks of RAID 6 and 60", .byDefault = "2, for RAID 60 4"},
  };
  if (creation) {
    o.push_back({.name = "--cache", .help = "Cache policy bits", .byDefault = "0x01"});
    o.push_back({.name = "--init",
                 .help = "Initialisation: none, fast, background",
                 .value = Value::Text,
                 .byDefault = "none"});
    o.push_back({.name = "--rounding",
                 .help = "Size rounding: 0 none, 1 to 1000 MiB, 2 to 10000 MiB",
                 .max = 2,
                 .byDefault = "0"});
    o.push_back(
        {.name = "--name", .help = "Name, at most 15 bytes", .value = Value::Text, .byDefault = "none"});
  }
  return o;
}

}  // namespace
}  // namespace vd_change_commands

Document watchStatus(const Args& args) {
  using namespace vd_change_commands;
  const QX_U8 id = args.adapter();
  std::vector<QX_U16> only;
  if (args.has("--vd")) only.push_back(existingVd(args, id));
  // With no --vd the list is empty and all VDs are watched; the last argument tells the watch
  // whether the user named one.
  return watchVds(args, id, only, !only.empty());
}

// Ties each command's words, help and options to its handler. A handler that calls confirm needs
// the destroying() mark, even if it asks only in some cases, as vd check does with --fix and vd
// bga with restart.
std::vector<CommandEntry> vdChangeCommands() {
  using namespace vd_change_commands;
  std::vector<OptionEntry> migrateOptions = recordOptions(false);
  // Position 1 puts --vd directly after the adapter ID, ahead of the record options.
  migrateOptions.insert(migrateOptions.begin() + 1, kVd);
  migrateOptions.push_back({"--size-only", "Only show the size after the migration", Value::Flag});
  const OptionEntry kDisk{
      .name = "--pd", .help = "The disk to rebuild onto", .value = Value::Disk, .required = true};
  return {
      watching(destroying({{"vd", "create"}, "Create a VD", recordOptions(true), create})),
      {{"vd", "maxsize"}, "Show the largest VD the disks allow", recordOptions(true), maxSize},
      destroying({{"vd", "delete"},
                  "Delete a VD",
                  {kId, kVd, {"--erase-mbr", "Erase its partition table first", Value::Flag}},
                  remove}),
      watching(destroying({{"vd", "init"},
                           "Initialise a VD",
                           {kId, kVd, {"--type", "fast, foreground or background", Value::Text, 0, true}},
                           init})),
      watching(
          destroying({{"vd", "check"},
                      "Start a consistency check (with --fix, one that rewrites what it finds inconsistent)",
                      {kId, kVd, {"--fix", "Fix what the check finds", Value::Flag}},
                      consistencyCheck})),
      watching(destroying({{"vd", "rebuild"}, "Rebuild a VD onto a disk", {kId, kVd, kDisk}, rebuild})),
      watching(destroying({{"vd", "bga"},
                           "Control a VD's background activity (restart asks first)",
                           {kId, kVd, {"--action", "pause, resume, abort or restart", Value::Text, 0, true}},
                           bga})),
      {{"vd", "pause-all"}, "Pause every background activity of an adapter", {kId}, pauseAll},
      watching(destroying(
          {{"vd", "migrate"}, "Migrate a VD to another level or member set", migrateOptions, migrate})),
      {{"vd", "import"}, "Import a foreign VD", {kId, kVd}, import},
      {{"vd", "report"}, "Report a VD to the adapter", {kId, kVd}, report},
  };
}

}  // namespace qxcli
