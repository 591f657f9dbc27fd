// The VD family's changes: creation and sizing, deletion, background
// activities and migration (group 0xF1).
#include <qxapi/adapter.h>
#include <qxapi/driver.h>
#include <qxapi/osDisk.h>
#include <qxapi/pd.h>
#include <qxapi/scsi.h>
#include <qxapi/status.h>
#include <qxapi/vd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "function/osCheck/osCheck.h"
#include "interface/familyFrame.h"
#include "interface/pdInternal.h"
#include "interface/vdInternal.h"

using namespace qx;
using qx::family::Cdb;

namespace {
// These are the subcommand bytes of the logical-drive group, and each is handed to Cdb together
// with QX_CDB_LOGICAL.
constexpr QX_U8 kCreate = 0x00;
constexpr QX_U8 kMaxSize = 0x01;
constexpr QX_U8 kDelete = 0x04;
constexpr QX_U8 kRebuild = 0x08;
constexpr QX_U8 kConsistencyCheck = 0x09;
constexpr QX_U8 kInit = 0x0A;
constexpr QX_U8 kMigrate = 0x0B;
constexpr QX_U8 kBgaControl = 0x0C;
constexpr QX_U8 kPauseAll = 0x13;
constexpr QX_U8 kMigratedSize = 0x16;
constexpr QX_U8 kImport = 0x2D;
constexpr QX_U8 kReport = 0x2F;
constexpr QX_U16 kNoVd = 255;
// Creation, sizing and migration all send the whole record, so its size is part of the wire
// format.
constexpr QX_U32 kParamLength = sizeof(Create_LD_Param);
// Above this device ID the adapter sizes a VD itself unless the caller insists.
constexpr QX_U16 kSizingDevId = 0x6300;
// MiB values from here on overflow 64 bits when turned into bytes.
constexpr unsigned long long kSizeLimitMiB = 1ull << 44;
constexpr QX_U8 kMixingForbidden = QX_FEATURE_MIX_DISKS;

bool isTandrel(QX_U8 mode) {
  return mode == QX_RAID_TANDREL || mode == QX_RAID_TANDREL_SAFE || mode == QX_RAID_TANDREL_0C;
}
bool hasSubVds(QX_U8 mode) { return mode == QX_RAID_50 || mode == QX_RAID_60; }

// The member IDs of a record, copied out of its packed storage.
struct Members {
  // The full array is copied, entries past HDCount included, so a loop over ids needs an HDCount
  // that has been held against QX_LD_MAX_MEMBERS.
  QX_U16 ids[QX_LD_MAX_MEMBERS];
  explicit Members(const Create_LD_Param& p) { std::memcpy(ids, p.HDIDs, sizeof ids); }
};

// The caller's record is worked on as a copy and always written back: the operations rewrite it in place.
class Param {
 public:
  explicit Param(PCreate_LD_Param caller) : caller_(caller) {
    if (caller_) std::memcpy(&p, caller_, sizeof p);
  }
  // Runs on every return, refusals included, so the caller gets back whatever fields were
  // rewritten up to that point. The public functions declare their Param after the CallGuard, so
  // this copy is made before the guard is released.
  ~Param() {
    if (caller_) std::memcpy(caller_, &p, sizeof p);
  }
  // A copied Param would also write to the caller's record when destroyed and could put older
  // contents over newer ones.
  Param(const Param&) = delete;
  Param& operator=(const Param&) = delete;
  bool given() const { return caller_ != nullptr; }
  Create_LD_Param p{};

 private:
  PCreate_LD_Param caller_;
};

// One disk's record through @query (a by-ID request); 0 or the query's status.
QX_U8 readDisk(QX_U8 (*query)(QX_U8, PInfo_Request), QX_U8 adapterId, QX_U16 hdId, HD_Info& out) {
  HD_Info_Request req;
  std::memset(&req, 0, sizeof req);
  RequestHeader h{};
  h.requestType = QX_REQUEST_BY_ID;
  h.startingIndexOrId = hdId;
  h.numRequested = 1;
  inter_WriteHeader(&req, h);
  const QX_U8 status = query(adapterId, reinterpret_cast<PInfo_Request>(&req));
  // Copied whatever the status is, so the caller has to look at the status before it uses the
  // record.
  std::memcpy(&out, &req.info, sizeof out);
  return status;
}

// One VD's normalised record; true when the adapter answered it.
bool readVd(QX_U8 adapterId, QX_U16 ld, LD_Info& out) {
  // Header and record must lie back to back in the request buffer, hence the packed struct with
  // room for exactly one record.
  struct QX_PACKED OneLD {
    RequestHeader header;
    LD_Info info;
  } one;
  std::memset(&one, 0, sizeof one);
  one.header.requestType = QX_REQUEST_BY_ID;
  one.header.startingIndexOrId = ld;
  one.header.numRequested = 1;
  const QX_U8 status = QX_LD_GetInfo(adapterId, reinterpret_cast<PInfo_Request>(&one));
  std::memcpy(&out, &one.info, sizeof out);
  // A success that returned no record would leave the zeroed one in place, so the count is tested
  // as well.
  return status == QX_STATUS_SUCCESS && one.header.numReturned >= 1;
}

// The OS check of a VD, skipped for a safe-mode Tandrel VD on an adapter that has that mode.
QX_U8 checkVdHoldsOS(QX_U8 adapterId, AdapterData* adapter, QX_U16 ld) {
  if (family::infoOf(adapter).LogicalDriverMode & QX_LDM_TANDREL_2) {
    LD_Info info;
    // Only a record that was really read can skip the OS check. If the read fails, the check below
    // still runs.
    if (readVd(adapterId, ld, info) && info.RaidMode == QX_RAID_TANDREL_SAFE) return QX_STATUS_SUCCESS;
  }
  return inter_OSGuard(adapterId, QX_OS_CHECK_VD, 1, &ld);
}

// A command of the table without data: the VD in bytes 2-3, then @extra from byte 4 on.
QX_U8 sendVdCommand(AdapterData* adapter, QX_U8 sub, QX_U16 ld, std::initializer_list<QX_U8> extra = {}) {
  Cdb cdb(QX_CDB_LOGICAL, sub);
  cdb.putU16(2, ld);
  size_t at = 4;
  // The callers pass at most two bytes, which land in bytes 4 and 5. A rebuild with disk 0x0102
  // sends 0x02 and then 0x01, low byte first.
  for (QX_U8 b : extra) cdb.bytes[at++] = b;
  return adapter->process(cdb.bytes, nullptr, 0, QX_DATA_OUT);
}

// Parity limits of a RAID 60 request (66); @limit is the most parity disks allowed.
QX_U8 checkRaid60Parity(QX_U8 hdCount, QX_U8 parity, QX_U8 subVds, unsigned limit) {
  // Parity must split evenly over the sub-VDs, leave data disks in each, and not outnumber the
  // data disks. Ten disks with parity 4 and two sub-VDs pass: 2 of 5 per sub-VD, and 6 data disks
  // against 4. Ten disks with parity 6 fail, because only 4 data disks remain.
  if (parity > limit || parity < 4 || parity % subVds != 0 || parity / subVds >= hdCount / subVds ||
      hdCount - parity < parity)
    return QX_STATUS_PARITY_COUNT;
  return QX_STATUS_SUCCESS;
}

// The rules creation and migration share, up to and including NumParityDisk: 57, 66 or 0.
QX_U8 memberAndParityRules(Create_LD_Param& p, const Adapter_Info& info, bool migration) {
  if (QX_U8 status = inter_CHKRaidMembers(p.RaidMode, p.HDCount, p.NumParityDisk)) return status;
  // Must be set before the RAID 60 check below, which divides by it; a value of 0 there would be a
  // division by zero.
  p.SubLDCount = hasSubVds(p.RaidMode) ? 2 : 0;
  if (!migration && p.RaidMode == QX_RAID_6 && (p.NumParityDisk > info.MaxParityDisks || p.NumParityDisk < 2))
    return QX_STATUS_PARITY_COUNT;
  if (p.RaidMode == QX_RAID_60) {
    // Creation allows the limit per sub-VD, migration for the whole VD.
    const unsigned limit = migration ? info.MaxParityDisks : 2u * info.MaxParityDisks;
    if (QX_U8 status = checkRaid60Parity(p.HDCount, p.NumParityDisk, p.SubLDCount, limit)) return status;
  }
  // RAID 5 and RAID 50 have a fixed parity count, one per parity group, so the caller's value is
  // replaced, and the caller sees the new one.
  if (p.RaidMode == QX_RAID_5) p.NumParityDisk = 1;
  if (p.RaidMode == QX_RAID_50) p.NumParityDisk = 2;
  return QX_STATUS_SUCCESS;
}

// Each member of a safe-mode Tandrel request that is an SSD goes alone to the OS check.
QX_U8 checkSafeModeSsds(QX_U8 adapterId, const Create_LD_Param& p) {
  const Members m(p);
  for (QX_U8 i = 0; i < p.HDCount; ++i) {
    HD_Info d;
    QX_U8 status = readDisk(QX_PD_GetHDInfo_Ext, adapterId, m.ids[i], d);
    // 55: the extended answer is usable as it stands.
    if (status != QX_STATUS_SUCCESS && status != QX_ADAPTER_STATUS_EXT_INFO_USABLE)
      status = readDisk(QX_PD_GetHDInfo, adapterId, m.ids[i], d);
    else
      status = QX_STATUS_SUCCESS;
    // A member that cannot be read is not known to be safe.
    if (status != QX_STATUS_SUCCESS) return status;
    if (d.HD_SSD_Type == 0) continue;
    // The guard gets the ID that the disk's own record reports, not the one taken from the
    // request.
    const QX_U16 self = d.Link.Self.DevID;
    if (QX_U8 refused = inter_OSGuard(adapterId, QX_OS_CHECK_HD, 1, &self)) return refused;
  }
  return QX_STATUS_SUCCESS;
}

// The status listing of every VD, page by page; 161 when one is migrating. Bounded for a firmware whose
// paging does not end.
QX_U8 checkNoMigrationRunning(QX_U8 adapterId, const Adapter_Info& info) {
  const size_t m = info.MaxBufferSize;
  const size_t bytes = m != 0 ? m * 1024 : sizeof(RequestHeader) + 32 * sizeof(LD_Info);
  // Records fill what the header leaves of the buffer; an adapter that reports no buffer size is
  // asked for 32. The cap that follows keeps the count within the 16-bit request field.
  const size_t fits = m != 0 ? (m * 1024 - sizeof(RequestHeader)) / sizeof(LD_STATUS) : 32;
  const auto perPage = static_cast<QX_U16>(std::min<size_t>(fits, 0xFFFF));
  std::unique_ptr<QX_U8[]> buf(new (std::nothrow) QX_U8[bytes]);
  if (!buf) return QX_STATUS_NO_MEMORY;
  // This is the page count for MaxLogicalDrive records, rounded up, plus one spare. With 64 drives
  // and 32 records a page it is (64 + 31) / 32 + 1 = 3.
  const unsigned pages = (info.MaxLogicalDrive + perPage - 1u) / perPage + 1u;
  QX_U16 start = 0;
  for (unsigned page = 0; page < pages; ++page) {
    std::memset(buf.get(), 0, bytes);
    RequestHeader h{};
    h.requestType = QX_REQUEST_LIST;
    h.startingIndexOrId = start;
    h.numRequested = perPage;
    inter_WriteHeader(buf.get(), h);
    // A failed listing is passed on as a refusal, since it cannot show that no migration is
    // running.
    if (QX_U8 status = QX_LD_GetStatus(adapterId, reinterpret_cast<PInfo_Request>(buf.get()))) return status;
    h = inter_ReadHeader(buf.get());
    const QX_U16 returned = h.numReturned, next = h.nextStartingIndex;
    // The returned count comes from the adapter, so it is cut to the number of records that the
    // buffer was sized for.
    const QX_U16 n = std::min(returned, perPage);
    for (QX_U16 i = 0; i < n; ++i)
      if (inter_ReadRecord<LD_STATUS>(buf.get(), i).Bga == QX_LD_BGA_MIGRATION)
        return QX_STATUS_MIGRATION_RUNNING;
    // An empty page, the end marker or an index that does not advance ends the listing. Without
    // the last test the same page could be fetched again until the page bound is reached.
    if (returned == 0 || next == QX_NO_MORE_ENTRIES || next <= start) break;
    start = next;
  }
  return QX_STATUS_SUCCESS;
}

// Too many members for the record (57) before anything reads HDIDs.
bool tooManyMembers(const Create_LD_Param& p) { return p.HDCount > QX_LD_MAX_MEMBERS; }
}  // namespace

namespace qx {

// Levels without a case of their own accept any count, zero included. This has to see the caller's
// level: inter_MapLDCreate folds RAID 10 into RAID 1, whose rule would refuse four disks.
QX_U8 inter_CHKRaidMembers(QX_U8 raidMode, QX_U8 n, QX_U8 parity) {
  bool allowed = true;
  switch (raidMode) {
    case QX_RAID_1:
      allowed = n == 2;
      break;
    case QX_RAID_10:
      allowed = n % 2 == 0 && n >= 4;
      break;
    case QX_RAID_1_ODD:
      allowed = n % 2 == 1 && n >= 3;
      break;
    case QX_RAID_5:
      allowed = n >= 3;
      break;
    case QX_RAID_6:
      allowed = n >= 3 && parity >= 2 && parity < n;
      break;
    case QX_RAID_50:
      allowed = n % 2 == 0 && n >= 6;
      break;
    case QX_RAID_60:
      // Six disks pass here but not in checkRaid60Parity, since parity 4 leaves only two data
      // disks. Where both checks run, eight disks are the smallest RAID 60.
      allowed = n % 2 == 0 && n >= 6 && parity >= 4;
      break;
    default:
      break;
  }
  return allowed ? QX_STATUS_SUCCESS : QX_STATUS_MEMBER_COUNT;
}

QX_U8 CheckUsabePdAndGetBlockSize(QX_U8 AdapterID, QX_U8 pdCount, const QX_U16* pdIds, QX_U32* blockSize) {
  if (pdCount == 0) return QX_STATUS_SUCCESS;
  CallGuard guard;
  const bool mixingForbidden =
      family::infoOf(family::adapterOf(guard, AdapterID)).Features & kMixingForbidden;
  bool useExtension = true;
  // The loop body runs at most twice, because useExtension is never set again once cleared. If the
  // third disk has no extended answer, the first two are read again the basic way. If the first
  // disk has none, nothing has been judged yet and the loop just goes on.
  for (;;) {
    bool restart = false;
    QX_U32 common = 0;
    QX_U8 diskType = 0;
    for (QX_U8 i = 0; i < pdCount; ++i) {
      HD_Info d;
      QX_U8 status = QX_STATUS_FAILURE;
      if (useExtension) {
        status = readDisk(QX_PD_GetHDInfo_Ext, AdapterID, pdIds[i], d);
        if (status != QX_STATUS_SUCCESS) {
          useExtension = false;
          // The disks before were judged by the extended answer: all are read again the basic way, so every
          // disk's kind comes from the same query.
          if (i > 0) {
            restart = true;
            break;
          }
        }
      }
      if (!useExtension) status = readDisk(QX_PD_GetHDInfo, AdapterID, pdIds[i], d);
      if (status != QX_STATUS_SUCCESS) return status;
      if (useExtension ? d.DeviceType != 0 : (d.HDType & QX_HDTYPE_KIND) != 0) return QX_STATUS_DISK_KIND;
      // A disk with 520-byte sectors counts as 512 and may join 512-byte disks, while 4096 stays
      // 4096.
      const QX_U32 size = d.BlockSize < 1024 ? 512 : d.BlockSize;
      const QX_U8 kind = useExtension ? d.ConnectionType : d.HDType;
      // The first disk sets the sector size and kind that the others are compared with.
      if (i == 0) {
        common = size;
        diskType = kind;
        continue;
      }
      if (size != common) return QX_STATUS_SECTOR_SIZES_DIFFER;
      if (mixingForbidden && kind != diskType) return QX_STATUS_DISK_MIX;
    }
    if (restart) continue;
    *blockSize = common;
    return QX_STATUS_SUCCESS;
  }
}

// Rewrites Size from MiB and StripeBlockSize from KiB into sectors, in place. It must run once per
// record, as a second run would take sectors for MiB. Every refusal comes before those two
// assignments, so a refused record still has both fields in the units it arrived with.
QX_U8 inter_CHKLDCreate(QX_U8 AdapterID, Create_LD_Param& p) {
  // The name may fill its field without a terminator, so the copy has one extra zero byte.
  char name[sizeof p.Name + 1] = {};
  std::memcpy(name, p.Name, sizeof p.Name);
  if (!onlycharandnum(name)) return QX_STATUS_NAME_REJECTED;
  if (tooManyMembers(p)) return QX_STATUS_MEMBER_COUNT;
  // This value stays in force when HDCount is 0, because the disk check then returns without
  // writing it, and it keeps the divisions below valid.
  QX_U32 blockSize = 512;
  const Members m(p);
  if (QX_U8 status = CheckUsabePdAndGetBlockSize(AdapterID, p.HDCount, m.ids, &blockSize)) return status;
  const unsigned long long size = inter_FromU64(p.Size);
  if (size >= 1 && size <= 99) return QX_STATUS_INVALID_PARAMETER;
  const QX_U8 cache = p.CachePolicy & QX_LD_CACHE_MASK;
  if (cache != 0 && cache != 0x01 && cache != 0x02 && cache != 0x08) return QX_STATUS_INVALID_PARAMETER;
  // Under the 1000 scheme 999 is refused and 1000 passes; under the 10000 scheme the limit moves
  // to 10000. A size of 0 is exempt.
  if (size != 0 && ((p.RoundingScheme == QX_LD_ROUNDING_1000 && size <= 999) ||
                    (p.RoundingScheme == QX_LD_ROUNDING_10000 && size <= 9999)))
    return QX_STATUS_INVALID_PARAMETER;
  if (cache == 0 && (p.RaidMode == QX_RAID_TANDREL || p.RaidMode == QX_RAID_TANDREL_SAFE))
    return QX_STATUS_INVALID_PARAMETER;
  p.SectorCoefficient = 1;
  // A stripe or a size the wire's fields cannot hold is refused, not cut.
  const QX_U32 stripe = (QX_U32{p.StripeBlockSize} * 1024) / blockSize;
  // A 64 KiB stripe becomes 128 sectors of 512 bytes, or 16 of 4096. A stripe of 32768 KiB at 512
  // bytes would need 65536, one more than the field holds.
  if (stripe > 0xFFFF) return QX_STATUS_INVALID_PARAMETER;
  // This has to come before the shift below: 2^44 MiB shifted left by 20 is 2^64, which wraps to
  // 0.
  if (size >= kSizeLimitMiB) return QX_STATUS_INVALID_PARAMETER;
  p.StripeBlockSize = static_cast<QX_U16>(stripe);
  // For example, 100 MiB becomes 204800 sectors of 512 bytes or 25600 sectors of 4096 bytes.
  p.Size = inter_ToU64((size << 20) / blockSize);
  return QX_STATUS_SUCCESS;
}

void inter_MapLDCreate(QX_U8 /*AdapterID*/, Create_LD_Param& p) {
  // Ends the name within its field, which leaves at most 15 characters of it.
  p.Name[15] = 0;
  // The three mirror levels all go out as RAID 1. Their member counts still differ: exactly 2, an
  // even number from 4, or an odd number from 3. The caller's record comes back with the changed
  // level.
  if (p.RaidMode == QX_RAID_10 || p.RaidMode == QX_RAID_1_ODD) p.RaidMode = QX_RAID_1;
  if (p.RaidMode == QX_RAID_0 && p.InitializationOption == 2) p.InitializationOption = 0;
}

QX_U8 inter_CHKLDMigrate(QX_U8 AdapterID, const Create_LD_Param& p) {
  const Members m(p);
  const QX_U8 count = p.HDCount;
  // Keeps both loops inside the fixed arrays even if a caller has not limited HDCount.
  const QX_U8 n = std::min<QX_U8>(count, QX_LD_MAX_MEMBERS);
  QX_U16 joining[QX_LD_MAX_MEMBERS];
  QX_U8 joiningCount = 0;
  // Disks that are still free are the ones joining the VD, and only they go to the OS check at the
  // end. If disks 1, 2 and 3 are requested and only 3 is free, the guard gets that one ID; if none
  // is free, it is called with a count of 0.
  for (QX_U8 i = 0; i < n; ++i)
    if (inter_isFreeDisk(AdapterID, m.ids[i])) joining[joiningCount++] = m.ids[i];
  bool useExtension = true;
  for (QX_U8 i = 0; i < n; ++i) {
    HD_Info d;
    QX_U8 status = readDisk(QX_PD_GetHDInfo_Ext, AdapterID, m.ids[i], d);
    if (status != QX_STATUS_SUCCESS) {
      useExtension = false;
      status = readDisk(QX_PD_GetHDInfo, AdapterID, m.ids[i], d);
    }
    if (status != QX_STATUS_SUCCESS) return status;
    if (useExtension ? d.DeviceType != 0 : (d.HDType & QX_HDTYPE_KIND) != 0) return QX_STATUS_DISK_KIND;
  }
  return inter_OSGuard(AdapterID, QX_OS_CHECK_HD, joiningCount, joining);
}

}  // namespace qx

// The steps depend on their order. The member rules need the caller's level, the Tandrel settings
// must precede the unit conversion, and the level mapping must follow the rules. The OS checks
// come last before sending, so a malformed request is refused before they run.
extern "C" QX_API QX_U8 QX_LD_Create(QX_U8 adapterId, PCreate_LD_Param pCreateLDParam) {
  CallGuard guard;
  if (adapterId >= family::adapterCount(guard)) return QX_STATUS_NO_ADAPTER;
  Param param(pCreateLDParam);
  if (!param.given()) return QX_STATUS_INVALID_PARAMETER;
  Create_LD_Param& p = param.p;
  AdapterData* adapter = family::adapterOf(guard, adapterId);
  const Adapter_Info info = family::infoOf(adapter);
  if (info.LogicalDriverMode == 0) return QX_STATUS_NO_RAID;
  if (p.HDCount > adapter->getMaxPDPerVD() || tooManyMembers(p)) return QX_STATUS_MEMBER_COUNT;
  if (QX_U8 status = memberAndParityRules(p, info, false)) return status;
  // These levels get a fixed geometry in place of the caller's. It is set here because
  // inter_CHKLDCreate still reads the stripe as KiB and turns 64 into 128 sectors of 512 bytes.
  if (isTandrel(p.RaidMode)) {
    p.RoundingScheme = 0;
    p.SubLDCount = 0;
    p.StripeBlockSize = 64;
    p.SectorCoefficient = 1;
  }
  if (QX_U8 status = inter_CHKLDCreate(adapterId, p)) return status;
  inter_MapLDCreate(adapterId, p);
  const Members m(p);
  QX_U8 status = QX_STATUS_SUCCESS;
  // Other levels have all members put through the OS check. Safe mode does so only for
  // initialisation option 3, and in either case its SSDs are then checked one by one.
  if (p.RaidMode != QX_RAID_TANDREL_SAFE) {
    status = inter_OSGuard(adapterId, QX_OS_CHECK_HD, p.HDCount, m.ids);
  } else {
    if (p.InitializationOption == 3) status = inter_OSGuard(adapterId, QX_OS_CHECK_HD, p.HDCount, m.ids);
    if (status == QX_STATUS_SUCCESS) status = checkSafeModeSsds(adapterId, p);
  }
  if (status != QX_STATUS_SUCCESS) return status;
  // Cleared only after the checks, so a size that breaks the rules is refused even where the
  // adapter would pick its own.
  if (info.DevID > kSizingDevId && p.ReservedForApp != 1) p.Size = inter_ToU64(0);
  Cdb cdb(QX_CDB_LOGICAL, kCreate);
  return adapter->process(cdb.bytes, &p, kParamLength, QX_DATA_OUT);
}

// The record's Size is read as MiB on the way in and comes back in KiB.
extern "C" QX_API QX_U8 QX_LD_GetMaxSize(QX_U8 adapterId, PCreate_LD_Param pCreateLDParam) {
  CallGuard guard;
  if (adapterId >= family::adapterCount(guard)) return QX_STATUS_NO_ADAPTER;
  Param param(pCreateLDParam);
  if (!param.given()) return QX_STATUS_INVALID_PARAMETER;
  Create_LD_Param& p = param.p;
  AdapterData* adapter = family::adapterOf(guard, adapterId);
  const Adapter_Info info = family::infoOf(adapter);
  if (tooManyMembers(p)) return QX_STATUS_MEMBER_COUNT;
  HD_Info_Request first;
  if (QX_U8 status = inter_GetHDInfoById(adapterId, Members(p).ids[0], &first)) return status;
  const QX_U32 firstBlockSize = first.info.BlockSize;
  if (p.HDCount > info.MaxHD_Ext) return QX_STATUS_MEMBER_COUNT;
  if (QX_U8 status = inter_CHKRaidMembers(p.RaidMode, p.HDCount, p.NumParityDisk)) return status;
  // Set before inter_CHKLDCreate, which converts it: 16 KiB becomes 32 sectors of 512 bytes.
  if (p.RaidMode == QX_RAID_1_ODD) p.StripeBlockSize = 16;
  if (QX_U8 status = inter_CHKLDCreate(adapterId, p)) return status;
  inter_MapLDCreate(adapterId, p);
  p.SectorCoefficient = 1;
  Cdb cdb(QX_CDB_LOGICAL, kMaxSize);
  const QX_U8 status = adapter->process(cdb.bytes, &p, kParamLength, QX_DATA_BOTH);
  // The adapter answers in sectors. 2097152 sectors of 512 bytes give 2048 * 512 = 1048576 KiB.
  // Shifting first drops a remainder of fewer than 1024 sectors.
  p.Size = inter_ToU64((inter_FromU64(p.Size) >> 10) * firstBlockSize);
  return status;
}

extern "C" QX_API QX_U8 QX_LD_Delete(QX_U8 adapterId, QX_U16 LD_ID, QX_U8 deleteMBR) {
  CallGuard guard;
  if (adapterId >= family::adapterCount(guard)) return QX_STATUS_NO_ADAPTER;
  if (LD_ID == kNoVd) return QX_STATUS_INVALID_VD;
  AdapterData* adapter = family::adapterOf(guard, adapterId);
  if (QX_U8 refused = checkVdHoldsOS(adapterId, adapter, LD_ID)) return refused;
  // The erase has to go out while the VD still exists. QX_LD_StartINIT repeats the OS check and
  // builds a second CallGuard while this one is alive.
  if (deleteMBR != 0) QX_LD_StartINIT(adapterId, LD_ID, QX_LD_INIT_ERASE_MBR);
  return sendVdCommand(adapter, kDelete, LD_ID, {deleteMBR});
}

extern "C" QX_API QX_U8 QX_LD_StartRebuild(QX_U8 adapterId, QX_U16 LD_ID, QX_U16 Rebuild_HD_ID) {
  CallGuard guard;
  if (adapterId >= family::adapterCount(guard)) return QX_STATUS_NO_ADAPTER;
  if (QX_U8 refused = inter_OSGuard(adapterId, QX_OS_CHECK_HD, 1, &Rebuild_HD_ID)) return refused;
  if (LD_ID == kNoVd) return QX_STATUS_INVALID_VD;
  return sendVdCommand(family::adapterOf(guard, adapterId), kRebuild, LD_ID,
                       {static_cast<QX_U8>(Rebuild_HD_ID), static_cast<QX_U8>(Rebuild_HD_ID >> 8)});
}

extern "C" QX_API QX_U8 QX_LD_StartConsistencyCheck(QX_U8 adapterId, QX_U16 LD_ID, QX_U8 Type) {
  CallGuard guard;
  if (adapterId >= family::adapterCount(guard)) return QX_STATUS_NO_ADAPTER;
  if (LD_ID == kNoVd) return QX_STATUS_INVALID_VD;
  if (Type > 1) return QX_STATUS_ACTION_NOT_ALLOWED;
  LD_Info info;
  // An offline VD is refused only when its record could be read; otherwise the command is sent and
  // the adapter decides.
  if (readVd(adapterId, LD_ID, info) && info.Status == QX_LD_STATUS_OFFLINE)
    return QX_STATUS_ACTION_NOT_ALLOWED;
  return sendVdCommand(family::adapterOf(guard, adapterId), kConsistencyCheck, LD_ID, {Type});
}

extern "C" QX_API QX_U8 QX_LD_StartINIT(QX_U8 adapterId, QX_U16 LD_ID, QX_U8 Init_Type) {
  CallGuard guard;
  if (adapterId >= family::adapterCount(guard)) return QX_STATUS_NO_ADAPTER;
  if (LD_ID == kNoVd) return QX_STATUS_INVALID_VD;
  if (Init_Type > QX_LD_INIT_BACKGROUND && Init_Type != QX_LD_INIT_ERASE_MBR)
    return QX_STATUS_ACTION_NOT_ALLOWED;
  AdapterData* adapter = family::adapterOf(guard, adapterId);
  // An initialisation overwrites the VD as a deletion would.
  if (QX_U8 refused = checkVdHoldsOS(adapterId, adapter, LD_ID)) return refused;
  LD_Info info;
  if (readVd(adapterId, LD_ID, info) && info.Status == QX_LD_STATUS_OFFLINE)
    return QX_STATUS_ACTION_NOT_ALLOWED;
  if (Init_Type == QX_LD_INIT_ERASE_MBR)
    return sendVdCommand(adapter, kInit, LD_ID, {0, QX_LD_INIT_ERASE_MBR});
  // Ordinary types travel in byte 4 with byte 5 zero. The MBR erase above is the reverse, with
  // byte 4 zero and its code in byte 5.
  return sendVdCommand(adapter, kInit, LD_ID, {Init_Type, 0});
}

extern "C" QX_API QX_U8 QX_LD_BGAControl(QX_U8 adapterId, QX_U16 LD_ID, QX_U8 Actions) {
  CallGuard guard;
  if (adapterId >= family::adapterCount(guard)) return QX_STATUS_NO_ADAPTER;
  if (Actions != 0 && Actions != QX_LD_BGA_PAUSE && Actions != QX_LD_BGA_RESUME &&
      Actions != QX_LD_BGA_ABORT && Actions != QX_LD_BGA_RESTART)
    return QX_STATUS_ACTION_NOT_ALLOWED;
  AdapterData* adapter = family::adapterOf(guard, adapterId);
  // A restart is the only action that needs the OS check; pause, resume, abort and 0 are sent
  // without it.
  if (Actions == QX_LD_BGA_RESTART)
    if (QX_U8 refused = checkVdHoldsOS(adapterId, adapter, LD_ID)) return refused;
  return sendVdCommand(adapter, kBgaControl, LD_ID, {Actions});
}

extern "C" QX_API QX_U8 QX_LD_PauseAll(QX_U8 adapterId) {
  CallGuard guard;
  if (adapterId >= family::adapterCount(guard)) return QX_STATUS_NO_ADAPTER;
  // No single VD is meant, so the VD field is sent as 0.
  return sendVdCommand(family::adapterOf(guard, adapterId), kPauseAll, 0);
}

extern "C" QX_API QX_U8 QX_LD_Import(QX_U8 adapterId, QX_U16 LD_ID) {
  CallGuard guard;
  if (adapterId >= family::adapterCount(guard)) return QX_STATUS_NO_ADAPTER;
  return sendVdCommand(family::adapterOf(guard, adapterId), kImport, LD_ID);
}

extern "C" QX_API QX_U8 QX_LD_Report(QX_U8 adapterId, QX_U16 LD_ID) {
  CallGuard guard;
  if (adapterId >= family::adapterCount(guard)) return QX_STATUS_NO_ADAPTER;
  return sendVdCommand(family::adapterOf(guard, adapterId), kReport, LD_ID);
}

extern "C" QX_API QX_U8 QX_LD_StartMigration(QX_U8 adapterId, PCreate_LD_Param pMigrateLD) {
  CallGuard guard;
  if (adapterId >= family::adapterCount(guard)) return QX_STATUS_NO_ADAPTER;
  Param param(pMigrateLD);
  if (!param.given()) return QX_STATUS_INVALID_PARAMETER;
  Create_LD_Param& p = param.p;
  AdapterData* adapter = family::adapterOf(guard, adapterId);
  const Adapter_Info info = family::infoOf(adapter);
  if (p.HDCount > info.MaxHD_Ext || tooManyMembers(p)) return QX_STATUS_MEMBER_COUNT;
  if (QX_U8 status = memberAndParityRules(p, info, true)) return status;
  // The result is held until SectorCoefficient has been taken from the VD, so the caller's record
  // carries that value even when a running migration refuses the call.
  const QX_U8 listing = checkNoMigrationRunning(adapterId, info);
  LD_Info vd;
  if (readVd(adapterId, p.LDID, vd)) p.SectorCoefficient = vd.SectorCoefficient;
  if (listing != QX_STATUS_SUCCESS) return listing;
  if (QX_U8 status = inter_CHKLDMigrate(adapterId, p)) return status;
  inter_MapLDCreate(adapterId, p);
  Cdb cdb(QX_CDB_LOGICAL, kMigrate);
  cdb.putU16(2, p.LDID);
  // Unlike creation, nothing here converts Size or StripeBlockSize, so both go out in the units
  // the caller used.
  return adapter->process(cdb.bytes, &p, kParamLength, QX_DATA_OUT);
}

extern "C" QX_API QX_U8 QX_LD_GetMigratedLdSize(QX_U8 adapterId, PCreate_LD_Param pMigrateLD) {
  CallGuard guard;
  if (adapterId >= family::adapterCount(guard)) return QX_STATUS_NO_ADAPTER;
  Param param(pMigrateLD);
  if (!param.given()) return QX_STATUS_INVALID_PARAMETER;
  Create_LD_Param& p = param.p;
  if (p.LDID == kNoVd) return QX_STATUS_INVALID_VD;
  AdapterData* adapter = family::adapterOf(guard, adapterId);
  const Adapter_Info info = family::infoOf(adapter);
  if (tooManyMembers(p)) return QX_STATUS_MEMBER_COUNT;
  HD_Info_Request first;
  if (QX_U8 status = inter_GetHDInfoById(adapterId, Members(p).ids[0], &first)) return status;
  const QX_U32 firstBlockSize = first.info.BlockSize;
  if (p.HDCount > info.MaxHD_Ext) return QX_STATUS_MEMBER_COUNT;
  if (QX_U8 status = memberAndParityRules(p, info, true)) return status;
  // Although this only asks for a size, free disks among the members still go through the OS
  // check, and its refusal ends the call.
  if (QX_U8 status = inter_CHKLDMigrate(adapterId, p)) return status;
  inter_MapLDCreate(adapterId, p);
  Cdb cdb(QX_CDB_LOGICAL, kMigratedSize);
  cdb.putU16(2, p.LDID);
  const QX_U8 status = adapter->process(cdb.bytes, &p, kParamLength, QX_DATA_BOTH);
  // Size is converted from sectors to KiB only after a success; after a failure it goes back
  // unconverted.
  if (status == QX_STATUS_SUCCESS)
    p.Size = inter_ToU64(inter_BlocksToKiB(inter_FromU64(p.Size), firstBlockSize));
  return status;
}
