// The adapter's event log: what the event fetch (F4) drains.
//
// Events get rising sequence numbers and the adapter clock's time. The log
// holds 4096 events, as real firmware does; beyond that the oldest go and a lost-events record
// (class 0 code 65535, P2 the last sequence number delivered) stands first
// until it is delivered. A fetch drains up to 6, as 64-byte records with
// sense data on adapters with AdvancedFeatures bit 0x1, else 32-byte ones.
#pragma once

#include <qxapi/event.h>

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

namespace qxsim {

class EventLog {
 public:
  static constexpr size_t kCapacity = 4096;
  static constexpr size_t kBatch = 6;

  // Raises one event at the adapter clock's time; returns its sequence number.
  uint32_t raise(uint16_t cls, uint16_t code, uint8_t severity, uint16_t device,
                 std::array<uint32_t, 4> params = {}, const std::vector<uint8_t>& sense = {});
  // Queues @record as it stands (any stamp, severity and sequence number).
  void inject(const DriverEvent_V2& record);
  // Every fetch returns a full batch of made-up events from now on (or no longer).
  void setStuckFull(bool stuck);

  // The adapter clock: seconds since 1970, moved by the host's time command and by advance().
  void setClock(uint32_t seconds);
  void advance(uint32_t seconds);
  uint32_t clock() const;
  // The clock also moves with @elapsed (the emulator's seconds), from the moment it is set.
  void follow(std::function<uint64_t()> elapsed);

  // Takes up to kBatch events off the log, oldest first.
  std::vector<DriverEvent_V2> drain();
  size_t pending() const;
  uint32_t lastDelivered() const;

 private:
  void push(const DriverEvent_V2& record);
  DriverEvent_V2 make(uint16_t cls, uint16_t code, uint8_t severity, uint16_t device,
                      std::array<uint32_t, 4> params, const std::vector<uint8_t>& sense);

  mutable std::mutex mutex_;
  std::deque<DriverEvent_V2> queue_;
  bool lostFirst_ = false;  // queue_.front() is the lost-events record
  bool stuckFull_ = false;
  uint32_t nextSequence_ = 1;
  uint32_t lastDelivered_ = 0;
  uint32_t now() const;          // mutex_ held
  uint32_t clock_ = 1767225600;  // the scenario's start time
  std::function<uint64_t()> elapsed_;
  uint64_t elapsedAtSet_ = 0;
};

}  // namespace qxsim
