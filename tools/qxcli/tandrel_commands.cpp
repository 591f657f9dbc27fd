// Tandrel tiering: free SSD space, SSD segments, VD-disk links, entry tables,
// and the host device paths of VDs and disks.
#include <qxapi/status.h>
#include <qxapi/tandrel.h>

#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "files.h"
#include "objects.h"
#include "storage_output.h"
#include "vd_watch.h"

namespace qxcli {
namespace tandrel_commands {
namespace {

const OptionEntry kId{"ID", "Adapter ID", Value::Adapter};

// Takes one reading from the adapter, whose two-part 64-bit count u64Of joins into a single number
// of sectors. The row has no title because the record describes the adapter as a whole.
Document freeSpace(const Args& args) {
  const QX_U8 id = args.adapter();
  Tandrel_Free_Info f{};
  check(QX_Tandrel_GetFreeSize(id, &f), fmt::format("reading the free Tandrel SSD space of adapter {}", id));
  return Document().record(
      "free",
      Row{"",
          {adapterField(id), number("free_sectors", "Free SSD space", u64Of(f.TandrelFreeSize), "sectors")}});
}

Document segments(const Args& args) {
  const QX_U8 id = args.adapter();
  // Whether --vd was given is kept apart from its value: without the option vd is 0, which must
  // not be taken for a request for VD 0.
  const bool one = args.has("--vd");
  const uint64_t vd = args.number("--vd", 0);
  // Checked before listing, so the "has no segments" text below is about a VD that passed this
  // check.
  if (one) requireVd(id, static_cast<QX_U16>(vd));
  std::vector<Row> rows;
  for (const Tandrel_Map_Info& s : listAll<Tandrel_Map_Info>(
           id, QX_Tandrel_GetSegment, fmt::format("listing the Tandrel segments of adapter {}", id))) {
    // The listing call takes no VD, so the segments of the whole adapter are fetched and the
    // others are dropped here.
    if (one && s.VDID != vd) continue;
    // The unary + promotes the IDs to int, so that they are formatted as numbers.
    rows.push_back({fmt::format("Segment {} of VD {}", +s.SegmentID, +s.VDID),
                    {number("vd", "VD", s.VDID), number("segment", "Segment", s.SegmentID),
                     number("start_lba", "Start LBA", static_cast<int64_t>(u64Of(s.SegmentStartLBA))),
                     number("size_sectors", "Size", static_cast<int64_t>(u64Of(s.SegmentSize)), "sectors")}});
  }
  const std::string empty = one ? fmt::format("VD {} of adapter {} has no segments.", vd, id)
                                : fmt::format("Adapter {} has no segments.", id);
  return Document().columns("segments", std::move(rows), empty);
}

// Builds the segment description from the options, checks the VD, then sends it in one call. The
// record returned repeats the values that were asked for; nothing is read back from the adapter.
Document addSegment(const Args& args) {
  const QX_U8 id = args.adapter();
  Tandrel_Map_Info m{};
  m.VDID = static_cast<QX_U16>(args.number("--vd"));
  m.SegmentID = static_cast<QX_U8>(args.number("--segment"));
  requireVd(id, m.VDID);
  const uint64_t start = args.number("--start"), size = args.number("--size");
  // QX_U64 is filled with the low 32 bits first, then the high ones: a start of 0x100000005
  // becomes {5, 1}. Swapping the halves would place the segment at a quite different LBA.
  m.SegmentStartLBA = QX_U64{static_cast<QX_U32>(start), static_cast<QX_U32>(start >> 32)};
  m.SegmentSize = QX_U64{static_cast<QX_U32>(size), static_cast<QX_U32>(size >> 32)};
  check(QX_Tandrel_AddSegment(id, &m),
        fmt::format("adding segment {} to VD {} of adapter {}", +m.SegmentID, +m.VDID, id));
  return Document().record("segment",
                           Row{"",
                               {number("vd", "VD", m.VDID), number("segment", "Segment", m.SegmentID),
                                number("start_lba", "Start LBA", static_cast<int64_t>(start)),
                                number("size_sectors", "Size", static_cast<int64_t>(size), "sectors")}});
}

Document removeSegments(const Args& args) {
  const QX_U8 id = args.adapter();
  const auto vd = static_cast<QX_U16>(args.number("--vd"));
  // Comes before the question, so the user is asked only about a VD that passed this check. The
  // removal call must stay after confirm(), since it takes all segments of the VD at once and has
  // no segment argument.
  requireSegments(id, vd);
  confirm(args, fmt::format("releasing every SSD segment of VD {}", vd),
          "drops what the SSD tier holds of it");
  check(QX_Tandrel_RemoveSegments(id, vd),
        fmt::format("removing the segments of VD {} of adapter {}", vd, id));
  return Document().record("removed", Row{"", {number("vd", "Segments removed from VD", vd)}});
}

// Each row is one VD and disk pair, so an ID that occurs in several links shows up in several
// rows.
Document links(const Args& args) {
  const QX_U8 id = args.adapter();
  std::vector<Row> rows;
  for (const VD_HDD_Link& l :
       listAll<VD_HDD_Link>(id, QX_VDHDD_GetLink, fmt::format("listing the VD-disk links of adapter {}", id)))
    rows.push_back({fmt::format("VD {} - disk {}", +l.VDID, +l.HDD),
                    {number("vd", "VD", l.VDID), number("pd", "Disk", l.HDD)}});
  return Document().columns("links", std::move(rows), fmt::format("Adapter {} has no VD-disk links.", id));
}

Document link(const Args& args) {
  const QX_U8 id = args.adapter();
  VD_HDD_Link l{};
  l.VDID = static_cast<QX_U16>(args.number("--vd"));
  requireVd(id, l.VDID);
  // The option takes a disk ID or serial:SERIAL, so it goes through diskOf, which needs the
  // adapter, and not through args.number as --vd does.
  l.HDD = diskOf(args, id, "--pd");
  check(QX_VDHDD_AddLink(id, &l),
        fmt::format("linking VD {} with disk {} on adapter {}", +l.VDID, +l.HDD, id));
  return Document().record("link", Row{"", {number("vd", "VD", l.VDID), number("pd", "Disk", l.HDD)}});
}

// Shows the counts of the entry table, and with --clear empties it first. The question is asked
// only for --clear; a plain reading goes straight to the counts.
Document fsTable(const Args& args) {
  const QX_U8 id = args.adapter();
  const auto vd = static_cast<QX_U16>(args.number("--vd"));
  requireVd(id, vd);
  if (args.has("--clear"))
    confirm(args, fmt::format("emptying the entry table of VD {}", vd), "unpins its entries");
  if (args.has("--clear"))
    check(QX_Tandrel_RemoveEntriesTable(id, vd),
          fmt::format("clearing the entry table of VD {} of adapter {}", vd, id));
  // Read after the optional clearing, so with --clear the counts show the table as the clearing
  // left it.
  Tandrel_Entry_Table t{};
  check(QX_Tandrel_GetEntriesTableInfo(id, vd, &t),
        fmt::format("reading the entry table of VD {} of adapter {}", vd, id));
  return Document().record("entry_table",
                           Row{"",
                               {number("vd", "VD", vd), number("total", "Entries", t.TotalCount),
                                number("remaining", "Free entries", t.RemainCount)}});
}

// Turns the values given for an option into 16-bit IDs, in the order given and with duplicates
// kept. The bound of 0xFFFE makes the cast lossless and leaves out 0xFFFF. An option without
// values ends in a usage error, so callers can count on at least one ID.
std::vector<QX_U16> idsOf(const Args& args, const std::string& option) {
  std::vector<QX_U16> ids;
  for (const std::string& t : args.texts(option))
    ids.push_back(static_cast<QX_U16>(parseNumber(t, 0xFFFE, option)));
  if (ids.empty()) usageError(option + " is required");
  return ids;
}

using Translate = QX_U8 (*)(QX_U8, QX_U16, PTandrel_HDD_Info);

// A path that fills the whole magic array has no terminating NUL, so the length is bounded by the
// array size instead of searching past its end.
std::string pathOf(const Tandrel_HDD_Info& e) {
  return std::string(e.magic, strnlen(e.magic, sizeof e.magic));
}

// Shared by the VD and the disk command, which differ in the option read, the library call and the
// word used in titles and errors. The IDs go in through the entries array, and the call writes
// each path into the magic field of the same entry, so one request answers for all of them.
Document magics(const Args& args, const std::string& option, Translate fn, const char* what) {
  const QX_U8 id = args.adapter();
  const std::vector<QX_U16> ids = idsOf(args, option);
  // VDs are checked one by one, disks as a whole list. Both happen before the library is asked for
  // paths.
  if (option == "--vd")
    for (QX_U16 vd : ids) requireVd(id, vd);
  else
    requireDisks(id, ids);
  // The entries start zeroed, so one that the call leaves without a path reads as an empty string
  // and is shown as "-" below.
  std::vector<Tandrel_HDD_Info> entries(ids.size());
  for (size_t i = 0; i < ids.size(); ++i) entries[i].ID = ids[i];
  check(fn(id, static_cast<QX_U16>(entries.size()), entries.data()),
        fmt::format("reading the host paths of the {}s of adapter {}", what, id));
  std::vector<Row> rows;
  for (const Tandrel_HDD_Info& e : entries) {
    const std::string path = pathOf(e);
    // substr(2) drops the leading dashes, so "--vd" gives the field name "vd".
    rows.push_back(
        {fmt::format("{} {}", what, +e.ID),
         {number(option.substr(2), what, e.ID),
          path.empty() ? Field{"path", "Host path", nullptr, "-"} : text("path", "Host path", path)}});
  }
  // The text for an empty table can stay blank, because idsOf refuses an empty list and every ID
  // yields a row.
  return Document().columns("paths", std::move(rows), "");
}

Document vdMagic(const Args& args) { return magics(args, "--vd", QX_Tandrel_GetVDMagic, "VD"); }
Document pdMagic(const Args& args) { return magics(args, "--pd", QX_Tandrel_GetHDMagic, "Disk"); }

// Pins the 16-byte entries of --file (as many as it holds) on a Tandrel VD.
Document addEntries(const Args& args) {
  // The entry bytes are passed on as they are; only their total size is checked. The request is
  // one buffer, a RequestHeader followed directly by the entries, and the library answers in that
  // same header.
  const QX_U8 id = args.adapter();
  const auto vd = static_cast<QX_U16>(args.number("--vd"));
  const std::string path = args.text("--file");
  // The limit is 0xFFFF entries, the most that the 16-bit numRequested can state.
  const std::vector<uint8_t> bytes = readFile(path, size_t{0xFFFF} * sizeof(Tandrel_FS_Entry));
  // With 16-byte entries a file of 48 bytes holds three, while one of 50 bytes is refused, as is
  // an empty file.
  if (bytes.empty() || bytes.size() % sizeof(Tandrel_FS_Entry) != 0)
    inputError(fmt::format("{} holds {} bytes: entries are {} bytes each", path, bytes.size(),
                           sizeof(Tandrel_FS_Entry)));
  requireVd(id, vd);
  const size_t count = bytes.size() / sizeof(Tandrel_FS_Entry);
  std::vector<uint8_t> request(sizeof(RequestHeader) + bytes.size(), 0);
  RequestHeader h{};
  h.requestType = QX_REQUEST_LIST;
  h.numRequested = static_cast<QX_U16>(count);
  std::memcpy(request.data(), &h, sizeof h);
  std::memcpy(request.data() + sizeof h, bytes.data(), bytes.size());
  const auto type = static_cast<QX_U8>(args.number("--type"));
  check(QX_Tandrel_AddFSEntries(id, vd, reinterpret_cast<PInfo_Request>(request.data()), type),
        fmt::format("pinning {} file-system entries on VD {} of adapter {}", count, vd, id));
  // The header is copied back out after the call because numReturned is set in the buffer, not in
  // h. It may differ from the count sent, so the record shows both.
  std::memcpy(&h, request.data(), sizeof h);
  return Document().record("entries", Row{"",
                                          {number("vd", "VD", vd), number("type", "Type", type),
                                           number("sent", "Entries sent", static_cast<int64_t>(count)),
                                           number("pinned", "Entries the adapter took", h.numReturned)}});
}

// The VD and the disk shown at a host path, and whether it is the Tandrel VD that holds the system.
Document which(const Args& args) {
  const QX_U8 id = args.adapter();
  const std::string path = args.text("--magic");
  // This bound has to hold before asked() runs, which copies path.size() bytes into the fixed
  // magic array.
  if (path.empty() || path.size() > QX_TANDREL_MAGIC_SIZE)
    usageError(fmt::format("--magic must be 1 to {} characters", QX_TANDREL_MAGIC_SIZE));
  auto asked = [&] {
    Tandrel_HDD_Info e{};
    std::memcpy(e.magic, path.data(), path.size());
    return e;
  };
  // Each lookup gets its own entry holding the path, since each call writes its answer into the
  // entry it is given.
  Tandrel_HDD_Info vd = asked(), pd = asked(), system = asked();
  check(QX_Tandrel_GetVDLink(id, 1, &vd), fmt::format("looking up {} among the VDs of adapter {}", path, id));
  check(QX_Tandrel_GetHDLink(id, 1, &pd),
        fmt::format("looking up {} among the disks of adapter {}", path, id));
  const QX_U8 status = QX_Tandrel_GetLinkInfo(id, &system);
  // QX_STATUS_NO_TANDREL_VD is an ordinary answer here, so it does not fail the command. Any other
  // status than success goes to check() to be reported.
  if (status != QX_STATUS_SUCCESS && status != QX_STATUS_NO_TANDREL_VD)
    check(status, fmt::format("looking for the Tandrel VD at {} that holds the system", path));
  // system.ID counts only when the call succeeded; otherwise QX_TANDREL_NONE stands in for it, the
  // same value that marks a missing VD or disk in the two fields above.
  return Document().record(
      "which", Row{"",
                   {text("path", "Host path", path), optionalId("vd", "VD", vd.ID, QX_TANDREL_NONE),
                    optionalId("pd", "Disk", pd.ID, QX_TANDREL_NONE),
                    optionalId("system_tandrel_vd", "Tandrel VD holding the system",
                               status == QX_STATUS_SUCCESS ? system.ID : QX_TANDREL_NONE, QX_TANDREL_NONE)}});
}

// Shared by the commands that need exactly one VD. The maximum of 0xFFFF matches the handlers'
// casts to QX_U16.
const OptionEntry kVd{"--vd", "VD ID", Value::Number, 0xFFFF, true};

}  // namespace
}  // namespace tandrel_commands

std::vector<CommandEntry> tandrelCommands() {
  using namespace tandrel_commands;
  // Each entry ties the command words to a help text, the options and the handler. The handlers
  // that call confirm(), removeSegments and fsTable, are the ones wrapped in destroying(); a new
  // command that asks first belongs there too. The maximum of an option has to fit the type its
  // handler casts to, such as 0xFF for --segment. The magic commands declare their IDs as text
  // because idsOf parses and bounds them itself.
  return {
      {{"tandrel", "free"}, "Show the SSD space no Tandrel segment holds", {kId}, freeSpace},
      {{"tandrel", "segments"},
       "List the SSD segments of the Tandrel VDs",
       {kId,
        {.name = "--vd", .help = "Only the segments of this VD", .max = 0xFFFF, .byDefault = "every VD"}},
       segments},
      {{"tandrel", "segment", "add"},
       "Assign an SSD segment to a Tandrel VD",
       {kId,
        kVd,
        {"--segment", "Segment ID", Value::Number, 0xFF, true},
        {"--start", "First LBA", Value::Number, UINT64_MAX, true},
        {"--size", "Size in sectors", Value::Number, UINT64_MAX, true}},
       addSegment},
      destroying({{"tandrel", "segment", "remove"},
                  "Release every SSD segment of a Tandrel VD",
                  {kId, kVd},
                  removeSegments}),
      {{"tandrel", "links"}, "List the links between Tandrel VDs and hard disks", {kId}, links},
      {{"tandrel", "link"},
       "Link a Tandrel VD with a hard disk",
       {kId,
        kVd,
        {.name = "--pd", .help = "Hard disk ID, or serial:SERIAL", .value = Value::Disk, .required = true}},
       link},
      destroying({{"tandrel", "fs-table"},
                  "Show (or first clear) the counts of a Tandrel VD's table of pinned file-system entries",
                  {kId, kVd, {"--clear", "Empty the table first (asks first)", Value::Flag}},
                  fsTable}),
      {{"tandrel", "fs-entries"},
       "Pin file-system entries on a Tandrel VD: FILE holds them, 16 bytes each",
       {kId,
        kVd,
        {"--file", "File of 16-byte entries (their layout is the firmware's)", Value::Text, 0, true},
        {.name = "--type", .help = "Entry type, as the firmware numbers them", .byDefault = "0"}},
       addEntries},
      {{"tandrel", "magic", "vd"},
       "Show the host device paths of VDs",
       {kId, {"--vd", "VD ID", Value::Text, 0, true, true}},
       vdMagic},
      {{"tandrel", "magic", "pd"},
       "Show the host device paths of disks",
       {kId, {"--pd", "Disk ID", Value::Text, 0, true, true}},
       pdMagic},
      {{"tandrel", "which"},
       "Show the VD or disk a host device path belongs to, and the Tandrel VD holding the system there",
       {kId, {"--magic", "Host device path (/dev/sdb)", Value::Text, 0, true}},
       which},
  };
}

}  // namespace qxcli
