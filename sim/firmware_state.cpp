/*
 * Holds the changeable state of one emulated adapter's firmware and fills in its starting values.
 * Disk contents are kept per sector and exist only once written. The constructor sets fixed
 * defaults and then calls follow(), which fits the per-port, flash and AES state to an adapter
 * description.
 */
#include "qxsim/firmware_state.h"

#include <cstring>

namespace qxsim {

// Indexing the map creates a missing sector, so the first write to an LBA allocates it and later
// ones overwrite it.
void SectorStore::write(uint64_t lba, const uint8_t* data, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i)
    std::memcpy(sectors_[lba + i].data(), data + size_t{i} * kSectorSize, kSectorSize);
}

void SectorStore::read(uint64_t lba, uint8_t* out, uint32_t count) const {
  for (uint32_t i = 0; i < count; ++i) {
    uint8_t* to = out + size_t{i} * kSectorSize;
    // A lookup with find() leaves the map unchanged, so reading unwritten sectors costs no memory.
    auto s = sectors_.find(lba + i);
    if (s == sectors_.end())
      std::memset(to, 0, kSectorSize);
    else
      std::memcpy(to, s->second.data(), kSectorSize);
  }
}

std::vector<uint8_t> SectorStore::read(uint64_t lba, uint32_t count) const {
  std::vector<uint8_t> out(size_t{count} * kSectorSize);
  read(lba, out.data(), count);
  return out;
}

namespace {
BBU_Info freshBattery() {
  BBU_Info b{};
  b.status = 1;      // ready: hosts keep write-back caching only while the status is non-zero
  b.voltage = 4050;  // mV
  b.supportMaxCapacity = 1300;
  b.supportMinCapacity = 600;
  b.maxCapacity = 1200;  // mAh
  b.curCapacity = 1080;
  b.time_to_empty = 72;  // hours of cache hold-up
  b.time_to_full = 20;   // minutes
  b.recharge_cycle = 3;
  b.featureSupport = 0x1;
  b.temperature = 31;
  b.volt_lowerbound = 3600;
  b.volt_upperbound = 4300;
  b.temp_lowerbound = 0;
  b.temp_upperbound = 55;
  b.percentage = 90;
  b.percent_to_charge = 80;
  return b;
}

PhyState freshPhy(const AdapterDescription& d, size_t port) {
  PhyState p;
  // The PHY's address is the adapter's WWN with the port in the last byte, as Adapter_Info lists it.
  std::copy(d.wwn.begin(), d.wwn.end(), p.sasAddress.begin());
  // The sum is cut to one byte with no carry into byte 6: a last byte of 0xFE with port 3 becomes
  // 0x01.
  p.sasAddress[7] = static_cast<uint8_t>(p.sasAddress[7] + port);
  p.appliedSasAddress = p.sasAddress;
  p.tuning.Gen_Speed = kRate6G;
  p.appliedTuning = p.tuning;
  return p;
}
}  // namespace

FirmwareState::FirmwareState(const AdapterDescription& d) : battery(freshBattery()), flash(d) {
  config.AlarmOn = d.alarmSupport ? 1 : 0;
  config.AutoRebuildOn = 1;
  config.BGARate = 30;
  config.PollSMARTStatus = 1;
  config.MediaPatrolRate = 10;
  config.SyncRate = 30;
  config.InitRate = 30;
  config.RebuildRate = 50;
  config.MigrationRate = 30;
  config.CopybackRate = 30;
  config.sgpio_enable = 1;
  const QX_U8 vendor[4] = {'Q', 'X', 'V', 'R'};
  std::memcpy(oemData.vendor_id, vendor, sizeof vendor);
  std::memcpy(oemInfo.vendor_id, vendor, sizeof vendor);
  oemInfo.support_bit = 0x1;
  oemInfo.link_type = 1;
  follow(d);
}

// PHYs that already exist keep their state; growing from 4 to 8 ports builds only ports 4 to 7,
// and the resize then only ever trims.
void FirmwareState::follow(const AdapterDescription& d) {
  while (phys.size() < d.portCount) phys.push_back(freshPhy(d, phys.size()));
  phys.resize(d.portCount);
  flash.follow(d);
  aes.follow(d);
}

}  // namespace qxsim
