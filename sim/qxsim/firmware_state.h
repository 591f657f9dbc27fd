// The state behind the adapter, BBU, PHY and debug commands of one emulated
// adapter. It lives in the Adapter, guarded by the adapter's state lock:
// handlers reach it with Adapter::firmware() (they run under the lock), tests
// with Adapter::withFirmware(). The debug state of a disk the storage model
// lacks is never reached.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include <qxapi/adapter.h>
#include <qxapi/bbu.h>
#include <qxapi/dbg.h>
#include <qxapi/phy.h>

#include "qxsim/aes_state.h"
#include "qxsim/ata_disk.h"
#include "qxsim/description.h"
#include "qxsim/enclosure.h"
#include "qxsim/flash_state.h"
#include "qxsim/tandrel.h"

namespace qxsim {

inline constexpr uint32_t kSectorSize = QX_DBG_SECTOR_SIZE;

// 512-byte sectors of one disk. Sectors never written read as zeros.
class SectorStore {
 public:
  void write(uint64_t lba, const uint8_t* data, uint32_t count);
  void read(uint64_t lba, uint8_t* out, uint32_t count) const;
  std::vector<uint8_t> read(uint64_t lba, uint32_t count) const;
  size_t writtenSectors() const { return sectors_.size(); }
  void clear() { sectors_.clear(); }

 private:
  std::map<uint64_t, std::array<uint8_t, kSectorSize>> sectors_;
};

// PHY link rates, as the PHY commands carry them.
enum PhyRate : uint8_t { kRate1_5G = 1, kRate3G = 2, kRate6G = 3, kRate12G = 4 };

// What a PHY links to is the storage topology's (family_phy.cpp).
struct PhyState {
  uint32_t subtractive = 0;
  uint32_t linkRate = kRate6G;  // while something is attached
  uint8_t lastTestRate = 0;
  uint32_t tests = 0;
  // What D2 04 wrote (and D2 05 reads) ...
  QX_PHY_TUNING_CONFIG tuning{};
  std::array<uint8_t, 8> sasAddress{};
  // ... and what D2 03 put into effect (D2 02 reports it).
  QX_PHY_TUNING_CONFIG appliedTuning{};
  std::array<uint8_t, 8> appliedSasAddress{};
  uint32_t applied = 0;
};

// Debug state of one disk.
struct DiskDebug {
  SectorStore sectors;
  std::vector<RCT_Record> rct;                                           // the bad-block (RCT) list
  std::array<DBG_Error_Injection, QX_DBG_INJECTION_TABLE> injections{};  // Count 0: free entry
};

struct FirmwareState {
  explicit FirmwareState(const AdapterDescription& d);
  // Keeps the state in step with a changed description (the PHYs follow portCount).
  void follow(const AdapterDescription& d);

  // Configuration; SerialNo and ModelNumber are not kept here: the firmware
  // reports its own.
  Adapter_Config_V2 config{};
  bool alarmSounding = false;
  uint32_t mutes = 0;
  // Register file by (type, address): the record last written there.
  std::map<std::pair<uint8_t, uint32_t>, Adapter_Register_Value> registers;
  Adapter_OEM_Data oemData{};
  Adapter_OEM_Info oemInfo{};
  BBU_Info battery{};
  std::vector<PhyState> phys;
  std::map<uint16_t, DiskDebug> disks;  // by disk ID; a VD's sectors lie on its members
  FlashState flash;
  std::map<uint16_t, EnclosureState> enclosures;  // by enclosure ID; created on first use
  TandrelState tandrel;                           // SSD segments, VD-disk links, entry tables
  std::map<uint16_t, AtaDisk> ata;                // by disk ID: what the disks answer when passed through to
  AesState aes;                                   // ports and key entries (sim/aes.cpp)
};

}  // namespace qxsim
