/*
 * Handles an adapter's "raid" object in two phases. readRaidScenario checks the JSON and fills a
 * RaidScenario without needing a storage; applyRaidScenario runs once the storage is built, checks
 * the disk numbers against it, hands over the settings and then fails the listed disks. Faults
 * that depend on the actual disks therefore show up only in the second phase, with places built
 * the same way as in the first.
 */
#include "scenario_raid.h"

#include <limits>
#include <map>
#include <set>

#include "qxsim/raid_engine.h"
#include "scenario.h"
#include "scenario_fields.h"

namespace qxsim::tools {

namespace {
using Json = nlohmann::json;
using fields::diskList;
using fields::fail;
using fields::number;
using fields::onlyKeys;

using fields::objectAt;

// Maps the level's name to the mode byte kept in raidMode, so "raid10" gives 0x10. Names match
// exactly, case included; an unknown name and a value that is no text end in the same refusal.
uint8_t level(const Json& v, const std::string& at) {
  static const std::map<std::string, uint8_t> levels = {
      {"raid0", 0x00}, {"raid1", 0x01},  {"raid10", 0x10}, {"raid1e", 0x11},  {"raid5", 0x05},
      {"raid6", 0x06}, {"raid50", 0x50}, {"raid60", 0x60}, {"tandrel", 0x0A}, {"tandrelSafe", 0x0B}};
  if (v.is_string())
    if (auto l = levels.find(v.get<std::string>()); l != levels.end()) return l->second;
  fail(at, "one of raid0, raid1, raid10, raid1e, raid5, raid6, raid50, raid60, tandrel, tandrelSafe");
}

ForeignVd foreignVd(const Json& v, const std::string& at) {
  objectAt(v, at);
  onlyKeys(v, at, {"id", "level", "disks", "memberSectors", "stripeBlocks", "parityDisks", "name"});
  // These three have no default and are read with operator[] below, so they must be known to exist
  // first. The other keys keep the defaults of ForeignVd.
  for (const char* key : {"id", "level", "disks"})
    if (!v.contains(key)) fail(at + "." + key, "missing");
  ForeignVd f;
  f.id = number<uint16_t>(v["id"], at + ".id");
  f.raidMode = level(v["level"], at + ".level");
  f.disks = diskList(v["disks"], at + ".disks");
  if (v.contains("memberSectors"))
    f.memberSectors = number<uint64_t>(v["memberSectors"], at + ".memberSectors");
  if (v.contains("stripeBlocks")) f.stripeBlocks = number<uint16_t>(v["stripeBlocks"], at + ".stripeBlocks");
  // Stands outside the test for the key, so the value is checked whether it was written or is the
  // default.
  if (f.stripeBlocks == 0) fail(at + ".stripeBlocks", "must not be 0");
  if (v.contains("parityDisks")) f.parityDisks = number<uint8_t>(v["parityDisks"], at + ".parityDisks");
  if (v.contains("name")) {
    if (!v["name"].is_string() || v["name"].get<std::string>().size() > 15)
      fail(at + ".name", "a text of up to 15 bytes");
    f.name = v["name"].get<std::string>();
  }
  return f;
}
}  // namespace

RaidScenario readRaidScenario(const Json& adapter, const std::string& adapterAt) {
  RaidScenario out;
  if (!adapter.contains("raid")) return out;
  const std::string at = adapterAt + ".raid";
  const Json& raid = objectAt(adapter["raid"], at);
  onlyKeys(raid, at, {"rates", "foreignVirtualDisks", "failedMembers"});
  if (raid.contains("rates")) {
    const std::string rat = at + ".rates";
    const Json& rates = objectAt(raid["rates"], rat);
    RaidRates& r = out.settings.rates;
    // The pointers lead into out.settings.rates, so a number read below lands directly in the
    // result, and rates not written keep their defaults. A new rate needs an entry here to be
    // accepted.
    const std::map<std::string, uint32_t*> fields = {{"fastInit", &r.fastInit},
                                                     {"foregroundInit", &r.foregroundInit},
                                                     {"backgroundInit", &r.backgroundInit},
                                                     {"check", &r.check},
                                                     {"fix", &r.fix},
                                                     {"rebuild", &r.rebuild},
                                                     {"migration", &r.migration}};
    for (const auto& [key, value] : rates.items()) {
      auto f = fields.find(key);
      // This lookup doubles as the check for unknown keys, which is why onlyKeys is not called for
      // the rates.
      if (f == fields.end()) fail(rat + "." + key, "unknown key");
      *f->second = number<uint32_t>(value, rat + "." + key);
    }
  }
  if (raid.contains("foreignVirtualDisks")) {
    const Json& list = raid["foreignVirtualDisks"];
    if (!list.is_array()) fail(at + ".foreignVirtualDisks", "must be a list");
    std::set<uint16_t> ids;
    for (size_t i = 0; i < list.size(); ++i) {
      const std::string fat = at + ".foreignVirtualDisks[" + std::to_string(i) + "]";
      out.settings.foreign.push_back(foreignVd(list[i], fat));
      // IDs must be unique within the list, and the later entry is blamed: with ids 0, 1, 0 the
      // place is foreignVirtualDisks[2].id.
      if (!ids.insert(out.settings.foreign.back().id).second) fail(fat + ".id", "another foreign VD has it");
    }
  }
  if (raid.contains("failedMembers"))
    out.failedMembers = diskList(raid["failedMembers"], at + ".failedMembers");
  return out;
}

void applyRaidScenario(Storage& storage, const RaidScenario& raid, const std::string& adapterAt) {
  const std::string at = adapterAt + ".raid";
  // The disks of all foreign VDs are checked before the storage is changed, so a wrong one throws
  // with the storage untouched.
  for (size_t i = 0; i < raid.settings.foreign.size(); ++i)
    for (uint16_t hd : raid.settings.foreign[i].disks) {
      const std::optional<Disk> d = storage.disk(hd);
      if (!d || d->role != DiskRole::Foreign)
        fail(at + ".foreignVirtualDisks[" + std::to_string(i) + "].disks",
             "disk " + std::to_string(hd) + " is no foreign disk of the adapter");
    }
  // Set before the first disk fails, so that the failures happen under the scenario's rates.
  storage.setRaidSettings(raid.settings);
  for (size_t i = 0; i < raid.failedMembers.size(); ++i) {
    // Disks are checked and failed one at a time in list order: with [2, 9] and no disk 9, disk 2
    // has already failed when the error is thrown.
    if (!storage.disk(raid.failedMembers[i]))
      fail(at + ".failedMembers[" + std::to_string(i) + "]", "no such disk");
    failDisk(storage, raid.failedMembers[i]);
  }
}

}  // namespace qxsim::tools
