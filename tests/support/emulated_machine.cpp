/*
 * Connects a simulated machine to an emulated platform in both directions. Device calls on the
 * platform go through Backend to the machine, and each change in the machine runs present(), which
 * updates the platform's directories, files and nodes. present() compares the machine's current
 * nodes with those recorded in directories_ and devices_ by the previous run. The parts point at
 * one another, so the order in which they are built and torn down matters.
 */
#include "support/emulated_machine.h"

#include <filesystem>
#include <vector>

namespace qxtest {

// Hands the platform's device calls to the machine.
class EmulatedMachine::Backend : public qx::os::DeviceBackend {
 public:
  explicit Backend(qxsim::Machine& machine) : machine_(machine) {}
  int openDevice(dev_t dev, const std::string& path) override { return machine_.open(dev, path); }
  void closeDevice(int handle) override { machine_.close(handle); }
  int ioctlDevice(int handle, unsigned long request, void* arg) override {
    // In shared mode the command log names the forked process that sent the call.
    qxsim::RequestingProcess from(qx::os::EmulatedPlatform::requestingProcess());
    // The named object above lives until this call returns; an unnamed temporary would be gone
    // before the command is logged.
    return machine_.ioctl(handle, request, arg);
  }

 private:
  qxsim::Machine& machine_;
};

EmulatedMachine::EmulatedMachine()
    : machine_(std::make_unique<qxsim::Machine>()),
      backend_(std::make_unique<Backend>(*machine_)),
      platform_(std::make_unique<qx::os::EmulatedPlatform>()) {
  // Must precede the EmulatedHost below, which takes the backend it finds here as the one to pass
  // calls on to.
  platform_->setBackend(backend_.get());
  platform_->makeDirectories("/dev");
  installed_ = std::make_unique<qx::os::ScopedPlatform>(*platform_);
  // Called by hand once, since the listener is set only afterwards and reports later changes.
  present();
  machine_->setChangeListener([this] { present(); });
  host_ = std::make_unique<EmulatedHost>(*platform_);
  host_->presentDefault();
}

EmulatedMachine::~EmulatedMachine() {
  // Goes first, so no change can call present() on a partly destroyed object.
  machine_->setChangeListener({});
  // Its destructor hands the platform the machine's backend again, so it needs the platform alive.
  host_.reset();
  installed_.reset();
  // The platform closes descriptors still open through the backend, so it goes first.
  platform_.reset();
  backend_.reset();
  machine_.reset();
}

// Does not present the new nodes itself; the change listener does.
qxsim::Adapter& EmulatedMachine::addAdapter(qxsim::NodeKind kind,
                                            const qxsim::AdapterDescription& description) {
  return machine_->addAdapter(kind, description);
}

qxsim::Node& EmulatedMachine::addScsiDevice(const std::string& vendor, const std::string& model,
                                            std::optional<unsigned> sgIndex) {
  return machine_->addScsiDevice(vendor, model, sgIndex);
}

void EmulatedMachine::remove(qxsim::Adapter& adapter) { machine_->remove(adapter); }
void EmulatedMachine::remove(qxsim::Node& node) { machine_->remove(node); }

void EmulatedMachine::present() {
  // Held for the whole pass, because the recorded state is read at the start and replaced at the
  // end.
  std::lock_guard lock(presenting_);
  const qxsim::Presentation p = machine_->nodes();

  std::set<std::string> directories(p.directories.begin(), p.directories.end());
  std::map<std::string, dev_t> devices;
  for (const auto& d : p.devices) devices[d.path] = d.device;

  // Gone devices first, so a new device may take a freed name.
  for (const auto& dir : directories_) {
    if (directories.count(dir)) continue;
    std::error_code ec;
    std::filesystem::remove_all(platform_->realPath(dir), ec);
  }
  for (const auto& [path, dev] : devices_) {
    // A path counts as unchanged only with the same device number. One that now has another number
    // is unlinked here and added again below.
    if (devices.count(path) && devices.at(path) == dev) continue;
    // Leaves the node alone if something else has since put a different device at this path.
    if (platform_->virtualNodeDevice(path) == dev) platform_->unlink(path);
  }
  // A removed character device also loses the nodes the library made for it.
  std::set<dev_t> live;
  // A removed device's number may be in use again by a live one; nodes with such a number must
  // stay.
  for (qxsim::Node* n : machine_->devices())
    if (!n->removed()) live.insert(n->device());
  std::vector<std::string> names;
  if (platform_->listDirectory("/dev", names)) {
    for (const auto& name : names) {
      const std::string path = "/dev/" + name;
      if (!platform_->isVirtualNode(path)) continue;
      const dev_t dev = platform_->virtualNodeDevice(path);
      for (qxsim::Node* n : machine_->devices())
        if (n->removed() && n->device() == dev && !live.count(dev)) platform_->unlink(path);
    }
  }

  for (const auto& dir : p.directories) platform_->makeDirectories(dir);
  for (const auto& f : p.files) platform_->writeFile(f.path, f.content);
  // Nodes that already have the right number are skipped.
  for (const auto& d : p.devices)
    if (platform_->virtualNodeDevice(d.path) != d.device) platform_->addCharNode(d.path, d.device);

  directories_ = std::move(directories);
  devices_ = std::move(devices);
}

}  // namespace qxtest
