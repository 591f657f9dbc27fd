// The host operating system's view of its own disks (qxsim::HostView), laid
// below a test's host root: the mount table, /sys/block, /dev nodes that
// answer the serial queries and the LVM tools' reports through the seam's
// program runner. Disks the adapter presents to the host (VDs, pass-through
// disks) are derived from the emulator's storage model, with the serial the
// host sees, by the same code qxsim run uses.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <qxsim/adapter.h>
#include <qxsim/host.h>

#include "os/emulated_platform.h"

namespace qxtest {

class EmulatedHost {
 public:
  using Inquiry = qxsim::HostInquiry;

  explicit EmulatedHost(qx::os::EmulatedPlatform& platform);
  ~EmulatedHost();
  EmulatedHost(const EmulatedHost&) = delete;
  EmulatedHost& operator=(const EmulatedHost&) = delete;

  // Forgets every disk, node, report and the mount table.
  void clear();
  // The default view: the system on host disk sda (partition sda1), outside every adapter.
  void presentDefault();
  // Replaces the view with @view (one qxsim::deriveHost made), mount table and LVM reports included.
  void present(const qxsim::HostView& view);

  void mountTable(const std::string& text);
  qx::os::EmulatedPlatform& platform() { return platform_; }
  void removeMountTable();

  // A whole disk: "sd*" answers INQUIRY, "hd*" IDENTIFY, others keep their serial in sysfs device/serial.
  void disk(const std::string& name, unsigned major, unsigned minor, const std::string& serial);
  void partition(const std::string& disk, const std::string& name, unsigned major, unsigned minor);
  // An md or device-mapper device over @slaves (sysfs names); @dmName makes it a device-mapper device.
  void holder(const std::string& name, unsigned major, unsigned minor, const std::vector<std::string>& slaves,
              const std::string& dmName = "");
  // A node in /dev with no sysfs entry of its own name ("/dev/root").
  void node(const std::string& path, unsigned major, unsigned minor);
  void inquiry(const std::string& disk, const Inquiry& answer);
  // lvdisplay -c and pvdisplay -c answers; a negative status: the tools are missing.
  void lvm(const std::string& lvdisplay, const std::string& pvdisplay, int status = 0);

  // The next free sdX for each of the adapter's VDs, in ID order, with the serial the adapter shows
  // (the GUID's nibble-swapped hex, or a safe-mode VD's rotating member's serial). Returns their names.
  std::map<uint16_t, std::string> presentVds(const qxsim::Adapter& adapter);
  // The next free sdX for a disk the adapter passes through, with the disk's full serial.
  std::string presentPassThrough(const qxsim::Adapter& adapter, uint16_t hdId);
  // The serial the host reads from a VD of the model.
  static std::string vdSerial(const qxsim::Adapter& adapter, uint16_t vdId);

 private:
  class Backend;
  // Writes the view's sysfs entries and nodes below the host root.
  void lay();
  void layLvm();

  qx::os::EmulatedPlatform& platform_;
  std::unique_ptr<Backend> backend_;
  mutable std::mutex mutex_;
  qxsim::HostView view_;
  std::vector<std::string> nodes_;
  friend class Backend;
};

}  // namespace qxtest
