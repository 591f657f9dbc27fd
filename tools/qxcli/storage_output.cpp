#include "storage_output.h"

#include <algorithm>
#include <iterator>

#include <fmt/format.h>

namespace qxcli {

namespace {
// Room of each page: the library lowers it to the adapter's transfer limit;
// adapters without paging answer every record at once, and name at most 255.
constexpr QX_U16 kPageRecords = 256;
}  // namespace

// Each page is a request of its own, and its records are copied out as separate byte vectors, so
// they outlive the page's buffer. A failure on a later page throws and the records gathered so far
// are dropped.
std::vector<std::vector<uint8_t>> listPages(QX_U8 adapter, ListCall call, size_t recordSize,
                                            const std::string& doing, const std::vector<uint8_t>& blank) {
  std::vector<std::vector<uint8_t>> out;
  QX_U16 start = 0;
  // A start that does not move on would loop for ever: the walk ends there.
  for (unsigned page = 0; page < 0x10000; ++page) {
    // A new buffer for each page: with a reused one, records of the page before could pass for
    // answers in slots the adapter did not write.
    std::vector<uint8_t> buffer(sizeof(RequestHeader) + recordSize * kPageRecords, 0);
    // A blank of any other length than one record is ignored and the slots stay zero.
    if (blank.size() == recordSize)
      for (size_t i = 0; i < kPageRecords; ++i)
        std::memcpy(buffer.data() + sizeof(RequestHeader) + i * recordSize, blank.data(), recordSize);
    // The header is built apart and copied in and out of the byte buffer. The call writes its
    // answer over the request, so the header has to be read back before numReturned and
    // nextStartingIndex mean anything.
    RequestHeader h{};
    h.requestType = QX_REQUEST_LIST;
    h.startingIndexOrId = start;
    h.numRequested = kPageRecords;
    std::memcpy(buffer.data(), &h, sizeof h);
    check(call(adapter, reinterpret_cast<Info_Request*>(buffer.data())), doing);
    std::memcpy(&h, buffer.data(), sizeof h);
    // The count comes from the adapter; capped at the room of the buffer, an answer of 300 is read
    // as 256 and the loop stays inside.
    const size_t n = std::min<size_t>(h.numReturned, kPageRecords);
    for (size_t i = 0; i < n; ++i) {
      const uint8_t* at = buffer.data() + sizeof(RequestHeader) + i * recordSize;
      out.emplace_back(at, at + recordSize);
    }
    // Goes on only with a higher index: from start 0 a next index of 256 leads to another page,
    // but 256 again from start 256 ends the walk with what has been read.
    if (h.nextStartingIndex == QX_NO_MORE_ENTRIES || h.nextStartingIndex <= start) break;
    start = h.nextStartingIndex;
  }
  return out;
}

std::vector<HD_Info> diskList(QX_U8 adapter) {
  const std::string doing = fmt::format("listing the disks of adapter {}", adapter);
  // Any Error from the extended call leads to the basic one, not just "not supported". If the
  // basic call fails too, its error is the one the caller sees.
  try {
    return listAll<HD_Info>(adapter, QX_PD_GetHDInfo_Ext, doing);
  } catch (const Error&) {
    return listAll<HD_Info>(adapter, QX_PD_GetHDInfo, doing);
  }
}

// Unlike listPages this does not throw on a refusal, so the caller can treat single statuses
// differently. The record is written only when found is true; a return of 0 alone does not mean
// that there is one. It must have room for recordSize bytes.
QX_U8 byId(QX_U8 adapter, ListCall call, QX_U16 id, void* record, size_t recordSize, bool& found) {
  // Set first, so that the early returns below need not care about it.
  found = false;
  std::vector<uint8_t> buffer(sizeof(RequestHeader) + recordSize, 0);
  RequestHeader h{};
  h.requestType = QX_REQUEST_BY_ID;
  h.startingIndexOrId = id;
  h.numRequested = 1;
  std::memcpy(buffer.data(), &h, sizeof h);
  const QX_U8 status = call(adapter, reinterpret_cast<Info_Request*>(buffer.data()));
  if (status != 0) return status;
  std::memcpy(&h, buffer.data(), sizeof h);
  // The library drops hidden and unfilled records: none left is no such entry.
  if (h.numReturned == 0) return 0;
  found = true;
  std::memcpy(record, buffer.data() + sizeof(RequestHeader), recordSize);
  return 0;
}

// Picks the largest unit that leaves a whole part of at least 1, then shows up to two decimals:
// 3907018584 KiB is 3.6387 TiB and gives "3.64 TiB". 0 gives "0 KiB".
std::string humanSize(uint64_t kib) {
  static const char* const units[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  size_t unit = 0;
  uint64_t scale = 1;
  // Stops at the last unit, so larger values just get a larger number of EiB.
  while (unit + 1 < std::size(units) && kib / scale >= 1024) {
    scale *= 1024;
    ++unit;
  }
  // Exact multiples skip the floating point: 2048 KiB is "2 MiB". Plain KiB values always end
  // here, as their scale is 1.
  if (kib % scale == 0) return fmt::format("{} {}", kib / scale, units[unit]);
  std::string number = fmt::format("{:.2f}", static_cast<double>(kib) / static_cast<double>(scale));
  // Rounding can reach the next unit: 1048575 KiB is 1023.999 MiB, which prints as "1024.00" and
  // becomes "1 GiB".
  if (number == "1024.00" && unit + 1 < std::size(units)) return fmt::format("1 {}", units[unit + 1]);
  while (number.back() == '0') number.pop_back();
  // Zeros are dropped down to the point, then the point itself: "1.50" becomes "1.5" and "10.00"
  // becomes "10", as the point keeps the zero of 10 from going too.
  if (number.back() == '.') number.pop_back();
  return fmt::format("{} {}", number, units[unit]);
}

Field size(std::string key, std::string label, uint64_t kib) {
  return {std::move(key), std::move(label), kib, humanSize(kib)};
}

// Both values are compared as 64-bit numbers, so @none must be given in the width of the original
// field, such as 0xFFFF for a 16-bit ID.
Field optionalId(std::string key, std::string label, uint64_t value, uint64_t none) {
  if (value == none) return {std::move(key), std::move(label), nullptr, "-"};
  return {std::move(key), std::move(label), value, fmt::format("{}", value)};
}

// An empty list is "none" in the table but stays an empty array in JSON, not null.
Field idList(std::string key, std::string label, const std::vector<uint64_t>& ids) {
  return {std::move(key), std::move(label), ids,
          ids.empty() ? "none" : fmt::format("{}", fmt::join(ids, ", "))};
}

// The value is shown as it comes, without a limit at 100.
Field percent(std::string key, std::string label, uint64_t value) {
  return {std::move(key), std::move(label), value, fmt::format("{} %", value)};
}

namespace {
// One table entry; roleWord and raidLevels use code as a bit mask, the other tables as an exact
// value.
struct Word {
  uint32_t code;
  const char* word;
};

// The first entry with the code wins. Without one the number is shown in decimal after @what, so
// type 9 reads "type 9" and no code is lost.
template <size_t N>
std::string wordOf(const Word (&table)[N], uint32_t code, const char* what) {
  for (const Word& w : table)
    if (w.code == code) return w.word;
  return fmt::format("{} {}", what, code);
}
}  // namespace

std::string devTypeWord(uint32_t code) {
  static const Word words[] = {
      {1, "adapter"}, {3, "expander"}, {4, "SATA"}, {5, "SAS"}, {11, "port multiplier"}};
  return wordOf(words, code, "type");
}

// Names each set bit in the order of the table, then those without a word. For 0x09 no role bit is
// set, so "free" goes in front: "free, encryption mismatch, not reported".
std::string roleWord(uint32_t bits) {
  static const Word words[] = {{kRoleMember, "member"},
                               {kRoleGlobalSpare, "global spare"},
                               {kRoleDgSpare, "DG spare"},
                               {kRoleUnusable, "unusable"},
                               {kRoleCryptoMismatch, "encryption mismatch"},
                               {kRoleAdded, "not reported"}};
  std::vector<std::string> names;
  // Loses each bit that got a word; what is left is printed as a number.
  uint32_t rest = bits;
  for (const Word& w : words)
    if (bits & w.code) {
      names.emplace_back(w.word);
      rest &= ~w.code;
    }
  // Ends at 0x80 because the role status is one byte.
  for (uint32_t bit = 1; bit <= 0x80; bit <<= 1)
    if (rest & bit) names.push_back(fmt::format("bit 0x{:02x}", bit));
  // Without a role bit the disk is free (the library's "not reported" disk too).
  if ((bits & (kRoleMember | kRoleGlobalSpare | kRoleDgSpare | kRoleUnusable)) == 0)
    names.insert(names.begin(), "free");
  return fmt::format("{}", fmt::join(names, ", "));
}

Field roleField(uint8_t bits) { return state("role", "Role", bits, roleWord(bits)); }

std::vector<std::string> raidLevels(uint32_t mode) {
  static const Word bits[] = {{0x0001, "RAID 0"},      {0x0002, "RAID 1"},  {0x0004, "RAID 10"},
                              {0x0008, "RAID 1E"},     {0x0010, "RAID 5"},  {0x0020, "RAID 6"},
                              {0x0040, "RAID 50"},     {0x0100, "RAID 60"}, {0x0200, "Tandrel"},
                              {0x0400, "Tandrel safe"}};
  std::vector<std::string> levels;
  uint32_t rest = mode;
  for (const Word& b : bits)
    if (mode & b.code) {
      levels.emplace_back(b.word);
      rest &= ~b.code;
    }
  for (uint32_t bit = 1; bit <= 0x8000; bit <<= 1)
    if (rest & bit)
      levels.push_back(fmt::format("a level without a name here (RAID mode bit 0x{:04x})", bit));
  return levels;
}

std::string linkRateWord(uint32_t code) {
  static const Word words[] = {
      {0, "none"}, {1, "1.5 Gbit/s"}, {2, "3 Gbit/s"}, {3, "6 Gbit/s"}, {4, "12 Gbit/s"}};
  return wordOf(words, code, "rate");
}

std::string pcieSpeedWord(uint32_t code) {
  static const Word words[] = {{1, "2.5 GT/s"}, {2, "5 GT/s"}, {3, "8 GT/s"}, {4, "16 GT/s"}, {5, "32 GT/s"}};
  return wordOf(words, code, "speed");
}

// Most codes read like the level when written in hex (0x50 is RAID 50), but an unknown one is
// shown in decimal: 0x51 gives "level 81".
std::string raidLevelWord(uint32_t code) {
  static const Word words[] = {{0x00, "RAID 0"},       {0x01, "RAID 1"},      {0x10, "RAID 10"},
                               {0x11, "RAID 1E"},      {0x05, "RAID 5"},      {0x06, "RAID 6"},
                               {0x50, "RAID 50"},      {0x60, "RAID 60"},     {0x0A, "Tandrel"},
                               {0x0B, "Tandrel safe"}, {0x0C, "Tandrel 0x0C"}};
  return wordOf(words, code, "level");
}

std::string vdStatusWord(uint32_t code) {
  // 3 (failed) and 6 (missing) reach callers as 4.
  static const Word words[] = {{0, "normal"}, {1, "degraded"}, {2, "rebuilding"}, {4, "offline"}};
  return wordOf(words, code, "status");
}

// Looks for an exact match although the kinds are bits: two at once, such as 0x03, give "activity
// 3".
std::string activityWord(uint32_t code) {
  static const Word words[] = {{0, "none"},
                               {0x01, "fast initialisation"},
                               {0x02, "rebuild"},
                               {0x04, "consistency check"},
                               {0x08, "consistency fix"},
                               {0x10, "background initialisation"},
                               {0x20, "migration"},
                               {0x40, "foreground initialisation"},
                               {0x80, "copy back"}};
  return wordOf(words, code, "activity");
}

std::string activityStateWord(uint32_t code) {
  // 0 and 1 are what a VD that never ran an activity, or one a scenario started, shows.
  static const Word words[] = {{0, "idle"},        {1, "running"},     {2, "paused"},  {3, "resumed"},
                               {4, "aborted"},     {5, "completed"},   {6, "running"}, {7, "failed"},
                               {8, "auto paused"}, {9, "auto resumed"}};
  return wordOf(words, code, "state");
}

// Not the VDs' codes: 4 is a migration here but a consistency check in activityWord, so the two
// must not be swapped.
std::string diskActivityWord(uint32_t code) {
  static const Word words[] = {
      {0, "none"},      {1, "initialisation"}, {2, "rebuild"},   {3, "synchronisation"},
      {4, "migration"}, {5, "media patrol"},   {6, "copy back"}, {7, "data scrub"}};
  return wordOf(words, code, "activity");
}

std::string diskActivityStateWord(uint32_t code) {
  // 3 to 7 as the VDs' states: activities a command started, paused, resumed or ended.
  static const Word words[] = {{0, "idle"},    {1, "running"},   {2, "paused"},  {3, "resumed"},
                               {4, "aborted"}, {5, "completed"}, {6, "running"}, {7, "failed"}};
  return wordOf(words, code, "state");
}

std::string initStatusWord(uint32_t code) {
  static const Word words[] = {{0, "not initialised"}, {1, "initialised"}};
  return wordOf(words, code, "state");
}

// Without an activity the percentage and state are ignored, whatever they hold.
std::string activityText(uint32_t activity, uint32_t percent, uint32_t state) {
  if (activity == 0) return "-";
  std::string shown = fmt::format("{} {} %", activityWord(activity), percent);
  // Running, under either of its codes 1 and 6, is the ordinary case and goes unsaid; other states
  // follow in brackets.
  if (state != 1 && state != 6) shown += fmt::format(" ({})", activityStateWord(state));
  return shown;
}

// As activityText, but with the disks' own tables: activity 5 at 40 % in state 2 gives "media
// patrol 40 % (paused)".
std::string diskActivityText(uint32_t activity, uint32_t percent, uint32_t state) {
  if (activity == 0) return "-";
  std::string shown = fmt::format("{} {} %", diskActivityWord(activity), percent);
  if (state != 1 && state != 6) shown += fmt::format(" ({})", diskActivityStateWord(state));
  return shown;
}

Field attachmentField(const Link_Entity& link) {
  const uint16_t parentId = link.Parent.DevID;
  const uint8_t parentType = link.Parent.DevType;
  const uint8_t phy = link.Parent.PhyID[0];
  // Either sign is enough for a direct connection to the adapter: a parent of type 1, or no parent
  // ID (0xFFFF). The PHY number is then shown as the port.
  const bool port = parentType == 1 || parentId == 0xFFFF;
  // A default-constructed json value is null, which is how parent_id says that there is no parent
  // device to name.
  nlohmann::ordered_json data = {
      {"parent_type", {{"value", parentType}, {"name", devTypeWord(parentType)}}},
      {"parent_id", port ? nlohmann::ordered_json() : nlohmann::ordered_json(parentId)},
      {"phy", phy}};
  std::string shown = port ? fmt::format("port {}", phy)
                           : fmt::format("{} {}, PHY {}", devTypeWord(parentType), parentId, phy);
  return {"attached", "Attached", std::move(data), std::move(shown)};
}

}  // namespace qxcli
