// Steps the disk-group, quick-create and package-VD operations share.
#pragma once

#include <qxapi/dg.h>

#include <cstring>

namespace qx {

// The caller's record, worked on as a copy and always written back: the operations rewrite it in place.
template <typename Record>
class CallerRecord {
 public:
  explicit CallerRecord(Record* caller) : caller_(caller) {
    if (caller_) std::memcpy(&p, caller_, sizeof p);
  }
  ~CallerRecord() {
    if (caller_) std::memcpy(caller_, &p, sizeof p);
  }
  CallerRecord(const CallerRecord&) = delete;
  CallerRecord& operator=(const CallerRecord&) = delete;
  bool given() const { return caller_ != nullptr; }
  Record p{};

 private:
  Record* caller_;
};

// Normalises one DG record as the adapter wrote it: KiB, stripe in KiB, adapter number, Status 1 while
// a rebuild runs.
void inter_MapDGInfo(QX_U8 AdapterID, DG_Info& info);
// The parity limits of a RAID 6 or RAID 60 request: 57, 66 or 0; @PDCount 0 skips the disk-count rule.
QX_U8 inter_Check_RAID6_Param(QX_U8 RaidMode, QX_U8 SubVDCount, QX_U8 NumParityDisk, QX_U8 PDCount,
                              QX_U8 adapterId);
// Name, members and OS check of a DG creation; sets BlockSize to the members' sector size.
QX_U8 inter_CHKDGCreate(QX_U8 adapterId, CreateOrModify_DG_Param& param);
// The DG record's units for the wire; 7 when the stripe or the size does not fit its field.
QX_U8 inter_MapDGCreate(QX_U8 adapterId, CreateOrModify_DG_Param& param);
// Name, size, cache and rounding checks of a VD inside a DG.
QX_U8 inter_CHK_LD_Create(QX_U8 adapterId, CreateOrModify_VD_Param& param);
// The VD record's units for the wire; 7 when the stripe or the size does not fit its field.
QX_U8 inter_Map_LD_Create(QX_U8 adapterId, CreateOrModify_VD_Param& param);

// One DG's normalised record by ID; the read's status, 1 when the adapter answered no record.
QX_U8 inter_ReadDG(QX_U8 adapterId, QX_U16 dgId, DG_Info& out);
// SubVDCount of a level: 2 for the two-sub-VD levels, else 0.
inline QX_U8 inter_SubVDsOf(QX_U8 raidMode) { return raidMode == 0x50 || raidMode == 0x60 ? 2 : 0; }
// Stripe KiB and size MiB in blocks of @blockSize; false when a value does not fit its wire field.
bool inter_StripeToBlocks(QX_U16 stripeKiB, QX_U32 blockSize, QX_U16& blocks);
bool inter_SizeToBlocks(unsigned long long sizeMiB, QX_U32 blockSize, unsigned long long& blocks);

// Package VD creation's checks and conversion.
QX_U8 inter_CHK_PackageVD_Create(QX_U8 adapterId, Create_PackageVD_Param& param);
QX_U8 inter_Map_PackageVD_Create(QX_U8 adapterId, Create_PackageVD_Param& param);
// Disk checks of a DG migration and the OS check of every listed disk.
QX_U8 inter_CHKDGMigrate(QX_U8 AdapterID, const CreateOrModify_DG_Param& param);

}  // namespace qx
