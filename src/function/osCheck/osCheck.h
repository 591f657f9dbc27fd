// Whether adapter disks or VDs hold the running system, for every operation that would destroy data.
#pragma once

#include <qxapi/types.h>

#include <string>
#include <vector>

namespace qx {

void OSCheckManagement_init();
void OSCheckManagement_finally();

QX_U8 OSCheckManagement_checkHD(QX_U8 adapterID, QX_U8 count, const QX_U16* HDID);
QX_U8 OSCheckManagement_checkVD(QX_U8 adapterID, QX_U8 count, const QX_U16* VDID);
// Free when bit 0x02 of its RAID status is clear; @status gets the read's status (a failed read says
// neither).
bool inter_isFreeDisk(QX_U8 adapterID, QX_U16 HDID, QX_U8* status = nullptr);
QX_U8 inter_OSCheckManagement_checkFreeHD(QX_U8 adapterID, QX_U16 HDID);
QX_U8 inter_OSCheckManagement_checkMemberHD(QX_U8 adapterID, QX_U16 HDID);

// The one guard consumers call before sending anything: QX_DiskHasOS's answer; @why, when given, says
// why it is not 0 (which disk or VD shows which OS disk's serial, or why it cannot be told).
QX_U8 inter_OSGuard(QX_U8 adapterID, QX_U8 type, QX_U8 count, const QX_U16* ID, std::string* why = nullptr);

// What the last scan found, for tools that explain a refusal.
enum class OSDiskState { NotScanned, Resolved, Unresolved };
struct OSDiskView {
  OSDiskState state = OSDiskState::NotScanned;
  std::string reason;                // why the disks cannot be told
  std::vector<std::string> disks;    // OS device names ("sda")
  std::vector<std::string> serials;  // their serial numbers, in the same order
};
OSDiskView inter_OSDiskView();

}  // namespace qx
