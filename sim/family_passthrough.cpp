// FB, FC, FD and the microcode command: commands the firmware passes through
// to one disk (qxsim/ata_disk.h answers for the disk), and the host's common
// pass-through block.
#include <qxapi/adapter.h>
#include <qxapi/driver.h>
#include <qxapi/passthrough.h>

#include <algorithm>
#include <cstring>

#include "qxsim/ata_disk.h"
#include "qxsim/families.h"
#include "qxsim/storage_commands.h"

namespace qxsim {

namespace {
constexpr uint8_t kAtaPassThrough12 = 0xA1;
constexpr size_t kServiceData = offsetof(PassThrough_Config_16, data);

uint16_t u16At(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

// The FB group carries the disk ID high byte first.
uint16_t bigEndianId(const Command& c) { return static_cast<uint16_t>(c.cdb[2] << 8 | c.cdb[3]); }

// FB 00: an ATA_REGS block; the returned registers go back into drive_regs.
uint8_t ata(Adapter& a, Command& c) {
  if (!(a.description().advancedFeatures & QX_ADV_ATA_PASSTHROUGH)) return kStatusUnknownCommand;
  const auto disk = a.storage().disk(bigEndianId(c));
  if (!disk) return kStatusNoSuchEntry;
  if (c.length < sizeof(ATA_REGS)) return kStatusInvalidRequest;
  const size_t size = u16At(c.data + offsetof(ATA_REGS, buffer_size));
  if (size > c.length - sizeof(ATA_REGS)) return kStatusInvalidRequest;
  TaskFile in;
  std::memcpy(in.data(), c.data + offsetof(ATA_REGS, drive_regs), in.size());
  const DiskAnswer answer = runAta(a, *disk, in, c.data + sizeof(ATA_REGS), size);
  std::memcpy(c.data + offsetof(ATA_REGS, drive_regs), answer.registers.data(), answer.registers.size());
  return answer.status;
}

// FB 01: a SCSI_PASS block; ATA PASS-THROUGH returns its registers in CDB bytes 3-9, sense goes to
// sense_data.
uint8_t scsi(Adapter& a, Command& c) {
  if (!(a.description().advancedFeatures2 & QX_ADV2_SCSI_PASSTHROUGH)) return kStatusUnknownCommand;
  const auto disk = a.storage().disk(bigEndianId(c));
  if (!disk) return kStatusNoSuchEntry;
  if (c.length < sizeof(SCSI_PASS)) return kStatusInvalidRequest;
  const size_t size = u16At(c.data + offsetof(SCSI_PASS, data_size));
  const uint8_t cdbLength = c.data[offsetof(SCSI_PASS, cdb_length)];
  if (size > c.length - sizeof(SCSI_PASS) || cdbLength < 6 || cdbLength > 16) return kStatusInvalidRequest;
  uint8_t* cdb = c.data + offsetof(SCSI_PASS, cdb);
  // The disk's command decides what moves, whatever the block's dir says.
  const DiskAnswer answer = runScsi(a, *disk, cdb, c.data + sizeof(SCSI_PASS), size);
  if (cdb[0] == kAtaPassThrough12) std::memcpy(cdb + 3, answer.registers.data(), answer.registers.size());
  uint8_t* sense = c.data + offsetof(SCSI_PASS, sense_data);
  std::memset(sense, 0, sizeof(SCSI_PASS::sense_data));
  if (!answer.sense.empty())
    std::memcpy(sense, answer.sense.data(), std::min(answer.sense.size(), sizeof(SCSI_PASS::sense_data)));
  return answer.status;
}

// FC 01 / FC 02: a PassThrough_Config_16 whose ATA PASS-THROUGH (12) reads from / writes to the disk.
uint8_t ssd(Adapter& a, Command& c, bool write) {
  const auto disk = a.storage().disk(cdbId(c));
  if (!disk) return kStatusNoSuchEntry;
  if (c.length < kServiceData) return kStatusInvalidRequest;
  uint8_t* inner = c.data;
  if (inner[0] != kAtaPassThrough12) return kStatusInvalidField;
  // Byte 2 bit 3 (T_DIR) is set for data from the disk; the outer command must agree.
  const bool innerWrites = (inner[2] & 0x08) == 0;
  if (innerWrites != write) return kStatusInvalidField;
  const DiskAnswer answer = runScsi(a, *disk, inner, c.data + kServiceData, c.length - kServiceData);
  std::memcpy(inner + 3, answer.registers.data(), answer.registers.size());
  return answer.status;
}

// A1 0A: one chunk of an SSD microcode image, the disk ID low byte first in CDB bytes 10-11.
uint8_t microcode(Adapter& a, Command& c) {
  const auto disk = a.storage().disk(static_cast<uint16_t>(c.cdb[10] | c.cdb[11] << 8));
  if (!disk) return kStatusNoSuchEntry;
  return runScsi(a, *disk, c.cdb.data(), c.data, c.length).status;
}

}  // namespace

void registerPassThroughFamily(Adapter& adapter) {
  adapter.registerCommand(QX_CDB_PASSTHROUGH, 0x00, ata);
  adapter.registerCommand(QX_CDB_PASSTHROUGH, 0x01, scsi);
  adapter.registerCommand(QX_CDB_SSD, 0x01, [](Adapter& a, Command& c) { return ssd(a, c, false); });
  adapter.registerCommand(QX_CDB_SSD, 0x02, [](Adapter& a, Command& c) { return ssd(a, c, true); });
  adapter.registerCommand(kAtaPassThrough12, 0x0A, microcode);
  adapter.registerCommand(QX_CDB_COMMON, 0x00, answerCommonBlock);
}

}  // namespace qxsim
