/*
 * Reads the serial number of an OS block device and derives the serials that adapter disks and VDs
 * show, so that the two sides can be matched. QuerySerialNumber picks the ioctl by the device's
 * name, then trims and cuts the answer. HDIdentification and VDIdentification settle m_SerialNo,
 * or the reason it is blank, when built; equal() then tests that serial as a prefix of a
 * SystemDisk's numbers. Device access goes through os::platform(), adapter data through the qxapi
 * queries.
 */
#include "function/SystemDisk/systemDisk.h"

#include <fcntl.h>
#include <linux/hdreg.h>
#include <scsi/sg.h>
#include <unistd.h>

#include <qxapi/adapter.h>
#include <qxapi/blk.h>
#include <qxapi/status.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "interface/pdInternal.h"
#include "os/platform.h"

namespace qx {

// Blanks between other characters stay, and tabs and line ends are not stripped. Input of nothing
// but blanks gives an empty string.
std::string inter_TrimSerial(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\0'; };
  size_t b = 0, e = s.size();
  while (b < e && blank(s[b])) ++b;
  while (e > b && blank(s[e - 1])) --e;
  return std::string(s.substr(b, e - b));
}

SystemDisk::SystemDisk(std::string magic, std::string serialNumber, std::string originalNumber)
    : m_magic(std::move(magic)),
      m_serialNumber(std::move(serialNumber)),
      m_originalNumber(std::move(originalNumber)) {
  if (m_magic.size() > kMagicMax) m_magic.resize(kMagicMax);
  if (m_serialNumber.size() > kSerialMax) m_serialNumber.resize(kSerialMax);
  if (m_originalNumber.size() > kOriginalMax) m_originalNumber.resize(kOriginalMax);
}

// The name's prefix alone decides: "sda" is SATA, "hdb" PATA, "nvme0n1" other. SATA and other
// disks get the same INQUIRY, but only the other type may fall back to sysfs.
LinuxSystemDiskCreator::LinuxSystemDiskCreator(std::string name) : m_name(std::move(name)) {
  if (m_name.rfind("sd", 0) == 0)
    m_type = e_SATA_DISK;
  else if (m_name.rfind("hd", 0) == 0)
    m_type = e_PATA_DISK;
  else
    m_type = e_OTHER_DISK;
}

namespace {
constexpr size_t kInquiryLength = 252;
constexpr size_t kIdentifyLength = 512;
constexpr size_t kIdentifySerialOffset = 20;
constexpr size_t kIdentifySerialLength = 20;

// Text up to the first NUL.
std::string textOf(const QX_U8* p, size_t n) {
  // A field filled to its end has no NUL; find then returns p + n and the whole field is taken.
  const auto* end = std::find(p, p + n, QX_U8{0});
  return std::string(reinterpret_cast<const char*>(p), reinterpret_cast<const char*>(end));
}
}  // namespace

QX_U8 LinuxSystemDiskCreator::get_serial_num_of_PATA_disk(int fd) {
  os::Platform& p = os::platform();
  // The driver writes a long here, not an int.
  long multcount = 0;
  if (p.ioctl(fd, HDIO_GET_MULTCOUNT, &multcount) != 0) {
    m_failure = "HDIO_GET_MULTCOUNT: " + std::string(std::strerror(errno));
    return QX_STATUS_FAILURE;
  }
  QX_U8 identify[kIdentifyLength] = {};
  if (p.ioctl(fd, HDIO_GET_IDENTITY, identify) != 0) {
    m_failure = "HDIO_GET_IDENTITY: " + std::string(std::strerror(errno));
    return QX_STATUS_FAILURE;
  }
  // The serial-number field only: what follows it is the firmware revision.
  m_originalNumber = textOf(identify + kIdentifySerialOffset, kIdentifySerialLength);
  return QX_STATUS_SUCCESS;
}

QX_U8 LinuxSystemDiskCreator::get_serial_num_of_SATA_SAS_disk(int fd) {
  // Per call: concurrent scans share nothing.
  QX_U8 answer[kInquiryLength] = {};
  // INQUIRY (0x12) with the EVPD bit set asks for page 0x80, the unit serial number. The
  // allocation length 252 fits in byte 4, so byte 3 stays 0.
  QX_U8 cdb[6] = {0x12, 0x01, 0x80, 0x00, static_cast<QX_U8>(kInquiryLength), 0x00};
  QX_U8 sense[32] = {};
  sg_io_hdr_t io{};
  io.interface_id = 'S';
  io.dxfer_direction = SG_DXFER_FROM_DEV;
  io.cmd_len = sizeof cdb;
  io.mx_sb_len = sizeof sense;
  io.dxfer_len = sizeof answer;
  io.dxferp = answer;
  io.cmdp = cdb;
  io.sbp = sense;
  io.timeout = 60000;
  if (os::platform().ioctl(fd, SG_IO, &io) != 0) {
    m_failure = "INQUIRY: " + std::string(std::strerror(errno));
    return QX_STATUS_FAILURE;
  }
  // SG_IO can return 0 although the device or the transport reported an error, so the outcome has
  // to be read from these fields.
  if (io.status != 0 || io.host_status != 0 || (io.driver_status & 0x0F) != 0) {
    m_failure = "INQUIRY: check condition";
    return QX_STATUS_FAILURE;
  }
  // Byte 1 names the page. A device that ignores the EVPD bit sends standard inquiry data, which
  // holds no serial number at byte 4.
  if (answer[1] != 0x80) {
    m_failure = "INQUIRY: not the serial-number page";
    return QX_STATUS_FAILURE;
  }
  // The device supplies this length: 255 would run past the buffer, so it is held to 248, the 252
  // bytes less the 4-byte page header.
  const size_t length = std::min<size_t>(answer[3], kInquiryLength - 4);
  m_originalNumber = textOf(answer + 4, length);
  return QX_STATUS_SUCCESS;
}

bool LinuxSystemDiskCreator::readSysfsSerial() {
  os::Platform& p = os::platform();
  const int fd = p.open("/sys/block/" + m_name + "/device/serial", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[256];
  const ssize_t n = p.read(fd, buf, sizeof buf);
  p.close(fd);
  if (n <= 0) return false;
  std::string s(buf, static_cast<size_t>(n));
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  m_originalNumber = textOf(reinterpret_cast<const QX_U8*>(s.data()), s.size());
  // The open or ioctl that failed earlier left its message here, and failure() must be empty after
  // success.
  m_failure.clear();
  return true;
}

bool LinuxSystemDiskCreator::QuerySerialNumber() {
  m_ret = false;
  m_serialNumber.clear();
  m_originalNumber.clear();
  m_failure.clear();
  os::Platform& p = os::platform();
  // Read-only and without waiting for media: the query changes nothing.
  const int fd = p.open("/dev/" + m_name, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  // Starts as a failure, so a device that cannot be opened still reaches the sysfs fallback below.
  QX_U8 status = QX_STATUS_FAILURE;
  if (fd < 0) {
    m_failure = "open /dev/" + m_name + ": " + std::strerror(errno);
  } else {
    status = m_type == e_PATA_DISK ? get_serial_num_of_PATA_disk(fd) : get_serial_num_of_SATA_SAS_disk(fd);
    p.close(fd);
  }
  if (status != QX_STATUS_SUCCESS && m_type == e_OTHER_DISK && readSysfsSerial()) status = QX_STATUS_SUCCESS;
  if (status != QX_STATUS_SUCCESS) return false;
  // The raw number is cut before trimming, the trimmed one after: 40 characters without blanks
  // stay 40 in m_originalNumber and become 32 in m_serialNumber.
  if (m_originalNumber.size() > SystemDisk::kOriginalMax) m_originalNumber.resize(SystemDisk::kOriginalMax);
  m_serialNumber = inter_TrimSerial(m_originalNumber);
  if (m_serialNumber.empty()) {
    m_failure = "blank serial number";
    return false;
  }
  if (m_serialNumber.size() > SystemDisk::kSerialMax) m_serialNumber.resize(SystemDisk::kSerialMax);
  m_ret = true;
  return true;
}

bool DriveIdentification::equal(const SystemDisk& disk) const {
  // Nothing to tell it from any disk by.
  if (m_SerialNo.empty()) return true;
  // The match goes one way: identity "S3X1" matches the disk serial "S3X1-A" but not the shorter
  // "S3X". An identity of more than 32 characters can match only through the original number.
  const size_t n = m_SerialNo.size();
  return disk.getOriginalNumber().compare(0, n, m_SerialNo) == 0 ||
         inter_TrimSerial(disk.getOriginalNumber()).compare(0, n, m_SerialNo) == 0 ||
         disk.getSerialNumber().compare(0, n, m_SerialNo) == 0;
}

HDIdentification::HDIdentification(const HD_Info& info) {
  QX_U8 serial[sizeof info.SerialNo];
  std::memcpy(serial, reinterpret_cast<const QX_U8*>(&info) + offsetof(HD_Info, SerialNo), sizeof serial);
  m_SerialNo = inter_TrimSerial(std::string_view(reinterpret_cast<const char*>(serial), sizeof serial));
  if (m_SerialNo.empty()) m_blankReason = "shows no serial number";
}

std::string VDIdentification::GUIDtoSerial(const QX_U8* guid) {
  static const char kHex[] = "0123456789abcdef";
  std::string s;
  // Low digit first: byte 0x1A becomes "a1". Only the first 8 bytes are read, giving 16
  // characters.
  for (int i = 0; i < 8; ++i) {
    s += kHex[guid[i] & 0x0F];
    s += kHex[guid[i] >> 4];
  }
  return s;
}

QX_U8 VDIdentification::GetSerialNumOfSafeModeVD(QX_U8 adapterId, const LD_Info& ld, std::string& serial) {
  serial.clear();
  QX_U16 blockIds[QX_LD_MAX_BLOCKS];
  std::memcpy(blockIds, reinterpret_cast<const QX_U8*>(&ld) + offsetof(LD_Info, BlockIDs), sizeof blockIds);
  // With a block count of 0 the first 16 entries are looked through; either count is held to the
  // array's size.
  size_t n = ld.BlkCount == 0 ? 16 : ld.BlkCount;
  n = std::min<size_t>(n, QX_LD_MAX_BLOCKS);
  std::vector<QX_U16> members;
  for (size_t i = 0; i < n; ++i) {
    if (blockIds[i] >= 0xFFFF) continue;
    BLOCK_INFO block;
    // An unreadable block ends the lookup with its status; skipping it could let a later member
    // pass for the first.
    const QX_U8 status = inter_QueryOneById(QX_BLK_GetInfo, adapterId, blockIds[i], block);
    if (status != QX_STATUS_SUCCESS) return status;
    members.push_back(block.HDID);
  }
  // Only the members actually read: unfilled entries name no disk.
  const size_t count = std::min<size_t>(ld.HDCount, members.size());
  for (size_t j = 0; j < count; ++j) {
    HD_Info_Request req;
    HD_Info info;
    const QX_U8 status = inter_GetHDInfoById(adapterId, members[j], &req);
    if (status != QX_STATUS_SUCCESS) return status;
    std::memcpy(&info, reinterpret_cast<const QX_U8*>(&req) + sizeof(RequestHeader), sizeof info);
    if (info.HD_SSD_Type != 0) continue;
    // The first member of type 0 settles it, even when its serial is blank, so success with an
    // empty serial is possible.
    serial = HDIdentification(info).serial();
    return QX_STATUS_SUCCESS;
  }
  return QX_STATUS_SUCCESS;
}

VDIdentification::VDIdentification(QX_U8 adapterId, const LD_Info& info) {
  // Such a VD takes the serial of a member disk, any other VD one made from its GUID. With a blank
  // serial equal() accepts every disk, so the reason is kept for callers that check blank().
  if (info.RaidMode == kSafeModeRaidMode) {
    const QX_U8 status = GetSerialNumOfSafeModeVD(adapterId, info, m_SerialNo);
    if (status != QX_STATUS_SUCCESS) {
      m_SerialNo.clear();
      m_blankReason =
          "is a safe-mode tiering VD whose members cannot be read (status " + std::to_string(status) + ")";
    } else if (m_SerialNo.empty()) {
      m_blankReason = "is a safe-mode tiering VD without a rotating member to show its serial";
    }
    return;
  }
  QX_U8 guid[sizeof info.LD_GUID];
  std::memcpy(guid, reinterpret_cast<const QX_U8*>(&info) + offsetof(LD_Info, LD_GUID), sizeof guid);
  m_SerialNo = GUIDtoSerial(guid);
}

// Larger pages only cost memory: a walk goes on page by page.
constexpr size_t kMostRecordsPerPage = 256;

QX_U8 inter_ListPageSize(QX_U8 adapterID, size_t recordSize, size_t unpaged, size_t& records) {
  Adapter_Info info;
  QX_U8 count = 0;
  const QX_U8 status = QX_Adapter_GetInfo(adapterID, &count, &info);
  if (status != QX_STATUS_SUCCESS) return status;
  const size_t m = info.MaxBufferSize;
  // MaxBufferSize counts units of 1024 bytes and must hold the header too: 4 with 512-byte records
  // gives 7 per page for a header of up to 512 bytes.
  records = m == 0 ? unpaged : (m * 1024 - sizeof(RequestHeader)) / recordSize;
  // At least one record, even if it exceeds the limit: a page of 0 would show inter_WalkList
  // nothing.
  records = std::clamp<size_t>(records, 1, kMostRecordsPerPage);
  return QX_STATUS_SUCCESS;
}

}  // namespace qx
