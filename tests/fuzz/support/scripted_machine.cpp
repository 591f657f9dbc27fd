/*
 * Puts a dispatcher in front of the command handlers of an emulated machine, so the library gets
 * either the emulator's answer or one scripted from fuzz input. The singleton builds the machine,
 * wraps its handlers, then initialises the library and looks up its adapter IDs. A Script
 * registers itself in the shared Impl for its lifetime; dispatch finds it there under the mutex
 * and passes it the owner thread's commands. Its destructor withdraws it and, when recording,
 * writes the seed files.
 */
#include "support/scripted_machine.h"

#include <qxapi/adapter.h>
#include <qxapi/api.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "scenario.h"
#include "support/emulated_machine.h"

namespace qxtest::fuzz {

struct ScriptedMachine::Impl {
  EmulatedMachine emulated;
  std::mutex mutex;  // guards script and owner
  Script* script = nullptr;
  std::thread::id owner;
  const char* recordDir = std::getenv("QX_FUZZ_RECORD");

  uint8_t dispatch(size_t adapter, const qxsim::Handler& real, qxsim::Adapter& a, qxsim::Command& c) {
    Script* s;
    {
      // The lock covers only the lookup, not the answer. Using s after unlocking relies on the
      // script being destroyed on the thread that created it, the only thread that gets past the
      // owner test.
      std::lock_guard lock(mutex);
      s = script;
      if (s && owner != std::this_thread::get_id()) return qxsim::kStatusUnknownCommand;
    }
    return s ? s->run(adapter, real, a, c) : real(a, c);
  }
};

namespace {
ScriptedMachine* theMachine = nullptr;

void put16(std::vector<uint8_t>& out, size_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}
}  // namespace

void destroyScriptedMachine() {
  // Finalised while the machine still exists, so whatever the library does with its adapters on
  // the way out finds them alive.
  QX_API_Finalize();
  delete theMachine;
  theMachine = nullptr;
}

ScriptedMachine::ScriptedMachine() : impl_(new Impl) {
  qxsim::Machine& m = impl_->emulated.machine();
  try {
    qxsim::tools::populate(m, qxsim::tools::loadScenario(QX_FUZZ_MACHINE));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", QX_FUZZ_MACHINE, e.what());
    std::abort();
  }
  for (size_t i = 0; i < m.adapterCount(); ++i) {
    qxsim::Adapter& a = m.adapter(i);
    a.setCommandLogLimit(0);
    for (const auto& [group, sub] : a.commands()) {
      // The original handler moves into the wrapper and the direction is registered again
      // unchanged. The index is captured because a handler receives the adapter but not its
      // position in the machine.
      auto [real, direction] = a.registration(group, sub);
      a.registerCommand(
          group, sub,
          [impl = impl_, i, real = std::move(real)](qxsim::Adapter& self, qxsim::Command& c) {
            return impl->dispatch(i, real, self, c);
          },
          direction);
    }
  }
  // The wrappers are already in place, but no script is active, so commands sent during
  // initialisation reach the emulator's own handlers.
  QX_FUZZ_CHECK(QX_API_Initialize() == 0);
  // The library's virtual IDs, by the serial number each adapter reports.
  const QX_U8 count = QX_Adapter_GetCount();
  for (QX_U8 id = 0; id < count; ++id) {
    Adapter_Info info;
    QX_U8 n = 0;
    QX_FUZZ_CHECK(QX_Adapter_GetInfo(id, &n, &info) == 0);
    const std::string serial(reinterpret_cast<const char*>(info.SerialNo),
                             strnlen(reinterpret_cast<const char*>(info.SerialNo), sizeof info.SerialNo));
    if (serial == m.adapter(0).description().serial) paged_ = id;
    if (m.adapterCount() > 1 && serial == m.adapter(1).description().serial) fixed_ = id;
  }
  // 255 is the initial value of both IDs and means that no serial number matched, so the scenario
  // must hold two adapters that the library also reports.
  QX_FUZZ_CHECK(paged_ != 255 && fixed_ != 255);
}

ScriptedMachine::~ScriptedMachine() { delete impl_; }

ScriptedMachine& ScriptedMachine::instance() {
  if (!theMachine) {
    theMachine = new ScriptedMachine;
    // After the library's own statics, so it finalises before they go.
    std::atexit(destroyScriptedMachine);
  }
  return *theMachine;
}

qxsim::Machine& ScriptedMachine::machine() { return impl_->emulated.machine(); }
qx::os::EmulatedPlatform& ScriptedMachine::platform() { return impl_->emulated.platform(); }

ScriptedMachine::Script::Script(ScriptedMachine& machine, Reader& in)
    : machine_(machine), in_(in), prefix_(in.offset()) {
  std::lock_guard lock(machine_.impl_->mutex);
  QX_FUZZ_CHECK(machine_.impl_->script == nullptr);
  // The stored address stays valid because script() constructs its result directly in the caller's
  // object and copying is deleted.
  machine_.impl_->script = this;
  machine_.impl_->owner = std::this_thread::get_id();
}

ScriptedMachine::Script::~Script() {
  {
    std::lock_guard lock(machine_.impl_->mutex);
    machine_.impl_->script = nullptr;
  }
  const char* dir = machine_.impl_->recordDir;
  if (!dir) return;
  const std::string name = inputName().empty() ? "recorded" : inputName();
  std::ofstream out(std::string(dir) + "/" + name, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(in_.data()), static_cast<std::streamsize>(prefix_));
  out.write(reinterpret_cast<const char*>(recorded_.data()), static_cast<std::streamsize>(recorded_.size()));
  QX_FUZZ_CHECK(out.good());
  const char* commands = std::getenv("QX_FUZZ_COMMANDS");
  if (!commands || sent_.empty()) return;
  // The input of sim_requests_fuzz.cpp: the adapter, then per command its index among the adapter's
  // commands, CDB bytes 2-15, the direction, the length and the data as a text.
  std::vector<uint8_t> bytes{static_cast<uint8_t>(sent_[0].adapter)};
  // A seed names a single adapter, so it ends at the first command for another one, or after eight
  // commands.
  for (size_t n = 0; n < sent_.size() && n < 8; ++n) {
    const SentCommand& c = sent_[n];
    if (c.adapter != sent_[0].adapter) break;
    const auto list = machine_.machine().adapter(c.adapter).commands();
    const auto at = std::find(list.begin(), list.end(), std::make_pair(c.cdb[0], c.cdb[1]));
    put16(bytes, static_cast<size_t>(at - list.begin()));
    bytes.insert(bytes.end(), c.cdb.begin() + 2, c.cdb.end());
    bytes.push_back(c.direction);
    put16(bytes, c.length);
    // Trailing zeros are dropped from the text, while the length written above keeps the full
    // size: data 05 00 07 00 00 is stored as length 5 and a text of 3 bytes.
    size_t used = c.data.size();
    while (used > 0 && c.data[used - 1] == 0) --used;
    put16(bytes, used);
    bytes.insert(bytes.end(), c.data.begin(), c.data.begin() + used);
  }
  std::ofstream seed(std::string(commands) + "/" + name, std::ios::binary | std::ios::trunc);
  seed.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

void ScriptedMachine::Script::answer(uint8_t group, uint8_t sub, Answer answer) {
  // Group 0x12 and sub 0x34 make key 0x1234, built the same way in run(). A second answer for the
  // same pair replaces the first.
  answers_[static_cast<uint16_t>(group << 8 | sub)] = std::move(answer);
}

uint8_t ScriptedMachine::Script::run(size_t adapter, const qxsim::Handler& real, qxsim::Adapter& a,
                                     qxsim::Command& c) {
  SentCommand s;
  s.adapter = adapter;
  s.cdb = c.cdb;
  s.length = c.length;
  s.direction = c.direction;
  // Copied before anything answers, since the answer overwrites the buffer; record mode also
  // compares against this copy.
  s.data.assign(c.data, c.data + c.length);
  auto own = answers_.find(static_cast<uint16_t>(c.group() << 8 | c.sub()));
  if (own != answers_.end()) {
    // Takes nothing from the input and adds nothing to the recording, so a replay stays in step
    // only if the harness sets the same answers again.
    s.status = own->second(adapter, c);
  } else if (machine_.impl_->recordDir) {
    s.status = real(a, c);
    // Only the bytes up to the last one the firmware changed.
    size_t n = c.length;
    while (n > 0 && c.data[n - 1] == s.data[n - 1]) --n;
    recorded_.push_back(s.status);
    put16(recorded_, n);
    recorded_.insert(recorded_.end(), c.data, c.data + n);
  } else if (in_.left() > 0) {
    s.status = in_.u8();
    const size_t n = in_.u16();
    // All n bytes are consumed even when the command's buffer is shorter, so the next answer
    // starts at its own status byte: n of 10 for a 4-byte command copies 4 and skips 6.
    const auto [bytes, got] = in_.take(n);
    std::memcpy(c.data, bytes, std::min<size_t>(got, c.length));
  }
  s.returned.assign(c.data, c.data + c.length);
  sent_.push_back(std::move(s));
  // The record was moved into sent_, so the status is read from there.
  return sent_.back().status;
}

}  // namespace qxtest::fuzz
