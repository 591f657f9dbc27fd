// The running system's disks: osdisk check, osdisk list, and the OS column of the disk and VD lists.
#include <qxapi/osDisk.h>
#include <qxapi/status.h>
#include <qxapi/vd.h>

#include <algorithm>

#include <fmt/format.h>

#include <sstream>

#include "objects.h"
#include "storage_output.h"

namespace qxcli {
namespace osdisk_commands {
namespace {

// What the library's last scan found: the state and its text (OS disk names, or why they cannot be told).
struct ScanState {
  QX_U8 state;
  std::string text;
};

// The buffer starts zeroed, so the text is an empty string if the library writes nothing. It is
// copied into the result before the local buffer goes away.
ScanState scanState() {
  char text[512] = {};
  const QX_U8 state = QX_OSDisk_GetState(text, sizeof text);
  return {state, text};
}

// Splits at any run of white space; an empty or blank text gives no words.
std::vector<std::string> splitWords(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

std::string scanWord(QX_U8 state) {
  switch (state) {
    case QX_OS_STATE_RESOLVED:
      return "resolved";
    case QX_OS_STATE_UNRESOLVED:
      return "cannot tell";
    default:
      return "not scanned";
  }
}

// The scan's fields: its state, why the answer cannot tell (@reason; the scan's own when it cannot tell the
// system's disks; JSON null otherwise) and the OS disks.
void addScan(std::vector<Field>& fields, const ScanState& s, std::string reason = {}) {
  fields.push_back(state("scan", "Scan", s.state, scanWord(s.state)));
  if (s.state == QX_OS_STATE_UNRESOLVED) reason = s.text;
  if (!reason.empty())
    fields.push_back(text("reason", "Reason", reason));
  else
    fields.push_back(jsonOnly({"reason", "Reason", nullptr, "-"}));
  const std::vector<std::string> disks =
      s.state == QX_OS_STATE_RESOLVED ? splitWords(s.text) : std::vector<std::string>{};
  fields.push_back(words("os_disks", "OS disks", disks));
}

// IDs given as "3,4": each a number up to 0xFFFF, at most 255 of them.
std::vector<QX_U16> idsOf(const std::string& list, const std::string& option) {
  std::vector<QX_U16> ids;
  std::string item;
  std::istringstream in(list);
  while (std::getline(in, item, ',')) ids.push_back(static_cast<QX_U16>(parseNumber(item, 0xFFFF, option)));
  // The emptiness test must come first, because back() on an empty string is undefined. The comma
  // test is needed because getline yields no final empty item: "3,4," would otherwise pass as 3
  // and 4.
  if (ids.empty() || list.back() == ',') usageError(option + ": give IDs separated by commas, e.g. 3,4");
  // The query takes its count in 8 bits, where 256 would become 0.
  if (ids.size() > 255) usageError(option + ": at most 255 IDs");
  return ids;
}

std::string joined(const std::vector<QX_U16>& ids) {
  std::string s;
  for (QX_U16 id : ids) s += (s.empty() ? "" : ", ") + std::to_string(id);
  return s;
}

Document checkCommand(const Args& args) {
  const bool vds = args.has("--vd");
  if (vds == args.has("--pd")) usageError("name either --pd or --vd");
  const std::string option = vds ? "--vd" : "--pd";
  const std::vector<QX_U16> ids = idsOf(args.text(option), option);
  const QX_U8 id = args.adapter();
  const QX_U8 type = vds ? QX_OS_CHECK_VD : QX_OS_CHECK_HD;
  if (vds)
    for (QX_U16 vd : ids) requireVd(id, vd);
  else
    requireDisks(id, ids);
  const QX_U8 answer = QX_DiskHasOS(id, type, static_cast<QX_U8>(ids.size()), ids.data());
  const std::string what = fmt::format(
      "{} {}", vds ? (ids.size() > 1 ? "VDs" : "VD") : (ids.size() > 1 ? "disks" : "disk"), joined(ids));
  if (osAnswerIsFailure(answer))
    check(answer, fmt::format("checking {} of adapter {} for the running system: query failed", what, id));
  // The list's answer decides; each ID alone names which of them holds the system, or why it cannot tell.
  std::vector<uint64_t> holders;
  std::string reason;
  if (answer == QX_STATUS_VD_HOLDS_OS || answer == QX_STATUS_DISK_HOLDS_OS || answer == QX_STATUS_FAILURE)
    for (QX_U16 one : ids) {
      char why[512] = {};
      const QX_U8 own = QX_OSDisk_Explain(id, type, one, why, sizeof why);
      if (own == QX_STATUS_VD_HOLDS_OS || own == QX_STATUS_DISK_HOLDS_OS) holders.push_back(one);
      if (answer == QX_STATUS_FAILURE && own == QX_STATUS_FAILURE && why[0] &&
          reason.find(why) == std::string::npos)
        reason += (reason.empty() ? "" : "; ") + std::string(why);
    }
  std::vector<uint64_t> asked(ids.begin(), ids.end());
  Row row{
      "",
      {number("adapter", "Adapter", id), text("kind", "Kind", vds ? "vd" : "disk"),
       idList("ids", vds ? "VDs" : "Disks", asked), state("answer", "Answer", answer, osAnswerWord(answer)),
       idList("holders", "Holding the system", holders)}};
  addScan(row.fields, scanState(), reason);
  Document d;
  d.record("check", std::move(row));
  d.exitCode = osAnswerExitCode(answer);
  return d;
}

// Lets a listing over several adapters go on past one that has no VDs. Other failures are thrown
// again, so a real error is not shown as an empty list.
std::vector<LD_Info> vdsOrNone(QX_U8 id) {
  try {
    return listAll<LD_Info>(id, QX_LD_GetInfo, fmt::format("listing the VDs of adapter {}", id));
  } catch (const Error& e) {
    // An adapter without RAID has no VDs to list.
    if (e.failure().status == QX_STATUS_NOT_SUPPORTED || e.failure().status == QX_STATUS_NO_RAID) return {};
    throw;
  }
}

Document listCommand(const Args& args) {
  std::vector<Row> rows;
  for (QX_U8 id : args.adapters()) {
    std::vector<QX_U16> disks, vds;
    for (const HD_Info& d : diskList(id)) disks.push_back(d.Link.Self.DevID);
    for (const LD_Info& v : vdsOrNone(id)) vds.push_back(v.ID);
    const std::vector<Field> diskAnswers = osFields(id, QX_OS_CHECK_HD, disks);
    const std::vector<Field> vdAnswers = osFields(id, QX_OS_CHECK_VD, vds);
    for (size_t i = 0; i < disks.size(); ++i)
      rows.push_back({"",
                      {number("adapter", "Adapter", id), text("kind", "Kind", "disk"),
                       number("id", "ID", disks[i]), diskAnswers[i]}});
    for (size_t i = 0; i < vds.size(); ++i)
      rows.push_back({"",
                      {number("adapter", "Adapter", id), text("kind", "Kind", "vd"),
                       number("id", "ID", vds[i]), vdAnswers[i]}});
  }
  Row scan{"", {}};
  addScan(scan.fields, scanState());
  Document d;
  d.record("scan", std::move(scan));
  d.columns("devices", std::move(rows), "No disks or VDs.");
  return d;
}

const OptionEntry kId{"ID", "Adapter ID", Value::Adapter};

}  // namespace
}  // namespace osdisk_commands

std::string osAnswerWord(QX_U8 answer) {
  switch (answer) {
    case QX_STATUS_SUCCESS:
      return "clean";
    case QX_STATUS_VD_HOLDS_OS:
      return "VD holds the system";
    case QX_STATUS_DISK_HOLDS_OS:
      return "disk holds the system";
    case QX_STATUS_FAILURE:
      return "cannot tell";
    default:
      // Other numbers keep their value in the text, so a failed query can be told from "cannot
      // tell".
      return fmt::format("query failed: {}", answer);
  }
}

bool osAnswerIsFailure(QX_U8 answer) {
  return answer != QX_STATUS_SUCCESS && answer != QX_STATUS_VD_HOLDS_OS &&
         answer != QX_STATUS_DISK_HOLDS_OS && answer != QX_STATUS_FAILURE;
}

// Returns 0 for failed queries too, so call osAnswerIsFailure first, as checkCommand does by
// throwing.
int osAnswerExitCode(QX_U8 answer) {
  if (answer == QX_STATUS_VD_HOLDS_OS || answer == QX_STATUS_DISK_HOLDS_OS)
    return static_cast<int>(ExitCode::HoldsSystem);
  if (answer == QX_STATUS_FAILURE) return static_cast<int>(ExitCode::CannotTell);
  return 0;
}

Field osField(QX_U8 adapter, QX_U8 type, QX_U16 id) { return osFields(adapter, type, {id}).front(); }

std::vector<Field> osFields(QX_U8 adapter, QX_U8 type, const std::vector<QX_U16>& ids) {
  // The check of a list stops at its first answer other than "clean"; a clean system, the usual one,
  // is told by one check of every ID at once (at most 255 a check), and only otherwise is each ID asked.
  constexpr size_t kMostPerCheck = 255;
  bool clean = true;
  for (size_t from = 0; clean && from < ids.size(); from += kMostPerCheck) {
    const auto n = static_cast<QX_U8>(std::min(kMostPerCheck, ids.size() - from));
    clean = QX_DiskHasOS(adapter, type, n, ids.data() + from) == QX_STATUS_SUCCESS;
  }
  std::vector<Field> out;
  for (QX_U16 id : ids) {
    const QX_U8 answer = clean ? QX_STATUS_SUCCESS : QX_DiskHasOS(adapter, type, 1, &id);
    out.push_back(state("os", "OS", answer, osAnswerWord(answer)));
  }
  return out;
}

std::vector<CommandEntry> osdiskCommands() {
  using namespace osdisk_commands;
  return {
      {{"osdisk", "check"},
       "Tell whether disks or VDs hold the running system",
       {kId,
        {.name = "--pd",
         .help = "Disk IDs, separated by commas (3,4)",
         .value = Value::Text,
         .byDefault = "none: give --vd"},
        {.name = "--vd",
         .help = "VD IDs, separated by commas",
         .value = Value::Text,
         .byDefault = "none: give --pd"}},
       checkCommand},
      {{"osdisk", "list"},
       "Every disk and VD, and whether it holds the running system",
       {{"ID", "Adapter ID, or all (default: all)", Value::Adapters}},
       listCommand},
  };
}

}  // namespace qxcli
