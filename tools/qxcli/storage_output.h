// Helpers of the storage families (pd, block, expander, pm, vd): whole lists
// read page by page, and the field builders and code words their records need.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <qxapi/osDisk.h>
#include <qxapi/pd.h>
#include <qxapi/request.h>

#include "command.h"

namespace qxcli {

using ListCall = QX_U8 (*)(QX_U8, Info_Request*);

// Raw pages of one list: each record's bytes, in the adapter's order.
// @blank (one record, or empty for zeros) fills every slot first: adapters
// without paging leave the slots past their list as the host wrote them.
std::vector<std::vector<uint8_t>> listPages(QX_U8 adapter, ListCall call, size_t recordSize,
                                            const std::string& doing, const std::vector<uint8_t>& blank = {});

// Every record of a list, following nextStartingIndex to its end; a failure throws.
template <typename Record>
std::vector<Record> listAll(QX_U8 adapter, ListCall call, const std::string& doing,
                            const std::vector<uint8_t>& blank = {}) {
  std::vector<Record> out;
  for (const std::vector<uint8_t>& bytes : listPages(adapter, call, sizeof(Record), doing, blank)) {
    Record r;
    std::memcpy(&r, bytes.data(), sizeof r);
    out.push_back(r);
  }
  return out;
}

// The disk list: the extended list first, the basic one when that fails (as the library does).
std::vector<HD_Info> diskList(QX_U8 adapter);

// The record with ID @id (a by-ID request) into @record; returns the status.
// @found is false when the call succeeded but kept no record (hidden, unfilled).
QX_U8 byId(QX_U8 adapter, ListCall call, QX_U16 id, void* record, size_t recordSize, bool& found);

// A blank record of type @Record whose field at @offset holds @value.
template <typename Record, typename T>
std::vector<uint8_t> blankWith(size_t offset, T value) {
  std::vector<uint8_t> blank(sizeof(Record), 0);
  std::memcpy(blank.data() + offset, &value, sizeof value);
  return blank;
}

// A size: JSON the exact KiB under @key (ending in _kib), the table a human unit ("3.64 TiB").
Field size(std::string key, std::string label, uint64_t kib);
std::string humanSize(uint64_t kib);
// An ID that may be "none" (@none): JSON null, table "-".
Field optionalId(std::string key, std::string label, uint64_t value, uint64_t none);
// A list of IDs: JSON an array of numbers, table comma-separated.
Field idList(std::string key, std::string label, const std::vector<uint64_t>& ids);
// A progress in percent (key ending in _percent).
Field percent(std::string key, std::string label, uint64_t value);

// HD_RAID_STATUS.Status: bits, several of which may be set; none set is a free disk.
inline constexpr uint8_t kRoleAdded = 0x01;  // the library's: a listed disk the adapter did not report
inline constexpr uint8_t kRoleMember = QX_HD_STATUS_MEMBER;             // holds blocks of a VD
inline constexpr uint8_t kRoleGlobalSpare = QX_HD_STATUS_GLOBAL_SPARE;  // spare for any VD
inline constexpr uint8_t kRoleCryptoMismatch = 0x08;  // the library's: encryption differs from the port's
inline constexpr uint8_t kRoleDgSpare = QX_HD_STATUS_DG_SPARE;   // spare for one disk group
inline constexpr uint8_t kRoleUnusable = QX_HD_STATUS_UNUSABLE;  // foreign or failed: not to be used

// Words of this firmware's codes; unknown codes read "<what> N".
std::string devTypeWord(uint32_t code);
std::string roleWord(uint32_t bits);  // "free", "member", "member, encryption mismatch"
Field roleField(uint8_t bits);        // JSON {"value": bits, "name": words}
std::string raidLevelWord(uint32_t code);
std::vector<std::string> raidLevels(uint32_t logicalDriverMode);  // the levels Adapter_Info announces
std::string linkRateWord(uint32_t code);   // PHY link rates and disk speeds: 3 = "6 Gbit/s"
std::string pcieSpeedWord(uint32_t code);  // 3 = "8 GT/s"
std::string vdStatusWord(uint32_t code);
// A VD's activity kinds are one bit each (0x02 rebuild, 0x20 migration); its states those of the event
// texts (6 running, 2 paused, 5 completed ...).
std::string activityWord(uint32_t code);
std::string activityStateWord(uint32_t code);
std::string initStatusWord(uint32_t code);
// A VD's activity with its progress: "rebuild 25 %", "rebuild 25 % (paused)"; none: "-".
std::string activityText(uint32_t activity, uint32_t percent, uint32_t state);
// A disk's activities keep small codes (2 rebuild, 5 media patrol) and states (1 running, 2 paused).
std::string diskActivityWord(uint32_t code);
std::string diskActivityStateWord(uint32_t code);
std::string diskActivityText(uint32_t activity, uint32_t percent, uint32_t state);

// Where a device hangs: table "port 3", "expander 32, PHY 1"; JSON
// {"parent_type": {"value": 3, "name": "expander"}, "parent_id": 32, "phy": 1}
// (parent_id null for a port of the adapter).
Field attachmentField(const Link_Entity& link);

// The running system's disks (osdisk_commands.cpp): QX_DiskHasOS's answer as a word ("clean", "VD holds
// the system", "disk holds the system", "cannot tell", "query failed: 51"), whether it is a failed query,
// osdisk check's exit code for it, and the OS field of one disk or VD of the lists (or of all of them).
std::string osAnswerWord(QX_U8 answer);
bool osAnswerIsFailure(QX_U8 answer);
int osAnswerExitCode(QX_U8 answer);
Field osField(QX_U8 adapter, QX_U8 type, QX_U16 id);
// The OS fields of the disks or VDs @ids, in their order, checked together where they are clean.
std::vector<Field> osFields(QX_U8 adapter, QX_U8 type, const std::vector<QX_U16>& ids);

inline uint64_t u64Of(QX_U64 v) { return static_cast<uint64_t>(v.high) << 32 | v.low; }

}  // namespace qxcli
