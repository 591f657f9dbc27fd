/*
 * Turns an adapter's "diskGroups" JSON into DgLayout values and later builds DGs, spares and VDs
 * from them. The work has two stages: readDgScenario checks form and ranges without touching
 * storage, and applyDgScenario packs the values into command records for createOrModifyDg and
 * createDgVd. The second stage copies names and disk lists into those records without length
 * checks, so it depends on the limits the first stage enforced. Within a group the DG must come
 * first, since its spares and VDs need the ID it was given.
 */
#include "scenario_dg.h"

#include <cstring>
#include <limits>
#include <map>
#include <set>

#include "qxsim/dg.h"
#include "scenario.h"
#include "scenario_fields.h"

namespace qxsim::tools {

namespace {
using Json = nlohmann::json;
using fields::diskList;
using fields::fail;
using fields::number;
using fields::onlyKeys;

// The 15 counts bytes, not characters: in UTF-8 a name spends two of them on an "é".
// applyDgScenario copies the name unchecked, so this is the limit it relies on.
std::string dgName(const Json& v, const std::string& at) {
  if (!v.is_string() || v.get<std::string>().size() > 15) fail(at, "a text of up to 15 bytes");
  return v.get<std::string>();
}

// The codes show the level in their hexadecimal digits, so raid10 is 0x10 (16), not 10. The lookup
// is case-sensitive: "RAID5" is refused.
uint8_t dgLevel(const Json& v, const std::string& at) {
  static const std::map<std::string, uint8_t> levels = {{"raid0", 0x00},  {"raid1", 0x01}, {"raid10", 0x10},
                                                        {"raid1e", 0x11}, {"raid5", 0x05}, {"raid6", 0x06},
                                                        {"raid50", 0x50}, {"raid60", 0x60}};
  if (v.is_string())
    if (auto l = levels.find(v.get<std::string>()); l != levels.end()) return l->second;
  // Reached by a value that is no text as well as by an unknown name; fail must not return, as no
  // value follows it.
  fail(at, "one of raid0, raid1, raid10, raid1e, raid5, raid6, raid50, raid60");
}

// Every key is optional and an absent one keeps the default of DgVdLayout, so {} is a valid VD.
DgVdLayout vdOf(const Json& v, const std::string& at) {
  onlyKeys(v, at, {"sectors", "slot", "name", "cacheMode"});
  DgVdLayout out;
  if (v.contains("sectors")) out.sectors = number<uint64_t>(v["sectors"], at + ".sectors");
  if (v.contains("slot")) {
    out.slot = number<uint8_t>(v["slot"], at + ".slot");
    // Checked only when the key is present: the default 255 stays as the mark for a free slot,
    // while a written 255 is refused.
    if (out.slot >= QX_DG_MAX_VD_SLOTS) fail(at + ".slot", "must be below 32");
  }
  if (v.contains("name")) out.name = dgName(v["name"], at + ".name");
  if (v.contains("cacheMode")) out.cacheMode = number<uint8_t>(v["cacheMode"], at + ".cacheMode");
  return out;
}

DgLayout groupOf(const Json& v, const std::string& at) {
  onlyKeys(v, at,
           {"level", "disks", "sectors", "stripeBlocks", "parityDisks", "name", "writeCache", "spares",
            "virtualDisks"});
  for (const char* key : {"level", "disks"})
    if (!v.contains(key)) fail(at + "." + key, "missing");
  DgLayout g;
  g.raidMode = dgLevel(v["level"], at + ".level");
  g.disks = diskList(v["disks"], at + ".disks");
  if (g.disks.empty() || g.disks.size() > QX_DG_MAX_PD) fail(at + ".disks", "1 to 128 disks");
  if (v.contains("sectors")) g.sectors = number<uint64_t>(v["sectors"], at + ".sectors");
  if (v.contains("stripeBlocks")) g.stripeBlocks = number<uint16_t>(v["stripeBlocks"], at + ".stripeBlocks");
  if (g.stripeBlocks == 0) fail(at + ".stripeBlocks", "must not be 0");
  if (v.contains("parityDisks")) g.parityDisks = number<uint8_t>(v["parityDisks"], at + ".parityDisks");
  // The default depends on the level and applies only when the key is absent. An explicit 0 stays
  // 0 and is left to createOrModifyDg to judge.
  if (g.raidMode == 0x06 && !v.contains("parityDisks")) g.parityDisks = 2;
  if (g.raidMode == 0x60 && !v.contains("parityDisks")) g.parityDisks = 4;
  if (v.contains("name")) g.name = dgName(v["name"], at + ".name");
  if (v.contains("writeCache")) {
    if (!v["writeCache"].is_boolean()) fail(at + ".writeCache", "must be true or false");
    g.writeCache = v["writeCache"].get<bool>();
  }
  if (v.contains("spares")) {
    g.spares = diskList(v["spares"], at + ".spares");
    if (g.spares.size() > QX_DG_MAX_SPARES) fail(at + ".spares", "8 spares at most");
  }
  if (v.contains("virtualDisks")) {
    const Json& list = v["virtualDisks"];
    if (!list.is_array()) fail(at + ".virtualDisks", "must be a list");
    if (list.size() > QX_DG_MAX_VD_SLOTS) fail(at + ".virtualDisks", "32 VDs at most");
    for (size_t i = 0; i < list.size(); ++i)
      g.virtualDisks.push_back(vdOf(list[i], at + ".virtualDisks[" + std::to_string(i) + "]"));
  }
  return g;
}

// Low half first: 0x100000005 becomes {5, 1}.
QX_U64 wire(uint64_t v) { return QX_U64{static_cast<QX_U32>(v), static_cast<QX_U32>(v >> 32)}; }
}  // namespace

std::vector<DgLayout> readDgScenario(const Json& adapter, const std::string& adapterAt) {
  std::vector<DgLayout> out;
  if (!adapter.contains("diskGroups")) return out;
  const std::string at = adapterAt + ".diskGroups";
  const Json& list = adapter["diskGroups"];
  if (!list.is_array()) fail(at, "must be a list");
  for (size_t i = 0; i < list.size(); ++i)
    out.push_back(groupOf(list[i], at + "[" + std::to_string(i) + "]"));
  return out;
}

// Groups are built one after another and nothing is rolled back: when the third is refused, the
// first two are already in storage.
void applyDgScenario(Storage& storage, const std::vector<DgLayout>& groups, uint16_t maxVds,
                     const std::string& adapterAt) {
  for (size_t i = 0; i < groups.size(); ++i) {
    const DgLayout& g = groups[i];
    const std::string at = adapterAt + ".diskGroups[" + std::to_string(i) + "]";
    // The first member supplies the block size for the DG and its VDs. The other members are not
    // looked up here. front() needs a non-empty list, which groupOf ensures.
    const std::optional<Disk> first = storage.disk(g.disks.front());
    if (!first) fail(at + ".disks", "disk " + std::to_string(g.disks.front()) + " is no disk of the adapter");
    // Blocks of the members' sector size: the sizes travel as the scenario gives them.
    CreateOrModify_DG_Param p;
    // Zeroing first leaves the tail of Name, the unused PDIDs and the fields not set below at 0.
    std::memset(&p, 0, sizeof p);
    p.DGID = 0xFFFF;
    std::memcpy(p.Name, g.name.data(), g.name.size());
    p.RaidMode = g.raidMode;
    p.NumParityDisk = g.parityDisks;
    p.StripeBlockSize = g.stripeBlocks;
    p.Size = wire(g.sectors);
    p.BlockSize = first->sectorSize;
    p.PDCount = static_cast<QX_U8>(g.disks.size());
    // Two bytes per disk ID. groupOf allows at most 128 disks, which also lets PDCount fit its
    // byte.
    std::memcpy(p.PDIDs, g.disks.data(), 2 * g.disks.size());
    const uint8_t status = createOrModifyDg(storage, p, false);
    // An adjusted size counts as success: the DG exists and the steps below go on with it.
    if (status != 0 && status != kStatusSizeAdjusted)
      fail(at, "the firmware refuses the DG with status " + std::to_string(status));
    // 0xFFFF went in as the ID; what stands in the record after the call is the DG's own ID.
    const uint16_t id = p.DGID;
    // A group with write cache needs no further call. Otherwise a record that is zero apart from
    // ID and name is applied; the name is carried over because setDgConfig receives a whole
    // record.
    if (!g.writeCache) {
      DG_CONFIG c;
      std::memset(&c, 0, sizeof c);
      c.DGID = id;
      std::memcpy(c.Name, p.Name, sizeof c.Name);
      setDgConfig(storage, id, c);
    }
    for (size_t k = 0; k < g.spares.size(); ++k) try {
        storage.setDiskRole(g.spares[k], DiskRole::DgSpare, id);
      } catch (const std::invalid_argument& e) {
        fail(at + ".spares[" + std::to_string(k) + "]", e.what());
      }
    // VDs are created in list order, so one without a slot or size gets its share of what the
    // earlier ones left.
    for (size_t k = 0; k < g.virtualDisks.size(); ++k) {
      const DgVdLayout& v = g.virtualDisks[k];
      CreateOrModify_VD_Param q;
      std::memset(&q, 0, sizeof q);
      q.VDID = 0xFFFF;
      q.DGID = id;
      std::memcpy(q.Name, v.name.data(), v.name.size());
      q.DGSlotNum = v.slot;
      q.Size = wire(v.sectors);
      q.CachePolicy = v.cacheMode;
      q.BlockSize = first->sectorSize;
      const uint8_t s = createDgVd(storage, q, maxVds);
      if (s != 0 && s != kStatusSizeAdjusted)
        fail(at + ".virtualDisks[" + std::to_string(k) + "]",
             "the firmware refuses the VD with status " + std::to_string(s));
    }
  }
}

}  // namespace qxsim::tools
