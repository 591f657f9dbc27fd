#include "image.h"

#include <cstddef>
#include <cstring>
#include <stdexcept>

#include <qxapi/flash.h>

namespace qxsim::tools {

namespace {

constexpr uint16_t kLargestBuild = 255 * 100 + 99;

}  // namespace

std::vector<uint8_t> buildImage(const ImageSpec& spec) {
  if (spec.type != 3 && spec.type != 6)
    throw std::invalid_argument("type " + std::to_string(spec.type) +
                                ": only firmware images (types 3 and 6) carry a version the adapter reports");
  if (spec.size <= QX_FLASH_TRAILER_SIZE || spec.size > kLargestImage)
    throw std::invalid_argument("size " + std::to_string(spec.size) + ": an image holds more than its " +
                                std::to_string(QX_FLASH_TRAILER_SIZE) + "-byte trailer and at most " +
                                std::to_string(kLargestImage) + " bytes");
  const CimVersion& v = spec.version;
  if (v.majorVersion > 255 || v.minorVersion > 255 || v.revisionNumber > 255 || v.buildNumber > kLargestBuild)
    throw std::invalid_argument("version " + versionText(v) + " does not fit a trailer");
  std::vector<uint8_t> image(spec.size);
  // Bytes that differ from page to page, so a page written in the wrong place shows in a read-back.
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 7 + i / 4096);
  uint8_t* t = image.data() + image.size() - QX_FLASH_TRAILER_SIZE;
  std::memset(t, 0, QX_FLASH_TRAILER_SIZE);
  std::memcpy(t + offsetof(QX_FLASH_TRAILER, magic), QX_FLASH_MAGIC, 8);
  if (spec.broken) t[offsetof(QX_FLASH_TRAILER, magic) + 7] = 'X';
  t[offsetof(QX_FLASH_TRAILER, imageType)] = spec.type;
  t[offsetof(QX_FLASH_TRAILER, major)] = static_cast<uint8_t>(v.majorVersion);
  t[offsetof(QX_FLASH_TRAILER, minor)] = static_cast<uint8_t>(v.minorVersion);
  t[offsetof(QX_FLASH_TRAILER, revision)] = static_cast<uint8_t>(v.revisionNumber);
  t[offsetof(QX_FLASH_TRAILER, buildHundreds)] = static_cast<uint8_t>(v.buildNumber / 100);
  t[offsetof(QX_FLASH_TRAILER, buildUnits)] = static_cast<uint8_t>(v.buildNumber % 100);
  t[offsetof(QX_FLASH_TRAILER, deviceId)] = static_cast<uint8_t>(spec.deviceId);
  t[offsetof(QX_FLASH_TRAILER, deviceId) + 1] = static_cast<uint8_t>(spec.deviceId >> 8);
  return image;
}

CimVersion parseVersion(const std::string& text) {
  uint32_t parts[4] = {};
  size_t at = 0;
  for (int i = 0; i < 4; ++i) {
    const size_t end = at > text.size() ? std::string::npos : i < 3 ? text.find('.', at) : text.size();
    const std::string part = end == std::string::npos ? "" : text.substr(at, end - at);
    if (part.empty() || part.size() > 5 || part.find_first_not_of("0123456789") != std::string::npos)
      throw std::invalid_argument("version '" + text + "': four numbers A.B.C.D are needed");
    parts[i] = static_cast<uint32_t>(std::stoul(part));
    at = end + 1;
  }
  if (parts[0] > 255 || parts[1] > 255 || parts[2] > 255 || parts[3] > kLargestBuild)
    throw std::invalid_argument("version '" + text + "': A, B and C go to 255, D to " +
                                std::to_string(kLargestBuild));
  return CimVersion{static_cast<uint16_t>(parts[0]), static_cast<uint16_t>(parts[1]),
                    static_cast<uint16_t>(parts[2]), static_cast<uint16_t>(parts[3])};
}

std::string versionText(const CimVersion& v) {
  return std::to_string(v.majorVersion) + "." + std::to_string(v.minorVersion) + "." +
         std::to_string(v.revisionNumber) + "." + std::to_string(v.buildNumber);
}

}  // namespace qxsim::tools
