// Steps of VD creation and migration that the disk-group and package-VD families reuse.
#pragma once

#include <qxapi/vd.h>

namespace qx {

// The members' common sector size (below 1024 counted as 512) into *blockSize,
// unchanged for no members; 65 a disk of a kind that cannot join, 74 sector
// sizes differ, 73 kinds differ on an adapter that forbids mixing, or the
// failed disk query's status.
QX_U8 CheckUsabePdAndGetBlockSize(QX_U8 AdapterID, QX_U8 pdCount, const QX_U16* pdIds, QX_U32* blockSize);

// Host-side checks of a creation record and its conversion to blocks.
QX_U8 inter_CHKLDCreate(QX_U8 AdapterID, Create_LD_Param& param);
// The last rewrite before a creation or migration record is sent.
void inter_MapLDCreate(QX_U8 AdapterID, Create_LD_Param& param);
// Disk checks of a migration's new member set, and the OS check of its new disks.
QX_U8 inter_CHKLDMigrate(QX_U8 AdapterID, const Create_LD_Param& param);

// The member-count rules of the RAID level table (57 when broken).
QX_U8 inter_CHKRaidMembers(QX_U8 raidMode, QX_U8 hdCount, QX_U8 numParityDisk);

}  // namespace qx
