// Quick create: one DG over every free disk and one VD over all of it, with
// the RAID level chosen from what the adapter supports for that many disks.
#include <qxapi/adapter.h>
#include <qxapi/bbu.h>
#include <qxapi/blk.h>
#include <qxapi/dg.h>
#include <qxapi/pd.h>
#include <qxapi/status.h>
#include <qxapi/vd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "interface/dgInternal.h"
#include "interface/pdInternal.h"

using namespace qx;

namespace {
constexpr QX_U8 kNoLevel = 0xFF;
// HDisFreeDisk reads the block list only for adapters whose DevID is above this value; at or below
// it the disk counts as free without a look.
constexpr QX_U16 kSizingDevId = 0x6300;
// One of these bits is enough to keep a disk out of the quick create; collectFreeDisks tests them
// against the byte raidRole returns.
constexpr QX_U8 kNotFree = QX_HD_STATUS_MEMBER | QX_HD_STATUS_GLOBAL_SPARE | QX_HD_ROLE_CRYPTO_MISMATCH |
                           QX_HD_STATUS_DG_SPARE | QX_HD_STATUS_UNUSABLE;
// An LDID of 255 marks a block that belongs to no VD, so HDisFreeDisk passes over it.
constexpr QX_U16 kNoVdBlock = 255;

// Ties a bit of the adapter's LogicalDriverMode to the table row it enables. GetRaidMode searches
// the enabled rows from the last to the first, so a later row wins over an earlier one when both
// fit the disk count.
struct Row {
  QX_U16 bit;
  RaidSupport row;
};
// The level table in the order its rows are added.
constexpr Row kLevels[] = {
    {0x0001, {QX_RAID_0, 2, 0, 0, 0}},  {0x0002, {QX_RAID_1, 2, 0, 0, 1}},
    {0x0010, {QX_RAID_5, 3, 0, 0, 0}},  {0x0008, {QX_RAID_1_ODD, 3, 0, 1, 0}},
    {0x0020, {QX_RAID_6, 4, 0, 0, 0}},  {0x0004, {QX_RAID_10, 4, 1, 0, 0}},
    {0x0040, {QX_RAID_50, 6, 1, 0, 0}}, {0x0100, {QX_RAID_60, 8, 1, 0, 0}},
};

// The adapter's information record; zeroed when it cannot be read.
Adapter_Info adapterInfo(QX_U8 adapterId, QX_U8* status = nullptr) {
  Adapter_Info info;
  QX_U8 count = 0;
  // 255 would fill one record per adapter into room for one.
  const QX_U8 s = adapterId == QX_NO_ADAPTER_ID ? QX_U8{QX_STATUS_NO_ADAPTER}
                                                : QX_Adapter_GetInfo(adapterId, &count, &info);
  // Cleared so that callers who ignore @status read no features, no levels and zero limits instead
  // of undefined bytes.
  if (s != QX_STATUS_SUCCESS) std::memset(&info, 0, sizeof info);
  if (status) *status = s;
  return info;
}

// Pages of a list: @perPage records per request; at most @pages requests, each starting past the last.
struct Pager {
  // The index the current request starts at; it moves only when more() returns true.
  QX_U16 start = 0;
  unsigned page = 0, pages;
  explicit Pager(unsigned limit) : pages(limit) {}
  bool more(const RequestHeader& h) {
    const QX_U16 next = h.nextStartingIndex;
    // A page without records, the end marker or an index that does not advance ends the walk. The
    // page count is raised last, so with @pages 2 the first call may return true and the second
    // cannot: two requests in total.
    if (h.numReturned == 0 || next == QX_NO_MORE_ENTRIES || next <= start || ++page >= pages) return false;
    start = next;
    return true;
  }
};

// Replaces the whole header, so the returned count and next index of the previous answer go back
// to 0 before the buffer is sent again.
void writeListHeader(void* buf, QX_U16 start, QX_U16 n) {
  RequestHeader h{};
  h.requestType = QX_REQUEST_LIST;
  h.startingIndexOrId = start;
  h.numRequested = n;
  inter_WriteHeader(buf, h);
}

// One page of the disk list: the extended query, the basic one when that fails; 55 counts as data.
QX_U8 diskPage(QX_U8 adapterId, std::vector<QX_U8>& buf, QX_U16 start, QX_U16 perPage) {
  std::fill(buf.begin(), buf.end(), 0);
  writeListHeader(buf.data(), start, perPage);
  QX_U8 status = QX_PD_GetHDInfo_Ext(adapterId, reinterpret_cast<PInfo_Request>(buf.data()));
  // Turned into success because collectFreeDisks takes any nonzero status as a failed listing.
  if (status == QX_ADAPTER_STATUS_EXT_INFO_USABLE) return QX_STATUS_SUCCESS;
  if (status == QX_STATUS_SUCCESS) return status;
  // The failed extended query may have written into the buffer, so the basic one starts again from
  // a cleared buffer and a fresh header.
  std::fill(buf.begin(), buf.end(), 0);
  writeListHeader(buf.data(), start, perPage);
  return QX_PD_GetHDInfo(adapterId, reinterpret_cast<PInfo_Request>(buf.data()));
}

// The disk's RAID role bits; 0 when they cannot be read.
QX_U8 raidRole(QX_U8 adapterId, QX_U16 hd) {
  // Packed so that the status record follows the header without padding, as the request layout
  // needs; the assertion below pins the total at 24 bytes.
  struct QX_PACKED OneStatus {
    RequestHeader header;
    HD_RAID_STATUS status;
  } one;
  static_assert(sizeof(OneStatus) == 24, "one RAID status request");
  std::memset(&one, 0, sizeof one);
  one.header.requestType = QX_REQUEST_BY_ID;
  one.header.startingIndexOrId = hd;
  one.header.numRequested = 1;
  // With an unreadable status no role bit speaks against the disk, and collectFreeDisks leaves the
  // decision to HDisFreeDisk.
  if (QX_PD_GetHDRaidStatus(adapterId, reinterpret_cast<PInfo_Request>(&one)) != QX_STATUS_SUCCESS ||
      one.header.numReturned == 0)
    return 0;
  return one.status.Status;
}

// The free disks in listing order, at most @limit; the listing's failure status.
QX_U8 collectFreeDisks(QX_U8 adapterId, const Adapter_Info& info, unsigned limit, std::vector<QX_U16>& out) {
  const size_t m = info.MaxBufferSize;
  // MaxBufferSize counts units of 1024 bytes. The header is taken off first and the rest divided
  // into whole records; an adapter that gives no size gets 128 records per page.
  const size_t fits = m != 0 ? (m * 1024 - sizeof(RequestHeader)) / sizeof(HD_Info) : 128;
  // At least 1, because the page limit below divides by it, and at most 0xFFFF, so that the cast
  // loses nothing.
  const auto perPage = static_cast<QX_U16>(std::clamp<size_t>(fits, 1, 0xFFFF));
  std::vector<QX_U8> buf;
  try {
    buf.resize(sizeof(RequestHeader) + sizeof(HD_Info) * size_t{perPage});
  } catch (const std::bad_alloc&) {
    return QX_STATUS_NO_MEMORY;
  }
  // Bounded for a firmware whose paging does not end.
  Pager pager((std::max<unsigned>(info.MaxHD_Ext, 1) + perPage - 1u) / perPage + 1u);
  for (;;) {
    // One failing page ends the listing, and QX_LD_DG_QuickCreate then returns that status before
    // it creates anything.
    if (QX_U8 status = diskPage(adapterId, buf, pager.start, perPage)) return status;
    const RequestHeader h = inter_ReadHeader(buf.data());
    // The buffer has room for perPage records, so a larger count in the answer must not steer the
    // reads.
    const QX_U16 n = std::min<QX_U16>(h.numReturned, perPage);
    for (QX_U16 i = 0; i < n && out.size() < limit; ++i) {
      const QX_U16 id = inter_ReadRecord<HD_Info>(buf.data(), i).Link.Self.DevID;
      // A disk listed twice joins once.
      if (std::find(out.begin(), out.end(), id) != out.end()) continue;
      // The role bits come first: a disk they rule out needs no walk through the block list.
      if (raidRole(adapterId, id) & kNotFree) continue;
      QX_U16 vd = 0;
      // Success alone means free. A failed block query leaves the disk out just as a block in a VD
      // does, so a disk in doubt is not used.
      if (HDisFreeDisk(adapterId, id, &vd) != QX_STATUS_SUCCESS) continue;
      out.push_back(id);
    }
    if (out.size() >= limit || !pager.more(h)) return QX_STATUS_SUCCESS;
  }
}

// The VD's cache bits: write back only behind a working battery the adapter trusts.
QX_U8 quickCachePolicy(QX_U8 adapterId, const Adapter_Info& info) {
  // Write through is the starting point. Write back needs three things together: the battery
  // feature bit set, the cache policy bit clear, and a battery query that succeeds with a nonzero
  // status.
  bool writeThrough = true;
  if ((info.AdvancedFeatures & QX_ADV_BBU) && !(info.AdvancedFeatures & QX_ADV_CACHE_POLICY)) {
    BBU_Info bbu;
    std::memset(&bbu, 0, sizeof bbu);
    if (QX_BBU_GetInfo(adapterId, &bbu) == QX_STATUS_SUCCESS && bbu.status != 0) writeThrough = false;
  }
  // Bit 0x01 selects write through. A working battery with feature bit 0x8000 clear gives 0x04;
  // without the battery the same adapter gives 0x05.
  QX_U8 policy = writeThrough ? 0x01 : 0x00;
  if (!(info.AdvancedFeatures & 0x8000u)) policy |= 0x04;
  return policy;
}

// The name must fit in 16 bytes, and in 15 to keep a closing zero. "New_ARRAY" fills 9 bytes and
// leaves 7 zeros.
void putName(QX_U8 (&field)[16], const char* name) {
  std::memset(field, 0, sizeof field);
  std::memcpy(field, name, std::strlen(name));
}
}  // namespace

extern "C" QX_API QX_U8 GetRaidMode(QX_U8 AdapterID, QX_BOOLEAN type, QX_U32 hdCount) {
  // A failed read gives a zeroed record: no levels.
  const Adapter_Info info = adapterInfo(AdapterID);
  RaidSupport table[12];
  unsigned rows = 0;
  // Copies the supported rows in table order, which the backward search below relies on.
  for (const Row& r : kLevels)
    if (info.LogicalDriverMode & r.bit) table[rows++] = r.row;
  // Starts with the last supported row. With all levels supported, 6 disks miss the minimum of 8
  // for RAID 60 and take RAID 50, while 8 disks take RAID 60.
  for (unsigned i = rows; i-- > 0;) {
    const RaidSupport& r = table[i];
    if (r.minhdcount > hdCount) continue;
    // With @type zero the first row whose minimum the count reaches settles on RAID 0, and the
    // parity conditions below do not matter.
    if (!type) return QX_RAID_0;
    if (r.isExactNum) return r.raidmode;
    if (r.isEvenNum && hdCount % 2 == 1) continue;
    if (r.isOddNum && hdCount % 2 == 0) continue;
    return r.raidmode;
  }
  return kNoLevel;
}

// Looks for a block that lies on the disk and belongs to a VD. Success means none was found,
// QX_STATUS_DISK_MIX means one was, and another status means that the question could not be
// answered.
extern "C" QX_API QX_U8 HDisFreeDisk(QX_U8 adapterID, QX_U16 DiskID, QX_PU16 LDID) {
  QX_U8 status = 0;
  const Adapter_Info info = adapterInfo(adapterID, &status);
  // An adapter that cannot be read returns its error here. One at or below the DevID bound, or one
  // without logical drives, returns success, so the disk counts as free.
  if (status != QX_STATUS_SUCCESS || info.DevID <= kSizingDevId || info.MaxLogicalDrive == 0) return status;
  const size_t m = info.MaxBufferSize;
  const size_t fits = m != 0 ? (m * 1024 - sizeof(RequestHeader)) / sizeof(BLOCK_INFO) : 512;
  const auto perPage = static_cast<QX_U16>(std::clamp<size_t>(fits, 1, 0xFFFF));
  std::vector<QX_U8> buf;
  try {
    buf.resize(sizeof(RequestHeader) + sizeof(BLOCK_INFO) * size_t{perPage});
  } catch (const std::bad_alloc&) {
    return QX_STATUS_NO_MEMORY;
  }
  const unsigned blocks = std::max<unsigned>(info.MaxTotalBlocks_V2, info.MaxTotalBlocks);
  // The pages for the larger of the two block limits, rounded up, plus one spare. 1000 blocks at
  // 512 per page give 1511 / 512 = 2, plus 1, so at most 3 requests.
  Pager pager((std::max(blocks, 1u) + perPage - 1u) / perPage + 1u);
  for (;;) {
    std::fill(buf.begin(), buf.end(), 0);
    writeListHeader(buf.data(), pager.start, perPage);
    if (QX_U8 s = QX_BLK_GetInfo(adapterID, reinterpret_cast<PInfo_Request>(buf.data()))) return s;
    const RequestHeader h = inter_ReadHeader(buf.data());
    const QX_U16 n = std::min<QX_U16>(h.numReturned, perPage);
    for (QX_U16 i = 0; i < n; ++i) {
      const BLOCK_INFO b = inter_ReadRecord<BLOCK_INFO>(buf.data(), i);
      if (b.HDID != DiskID || b.LDID == kNoVdBlock) continue;
      // Written only on a match and only when the caller passed a pointer; otherwise the caller's
      // value stays as it was.
      if (LDID) *LDID = b.LDID;
      return QX_STATUS_DISK_MIX;
    }
    if (!pager.more(h)) return QX_STATUS_SUCCESS;
  }
}

extern "C" QX_API QX_U8 QX_LD_DG_QuickCreate(QX_U8 AdapterID, QX_BOOLEAN type) {
  QX_U8 status = 0;
  const Adapter_Info info = adapterInfo(AdapterID, &status);
  if (status != QX_STATUS_SUCCESS) return status;
  const unsigned limit =
      std::min<unsigned>(info.MaxPDPerDG != 0 ? info.MaxPDPerDG : QX_DG_MAX_PD, QX_DG_MAX_PD);
  std::vector<QX_U16> disks;
  if (QX_U8 s = collectFreeDisks(AdapterID, info, limit, disks)) return s;
  if (disks.empty()) return QX_STATUS_MEMBER_COUNT;
  const QX_U8 level = GetRaidMode(AdapterID, type, static_cast<QX_U32>(disks.size()));
  if (level == kNoLevel) return QX_STATUS_MEMBER_COUNT;

  CreateOrModify_DG_Param dg;
  std::memset(&dg, 0, sizeof dg);
  dg.DGID = QX_DG_NEW;
  putName(dg.Name, "New_ARRAY");
  dg.RaidMode = level;
  dg.NumParityDisk = level == QX_RAID_60 ? 4 : 2;
  dg.StripeBlockSize = 64;
  dg.InitializationOption = 0;
  dg.PDCount = static_cast<QX_U8>(disks.size());
  std::memcpy(dg.PDIDs, disks.data(), disks.size() * sizeof(QX_U16));
  status = QX_CreateOrModify_DG(AdapterID, &dg, QX_FALSE);
  if (status != QX_STATUS_SUCCESS && status != QX_ADAPTER_STATUS_SIZE_CONVERTED) return status;

  CreateOrModify_VD_Param vd;
  std::memset(&vd, 0, sizeof vd);
  vd.VDID = 0xFFFF;
  vd.DGID = dg.DGID;
  putName(vd.Name, "New_VD");
  vd.RaidMode = dg.RaidMode;
  vd.NumParityDisk = dg.NumParityDisk;
  vd.DGSlotNum = QX_DG_ANY_SLOT;
  vd.StripeBlockSize = 64;
  vd.CachePolicy = quickCachePolicy(AdapterID, info);
  vd.InitializationOption = dg.InitializationOption;
  vd.SectorCoefficient = 1;
  vd.BlockSize = dg.BlockSize;
  // A failed VD creation leaves the new DG in place: the caller sees it and decides.
  return QX_CreateOrModify_VD(AdapterID, &vd);
}
