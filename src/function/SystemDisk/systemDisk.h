// The running system's disks as the OS names them, their serial numbers, and
// the serial numbers adapter disks and VDs show to the OS.
#pragma once

#include <qxapi/pd.h>
#include <qxapi/request.h>
#include <qxapi/types.h>
#include <qxapi/vd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace qx {

// Blanks and NULs off both ends.
std::string inter_TrimSerial(std::string_view s);

// One OS block device with the numbers read from it.
class SystemDisk {
 public:
  SystemDisk(std::string magic, std::string serialNumber, std::string originalNumber);
  const std::string& getSerialNumber() const { return m_serialNumber; }
  const std::string& getOriginalNumber() const { return m_originalNumber; }
  const std::string& getMagic() const { return m_magic; }

  static constexpr size_t kMagicMax = 24;
  static constexpr size_t kSerialMax = 32;
  static constexpr size_t kOriginalMax = 80;

 private:
  std::string m_magic;
  std::string m_serialNumber;    // trimmed, at most 32 characters
  std::string m_originalNumber;  // as read, at most 80 characters
};

// Reads the numbers of the device @name ("sda", "hdb", "nvme0n1") through /dev/@name.
class LinuxSystemDiskCreator {
 public:
  explicit LinuxSystemDiskCreator(std::string name);
  // True when the device answered with a serial number that is not blank.
  bool QuerySerialNumber();
  bool getRet() const { return m_ret; }
  const std::string& getSerialNumber() const { return m_serialNumber; }
  const std::string& getOriginalNumber() const { return m_originalNumber; }
  // Why the query failed (empty after success).
  const std::string& failure() const { return m_failure; }

 private:
  enum Type { e_PATA_DISK = 0, e_SATA_DISK = 1, e_SAS_DISK = 2, e_OTHER_DISK = 3 };
  // 0 on success; the raw number goes to m_originalNumber.
  QX_U8 get_serial_num_of_PATA_disk(int fd);
  QX_U8 get_serial_num_of_SATA_SAS_disk(int fd);
  bool readSysfsSerial();

  std::string m_name;
  Type m_type;
  bool m_ret = false;
  std::string m_serialNumber;
  std::string m_originalNumber;
  std::string m_failure;
};

// What an adapter disk or VD shows to the OS as its serial number.
class DriveIdentification {
 public:
  virtual ~DriveIdentification() = default;
  // A prefix of the disk's raw or trimmed serial; a blank identity equals every disk.
  bool equal(const SystemDisk& disk) const;
  const std::string& serial() const { return m_SerialNo; }
  // No serial to tell it by: it could be any OS disk, and names none of them.
  bool blank() const { return m_SerialNo.empty(); }
  // Why it is blank ("shows no serial number"); empty otherwise.
  const std::string& blankReason() const { return m_blankReason; }

 protected:
  std::string m_SerialNo;  // trimmed
  std::string m_blankReason;
};

class HDIdentification : public DriveIdentification {
 public:
  explicit HDIdentification(const HD_Info& info);
};

class VDIdentification : public DriveIdentification {
 public:
  // Safe-mode VDs read their members through adapter @adapterId.
  VDIdentification(QX_U8 adapterId, const LD_Info& info);
  static std::string GUIDtoSerial(const QX_U8* guid);
  // Serial of the first rotating member of a safe-mode VD (empty when none); 0 or the failed query's status.
  static QX_U8 GetSerialNumOfSafeModeVD(QX_U8 adapterId, const LD_Info& ld, std::string& serial);
};

constexpr QX_U8 kSafeModeRaidMode = 0x0B;

}  // namespace qx

namespace qx {

// One record by ID through a list operation (@query is a QX_*_GetInfo-style export).
template <typename Record>
QX_U8 inter_QueryOneById(QX_U8 (*query)(QX_U8, PInfo_Request), QX_U8 adapterId, QX_U16 id, Record& out) {
  std::vector<QX_U8> buf(sizeof(RequestHeader) + sizeof(Record), 0);
  RequestHeader h{};
  h.requestType = QX_REQUEST_BY_ID;
  h.startingIndexOrId = id;
  h.numRequested = 1;
  std::memcpy(buf.data(), &h, sizeof h);
  const QX_U8 status = query(adapterId, reinterpret_cast<PInfo_Request>(buf.data()));
  std::memcpy(&out, buf.data() + sizeof(RequestHeader), sizeof out);
  return status;
}

// Records per page for @recordSize-byte records: the adapter's transfer limit, or @unpaged without one.
QX_U8 inter_ListPageSize(QX_U8 adapterID, size_t recordSize, size_t unpaged, size_t& records);

// Walks a whole list from index 0; @each sees every record of every page and returns false to stop.
// 0 or the failed page's status.
template <typename Record, typename Query, typename Each>
QX_U8 inter_WalkList(size_t perPage, Query query, Each each) {
  std::vector<QX_U8> buf(sizeof(RequestHeader) + perPage * sizeof(Record));
  QX_U16 start = 0;
  for (;;) {
    std::fill(buf.begin(), buf.end(), QX_U8{0});
    RequestHeader h{};
    h.requestType = QX_REQUEST_LIST;
    h.startingIndexOrId = start;
    h.numRequested = static_cast<QX_U16>(perPage);
    std::memcpy(buf.data(), &h, sizeof h);
    const QX_U8 status = query(reinterpret_cast<PInfo_Request>(buf.data()));
    if (status != 0) return status;
    std::memcpy(&h, buf.data(), sizeof h);
    const size_t n = std::min<size_t>(h.numReturned, perPage);
    for (size_t i = 0; i < n; ++i) {
      Record r;
      std::memcpy(&r, buf.data() + sizeof(RequestHeader) + i * sizeof(Record), sizeof r);
      if (!each(r)) return 0;
    }
    // A next index that does not move on would walk forever.
    if (h.nextStartingIndex == QX_NO_MORE_ENTRIES || h.nextStartingIndex <= start) return 0;
    start = h.nextStartingIndex;
  }
}

}  // namespace qx
