// Finds the disks that hold the running system's root file system.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "function/SystemDisk/systemDisk.h"

namespace qx {

class SystemDiskScanner {
 public:
  virtual ~SystemDiskScanner() { clearList(); }
  virtual void scan() = 0;
  virtual void scanAll() = 0;
  const std::vector<SystemDisk>& getList() const { return m_DiskList; }
  void clearList() {
    m_DiskList.clear();
    m_resolved = false;
    m_reason = "not scanned";
  }
  // False when the running system's disks cannot be told; then the list is no answer.
  bool resolved() const { return m_resolved; }
  const std::string& reason() const { return m_reason; }

 protected:
  std::vector<SystemDisk> m_DiskList;
  bool m_resolved = false;
  std::string m_reason = "not scanned";
};

class LinuxSystemDiskScanner : public SystemDiskScanner {
 public:
  void scan() override { scanOSDisk(); }
  void scanAll() override {}
  void scanOSDisk();
  // The OS disks' names found by the last scan ("sda"), in the list's order.
  const std::vector<std::string>& diskNames() const { return m_names; }

 private:
  std::vector<std::string> m_names;
};

std::unique_ptr<SystemDiskScanner> getSystemDiskScannerInstance();

// The fields of one mount-table line with its octal escapes decoded; false for a line with fewer than two.
bool inter_ParseMountLine(const std::string& line, std::string& source, std::string& mountPoint);
// inter_get_vol_info: the "PV Name" (first field) or "VG Name" (second field) of an LVM report line, trimmed.
std::string inter_get_vol_info(const std::string& line, const std::string& field);

}  // namespace qx
