// The enclosures behind one emulated adapter and the SES-2 pages of each.
//
// An enclosure is the SES device of an expander (or port multiplier) whose
// link names an enclosure ID; its device slots are the disks that name the same enclosure
// ID, each at its ElementIdx under its SesDeviceType. So the disk list and
// the pages always agree: a slot reads OK with a disk and "not installed"
// without, and a slot's IDENT is the disk's locate LED. What the storage
// model does not hold (sensors, supplies, requested faults, IDENT of empty
// slots, the generation code) is the enclosure's own state, kept in the
// firmware state under the enclosure ID. Pages are built on each read from
// that one state; control pages change it.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <qxapi/enc.h>

namespace qxsim {

class Adapter;

// SES element type codes.
enum SesType : uint8_t {
  kSesDeviceSlot = 0x01,
  kSesPowerSupply = 0x02,
  kSesCooling = 0x03,
  kSesTemperature = 0x04,
  kSesDoorLock = 0x05,
  kSesAlarm = 0x06,
  kSesController = 0x07,  // enclosure services controller electronics
  kSesDisplay = 0x0C,
  kSesVoltage = 0x12,
  kSesArraySlot = 0x17,
};

// SES element status codes.
inline constexpr uint8_t kSesUnsupported = 0, kSesOk = 1, kSesCritical = 2, kSesNotInstalled = 5;

// Firmware statuses of the enclosure commands; the host reads 164 and 240 itself.
inline constexpr uint8_t kStatusNoSuchEnclosure = 7;
inline constexpr uint8_t kStatusAllocationTooShort = 164;
inline constexpr uint8_t kStatusPageNotOffered = 240;
// A control page whose generation code is not the enclosure's current one.
inline constexpr uint8_t kStatusStaleGeneration = 0x29;

struct TemperatureSensor {
  int celsius = 30;
  // Thresholds in degrees C: high critical, high warning, low warning, low critical.
  std::array<int, 4> limits{60, 50, 5, 0};
};

struct VoltageSensor {
  uint16_t centivolts = 1200;  // in 10 mV
  // Thresholds as the threshold page carries them for a voltage sensor (percent / 2 of nominal).
  std::array<uint8_t, 4> limits{20, 10, 10, 20};
};

struct PowerSupply {
  bool overVoltage = false, underVoltage = false, overCurrent = false, tempWarn = false;
  bool hotSwap = true;
  uint8_t status = kSesOk;
};

struct Fan {
  uint16_t rpm = 5280;
  uint8_t speedCode = 3;
  uint8_t status = kSesOk;
};

// Ways a page can be built wrong, for hosts that must survive it.
enum class Malformed : uint8_t {
  None,
  PageLengthPastData,    // the page length field claims more bytes than the page holds
  TypeCountPastHeaders,  // the primary descriptor counts more type headers than follow
  ElementsPastPage,      // a type header claims more elements than the status page holds
};

// One enclosure's own state; absent entries take these defaults.
struct EnclosureState {
  std::array<uint8_t, 8> logicalId{0x50, 0x01, 0xE2, 0xC0, 0x00, 0x00, 0x00, 0x00};  // [7] = enclosure ID
  std::string vendor = "VORLINX", product = "QX-JBOD-SES", revision = "0100";
  uint8_t status = 0;       // Enclosure_Info.Status
  uint8_t slots = 0;        // 0: as many as the highest ElementIdx of its disks needs, at least 8
  uint8_t secondaries = 0;  // secondary subenclosures (each with no element types of its own)
  std::vector<uint8_t> pages{0x00, 0x01, 0x02, 0x05};
  std::vector<PowerSupply> supplies{PowerSupply{}, PowerSupply{}};
  std::vector<Fan> fans{Fan{}, Fan{}};
  std::vector<TemperatureSensor> temperatures{TemperatureSensor{}, TemperatureSensor{35}};
  std::vector<VoltageSensor> voltages{VoltageSensor{1200}, VoltageSensor{500}};
  bool doorUnlocked = false;
  bool alarmMuted = false;
  std::string display = "OK";
  uint32_t generation = 1;
  std::map<uint8_t, bool> emptySlotIdent;  // IDENT of slots without a disk, by element index
  std::map<uint8_t, bool> faultRequested;  // FAULT REQSTD by element index
  Malformed malformed = Malformed::None;
};

// One element type of an enclosure, in page order.
struct ElementType {
  uint8_t type = 0;
  uint8_t count = 0;
  uint8_t subEnclosure = 0;
  std::string text;
};

// All of these run under the adapter's state lock (handlers, or inside Adapter::withFirmware).

// The enclosures the adapter reports now, in ID order.
std::vector<uint16_t> enclosureIds(const Adapter& adapter);
// What F3 06 answers for enclosure @id (which must be in enclosureIds).
Enclosure_Info enclosureInfo(Adapter& adapter, uint16_t id);
// The element types of enclosure @id, in page order.
std::vector<ElementType> elementTypes(Adapter& adapter, uint16_t id);
// SES page @code of enclosure @id as the enclosure builds it; empty when it does not offer it.
std::vector<uint8_t> sesPage(Adapter& adapter, uint16_t id, uint8_t code);
// Applies an enclosure control page (2) or threshold out page (5, when offered); returns the firmware status.
uint8_t applyControlPage(Adapter& adapter, uint16_t id, const uint8_t* page, size_t length);

}  // namespace qxsim
