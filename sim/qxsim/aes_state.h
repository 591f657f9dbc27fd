// The AES state of one adapter's firmware: its ports, each with its
// encryption switch and the key entry it is linked to, and its key entries,
// each holding a key and the user authentication that guards it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "qxsim/description.h"

namespace qxsim {

struct AesPort {
  bool enabled = false;
  std::optional<uint8_t> entry;  // the linked entry
};

struct AesEntry {
  bool used = false;
  uint8_t keyLength = 0;
  std::array<uint8_t, 32> key{};
  std::array<uint8_t, 32> auth{};
};

struct AesState {
  std::vector<AesPort> ports;     // maxAESPort of them
  std::vector<AesEntry> entries;  // maxAESEntry of them
  // Ports and entries follow the description's counts.
  void follow(const AdapterDescription& d) {
    ports.resize(d.maxAESPort);
    entries.resize(d.maxAESEntry);
  }
};

// Why the firmware took a disk offline on an AES port change (class 2 event codes).
inline constexpr uint8_t kOfflinePlainOnAesPort = 55;
inline constexpr uint8_t kOfflineCryptoOnPlainPort = 56;
inline constexpr uint8_t kOfflineCipherMismatch = 57;

}  // namespace qxsim
