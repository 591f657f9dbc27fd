// The one watch loop of qxcli: --watch of every command that starts an
// activity (VD, disk and DG activities) and vd status --watch.
//
// Each look polls the objects watched; a running activity prints an update
// (a line, redrawn on a terminal, or one JSON object a line with --json).
// The watch ends
//   - when no watched activity runs: exit 0, or 10 when one ended aborted or
//     failed, or left its object failed (judged by the object's final state);
//   - when an activity is paused by a user, which nothing but a resume ends:
//     exit 11, naming the command that resumes it (one the adapter paused
//     itself is followed on, as the adapter resumes it);
//   - after --timeout seconds: exit 11, the activity going on;
//   - at Ctrl-C (SIGINT, SIGTERM, SIGHUP): exit 128 + the signal, the activity going on.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "command.h"

namespace qxcli {

// One watched object at one look.
struct Look {
  std::string object;               // "VD 1", "disk 3", "DG 0": the object in texts
  nlohmann::ordered_json ids;       // {"adapter": 0, "vd": 1}: the object in JSON
  bool present = true;              // false: the adapter lists it no more
  uint32_t activity = 0;            // 0: none runs
  std::string activityWord;         // "rebuild"
  uint32_t state = 0;               // the activity's state (the end state once it ended)
  std::string stateWord;            // "running", "completed"
  std::optional<uint32_t> percent;  // none: the record tells no progress (a DG's)
  std::string failed;               // the object's final state says the activity failed: "VD 1 is offline"
  std::string resume;               // the command that resumes a paused activity of the object
};

// The objects at one look; a failed read throws.
using Poll = std::function<std::vector<Look>()>;

// Activity states shared by the VD, disk and DG records.
inline constexpr uint32_t kStatePaused = 2, kStateAborted = 4, kStateCompleted = 5, kStateFailed = 7;

// Watches what @poll reports until the watch ends (above). @named: the objects the command started an
// activity on (an object of @poll's that shows no activity at the first look has its end judged);
// empty: the objects running at the first look (vd status --watch). The result is the "watch" record.
Document watchActivities(const Args& args, const Poll& poll, bool named);

// True when the command was given --watch.
inline bool watchWanted(const Args& args) { return args.command().watches && args.has("--watch"); }

}  // namespace qxcli
