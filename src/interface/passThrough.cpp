// Commands passed through the adapter to one disk (groups 0xFB and 0xFD),
// and the SSD services on top of them: the SMART-log diagnostic mailbox
// (0xFC) and the microcode download (ATA PASS-THROUGH (12), 0xA1).
#include <qxapi/adapter.h>
#include <qxapi/driver.h>
#include <qxapi/passthrough.h>
#include <qxapi/status.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <array>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "function/lock/lock.h"
#include "interface/familyFrame.h"
#include "interface/passThroughInternal.h"
#include "os/platform.h"

using namespace qx;
using qx::family::Cdb;

namespace {
// Builds command blocks for single disks and hands them to the adapter's process call. Every
// exported entry first resolves the adapter number through a Target; the ATA and SCSI entries then
// share their length rule with the internal functions other families call. The SSD diagnostic runs
// three phases, command, optional data and status, under one named lock and repeats them while the
// disk reports busy. The microcode path reads an image in chunks and sends each through a
// callable, so the loop itself knows nothing of the adapter.
constexpr QX_U8 kAta = 0x00;
constexpr QX_U8 kScsi = 0x01;
constexpr QX_U8 kSsdRead = 0x01;
constexpr QX_U8 kSsdWrite = 0x02;
constexpr QX_U8 kAtaPassThrough12 = 0xA1;
constexpr QX_U8 kProtocolNoData = 7;
constexpr QX_U8 kProtocolDataOut = 11;
constexpr unsigned kAttempts = 3;
constexpr QX_U32 kServiceBufferSize = sizeof(PassThrough_Config_16);
constexpr const char kDiagnosticLock[] = "QX_SSD_Diagnostic";

using family::Target;

// Copies the bytes instead of dereferencing a typed pointer, so a field at an odd offset of a
// caller's record needs no alignment. The value stays in host byte order.
QX_U16 readU16(const void* record, size_t at) {
  QX_U16 v;
  std::memcpy(&v, static_cast<const QX_U8*>(record) + at, sizeof v);
  return v;
}
QX_U32 readU32(const void* record, size_t at) {
  QX_U32 v;
  std::memcpy(&v, static_cast<const QX_U8*>(record) + at, sizeof v);
  return v;
}
void writeU32(void* record, size_t at, QX_U32 v) {
  std::memcpy(static_cast<QX_U8*>(record) + at, &v, sizeof v);
}

// A disk command of the FB group: the disk ID goes high byte first.
QX_U8 sendToDisk(AdapterData* adapter, QX_U8 sub, QX_U16 id, void* block, QX_U32 length) {
  Cdb cdb(QX_CDB_PASSTHROUGH, sub);
  cdb.putU16BigEndian(2, id);
  return adapter->process(cdb.bytes, block, length, QX_DATA_BOTH);
}

// An SSD service command of the FC group: the disk ID goes low byte first.
QX_U8 sendToSsd(AdapterData* adapter, QX_U8 sub, QX_U16 id, void* buffer, QX_U32 length) {
  Cdb cdb(QX_CDB_SSD, sub);
  cdb.putU16(2, id);
  return adapter->process(cdb.bytes, buffer, length, QX_DATA_BOTH);
}

// An ATA PASS-THROUGH (12) SMART CDB (LBA mid/high 4F/C2, command B0) in bytes 0-11 of @cdb.
void putSmartCdb(QX_U8* cdb, QX_U8 protocol, QX_U8 flags, QX_U8 feature, QX_U8 count, QX_U8 lbaLow) {
  const QX_U8 bytes[12] = {
      kAtaPassThrough12, protocol, flags, feature, count, lbaLow, 0x4F, 0xC2, 0x00, 0xB0, 0x00, 0x00};
  std::memcpy(cdb, bytes, sizeof bytes);
  // The CDB area is 16 bytes but this command uses 12. Bytes 12-15 are cleared because the target
  // may be a caller's block that still holds an earlier command.
  std::memset(cdb + sizeof bytes, 0, 4);
}

struct ServiceBuffer {
  // Value-initialised, so fields a phase does not set go out as zero. The allocation does not
  // throw; test the object before calling data().
  std::unique_ptr<QX_U8[]> bytes{new (std::nothrow) QX_U8[kServiceBufferSize]()};
  explicit operator bool() const { return bytes != nullptr; }
  QX_U8* data() { return bytes.get(); }
};

// One attempt of the diagnostic: command, data and status phase.
QX_U8 diagnosticAttempt(AdapterData* adapter, QX_U16 deviceId, QX_U8 feature, QX_U8 protocol, QX_U32 startNum,
                        QX_U16 size, PassThrough_Config_16* pPassThru, QX_U8* doneStatus) {
  {
    // The inner scope frees the command buffer before the data phase starts, so it never coexists
    // with the status buffer.
    ServiceBuffer command;
    if (!command) return QX_STATUS_NO_MEMORY;
    // The three phases differ by log page: the command is written to A0, data moves through A2 and
    // the status is read from A1. Feature D6 writes a log and D5 reads one.
    putSmartCdb(command.data(), 0x0B, 0x06, 0xD6, 0x01, 0xA0);
    QX_U8* sector = command.data() + offsetof(PassThrough_Config_16, data);
    writeU32(sector, offsetof(diag_cmd_t, opcode), feature);
    writeU32(sector, offsetof(diag_cmd_t, wid), startNum);
    writeU32(sector, offsetof(diag_cmd_t, sec_cnt), size);
    writeU32(sector, offsetof(diag_cmd_t, multi_data), 0);
    if (sendToSsd(adapter, kSsdWrite, deviceId, command.data(), kServiceBufferSize) != QX_STATUS_SUCCESS)
      return QX_STATUS_SSD_COMMAND_PHASE;
  }
  if (protocol != kProtocolNoData) {
    auto* cdb = reinterpret_cast<QX_U8*>(pPassThru);
    const bool write = protocol == kProtocolDataOut;
    putSmartCdb(cdb, protocol, write ? 0x06 : 0x0E, write ? 0xD6 : 0xD5, static_cast<QX_U8>(size), 0xA2);
    // The CDB carries the sector count in one byte, while this length covers all sectors plus 20
    // further bytes of the block. With size 2 the count byte is 2 and the length is two sectors
    // plus 20. The caller's block must be at least that long.
    const QX_U32 length = QX_SSD_SECTOR_SIZE * QX_U32{size} + 20;
    if (sendToSsd(adapter, write ? kSsdWrite : kSsdRead, deviceId, pPassThru, length) != QX_STATUS_SUCCESS)
      return QX_STATUS_SSD_DATA_PHASE;
  }
  ServiceBuffer status;
  if (!status) return QX_STATUS_NO_MEMORY;
  putSmartCdb(status.data(), 0x09, 0x0E, 0xD5, 0x01, 0xA1);
  if (sendToSsd(adapter, kSsdRead, deviceId, status.data(), kServiceBufferSize) != QX_STATUS_SUCCESS)
    return QX_STATUS_SSD_STATUS_PHASE;
  const QX_U8* sector = status.data() + offsetof(PassThrough_Config_16, data);
  const QX_U32 state = readU32(sector, offsetof(diag_status_t, status));
  const QX_U32 done = readU32(sector, offsetof(diag_status_t, done_status));
  // Set to 1 only when both words are zero. State 0 with a done_status of 5 stores 0 here and
  // still returns success below, so a caller needs both the return value and this byte.
  if (doneStatus) *doneStatus = state == 0 && done == 0 ? 1 : 0;
  if (state == 0) return QX_STATUS_SUCCESS;
  // Busy is the one result QX_SSD_Diagnostic answers with another attempt; every other status ends
  // its loop.
  if (state == 1) return QX_STATUS_SSD_BUSY;
  // 2 is the disk's failure; a state the protocol lacks is no success either.
  return QX_STATUS_SSD_FAILED;
}

// The microcode file, read through the platform in chunks.
class MicrocodeFile {
 public:
  // A null name is turned into descriptor -1 without reaching the platform's open, and the
  // destructor then has nothing to close.
  explicit MicrocodeFile(const char* name) : fd_(name ? os::platform().open(name, O_RDONLY) : -1) {}
  ~MicrocodeFile() {
    if (fd_ >= 0) os::platform().close(fd_);
  }
  // The object owns its descriptor; a copy would close the same one a second time.
  MicrocodeFile(const MicrocodeFile&) = delete;
  MicrocodeFile& operator=(const MicrocodeFile&) = delete;
  bool opened() const { return fd_ >= 0; }
  // The size, or -1 when it cannot be had.
  off_t size() {
    struct stat st {};
    return os::platform().fstat(fd_, &st) == 0 ? st.st_size : -1;
  }
  // Fills @out with up to @length bytes; short only at the end of the file (or on an error).
  size_t read(QX_U8* out, size_t length) {
    size_t got = 0;
    while (got < length) {
      const ssize_t n = os::platform().read(fd_, out + got, length - got);
      // A partial read continues behind the bytes already stored. Zero and a negative result both
      // end the loop, so the caller gets only the count of bytes that arrived.
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    return got;
  }

 private:
  int fd_;
};

// The ATA PASS-THROUGH (12) DOWNLOAD MICROCODE (offsets, subcommand 3) of one chunk.
Cdb microcodeCdb(QX_U16 deviceId, QX_U16 blocks, QX_U16 offset) {
  Cdb cdb(kAtaPassThrough12, 0x0A);
  cdb.bytes[2] = 0x07;
  cdb.bytes[3] = 0x03;
  // Count and offset are both in 512-byte blocks, not bytes. The disk ID travels in bytes 10-11,
  // behind the fields of the ATA command.
  cdb.putU16(4, blocks);
  cdb.putU16(6, offset);
  cdb.bytes[8] = 0x40;
  cdb.bytes[9] = 0x92;
  cdb.putU16(10, deviceId);
  return cdb;
}

}  // namespace

namespace qx {
// Reads a chunk, pads it to whole blocks, sends it and reports progress until a short chunk, the
// end of the file or a failed send. A failed send is returned as it is and stops the download;
// chunks sent before it are not undone.
QX_U8 inter_DownloadMicrocode(const char* filename, QX_U16 deviceId, const MicrocodeSend& send,
                              QX_MICROCODE_PROGRESS callback, void* ctx) {
  MicrocodeFile file(filename);
  if (!file.opened()) return QX_STATUS_MICROCODE_OPEN;
  const off_t total = file.size();
  // The block offset has 16 bits: a larger image would wrap onto its own start.
  if (total < 0 || total > static_cast<off_t>(QX_SSD_MICROCODE_MAX)) return QX_STATUS_MICROCODE_INVALID;
  std::vector<QX_U8> chunk(QX_SSD_MICROCODE_CHUNK);
  QX_U8 status = QX_STATUS_SUCCESS;
  QX_U32 offset = 0, sent = 0;
  for (bool first = true;; first = false) {
    const size_t n = file.read(chunk.data(), chunk.size());
    if (n == 0) break;
    // Checked on the first chunk only and before any send, so a file without the magic, or shorter
    // than 8 bytes, never reaches the disk.
    if (first && (n < 8 || std::memcmp(chunk.data(), QX_SSD_MICROCODE_MAGIC, 8) != 0))
      return QX_STATUS_MICROCODE_INVALID;
    // Rounds up to whole blocks: 1000 bytes give 2 blocks, 24 bytes are zeroed and 1024 are sent.
    // The zeroing clears what a previous chunk left there. It stays inside the vector only while
    // the chunk size is a multiple of 512.
    const QX_U32 blocks = static_cast<QX_U32>((n + 511) / 512);
    std::memset(chunk.data() + n, 0, blocks * 512 - n);
    Cdb cdb = microcodeCdb(deviceId, static_cast<QX_U16>(blocks), static_cast<QX_U16>(offset));
    status = send(cdb.bytes, chunk.data(), blocks * 512);
    if (status != QX_STATUS_SUCCESS) break;
    // The offset advances in blocks and the progress in file bytes without padding, so a 1000-byte
    // image ends with 1000 of 1000 reported and not 1024.
    offset += blocks;
    sent += static_cast<QX_U32>(n);
    if (callback) callback(sent, static_cast<QX_U32>(total), ctx);
    // A short chunk is the last one. An image that fills its last chunk exactly ends through the
    // zero-byte read at the top instead.
    if (n < chunk.size()) break;
  }
  return status;
}

QX_U8 inter_PassThroughAta(AdapterData* adapter, QX_U16 id, void* regs) {
  // The length comes from the block itself: a buffer_size of 512 sends 528 bytes. The sum is
  // formed in 32 bits, so 65535 + 16 does not wrap. The caller must have allocated that much.
  return sendToDisk(adapter, kAta, id, regs, readU16(regs, offsetof(ATA_REGS, buffer_size)) + QX_U32{16});
}
QX_U8 inter_PassThroughScsi(AdapterData* adapter, QX_U16 id, void* pass) {
  // Same rule with the larger header: a data_size of 512 sends 568 bytes.
  return sendToDisk(adapter, kScsi, id, pass, readU16(pass, offsetof(SCSI_PASS, data_size)) + QX_U32{56});
}
}  // namespace qx

extern "C" QX_API QX_U8 QX_PassThrough_Common(QX_U8 AdapterID, PPass_Through_Cmd cmd) {
  Target t;
  if (!t.exists(AdapterID)) return QX_STATUS_NO_ADAPTER;
  if (family::missing(cmd)) return QX_STATUS_INVALID_PARAMETER;
  Cdb cdb(QX_CDB_COMMON, 0);
  const QX_U32 length = readU16(cmd, offsetof(Pass_Through_Cmd, data_length)) + QX_U32{20};
  return t.adapter->process(cdb.bytes, cmd, length, QX_DATA_OUT);
}

extern "C" QX_API QX_U8 QX_PassThrough_ATA(QX_U8 AdapterID, PATA_REGS pAtaRegs, QX_U16 ID) {
  Target t;
  if (!t.exists(AdapterID)) return QX_STATUS_NO_ADAPTER;
  if (family::missing(pAtaRegs)) return QX_STATUS_INVALID_PARAMETER;
  return inter_PassThroughAta(t.adapter, ID, pAtaRegs);
}

extern "C" QX_API QX_U8 QX_PassThrough_SCSI(QX_U8 AdapterID, QX_U16 ID, PSCSI_PASS p_data) {
  Target t;
  if (!t.exists(AdapterID)) return QX_STATUS_NO_ADAPTER;
  if ((family::infoOf(t.adapter).AdvancedFeatures2 & QX_ADV2_SCSI_PASSTHROUGH) == 0)
    return QX_STATUS_NOT_SUPPORTED;
  if (family::missing(p_data)) return QX_STATUS_INVALID_PARAMETER;
  return inter_PassThroughScsi(t.adapter, ID, p_data);
}

extern "C" QX_API QX_U8 QX_SSD_Diagnostic(QX_U8 adapterId, QX_U16 deviceId, QX_U8 feature, QX_U8 protocol,
                                          QX_U32 startNum, QX_U16 size, PassThrough_Config_16* pPassThru,
                                          QX_U8* doneStatus) {
  // Cleared ahead of every check, so an early return cannot leave a stale 1 in the caller's byte.
  if (doneStatus) *doneStatus = 0;
  Target t;
  if (!t.exists(adapterId)) return QX_STATUS_NO_ADAPTER;
  // The data phase's CDB counts sectors in one byte while the transfer counts all of them.
  if (protocol != kProtocolNoData && (size == 0 || size > 0xFF || !pPassThru))
    return QX_STATUS_INVALID_PARAMETER;
  std::unique_ptr<QX_LOCK> lock = QX_LOCK_Class();
  lock->initLock(kDiagnosticLock);
  // Declared after the lock object and therefore destroyed before it. It covers all attempts, not
  // one phase at a time.
  ScopedLock held(lock.get());
  // Another process's diagnostic is still on the disk's log pages: wait for it, never interleave.
  if (lock->hasHandle() && !held.taken()) return QX_STATUS_SSD_BUSY;
  QX_U8 status = QX_STATUS_SUCCESS;
  // Each attempt repeats every phase, since a new command has to precede a new status. There is no
  // pause in between; if the third is still busy, busy is returned.
  for (unsigned attempt = 0; attempt < kAttempts; ++attempt) {
    status = diagnosticAttempt(t.adapter, deviceId, feature, protocol, startNum, size, pPassThru, doneStatus);
    if (status != QX_STATUS_SSD_BUSY) break;
  }
  return status;
}

extern "C" QX_API QX_U8 QX_SSD_SmartReadData(QX_U8 adapterId, QX_U16 deviceId,
                                             PassThrough_Config_16* pPassThru) {
  Target t;
  if (!t.exists(adapterId)) return QX_STATUS_NO_ADAPTER;
  if (family::missing(pPassThru)) return QX_STATUS_INVALID_PARAMETER;
  putSmartCdb(reinterpret_cast<QX_U8*>(pPassThru), 0x09, 0x0E, 0xD0, 0x01, 0x00);
  return sendToSsd(t.adapter, kSsdRead, deviceId, pPassThru, kServiceBufferSize);
}

extern "C" QX_API QX_U8 QX_Download_SSD_Microcode_Progress(QX_U8 adapterId, QX_U16 deviceId,
                                                           const char* filename,
                                                           QX_MICROCODE_PROGRESS callback, void* ctx) {
  Target t;
  if (!t.exists(adapterId)) return QX_STATUS_NO_ADAPTER;
  AdapterData* adapter = t.adapter;
  // Captures only the adapter pointer, which is enough because the callable is used within this
  // call, while the Target still exists.
  const auto send = [adapter](const QX_U8* cdb, QX_U8* chunk, QX_U32 length) {
    return adapter->process(cdb, chunk, length, QX_DATA_OUT);
  };
  return inter_DownloadMicrocode(filename, deviceId, send, callback, ctx);
}

extern "C" QX_API QX_U8 QX_Download_SSD_Microcode(QX_U8 adapterId, QX_U16 deviceId, char* filename) {
  return QX_Download_SSD_Microcode_Progress(adapterId, deviceId, filename, nullptr, nullptr);
}
