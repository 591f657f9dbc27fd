// What an emulated adapter is: the values behind its Adapter_Info record and
// the device node through which the host reaches it.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <qxapi/adapter.h>

namespace qxsim {

enum class NodeKind {
  Character,      // the driver's character device (/dev/qxN, major from /proc/devices)
  VirtualDevice,  // SCSI generic node of the virtual device the adapter presents
  Atapi,          // SCSI generic node of an ATAPI-style controller device
  Scsi,           // SCSI generic node of a device that is no adapter (a plain disk)
};
// The kind's name, usable as an identifier ("Character", "VirtualDevice", ...).
const char* toString(NodeKind kind);

struct DriverVersion {
  uint32_t verMajor = 0, verMinor = 0, verOem = 0, verBuild = 0;
};
struct CimVersion {
  uint16_t majorVersion = 0, minorVersion = 0, revisionNumber = 0, buildNumber = 0;
};

struct AdapterDescription {
  // Versions.
  DriverVersion driverVersion{5, 0, 0, 13};
  CimVersion biosVersion{5, 0, 2, 1};
  CimVersion firmwareVersion{5, 0, 2, 7};
  CimVersion bootLoaderVersion{5, 0, 1, 2};

  // PCI location and identity.
  uint32_t pciBus = 2;
  uint32_t pciSlot = 0;
  uint32_t interruptLevel = 16;
  uint32_t interruptVector = 0;
  uint16_t vendorId = 0x1E2C;
  uint16_t subVendorId = 0x1E2C;
  uint16_t deviceId = 0x7380;
  uint16_t subDeviceId = 0x0001;
  uint8_t revisionId = 1;

  // Ports and link.
  uint8_t portCount = 8;
  uint8_t portSupportType = 3;
  uint8_t maxSpeed = 3;
  uint8_t currentSpeed = 3;
  uint8_t maxLinkWidth = 8;
  uint8_t currentLinkWidth = 8;

  // Limits.
  uint8_t maxPDPerVD = 32;
  uint8_t maxPDPerDG = 32;
  uint8_t maxVDPerDG = 16;
  uint8_t maxParityDisks = 2;
  uint8_t maxDiskGroup = 16;
  uint8_t maxTotalBlocks = 128;
  uint8_t maxBlockPerPD = 16;
  uint8_t maxHD = 32;
  uint8_t maxExpander = 4;
  uint8_t maxPM = 0;
  uint8_t maxLogicalDrive = 32;
  uint16_t maxHDExt = 32;
  uint16_t maxBufferSize = 64;  // KiB; 0 = fixed-record requests only
  uint16_t maxTotalBlocksV2 = 512;
  uint8_t maxAESPort = 0;
  uint8_t maxTandrelHdd = 0;
  uint8_t maxSSDPerTandrel = 0;
  uint8_t maxAESEntry = 0;
  uint8_t maxSSDSegment = 0;
  uint16_t stripeSizeSupported = 0x00FE;

  // Features.
  uint8_t features = QX_FEATURE_SPARE;
  uint8_t alarmSupport = 1;
  // QX_ADV_SPARE left out: set, hosts refuse spare assignments (a scenario's advancedFeatures sets it).
  uint32_t advancedFeatures =
      QX_ADV_EVENT_SENSE | QX_ADV_BBU | QX_ADV_TIME_SYNC | QX_ADV_REGISTER | QX_ADV_OEM_DATA;
  uint32_t advancedFeatures2 = 0;
  uint16_t logicalDriverMode = 0x00BF;  // RAID levels; 0 = no RAID

  // Hardware on the board. The PHYs are the ports (portCount of them).
  int16_t temperature = 38;    // degrees C answered by the sensor; QX_SENSOR_NONE: no sensor
  bool batteryPresent = true;  // a battery is fitted (QX_ADV_BBU tells the host to ask)

  // Identity texts and addresses.
  std::array<uint8_t, 8> wwn{0x50, 0x01, 0xE2, 0xC0, 0x00, 0x00, 0x00, 0x01};
  std::string serial = "QX7380A0000001";  // up to 20 bytes
  std::string model = "QX-7380-8i";       // up to 20 bytes
  uint8_t imageHealth = 1;                // every *_img_health flag
  uint32_t flashBufferCapacity = 65536;   // bytes per flash buffer of the READ/WRITE BUFFER commands

  // When set, F0 01 answers exactly this record and the fields above are ignored.
  std::optional<Adapter_Info> rawInfo;

  // The node. Unset values take the machine's defaults when the adapter is added.
  std::optional<uint32_t> virtualDeviceId;  // reported on identify; default: the adapter's index
  // Character devices.
  std::optional<unsigned> charMajor;  // default 250 + number of character adapters before it
  unsigned charMinor = 0;
  std::string driverName = "qxraid";  // its name in /proc/devices
  std::string charNodePath;           // e.g. "/dev/qx1": the node exists before discovery
  // SCSI generic devices.
  std::optional<unsigned> sgIndex;          // /dev/sgN; default: the lowest free N
  std::string inquiryVendor = "Vorlinx ";   // INQUIRY bytes 8-15 and sysfs vendor
  std::string inquiryProduct;               // bytes 16-31 and sysfs model; empty: default by node kind
  std::string inquiryRevision = "1.00";     // bytes 32-35
  std::array<uint8_t, 8> inquiryBytes36{};  // bytes 36-43
  size_t inquiryLength = 96;                // INQUIRY answer size (at least 44)
};

// The Adapter_Info record F0 01 answers for @d.
Adapter_Info buildAdapterInfo(const AdapterDescription& d);
// The standard INQUIRY answer of a SCSI generic node of @kind.
std::vector<uint8_t> buildInquiry(const AdapterDescription& d, NodeKind kind);
// The INQUIRY product of @kind when the description names none.
std::string defaultProduct(NodeKind kind);
// The INQUIRY product @d gives a node of @kind.
std::string productOf(const AdapterDescription& d, NodeKind kind);

}  // namespace qxsim
