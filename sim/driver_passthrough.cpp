// The driver's own requests: identify and one command, carried by the
// pass-through record on character devices and on the virtual device's
// SCSI generic node.
#include <qxapi/driver.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "qxsim/directions.h"
#include "qxsim/machine.h"

namespace qxsim {

namespace {
using Record = SCSI_PASS_THROUGH_DIRECT_WITH_BUFFER;

// The reads and writes the hosts send with another direction code (F7 00 and F1 34 as direction 0,
// F1 32 as direction 1): the driver maps the caller's buffer, so their data moves as they define it.
struct Mapped {
  uint8_t group, sub;
};
constexpr Mapped kMappedAsDefined[] = {{QX_CDB_AES, 0x00}, {QX_CDB_LOGICAL, 0x32}, {QX_CDB_LOGICAL, 0x34}};
constexpr size_t kSenseAt = offsetof(Record, Sense_Buffer);
constexpr size_t kStatusAt = offsetof(Record, sptd.ScsiStatus);
}  // namespace

bool driverMovesAsDefined(const uint8_t* cdb) {
  for (const Mapped& m : kMappedAsDefined)
    if (cdb[0] == m.group && cdb[1] == m.sub) return true;
  return false;
}

int Node::passThrough(unsigned long request, void* arg) {
  if (!arg) {
    errno = EFAULT;
    return -1;
  }
  Record record;
  std::memcpy(&record, arg, sizeof record);
  const bool identify = request == QX_IOCTL_CHAR_IDENTIFY || request == QX_IOCTL_VIRTUAL_IDENTIFY;
  void* buffer = record.sptd.DataBuffer;

  if (identify) {
    // Identify comes with Length 0 and a 4-byte buffer for the ID.
    if (!buffer || record.sptd.DataTransferLength < sizeof(QX_U32)) {
      errno = EFAULT;
      return -1;
    }
    QX_U32 id = adapter_->virtualDeviceId();
    std::memcpy(buffer, &id, sizeof id);
    return 0;
  }

  // The driver takes the record of its own build only: the 84-byte form on
  // 64-bit kernels, the 80-byte form on 32-bit ones.
  if (record.sptd.Length != QX_SPTD_LENGTH || record.sptd.CdbLength > sizeof record.sptd.Cdb ||
      record.sptd.DataIn > QX_DATA_BOTH) {
    errno = EINVAL;
    return -1;
  }
  const QX_U32 length = record.sptd.DataTransferLength;
  if (length > 0 && !buffer) {
    errno = EFAULT;
    return -1;
  }
  QX_U8 cdb[16] = {};
  std::memcpy(cdb, record.sptd.Cdb, record.sptd.CdbLength);
  const uint8_t status = adapter_->run(cdb, buffer, length, record.sptd.DataIn, kind_, record.sptd.TargetId,
                                       driverMovesAsDefined(cdb));

  QX_U8 sense[QX_SENSE_LENGTH] = {};
  sense[0] = status;
  QX_U8 scsiStatus = 0;
  auto* out = static_cast<QX_U8*>(arg);
  std::memcpy(out + kSenseAt, sense, sizeof sense);
  std::memcpy(out + kStatusAt, &scsiStatus, sizeof scsiStatus);
  return 0;
}

}  // namespace qxsim
