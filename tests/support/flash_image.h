// Test images for the flash family: a body that ends in the image trailer.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include <qxapi/flash.h>

namespace qxtest {

// Writes over the end of @image a trailer of @type for PCI device @devId, version 5.1.3.217.
inline void putFlashTrailer(std::vector<uint8_t>& image, QX_U8 type, QX_U16 devId) {
  QX_FLASH_TRAILER t{};
  std::memcpy(t.magic, QX_FLASH_MAGIC, 8);
  t.imageType = type;
  t.major = 5;
  t.minor = 1;
  t.revision = 3;
  t.buildHundreds = 2;
  t.buildUnits = 17;
  t.deviceId = devId;
  std::memcpy(image.data() + image.size() - sizeof t, &t, sizeof t);
}

}  // namespace qxtest
