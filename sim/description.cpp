/*
 * Turns an AdapterDescription into the two binary answers a host reads: the Adapter_Info record
 * and the INQUIRY data of a device node. Both builders start from zeroed memory, so what the
 * description does not cover reads as 0. Text is fitted to fixed-width fields in two ways,
 * NUL-filled in the record and blank-padded in the INQUIRY data. The node kind decides the INQUIRY
 * device type and the product name used when the description gives none.
 */
#include "qxsim/description.h"

#include <algorithm>
#include <cstring>

namespace qxsim {

namespace {
// Longer text is cut to @size. Text that fills the field leaves no terminating NUL, so a reader
// has to stop at the field's width.
void putText(QX_U8* field, size_t size, const std::string& text) {
  std::memset(field, 0, size);
  std::memcpy(field, text.data(), std::min(size, text.size()));
}

// INQUIRY text fields are blank-padded, not NUL-terminated.
void putPadded(std::vector<uint8_t>& out, size_t offset, size_t size, const std::string& text) {
  for (size_t i = 0; i < size; ++i) out[offset + i] = i < text.size() ? static_cast<uint8_t>(text[i]) : ' ';
}

Version_Info_CIM cim(const CimVersion& v) {
  return Version_Info_CIM{v.majorVersion, v.minorVersion, v.revisionNumber, v.buildNumber};
}
}  // namespace

const char* toString(NodeKind kind) {
  switch (kind) {
    case NodeKind::Character:
      return "Character";
    case NodeKind::VirtualDevice:
      return "VirtualDevice";
    case NodeKind::Atapi:
      return "Atapi";
    case NodeKind::Scsi:
      return "Scsi";
  }
  return "?";
}

// The names are already padded to the 16 characters of the INQUIRY product field. Kinds without a
// default get an empty string, which putPadded turns into blanks.
std::string defaultProduct(NodeKind kind) {
  switch (kind) {
    case NodeKind::VirtualDevice:
      return "Virtual Device  ";
    case NodeKind::Atapi:
      return "K7xx Config     ";
    default:
      return "";
  }
}

std::string productOf(const AdapterDescription& d, NodeKind kind) {
  return d.inquiryProduct.empty() ? defaultProduct(kind) : d.inquiryProduct;
}

Adapter_Info buildAdapterInfo(const AdapterDescription& d) {
  // A raw record replaces the built one completely: the other fields of the description have no
  // effect on it.
  if (d.rawInfo) return *d.rawInfo;
  Adapter_Info a;
  std::memset(&a, 0, sizeof a);
  a.DriverVersion = Version_Info{d.driverVersion.verMajor, d.driverVersion.verMinor, d.driverVersion.verOem,
                                 d.driverVersion.verBuild};
  a.BIOSVersion = cim(d.biosVersion);
  a.FirmwareVersion = cim(d.firmwareVersion);
  a.BootLoaderVersion = cim(d.bootLoaderVersion);
  a.SystemIOBusNumber = d.pciBus;
  a.SlotNumber = d.pciSlot;
  a.InterruptLevel = d.interruptLevel;
  a.InterruptVector = d.interruptVector;
  a.VenID = d.vendorId;
  a.SubVenID = d.subVendorId;
  a.DevID = d.deviceId;
  a.SubDevID = d.subDeviceId;
  a.PortCount = d.portCount;
  a.PortSupportType = d.portSupportType;
  a.Features = d.features;
  a.AlarmSupport = d.alarmSupport;
  a.RevisionID = d.revisionId;
  a.MaxPDPerVD = d.maxPDPerVD;
  a.StripeSizeSupported = d.stripeSizeSupported;
  a.AdvancedFeatures = d.advancedFeatures;
  a.MaxPDPerDG = d.maxPDPerDG;
  a.MaxVDPerDG = d.maxVDPerDG;
  a.MaxParityDisks = d.maxParityDisks;
  a.MaxDiskGroup = d.maxDiskGroup;
  a.MaxTotalBlocks = d.maxTotalBlocks;
  a.MaxBlockPerPD = d.maxBlockPerPD;
  a.MaxHD = d.maxHD;
  a.MaxExpander = d.maxExpander;
  a.MaxPM = d.maxPM;
  a.MaxLogicalDrive = d.maxLogicalDrive;
  a.LogicalDriverMode = d.logicalDriverMode;
  std::memcpy(a.WWN, d.wwn.data(), sizeof a.WWN);
  a.MaxHD_Ext = d.maxHDExt;
  a.MaxBufferSize = d.maxBufferSize;
  a.MaxTotalBlocks_V2 = d.maxTotalBlocksV2;
  a.MaxAESPort = d.maxAESPort;
  a.MaxTandrelHdd = d.maxTandrelHdd;
  a.MaxSSDPerTandrel = d.maxSSDPerTandrel;
  a.MaxAESEntry = d.maxAESEntry;
  a.MaxSSDSegment = d.maxSSDSegment;
  a.AdvancedFeatures2 = d.advancedFeatures2;
  putText(a.SerialNo, sizeof a.SerialNo, d.serial);
  // Each port's SAS address is the adapter's WWN with the port number in the last byte.
  for (unsigned port = 0; port < d.portCount && port < 16; ++port) {
    QX_U8 address[8];
    std::memcpy(address, d.wwn.data(), sizeof address);
    // The addition stays within the last byte, with no carry into the one before: a WWN ending in
    // FE gives port 3 the ending 01.
    address[7] = static_cast<QX_U8>(address[7] + port);
    std::memcpy(&a.PortSasAddress[port][0], address, sizeof address);
  }
  a.MaxSpeed = d.maxSpeed;
  a.CurrentSpeed = d.currentSpeed;
  a.MaxLinkWidth = d.maxLinkWidth;
  a.CurrentLinkWidth = d.currentLinkWidth;
  a.img_health = a.autoload_img_health = a.boot_loader_img_health = d.imageHealth;
  a.firmware_img_health = a.boot_rom_img_health = a.hba_info_img_health = d.imageHealth;
  putText(a.ModelNumber, sizeof a.ModelNumber, d.model);
  return a;
}

std::vector<uint8_t> buildInquiry(const AdapterDescription& d, NodeKind kind) {
  // 44 bytes at least: the 36 of the standard text fields and eight more for inquiryBytes36. A
  // shorter inquiryLength is raised, so the writes below stay inside the vector.
  std::vector<uint8_t> out(std::max<size_t>(d.inquiryLength, 44), 0);
  // Direct-access for plain disks; processor device for the controllers.
  out[0] = kind == NodeKind::Scsi ? 0x00 : 0x03;
  out[2] = 0x05;  // SPC-3
  out[3] = 0x02;  // response data format
  // The additional length counts what follows byte 4, so 44 bytes give 39. It is a single byte,
  // hence the cap at 255.
  out[4] = static_cast<uint8_t>(std::min<size_t>(out.size() - 5, 255));
  putPadded(out, 8, 8, d.inquiryVendor);
  putPadded(out, 16, 16, productOf(d, kind));
  putPadded(out, 32, 4, d.inquiryRevision);
  std::memcpy(out.data() + 36, d.inquiryBytes36.data(), d.inquiryBytes36.size());
  return out;
}

}  // namespace qxsim
