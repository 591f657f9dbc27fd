// Disk groups: dg list, show, config get|set, create, modify, delete, vd
// create, migrate, rebuild, bga; package create|delete; quick-create.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <sstream>

#include <fmt/format.h>
#include <qxapi/dg.h>
#include <qxapi/osDisk.h>
#include <qxapi/pd.h>
#include <qxapi/status.h>
#include <qxapi/vd.h>

#include "objects.h"
#include "storage_output.h"
#include "vd_watch.h"
#include "watch.h"

namespace qxcli {
namespace dg_commands {
namespace {

// The mark of an empty entry in the PD and VD ID arrays, and of an ID not yet assigned in the
// records sent for a new VD. Options that take a DG or VD ID stop at 0xFFFE, so a user cannot name
// it.
constexpr QX_U16 kNone = 0xFFFF;

// N comes from the field's own type, so the size cannot drift from the record's layout.
template <size_t N>
std::string textOf(const QX_U8 (&field)[N]) {
  uint8_t copy[N];
  std::memcpy(copy, field, N);
  return fixedText(copy, N);
}

// The limit counts bytes, not characters, and leaves room for the ending NUL: a 16-byte field
// takes 15 bytes.
template <size_t N>
void putName(QX_U8 (&field)[N], const std::string& name, const std::string& option) {
  if (name.size() > N - 1) usageError(fmt::format("{}: '{}' is longer than {} bytes", option, name, N - 1));
  // configSet and modify pass records that already hold a name. Without the clearing, a shorter
  // new name would keep the tail of the old one.
  std::memset(field, 0, N);
  std::memcpy(field, name.data(), name.size());
}

Field levelField(uint8_t mode) { return state("raid_level", "Level", mode, raidLevelWord(mode)); }

// The option's limit of 0xFFFE makes the cast lossless. Where --dg is optional its default is
// prose, so has("--dg") must be asked before this is called.
QX_U16 dgOf(const Args& args) { return static_cast<QX_U16>(args.number("--dg")); }

std::vector<DG_Info> dgList(QX_U8 id) {
  return listAll<DG_Info>(id, QX_DG_GetInfo, fmt::format("listing the DGs of adapter {}", id));
}

// Looked up in the list: the adapter answers a by-ID read of a DG it lacks with a bare status.
DG_Info readDg(QX_U8 id, QX_U16 dg) {
  // Each lookup reads the whole list afresh, so a DG made or changed by the command itself is
  // shown as it is now. An ID that is not found must end in a throw, since nothing is returned
  // after the loop.
  for (const DG_Info& d : dgList(id))
    if (d.DGID == dg) return d;
  noSuchObject(fmt::format("adapter {} has no DG {}", id, dg));
}

// Empty entries may stand anywhere and are skipped, so a position in the result is not a slot
// number: {5, 0xFFFF, 7} gives 5 and 7. Code that needs the slot walks the array itself.
std::vector<uint64_t> idsOf(const QX_U16* ids, size_t n) {
  std::vector<uint64_t> out;
  for (size_t i = 0; i < n; ++i)
    if (ids[i] != kNone) out.push_back(ids[i]);
  return out;
}

// DG states and activity kinds, as the firmware reports them (DG_Info.Status, BgaType).
std::string dgStatusWord(uint32_t status) {
  // A code without a word keeps its number in the text, so a state this table does not know still
  // shows as, say, "status 9".
  switch (status) {
    case 0:
      return "normal";
    case 1:
      return "rebuilding";
    case 2:
      return "degraded";
    case 3:
      return "failed";
    default:
      return fmt::format("status {}", status);
  }
}

// Type 0 means that there is no activity; dgActivityText relies on this and shows "-" for it.
std::string dgActivityWord(uint32_t type) {
  switch (type) {
    case 0:
      return "none";
    case 1:
      return "rebuild";
    case 2:
      return "migration";
    default:
      return fmt::format("activity {}", type);
  }
}

std::string dgActivityText(const DG_Info& d) {
  if (d.BgaType == 0) return "-";
  const std::string word = dgActivityWord(d.BgaType);
  // States 1 and 6 show the bare word, so a DG with type 1 in state 1 reads "rebuild". In other
  // states the state's word follows in brackets.
  return d.BgaState == 1 || d.BgaState == 6 ? word
                                            : fmt::format("{} ({})", word, activityStateWord(d.BgaState));
}

// detailRow starts from this row, so a field added here also appears in the output of show,
// create, modify, package create and quick-create.
Row listRow(const DG_Info& d) {
  QX_U16 vds[QX_DG_MAX_VD_SLOTS];
  // The local array has the alignment that a QX_U16 pointer needs, whatever the layout of the
  // record.
  std::memcpy(vds, d.VDIDs, sizeof vds);
  Field activity = state("activity", "Activity", d.BgaType, dgActivityWord(d.BgaType));
  // Only the text is replaced: the field keeps the type's code and word that state() was given,
  // while the table also tells the activity's state.
  activity.text = dgActivityText(d);
  return Row{
      fmt::format("DG {}", d.DGID),
      {number("id", "ID", d.DGID), text("name", "Name", textOf(d.Name)), levelField(d.RaidMode),
       number("members", "Members", d.PDCount), number("vds", "VDs", idsOf(vds, QX_DG_MAX_VD_SLOTS).size()),
       size("total_kib", "Size", u64Of(d.TotalManagedSpace)),
       size("remaining_kib", "Free", u64Of(d.RemainingManagedSpace)),
       coded("status", "Status", d.Status, dgStatusWord(d.Status)), activity}};
}

// Builds on listRow and adds the fields that are too many for a list, then the VD slots as a child
// block.
Row detailRow(const DG_Info& d) {
  QX_U16 members[QX_DG_MAX_PD], vds[QX_DG_MAX_VD_SLOTS], spares[QX_DG_MAX_SPARES];
  std::memcpy(members, d.PDIDs, sizeof members);
  std::memcpy(vds, d.VDIDs, sizeof vds);
  std::memcpy(spares, d.SparePDIDs, sizeof spares);
  Row row = listRow(d);
  // The counts come from the adapter, so each is held to its array's size before idsOf reads that
  // many entries. The fields are put in a vector because the elements of a bare initializer list
  // are const and could not be moved out.
  for (Field& f : std::vector<Field>{
           number("sub_vds", "Sub-VDs", d.SubVDCount),
           number("parity_disks", "Parity disks", d.NumParityDisk),
           size("stripe_kib", "Stripe", d.StripeBlockSize),
           number("sector_size", "Sector size", d.BlockSize, "bytes"),
           size("smallest_available_kib", "Smallest available", u64Of(d.SmallestAvailablePDSize)),
           idList("member_disks", "Member disks", idsOf(members, std::min<size_t>(d.PDCount, QX_DG_MAX_PD))),
           idList("spares", "Dedicated spares",
                  idsOf(spares, std::min<size_t>(d.SparePDCount, QX_DG_MAX_SPARES))),
           flag("disk_activity", "Disk activity", d.PDBgaRunning != 0)})
    row.fields.push_back(std::move(f));
  std::vector<Row> slots;
  // The raw array is walked here because the index is the slot number: with {5, 0xFFFF, 7} the VDs
  // stand in slots 0 and 2, where idsOf would have closed the gap.
  for (size_t i = 0; i < QX_DG_MAX_VD_SLOTS; ++i) {
    if (vds[i] == kNone) continue;
    // A size is read only for slots below VDSlotCount; an occupied slot beyond it shows the size
    // 0.
    const uint64_t kib = i < d.VDSlotCount ? u64Of(d.VDSlotSize[i]) : 0;
    slots.push_back(Row{"",
                        {number("slot", "Slot", static_cast<int64_t>(i)), number("vd", "VD", vds[i]),
                         size("size_kib", "Size", kib)}});
  }
  row.children.push_back(Block{"slots", "VD slots", Layout::Columns, std::move(slots), "No VDs."});
  return row;
}

Document list(const Args& args) {
  const QX_U8 id = args.adapter();
  std::vector<Row> rows;
  for (const DG_Info& d : dgList(id)) rows.push_back(listRow(d));
  return Document().columns("dgs", std::move(rows), fmt::format("Adapter {} has no DGs.", id));
}

Document show(const Args& args) {
  const QX_U8 id = args.adapter();
  return Document().record("dg", detailRow(readDg(id, dgOf(args))));
}

std::vector<DG_CONFIG> configs(QX_U8 id) {
  return listAll<DG_CONFIG>(id, QX_DG_GetConfig, fmt::format("reading the DG settings of adapter {}", id));
}

Row configRow(const DG_CONFIG& c) {
  return Row{fmt::format("DG {}", c.DGID),
             {number("id", "ID", c.DGID), text("name", "Name", textOf(c.Name)),
              flag("write_cache", "Write cache", c.WriteCacheOn != 0, "on", "off")}};
}

// Without --dg every record is shown, and an adapter without DGs gives an empty table with a
// message. With --dg an empty result means that the DG does not exist, which is a failure.
Document configGet(const Args& args) {
  const QX_U8 id = args.adapter();
  std::vector<Row> rows;
  for (const DG_CONFIG& c : configs(id))
    if (!args.has("--dg") || c.DGID == dgOf(args)) rows.push_back(configRow(c));
  if (args.has("--dg") && rows.empty()) noSuchObject(fmt::format("adapter {} has no DG {}", id, dgOf(args)));
  return Document().columns("configs", std::move(rows), fmt::format("Adapter {} has no DGs.", id));
}

// The library takes a whole settings record, so the current one is read and only the given options
// are changed in it. A record built from zero would wipe the name or turn the write cache off.
Document configSet(const Args& args) {
  const QX_U8 id = args.adapter();
  const QX_U16 dg = dgOf(args);
  // Checked before the adapter is asked, so a command that changes nothing fails without any
  // traffic.
  if (!args.has("--name") && !args.has("--write-cache")) usageError("give --name or --write-cache");
  std::optional<DG_CONFIG> current;
  for (const DG_CONFIG& c : configs(id))
    if (c.DGID == dg) current = c;
  if (!current) noSuchObject(fmt::format("adapter {} has no DG {}", id, dg));
  DG_CONFIG c = *current;
  if (args.has("--name")) putName(c.Name, args.text("--name"), "--name");
  // boolean() gives false for an option left out, so without the has() test a mere rename would
  // switch the write cache off.
  if (args.has("--write-cache")) c.WriteCacheOn = args.boolean("--write-cache") ? 1 : 0;
  check(QX_DG_SetConfig(id, dg, &c), fmt::format("changing the settings of DG {} of adapter {}", dg, id));
  // The row is made from the record that was passed to the library; the settings are not read a
  // second time.
  return Document().record("config", configRow(c));
}

// A DG record from --level, --pd, --stripe, --size, --parity and --name.
CreateOrModify_DG_Param dgRecord(const Args& args, QX_U16 dgId) {
  CreateOrModify_DG_Param p;
  // Options that are left out leave their fields at 0, among them Size and Name, so the record
  // must be cleared before anything is filled in.
  std::memset(&p, 0, sizeof p);
  p.DGID = dgId;
  p.RaidMode = parseLevel(args.text("--level"), false);
  // The copy into PDIDs below has no bound of its own and depends on the limit given to parseDisks
  // here.
  const std::vector<QX_U16> disks = parseDisks(args.text("--pd"), QX_DG_MAX_PD, "disks");
  p.PDCount = static_cast<QX_U8>(disks.size());
  std::memcpy(p.PDIDs, disks.data(), disks.size() * sizeof disks[0]);
  p.StripeBlockSize = static_cast<QX_U16>(args.number("--stripe", 64));
  // The number depends on the level, which one byDefault text cannot express, so it is worked out
  // here and passed as the fallback: 4 for RAID 60, 2 for the others. The help text in dgOptions
  // has to agree with it.
  const QX_U8 parity = p.RaidMode == QX_RAID_60 ? 4 : 2;
  p.NumParityDisk = static_cast<QX_U8>(args.number("--parity", parity));
  if (args.has("--size")) {
    const unsigned long long mib = parseSize(args.text("--size"));
    // The 64-bit count of MiB is split into the low and the high 32 bits: 0x100000002 gives low 2
    // and high 1.
    p.Size = QX_U64{static_cast<QX_U32>(mib), static_cast<QX_U32>(mib >> 32)};
  }
  if (args.has("--name")) putName(p.Name, args.text("--name"), "--name");
  return p;
}

// With vdIds this gives the snapshots taken before a creation; made() and quickCreate compare them
// with a later reading to find what is new.
std::set<uint16_t> dgIds(QX_U8 id) {
  std::set<uint16_t> out;
  for (const DG_Info& d : dgList(id)) out.insert(d.DGID);
  return out;
}
std::set<uint16_t> vdIds(QX_U8 id) {
  std::set<uint16_t> out;
  for (const LD_Info& v :
       listAll<LD_Info>(id, QX_LD_GetInfo, fmt::format("listing the VDs of adapter {}", id)))
    out.insert(v.ID);
  return out;
}

// Shows a VD that a command has just made, so a failed read is an error but a VD missing from the
// answer is not.
Row vdRow(QX_U8 id, QX_U16 vd) {
  LD_Info v;
  bool found = false;
  check(byId(id, QX_LD_GetInfo, vd, &v, sizeof v, found), fmt::format("reading VD {} of adapter {}", vd, id));
  // The creation itself has succeeded by now, so the ID alone is shown instead of a failure.
  if (!found) return Row{fmt::format("VD {}", vd), {number("id", "ID", vd)}};
  return Row{fmt::format("VD {}", vd),
             {number("id", "ID", v.ID), text("name", "Name", textOf(v.Name)), levelField(v.RaidMode),
              size("size_kib", "Size", u64Of(v.Size)), size("stripe_kib", "Stripe", v.StripeBlockSize),
              hex("cache_mode", "Cache mode", v.CacheMode, 2), optionalId("dg", "DG", v.DGID, kNone)}};
}

// Gives the record's disks in the form that requireDisks and the OS check take, with the count
// held to the array's size.
std::vector<QX_U16> membersOf(const CreateOrModify_DG_Param& p) {
  QX_U16 ids[QX_DG_MAX_PD];
  std::memcpy(ids, p.PDIDs, sizeof ids);
  return std::vector<QX_U16>(ids, ids + std::min<size_t>(p.PDCount, QX_DG_MAX_PD));
}

// Deleting a DG or controlling its activity concerns the VDs on it, so these IDs go with the OS
// check of both commands.
std::vector<QX_U16> vdsOf(const DG_Info& d) {
  QX_U16 vds[QX_DG_MAX_VD_SLOTS];
  std::memcpy(vds, d.VDIDs, sizeof vds);
  std::vector<QX_U16> out;
  for (uint64_t v : idsOf(vds, QX_DG_MAX_VD_SLOTS)) out.push_back(static_cast<QX_U16>(v));
  return out;
}

// The disks quick create may take: those without a role.
std::vector<QX_U16> freeDisks(QX_U8 id) {
  std::vector<QX_U16> out;
  // The list serves only the report of a quick create that has already failed. An error while
  // reading it is dropped, giving an empty list, so that it does not replace the failure being
  // reported.
  try {
    for (const HD_RAID_STATUS& r :
         listAll<HD_RAID_STATUS>(id, QX_PD_GetHDRaidStatus, "",
                                 blankWith<HD_RAID_STATUS>(offsetof(HD_RAID_STATUS, HDID), QX_U16{0xFFFF})))
      if ((r.Status & (kRoleMember | kRoleGlobalSpare | kRoleDgSpare | kRoleUnusable)) == 0)
        out.push_back(r.HDID);
  } catch (const Error&) {
  }
  return out;
}

// A creation's status: 4 (the size was adjusted) is success; the OS check's refusals name the disks.
void checkCreation(QX_U8 status, QX_U8 id, const Guarded& guarded, const std::string& doing) {
  // Every other status, success included, is left to checkGuarded.
  if (status != QX_ADAPTER_STATUS_SIZE_CONVERTED) checkGuarded(status, id, guarded, doing);
}

// The order matters: the disks are checked before the question, so nobody is asked about a request
// that cannot work, and the question comes before the call that writes.
Document create(const Args& args) {
  const QX_U8 id = args.adapter();
  CreateOrModify_DG_Param p = dgRecord(args, QX_DG_NEW);
  // With --size-only the library is called with QX_TRUE and the command returns before confirm(),
  // as no DG is made. Size is read from the record after the call.
  if (args.has("--size-only")) {
    requireDisks(id, membersOf(p));
    check(QX_CreateOrModify_DG(id, &p, QX_TRUE), fmt::format("sizing a DG on adapter {}", id));
    return Document().record("size", Row{"", {size("size_kib", "Size", u64Of(p.Size))}});
  }
  const std::vector<QX_U16> disks = membersOf(p);
  requireDisks(id, disks);
  confirm(args, "creating a DG over the disks " + args.text("--pd"));
  checkCreation(QX_CreateOrModify_DG(id, &p, QX_FALSE), id, {QX_OS_CHECK_HD, disks},
                fmt::format("creating a DG on adapter {}", id));
  // The record went in with QX_DG_NEW as its ID. After the call p.DGID is taken as the ID of the
  // new DG, so it must not be read earlier.
  return Document().record("dg", detailRow(readDg(id, p.DGID)));
}

// The call takes a full record, so it is filled from the DG as it stands, and the options then
// change the name or extend the members.
Document modify(const Args& args) {
  const QX_U8 id = args.adapter();
  const QX_U16 dg = dgOf(args);
  const DG_Info d = readDg(id, dg);
  CreateOrModify_DG_Param p;
  std::memset(&p, 0, sizeof p);
  p.DGID = dg;
  p.RaidMode = d.RaidMode;
  p.NumParityDisk = d.NumParityDisk;
  p.StripeBlockSize = d.StripeBlockSize;
  // Copied first and overwritten below if --name is given; otherwise adding disks would send an
  // empty name.
  std::memcpy(p.Name, d.Name, sizeof p.Name);
  std::vector<QX_U16> members(std::min<size_t>(d.PDCount, QX_DG_MAX_PD));
  // An empty vector's data() may be null, which memcpy must not be given even for zero bytes.
  if (!members.empty())
    std::memcpy(members.data(), reinterpret_cast<const uint8_t*>(&d) + offsetof(DG_Info, PDIDs),
                members.size() * 2);
  // The disks that are new to the DG, kept apart from the full list. With members 1 and 2, --pd
  // 2,4 gives the members 1, 2, 4 and the joining disk 4.
  std::vector<QX_U16> joining;
  if (args.has("--pd"))
    for (QX_U16 added : parseDisks(args.text("--pd"), QX_DG_MAX_PD, "disks"))
      if (std::find(members.begin(), members.end(), added) == members.end()) {
        // Added at once, so a disk repeated in --pd is found by the next search and not taken
        // twice.
        members.push_back(added);
        joining.push_back(added);
      }
  // parseDisks limits the added disks, not the sum with the present members. This test must stay
  // ahead of the copy into PDIDs, which would otherwise run past the array.
  if (members.size() > QX_DG_MAX_PD)
    usageError(fmt::format("--pd: a DG holds at most {} disks", QX_DG_MAX_PD));
  p.PDCount = static_cast<QX_U8>(members.size());
  if (!members.empty()) std::memcpy(p.PDIDs, members.data(), members.size() * 2);
  if (args.has("--name")) putName(p.Name, args.text("--name"), "--name");
  if (!args.has("--pd") && !args.has("--name")) usageError("give --name or --pd");
  // Only the joining disks are checked: the present members already belong to this DG and need no
  // check as newcomers.
  requireDisks(id, joining);
  // A mere rename is not asked about, although the command carries the destroying mark for the
  // case with --pd.
  if (args.has("--pd")) confirm(args, fmt::format("adding the disks {} to DG {}", args.text("--pd"), dg));
  // The OS check gets all members, old and new, since the change concerns the whole DG.
  checkCreation(QX_CreateOrModify_DG(id, &p, QX_FALSE), id, {QX_OS_CHECK_HD, members},
                fmt::format("changing DG {} of adapter {}", dg, id));
  return Document().record("dg", detailRow(readDg(id, dg)));
}

Document remove(const Args& args) {
  const QX_U8 id = args.adapter();
  const QX_U16 dg = dgOf(args);
  const DG_Info d = readDg(id, dg);  // an unknown DG is named as such, not by the adapter's bare status
  confirm(args, fmt::format("deleting DG {} with its VDs", dg));
  // The VDs come from the record read before the deletion; afterwards the DG could no longer be
  // looked up.
  checkGuarded(QX_DG_Delete(id, dg), id, {QX_OS_CHECK_VD, vdsOf(d)},
               fmt::format("deleting DG {} of adapter {}", dg, id));
  return Document().record("done", Row{"", {number("dg", "DG", dg), text("done", "Done", "deleted")}});
}

// Level, parity and sector size are copied from the DG and are not options here. Slot and stripe
// have fallbacks in code, rounding and cache take the numbers in their byDefault texts.
Document vdCreate(const Args& args) {
  const QX_U8 id = args.adapter();
  const QX_U16 dg = dgOf(args);
  const DG_Info d = readDg(id, dg);
  CreateOrModify_VD_Param p;
  std::memset(&p, 0, sizeof p);
  // Marks the VD as new. After the call the same field is read as the ID of the VD that was made.
  p.VDID = kNone;
  p.DGID = dg;
  p.RaidMode = d.RaidMode;
  p.NumParityDisk = d.NumParityDisk;
  p.DGSlotNum = static_cast<QX_U8>(args.number("--slot", QX_DG_ANY_SLOT));
  p.StripeBlockSize = static_cast<QX_U16>(args.number("--stripe", 0));  // 0: the DG's
  if (args.has("--size")) {
    const unsigned long long mib = parseSize(args.text("--size"));
    p.Size = QX_U64{static_cast<QX_U32>(mib), static_cast<QX_U32>(mib >> 32)};
  }
  p.RoundingScheme = static_cast<QX_U8>(args.number("--rounding"));
  p.CachePolicy = static_cast<QX_U8>(args.number("--cache"));
  // Without --init the field keeps the 0 of the memset, which is the same value as "none".
  if (args.has("--init")) {
    static const std::map<std::string, QX_U8> inits = {{"none", 0}, {"fast", 1}, {"background", 2}};
    p.InitializationOption = choice(args, "--init", inits);
  }
  p.BlockSize = d.BlockSize;
  if (args.has("--name")) putName(p.Name, args.text("--name"), "--name");
  confirm(args, fmt::format("creating a VD in DG {}", dg), "writes the DG's free space");
  const QX_U8 status = QX_CreateOrModify_VD(id, &p);
  // As in checkCreation, an adjusted size counts as success; the other statuses go to the plain
  // check, because no disk or VD list is at stake here.
  if (status != QX_ADAPTER_STATUS_SIZE_CONVERTED)
    check(status, fmt::format("creating a VD in DG {} of adapter {}", dg, id));
  return Document().record("vd", vdRow(id, p.VDID));
}

// The watch of DG @dg's activity (watch.h): the DG's record from the list each look.
Document watchDg(const Args& args, QX_U8 id, QX_U16 dg) {
  // Each call reads the list anew and gives one Look. The IDs are captured by value, so the
  // function does not depend on this call's parameters.
  const Poll poll = [id, dg] {
    Look l;
    l.object = fmt::format("DG {}", dg);
    l.ids = {{"adapter", id}, {"dg", dg}};
    l.resume = fmt::format("qxcli dg bga {} --dg {} --action resume", id, dg);
    std::optional<DG_Info> found;
    for (const DG_Info& d : dgList(id))
      if (d.DGID == dg) found = d;
    // A DG that disappears while it is watched is reported as not present. readDg would throw
    // here, which is why the list is searched directly.
    if (!found) {
      l.present = false;
      return std::vector<Look>{l};
    }
    l.activity = found->BgaType;
    l.activityWord = dgActivityWord(found->BgaType);
    l.state = found->BgaState;
    l.stateWord = activityStateWord(found->BgaState);
    // Status 3 is the code dgStatusWord names "failed".
    if (found->Status == 3) l.failed = fmt::format("DG {} is failed", dg);
    return std::vector<Look>{l};
  };
  return watchActivities(args, poll, true);
}

// The common end of migrate, rebuild and bga: with --watch it follows the activity, otherwise it
// reports the start and returns at once.
Document started(const Args& args, QX_U8 id, QX_U16 dg, const std::string& what) {
  if (watchWanted(args)) return watchDg(args, id, dg);
  return Document().record("started", Row{"", {number("dg", "DG", dg), text("started", "Started", what)}});
}

Document migrate(const Args& args) {
  const QX_U8 id = args.adapter();
  const QX_U16 dg = dgOf(args);
  // Called for its failure on an unknown DG; the record itself is not needed, since the level and
  // disks are given in full by the options.
  readDg(id, dg);
  // Unlike modify, this describes the whole target: --pd lists all disks the DG shall have, not
  // just the added ones, and options left out take their defaults, not the DG's present values.
  CreateOrModify_DG_Param p = dgRecord(args, dg);
  const std::vector<QX_U16> disks = membersOf(p);
  requireDisks(id, disks);
  confirm(args, fmt::format("migrating DG {} over the disks {}", dg, args.text("--pd")), "rewrites data");
  checkGuarded(QX_DG_StartMigration(id, &p), id, {QX_OS_CHECK_HD, disks},
               fmt::format("migrating DG {} of adapter {}", dg, id));
  return started(args, id, dg, "migration");
}

Document rebuild(const Args& args) {
  const QX_U8 id = args.adapter();
  const QX_U16 dg = dgOf(args);
  readDg(id, dg);
  Rebuild_Param r;
  std::memset(&r, 0, sizeof r);
  r.RebuildType = static_cast<QX_U8>(args.number("--type"));
  // --vd is optional in the table because only type 2 needs it, so the dependence is checked here.
  // Its default is prose, so number("--vd") must not be reached without it.
  if (r.RebuildType == QX_DG_REBUILD_VD && !args.has("--vd"))
    usageError("--type 2 rebuilds one VD: give --vd");
  // The meaning of ID follows the type: with --type 2 --vd 5 it is VD 5, otherwise the DG given
  // with --dg.
  r.ID = r.RebuildType == QX_DG_REBUILD_VD ? static_cast<QX_U16>(args.number("--vd")) : dg;
  if (r.RebuildType == QX_DG_REBUILD_VD) requireVd(id, r.ID);
  const std::vector<QX_U16> disks = parseDisks(args.text("--pd"), QX_DG_MAX_PD, "disks");
  requireDisks(id, disks);
  r.PDCount = static_cast<QX_U8>(disks.size());
  std::memcpy(r.PDIDs, disks.data(), disks.size() * 2);
  confirm(args, fmt::format("rebuilding DG {} onto the disks {}", dg, args.text("--pd")));
  checkGuarded(QX_LD_DG_StartRebuild(id, &r), id, {QX_OS_CHECK_HD, disks},
               fmt::format("rebuilding DG {} of adapter {}", dg, id));
  return started(args, id, dg, "rebuild onto " + args.text("--pd"));
}

Document bga(const Args& args) {
  const QX_U8 id = args.adapter();
  const QX_U16 dg = dgOf(args);
  static const std::map<std::string, QX_U8> actions = {{"pause", QX_DG_BGA_PAUSE},
                                                       {"resume", QX_DG_BGA_RESUME},
                                                       {"abort", QX_DG_BGA_ABORT},
                                                       {"restart", QX_DG_BGA_RESTART}};
  const QX_U8 action = choice(args, "--action", actions);
  // A paused or aborted activity leaves nothing to follow, so --watch is refused before the
  // adapter is asked.
  if (action != QX_DG_BGA_RESTART && action != QX_DG_BGA_RESUME && watchWanted(args))
    usageError(
        fmt::format("--watch follows a resumed or restarted activity, not '{}'", args.text("--action")));
  // Gives the VDs for the OS check and refuses an unknown DG before the action is sent.
  const DG_Info d = readDg(id, dg);
  // The other actions go ahead without a question, although --yes is accepted with all of them.
  if (action == QX_DG_BGA_RESTART) confirm(args, fmt::format("restarting the activity of DG {}", dg));
  checkGuarded(QX_DG_BGAControl(id, dg, action), id, {QX_OS_CHECK_VD, vdsOf(d)},
               fmt::format("{} the activity of DG {} of adapter {}", args.text("--action"), dg, id));
  if (action == QX_DG_BGA_RESTART || action == QX_DG_BGA_RESUME)
    return started(args, id, dg, args.text("--action"));
  return Document().record("done",
                           Row{"", {number("dg", "DG", dg), text("done", "Done", args.text("--action"))}});
}

// The DG and the VD a command made: the new ones of the lists.
Document made(QX_U8 id, const std::set<uint16_t>& dgsBefore, const std::set<uint16_t>& vdsBefore) {
  Document doc;
  // Whatever was not in the earlier snapshot is shown as new: with DGs 0 and 1 before and 0, 1, 2
  // now, DG 2 is reported. The snapshots must therefore be taken before the creating call.
  for (const DG_Info& d : dgList(id))
    if (!dgsBefore.count(d.DGID)) doc.record("dg", detailRow(d), fmt::format("DG {}", d.DGID));
  for (uint16_t vd : vdIds(id))
    if (!vdsBefore.count(vd)) doc.record("vd", vdRow(id, vd), fmt::format("VD {}", vd));
  return doc;
}

// One record describes the DG (array) and its VD. The VD's level, parity, stripe and size are
// copied from the array part, so the options of dgRecord govern both.
Document packageCreate(const Args& args) {
  const QX_U8 id = args.adapter();
  Create_PackageVD_Param p;
  std::memset(&p, 0, sizeof p);
  p.array = dgRecord(args, QX_DG_NEW);
  p.vd.VDID = kNone;
  p.vd.DGID = kNone;
  p.vd.RaidMode = p.array.RaidMode;
  p.vd.NumParityDisk = p.array.NumParityDisk;
  p.vd.DGSlotNum = QX_DG_ANY_SLOT;
  p.vd.StripeBlockSize = p.array.StripeBlockSize;
  p.vd.Size = p.array.Size;
  p.vd.CachePolicy = static_cast<QX_U8>(args.number("--cache"));
  if (args.has("--init")) {
    static const std::map<std::string, QX_U8> inits = {{"none", 0}, {"fast", 1}, {"background", 2}};
    // Both parts carry the option and are set together, so that the DG and the VD ask for the same
    // initialisation.
    p.vd.InitializationOption = p.array.InitializationOption = choice(args, "--init", inits);
  }
  if (args.has("--vd-name")) putName(p.vd.Name, args.text("--vd-name"), "--vd-name");
  const std::vector<QX_U16> disks = membersOf(p.array);
  requireDisks(id, disks);
  confirm(args, "creating a package VD over the disks " + args.text("--pd"));
  // Taken after the question, so the time spent waiting for an answer lies outside the comparison,
  // and before the call, so the new objects are missing from them.
  const std::set<uint16_t> dgs = dgIds(id), vds = vdIds(id);
  const std::string doing = fmt::format("creating a package VD on adapter {}", id);
  const QX_U8 status = QX_Create_PackageVD(id, &p);
  // The library's 160 names no RAID; on a RAID adapter it is the package feature that is missing.
  if (status == QX_STATUS_NO_RAID && infoOf(id).LogicalDriverMode != 0) {
    // Only the message is replaced; the rest of the failure stays as statusFailure made it from
    // the status.
    Failure f = statusFailure(status, doing);
    f.message = fmt::format(
        "{}: status {}: the adapter has RAID but no package VDs (capability package-vd, bit 0x{:x} "
        "of its second feature word)",
        doing, status, QX_ADV2_PACKAGE_VD);
    throw Error(std::move(f));
  }
  checkCreation(status, id, {QX_OS_CHECK_HD, disks}, doing);
  return made(id, dgs, vds);
}

Document packageDelete(const Args& args) {
  const QX_U8 id = args.adapter();
  const auto vd = static_cast<QX_U16>(args.number("--vd"));
  // Checked before the question, so an unknown VD is refused without asking.
  requireVd(id, vd);
  confirm(args, fmt::format("deleting package VD {}", vd));
  checkGuarded(QX_PackageVD_Delete(id, vd, args.has("--erase-mbr") ? 1 : 0), id, {QX_OS_CHECK_VD, {vd}},
               fmt::format("deleting package VD {} of adapter {}", vd, id));
  return Document().record("done", Row{"", {number("vd", "VD", vd), text("done", "Done", "deleted")}});
}

Document quickCreate(const Args& args) {
  const QX_U8 id = args.adapter();
  const bool raid0 = args.has("--raid0");
  // There is no disk list to check or to name here: the library picks the disks itself.
  confirm(args, "creating a DG and a VD over every free disk");
  const std::set<uint16_t> dgs = dgIds(id), vds = vdIds(id);
  // The last argument is the opposite of --raid0: QX_TRUE asks for a protective level, QX_FALSE
  // for striping.
  const QX_U8 status = QX_LD_DG_QuickCreate(id, raid0 ? QX_FALSE : QX_TRUE);
  if (status != QX_STATUS_SUCCESS && status != QX_ADAPTER_STATUS_SIZE_CONVERTED) {
    // A VD that could not be made leaves its new DG: say which, so it can be used or deleted.
    std::string left;
    // The text opens its bracket with the first DG and is closed in the message below: DGs 3 and 4
    // give " (DG 3 stays, DG 4 stays" and then ")".
    for (uint16_t dg : dgIds(id))
      if (!dgs.count(dg)) left += fmt::format("{}DG {} stays", left.empty() ? " (" : ", ", dg);
    checkGuarded(status, id, {QX_OS_CHECK_HD, freeDisks(id)},
                 fmt::format("quick create on adapter {}{}", id, left.empty() ? "" : left + ")"));
  }
  // An adjusted size also arrives here, so the VD shown may have another size than expected; its
  // row gives the real one.
  return made(id, dgs, vds);
}

const OptionEntry kId{"ID", "Adapter ID", Value::Adapter};
// The limit leaves out 0xFFFF, the empty mark, and makes the cast in dgOf lossless.
const OptionEntry kDg{"--dg", "DG ID", Value::Number, 0xFFFE, true};
const OptionEntry kSize{.name = "--size",
                        .help = "Size with a unit (MiB, GiB, TiB; a number alone is MiB), or max",
                        .value = Value::Text,
                        .byDefault = "max"};
// The default is also the fallback in dgRecord; a change has to be made in both places, or the
// help and the command differ.
const OptionEntry kStripe{.name = "--stripe", .help = "Stripe size in KiB", .max = 0xFFFF, .byDefault = "64"};
const OptionEntry kName{
    .name = "--name", .help = "Name, at most 15 bytes", .value = Value::Text, .byDefault = "none"};
// Here the default text is the value itself: Args::number turns "0x01" into 1 when --cache is left
// out. The limit of 0xFF, OptionEntry's default, fits the one-byte field.
const OptionEntry kCache{.name = "--cache", .help = "Cache policy bits of the VD", .byDefault = "0x01"};
const OptionEntry kInit{.name = "--init",
                        .help = "Initialisation: none, fast, background",
                        .value = Value::Text,
                        .byDefault = "none"};

// The options dgRecord reads, shared by dg create, dg migrate and package create. An option taken
// out here must also go from dgRecord, as Args throws a logic_error for undeclared names. The
// adapter ID must stay first, because dgCommands inserts --dg right behind it.
std::vector<OptionEntry> dgOptions() {
  return {kId,
          {"--level", "RAID level: 0, 1, 10, 1e, 5, 6, 50, 60, or a code (0x05)", Value::Text, 0, true},
          {"--pd", "Member disks, as 1,2,3", Value::Text, 0, true},
          kSize,
          kStripe,
          {.name = "--parity", .help = "Parity disks of RAID 6 and 60", .byDefault = "2, for RAID 60 4"},
          kName};
}

}  // namespace
}  // namespace dg_commands

std::vector<CommandEntry> dgCommands() {
  using namespace dg_commands;
  std::vector<OptionEntry> createOptions = dgOptions();
  createOptions.push_back({"--size-only", "Only show the size the DG would have", Value::Flag});
  std::vector<OptionEntry> migrateOptions = dgOptions();
  // Puts --dg behind the positional adapter ID and ahead of the options that describe the target.
  migrateOptions.insert(migrateOptions.begin() + 1, kDg);
  std::vector<OptionEntry> packageOptions = dgOptions();
  // --name from dgOptions names the DG, so the VD's name needs an option of its own.
  for (const OptionEntry& o : {OptionEntry{.name = "--vd-name",
                              .help = "Name of the VD, at most 15 bytes",
                              .value = Value::Text,
                              .byDefault = "none"},
                               kCache, kInit})
    packageOptions.push_back(o);
  // The marks must fit the functions: those that call confirm() are marked destroying, which
  // declares --yes, and those that end in started() are also marked watching, which declares
  // --watch, --interval and --timeout.
  return {
      {{"dg", "list"}, "List the DGs of an adapter", {kId}, list},
      {{"dg", "show"}, "Show one DG: members, VD slots, spares, space, activity", {kId, kDg}, show},
      {{"dg", "config", "get"},
       "Show the DGs' settings",
       {kId, {.name = "--dg", .help = "DG ID", .max = 0xFFFE, .byDefault = "every DG"}},
       configGet},
      {{"dg", "config", "set"},
       "Change a DG's name or write cache",
       {kId,
        kDg,
        {.name = "--name", .help = "Name, at most 15 bytes", .value = Value::Text, .byDefault = "unchanged"},
        {.name = "--write-cache", .help = "on or off", .value = Value::Switch, .byDefault = "unchanged"}},
       configSet},
      destroying({{"dg", "create"}, "Create a DG", createOptions, create}),
      destroying(
          {{"dg", "modify"},
           "Rename a DG or add free disks to it (adding disks asks first)",
           {kId,
            kDg,
            {.name = "--pd", .help = "Free disks to add, as 4,5", .value = Value::Text, .byDefault = "none"},
            {.name = "--name",
             .help = "Name, at most 15 bytes",
             .value = Value::Text,
             .byDefault = "unchanged"}},
           modify}),
      destroying({{"dg", "delete"}, "Delete a DG with its VDs", {kId, kDg}, remove}),
      destroying({{"dg", "vd", "create"},
                  "Create a VD in a DG",
                  {kId,
                   kDg,
                   kSize,
                   {.name = "--slot", .help = "VD slot of the DG", .byDefault = "the first free"},
                   {.name = "--stripe", .help = "Stripe size in KiB", .max = 0xFFFF, .byDefault = "the DG's"},
                   kCache,
                   kInit,
                   {.name = "--rounding",
                    .help = "Size rounding: 0 none, 1 to 1000 MiB, 2 to 10000 MiB",
                    .max = 2,
                    .byDefault = "0"},
                   kName},
                  vdCreate}),
      watching(destroying(
          {{"dg", "migrate"}, "Migrate a DG to another level or disk set", migrateOptions, migrate})),
      watching(
          destroying({{"dg", "rebuild"},
                      "Rebuild a DG, or one VD of it, onto disks",
                      {kId,
                       kDg,
                       {"--pd", "Disks to rebuild onto, as 7,8", Value::Text, 0, true},
                       {.name = "--type", .help = "1 the DG, 2 one VD", .byDefault = "1"},
                       {.name = "--vd", .help = "The VD of --type 2", .max = 0xFFFE, .byDefault = "none"}},
                      rebuild})),
      watching(destroying({{"dg", "bga"},
                           "Control a DG's background activity (restart asks first)",
                           {kId, kDg, {"--action", "pause, resume, abort or restart", Value::Text, 0, true}},
                           bga})),
      destroying(
          {{"package", "create"}, "Create a DG and its one VD in one step", packageOptions, packageCreate}),
      destroying({{"package", "delete"},
                  "Delete a package VD with its DG",
                  {kId,
                   {"--vd", "Package VD ID", Value::Number, 0xFFFE, true},
                   {"--erase-mbr", "Erase its partition table first", Value::Flag}},
                  packageDelete}),
      destroying({{"quick-create"},
                  "Create a DG and a VD over every free disk (default: the most protective level)",
                  {kId, {"--raid0", "Stripe the disks (RAID 0) instead", Value::Flag}},
                  quickCreate}),
  };
}

}  // namespace qxcli
