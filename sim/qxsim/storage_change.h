// Changes of the storage model that a command may refuse halfway: the
// change runs on one copy of the model, and a refusal inside drops it.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <type_traits>

#include "qxsim/status.h"
#include "qxsim/storage.h"

namespace qxsim {

// A refusal inside a change: the change is dropped and the command answers @status.
struct Refused {
  uint8_t status;
};
[[noreturn]] inline void refuseWith(uint8_t status) { throw Refused{status}; }

// Runs @f, which may refuse; the answer is its status (success for a void @f).
template <typename F>
uint8_t refusable(F&& f) {
  try {
    if constexpr (std::is_void_v<decltype(f())>) {
      f();
    } else {
      return f();
    }
  } catch (const Refused& r) {
    return r.status;
  } catch (const std::invalid_argument&) {
    return kStatusInvalidField;  // the model's check refused the result
  }
  return kStatusSuccess;
}

// Runs @f on one copy of the model's objects; a refusal inside leaves the model as it was.
template <typename F>
uint8_t change(Storage& storage, F&& f) {
  return refusable([&]() -> uint8_t {
    uint8_t status = kStatusSuccess;
    storage.edit([&](Storage::Objects& o) {
      if constexpr (std::is_void_v<decltype(f(o))>) {
        f(o);
      } else {
        status = f(o);
      }
    });
    return status;
  });
}

}  // namespace qxsim
