// The machines the benchmarks run on, and what they count of them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <qxapi/request.h>
#include <qxsim/adapter.h>

#include "support/emulated_machine.h"

namespace qxbench {

// The full-machine scenario as a scenario file: @adapters adapters (the first four on the driver's
// character devices, the rest on SCSI generic nodes of virtual devices), each with @disks disks behind
// expanders of 32 and @vds RAID 5 VDs over four disks each. qxapi_bench --full-machine-scenario prints it.
std::string fullMachineScenario(unsigned adapters, unsigned disks, unsigned vds);
inline constexpr unsigned kFullAdapters = 8, kFullDisks = 128, kFullVds = 32;

// One adapter on a character device with @disks disks (4 TB), a RAID 5 over every 32nd group of four,
// a free block on every disk outside a VD and room for every one of them in its limits.
qxsim::Adapter& scaledAdapter(qxtest::EmulatedMachine& m, unsigned disks);
// The VDs scaledAdapter() makes for @disks disks.
inline unsigned scaledVds(unsigned disks) { return disks / 32; }

// Walks the list of @fn on adapter @adapter to its end, @room records a page; the records seen, or 0
// when a page fails. @buf is reused as it is when it has the size already.
size_t walk(QX_U8 (*fn)(QX_U8, Info_Request*), QX_U8 adapter, size_t recordSize, QX_U16 room,
            std::vector<QX_U8>& buf);

// Commands the adapters of @m answered since their logs were last cleared, and the clearing.
size_t commandsSent(qxsim::Machine& m);
void clearCommands(qxsim::Machine& m);

}  // namespace qxbench
