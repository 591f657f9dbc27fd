// The flash behind the F6 commands and the READ/WRITE BUFFER commands of
// one emulated adapter: an image slot per type, the byte area, the NVSRAM.
// Part of FirmwareState, so it is guarded by the adapter's state lock.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "qxsim/description.h"

namespace qxsim {

inline constexpr size_t kFlashImageTypes = 10;
inline constexpr uint32_t kFlashByteArea = 16u << 20;    // bytes F6 02 addresses
inline constexpr uint32_t kFlashEraseBlock = 64u << 10;  // F6 01 page n erases block n
inline constexpr uint32_t kNvsramSize = 512;
inline constexpr uint32_t kLargestBufferedImage = 0xFFFFFF;  // the detail's size is 24 bits

// One image type.
struct FlashSlot {
  uint32_t capacity = 65536;  // bytes per buffer
  uint8_t startBufferId = 0;
  uint32_t startOffset = 0;
  std::array<uint8_t, 8> generation{0x01, 0, 0, 0, 0, 0, 0, 0};
  std::map<uint32_t, std::vector<uint8_t>> buffers;  // by buffer ID, capacity bytes each
  std::vector<uint8_t> image;                        // the committed image
  std::vector<uint8_t> incoming;                     // pieces of the self engine's image so far
  std::optional<uint64_t> readAt;                    // the self engine's read: the next byte it serves
  uint32_t commits = 0;
  uint32_t failedCommits = 0;

  // Buffer IDs this slot can use: from its start ID up to 255 and no more than its largest image needs.
  bool knowsBuffer(uint32_t id) const;
};

// How the firmware answers the self engine's F6 00 data commands (tests change it).
struct SelfAcceptPolicy {
  uint16_t acceptAtMost = 0;            // writes: 0 whole pieces, else at most this many bytes per reply
  uint32_t zeroReplies = 0;             // the next n data commands accept or deliver nothing
  std::optional<uint16_t> replySize;    // every reply claims this Size
  std::optional<uint32_t> failAtPiece;  // this data command (counted from 0) answers failStatus, Size 0
  uint8_t failStatus = 0x25;
  uint32_t pieces = 0;  // data commands seen
};

struct FlashState {
  explicit FlashState(const AdapterDescription& d);
  void follow(const AdapterDescription& d);

  std::array<FlashSlot, kFlashImageTypes> slots;
  int openSlot = -1;  // the slot the buffers address: the last one F6 03 described
  std::array<std::optional<uint32_t>, kFlashImageTypes> announced;  // F6 05 sizes
  SelfAcceptPolicy self;
  std::map<uint32_t, std::vector<uint8_t>> blocks;  // the byte area by erase block; absent reads 0
  std::array<uint8_t, kNvsramSize> nvsram{};
  // A committed firmware image's version, reported after the next reset.
  std::optional<CimVersion> pendingFirmwareVersion;

  uint8_t byteAt(uint32_t offset) const;
  void setByte(uint32_t offset, uint8_t value);
  // Lays the committed image of @slot into its buffers (what READ BUFFER serves).
  void openImage(size_t slot);

 private:
  uint32_t capacity_ = 0;
};

}  // namespace qxsim
