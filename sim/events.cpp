/*
 * Keeps the adapter's events in a bounded queue that raise and inject fill and drain empties in
 * batches, oldest first. On overflow a lost-events record takes the front place. Time is a base in
 * seconds plus whatever an optional elapsed-time source has counted since. The public methods take
 * the mutex, while make, push and now expect it to be held already.
 */
#include "qxsim/events.h"

#include <cstring>

namespace qxsim {

namespace {
constexpr uint32_t kLostEvents = 0xFFFF;  // class 0 code 65535
constexpr uint8_t kLostSeverity = 4;
}  // namespace

DriverEvent_V2 EventLog::make(uint16_t cls, uint16_t code, uint8_t severity, uint16_t device,
                              std::array<uint32_t, 4> params, const std::vector<uint8_t>& sense) {
  DriverEvent_V2 r;
  std::memset(&r, 0, sizeof r);
  DriverEvent e{};
  e.TimeStamp = now();
  // The number is used up here, so an event dropped later leaves a gap in the sequence.
  e.SequenceNo = nextSequence_++;
  e.EventID = static_cast<uint32_t>(cls) << 16 | code;
  e.Severity = severity;
  e.DeviceID = device;
  std::memcpy(reinterpret_cast<uint8_t*>(&e) + offsetof(DriverEvent, Params), params.data(), 16);
  // The plain event forms the start of the larger record, which lets push and drain copy it out
  // the same way.
  std::memcpy(&r, &e, sizeof e);
  // The firmware reports the length it has; at most the field's 30 bytes travel.
  r.SenseDataLength = static_cast<uint8_t>(sense.size() > 255 ? 255 : sense.size());
  if (!sense.empty())
    std::memcpy(r.SenseData, sense.data(),
                sense.size() < sizeof r.SenseData ? sense.size() : sizeof r.SenseData);
  return r;
}

void EventLog::push(const DriverEvent_V2& record) {
  queue_.push_back(record);
  if (queue_.size() <= kCapacity) return;
  // The oldest real event goes; the lost-events record stays first and takes its number.
  const size_t oldest = lostFirst_ ? 1 : 0;
  DriverEvent dropped;
  std::memcpy(&dropped, &queue_[oldest], sizeof dropped);
  queue_.erase(queue_.begin() + static_cast<long>(oldest));
  // The first overflow drops two events, one for the newcomer and one for the lost-events record;
  // later overflows drop one.
  if (!lostFirst_) {
    std::memcpy(&dropped, &queue_.front(), sizeof dropped);
    queue_.pop_front();
    lostFirst_ = true;
    DriverEvent_V2 lost;
    std::memset(&lost, 0, sizeof lost);
    queue_.push_front(lost);
  }
  DriverEvent lost{};
  lost.TimeStamp = now();
  lost.SequenceNo = dropped.SequenceNo;
  lost.EventID = kLostEvents;
  lost.Severity = kLostSeverity;
  // The third parameter is the last number delivered, so together with SequenceNo it bounds the
  // gap.
  const uint32_t params[4] = {0, 0, lastDelivered_, 0};
  std::memcpy(reinterpret_cast<uint8_t*>(&lost) + offsetof(DriverEvent, Params), params, sizeof params);
  std::memcpy(&queue_.front(), &lost, sizeof lost);
}

uint32_t EventLog::raise(uint16_t cls, uint16_t code, uint8_t severity, uint16_t device,
                         std::array<uint32_t, 4> params, const std::vector<uint8_t>& sense) {
  std::lock_guard lock(mutex_);
  DriverEvent_V2 r = make(cls, code, severity, device, params, sense);
  push(r);
  return r.Event.SequenceNo;
}

void EventLog::inject(const DriverEvent_V2& record) {
  std::lock_guard lock(mutex_);
  push(record);
}

void EventLog::setStuckFull(bool stuck) {
  std::lock_guard lock(mutex_);
  stuckFull_ = stuck;
}

uint32_t EventLog::now() const {
  if (!elapsed_) return clock_;
  return static_cast<uint32_t>(clock_ + (elapsed_() - elapsedAtSet_));
}

void EventLog::follow(std::function<uint64_t()> elapsed) {
  std::lock_guard lock(mutex_);
  // Banks the time counted so far before the source changes, or the clock would jump.
  clock_ = now();
  elapsed_ = std::move(elapsed);
  elapsedAtSet_ = elapsed_ ? elapsed_() : 0;
}

void EventLog::setClock(uint32_t seconds) {
  std::lock_guard lock(mutex_);
  clock_ = seconds;
  // Restarts the elapsed count, so time from before the call is not added to the new value.
  elapsedAtSet_ = elapsed_ ? elapsed_() : 0;
}

void EventLog::advance(uint32_t seconds) {
  std::lock_guard lock(mutex_);
  clock_ += seconds;
}

uint32_t EventLog::clock() const {
  std::lock_guard lock(mutex_);
  return now();
}

std::vector<DriverEvent_V2> EventLog::drain() {
  std::lock_guard lock(mutex_);
  if (stuckFull_)
    while (queue_.size() < kBatch) push(make(12, 7, 4, 0, {}, {}));
  std::vector<DriverEvent_V2> out;
  while (!queue_.empty() && out.size() < kBatch) {
    out.push_back(queue_.front());
    queue_.pop_front();
  }
  // The lost-events record sits at the front and leaves with this batch; the next overflow has to
  // make a new one.
  lostFirst_ = false;
  if (!out.empty()) {
    DriverEvent last;
    std::memcpy(&last, &out.back(), sizeof last);
    lastDelivered_ = last.SequenceNo;
  }
  return out;
}

size_t EventLog::pending() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

uint32_t EventLog::lastDelivered() const {
  std::lock_guard lock(mutex_);
  return lastDelivered_;
}

}  // namespace qxsim
