// Under qxsim run each enclosure of an emulated adapter is also a standard
// SES device: a SCSI generic node of peripheral type 0x0D that answers
// INQUIRY, RECEIVE DIAGNOSTIC RESULTS and SEND DIAGNOSTIC over SG_IO from the
// adapter's own enclosure model, so an SES tool and the library see the
// same enclosures.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include <qxsim/machine.h>

namespace qxsim::tools {

struct SesNode {
  std::string path;  // "/dev/sgN"
  dev_t device = 0;
  unsigned sgIndex = 0;
  Adapter* adapter = nullptr;
  uint16_t enclosure = 0;
  std::string vendor, model, revision;  // INQUIRY and sysfs; never a name the library's scanners keep
};

// One node per enclosure of every adapter, on the lowest sg numbers the nodes of @shown leave free.
std::vector<SesNode> sesNodes(Machine& machine, const Presentation& shown);
// Adds the nodes' sysfs entries (device/type, vendor, model) and device nodes to @p.
void presentSesNodes(const std::vector<SesNode>& nodes, Presentation& p);
// Serves one ioctl of a descriptor on @node, its argument in this process (SG_IO: the header
// with its buffers resolved; SG_GET_VERSION_NUM: the int). Returns the ioctl's result and sets @err.
int serveSesIoctl(const SesNode& node, unsigned long request, void* arg, int& err);

}  // namespace qxsim::tools
