// The firmware model of one emulated adapter.
//
// Every command reaches the adapter through run(): the driver front ends of
// the Machine decode their records and call it. run() applies the test
// controls (hold gate, delay, status override), then hands the command to
// the handler registered for its opcode group (CDB byte 0) and sub-command
// (byte 1). Handlers change the adapter's state; all of them share one
// model, guarded by one lock, so the answers stay consistent.
//
// Every command declares the direction its data phase needs (the table of
// qxsim/directions.h). The data buffer a handler sees is a working copy: it
// holds the caller's bytes when the caller sends them (directions 0 and 2)
// and the command takes data (0 and 2), zeros otherwise; it goes back to the
// caller when the caller asks for data (1 and 2) and the command gives data
// (1 and 2), as a driver moves user memory and the firmware moves only its
// own data phase. Refused commands (unknown, wrong target, status override)
// leave the caller's buffer alone.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

#include <qxapi/adapter.h>
#include <qxapi/driver.h>

#include "qxsim/description.h"
#include "qxsim/events.h"
#include "qxsim/firmware_state.h"
#include "qxsim/state_events.h"
#include "qxsim/status.h"
#include "qxsim/storage.h"

namespace qxsim {

class Adapter;
class Machine;
class Node;
struct SgStatus;

// One command as the firmware sees it.
struct Command {
  std::array<uint8_t, 16> cdb{};
  uint8_t* data = nullptr;  // working copy, length bytes
  uint32_t length = 0;
  uint8_t direction = 0;  // the direction the command needs (not the caller's)

  uint8_t group() const { return cdb[0]; }
  uint8_t sub() const { return cdb[1]; }
  // CDB byte 15 = 1: the buffer begins with a RequestHeader.
  bool paged() const { return cdb[15] == 1; }
  // The little-endian 16-bit CDB field at byte @at (a disk, VD or DG ID).
  uint16_t u16(size_t at) const { return static_cast<uint16_t>(cdb[at] | cdb[at + 1] << 8); }
};

// Returns the firmware status of the command.
using Handler = std::function<uint8_t(Adapter&, Command&)>;

// One entry of the command log.
struct LoggedCommand {
  std::array<uint8_t, 16> cdb{};
  uint32_t length = 0;
  uint8_t direction = 0;
  NodeKind via = NodeKind::Character;
  int targetId = -1;              // the pass-through record's TargetId; -1 on SCSI generic paths
  std::vector<uint8_t> dataSent;  // the caller's buffer for directions 0 and 2; empty for 1
  std::vector<uint8_t>
      dataReturned;    // what the firmware gave back to the caller's buffer; empty when nothing
  uint8_t needed = 0;  // the direction the command needs
  int status = -1;     // the firmware status; -1 while the command is in flight
  pid_t pid = 0;       // the process that sent it (RequestingProcess)
};

// The process the commands of the calling thread come from: this one, unless
// a front end serving another process's calls names it for their duration.
pid_t requestingProcess();
class RequestingProcess {
 public:
  explicit RequestingProcess(pid_t pid);
  ~RequestingProcess();
  RequestingProcess(const RequestingProcess&) = delete;
  RequestingProcess& operator=(const RequestingProcess&) = delete;

 private:
  pid_t previous_;
};

enum class Times { Once, Always };

class Adapter {
 public:
  Adapter(size_t index, NodeKind kind, AdapterDescription description);
  ~Adapter();
  Adapter(const Adapter&) = delete;
  Adapter& operator=(const Adapter&) = delete;

  size_t index() const { return index_; }  // order in which the machine got it
  NodeKind kind() const { return kind_; }
  uint32_t virtualDeviceId() const;
  AdapterDescription description() const;
  void setDescription(const AdapterDescription& description);
  Adapter_Info info() const;  // what F0 01 answers now
  // Largest paged transfer in bytes (MaxBufferSize KiB as reported); 0 when the adapter takes
  // fixed-record requests only.
  uint32_t transferLimit() const;

  // The firmware's state behind the family commands (qxsim/firmware_state.h).
  // Handlers, which run under the state lock, use firmware(); anyone else
  // goes through withFirmware(), which takes the lock.
  FirmwareState& firmware() { return firmware_; }
  template <typename F>
  decltype(auto) withFirmware(F&& f) {
    std::lock_guard lock(state_);
    return f(firmware_);
  }

  // The disks, blocks and VDs behind the storage commands (qxsim/storage.h);
  // it has its own lock, so handlers and tests use it alike.
  Storage& storage() { return storage_; }
  const Storage& storage() const { return storage_; }

  // The event log the event fetch drains (qxsim/events.h); it has its own lock.
  EventLog& events() { return events_; }

  // Power-on: the adapter reports itself (class 0 code 9, its serial number in
  // the sense data) and from then on raises events from its state changes
  // (qxsim/state_events.h); the state built before is the one it boots with.
  void powerOn();
  bool poweredOn() const { return poweredOn_; }
  StateEvents& stateEvents() { return stateEvents_; }

  // Commands. @direction is the direction the command needs; unset, the
  // firmware's table gives it (QX_DATA_BOTH for a command the table lacks).
  void registerCommand(uint8_t group, uint8_t sub, Handler handler,
                       std::optional<uint8_t> direction = std::nullopt);
  bool hasCommand(uint8_t group, uint8_t sub) const;
  // What registerCommand holds for (group, sub): the handler (empty when none) and its direction, so
  // a test can stand in front of a command and hand it on.
  std::pair<Handler, std::optional<uint8_t>> registration(uint8_t group, uint8_t sub) const;
  // The (group, sub) of every command registered, in order.
  std::vector<std::pair<uint8_t, uint8_t>> commands() const;
  // The direction the command of @cdb (16 bytes) needs; the diagnostic pages,
  // which carry none, run the command with it.
  uint8_t commandDirection(const uint8_t* cdb) const;
  // A list the adapter pages through in both request forms. IDs of the
  // records (for by-ID requests) are their positions unless @idOf says otherwise.
  using IdOf = std::function<uint16_t(const std::vector<uint8_t>& record, size_t position)>;
  void addListCommand(uint8_t group, uint8_t sub, size_t recordSize,
                      std::vector<std::vector<uint8_t>> records, IdOf idOf = {});

  // Runs one command. @data holds @length bytes; @targetId is the pass-through
  // record's TargetId (-1 on paths that carry none). @asDefined: the driver
  // moves data as the command defines it, whatever @direction (which the log keeps) says.
  uint8_t run(const uint8_t* cdb, void* data, uint32_t length, uint8_t direction, NodeKind via,
              int targetId = -1, bool asDefined = false);
  // Runs the handler of an embedded command from inside another handler (the state lock is held).
  uint8_t runEmbedded(Command& command);

  // The adapter restarts: a committed firmware image's version becomes the one it reports.
  void resetFirmware();

  // Power and disk controls of the machine around the adapter (each one change under the state lock).
  // A power cycle restarts the adapter (resetFirmware, then its power-on report again): one that keeps
  // no settings of its own (QX_ADV_OWN_SETTINGS clear) comes back with its factory Adapter_Config_V2,
  // one that keeps them with its configuration; every disk's write cache returns to the drive's
  // default. Disks, blocks, VDs, the clock and the event sequence numbers go on.
  void powerCycle();
  // The present disk with serial number @serial (the lowest ID of several) leaves the machine as
  // loseDisk unplugs it, and waits to be plugged in again; false when no present disk has it.
  bool unplugDisk(const std::string& serial);
  // The same for the disk with ID @hdId; false when there is no such present disk.
  bool unplugDiskById(uint16_t hdId);
  // A disk unplugged with serial number @serial comes back (the first of several): under a new ID,
  // never its old one (the lowest no disk, expander or port multiplier holds), free, with the drive's
  // default write cache and the data and pass-through state it left with. Its new ID, or nullopt when
  // no unplugged disk has that serial number.
  std::optional<uint16_t> plugDisk(const std::string& serial);
  // Serial numbers of the disks unplugged and not plugged in again, in the order they left.
  std::vector<std::string> unpluggedSerials() const;

  // Test controls.
  std::vector<LoggedCommand> commandLog() const;
  size_t commandCount(uint8_t group, uint8_t sub) const;
  void clearCommandLog();
  // Keeps only the newest @limit entries (0: logs nothing); long runs stay in bounded memory.
  void setCommandLogLimit(size_t limit);
  // The next (Once) or every (Always) command (group, sub) answers @status without being executed.
  void overrideStatus(uint8_t group, uint8_t sub, uint8_t status, Times times = Times::Once);
  void clearOverride(uint8_t group, uint8_t sub);
  void setDelay(uint8_t group, uint8_t sub, std::chrono::microseconds delay);
  // Commands (group, sub) block from now until release().
  void hold(uint8_t group, uint8_t sub);
  void release(uint8_t group, uint8_t sub);
  // True once at least one command (group, sub) is blocked at the gate.
  bool waitUntilHeld(uint8_t group, uint8_t sub,
                     std::chrono::milliseconds timeout = std::chrono::milliseconds(10000)) const;
  size_t heldCount(uint8_t group, uint8_t sub) const;

  // The node through which the host reaches the adapter, and its controls.
  Node& node() const { return *node_; }
  void failIoctl(int err, int count = 1);  // count < 0: always; calls queue up in order
  size_t ioctlAttempts() const;
  void failReceiveDiagnostic(int count);
  void injectSgStatus(const SgStatus& status, int count = 1);
  void remove();  // the device vanishes from the machine
  bool removed() const;

 private:
  friend class Machine;
  using Key = uint16_t;
  static Key key(uint8_t group, uint8_t sub) { return static_cast<Key>(group << 8 | sub); }
  struct Override {
    uint8_t status;
    Times times;
  };
  uint8_t dispatch(Command& command, bool& executed);
  void reportPowerOn();   // class 0 code 9, the serial number in the sense data
  void trimCommandLog();  // control_ held

  const size_t index_;
  const NodeKind kind_;
  Node* node_ = nullptr;
  Machine* machine_ = nullptr;

  // The firmware state; handlers run with it held.
  mutable std::recursive_mutex state_;
  AdapterDescription description_;
  FirmwareState firmware_;
  Storage storage_;
  EventLog events_;
  StateEvents stateEvents_;
  std::atomic<bool> poweredOn_{false};
  struct Registered {
    Handler handler;
    std::optional<uint8_t> direction;
  };
  std::map<Key, Registered> handlers_;
  // The configuration the adapter was made with; a power cycle restores it where the host keeps settings.
  Adapter_Config_V2 factoryConfig_{};
  // A disk out of the machine, with its firmware-side state, until it is plugged in again.
  struct Unplugged {
    Disk disk;
    std::optional<DiskDebug> debug;
    std::optional<AtaDisk> ata;
  };
  std::vector<Unplugged> unplugged_;

  // Test controls.
  mutable std::mutex control_;
  mutable std::condition_variable changed_;
  std::deque<LoggedCommand> log_;
  size_t logDropped_ = 0;  // entries dropped from the front; commands in flight find theirs by number
  size_t logLimit_ = SIZE_MAX;
  std::map<Key, Override> overrides_;
  std::map<Key, std::chrono::microseconds> delays_;
  std::map<Key, bool> gates_;
  std::map<Key, size_t> held_;
};

}  // namespace qxsim
