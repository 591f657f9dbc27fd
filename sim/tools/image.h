// qxsim image: firmware image files for the emulated adapters, as the flash
// commands take them: the image bytes, then the 72-byte trailer that names
// the image type, the version and the PCI device ID it is for (its last 8
// bytes zero: the buffer engine puts the slot's generation there).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <qxsim/description.h>

namespace qxsim::tools {

struct ImageSpec {
  uint8_t type = 3;  // 3 or 6: the firmware images whose version an adapter reports after a restart
  CimVersion version;
  uint16_t deviceId = 0x7380;
  uint32_t size = 65536;  // bytes of the whole file, trailer included
  bool broken = false;    // the trailer's magic is damaged: no tool takes the image
};

inline constexpr uint32_t kLargestImage = 0xFFFFFF;  // what the adapters' buffers describe (24 bits)

// The image file of @spec. Throws std::invalid_argument for a type, version or size no image can have.
std::vector<uint8_t> buildImage(const ImageSpec& spec);

// "A.B.C.D" (each 0-255, D 0-25599: the trailer keeps it as hundreds and units). Throws
// std::invalid_argument naming what is wrong.
CimVersion parseVersion(const std::string& text);

std::string versionText(const CimVersion& version);

}  // namespace qxsim::tools
