// The emulated machine: every adapter, the device nodes that reach them, and
// the driver front ends that answer open/close/ioctl on those nodes.
//
// Front ends, by node kind:
//   Character      request 1 (identify: the virtual device ID as a 4-byte
//                  unsigned in DataBuffer) and request 0 (one command); the
//                  driver pass-through record of the build's own layout.
//   VirtualDevice  0x1982 (identify) and 0x1981 (command), same record; SG_IO
//                  with INQUIRY or a management CDB sent as is.
//   Atapi          SG_IO: INQUIRY, SEND DIAGNOSTIC page 0xE0 (runs the
//                  command it carries), RECEIVE DIAGNOSTIC RESULTS page 0xE1
//                  (status and answer), or a management CDB sent as is.
//   Scsi           SG_IO: INQUIRY and TEST UNIT READY.
// A request the node does not know fails with ENOTTY. A management CDB sent
// as is answers its status in sense byte 0.
//
// The Machine knows nothing of the library's platform classes: the test
// fixture (or the runner) presents nodes() to the host and forwards the
// host's calls to the Driver interface.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "qxsim/adapter.h"
#include "qxsim/description.h"

namespace qxsim {

// SCSI generic request number and the node numbers of SCSI generic devices.
inline constexpr unsigned long kSgIo = 0x2285;
inline constexpr unsigned kSgMajor = 21;

// Completion values an SG_IO header reports; injected to imitate a failing transport.
struct SgStatus {
  uint8_t status = 0;         // SCSI status (2 = CHECK CONDITION)
  uint16_t hostStatus = 0;    // e.g. 0x01 DID_NO_CONNECT
  uint16_t driverStatus = 0;  // e.g. 0x08 DRIVER_SENSE
};

// One device node of the machine.
class Node {
 public:
  NodeKind kind() const { return kind_; }
  const std::string& path() const { return path_; }  // "/dev/qx1" or "/dev/sg0"; see Presentation
  dev_t device() const { return device_; }
  int sgIndex() const { return sgIndex_; }       // -1 for character devices
  Adapter* adapter() const { return adapter_; }  // null for plain SCSI devices

  // Fault injection. The next @count ioctls (count < 0: every one) fail with
  // @err before reaching the driver; entries queue up in the order given.
  void failIoctl(int err, int count = 1);
  void clearIoctlFaults();
  size_t ioctlAttempts() const;  // every ioctl tried on the node, failed ones included
  size_t ioctlAttempts(unsigned long request) const;
  // The next @count RECEIVE DIAGNOSTIC RESULTS end in CHECK CONDITION.
  void failReceiveDiagnostic(int count);
  // The next @count SG_IO calls (count < 0: every one) complete with @status;
  // @opcode limits the fault to CDBs beginning with it (-1: any).
  void injectSgStatus(const SgStatus& status, int count = 1, int opcode = -1);
  bool removed() const;
  size_t openCount() const;

  // Front ends (the Machine calls them; public for tests that skip handles).
  int ioctl(unsigned long request, void* arg);

 private:
  friend class Machine;
  struct ErrnoFault {
    int err;
    int count;
  };
  struct SgFault {
    SgStatus status;
    int count;
    int opcode;
  };
  struct DiagnosticResult {
    uint8_t status = 0;
    std::vector<uint8_t> data;
  };

  int passThrough(unsigned long request, void* arg);  // character and virtual-device records
  int sgIo(void* arg);

  NodeKind kind_ = NodeKind::Character;
  std::string path_;
  dev_t device_ = 0;
  int sgIndex_ = -1;
  Adapter* adapter_ = nullptr;
  AdapterDescription description_;  // INQUIRY identity of plain SCSI devices

  mutable std::mutex mutex_;
  bool removed_ = false;
  size_t opens_ = 0;
  std::deque<ErrnoFault> errnoFaults_;
  std::map<unsigned long, size_t> attempts_;
  int receiveFailures_ = 0;
  std::deque<SgFault> sgFaults_;
  std::optional<DiagnosticResult> diagnostic_;  // last SEND DIAGNOSTIC, kept until the next
};

// What the host must show for discovery to find the machine's devices.
struct Presentation {
  struct File {
    std::string path;
    std::string content;
  };
  struct DeviceNode {
    std::string path;
    dev_t device;
  };
  std::vector<std::string> directories;  // in discovery order (sysfs lists in creation order)
  std::vector<File> files;               // /proc/devices, sysfs vendor and model
  std::vector<DeviceNode> devices;       // /dev/sgN and pre-existing /dev/qxN
};

// The driver seen from the host: what the kernel would answer.
class Driver {
 public:
  virtual ~Driver() = default;
  // A handle (>= 0) or -errno.
  virtual int open(dev_t device, const std::string& path) = 0;
  virtual int close(int handle) = 0;  // 0 or -EBADF
  // The ioctl's result; sets errno (0 on success).
  virtual int ioctl(int handle, unsigned long request, void* arg) = 0;
};

class Machine : public Driver {
 public:
  Machine();
  ~Machine() override;
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;

  Adapter& addAdapter(NodeKind kind, AdapterDescription description = {});
  // A SCSI device that is no adapter (e.g. vendor "ATA", model "ST1000").
  Node& addScsiDevice(const std::string& vendor, const std::string& model,
                      std::optional<unsigned> sgIndex = std::nullopt);
  size_t adapterCount() const;
  Adapter& adapter(size_t index) const;
  std::vector<Node*> devices() const;  // every node, removed ones included, in order of adding

  // The device vanishes: its node leaves the presentation, open fails with
  // ENOENT and ioctl on a descriptor still open fails with ENODEV.
  void remove(Adapter& adapter);
  void remove(Node& node);

  Presentation nodes() const;
  // Called (outside the machine's lock) after every device added or removed.
  void setChangeListener(std::function<void()> listener);

  // Driver
  int open(dev_t device, const std::string& path) override;
  int close(int handle) override;
  int ioctl(int handle, unsigned long request, void* arg) override;
  size_t openHandles() const;

 private:
  Node& addNode(std::unique_ptr<Node> node);
  unsigned nextSgIndex() const;
  void notify();

  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<Adapter>> adapters_;
  std::vector<std::unique_ptr<Node>> nodes_;
  std::map<int, Node*> handles_;
  int nextHandle_ = 3;
  std::function<void()> listener_;
};

}  // namespace qxsim
