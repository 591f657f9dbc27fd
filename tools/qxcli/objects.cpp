#include "objects.h"

#include <algorithm>
#include <optional>
#include <set>

#include <fmt/format.h>
#include <qxapi/aes.h>
#include <qxapi/dg.h>
#include <qxapi/enc.h>
#include <qxapi/osDisk.h>
#include <qxapi/status.h>
#include <qxapi/tandrel.h>
#include <qxapi/vd.h>

#include "storage_output.h"

namespace qxcli {
namespace {

// The IDs of a list, or nothing when the adapter refuses the list (the command's own call answers then).
template <typename Record, typename IdOf>
std::optional<std::set<uint32_t>> idsOf(QX_U8 id, ListCall call, IdOf idOf,
                                        const std::vector<uint8_t>& blank = {}) {
  try {
    std::set<uint32_t> ids;
    for (const Record& r : listAll<Record>(id, call, "", blank)) ids.insert(idOf(r));
    return ids;
  } catch (const Error&) {
    return std::nullopt;
  }
}

std::optional<std::set<uint32_t>> diskIds(QX_U8 id) {
  try {
    std::set<uint32_t> ids;
    for (const HD_Info& d : diskList(id)) ids.insert(d.Link.Self.DevID);
    return ids;
  } catch (const Error&) {
    return std::nullopt;
  }
}

// The members of @wanted the set lacks; none when the set could not be read.
std::vector<QX_U16> missing(const std::optional<std::set<uint32_t>>& have,
                            const std::vector<QX_U16>& wanted) {
  std::vector<QX_U16> out;
  if (!have) return out;
  for (QX_U16 w : wanted)
    if (!have->count(w) && std::find(out.begin(), out.end(), w) == out.end()) out.push_back(w);
  return out;
}

void requireIn(const std::optional<std::set<uint32_t>>& have, QX_U8 id, QX_U16 wanted,
               const std::string& what) {
  if (!missing(have, {wanted}).empty())
    noSuchObject(fmt::format("adapter {} has no {} {}", id, what, wanted));
}

// The 8-byte records of the AES "Only" reads: the port's or entry's number first.
struct AesInfoRecord {
  QX_U8 id;
  QX_U8 rest[7];
};
static_assert(sizeof(AesInfoRecord) == 8, "the AES information record");

}  // namespace

std::string named(const std::string& one, const std::string& many, const std::vector<QX_U16>& ids) {
  std::vector<std::string> n;
  for (QX_U16 i : ids) n.push_back(std::to_string(i));
  if (n.size() == 1) return one + " " + n.front();
  const std::string last = n.back();
  n.pop_back();
  return fmt::format("{} {} and {}", many, fmt::join(n, ", "), last);
}

QX_U16 diskOf(const Args& args, QX_U8 id, const std::string& option) {
  const DiskName name = parseDisk(args.text(option), option);
  if (name.id) {
    requireDisks(id, {*name.id});
    return *name.id;
  }
  // A serial number names a disk whatever ID the adapter gives it after a replug.
  std::vector<QX_U16> found;
  for (const HD_Info& d : diskList(id))
    if (fixedText(d.SerialNo, sizeof d.SerialNo) == name.serial) found.push_back(d.Link.Self.DevID);
  if (found.empty())
    noSuchObject(fmt::format("adapter {} has no disk with serial number {}", id, name.serial));
  if (found.size() > 1)
    usageError(fmt::format("{} of adapter {} show serial number {}: name one by its ID",
                           named("disk", "disks", found), id, name.serial));
  return found.front();
}

void requireDisks(QX_U8 id, const std::vector<QX_U16>& disks) {
  const std::vector<QX_U16> lacking = missing(diskIds(id), disks);
  if (!lacking.empty())
    noSuchObject(fmt::format("adapter {} has no {}", id, named("disk", "disks", lacking)));
}

void requireVd(QX_U8 id, QX_U16 vd) {
  requireIn(idsOf<LD_Info>(id, QX_LD_GetInfo, [](const LD_Info& v) { return v.ID; }), id, vd, "VD");
}

void requireDg(QX_U8 id, QX_U16 dg) {
  requireIn(idsOf<DG_Info>(id, QX_DG_GetInfo, [](const DG_Info& d) { return d.DGID; }), id, dg, "DG");
}

void requireEnclosure(QX_U8 id, QX_U16 enclosure) {
  requireIn(idsOf<Enclosure_Info>(id, QX_ENC_GetEnclosureInfo,
                                  [](const Enclosure_Info& e) { return e.Link.Self.DevID; }),
            id, enclosure, "enclosure");
}

void requirePhy(QX_U8 id, QX_U8 phy) {
  const QX_U8 count = infoOf(id).PortCount;
  if (phy < count) return;
  noSuchObject(count == 0 ? fmt::format("adapter {} has no PHY {} (it has no PHYs)", id, phy)
                          : fmt::format("adapter {} has no PHY {} (PHYs 0 to {})", id, phy, count - 1));
}

void requireAesPort(QX_U8 id, QX_U8 port) {
  requireIn(
      idsOf<AES_Port_Config>(id, QX_AES_GetPortConfig, [](const AES_Port_Config& p) { return p.port_id; }),
      id, port, "AES port");
}

void requireKeyEntry(QX_U8 id, QX_U8 entry) {
  requireIn(idsOf<AesInfoRecord>(id, QX_AES_OnlyGetEntryInfo, [](const AesInfoRecord& e) { return e.id; }),
            id, entry, "key entry");
}

void requireSegments(QX_U8 id, QX_U16 vd) {
  requireVd(id, vd);
  const auto vds =
      idsOf<Tandrel_Map_Info>(id, QX_Tandrel_GetSegment, [](const Tandrel_Map_Info& s) { return s.VDID; });
  if (vds && !vds->count(vd)) noSuchObject(fmt::format("VD {} of adapter {} has no segments", vd, id));
}

void checkGuarded(QX_U8 status, QX_U8 id, const Guarded& guarded, const std::string& doing) {
  if (status == QX_STATUS_SUCCESS) return;
  const bool holds = status == QX_STATUS_VD_HOLDS_OS || status == QX_STATUS_DISK_HOLDS_OS;
  if (holds || status == QX_STATUS_FAILURE) {
    const std::string kind = guarded.type == QX_OS_CHECK_VD ? "VD" : "disk";
    std::vector<std::string> holders, reasons;
    for (QX_U16 one : guarded.ids) {
      char why[512] = {};
      const QX_U8 answer = QX_OSDisk_Explain(id, guarded.type, one, why, sizeof why);
      const bool same = holds ? answer == QX_STATUS_VD_HOLDS_OS || answer == QX_STATUS_DISK_HOLDS_OS
                              : answer == QX_STATUS_FAILURE;
      if (!same) continue;
      holders.push_back(fmt::format("{} {}", kind, one));
      if (why[0] && std::find(reasons.begin(), reasons.end(), why) == reasons.end())
        reasons.emplace_back(why);
    }
    // A general failure is the OS check's only when it cannot tell for one of the objects named, or for any.
    if (!holds && holders.empty()) {
      char scan[512] = {};
      if (QX_OSDisk_GetState(scan, sizeof scan) == QX_OS_STATE_UNRESOLVED) {
        holders.emplace_back("every disk");
        if (scan[0]) reasons.emplace_back(scan);
      }
    }
    if (holds || !holders.empty()) {
      Failure f = failure(holds ? ExitCode::HoldsSystem : ExitCode::CannotTell, Source::Library, "");
      f.status = status;
      const std::string because = reasons.empty() ? "" : fmt::format(" ({})", fmt::join(reasons, "; "));
      if (!holds)
        f.message =
            fmt::format("{}: refused: cannot tell which disks hold the running system{}", doing, because);
      else if (holders.empty())
        f.message = fmt::format("{}: refused: a disk or VD it changes holds the running system (status {})",
                                doing, status);
      else
        f.message =
            fmt::format("{}: refused: {} of adapter {} {} the running system{}", doing,
                        fmt::join(holders, ", "), id, holders.size() == 1 ? "holds" : "hold", because);
      throw Error(std::move(f));
    }
  }
  check(status, doing);
}

}  // namespace qxcli
