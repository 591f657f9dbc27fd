// SG_IO on the SCSI generic nodes: INQUIRY, the diagnostic pages of
// ATAPI-style controller devices, and management CDBs sent as is.
#include <scsi/sg.h>

#include <qxapi/driver.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "qxsim/directions.h"
#include "qxsim/machine.h"

namespace qxsim {

namespace {
constexpr uint8_t kCheckCondition = 0x02;
constexpr uint16_t kDriverSense = 0x08;

constexpr uint8_t kIllegalRequest = 0x05;
constexpr uint8_t kAbortedCommand = 0x0B;
constexpr uint8_t kInvalidOpcode = 0x20;
constexpr uint8_t kInvalidFieldInCdb = 0x24;
constexpr uint8_t kInvalidFieldInParameters = 0x26;
constexpr uint8_t kSequenceError = 0x2C;

constexpr size_t kPageOverhead = 64;  // page header, parameters and the data length
constexpr size_t kPageData = 60;

// What one SG_IO call completes with.
struct Completion {
  SgStatus status;
  std::vector<uint8_t> sense;  // sense bytes to hand back
  uint32_t transferred = 0;    // bytes moved to or from the host
};

Completion checkCondition(uint8_t key, uint8_t asc) {
  Completion c;
  c.status = SgStatus{kCheckCondition, 0, kDriverSense};
  c.sense.assign(18, 0);
  c.sense[0] = 0x70;  // current error, fixed format
  c.sense[2] = key;
  c.sense[7] = 10;
  c.sense[12] = asc;
  return c;
}

uint16_t bigEndian16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

uint8_t directionOf(const sg_io_hdr_t& h) {
  switch (h.dxfer_direction) {
    case SG_DXFER_FROM_DEV:
      return QX_DATA_IN;
    case SG_DXFER_TO_FROM_DEV:
      return QX_DATA_BOTH;
    default:
      return QX_DATA_OUT;
  }
}

// Moves @answer to the host's buffer, cut to what it allows.
uint32_t giveBack(const sg_io_hdr_t& h, const std::vector<uint8_t>& answer, uint32_t allocation) {
  if (h.dxfer_direction != SG_DXFER_FROM_DEV && h.dxfer_direction != SG_DXFER_TO_FROM_DEV) return 0;
  const uint32_t n = std::min({static_cast<uint32_t>(answer.size()), allocation, h.dxfer_len});
  if (n) std::memcpy(h.dxferp, answer.data(), n);
  return n;
}
}  // namespace

int Node::sgIo(void* arg) {
  if (!arg) {
    errno = EFAULT;
    return -1;
  }
  sg_io_hdr_t h;
  std::memcpy(&h, arg, sizeof h);
  if (h.interface_id != 'S') {
    errno = ENOSYS;
    return -1;
  }
  // Scatter-gather lists are not modelled: no host of this family sends them.
  if (!h.cmdp || h.cmd_len < 6 || h.cmd_len > 16 || h.iovec_count != 0) {
    errno = EINVAL;
    return -1;
  }
  if (h.dxfer_direction == SG_DXFER_NONE) h.dxfer_len = 0;
  if (h.dxfer_len > 0 && !h.dxferp) {
    errno = EFAULT;
    return -1;
  }
  uint8_t cdb[16] = {};
  std::memcpy(cdb, h.cmdp, h.cmd_len);
  const auto* data = static_cast<const uint8_t*>(h.dxferp);

  std::optional<SgStatus> injected;
  bool failReceive = false;
  {
    std::lock_guard lock(mutex_);
    for (auto f = sgFaults_.begin(); f != sgFaults_.end(); ++f) {
      if (f->opcode >= 0 && f->opcode != cdb[0]) continue;
      injected = f->status;
      if (f->count > 0 && --f->count == 0) sgFaults_.erase(f);
      break;
    }
    if (!injected && kind_ == NodeKind::Atapi && cdb[0] == 0x1C && receiveFailures_ > 0) {
      --receiveFailures_;
      failReceive = true;
    }
  }

  Completion done;
  if (injected) {
    // The transport failed: the command never reached the device.
    done.status = *injected;
  } else if (failReceive) {
    done = checkCondition(kAbortedCommand, 0x00);
  } else if (cdb[0] == 0x12 && h.cmd_len == 6) {
    if (cdb[1] & 0x01) {
      done = checkCondition(kIllegalRequest, kInvalidFieldInCdb);
    } else {
      const std::vector<uint8_t> inquiry =
          buildInquiry(adapter_ ? adapter_->description() : description_, kind_);
      done.transferred = giveBack(h, inquiry, bigEndian16(cdb + 3));
    }
  } else if (cdb[0] == 0x00 && h.cmd_len == 6) {
    // TEST UNIT READY: nothing to do.
  } else if (kind_ == NodeKind::Atapi && cdb[0] == 0x1D && h.cmd_len == 6) {
    // SEND DIAGNOSTIC: page 0xE0 carries a management CDB and its data.
    const uint32_t listLength = bigEndian16(cdb + 3);
    const uint8_t* page = data;
    if (listLength > h.dxfer_len || h.dxfer_direction != SG_DXFER_TO_DEV) {
      done = checkCondition(kIllegalRequest, kInvalidFieldInCdb);
    } else if (listLength < kPageData || page[0] != QX_DIAG_SEND_PAGE ||
               bigEndian16(page + 2) + 4u > listLength || 4u + page[4] + 16u > listLength) {
      done = checkCondition(kIllegalRequest, kInvalidFieldInParameters);
    } else {
      uint32_t dataLength = 0;
      if (page[6] != 0) std::memcpy(&dataLength, page + offsetof(DianosticPage, Parameters.dataLength), 4);
      const size_t dataAt = 4u + page[6];
      if (dataLength > 0 && dataAt + dataLength > listLength) {
        done = checkCondition(kIllegalRequest, kInvalidFieldInParameters);
      } else {
        DiagnosticResult result;
        result.data.assign(page + dataAt, page + dataAt + dataLength);
        // The page carries no direction: the firmware knows each command's own.
        const uint8_t* command = page + 4 + page[4];
        const uint8_t needed = adapter_->commandDirection(command);
        result.status = adapter_->run(command, result.data.data(), dataLength, needed, kind_);
        // Keys sent to the firmware do not come back in the results page.
        if (keepsDataOutOfLog(command) && !returnsData(needed))
          std::fill(result.data.begin(), result.data.end(), uint8_t{0});
        std::lock_guard lock(mutex_);
        diagnostic_ = std::move(result);
      }
    }
  } else if (kind_ == NodeKind::Atapi && cdb[0] == 0x1C && h.cmd_len == 6) {
    // RECEIVE DIAGNOSTIC RESULTS: page 0xE1 with the status and the answer of the last SEND.
    std::optional<DiagnosticResult> result;
    {
      std::lock_guard lock(mutex_);
      result = diagnostic_;
    }
    const bool pcv = cdb[1] & 0x01;
    if (pcv && cdb[2] != QX_DIAG_RECEIVE_PAGE) {
      done = checkCondition(kIllegalRequest, kInvalidFieldInCdb);
    } else if (!result) {
      done = checkCondition(kIllegalRequest, kSequenceError);
    } else {
      std::vector<uint8_t> page(kPageOverhead + result->data.size(), 0);
      const size_t pageLength = result->data.size() + kPageData;
      page[0] = QX_DIAG_RECEIVE_PAGE;
      page[2] = static_cast<uint8_t>(pageLength >> 8);
      page[3] = static_cast<uint8_t>(pageLength);
      page[5] = 20;  // senseBuffer within the parameters
      page[6] = result->data.empty() ? 0 : 56;
      page[offsetof(DianosticPage, Parameters.senseBuffer)] = result->status;
      const uint32_t dataLength = static_cast<uint32_t>(result->data.size());
      std::memcpy(page.data() + offsetof(DianosticPage, Parameters.dataLength), &dataLength, 4);
      std::copy(result->data.begin(), result->data.end(), page.begin() + kPageData);
      done.transferred = giveBack(h, page, bigEndian16(cdb + 3));
    }
  } else if (adapter_ && kind_ != NodeKind::Scsi && (cdb[0] == 0x3B || cdb[0] == 0x3C) && h.cmd_len >= 10) {
    // READ BUFFER and WRITE BUFFER of the flash buffers: a refused one is an invalid field in the CDB.
    if (adapter_->run(cdb, h.dxferp, h.dxfer_len, directionOf(h), kind_) != kStatusSuccess)
      done = checkCondition(kIllegalRequest, kInvalidFieldInCdb);
    else
      done.transferred = h.dxfer_len;
  } else if (adapter_ && kind_ != NodeKind::Scsi && h.cmd_len == 16) {
    // A management CDB sent as is: its status comes back in sense byte 0.
    uint8_t status = adapter_->run(cdb, h.dxferp, h.dxfer_len, directionOf(h), kind_);
    if (status != kStatusSuccess) {
      done.sense.assign(QX_SENSE_LENGTH, 0);
      done.sense[0] = status;
    }
    done.transferred = h.dxfer_len;
  } else {
    done = checkCondition(kIllegalRequest, kInvalidOpcode);
  }

  h.status = done.status.status;
  h.masked_status = static_cast<unsigned char>((done.status.status >> 1) & 0x7F);
  h.msg_status = 0;
  h.host_status = done.status.hostStatus;
  h.driver_status = done.status.driverStatus;
  h.sb_len_wr = 0;
  if (!done.sense.empty() && h.sbp && h.mx_sb_len > 0) {
    h.sb_len_wr = static_cast<unsigned char>(std::min<size_t>(h.mx_sb_len, done.sense.size()));
    std::memcpy(h.sbp, done.sense.data(), h.sb_len_wr);
  }
  h.resid = static_cast<int>(h.dxfer_len - std::min(done.transferred, h.dxfer_len));
  h.duration = 0;
  h.info = (h.status || h.host_status || h.driver_status) ? SG_INFO_CHECK : SG_INFO_OK;
  std::memcpy(arg, &h, sizeof h);
  return 0;
}

}  // namespace qxsim
