// The objects a command names, and the refusals that protect them.
//
// One rule for missing objects: a disk, VD, DG, enclosure, PHY, port, key
// entry or segment a command names is looked up before the command sends
// anything, and one the adapter lacks fails with exit code 6 naming it
// ("adapter 0 has no VD 9"). A list the adapter refuses finds nothing
// missing: the command's own call then answers.
//
// One rule for the refusals that protect the running system: a command the
// library refuses with 158 or 159 exits 8 naming the disk or VD that holds
// the system; one refused with 1 while the OS check cannot tell for a disk
// or VD it names exits 9 with the reason the scan gives.
#pragma once

#include <string>
#include <vector>

#include <qxapi/types.h>

#include "command.h"

namespace qxcli {

// The disk of option @option (a Value::Disk: an ID or serial:TEXT), found in the disk list.
QX_U16 diskOf(const Args& args, QX_U8 id, const std::string& option = "--disk");
void requireDisks(QX_U8 id, const std::vector<QX_U16>& disks);
void requireVd(QX_U8 id, QX_U16 vd);
void requireDg(QX_U8 id, QX_U16 dg);
void requireEnclosure(QX_U8 id, QX_U16 enclosure);
void requirePhy(QX_U8 id, QX_U8 phy);  // below the adapter's port count
void requireAesPort(QX_U8 id, QX_U8 port);
void requireKeyEntry(QX_U8 id, QX_U8 entry);
// The VD's Tandrel segments: the VD must exist and hold one (@segment: that one) to be released.
void requireSegments(QX_U8 id, QX_U16 vd);

// "disk 3", "disks 3 and 4", "disks 3, 4 and 5".
std::string named(const std::string& one, const std::string& many, const std::vector<QX_U16>& ids);

// The objects a guarded command's OS check looks at: disks (QX_OS_CHECK_HD) or VDs (QX_OS_CHECK_VD).
struct Guarded {
  QX_U8 type;
  std::vector<QX_U16> ids;
};
// Checks @status of a guarded command (above); any other failure is checked as check() does.
void checkGuarded(QX_U8 status, QX_U8 id, const Guarded& guarded, const std::string& doing);

}  // namespace qxcli
