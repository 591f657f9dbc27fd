// The scenario's "host" key: the host operating system around the adapters
// (its own disks, the root file system, md/dm-crypt/LVM chains, faults), as
// qxsim::deriveHost takes it. Without the key the host shows no view of its
// disks at all (no mount table): the library then cannot tell which disks
// hold the running system.
//
//   "host": {
//     "root": {"on": "vd:1", "partition": 1},      or "pd:5", "host:sda", "host:md0", "host:vg0-root"
//     "disks": [{"name": "sda", "serial": "QXHOST0001", "partitions": 2}],   sdX, hdX, nvmeXnY; serial
//                                                   QXHOST<name>, one partition when left out
//     "passThrough": ["pd:6"],                      adapter disks the host sees (named ones are added)
//     "md": [{"name": "md0", "members": ["host:sda", {"on": "vd:1", "partition": 2}]}],
//     "crypt": [{"name": "luks-x", "on": {"on": "host:sda", "partition": 3}}],
//     "volumeGroups": [{"name": "vg0", "pvs": ["host:sda"], "lvs": [{"name": "root", "on": ["host:sda"]}]}],
//     "mountTable": {"fsType": "ext4", "rootfs": true, "devRoot": true, "lines": ["..."], "longLine": 2000}
//                   or false (no mount table),
//     "lvm": "works" | "fails" | "missing",
//     "faults": [{"on": "vd:1", "inquiryErrno": 5 or "EIO", "page": 129, "pageLength": 3, "serial": "  "}]
//   }
//
// A device is "vd:N" or "pd:N" (adapter 0; "vd:A:N" names adapter A),
// "host:NAME" (a host disk, an md array or a device-mapper name), or an
// object {"on": DEVICE, "partition": N}. md arrays come first, then dm-crypt
// devices, then volume groups, so each may stand on the ones before it.
#pragma once

#include <nlohmann/json.hpp>

#include "scenario.h"

namespace qxsim::tools {

// Reads root["host"] into scenario.host; throws ScenarioError naming the place.
void readHost(const nlohmann::json& root, Scenario& scenario);

}  // namespace qxsim::tools
