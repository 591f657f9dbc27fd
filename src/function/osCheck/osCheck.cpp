/*
 * Compares the identity of adapter disks and VDs with the serials of the disks the running system
 * uses, and refuses with a status when they match or when no answer can be had.
 * OSCheckManagement_init scans once and publishes the result; until then, and again after
 * OSCheckManagement_finally, checks fail. The public checks go through checkAll, which takes a
 * reference to the scan and runs one per-ID check until the first status other than success. A
 * disk is judged by its own serial when it is free and by the VDs on its blocks when it is a
 * member.
 */
#include "function/osCheck/osCheck.h"

#include <qxapi/blk.h>
#include <qxapi/osDisk.h>
#include <qxapi/pd.h>
#include <qxapi/status.h>
#include <qxapi/vd.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include "function/SystemDisk/systemDiskScanner.h"
#include "interface/pdInternal.h"

namespace qx {

namespace {
// Guards the pointer, not the scan it points to, so long adapter queries run without it.
std::mutex g_scannerLock;
// Read-only once published; a check holds its own reference while it runs.
std::shared_ptr<const LinuxSystemDiskScanner> globalSystemDiskScanner;

// The returned copy counts as a reference: a check that began before OSCheckManagement_finally can
// finish on its scan.
std::shared_ptr<const LinuxSystemDiskScanner> scanner() {
  std::lock_guard lock(g_scannerLock);
  return globalSystemDiskScanner;
}

// 0, or @holds when the identity shows an OS disk's serial; 1 for a blank identity, which equals every OS
// disk, so whether it holds the system cannot be told. @why names the disk or the blank's reason.
QX_U8 judge(const LinuxSystemDiskScanner& s, const DriveIdentification& id, QX_U8 holds,
            const std::string& what, std::string* why) {
  const auto& list = s.getList();
  // An identity that equals no entry falls through to success, so the caller must have made sure
  // that the scan is resolved.
  for (size_t i = 0; i < list.size(); ++i) {
    if (!id.equal(list[i])) continue;
    if (why) {
      // The device name is used when the scan has one at this index, otherwise the serial stands
      // in for it.
      const std::string name = i < s.diskNames().size() ? s.diskNames()[i] : list[i].getSerialNumber();
      *why = id.blank() ? what + " " + id.blankReason() + ", so it cannot be told from the OS disks"
                        : what + " shows serial number " + id.serial() + " of OS disk " + name;
    }
    return id.blank() ? QX_STATUS_FAILURE : holds;
  }
  return QX_STATUS_SUCCESS;
}

// The status of a query that failed, with what it read.
QX_U8 failed(QX_U8 status, const std::string& what, std::string* why) {
  if (why) *why = "reading " + what + ": status " + std::to_string(status);
  return status;
}

QX_U8 checkVDWith(const LinuxSystemDiskScanner& s, QX_U8 adapterID, QX_U16 vdId, const std::string& what,
                  std::string* why) {
  // The VD is judged by what the adapter reports for it now, and a failed query is returned as its
  // own status, not as "no OS found".
  LD_Info info;
  const QX_U8 status = inter_QueryOneById(QX_LD_GetInfo, adapterID, vdId, info);
  if (status != QX_STATUS_SUCCESS) return failed(status, what, why);
  return judge(s, VDIdentification(adapterID, info), QX_STATUS_VD_HOLDS_OS, what, why);
}

QX_U8 checkFreeWith(const LinuxSystemDiskScanner& s, QX_U8 adapterID, QX_U16 hdId, std::string* why) {
  const std::string what = "disk " + std::to_string(hdId);
  HD_Info_Request req;
  const QX_U8 status = inter_GetHDInfoById(adapterID, hdId, &req);
  if (status != QX_STATUS_SUCCESS) return failed(status, what, why);
  HD_Info info;
  // The record is copied out from behind the request header, which works whatever its alignment
  // there.
  std::memcpy(&info, reinterpret_cast<const QX_U8*>(&req) + sizeof(RequestHeader), sizeof info);
  return judge(s, HDIdentification(info), QX_STATUS_DISK_HOLDS_OS, what, why);
}

// True when the adapter's whole list of @Record (ID first), read without a failure, lacks @id.
template <typename Record>
bool notListed(QX_U8 (*list)(QX_U8, PInfo_Request), QX_U8 adapterID, QX_U16 id) {
  size_t perPage = 0;
  // Absence needs proof: when the page size or a page cannot be read the answer is false, and the
  // caller keeps its original failure.
  if (inter_ListPageSize(adapterID, sizeof(Record), 32, perPage) != QX_STATUS_SUCCESS) return false;
  bool listed = false;
  const QX_U8 status = inter_WalkList<Record>(
      perPage, [&](PInfo_Request req) { return list(adapterID, req); },
      [&](const Record& r) {
        QX_U16 at;
        std::memcpy(&at, &r, sizeof at);
        // Each record overwrites the flag, so the walk has to end at the match; the callback
        // returns false there to end it.
        listed = at == id;
        return !listed;
      });
  return status == QX_STATUS_SUCCESS && !listed;
}

// A disk's blocks and their VDs, each read by ID. A block or VD whose read fails while the adapter's list
// no longer has it was deleted since the disk named it (another process's change meanwhile): it holds
// nothing. Any other failure still ends the check with its status.
QX_U8 checkMemberWith(const LinuxSystemDiskScanner& s, QX_U8 adapterID, QX_U16 hdId, std::string* why) {
  const std::string disk = "disk " + std::to_string(hdId);
  HD_Block_Info blocks;
  QX_U8 status = inter_QueryOneById(QX_BLK_GetHDBlock, adapterID, hdId, blocks);
  if (status != QX_STATUS_SUCCESS) return failed(status, "the blocks of " + disk, why);
  QX_U16 ids[QX_HD_MAX_BLOCKS];
  std::memcpy(ids, reinterpret_cast<const QX_U8*>(&blocks) + offsetof(HD_Block_Info, BlockIDs), sizeof ids);
  // The reported count is cut to the array's size, so a larger BlkCount cannot lead the loop past
  // ids.
  const size_t n = std::min<size_t>(blocks.BlkCount, QX_HD_MAX_BLOCKS);
  for (size_t i = 0; i < n && status == QX_STATUS_SUCCESS; ++i) {
    BLOCK_INFO block;
    status = inter_QueryOneById(QX_BLK_GetInfo, adapterID, ids[i], block);
    if (status != QX_STATUS_SUCCESS) {
      if (!notListed<BLOCK_INFO>(QX_BLK_GetInfo, adapterID, ids[i]))
        return failed(status, "block " + std::to_string(ids[i]) + " of " + disk, why);
      // The loop goes on only while the status is success, so a vanished block's failure has to be
      // cleared before the next one is read.
      status = QX_STATUS_SUCCESS;
      continue;
    }
    const QX_U16 ld = block.LDID;
    // Both values are taken as "no VD on this block"; looking them up as VD numbers would turn an
    // unused block into a failed check.
    if (ld == 255 || ld == 0xFFFF) continue;
    status = checkVDWith(s, adapterID, ld, "VD " + std::to_string(ld) + " on " + disk, why);
    // A match with an OS disk is final and is not looked up again. For another failure the VD may
    // have been deleted meanwhile; then the text checkVDWith left in why is cleared along with the
    // status.
    if (status != QX_STATUS_SUCCESS && status != QX_STATUS_VD_HOLDS_OS &&
        notListed<LD_Info>(QX_LD_GetInfo, adapterID, ld)) {
      status = QX_STATUS_SUCCESS;
      if (why) why->clear();
    }
  }
  return status;
}

QX_U8 checkHDWith(const LinuxSystemDiskScanner& s, QX_U8 adapterID, QX_U16 hdId, std::string* why) {
  QX_U8 read = QX_STATUS_SUCCESS;
  // The returned bool is also true when the read failed, so it counts only after read has been
  // found to be success.
  const bool free = inter_isFreeDisk(adapterID, hdId, &read);
  if (read == QX_STATUS_SUCCESS)
    return free ? checkFreeWith(s, adapterID, hdId, why) : checkMemberWith(s, adapterID, hdId, why);
  // An adapter without disk roles has no VDs: its disks are judged by their own serials.
  if (read == QX_STATUS_NOT_SUPPORTED) return checkFreeWith(s, adapterID, hdId, why);
  // Role unknown: judged both ways, and the failed read still refuses.
  QX_U8 status = checkFreeWith(s, adapterID, hdId, why);
  // The member check runs only if the disk's own serial raised nothing. When both pass, the failed
  // role read is returned, so this path does not end in success.
  if (status == QX_STATUS_SUCCESS) status = checkMemberWith(s, adapterID, hdId, why);
  if (status != QX_STATUS_SUCCESS) return status;
  return failed(read, "the RAID status of disk " + std::to_string(hdId), why);
}

template <typename Check>
QX_U8 checkAll(QX_U8 count, const QX_U16* ids, Check check, std::string* why = nullptr) {
  // One reference serves the whole call, so all IDs are judged against the same scan even if
  // another is published meanwhile.
  const auto s = scanner();
  if (!s) {
    if (why) *why = "the library is not initialised";
    return QX_STATUS_FAILURE;
  }
  // The order of the tests decides the answer: an empty request fails before initialisation, but
  // succeeds afterwards even when the scan is unresolved.
  if (count == 0) return QX_STATUS_SUCCESS;
  if (!ids) return QX_STATUS_FAILURE;
  if (!s->resolved()) {
    if (why) *why = s->reason();
    return QX_STATUS_FAILURE;
  }
  QX_U8 status = QX_STATUS_SUCCESS;
  // The first refusal ends the loop, so why describes that ID and later ones are not queried. For
  // example, if the second of three IDs holds the system, the third is not read.
  for (QX_U8 i = 0; i < count && status == QX_STATUS_SUCCESS; ++i) status = check(*s, ids[i], why);
  return status;
}

QX_U8 checkHDs(QX_U8 adapterID, QX_U8 count, const QX_U16* HDID, std::string* why) {
  return checkAll(
      count, HDID,
      [&](const LinuxSystemDiskScanner& s, QX_U16 id, std::string* w) {
        return checkHDWith(s, adapterID, id, w);
      },
      why);
}

QX_U8 checkVDs(QX_U8 adapterID, QX_U8 count, const QX_U16* VDID, std::string* why) {
  return checkAll(
      count, VDID,
      [&](const LinuxSystemDiskScanner& s, QX_U16 id, std::string* w) {
        return checkVDWith(s, adapterID, id, "VD " + std::to_string(id), w);
      },
      why);
}
}  // namespace

void OSCheckManagement_init() {
  auto s = std::make_shared<LinuxSystemDiskScanner>();
  // The scan runs before the lock is taken and the result is published complete, so readers
  // neither wait for it nor see it half filled.
  s->scan();
  std::lock_guard lock(g_scannerLock);
  globalSystemDiskScanner = std::move(s);
}

void OSCheckManagement_finally() {
  std::lock_guard lock(g_scannerLock);
  globalSystemDiskScanner.reset();
}

bool inter_isFreeDisk(QX_U8 adapterID, QX_U16 HDID, QX_U8* status) {
  HD_RAID_STATUS rs;
  const QX_U8 st = inter_QueryOneById(QX_PD_GetHDRaidStatus, adapterID, HDID, rs);
  if (status) *status = st;
  // True here is no finding. A caller that passes no status cannot tell it from a disk that was
  // read as free.
  if (st != QX_STATUS_SUCCESS) return true;
  return (rs.Status & QX_HD_STATUS_MEMBER) == 0;
}

// For a caller that already knows the role: the RAID status is not read, but checkAll's conditions
// on the scan still apply.
QX_U8 inter_OSCheckManagement_checkFreeHD(QX_U8 adapterID, QX_U16 HDID) {
  return checkAll(1, &HDID, [&](const LinuxSystemDiskScanner& s, QX_U16 id, std::string* w) {
    return checkFreeWith(s, adapterID, id, w);
  });
}

// The counterpart for a known member: its blocks and VDs are followed, and its own serial is not
// compared.
QX_U8 inter_OSCheckManagement_checkMemberHD(QX_U8 adapterID, QX_U16 HDID) {
  return checkAll(1, &HDID, [&](const LinuxSystemDiskScanner& s, QX_U16 id, std::string* w) {
    return checkMemberWith(s, adapterID, id, w);
  });
}

QX_U8 OSCheckManagement_checkHD(QX_U8 adapterID, QX_U8 count, const QX_U16* HDID) {
  return checkHDs(adapterID, count, HDID, nullptr);
}

QX_U8 OSCheckManagement_checkVD(QX_U8 adapterID, QX_U8 count, const QX_U16* VDID) {
  return checkVDs(adapterID, count, VDID, nullptr);
}

QX_U8 inter_OSGuard(QX_U8 adapterID, QX_U8 type, QX_U8 count, const QX_U16* ID, std::string* why) {
  if (type == QX_OS_CHECK_HD) return checkHDs(adapterID, count, ID, why);
  if (type == QX_OS_CHECK_VD) return checkVDs(adapterID, count, ID, why);
  return QX_STATUS_SUCCESS;
}

OSDiskView inter_OSDiskView() {
  OSDiskView v;
  // State, reason, names and serials come from one reference and so from one scan. Without a scan
  // the view keeps its default state, NotScanned.
  const auto s = scanner();
  if (!s) return v;
  v.state = s->resolved() ? OSDiskState::Resolved : OSDiskState::Unresolved;
  v.reason = s->reason();
  v.disks = s->diskNames();
  for (const auto& d : s->getList()) v.serials.push_back(d.getSerialNumber());
  return v;
}

}  // namespace qx
