// F1: VD queries and settings, answered from the adapter's storage model.
#include <qxapi/driver.h>
#include <qxapi/vd.h>

#include <cstring>

#include "qxsim/families.h"
#include "qxsim/storage_commands.h"

namespace qxsim {

namespace {
uint8_t ldInfo(Adapter& a, Command& c) {
  const Storage::View v = a.storage().view();
  return answerRecords<LD_Info>(a, c, v.vdIds(), [&](uint16_t id) { return v.ldInfo(id); });
}

// F1 03: one VD, no request header.
uint8_t targetLdInfo(Adapter& a, Command& c) {
  if (c.length < sizeof(LD_Info)) return kStatusInvalidRequest;
  const Storage::View v = a.storage().view();
  if (!v.vd(cdbId(c))) return kStatusNoSuchEntry;
  const LD_Info r = v.ldInfo(cdbId(c));
  std::memcpy(c.data, &r, sizeof r);
  return kStatusSuccess;
}

uint8_t ldStatus(Adapter& a, Command& c) {
  const Storage::View v = a.storage().view();
  return answerRecords<LD_STATUS>(a, c, v.vdIds(), [&](uint16_t id) { return v.ldStatus(id); });
}

uint8_t ldConfig(Adapter& a, Command& c) {
  const Storage::View v = a.storage().view();
  return answerRecords<LD_Config>(a, c, v.vdIds(), [&](uint16_t id) { return v.ldConfig(id); });
}

uint8_t setLdConfig(Adapter& a, Command& c) {
  if (c.length < sizeof(LD_Config)) return kStatusInvalidRequest;
  LD_Config config;
  std::memcpy(&config, c.data, sizeof config);
  return a.storage().applyLdConfig(cdbId(c), config) ? kStatusSuccess : kStatusNoSuchEntry;
}

// F1 30: no Tandrel VD keeps an SSD range in this model; the entry comes back empty.
uint8_t crossInfo(Adapter&, Command& c) {
  if (c.length < sizeof(Cross_VD_Info)) return kStatusInvalidRequest;
  Cross_VD_Info in;
  std::memcpy(&in, c.data, sizeof in);
  Cross_VD_Info out{};
  out.ID = in.ID;
  std::memcpy(c.data, &out, sizeof out);
  return kStatusSuccess;
}
}  // namespace

void registerVdFamily(Adapter& adapter) {
  adapter.registerCommand(QX_CDB_LOGICAL, 0x02, ldInfo);
  adapter.registerCommand(QX_CDB_LOGICAL, 0x03, targetLdInfo);
  adapter.registerCommand(QX_CDB_LOGICAL, 0x05, ldStatus);
  adapter.registerCommand(QX_CDB_LOGICAL, 0x06, ldConfig);
  adapter.registerCommand(QX_CDB_LOGICAL, 0x07, setLdConfig);
  adapter.registerCommand(QX_CDB_LOGICAL, 0x30, crossInfo);
}

}  // namespace qxsim
