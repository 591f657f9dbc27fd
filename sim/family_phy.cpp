// D2: the PHYs of the adapter's ports, one per port (portCount).
//
// What a PHY links to follows from the storage topology: an expander, an end
// device (a disk or a port multiplier) or nothing, whose link is down.
//
// Rates are 1 (1.5 Gbit/s) to 4 (12 Gbit/s). A test (D2 01) runs at the rate
// of byte 3 and leaves the link at it. D2 04 stores a configuration of the
// type in byte 3 (0 tuning, 1 SAS address) and D2 05 reads it back; D2 03
// puts the stored configuration into effect, and D2 02 reports what is in
// effect.
#include <qxapi/driver.h>

#include <algorithm>
#include <cstring>

#include "qxsim/adapter.h"
#include "qxsim/families.h"

namespace qxsim {

namespace {
bool validRate(uint8_t rate) { return rate >= kRate1_5G && rate <= kRate12G; }

// Qx_Phy_Status.device_type of what hangs on adapter PHY @phy.
enum Attached : uint32_t { kNothing = 0, kEndDevice = 1, kExpanderDevice = 2 };

Attached attachedTo(const Adapter& adapter, uint8_t phy) {
  auto on = [phy](const Attachment& link) {
    return link.parentId == kNoParent &&
           std::find(link.parentPhys.begin(), link.parentPhys.end(), phy) != link.parentPhys.end();
  };
  // One view of the model, read in place: no copy of every disk per PHY command.
  const Storage::View v = adapter.storage().view();
  for (uint16_t id : v.expanderIds())
    if (on(v.expander(id)->link)) return kExpanderDevice;
  for (uint16_t id : v.portMultiplierIds())
    if (on(v.portMultiplier(id)->link)) return kEndDevice;
  for (uint16_t id : v.diskIds())
    if (on(v.disk(id)->link)) return kEndDevice;
  return kNothing;
}

uint8_t phyOf(Adapter& adapter, const Command& c, PhyState*& phy) {
  auto& phys = adapter.firmware().phys;
  if (c.cdb[2] >= phys.size()) return kStatusNoSuchEntry;
  phy = &phys[c.cdb[2]];
  return kStatusSuccess;
}

uint8_t test(Adapter& adapter, Command& c) {
  PhyState* phy = nullptr;
  if (uint8_t s = phyOf(adapter, c, phy)) return s;
  if (!validRate(c.cdb[3])) return kStatusInvalidField;
  phy->lastTestRate = c.cdb[3];
  ++phy->tests;
  if (attachedTo(adapter, c.cdb[2]) != kNothing) phy->linkRate = c.cdb[3];
  return kStatusSuccess;
}

uint8_t status(Adapter& adapter, Command& c) {
  PhyState* phy = nullptr;
  if (uint8_t s = phyOf(adapter, c, phy)) return s;
  if (c.length < sizeof(Qx_Phy_Status)) return kStatusInvalidRequest;
  Qx_Phy_Status out{};
  out.phy_id = c.cdb[2];
  out.subtractive = phy->subtractive;
  std::memcpy(out.sas_address, phy->appliedSasAddress.data(), sizeof out.sas_address);
  out.device_type = attachedTo(adapter, c.cdb[2]);
  out.link_rate = out.device_type != kNothing ? phy->linkRate : 0;
  std::memcpy(c.data, &out, sizeof out);
  return kStatusSuccess;
}

uint8_t apply(Adapter& adapter, Command& c) {
  PhyState* phy = nullptr;
  if (uint8_t s = phyOf(adapter, c, phy)) return s;
  phy->appliedTuning = phy->tuning;
  phy->appliedSasAddress = phy->sasAddress;
  if (attachedTo(adapter, c.cdb[2]) != kNothing && validRate(phy->tuning.Gen_Speed))
    phy->linkRate = phy->tuning.Gen_Speed;
  ++phy->applied;
  return kStatusSuccess;
}

uint8_t setConfig(Adapter& adapter, Command& c) {
  PhyState* phy = nullptr;
  if (uint8_t s = phyOf(adapter, c, phy)) return s;
  if (c.length < sizeof(PHY_CONFIG)) return kStatusInvalidRequest;
  switch (c.cdb[3]) {
    case QX_PHY_CONFIG_TUNING: {
      QX_PHY_TUNING_CONFIG tuning;
      std::memcpy(&tuning, c.data, sizeof tuning);
      // Speed 0 leaves the rate to negotiation.
      if (tuning.Gen_Speed != 0 && !validRate(tuning.Gen_Speed)) return kStatusInvalidField;
      phy->tuning = tuning;
      return kStatusSuccess;
    }
    case QX_PHY_CONFIG_SAS_ADDR:
      std::memcpy(phy->sasAddress.data(), c.data, phy->sasAddress.size());
      return kStatusSuccess;
    default:
      return kStatusInvalidField;
  }
}

uint8_t getConfig(Adapter& adapter, Command& c) {
  PhyState* phy = nullptr;
  if (uint8_t s = phyOf(adapter, c, phy)) return s;
  if (c.length < sizeof(PHY_CONFIG)) return kStatusInvalidRequest;
  switch (c.cdb[3]) {
    case QX_PHY_CONFIG_TUNING:
      std::memcpy(c.data, &phy->tuning, sizeof phy->tuning);
      return kStatusSuccess;
    case QX_PHY_CONFIG_SAS_ADDR:
      std::memcpy(c.data, phy->sasAddress.data(), phy->sasAddress.size());
      return kStatusSuccess;
    default:
      return kStatusInvalidField;
  }
}
}  // namespace

void registerPhyFamily(Adapter& adapter) {
  adapter.registerCommand(QX_CDB_PHY, 0x01, test);
  adapter.registerCommand(QX_CDB_PHY, 0x02, status);
  adapter.registerCommand(QX_CDB_PHY, 0x03, apply);
  adapter.registerCommand(QX_CDB_PHY, 0x04, setConfig);
  adapter.registerCommand(QX_CDB_PHY, 0x05, getConfig);
}

}  // namespace qxsim
