// Changing disks: pd cache, pd spare add|remove, pd wipe, pd set-status,
// pd patrol, pd scrub and pd bga-control, with the watch of a disk's activity.
#include <chrono>
#include <cstring>
#include <iostream>
#include <map>
#include <string>

#include <fmt/format.h>
#include <qxapi/osDisk.h>
#include <qxapi/pd.h>
#include <qxapi/status.h>

#include "storage_output.h"
#include "vd_watch.h"

namespace qxcli {
namespace pd_state_commands {
namespace {

constexpr uint8_t kAborted = 4, kFailed = 7;

QX_U16 diskOf(const Args& args) { return static_cast<QX_U16>(args.number("--disk")); }

// Whether the adapter lists disk @disk; a listing that fails says yes, so the command's own failure stands.
bool listsDisk(QX_U8 id, QX_U16 disk) {
  try {
    for (const HD_Info& d : diskList(id))
      if (d.Link.Self.DevID == disk) return true;
    return false;
  } catch (const Error&) {
    return true;
  }
}

// A failed command on a disk the adapter does not list is exit code 6; any other failure is the command's.
void checkDisk(QX_U8 status, QX_U8 id, QX_U16 disk, const std::string& doing) {
  if (status != QX_STATUS_SUCCESS && !listsDisk(id, disk))
    noSuchObject(fmt::format("adapter {} has no disk {}", id, disk));
  check(status, doing);
}

// A failure of a command the library refuses for a disk holding the running system: the answer of the
// OS check names the disk; any other failure is the command's own.
void checkOnDisk(QX_U8 status, QX_U8 id, QX_U16 disk, const std::string& doing) {
  if (status == QX_STATUS_SUCCESS) return;
  if (status == QX_STATUS_DISK_HOLDS_OS || status == QX_STATUS_VD_HOLDS_OS || status == QX_STATUS_FAILURE) {
    char why[512] = {};
    const QX_U8 answer = QX_OSDisk_Explain(id, QX_OS_CHECK_HD, disk, why, sizeof why);
    if (answer == status) {
      Failure f;
      f.code = static_cast<ExitCode>(osAnswerExitCode(answer));
      f.status = status;
      f.source = Source::Library;
      const std::string because = why[0] ? std::string(": ") + why : "";
      f.message =
          answer == QX_STATUS_FAILURE
              ? fmt::format(
                    "{}: refused, whether disk {} of adapter {} holds the running system "
                    "cannot be told (status {}{})",
                    doing, disk, id, status, because)
              : fmt::format("{}: refused, disk {} of adapter {} holds the running system (status {}{})",
                            doing, disk, id, status, because);
      throw Error(std::move(f));
    }
  }
  checkDisk(status, id, disk, doing);
}

Document done(QX_U8 id, QX_U16 disk, const std::string& what) {
  return Document().record(
      "done", {"", {adapterField(id), number("disk", "Disk", disk), text("done", "Done", what)}});
}

// --- pd cache

Document cache(const Args& args) {
  const QX_U8 id = args.adapter();
  const QX_U16 disk = diskOf(args);
  const bool on = args.boolean("STATE");
  HD_CONFIG c;
  std::memset(&c, 0, sizeof c);
  bool found = false;
  checkDisk(byId(id, QX_PD_GetConfig, disk, &c, sizeof c, found), id, disk,
            fmt::format("reading the settings of disk {} on adapter {}", disk, id));
  if (!found) noSuchObject(fmt::format("adapter {} has no disk {}", id, disk));
  c.WriteCacheOn = on ? 1 : 0;
  check(QX_PD_SetConfig(id, disk, &c),
        fmt::format("switching the write cache of disk {} on adapter {} {}", disk, id, on ? "on" : "off"));
  return Document().record("cache",
                           {"",
                            {adapterField(id), number("disk", "Disk", disk),
                             flag("write_cache", "Write cache", on, "on", "off"), hostKeptField(id, false)}});
}

// --- pd spare

Document spareAdd(const Args& args) {
  const QX_U8 id = args.adapter();
  const QX_U16 disk = diskOf(args);
  const bool group = args.has("--dg");
  const auto dg = static_cast<QX_U16>(args.number("--dg", 0));
  const std::string what = group ? fmt::format("making disk {} a spare of disk group {}", disk, dg)
                                 : fmt::format("making disk {} a global spare", disk);
  confirm(args, what, "may destroy data");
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
  const QX_U16 disk = diskOf(args);
  const QX_U8 status = QX_PD_Spare2FreeHD(id, disk);
  if (status == QX_STATUS_FAILURE && listsDisk(id, disk)) {
    Failure f = statusFailure(status, fmt::format("freeing spare disk {} of adapter {}", disk, id));
    f.message =
        fmt::format("freeing spare disk {} of adapter {}: status 1: disk {} is no spare", disk, id, disk);
    throw Error(std::move(f));
  }
  checkDisk(status, id, disk, fmt::format("freeing spare disk {} of adapter {}", disk, id));
  return done(id, disk, "free");
}

// --- pd wipe, pd set-status

Document wipe(const Args& args) {
  const QX_U8 id = args.adapter();
  const QX_U16 disk = diskOf(args);
  const bool force = args.has("--force");
  confirm(args, fmt::format("wiping the configuration of disk {}{}", disk, force ? " (forced)" : ""),
          "may destroy data");
  checkOnDisk(QX_PD_WipeHDMDD(id, disk, force ? 1 : 0), id, disk,
              fmt::format("wiping the configuration of disk {} on adapter {}", disk, id));
  return done(id, disk, "wiped");
}

Document setStatus(const Args& args) {
  const QX_U8 id = args.adapter();
  const QX_U16 disk = diskOf(args);
  const auto action = static_cast<QX_U8>(parseNumber(args.text("ACTION"), 0xFF, "ACTION"));
  confirm(args, fmt::format("setting the status of disk {} (action {})", disk, action), "may destroy data");
  checkDisk(QX_PD_SetHDStatus(id, disk, action), id, disk,
            fmt::format("setting the status of disk {} on adapter {} (action {})", disk, id, action));
  return done(id, disk, fmt::format("status action {}", action));
}

// --- activities

// Polls the disk's activity until it ends. Updates go to the hooks' stream, redrawn on a terminal, one
// line (or JSON object) each otherwise; Ctrl-C stops the watch and leaves the activity running.
Document watch(QX_U8 id, QX_U16 disk, double interval) {
  VdHooks& h = vdHooks();
  std::ostream& out = h.out ? *h.out : std::cout;
  const bool redraw = !h.json && h.terminal();
  bool interrupted = false;
  std::string why;  // how the activity ended badly
  for (bool first = true;; first = false) {
    if (!first) h.sleep(interval);
    if (h.interrupted()) {
      interrupted = true;
      break;
    }
    HD_BGA_STATUS b;
    std::memset(&b, 0, sizeof b);
    bool found = false;
    check(byId(id, QX_PD_GetBGAStatus, disk, &b, sizeof b, found),
          fmt::format("reading the activity of disk {} on adapter {}", disk, id));
    if (!found || b.Bga == 0) {
      // Judged by the disk as it is now: gone, or its activity's end state.
      if (!found)
        why = fmt::format("disk {} on adapter {} is gone", disk, id);
      else if (b.BgaStatus == kAborted || b.BgaStatus == kFailed)
        why = fmt::format("the activity of disk {} on adapter {} {}", disk, id,
                          b.BgaStatus == kAborted ? "was aborted" : "failed");
      break;
    }
    if (h.json) {
      nlohmann::ordered_json update = {
          {"schema", kSchema},
          {"update",
           {{"adapter", id},
            {"disk", disk},
            {"activity", {{"value", b.Bga}, {"name", diskActivityWord(b.Bga)}}},
            {"state", {{"value", b.BgaStatus}, {"name", diskActivityStateWord(b.BgaStatus)}}},
            {"progress_percent", static_cast<unsigned>(b.Percentage)}}}};
      out << update.dump() << '\n';
    } else {
      out << (redraw ? "\r\x1b[K" : "")
          << fmt::format("disk {}: {}", disk, diskActivityText(b.Bga, b.Percentage, b.BgaStatus))
          << (redraw ? "" : "\n");
    }
    out.flush();
  }
  if (redraw) out << '\n';
  if (!why.empty()) {
    Failure f;
    f.code = ExitCode::Status;
    f.source = Source::Adapter;
    f.message = why;
    throw Error(f);
  }
  Row row{"",
          {number("disk", "Disk", disk),
           text("watch", "Watch", interrupted ? "stopped; the activity goes on" : "the activity ended")}};
  return Document().record("watch", std::move(row));
}

double intervalOf(const Args& args) { return static_cast<double>(args.number("--interval", 2)); }

Document started(const Args& args, QX_U8 id, QX_U16 disk, const std::string& what) {
  if (args.has("--watch")) return watch(id, disk, intervalOf(args));
  return Document().record(
      "started", {"", {adapterField(id), number("disk", "Disk", disk), text("started", "Started", what)}});
}

Document patrol(const Args& args) {
  const QX_U8 id = args.adapter();
  const QX_U16 disk = diskOf(args);
  confirm(args, fmt::format("patrolling disk {}", disk), "may destroy data");
  checkOnDisk(QX_PD_StartMediaPatrol(id, disk), id, disk,
              fmt::format("starting a media patrol on disk {} of adapter {}", disk, id));
  return started(args, id, disk, "media patrol");
}

Document scrub(const Args& args) {
  const QX_U8 id = args.adapter();
  const QX_U16 disk = diskOf(args);
  confirm(args, fmt::format("scrubbing disk {}", disk), "may destroy data");
  checkOnDisk(QX_PD_StartDataScrub(id, disk), id, disk,
              fmt::format("starting a data scrub on disk {} of adapter {}", disk, id));
  return started(args, id, disk, "data scrub");
}

Document bgaControl(const Args& args) {
  const QX_U8 id = args.adapter();
  const QX_U16 disk = diskOf(args);
  static const std::map<std::string, QX_U8> actions = {
      {"pause", 2}, {"resume", 3}, {"abort", 4}, {"restart", 7}, {"2", 2}, {"3", 3}, {"4", 4}, {"7", 7}};
  static const char* const names[] = {"", "", "pause", "resume", "abort", "", "", "restart"};
  const std::string given = args.text("ACTION");
  auto a = actions.find(given);
  if (a == actions.end())
    usageError(
        fmt::format("ACTION: '{}' is not one of pause, resume, abort, restart (or 2, 3, 4, 7)", given));
  const QX_U8 action = a->second;
  if (action == 7) confirm(args, fmt::format("restarting the activity of disk {}", disk), "may destroy data");
  checkDisk(QX_PD_BGAControl(id, disk, action), id, disk,
            fmt::format("{} the activity of disk {} on adapter {}", names[action], disk, id));
  if (action == 3 || action == 7) return started(args, id, disk, names[action]);
  return done(id, disk, names[action]);
}

const OptionEntry kId{"ID", "Adapter ID", Value::Adapter};
const OptionEntry kDisk{"--disk", "Disk ID", Value::Number, 0xFFFF, true};
const OptionEntry kYes{"--yes", "Go on without asking (needed without a terminal)", Value::Flag};
const OptionEntry kWatch{"--watch", "Follow the activity until it ends (Ctrl-C stops following)",
                         Value::Flag};
const OptionEntry kInterval{"--interval", "Seconds between two looks with --watch (default 2)", Value::Number,
                            3600};

}  // namespace
}  // namespace pd_state_commands

std::vector<CommandEntry> pdStateCommands() {
  using namespace pd_state_commands;
  return {
      {{"pd", "cache"},
       "Switch a disk's write cache on or off",
       {kId, kDisk, {"STATE", "on or off", Value::Switch, 0, true}},
       cache},
      {{"pd", "spare", "add"},
       "Make a free disk a global spare, or a spare of one disk group",
       {kId, kDisk, {"--dg", "Disk group the spare serves", Value::Number, 0xFFFF}, kYes},
       spareAdd},
      {{"pd", "spare", "remove"}, "Make a spare a free disk again", {kId, kDisk}, spareRemove},
      {{"pd", "wipe"},
       "Wipe a disk's configuration data",
       {kId, kDisk, {"--force", "Also a disk a VD counts on (the VD loses it)", Value::Flag}, kYes},
       wipe},
      {{"pd", "set-status"},
       "Send a disk status action (the codes are the firmware's; 3 clears an encryption mismatch)",
       {kId, kDisk, {"ACTION", "Action code", Value::Text, 0, true}, kYes},
       setStatus},
      {{"pd", "patrol"}, "Start a media patrol on a disk", {kId, kDisk, kYes, kWatch, kInterval}, patrol},
      {{"pd", "scrub"}, "Start a data scrub on a disk", {kId, kDisk, kYes, kWatch, kInterval}, scrub},
      {{"pd", "bga-control"},
       "Control a disk's background activity",
       {kId,
        kDisk,
        {"ACTION", "pause, resume, abort or restart (or 2, 3, 4, 7)", Value::Text, 0, true},
        kYes,
        kWatch,
        kInterval},
       bgaControl},
  };
}

}  // namespace qxcli
