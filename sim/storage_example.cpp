#include "qxsim/storage.h"

namespace qxsim {

void addExampleStorage(Storage& storage) {
  constexpr uint64_t k4TB = 7814037168ull;   // 512-byte sectors
  constexpr uint64_t k2TB4K = 488378646ull;  // 4096-byte sectors
  for (uint16_t port = 0; port < 8; ++port) {
    Disk d;
    d.id = port;
    d.link.parentPhys = {static_cast<uint8_t>(port)};
    d.sectors = port < 6 ? k4TB : k2TB4K;
    d.sectorSize = port < 6 ? 512 : 4096;
    d.model = port < 6 ? "QXD-4000" : "QXD-2000N";
    d.serial = "QXS" + std::to_string(480100 + port);
    if (port == 7) {
      d.ssdType = 1;
      d.model = "QXS-2000";
    }
    storage.addDisk(d);
  }
  Expander e;
  e.id = 0x20;
  e.link.parentPhys = {4, 5, 6, 7};
  e.link.enclosureId = 0x30;
  storage.addExpander(e);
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
    storage.addDisk(d);
  }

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
  storage.addBlock(4, 0, 409600000ull);
}

}  // namespace qxsim
