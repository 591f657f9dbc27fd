// Changing disks: pd cache, pd spare add|remove, pd wipe, pd set-status,
// pd patrol, pd scrub and pd bga-control, with the watch of a disk's activity.
#include <cctype>
#include <chrono>
#include <cstring>
#include <iostream>
#include <map>
#include <string>

#include <fmt/format.h>
#include <qxapi/osDisk.h>
#include <qxapi/pd.h>
#include <qxapi/status.h>

#include "objects.h"
#include "storage_output.h"
#include "vd_watch.h"
#include "watch.h"

namespace qxcli {
namespace pd_state_commands {
namespace {

// A guarded command on disk @disk: the OS check's refusal names it.
void checkOnDisk(QX_U8 status, QX_U8 id, QX_U16 disk, const std::string& doing) {
  checkGuarded(status, id, {QX_OS_CHECK_HD, {disk}}, doing);
}

// The closing record shared by the commands that end with a plain confirmation. setStatus adds a
// field to its last row, so it must keep giving a block with a row in it.
Document done(QX_U8 id, QX_U16 disk, const std::string& what) {
  return Document().record(
      "done", {"", {adapterField(id), number("disk", "Disk", disk), text("done", "Done", what)}});
}

// --- pd cache

Document cache(const Args& args) {
  // A read, change and write of the whole settings record. QX_PD_SetConfig takes a full HD_CONFIG,
  // so the current one is fetched first and a single field is changed; sending a fresh record
  // would put zeros in place of the other settings.
  const QX_U8 id = args.adapter();
  const QX_U16 disk = diskOf(args, id);
  const bool on = args.boolean("STATE");
  HD_CONFIG c;
  std::memset(&c, 0, sizeof c);
  bool found = false;
  check(byId(id, QX_PD_GetConfig, disk, &c, sizeof c, found),
        fmt::format("reading the settings of disk {} on adapter {}", disk, id));
  // Must stop here, before the write: with no record found, c does not hold this disk's settings.
  if (!found) noSuchObject(fmt::format("adapter {} has no disk {}", id, disk));
  c.WriteCacheOn = on ? 1 : 0;
  check(QX_PD_SetConfig(id, disk, &c),
        fmt::format("switching the write cache of disk {} on adapter {} {}", disk, id, on ? "on" : "off"));
  // Reports the state that was asked for once the adapter has accepted it; the setting is not read
  // back.
  return Document().record("cache",
                           {"",
                            {adapterField(id), number("disk", "Disk", disk),
                             flag("write_cache", "Write cache", on, "on", "off"), hostKeptField(id, false)}});
}

// --- pd spare

Document spareAdd(const Args& args) {
  const QX_U8 id = args.adapter();
  const QX_U16 disk = diskOf(args, id);
  // Kept apart from the number, since --dg 0 and no --dg both leave dg at 0. The cast below fits
  // because the option's maximum is 0xFFFF.
  const bool group = args.has("--dg");
  const auto dg = static_cast<QX_U16>(args.number("--dg", 0));
  // A wrong disk group is refused before the user is asked to confirm.
  if (group) requireDg(id, dg);
  const std::string what = group ? fmt::format("making disk {} a spare of disk group {}", disk, dg)
                                 : fmt::format("making disk {} a global spare", disk);
  confirm(args, what, "may destroy data");
  // One of the two calls runs, picked by the same flag that chose the wording in the question, so
  // what was confirmed is what is done.
  checkOnDisk(group ? QX_PD_FreeHD2DGSpare(id, disk, dg) : QX_PD_FreeHD2GlobalSpare(id, disk), id, disk,
              fmt::format("{} on adapter {}", what, id));
  Row row{"",
          {adapterField(id), number("disk", "Disk", disk),
           text("role", "Role", group ? "DG spare" : "global spare")}};
  if (group) row.fields.push_back(number("dg", "Disk group", dg));
  return Document().record("spare", std::move(row));
}

Document spareRemove(const Args& args) {
  const QX_U8 id = args.adapter();
  const QX_U16 disk = diskOf(args, id);
  const QX_U8 status = QX_PD_Spare2FreeHD(id, disk);
  // This status gets a message of its own that says the disk is no spare. The failure is still
  // made by statusFailure, so its other fields are kept and just the text is replaced. Other
  // statuses go through check below.
  if (status == QX_STATUS_FAILURE) {
    Failure f = statusFailure(status, fmt::format("freeing spare disk {} of adapter {}", disk, id));
    f.message =
        fmt::format("freeing spare disk {} of adapter {}: status 1: disk {} is no spare", disk, id, disk);
    throw Error(std::move(f));
  }
  check(status, fmt::format("freeing spare disk {} of adapter {}", disk, id));
  return done(id, disk, "free");
}

// --- pd wipe, pd set-status

Document wipe(const Args& args) {
  const QX_U8 id = args.adapter();
  const QX_U16 disk = diskOf(args, id);
  const bool force = args.has("--force");
  // The question says "(forced)" when --force was given, so the user sees which variant will run.
  // It has to be a statement of its own before the wipe, which runs while the arguments of
  // checkOnDisk are evaluated.
  confirm(args, fmt::format("wiping the configuration of disk {}{}", disk, force ? " (forced)" : ""),
          "may destroy data");
  checkOnDisk(QX_PD_WipeHDMDD(id, disk, force ? 1 : 0), id, disk,
              fmt::format("wiping the configuration of disk {} on adapter {}", disk, id));
  return done(id, disk, "wiped");
}

// The firmware's disk status actions, by word: 3 is the library's known one (it clears an encryption
// mismatch); 1 and 2 are the emulated firmware's.
struct StatusAction {
  // What the user may type; done is the text for the question and the result, and code is what
  // goes to the adapter.
  const char* word;
  QX_U8 code;
  const char* done;
};
constexpr StatusAction kStatusActions[] = {
    {"down", 1, "set down"},
    {"free", 2, "a failed disk made free"},
    {"unlock", 3, "encryption mismatch cleared"},
};

Document setStatus(const Args& args) {
  const QX_U8 id = args.adapter();
  const std::string given = args.text("ACTION");
  const StatusAction* known = nullptr;
  // An entry matches by its word or by its number, so "free" and "2" give the same action and the
  // same wording. The digit test keeps words such as "down" away from parseNumber during the
  // search.
  for (const StatusAction& a : kStatusActions)
    if (given == a.word || (!given.empty() && std::isdigit(static_cast<unsigned char>(given[0])) &&
                            parseNumber(given, 0xFF, "ACTION") == a.code))
      known = &a;
  // A code outside the table goes to the firmware as it is: "9" becomes action 9 and is described
  // as "action 9". Text that is neither a known word nor a number ends up in parseNumber here.
  const auto action = known ? known->code : static_cast<QX_U8>(parseNumber(given, 0xFF, "ACTION"));
  const std::string word = known ? known->done : fmt::format("action {}", action);
  const QX_U16 disk = diskOf(args, id);
  confirm(args, fmt::format("setting the status of disk {} ({})", disk, word), "may destroy data");
  check(QX_PD_SetHDStatus(id, disk, action),
        fmt::format("setting the status of disk {} on adapter {} ({})", disk, id, word));
  Document d = done(id, disk, word);
  // The code is added for JSON, because the text alone does not give the number behind a known
  // word.
  d.blocks.back().rows.back().fields.push_back(jsonOnly(number("action", "Action", action)));
  return d;
}

// --- activities

// The watch of disk @disk's activity (watch.h): its record by ID each look; at the end its role tells
// whether the disk failed.
Document watchDisk(const Args& args, QX_U8 id, QX_U16 disk) {
  // Captures id and disk by value, so the function does not depend on variables of this call. It
  // is run for each look and reads the adapter anew every time.
  const Poll poll = [id, disk] {
    Look l;
    l.object = fmt::format("disk {}", disk);
    l.ids = {{"adapter", id}, {"disk", disk}};
    // The command line offered for resuming: for adapter 0 and disk 5 it is "qxcli pd bga-control
    // 0 --disk 5 resume". It must follow the syntax declared in pdStateCommands.
    l.resume = fmt::format("qxcli pd bga-control {} --disk {} resume", id, disk);
    HD_BGA_STATUS b;
    std::memset(&b, 0, sizeof b);
    bool found = false;
    check(byId(id, QX_PD_GetBGAStatus, disk, &b, sizeof b, found),
          fmt::format("reading the activity of disk {} on adapter {}", disk, id));
    if (found) {
      l.activity = b.Bga;
      l.activityWord = diskActivityWord(b.Bga);
      l.state = b.BgaStatus;
      l.stateWord = diskActivityStateWord(b.BgaStatus);
      l.percent = static_cast<uint32_t>(b.Percentage);
    }
    // An activity still under way returns here, so the role is not read on each look. No record,
    // Bga 0, aborted and failed all go on to the closing checks.
    if (found && b.Bga != 0 && b.BgaStatus != kStateAborted && b.BgaStatus != kStateFailed)
      return std::vector<Look>{l};
    // At its end: the disk's role says whether it failed under the activity.
    HD_RAID_STATUS r;
    std::memset(&r, 0, sizeof r);
    bool listed = false;
    // A role that cannot be read is not an error of the watch; the look then simply carries no
    // failure from it.
    if (byId(id, QX_PD_GetHDRaidStatus, disk, &r, sizeof r, listed) == QX_STATUS_SUCCESS && listed &&
        (r.Status & kRoleUnusable))
      l.failed = fmt::format("disk {} is unusable", disk);
    // A missing activity record does not prove that the disk is gone, so requireDisks is asked;
    // present turns false just when that raises an Error.
    if (!found) {
      try {
        requireDisks(id, {disk});
      } catch (const Error&) {
        l.present = false;
      }
    }
    return std::vector<Look>{l};
  };
  return watchActivities(args, poll, true);
}

// Called once the adapter has accepted the start. With --watch the command's result is that of the
// watch, otherwise a record saying what was started.
Document started(const Args& args, QX_U8 id, QX_U16 disk, const std::string& what) {
  if (watchWanted(args)) return watchDisk(args, id, disk);
  return Document().record(
      "started", {"", {adapterField(id), number("disk", "Disk", disk), text("started", "Started", what)}});
}

// The order matters: resolve the disk, ask, start, then watch. A refused start raises an error in
// checkOnDisk, so an activity that never began is not watched.
Document patrol(const Args& args) {
  const QX_U8 id = args.adapter();
  const QX_U16 disk = diskOf(args, id);
  confirm(args, fmt::format("patrolling disk {}", disk), "may destroy data");
  checkOnDisk(QX_PD_StartMediaPatrol(id, disk), id, disk,
              fmt::format("starting a media patrol on disk {} of adapter {}", disk, id));
  return started(args, id, disk, "media patrol");
}

// Goes the same way as patrol, with another adapter call; the label passed to started is used when
// nothing is watched.
Document scrub(const Args& args) {
  const QX_U8 id = args.adapter();
  const QX_U16 disk = diskOf(args, id);
  confirm(args, fmt::format("scrubbing disk {}", disk), "may destroy data");
  checkOnDisk(QX_PD_StartDataScrub(id, disk), id, disk,
              fmt::format("starting a data scrub on disk {} of adapter {}", disk, id));
  return started(args, id, disk, "data scrub");
}

Document bgaControl(const Args& args) {
  const QX_U8 id = args.adapter();
  // Words and digits lead to the same code: "restart" and "7" both give 7. names is indexed by
  // that code, with unused slots at 0, 1, 5 and 6 that no accepted input reaches. A new action
  // needs an entry in both tables.
  static const std::map<std::string, QX_U8> actions = {
      {"pause", 2}, {"resume", 3}, {"abort", 4}, {"restart", 7}, {"2", 2}, {"3", 3}, {"4", 4}, {"7", 7}};
  static const char* const names[] = {"", "", "pause", "resume", "abort", "", "", "restart"};
  const std::string given = args.text("ACTION");
  auto a = actions.find(given);
  // usageError must not return, since the entry is dereferenced right below.
  if (a == actions.end())
    usageError(
        fmt::format("ACTION: '{}' is not one of pause, resume, abort, restart (or 2, 3, 4, 7)", given));
  const QX_U8 action = a->second;
  // Refused before the disk is resolved or anything is sent, so a wrong combination such as pause
  // with --watch changes nothing.
  if (action != 3 && action != 7 && watchWanted(args))
    usageError(fmt::format("--watch follows a resumed or restarted activity, not '{}'", given));
  const QX_U16 disk = diskOf(args, id);
  // Restart is the one action here that asks; pause, resume and abort are sent at once.
  if (action == 7) confirm(args, fmt::format("restarting the activity of disk {}", disk), "may destroy data");
  check(QX_PD_BGAControl(id, disk, action),
        fmt::format("{} the activity of disk {} on adapter {}", names[action], disk, id));
  // Resume and restart set an activity going, so they may end in a watch; pause and abort end with
  // a plain record.
  if (action == 3 || action == 7) return started(args, id, disk, names[action]);
  return done(id, disk, names[action]);
}

const OptionEntry kId{"ID", "Adapter ID", Value::Adapter};
// Required, which is why the handlers call diskOf without first testing whether --disk was given.
const OptionEntry kDisk{
    .name = "--disk", .help = "Disk ID, or serial:SERIAL", .value = Value::Disk, .required = true};

}  // namespace
}  // namespace pd_state_commands

// The wrappers must match the handlers: the entries in destroying are those whose handlers call
// confirm, and the ones in watching end in started, which looks for --watch. Switching the cache
// and removing a spare do neither and stand bare.
std::vector<CommandEntry> pdStateCommands() {
  using namespace pd_state_commands;
  return {
      {{"pd", "cache"},
       "Switch a disk's write cache on or off",
       {kId, kDisk, {"STATE", "on or off", Value::Switch, 0, true}},
       cache},
      destroying({{"pd", "spare", "add"},
                  "Make a free disk a global spare, or a spare of one disk group",
                  {kId,
                   kDisk,
                   {.name = "--dg",
                    .help = "Disk group the spare serves",
                    .max = 0xFFFF,
                    .byDefault = "none: a global spare"}},
                  spareAdd}),
      {{"pd", "spare", "remove"}, "Make a spare a free disk again", {kId, kDisk}, spareRemove},
      destroying({{"pd", "wipe"},
                  "Wipe a disk's configuration data",
                  {kId, kDisk, {"--force", "Also a disk a VD counts on (the VD loses it)", Value::Flag}},
                  wipe}),
      destroying(
          {{"pd", "set-status"},
           "Send a disk status action: down (1), free (2: a failed disk no VD counts on), unlock (3: clears "
           "an encryption mismatch), or another firmware code",
           {kId, kDisk, {"ACTION", "down, free, unlock, or a code", Value::Text, 0, true}},
           setStatus}),
      watching(destroying({{"pd", "patrol"}, "Start a media patrol on a disk", {kId, kDisk}, patrol})),
      watching(destroying({{"pd", "scrub"}, "Start a data scrub on a disk", {kId, kDisk}, scrub})),
      watching(destroying(
          {{"pd", "bga-control"},
           "Control a disk's background activity (restart asks first)",
           {kId, kDisk, {"ACTION", "pause, resume, abort or restart (or 2, 3, 4, 7)", Value::Text, 0, true}},
           bgaControl})),
  };
}

}  // namespace qxcli
