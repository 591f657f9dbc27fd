// The host operating system's view of its own disks: block devices as sysfs
// shows them (disks, partitions, md and device-mapper holders), the nodes in
// /dev that answer the serial queries (SCSI INQUIRY page 0x80 on sdX, ATA
// IDENTIFY on hdX), the mount table and the LVM tools' reports.
//
// Disks the adapters present to the host (VDs, pass-through disks) take the
// next free sdX after the host's own disks and answer with the serial the
// host sees: the GUID's nibble-swapped hex for a VD, the HDD member's serial
// for a safe-mode VD, the disk's full serial for a pass-through disk. Unit
// tests lay a HostView below their host root; qxsim run shows the same view
// to unmodified programs.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qxsim {

class Adapter;
class Machine;

// How one disk answers the serial-number INQUIRY.
struct HostInquiry {
  int error = 0;                      // errno of the ioctl (0: it answers)
  std::optional<uint8_t> page;        // byte 1 (default 0x80)
  std::optional<uint8_t> pageLength;  // byte 3 (default: the serial's length)
};

struct HostDevice {
  std::string name;    // the sysfs name: "sda", "sda1", "md0", "dm-2", "nvme0n1"
  std::string parent;  // a partition's disk
  uint32_t major = 0, minor = 0;
  std::vector<std::string> slaves;  // an md or device-mapper device's
  std::string dmName;               // a device-mapper device's (/dev/mapper/NAME)
  std::string serial;               // a whole disk's, as the host reads it
  std::string origin;               // what it is: "host disk", "VD 1 of adapter 0", ...
  HostInquiry inquiry;
  // What the adapter presents: adapter index and VD or disk ID (-1: not the adapter's).
  int adapter = -1, vdId = -1, hdId = -1;
  bool disk() const { return parent.empty() && slaves.empty() && dmName.empty(); }
};

class HostView {
 public:
  struct File {
    std::string path, content;
  };
  struct Node {
    std::string path;
    uint32_t major = 0, minor = 0;
    std::string disk;  // the disk whose ioctls it answers; empty: none
  };

  void clear();

  // A whole disk: "sd*" answers INQUIRY, "hd*" IDENTIFY, others keep their serial in sysfs device/serial.
  void addDisk(const std::string& name, uint32_t major, uint32_t minor, const std::string& serial,
               const std::string& origin = "host disk");
  void addPartition(const std::string& disk, const std::string& name, uint32_t major, uint32_t minor);
  // An md or device-mapper device over @slaves (sysfs names); @dmName makes it a device-mapper device.
  void addHolder(const std::string& name, uint32_t major, uint32_t minor,
                 const std::vector<std::string>& slaves, const std::string& dmName = "",
                 const std::string& origin = "");
  // A node in /dev with no sysfs entry of its own name ("/dev/root").
  void addNode(const std::string& path, uint32_t major, uint32_t minor);
  // Throws std::invalid_argument for an unknown disk.
  void setInquiry(const std::string& disk, const HostInquiry& answer);
  void setSerial(const std::string& disk, const std::string& serial);
  // Records that @disk is VD @vdId or disk @hdId (-1: not that) of adapter @adapter.
  void markAdapterDevice(const std::string& disk, unsigned adapter, int vdId, int hdId);

  // The mount table's text; none: the host has no mount table.
  void setMountTable(std::optional<std::string> text) { mountTable_ = std::move(text); }
  const std::optional<std::string>& mountTable() const { return mountTable_; }
  // What lvdisplay -c and pvdisplay -c print and their exit status; a negative status: the tools are missing.
  void setLvm(std::string lvdisplay, std::string pvdisplay, int status = 0);
  const std::string& lvdisplay() const { return lvdisplay_; }
  const std::string& pvdisplay() const { return pvdisplay_; }
  int lvmStatus() const { return lvmStatus_; }
  // What lvdisplay -c -- @path prints: the report's lines of that LV (/dev/VG/LV or /dev/mapper/NAME).
  std::string lvdisplayOf(const std::string& path) const;

  const std::map<std::string, HostDevice>& devices() const { return devices_; }
  const HostDevice* find(const std::string& name) const;
  // The next free name for a SCSI disk ("sda", ..., "sdz", "sdaa", ...) and its device numbers.
  std::string nextScsiName() const;
  static void scsiNumbers(const std::string& name, uint32_t& major, uint32_t& minor);
  // A partition's name: "sda" 1 -> "sda1", "nvme0n1" 2 -> "nvme0n1p2", "md0" 1 -> "md0p1".
  static std::string partitionName(const std::string& disk, unsigned number);

  // Everything sysfs and /dev show: files below /sys, directories below /sys, and the nodes.
  std::vector<File> sysfsFiles() const;
  std::vector<std::string> sysfsDirectories() const;
  // /sys/dev/block/MAJ:MIN: links (path, relative target) to each device's sysfs entry.
  std::vector<std::pair<std::string, std::string>> sysfsLinks() const;
  std::vector<Node> nodes() const;

  // The answer of disk @disk to ioctl @request (SG_IO, HDIO_GET_MULTCOUNT, HDIO_GET_IDENTITY): 0, or -1
  // with errno set. @arg is the caller's argument, its pointers already valid in this process.
  int ioctl(const std::string& disk, unsigned long request, void* arg) const;

  // Small shell programs that stand in for the LVM tools ("lvdisplay", "pvdisplay"): they print the
  // reports (lvdisplay only the LV its last argument names, as /dev/VG/LV or /dev/mapper/NAME) and exit with
  // the status. Empty texts when the tools are missing.
  std::vector<std::pair<std::string, std::string>> toolScripts() const;

  // A readable account: block devices with serials, chains, the mount table, the LVM reports.
  std::string describe() const;

 private:
  std::map<std::string, HostDevice> devices_;
  std::vector<std::string> order_;  // devices in the order they were added
  std::vector<Node> extraNodes_;
  std::optional<std::string> mountTable_;
  std::string lvdisplay_, pvdisplay_;
  int lvmStatus_ = -1;
};

// The serial the host reads from VD @vdId of @adapter ("" when there is none).
std::string hostSerialOfVd(const Adapter& adapter, uint16_t vdId);
// Each VD of @adapter not shown yet, in ID order, as the next free sdX of @host (so VDs made later line up
// after the others); returns the names of all its VDs.
std::map<uint16_t, std::string> presentVds(HostView& host, const Adapter& adapter, unsigned adapterIndex = 0);
// Disk @hdId of @adapter passed through as the next free sdX with its full serial; "" when there is no such
// disk.
std::string presentPassThrough(HostView& host, const Adapter& adapter, uint16_t hdId,
                               unsigned adapterIndex = 0);

// A device the host layout names: "vd:2", "pd:5" (on adapter 0, or "vd:1:2" on adapter 1), "host:sda" (a host
// disk, an md array or a device-mapper name), with an optional partition.
struct HostRef {
  std::string text;  // as written, for messages
  enum Kind { Vd, Pd, Host } kind = Host;
  unsigned adapter = 0;
  uint16_t id = 0;
  std::string name;
  unsigned partition = 0;  // 0: the whole device
};
// Throws std::invalid_argument naming what is wrong.
HostRef parseHostRef(const std::string& text, unsigned partition = 0);

struct HostLayout {
  struct Disk {
    std::string name;  // sdX, hdX, nvmeXnY
    std::string serial;
    unsigned partitions = 1;
  };
  struct Md {
    std::string name;  // "md0"
    std::vector<HostRef> members;
  };
  struct Crypt {
    std::string name;  // the device-mapper name ("luks-x")
    HostRef on;
  };
  struct Lv {
    std::string name;
    std::vector<HostRef> on;  // empty: every PV of its group
  };
  struct VolumeGroup {
    std::string name;
    std::vector<HostRef> pvs;
    std::vector<Lv> lvs;
  };
  struct Fault {
    HostRef on;
    HostInquiry inquiry;
    std::optional<std::string> serial;  // the serial the host reads instead ("" or blanks)
  };
  std::vector<Disk> disks;
  std::vector<Md> md;
  std::vector<Crypt> crypt;
  std::vector<VolumeGroup> volumeGroups;
  std::vector<HostRef> passThrough;  // adapter disks the host sees (those the layout names are added)
  std::optional<HostRef> root;       // none: no root line in the mount table
  std::string rootFsType = "ext4";
  bool mountTable = true;          // false: the host has no mount table
  bool rootfsLine = false;         // a "rootfs / rootfs" line first (as early boot leaves it)
  bool devRoot = false;            // the root line says /dev/root (a node with the root's numbers)
  std::vector<std::string> lines;  // further lines, written before the root line as they stand
  unsigned longLine = 0;           // a line this long before the root line (0: none)
  bool lvmMissing = false, lvmFails = false;
  std::vector<Fault> faults;
};

// The host of @layout over the adapters of @machine, in this order: the host's disks, the pass-through disks,
// every VD (adapter by adapter, in ID order), then md arrays, dm-crypt devices, volume groups and their LVs,
// and the mount table. Throws std::invalid_argument naming the fault.
HostView deriveHost(const HostLayout& layout, const Machine& machine);

}  // namespace qxsim
