// A scenario: the machine qxsim run emulates, read from a JSON file.
//
//   {
//     "name": "two adapters",
//     "adapters": [
//       {"node": "character", "major": 250, "nodePath": "/dev/qx1",
//        "info": {"model": "QX-7380-8i", "serial": "QX7380A0000001", "firmwareVersion": "5.0.2.7"}},
//       {"node": "atapi", "sg": 1, "inquiry": {"vendor": "Vorlinx ", "product": "K7xx Config"}}
//     ],
//     "scsiDevices": [{"vendor": "ATA", "model": "ST1000", "sg": 2}]
//   }
//
// An adapter may carry storage: "expanders", "portMultipliers", "disks",
// "virtualDisks" and "blocks" (free ones; examples/scenarios/storage.json
// shows every key). They are built in that order through the emulator's
// storage builders, so the model's own checks judge them, and checked
// against the adapter's limits (maxHDExt, maxExpander, maxPM,
// maxLogicalDrive, maxTotalBlocksV2, maxPDPerVD); a fault names its place
// ("adapters[0].virtualDisks[1]: disk 5 is not free"). Keys (sizes in sectors):
//   expanders[]       id; parent (an expander), phys, ownPhys, sasAddress, enclosure; phyCount,
//                     vendor, product, revision, componentVendor, componentId, componentRevision,
//                     changeCount, maxRouteIndexes, configuring, routeTableConfigurable
//   portMultipliers[] id; phys, ownPhys, sasAddress, enclosure; ports, vendorId, deviceId,
//                     productRevision, specRevision
//   disks[]           id, sectors; sectorSize (512, 520, 4096), kind (sata, sas), model, serial,
//                     firmware, ssd, rotationRate, wwn; parent (an expander or port multiplier;
//                     absent: the adapter), phys, ownPhys, sasAddress, enclosure, elementIndex,
//                     sesDeviceType; deviceType (13: enclosure device), hdType, hidden,
//                     connectionType; writeCache, smart, online, driveSpeed, crypto,
//                     aesPercentage; smartThresholdExceeded, mbr, locateLed, oem (bytes);
//                     role (free, globalSpare, dgSpare, foreign, failed), dg; rct [{lba,
//                     sectors, flag}]; activity {code, state, ext, ratePerSecond, progressPercent};
//                     smartAttributes [{id, value; worst, raw, flags, threshold}] (absent:
//                     defaults for the disk's kind, following smartThresholdExceeded)
//   virtualDisks[]    level (raid0 ... raid60, raid1e, tandrel, tandrelSafe, or "0x.."), disks;
//                     id, memberSectors (0: the largest common free extent), reserve,
//                     parityDisks, stripeBlocks, dg, name, status (normal, degraded, rebuilding,
//                     failed, offline, missing, or a code), cacheMode, autoRebuild, activity
//   blocks[]          disk, start, sectors; reserve (free blocks)
//   extendedDiskListFails  the status F3 09 answers instead of the list
//   raid              the RAID engine's rates, foreign VDs and failed members (scenario_raid.h)
//   diskGroups[]      DGs with their spares and VDs, built by the firmware's commands (scenario_dg.h)
//   enclosures[]      id (the enclosure an expander or port multiplier names); vendor, product,
//                     revision, status, slots (0: as the disks need, at least 8; never below a
//                     disk's elementIndex), secondaries (subenclosures), pages (0, 1, 2 always;
//                     leave out 5 to drop the thresholds), supplies [{status, overVoltage,
//                     underVoltage, overCurrent, temperatureWarning, hotSwap}], fans [{status, rpm,
//                     speedCode}], temperatures [{celsius, limits [hc, hw, lw, lc]}], voltages
//                     [{centivolts, limits}], doorUnlocked, alarmMuted, display (two characters),
//                     malformed (none, pageLengthPastData, typeCountPastHeaders, elementsPastPage)
//
// The "host" key describes the operating system around the adapters
// (scenario_host.h); without it the host shows no view of its disks.
//
// At the top, "startTime" and "timeline" set the adapter clocks' start and
// what happens to the machine while a run serves programs (scenario_events.h;
// examples/events.json).
//
// Every key is checked: a misspelt field is an error naming its place, so a
// scenario never silently describes a different machine. The keys later
// emulator families fill ("events", and "enclosures" outside an adapter) are
// reserved and must be empty until they exist.
//
// The machine must be one that could exist: each PHY of the adapter, an
// expander or a port multiplier carries one link at most and lies below its
// portCount, phyCount or ports (a device without "phys" takes the lowest free
// one, an expander without "ownPhys" the lowest free ones of its own); a
// link's ownPhys pair with its phys; a disk's sectors x sector size fit 64
// bits; PCI locations, WWNs and SAS addresses are unique (an adapter without
// pciBus/pciSlot or wwn takes the next free one). The text is strict JSON:
// duplicate keys, NUL bytes and numbers out of range are refused, numbers
// are JSON numbers or hexadecimal text ("0x1E2C"), never decimal text. A
// fault names text, line and column: "my.json:12:30: adapters[0]...".
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <qxsim/ata_disk.h>
#include <qxsim/description.h>
#include <qxsim/enclosure.h>
#include <qxsim/host.h>
#include <qxsim/machine.h>
#include <qxsim/storage.h>
#include <nlohmann/json_fwd.hpp>

#include "scenario_dg.h"
#include "scenario_raid.h"

#include <nlohmann/json.hpp>
#include "scenario_events.h"

namespace qxsim::tools {

class ScenarioError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
  ScenarioError(const std::string& place, const std::string& what)
      : std::runtime_error(place + ": " + what), place_(place) {}
  // The place the fault names ("adapters[0].disks[2].phys[0]"); empty when the message holds it.
  const std::string& place() const { return place_; }

 private:
  std::string place_;
};

// A background activity as a scenario starts it.
struct ActivityLayout {
  uint8_t code = 0;
  uint8_t state = 1;
  uint8_t ext = 0;
  uint32_t ratePerSecond = 0;  // thousandths of a percent per second of the model's clock
  uint32_t progressPercent = 0;
};

struct DiskLayout {
  Disk disk;
  std::optional<ActivityLayout> activity;
  std::vector<RCT_Record> rct;       // kept with the disk's debug state, not in the storage model
  std::optional<SmartTables> smart;  // what the disk answers to SMART commands (scenario_disk.cpp)
};

// The disk keys read by scenario_disk.cpp: "smartAttributes" [{id, value; worst, raw, flags,
// threshold}] (at most 30; the disk's SMART sectors, which decide smartThresholdExceeded).
void readDiskPassThroughKey(const nlohmann::json& value, const std::string& at, DiskLayout& disk);
// Gives the adapter's disks what readDiskPassThroughKey read; a fault names its place under @at.
void buildDiskPassThrough(Adapter& adapter, const DiskLayout& disk, const std::string& at);

struct BlockLayout {
  uint16_t disk = 0;
  uint64_t start = 0, sectors = 0;
  uint32_t reserve = 0;
};

struct VdLayout {
  VdSpec vd;
  std::optional<ActivityLayout> activity;
  std::optional<uint8_t> cacheMode;
  std::optional<bool> autoRebuild;
};

// The storage of one adapter, in the order it is built.
struct StorageLayout {
  std::vector<Expander> expanders;
  std::vector<PortMultiplier> portMultipliers;
  std::vector<DiskLayout> disks;
  std::vector<VdLayout> virtualDisks;
  std::vector<BlockLayout> blocks;
  std::optional<uint8_t> extendedDiskListFailure;  // F3 09 answers this status
  RaidScenario raid;                               // "raid" (scenario_raid.h)
  std::vector<DgLayout> diskGroups;                // "diskGroups" (scenario_dg.h)
  uint16_t maxVds = 32;                            // the adapter's maxLogicalDrive, for the DGs' VDs
};

struct AdapterSpec {
  NodeKind kind = NodeKind::Character;
  AdapterDescription description;
  StorageLayout storage;
  std::map<uint16_t, EnclosureState> enclosures;  // the firmware state of enclosures, by ID
};

struct ScsiDeviceSpec {
  std::string vendor;
  std::string model;
  std::optional<unsigned> sgIndex;
};

struct Scenario {
  std::string name;
  std::vector<AdapterSpec> adapters;
  std::vector<ScsiDeviceSpec> scsiDevices;
  std::optional<HostLayout> host;  // none: the host shows no view of its disks (scenario_host.h)
  EventScenario events;            // start time and timeline (scenario_events.h)
};

// Throws ScenarioError on any fault, naming the text, line and column and the
// place ("my.json:4:9: adapters[1].info.portCount: 256 is above 255").
Scenario parseScenario(const std::string& json, const std::string& source = "scenario");
// Refuses a directory and a file above kMaxScenarioBytes before reading more of it.
Scenario loadScenario(const std::string& path);
inline constexpr size_t kMaxScenarioBytes = 16u << 20;
// A RAID adapter on the driver's character device and an ATAPI-style controller.
Scenario defaultScenario();
// The default scenario as JSON text, a starting point for one's own.
std::string defaultScenarioJson();

// Character adapters get /dev/qx1.. nodes in the testbed: the library's own
// mknod would not reach it. Throws ScenarioError when the four names run out.
void assignCharacterNodes(Scenario& scenario);
void populate(Machine& machine, const Scenario& scenario);
// Builds @layout into @storage; a fault throws ScenarioError naming its place under @at.
// (The RCT lists go to the adapter's firmware state; populate puts them there.)
void buildStorage(Storage& storage, const StorageLayout& layout, const std::string& at);
// adapters[N].enclosures (scenario_enclosure.cpp): each enclosure's state by its ID, which an
// expander or port multiplier of @storage must name; a fault throws ScenarioError under @at.
std::map<uint16_t, EnclosureState> readEnclosures(const nlohmann::json& adapter, const std::string& at,
                                                  const StorageLayout& storage);

}  // namespace qxsim::tools
