#include "qxsim/storage.h"

namespace qxsim {

namespace {
void build(Storage& storage) {
  constexpr uint64_t k4TB = 7814037168ull;   // 512-byte sectors
  constexpr uint64_t k2TB4K = 488378646ull;  // 4096-byte sectors
  // Disks 0-3 on the adapter's PHYs 0-3; PHYs 4-7 are one wide link to an
  // expander (its PHYs 8-11) that holds disks 64-67 on its PHYs 0-3, 4-7 on 4-7
  // and its enclosure's SES device (disk 72) on its virtual PHY 12.
  auto address = [](uint32_t low) {
    return std::array<uint8_t, 8>{0x50,
                                  0x00,
                                  0xC5,
                                  0x00,
                                  static_cast<uint8_t>(low >> 24),
                                  static_cast<uint8_t>(low >> 16),
                                  static_cast<uint8_t>(low >> 8),
                                  static_cast<uint8_t>(low)};
  };
  Expander e;
  e.id = 0x20;
  e.link.parentPhys = {4, 5, 6, 7};
  e.link.ownPhys = {8, 9, 10, 11};
  e.link.sasAddress = {0x50, 0x01, 0xE2, 0xC0, 0x00, 0x00, 0x00, 0x20};
  e.link.enclosureId = 0x30;
  e.phyCount = 13;  // PHY 12 is the virtual one of its enclosure services device
  storage.addExpander(e);
  for (uint16_t n = 0; n < 8; ++n) {
    Disk d;
    d.id = n;
    d.link.parentPhys = {static_cast<uint8_t>(n)};
    if (n >= 4) {
      // A SATA disk behind the expander has the SAS address the expander gives it.
      d.connectionType = QX_CONN_EXPANDER;
      d.link.parentId = e.id;
      d.link.sasAddress = e.link.sasAddress;
      d.link.sasAddress[7] = static_cast<uint8_t>(d.link.sasAddress[7] + n);
      d.link.enclosureId = 0x30;
      d.elementIndex = static_cast<uint8_t>(n);
    }
    d.sectors = n < 6 ? k4TB : k2TB4K;
    d.sectorSize = n < 6 ? 512 : 4096;
    d.model = n < 6 ? "QXD-4000" : "QXD-2000N";
    d.serial = "QXS" + std::to_string(480100 + n);
    d.wwn = address(0x00480100u + 0x10u * n);
    if (n == 7) {
      d.ssdType = 1;
      d.model = "QXS-2000";
    }
    storage.addDisk(d);
  }
  for (uint16_t slot = 0; slot < 4; ++slot) {
    Disk d;
    d.id = static_cast<uint16_t>(0x40 + slot);
    d.devType = kDevSasDisk;
    d.connectionType = QX_CONN_EXPANDER;
    d.link.parentId = e.id;
    d.link.parentPhys = {static_cast<uint8_t>(slot)};
    d.link.enclosureId = 0x30;
    d.elementIndex = static_cast<uint8_t>(slot);
    d.sectors = k4TB;
    d.serial = "QXS" + std::to_string(490100 + slot);
    d.wwn = address(0x00490100u + 0x10u * slot);
    d.link.sasAddress = address(0x00490101u + 0x10u * slot);  // port A: the WWN's next address
    storage.addDisk(d);
  }

  // The enclosure's own SES device, which the disk lists leave out.
  Disk ses;
  ses.id = 0x48;
  ses.devType = kDevSasDisk;
  ses.deviceType = QX_DEVICETYPE_SES;
  ses.connectionType = QX_CONN_EXPANDER;
  ses.link.parentId = e.id;
  ses.link.parentPhys = {12};
  ses.link.enclosureId = 0x30;
  ses.link.sasAddress = {0x50, 0x01, 0xE2, 0xC0, 0x00, 0x00, 0x30, 0x3E};
  ses.model = "QX-JBOD-SES";
  ses.serial = "QXSES0030";
  ses.wwn = address(0x00490300u);
  storage.addDisk(ses);

  VdSpec data;
  data.raidMode = 0x05;
  data.disks = {0, 1, 2, 3};
  data.memberSectors = 2000000000ull;
  data.reserve = 2048;
  data.name = "data";
  data.dgId = 0;
  storage.createVd(data);

  VdSpec mirror;
  mirror.raidMode = 0x01;
  mirror.disks = {0x40, 0x41};
  mirror.memberSectors = 1000000000ull;
  mirror.name = "mirror";
  mirror.status = kVdRebuilding;
  const uint16_t m = storage.createVd(mirror);
  storage.startVdActivity(m, 2, 200);  // 0.2 % a second: a rebuild that visibly moves

  storage.setDiskRole(5, DiskRole::GlobalSpare);
  // The 4096-byte disks stand by as spares, so the free disks share one sector size.
  storage.setDiskRole(6, DiskRole::GlobalSpare);
  storage.setDiskRole(7, DiskRole::GlobalSpare);
  storage.addBlock(4, 0, 409600000ull);
}
}  // namespace

void addExampleStorage(Storage& storage) {
  storage.batch([&] { build(storage); });
}

}  // namespace qxsim
