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

std::vector<std::vector<uint8_t>> listPages(QX_U8 adapter, ListCall call, size_t recordSize,
                                            const std::string& doing, const std::vector<uint8_t>& blank) {
  std::vector<std::vector<uint8_t>> out;
  QX_U16 start = 0;
  // A start that does not move on would loop for ever: the walk ends there.
  for (unsigned page = 0; page < 0x10000; ++page) {
    std::vector<uint8_t> buffer(sizeof(RequestHeader) + recordSize * kPageRecords, 0);
    if (blank.size() == recordSize)
      for (size_t i = 0; i < kPageRecords; ++i)
        std::memcpy(buffer.data() + sizeof(RequestHeader) + i * recordSize, blank.data(), recordSize);
    RequestHeader h{};
    h.requestType = QX_REQUEST_LIST;
    h.startingIndexOrId = start;
    h.numRequested = kPageRecords;
    std::memcpy(buffer.data(), &h, sizeof h);
    check(call(adapter, reinterpret_cast<Info_Request*>(buffer.data())), doing);
    std::memcpy(&h, buffer.data(), sizeof h);
    const size_t n = std::min<size_t>(h.numReturned, kPageRecords);
    for (size_t i = 0; i < n; ++i) {
      const uint8_t* at = buffer.data() + sizeof(RequestHeader) + i * recordSize;
      out.emplace_back(at, at + recordSize);
    }
    if (h.nextStartingIndex == QX_NO_MORE_ENTRIES || h.nextStartingIndex <= start) break;
    start = h.nextStartingIndex;
  }
  return out;
}

QX_U8 byId(QX_U8 adapter, ListCall call, QX_U16 id, void* record, size_t recordSize, bool& found) {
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

std::string humanSize(uint64_t kib) {
  static const char* const units[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  size_t unit = 0;
  uint64_t scale = 1;
  while (unit + 1 < std::size(units) && kib / scale >= 1024) {
    scale *= 1024;
    ++unit;
  }
  if (kib % scale == 0) return fmt::format("{} {}", kib / scale, units[unit]);
  std::string number = fmt::format("{:.2f}", static_cast<double>(kib) / static_cast<double>(scale));
  if (number == "1024.00" && unit + 1 < std::size(units)) return fmt::format("1 {}", units[unit + 1]);
  while (number.back() == '0') number.pop_back();
  if (number.back() == '.') number.pop_back();
  return fmt::format("{} {}", number, units[unit]);
}

Field size(std::string key, std::string label, uint64_t kib) {
  return {std::move(key), std::move(label), kib, humanSize(kib)};
}

Field optionalId(std::string key, std::string label, uint64_t value, uint64_t none) {
  if (value == none) return {std::move(key), std::move(label), nullptr, "-"};
  return {std::move(key), std::move(label), value, fmt::format("{}", value)};
}

Field idList(std::string key, std::string label, const std::vector<uint64_t>& ids) {
  return {std::move(key), std::move(label), ids,
          ids.empty() ? "none" : fmt::format("{}", fmt::join(ids, ", "))};
}

Field percent(std::string key, std::string label, uint64_t value) {
  return {std::move(key), std::move(label), value, fmt::format("{} %", value)};
}

namespace {
struct Word {
  uint32_t code;
  const char* word;
};

template <size_t N>
std::string wordOf(const Word (&table)[N], uint32_t code, const char* what) {
  for (const Word& w : table)
    if (w.code == code) return w.word;
  return fmt::format("{} {}", what, code);
}
}  // namespace

std::string devTypeWord(uint32_t code) {
  static const Word words[] = {
      {1, "adapter"}, {2, "expander"}, {3, "port multiplier"}, {4, "SATA"}, {5, "SAS"}};
  return wordOf(words, code, "type");
}

std::string roleWord(uint32_t code) {
  static const Word words[] = {{1, "free"},     {2, "member"},  {3, "global spare"},
                               {4, "DG spare"}, {5, "foreign"}, {6, "failed"}};
  return wordOf(words, code, "role");
}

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

std::string activityWord(uint32_t code) {
  static const Word words[] = {
      {0, "none"},      {1, "initialisation"}, {2, "rebuild"},  {3, "synchronisation"},
      {4, "migration"}, {5, "media patrol"},   {6, "copy back"}};
  return wordOf(words, code, "activity");
}

std::string activityStateWord(uint32_t code) {
  static const Word words[] = {{0, "idle"}, {1, "running"}, {2, "paused"}};
  return wordOf(words, code, "state");
}

std::string attachmentText(uint16_t parentId, uint8_t parentType, uint8_t parentPhy) {
  if (parentType == 1 || parentId == 0xFFFF) return fmt::format("port {}", parentPhy);
  return fmt::format("{} {}, PHY {}", devTypeWord(parentType), parentId, parentPhy);
}

}  // namespace qxcli
