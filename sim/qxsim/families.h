// Command families the firmware answers, one source file each. Every
// adapter registers them all when it is built.
#pragma once

#include <cstdint>

namespace qxsim {

class Adapter;

// F0: adapter information, configuration, alarm, registers, OEM records, sensor.
void registerAdapterFamily(Adapter& adapter);
// F0: the battery backup unit (F0 05, 06, 07, 0A).
void registerBbuFamily(Adapter& adapter);
// D2: the PHYs of the ports.
void registerPhyFamily(Adapter& adapter);
// F5: raw sectors, address map, RCT list, error injection.
void registerDebugFamily(Adapter& adapter);
// F3 and the disk commands of F1: disk list, topology, per-disk queries.
void registerPdFamily(Adapter& adapter);
// F2: blocks.
void registerBlockFamily(Adapter& adapter);
// F1: VD queries and settings.
void registerVdFamily(Adapter& adapter);
// F1 and F0: disk groups and package VDs.
void registerDgFamily(Adapter& adapter);
// F4: the event fetch.
void registerEventFamily(Adapter& adapter);
struct Command;
// FD: the common pass-through block; the host time (inner A4 0F) sets the adapter clock.
uint8_t answerCommonBlock(Adapter& adapter, Command& command);
// F6 and the READ/WRITE BUFFER commands of the SCSI generic node: flash images, bytes, NVSRAM.
void registerFlashFamily(Adapter& adapter);
// F3 06 and the SES diagnostic pages of the enclosures (1C, 1D).
void registerEnclosureFamily(Adapter& adapter);
// FB, FC, FD and A1 0A: commands passed through to one disk, and the common pass-through block.
void registerPassThroughFamily(Adapter& adapter);
// Disk state changes: write cache, spares, wipe and disk status (pd_state.cpp); registers the next.
void registerPdStateFamily(Adapter& adapter);
// The disks' own activities: media patrol, data scrub and their control (pd_activity.cpp).
void registerPdActivityFamily(Adapter& adapter);
// F7 and F3 0D: AES ports, key entries and links (aes.cpp).
void registerAesFamily(Adapter& adapter);
// F1 30-3B: Tandrel segments, links, entry tables and VD OEM data (tandrel.cpp); replaces F1 30.
void registerTandrelFamily(Adapter& adapter);

}  // namespace qxsim
