/*
 * Emulates one adapter: command handlers are kept in a table by group and sub code, and run()
 * takes each command from the host through logging, the target check, gates, delays and forced
 * statuses before dispatch() calls its handler. The lock state_ covers the description, the
 * firmware state, the handler table and the unplugged disks, and stays held while a handler runs.
 * The lock control_ covers the log, gates, delays and overrides, and is released before the
 * handler starts, so a test can steer one command while another executes. Methods that hold state_
 * call others that take it again, so it has to be recursive.
 */
#include "qxsim/adapter.h"

#include <qxapi/driver.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <set>
#include <thread>

#include <string.h>
#include <unistd.h>

#include "qxsim/directions.h"
#include "qxsim/families.h"
#include "qxsim/list_command.h"
#include "qxsim/machine.h"

namespace qxsim {

namespace {
// Zero means that no process was named on this thread; requestingProcess() then answers with the
// real one.
thread_local pid_t requester = 0;
}

pid_t requestingProcess() { return requester ? requester : ::getpid(); }
// The previous value is kept so that nested scopes unwind correctly: the inner one ending brings
// back the outer pid, not zero.
RequestingProcess::RequestingProcess(pid_t pid) : previous_(requester) { requester = pid; }
RequestingProcess::~RequestingProcess() { requester = previous_; }

Adapter::Adapter(size_t index, NodeKind kind, AdapterDescription description)
    : index_(index), kind_(kind), description_(std::move(description)), firmware_(description_) {
  // Copied before any command can change the settings; powerCycle() returns to this copy.
  factoryConfig_ = firmware_.config;
  registerAdapterFamily(*this);
  registerBbuFamily(*this);
  registerPhyFamily(*this);
  registerDebugFamily(*this);
  registerPdFamily(*this);
  registerBlockFamily(*this);
  registerVdFamily(*this);
  registerDgFamily(*this);
  registerEventFamily(*this);
  registerFlashFamily(*this);
  registerEnclosureFamily(*this);
  registerPassThroughFamily(*this);
  registerPdStateFamily(*this);
  registerAesFamily(*this);
  registerTandrelFamily(*this);
  // The adapter's clock runs with the emulator's.
  events_.follow([this] { return storage_.clockSeconds(); });
}

void Adapter::reportPowerOn() {
  const std::string serial = description().serial;
  events_.raise(0, 9, 6, static_cast<uint16_t>(index_), {},
                std::vector<uint8_t>(serial.begin(), serial.end()));
}

void Adapter::powerOn() {
  // The exchange lets only the first call through, so the hook is set once and later power cycles
  // do not come this way.
  if (poweredOn_.exchange(true)) return;
  reportPowerOn();
  // Set after the power-on event, so storage changes made before this point raise no events
  // through the hook.
  storage_.setCommitHook([this](const Storage::View& before, const Storage::View& after, uint32_t seconds) {
    stateEvents_.storageChanged(before, after, seconds, events_);
  });
}

void Adapter::powerCycle() {
  std::lock_guard lock(state_);
  const Adapter_Info info = buildAdapterInfo(description_);
  // Without QX_ADV_OWN_SETTINGS the adapter forgets changed settings and starts again from its
  // factory configuration.
  if (!(info.AdvancedFeatures & QX_ADV_OWN_SETTINGS)) firmware_.config = factoryConfig_;
  resetFirmware();
  // Disks with a default write cache return to it; those without one keep their current setting.
  storage_.batch([&] {
    for (const Disk& d : storage_.disks())
      if (d.defaultWriteCache && d.writeCache != *d.defaultWriteCache)
        storage_.updateDisk(d.id, [](Disk& changed) { changed.writeCache = *changed.defaultWriteCache; });
  });
  // Once poweredOn_ is set, powerOn() would return without raising the event, so a later cycle
  // reports directly.
  if (poweredOn_)
    reportPowerOn();
  else
    powerOn();
}

bool Adapter::unplugDisk(const std::string& serial) {
  std::lock_guard lock(state_);
  // Only present disks count, so an absent VD member with the same serial is passed over.
  for (const Disk& d : storage_.disks())
    if (d.present && d.serial == serial) return unplugDiskById(d.id);
  return false;
}

bool Adapter::unplugDiskById(uint16_t hdId) {
  std::lock_guard lock(state_);
  // This copy is taken before loseDisk(), which may remove the disk from the model; plugDisk()
  // later rebuilds the disk from it.
  const std::optional<Disk> disk = storage_.disk(hdId);
  if (!disk || !disk->present) return false;
  loseDisk(storage_, hdId, true);
  // What the firmware keeps of the disk leaves with it; a VD member stays behind as absent and keeps
  // its copy, any other disk's ID is free and a later disk under it starts clean.
  const bool gone = !storage_.disk(hdId);
  Unplugged out{*disk, std::nullopt, std::nullopt};
  if (auto d = firmware_.disks.find(hdId); d != firmware_.disks.end()) {
    out.debug = d->second;
    if (gone) firmware_.disks.erase(d);
  }
  if (auto a = firmware_.ata.find(hdId); a != firmware_.ata.end()) {
    out.ata = a->second;
    if (gone) firmware_.ata.erase(a);
  }
  unplugged_.push_back(std::move(out));
  return true;
}

// Returns the disk's new ID, or nothing when no unplugged disk has that serial or the IDs have run
// out; in the latter case the disk stays in the waiting list.
std::optional<uint16_t> Adapter::plugDisk(const std::string& serial) {
  std::lock_guard lock(state_);
  auto waiting = std::find_if(unplugged_.begin(), unplugged_.end(),
                              [&](const Unplugged& u) { return u.disk.serial == serial; });
  if (waiting == unplugged_.end()) return std::nullopt;
  const Storage::View v = storage_.view();
  // Absent VD members keep their IDs in the model, as present disks do.
  std::set<uint16_t> taken;
  for (const Disk& d : storage_.disks()) taken.insert(d.id);
  taken.insert(v.expanderIds().begin(), v.expanderIds().end());
  taken.insert(v.portMultiplierIds().begin(), v.portMultiplierIds().end());
  // The disk's former ID counts as taken even if it is free, so it comes back under another one.
  // With disks 0 and 2 present and disk 1 unplugged, the set is 0, 1, 2 and the disk returns as 3.
  taken.insert(waiting->disk.id);
  uint16_t id = 0;
  while (taken.count(id)) {
    // The search ends at 0xFFFE because 0xFFFF means "none" in 16-bit ID fields.
    if (id == 0xFFFE) return std::nullopt;  // no ID left
    ++id;
  }
  Disk d = waiting->disk;
  d.id = id;
  d.writeCache = d.defaultWriteCache.value_or(d.writeCache);
  d.present = true;
  d.online = true;
  // Whatever it was before, the disk returns as a free one without a disk group or activity; old
  // VD membership is not restored.
  d.role = DiskRole::Free;
  d.dgId = kNoDg;
  d.activity = Activity{};
  storage_.addDisk(d);
  // Anything left under the new ID is dropped first, so that the disk carries only the state saved
  // when it was unplugged.
  firmware_.disks.erase(id);
  firmware_.ata.erase(id);
  if (waiting->debug) firmware_.disks[id] = std::move(*waiting->debug);
  if (waiting->ata) firmware_.ata[id] = std::move(*waiting->ata);
  // Erased last, since the lines above still read and move from this entry.
  unplugged_.erase(waiting);
  return id;
}

std::vector<std::string> Adapter::unpluggedSerials() const {
  std::lock_guard lock(state_);
  std::vector<std::string> out;
  for (const Unplugged& u : unplugged_) out.push_back(u.disk.serial);
  return out;
}

Adapter::~Adapter() {
  // A test that forgot a gate must not leave a caller blocked on a dead adapter.
  std::lock_guard lock(control_);
  gates_.clear();
  changed_.notify_all();
}

uint32_t Adapter::virtualDeviceId() const {
  std::lock_guard lock(state_);
  // An adapter without a configured ID answers to its index; run() compares target IDs with this
  // value.
  return description_.virtualDeviceId.value_or(static_cast<uint32_t>(index_));
}

AdapterDescription Adapter::description() const {
  std::lock_guard lock(state_);
  return description_;
}

void Adapter::setDescription(const AdapterDescription& description) {
  std::lock_guard lock(state_);
  // The battery event needs both the old and the new value, so it must come before the description
  // is overwritten. Before power-on no event is raised.
  if (poweredOn_)
    stateEvents_.batteryPresence(description_.batteryPresent, description.batteryPresent, events_);
  description_ = description;
  firmware_.follow(description_);
}

// Puts a flashed version into effect. The pending value is cleared, so a second reset changes
// nothing until another version is flashed.
void Adapter::resetFirmware() {
  std::lock_guard lock(state_);
  if (!firmware_.flash.pendingFirmwareVersion) return;
  description_.firmwareVersion = *firmware_.flash.pendingFirmwareVersion;
  firmware_.flash.pendingFirmwareVersion.reset();
}

Adapter_Info Adapter::info() const {
  std::lock_guard lock(state_);
  return buildAdapterInfo(description_);
}

// Gives bytes from the KiB in the adapter's record: a MaxBufferSize of 64 allows 65536.
uint32_t Adapter::transferLimit() const {
  // What the firmware reports is what it takes; reading 1 KiB as 2 is the hosts' rule.
  return static_cast<uint32_t>(info().MaxBufferSize) * 1024u;
}

void Adapter::registerCommand(uint8_t group, uint8_t sub, Handler handler, std::optional<uint8_t> direction) {
  std::lock_guard lock(state_);
  // A second registration under the same codes replaces the first, so the order of the family
  // calls in the constructor matters where they overlap.
  handlers_[key(group, sub)] = Registered{std::move(handler), direction};
}

// A direction given at registration wins over the declared one; a command with neither counts as
// moving data both ways.
uint8_t Adapter::commandDirection(const uint8_t* cdb) const {
  {
    std::lock_guard lock(state_);
    auto h = handlers_.find(key(cdb[0], cdb[1]));
    if (h != handlers_.end() && h->second.direction) return *h->second.direction;
  }
  return declaredDirection(cdb).value_or(QX_DATA_BOTH);
}

std::vector<std::pair<uint8_t, uint8_t>> Adapter::commands() const {
  std::lock_guard lock(state_);
  std::vector<std::pair<uint8_t, uint8_t>> out;
  // The key holds the group in its high byte and the sub code in its low byte: 0xF102 comes back
  // as F1 and 02.
  for (const auto& [k, h] : handlers_)
    out.emplace_back(static_cast<uint8_t>(k >> 8), static_cast<uint8_t>(k));
  return out;
}

std::pair<Handler, std::optional<uint8_t>> Adapter::registration(uint8_t group, uint8_t sub) const {
  std::lock_guard lock(state_);
  auto h = handlers_.find(key(group, sub));
  // An unknown command gives an empty handler and no direction.
  if (h == handlers_.end()) return {};
  return {h->second.handler, h->second.direction};
}

bool Adapter::hasCommand(uint8_t group, uint8_t sub) const {
  std::lock_guard lock(state_);
  return handlers_.count(key(group, sub)) != 0;
}

void Adapter::addListCommand(uint8_t group, uint8_t sub, size_t recordSize,
                             std::vector<std::vector<uint8_t>> records, IdOf idOf) {
  std::vector<ListRecord> list;
  for (size_t i = 0; i < records.size(); ++i) {
    // The ID must be read before the record is moved on the next line. Without idOf, a record's
    // position is its ID.
    uint16_t id = idOf ? idOf(records[i], i) : static_cast<uint16_t>(i);
    list.push_back(ListRecord{id, std::move(records[i])});
  }
  // The handler owns the list, so the records stay as they were at registration.
  registerCommand(group, sub, [recordSize, list = std::move(list)](Adapter& a, Command& c) {
    return answerList(a, c, recordSize, list);
  });
}

// A negative targetId skips the target check. With asDefined the command's own direction replaces
// the caller's; the log still records the caller's.
uint8_t Adapter::run(const uint8_t* cdb, void* data, uint32_t length, uint8_t direction, NodeKind via,
                     int targetId, bool asDefined) {
  Command command;
  std::memcpy(command.cdb.data(), cdb, command.cdb.size());
  command.length = length;
  command.direction = commandDirection(command.cdb.data());
  const Key k = key(command.group(), command.sub());
  // Some commands' data the driver copies both ways whatever the host's direction code.
  const bool eitherWay = movesEitherWay(command.cdb.data());
  const uint8_t moved = asDefined ? command.direction : direction;
  const bool sends = eitherWay || sendsData(moved);
  // The firmware reads only data that reached it and gives back only what its command answers.
  const bool takes = eitherWay || (sends && sendsData(command.direction));
  // Both sides must agree: if the host asks only to send, a command that answers with data leaves
  // the host's buffer unchanged.
  const bool returns = eitherWay || (returnsData(moved) && returnsData(command.direction));
  const bool secret = keepsDataOutOfLog(command.cdb.data());

  size_t entry = SIZE_MAX;
  // Logged before the command runs, so a command waiting at a gate is already visible in the log.
  if (std::unique_lock lock(control_); logLimit_ > 0) {
    LoggedCommand logged;
    logged.cdb = command.cdb;
    logged.length = length;
    logged.direction = direction;
    logged.via = via;
    logged.targetId = targetId;
    logged.needed = command.direction;
    logged.pid = requestingProcess();
    if (sends && data && length && !secret) {
      const auto* bytes = static_cast<const uint8_t*>(data);
      logged.dataSent.assign(bytes, bytes + length);
    }
    // An absolute number that survives trimming. With 5 entries dropped and 3 in the log it is 8;
    // once 7 are dropped, finish() finds the entry at index 1.
    entry = logDropped_ + log_.size();
    log_.push_back(std::move(logged));
    trimCommandLog();
  }
  // Each return below passes through here, so refused and overridden commands get their status
  // logged too.
  auto finish = [&](uint8_t status, const uint8_t* returned = nullptr) {
    std::lock_guard lock(control_);
    // The entry may have been cleared or pushed out while the command ran.
    if (entry != SIZE_MAX && entry >= logDropped_ && entry - logDropped_ < log_.size()) {
      LoggedCommand& logged = log_[entry - logDropped_];
      logged.status = status;
      if (returned) logged.dataReturned.assign(returned, returned + length);
    }
    return status;
  };

  // The driver checks the target before the firmware sees anything.
  if (targetId >= 0 && static_cast<uint32_t>(targetId) != virtualDeviceId())
    return finish(kStatusWrongTarget);

  std::chrono::microseconds delay{0};
  std::optional<uint8_t> overridden;
  {
    std::unique_lock lock(control_);
    if (auto g = gates_.find(k); g != gates_.end() && g->second) {
      ++held_[k];
      // Wakes waitUntilHeld(), which watches the count just raised.
      changed_.notify_all();
      // The gate is looked up afresh on each wake-up because the destructor may have cleared the
      // map; a missing gate counts as open.
      changed_.wait(lock, [&] {
        auto open = gates_.find(k);
        return open == gates_.end() || !open->second;
      });
      --held_[k];
    }
    // Read only after the gate opens, so a delay or override set while the command was held still
    // applies to it.
    if (auto d = delays_.find(k); d != delays_.end()) delay = d->second;
    if (auto o = overrides_.find(k); o != overrides_.end()) {
      overridden = o->second.status;
      if (o->second.times == Times::Once) overrides_.erase(o);
    }
  }
  // Slept without a lock, so other commands are not slowed. An overridden command waits as well,
  // but its handler never runs and the caller's data stays untouched.
  if (delay.count() > 0) std::this_thread::sleep_for(delay);
  if (overridden) return finish(*overridden);

  // Never null, so handlers may copy zero bytes without a check.
  std::vector<uint8_t> work(std::max<uint32_t>(length, 1), 0);
  if (takes && data && length) std::memcpy(work.data(), data, length);
  command.data = work.data();
  bool executed = false;
  uint8_t status = dispatch(command, executed);
  // Only a command the firmware executed has a data phase back to the host.
  const bool returned = executed && returns && data && length;
  // The whole buffer goes back whatever the handler's status. Bytes it did not write are the
  // host's own if the command took data, otherwise zero.
  if (returned) std::memcpy(data, work.data(), length);
  const uint8_t result = finish(status, returned && !secret ? work.data() : nullptr);
  // Must follow finish(), which may still read the buffer.
  if (secret) explicit_bzero(work.data(), work.size());
  return result;
}

uint8_t Adapter::dispatch(Command& command, bool& executed) {
  // Held for the whole handler, so an adapter executes one command at a time.
  std::lock_guard lock(state_);
  auto h = handlers_.find(key(command.group(), command.sub()));
  if (h == handlers_.end()) return kStatusUnknownCommand;
  // Left false for an unknown command, which tells run() to return no data.
  executed = true;
  return h->second.handler(*this, command);
}

// Runs a command from inside another. It takes no lock, so the caller must already hold state_, as
// a handler under dispatch() does; the log, gates, delays and overrides are bypassed.
uint8_t Adapter::runEmbedded(Command& command) {
  auto h = handlers_.find(key(command.group(), command.sub()));
  if (h == handlers_.end()) return kStatusUnknownCommand;
  return h->second.handler(*this, command);
}

std::vector<LoggedCommand> Adapter::commandLog() const {
  std::lock_guard lock(control_);
  return {log_.begin(), log_.end()};
}

// Counts what the log still holds, including commands that were refused or are still waiting;
// cleared and trimmed entries are not counted.
size_t Adapter::commandCount(uint8_t group, uint8_t sub) const {
  std::lock_guard lock(control_);
  return static_cast<size_t>(std::count_if(log_.begin(), log_.end(), [&](const LoggedCommand& c) {
    return c.cdb[0] == group && c.cdb[1] == sub;
  }));
}

void Adapter::clearCommandLog() {
  std::lock_guard lock(control_);
  // Moving the base past the cleared entries makes finish() ignore commands that were still
  // running, instead of writing into newer entries.
  logDropped_ += log_.size();
  log_.clear();
}

// A limit of 0 empties the log and stops run() from logging.
void Adapter::setCommandLogLimit(size_t limit) {
  std::lock_guard lock(control_);
  logLimit_ = limit;
  trimCommandLog();
}

// The caller must hold control_. Each removal advances logDropped_, which keeps the absolute entry
// numbers valid.
void Adapter::trimCommandLog() {
  while (log_.size() > logLimit_) {
    log_.pop_front();
    ++logDropped_;
  }
}

void Adapter::overrideStatus(uint8_t group, uint8_t sub, uint8_t status, Times times) {
  std::lock_guard lock(control_);
  overrides_[key(group, sub)] = Override{status, times};
}

void Adapter::clearOverride(uint8_t group, uint8_t sub) {
  std::lock_guard lock(control_);
  overrides_.erase(key(group, sub));
}

void Adapter::setDelay(uint8_t group, uint8_t sub, std::chrono::microseconds delay) {
  std::lock_guard lock(control_);
  delays_[key(group, sub)] = delay;
}

void Adapter::hold(uint8_t group, uint8_t sub) {
  std::lock_guard lock(control_);
  gates_[key(group, sub)] = true;
}

void Adapter::release(uint8_t group, uint8_t sub) {
  std::lock_guard lock(control_);
  // Opens the gate for all commands waiting at it as well as for later ones, until hold() closes
  // it again.
  gates_[key(group, sub)] = false;
  changed_.notify_all();
}

// Returns at once if a command is already held, and false if none arrives within the timeout.
bool Adapter::waitUntilHeld(uint8_t group, uint8_t sub, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(control_);
  return changed_.wait_for(lock, timeout, [&] {
    auto h = held_.find(key(group, sub));
    return h != held_.end() && h->second > 0;
  });
}

size_t Adapter::heldCount(uint8_t group, uint8_t sub) const {
  std::lock_guard lock(control_);
  auto h = held_.find(key(group, sub));
  return h == held_.end() ? 0 : h->second;
}

// Faults of the device node, unlike the overrides above, are kept by the node itself, so these
// calls take neither lock here.
void Adapter::failIoctl(int err, int count) { node_->failIoctl(err, count); }
size_t Adapter::ioctlAttempts() const { return node_->ioctlAttempts(); }
void Adapter::failReceiveDiagnostic(int count) { node_->failReceiveDiagnostic(count); }
void Adapter::injectSgStatus(const SgStatus& status, int count) { node_->injectSgStatus(status, count); }
void Adapter::remove() { machine_->remove(*this); }
bool Adapter::removed() const { return node_->removed(); }

}  // namespace qxsim
