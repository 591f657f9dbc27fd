// SMART information of one disk: ATA SMART commands through the adapter's
// pass-through, in the SCSI-carried form where the adapter has it and the
// disk answers, else as task-file registers.
#include <qxapi/adapter.h>
#include <qxapi/passthrough.h>
#include <qxapi/smart.h>
#include <qxapi/status.h>

#include <cstring>
#include <functional>
#include <memory>
#include <new>

#include "interface/familyFrame.h"
#include "interface/passThroughInternal.h"
#include "interface/pdInternal.h"
#include "interface/smartInternal.h"
#include "interface/smartNames.h"

using namespace qx;

namespace {
// Fills a caller's array with a disk's SMART status, attributes and thresholds. A RETURN STATUS
// probe first settles whether commands travel in the SCSI form or as ATA registers, and that
// choice fixes the buffer size and where the sector begins. SMART is then enabled, the attribute
// sector is read and unpacked, and the threshold sector is merged in by attribute ID. All commands
// after the probe share one buffer, so each sector must be used before the next command is sent.
constexpr QX_U8 kReturnStatus = 0xDA;
constexpr QX_U8 kEnable = 0xD8;
constexpr QX_U8 kReadData = 0xD0;
constexpr QX_U8 kReadThresholds = 0xD1;
constexpr size_t kSector = 512;
// The SCSI form's allocation holds the 56-byte SCSI_PASS header and one sector in 576 bytes.
constexpr size_t kScsiBufferSize = 576;
// The register form's: the ATA_REGS header, one sector and 2 bytes.
constexpr size_t kAtaBufferSize = sizeof(ATA_REGS) + kSector + 2;
constexpr size_t kEntries = QX_SMART_ATTRIBUTES;
constexpr size_t kEntrySize = sizeof(SMART_ATTRIBUTE);

// Byte copies, because the fields lie in packed blocks that are addressed as plain bytes.
void putU16(QX_U8* at, QX_U16 v) { std::memcpy(at, &v, sizeof v); }
void putU32(QX_U8* at, QX_U32 v) { std::memcpy(at, &v, sizeof v); }

QX_U16 countOf(const PSMART_ARRAY p) {
  QX_U16 n;
  std::memcpy(&n, reinterpret_cast<const QX_U8*>(p) + offsetof(SMART_ARRAY, count), sizeof n);
  return n;
}
void setCount(PSMART_ARRAY p, QX_U16 n) {
  std::memcpy(reinterpret_cast<QX_U8*>(p) + offsetof(SMART_ARRAY, count), &n, sizeof n);
}
QX_U8* infoAt(PSMART_ARRAY p, size_t i) {
  return reinterpret_cast<QX_U8*>(p) + offsetof(SMART_ARRAY, info) + i * sizeof(SMART_INFO);
}

// One SMART command in the form the probe chose, in one working buffer.
struct SmartCommand {
  // Borrows both the adapter and the buffer; the caller keeps them alive. The buffer must have the
  // size that belongs to the chosen form.
  AdapterData* adapter;
  QX_U16 disk;
  bool scsi;
  QX_U8* buffer;

  QX_U8 send(QX_U8 smartCmd, QX_U8 sectors) {
    if (scsi) {
      inn_fill_SCSI_SMART(smartCmd, sectors, buffer);
      return inter_PassThroughScsi(adapter, disk, buffer);
    }
    inn_fill_ATA_SMART(smartCmd, sectors, buffer);
    return inter_PassThroughAta(adapter, disk, buffer);
  }
  // Points into the shared buffer, so the next send overwrites what it shows.
  const QX_U8* sector() const { return buffer + (scsi ? sizeof(SCSI_PASS) : sizeof(ATA_REGS)); }
};

// The returned LBA mid/high of a SCSI-form RETURN STATUS: one of the two answers the command has.
bool answersSmartStatus(const QX_U8* cdb) {
  return (cdb[6] == 0x4F && cdb[7] == 0xC2) || (cdb[6] == 0xF4 && cdb[7] == 0x2C);
}
}  // namespace

namespace qx {

// Returned by reference so that the allocator can be replaced. A replacement must return memory
// from new QX_U8[], since the caller releases it with delete[], or null on failure.
std::function<void*(size_t)>& inter_SmartAllocator() {
  static std::function<void*(size_t)> allocate = [](size_t n) -> void* {
    return new (std::nothrow) QX_U8[n]();
  };
  return allocate;
}

void inn_fill_ATA_SMART(QX_U8 smartCmd, QX_U8 sector_count, QX_U8* p_regs) {
  // Clears 2 bytes beyond the header, so even a command without data needs a buffer of
  // sizeof(ATA_REGS) + 2.
  std::memset(p_regs, 0, sizeof(ATA_REGS) + 2);
  // This size also sets the transfer length: one sector stores 512 and inter_PassThroughAta then
  // sends 528 bytes.
  putU16(p_regs + offsetof(ATA_REGS, buffer_size), static_cast<QX_U16>(kSector * sector_count));
  const QX_U8 regs[7] = {smartCmd, sector_count, 0x00, 0x4F, 0xC2, 0xA0, 0xB0};
  std::memcpy(p_regs + offsetof(ATA_REGS, drive_regs), regs, sizeof regs);
}

void inn_fill_SCSI_SMART(QX_U8 smartCmd, QX_U8 sector_count, QX_U8* p_scsi) {
  std::memset(p_scsi, 0, sizeof(SCSI_PASS));
  putU16(p_scsi + offsetof(SCSI_PASS, data_size), static_cast<QX_U16>(kSector * sector_count));
  p_scsi[offsetof(SCSI_PASS, dir)] = 0;
  p_scsi[offsetof(SCSI_PASS, cdb_length)] = 12;
  putU32(p_scsi + offsetof(SCSI_PASS, data_crc), 0xFFFFFFFFu);
  // Bytes 6 and 7 go out as 4F/C2 and are the two answersSmartStatus examines after the command
  // returns.
  const QX_U8 cdb[12] = {0xA1, 0x08, 0x0D, smartCmd, sector_count, 0x00, 0x4F, 0xC2, 0x00, 0xB0, 0x00, 0x08};
  std::memcpy(p_scsi + offsetof(SCSI_PASS, cdb), cdb, sizeof cdb);
}

// Appends behind the entries already counted, so the caller sets the count to zero first. Entries
// begin at byte 2 of the sector and ID 0 marks an empty slot. Used slots are packed together: with
// slots 0 and 2 in use, the results land at 0 and 1. With max_attribute 5, only the first five
// used slots are kept.
void inn_fill_smart_attribute(const QX_U8* p_data, QX_U8 max_attribute, PSMART_ARRAY pSmartInfo, bool ssd) {
  QX_U16 count = countOf(pSmartInfo);
  for (size_t e = 0; e < kEntries; ++e) {
    const QX_U8* entry = p_data + 2 + e * kEntrySize;
    if (entry[0] == 0 || count >= max_attribute || count >= kEntries) continue;
    SMART_INFO info;
    // Zeroing leaves the threshold at 0 until inn_fill_smart_threshold finds a matching ID.
    std::memset(&info, 0, sizeof info);
    info.Id = entry[0];
    std::memcpy(info.AttributeName, inter_SmartAttributeName(entry[0], ssd), kSmartNameSize);
    info.StatusFlags1 = entry[1];
    info.StatusFlags2 = entry[2];
    info.CurrentValue = entry[3];
    info.WorstValue = entry[4];
    std::memcpy(info.RawValue, entry + 5, sizeof info.RawValue);
    std::memcpy(infoAt(pSmartInfo, count), &info, sizeof info);
    ++count;
  }
  setCount(pSmartInfo, count);
}

void inn_fill_smart_threshold(const QX_U8* p_data, PSMART_ARRAY pSmartInfo) {
  const QX_U16 count = countOf(pSmartInfo);
  for (size_t e = 0; e < kEntries; ++e) {
    const QX_U8* entry = p_data + 2 + e * kEntrySize;
    if (entry[0] == 0) continue;
    for (QX_U16 i = 0; i < count && i < kEntries; ++i) {
      QX_U8* info = infoAt(pSmartInfo, i);
      // Matched by ID and not by position, because empty slots were dropped from the array.
      // Thresholds of attributes that were not kept are ignored.
      if (info[offsetof(SMART_INFO, Id)] != entry[0]) continue;
      info[offsetof(SMART_INFO, ThresholdValue)] = entry[1];
      break;
    }
  }
}

}  // namespace qx

extern "C" QX_API QX_U8 QX_PD_GET_SMART_INFO(QX_U8 adapterID, QX_U16 PD_ID, QX_U8 max_attribute,
                                             PSMART_ARRAY pSmartInfo) {
  if (family::missing(pSmartInfo)) return QX_STATUS_INVALID_PARAMETER;
  setCount(pSmartInfo, 0);
  pSmartInfo->status = 0;
  CallGuard guard;
  if (adapterID >= family::adapterCount(guard)) return QX_STATUS_NO_ADAPTER;
  AdapterData* adapter = family::adapterOf(guard, adapterID);
  const Adapter_Info info = family::infoOf(adapter);
  const bool ata = (info.AdvancedFeatures & QX_ADV_ATA_PASSTHROUGH) != 0;
  const bool scsi = (info.AdvancedFeatures2 & QX_ADV2_SCSI_PASSTHROUGH) != 0;
  if (!ata && !scsi) return QX_STATUS_NOT_SUPPORTED;

  QX_U8 status = QX_STATUS_FAILURE;
  bool chosenScsi = false;
  if (scsi) {
    QX_U8 probe[sizeof(SCSI_PASS)];
    inn_fill_SCSI_SMART(kReturnStatus, 0, probe);
    status = inter_PassThroughScsi(adapter, PD_ID, probe);
    // Any answer but "no threshold exceeded" is asked again in register form; an adapter without that
    // form keeps the failing disk's F4/2C as its status.
    if (status == QX_STATUS_SUCCESS && answersSmartStatus(probe) &&
        (probe[6] == QX_SMART_STATUS_GOOD || !ata)) {
      chosenScsi = true;
      pSmartInfo->status = probe[6];
    }
  }
  if (!chosenScsi) {
    QX_U8 probe[sizeof(ATA_REGS) + 2];
    inn_fill_ATA_SMART(kReturnStatus, 0, probe);
    status = inter_PassThroughAta(adapter, PD_ID, probe);
    if (status == QX_STATUS_SUCCESS) pSmartInfo->status = probe[offsetof(ATA_REGS, drive_regs) + 3];
  }

  const size_t size = chosenScsi ? kScsiBufferSize : kAtaBufferSize;
  std::unique_ptr<QX_U8[]> buffer(static_cast<QX_U8*>(inter_SmartAllocator()(size)));
  if (!buffer) return QX_STATUS_NO_MEMORY_REQUEST;
  std::memset(buffer.get(), 0, size);
  SmartCommand command{adapter, PD_ID, chosenScsi, buffer.get()};
  if (status != QX_STATUS_SUCCESS) return status;
  status = command.send(kEnable, 0);
  if (status != QX_STATUS_SUCCESS) return status;

  bool ssd = false;
  if (std::unique_ptr<HD_Info_Request> lookup(new (std::nothrow) HD_Info_Request); lookup) {
    if (inter_GetHDInfoById(adapterID, PD_ID, lookup.get()) == QX_STATUS_SUCCESS) {
      HD_Info disk;
      std::memcpy(&disk, inter_Entries(lookup.get()), sizeof disk);
      ssd = disk.HD_SSD_Type != 0;
    }
  }
  status = command.send(kReadData, 1);
  if (status != QX_STATUS_SUCCESS) return status;
  inn_fill_smart_attribute(command.sector(), max_attribute, pSmartInfo, ssd);
  status = command.send(kReadThresholds, 1);
  if (status != QX_STATUS_SUCCESS) return status;
  inn_fill_smart_threshold(command.sector(), pSmartInfo);
  return status;
}
