// Firmware flash (opcode group 0xF6): image pages through the adapter's
// engine, erasing, flash bytes, NVSRAM, and the version of image files.
#include <fcntl.h>
#include <sys/stat.h>

#include <qxapi/driver.h>
#include <qxapi/flash.h>
#include <qxapi/status.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "function/flash/flashFunction.h"
#include "interface/familyFrame.h"
#include "interface/flashInternal.h"
#include "os/platform.h"

using namespace qx;
using qx::family::Cdb;

namespace {
constexpr QX_U8 kErase = 0x01;
constexpr QX_U8 kBytes = 0x02;
constexpr QX_U8 kNvsram = 0x04;
constexpr QX_U8 kPreData = 0x05;
constexpr QX_U8 kEraseLow = 0x01;
constexpr QX_U8 kEraseHigh = 0xFE;

constexpr QX_U8 kBiosType = 2;
// The BIOS version reader goes as far as the device ID at bytes 34 and 35, so a shorter buffer is
// refused.
constexpr QX_U32 kBiosHeader = 36;
// Only the first 2 MB of a file are considered; the search for a trailer runs backward from there
// or from the end of a shorter file.
constexpr off_t kSearchLimit = 0x200000;
constexpr size_t kSegment = 4096;
constexpr int kSegmentsSearched = 11;

using family::Target;

// A null @out means that the caller does not want the version. The copy by bytes makes no demand
// on the alignment of @out.
void putVersion(PVersion_Info_CIM out, QX_U16 major, QX_U16 minor, QX_U16 revision, QX_U16 build) {
  if (!out) return;
  const Version_Info_CIM v{major, minor, revision, build};
  std::memcpy(out, &v, sizeof v);
}

void putU16(QX_U16* out, QX_U16 value) {
  if (out) std::memcpy(out, &value, sizeof value);
}

QX_U16 le16(const QX_U8* p) { return static_cast<QX_U16>(p[0] | p[1] << 8); }

// Version and device ID of a trailer whose magic was checked.
void readTrailer(const QX_U8* trailer, PVersion_Info_CIM version, QX_U16* devId) {
  // Bytes 9 to 11 are major, minor and revision. The build number is split into hundreds and the
  // rest: 12 and 34 give 1234.
  putVersion(version, trailer[9], trailer[10], trailer[11],
             static_cast<QX_U16>(trailer[12] * 100 + trailer[13]));
  putU16(devId, le16(trailer + offsetof(QX_FLASH_TRAILER, deviceId)));
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n'; }
bool isNameStart(char c) { return c == '_' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool isNameChar(char c) { return isNameStart(c) || (c >= '0' && c <= '9'); }

// Reads up to @len bytes at @offset, as many as the file holds.
ssize_t readAt(os::Platform& p, int fd, off_t offset, QX_U8* buf, size_t len) {
  // Returns -1 when a seek or read fails, and otherwise the bytes obtained. Fewer than @len means
  // that the file ended, since a short read is continued until then.
  if (p.seek(fd, offset, SEEK_SET) != offset) return -1;
  size_t got = 0;
  while (got < len) {
    const ssize_t n = p.read(fd, buf + got, len - got);
    if (n < 0) return -1;
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(got);
}
}  // namespace

namespace qx {

QX_BOOLEAN QX_Flash_HeadCheck(const QX_U8* buff, QX_U8 type) {
  // Needs at least 9 readable bytes: 8 of magic and the image type behind them.
  return std::memcmp(buff, QX_FLASH_MAGIC, 8) == 0 && buff[8] == type ? QX_TRUE : QX_FALSE;
}

// @buff points at the trailer, not at the start of the image. On a mismatch the outputs are left
// untouched.
QX_U8 interGetFirmwareVersion(const QX_U8* buff, PVersion_Info_CIM FWVersion, QX_U16* DevID, QX_U8 type) {
  if (!QX_Flash_HeadCheck(buff, type)) return QX_STATUS_FLASH_IMAGE;
  readTrailer(buff, FWVersion, DevID);
  return QX_STATUS_SUCCESS;
}

QX_U8 interGetBiosVersion(const QX_U8* buff, PVersion_Info_CIM BiosVersion, QX_U16* DevID) {
  if (buff[6] < '0') {
    putVersion(BiosVersion, le16(buff + 6), le16(buff + 8), le16(buff + 10), le16(buff + 12));
  } else {
    auto digit = [&](size_t at) { return static_cast<QX_U16>(static_cast<QX_U8>(buff[at] - '0')); };
    putVersion(BiosVersion, digit(6), digit(8), digit(10), static_cast<QX_U16>(digit(12) * 10 + digit(13)));
  }
  putU16(DevID, le16(buff + 34));
  return QX_STATUS_SUCCESS;
}

// Expands a leading ~ and variables in the form $NAME or ${NAME}. The scan moves through @path
// only, so text that comes from a home directory or a variable is not expanded again.
bool inter_Flash_ExpandPath(const std::string& path, std::string& out) {
  os::Platform& p = os::platform();
  // Nothing is ever run on behalf of a file name.
  if (path.find('`') != std::string::npos || path.find("$(") != std::string::npos) return false;
  out.clear();
  size_t i = 0;
  if (!path.empty() && path[0] == '~') {
    // Without a slash find gives npos, and the minimum turns that into the end of the path. For
    // "~/fw.bin" the user name is empty, the home directory replaces the ~, and copying goes on at
    // the slash.
    const size_t end = std::min(path.find('/'), path.size());
    std::string home;
    // If the lookup fails, i stays 0 and the ~ is copied as an ordinary character.
    if (p.homeDirectory(path.substr(1, end - 1), home)) {
      out = home;
      i = end;
    }
  }
  while (i < path.size()) {
    const char c = path[i];
    if (c != '$') {
      out += c;
      ++i;
      continue;
    }
    std::string name;
    if (i + 1 < path.size() && path[i + 1] == '{') {
      const size_t close = path.find('}', i + 2);
      if (close == std::string::npos) return false;
      // For "${FW}/a" the closing brace is at 4, so the name is the 2 characters from index 2, and
      // the scan goes on at 5.
      name = path.substr(i + 2, close - i - 2);
      if (name.empty() || !isNameStart(name[0]) || !std::all_of(name.begin(), name.end(), isNameChar))
        return false;
      i = close + 1;
    } else if (i + 1 < path.size() && isNameStart(path[i + 1])) {
      size_t end = i + 1;
      while (end < path.size() && isNameChar(path[end])) ++end;
      name = path.substr(i + 1, end - i - 1);
      i = end;
    } else {
      // A $ that starts no name, as in "a$1" or at the end of the path, is kept as it is.
      out += c;
      ++i;
      continue;
    }
    std::string value;
    // The result is not checked: a variable for which no value is stored expands to nothing.
    p.variableValue(name, value);
    // An unquoted value with blanks would split the name into several words.
    if (std::any_of(value.begin(), value.end(), isBlank)) return false;
    out += value;
  }
  // An empty result counts as failure, for example when the path was a single empty variable.
  return !out.empty();
}

}  // namespace qx

extern "C" QX_API QX_U8 QX_Flash_Bin(QX_U8 adapterId, QX_U8 Actions, QX_U8 Type, PFlash_Data pflash) {
  Target t;
  if (!t.exists(adapterId)) return QX_STATUS_NO_ADAPTER;
  // The engine belongs to the adapter, so t, which holds the gate, has to outlive its use here.
  FlashClass* engine = FlashFunctionMNT_getFlash(t.adapter);
  // The engine keeps the image's buffer detail between pages: one flash at a time.
  std::lock_guard lock(engine->flashing);
  return engine->FlashFunction(Actions, Type, pflash);
}

extern "C" QX_API QX_U8 QX_Flash_PreData(QX_U8 adapterId, PQX_FLASH_PER_DATA ppre_data) {
  Target t;
  AdapterData* adapter = family::adapterOf(t.guard, adapterId);
  if (!(family::infoOf(adapter).AdvancedFeatures & QX_ADV_FLASH_PREDATA)) return QX_STATUS_NOT_SUPPORTED;
  if (family::missing(ppre_data)) return QX_STATUS_FAILURE;
  Cdb cdb(QX_CDB_FLASH, kPreData);
  return adapter->process(cdb.bytes, ppre_data, sizeof(QX_FLASH_PER_DATA), QX_DATA_OUT);
}

extern "C" QX_API QX_U8 QX_Flash_Erase(QX_U8 adapterId, QX_U8 Page) {
  Target t;
  if (!t.exists(adapterId)) return QX_STATUS_NO_ADAPTER;
  // Only these two page values are passed on; any other is refused before an erase command is
  // built.
  if (Page != kEraseLow && Page != kEraseHigh) return QX_STATUS_FLASH_ACTION;
  Cdb cdb(QX_CDB_FLASH, kErase);
  cdb.bytes[2] = Page;
  return t.adapter->process(cdb.bytes, nullptr, 0, QX_DATA_OUT);
}

extern "C" QX_API QX_U8 QX_Flash_Byte(QX_U8 AdapterID, QX_U8 Actions, PDBG_FLASH pflash) {
  Target t;
  if (!t.exists(AdapterID)) return QX_STATUS_NO_ADAPTER;
  if (Actions > 1) return QX_STATUS_FLASH_ACTION;
  if (family::missing(pflash)) return QX_STATUS_FAILURE;
  QX_U16 numBytes;
  std::memcpy(&numBytes, reinterpret_cast<const QX_U8*>(pflash) + offsetof(DBG_FLASH, NumBytes),
              sizeof numBytes);
  if (Actions == 0 && numBytes == 0) return QX_STATUS_FAILURE;
  Cdb cdb(QX_CDB_FLASH, kBytes);
  cdb.bytes[2] = Actions;
  // A read sends its header too: the adapter needs OffSet and NumBytes.
  return t.adapter->process(cdb.bytes, pflash, numBytes + 7u, Actions == 0 ? QX_DATA_OUT : QX_DATA_BOTH);
}

extern "C" QX_API QX_U8 QX_Flash_NVSRAM(QX_U8 AdapterID, QX_U8 Actions, PDBG_NVSRAM pNvsram) {
  if (Actions > 1) return QX_STATUS_FLASH_ACTION;
  if (family::missing(pNvsram)) return QX_STATUS_FAILURE;
  QX_U16 numBytes;
  std::memcpy(&numBytes, reinterpret_cast<const QX_U8*>(pNvsram) + offsetof(DBG_NVSRAM, NumBytes),
              sizeof numBytes);
  if (numBytes > QX_NVSRAM_MAX_BYTES) return QX_STATUS_FAILURE;
  Target t;
  if (!t.exists(AdapterID)) return QX_STATUS_NO_ADAPTER;
  Cdb cdb(QX_CDB_FLASH, kNvsram);
  cdb.bytes[2] = Actions;
  const QX_U8 status = t.adapter->process(cdb.bytes, pNvsram, sizeof(DBG_NVSRAM), QX_DATA_BOTH);
  if (Actions == 0 || status != QX_STATUS_SUCCESS) return status;
  QX_U16 returned;
  std::memcpy(&returned, reinterpret_cast<const QX_U8*>(pNvsram) + offsetof(DBG_NVSRAM, ReturnedCount),
              sizeof returned);
  return returned == 0 ? QX_STATUS_FAILURE : QX_STATUS_SUCCESS;
}

extern "C" QX_API QX_U8 QX_Flash_GetVersion(const QX_U8* buff, QX_U32 size, QX_U8 type,
                                            PVersion_Info_CIM pVersion, QX_U16* DevID) {
  if (type == 3 || type == 6) {
    if (family::missing(buff)) return QX_STATUS_FAILURE;
    if (size <= QX_FLASH_TRAILER_SIZE) return QX_STATUS_FLASH_IMAGE;
    return interGetFirmwareVersion(buff + size - QX_FLASH_TRAILER_SIZE, pVersion, DevID, type);
  }
  if (type == kBiosType) {
    if (family::missing(buff)) return QX_STATUS_FAILURE;
    if (size < kBiosHeader) return QX_STATUS_FLASH_IMAGE;
    return interGetBiosVersion(buff, pVersion, DevID);
  }
  putVersion(pVersion, 0, 0, 0, 0);
  putU16(DevID, 0);
  return QX_STATUS_FAILURE;
}

extern "C" QX_API QX_U8 QX_Flash_GetHeaderInfo(const char* image_path, QX_U8* p_type,
                                               PVersion_Info_CIM p_version, QX_U16* p_dev_id) {
  if (family::missing(image_path)) return QX_STATUS_FAILURE;
  std::string path;
  if (!inter_Flash_ExpandPath(image_path, path)) return QX_STATUS_FAILURE;
  os::Platform& p = os::platform();
  const int fd = p.open(path, O_RDONLY);
  if (fd < 0) return QX_STATUS_FAILURE;
  struct stat st {};
  QX_U8 status = QX_STATUS_FLASH_IMAGE;
  if (p.fstat(fd, &st) != 0) {
    p.close(fd);
    return QX_STATUS_FAILURE;
  }
  const off_t length = std::min<off_t>(st.st_size, kSearchLimit);
  off_t segment = length > 0 ? (length - 1) / static_cast<off_t>(kSegment) : 0;
  std::vector<QX_U8> block(kSegment);
  for (int examined = 1;; ++examined) {
    const ssize_t n = readAt(p, fd, segment * static_cast<off_t>(kSegment), block.data(), kSegment);
    if (n <= 0) {
      status = QX_STATUS_FAILURE;
      break;
    }
    const QX_U8* trailer = block.data() + n - QX_FLASH_TRAILER_SIZE;
    if (n > static_cast<ssize_t>(QX_FLASH_TRAILER_SIZE) && std::memcmp(trailer, QX_FLASH_MAGIC, 8) == 0) {
      if (p_type) *p_type = trailer[offsetof(QX_FLASH_TRAILER, imageType)];
      readTrailer(trailer, p_version, p_dev_id);
      status = QX_STATUS_SUCCESS;
      break;
    }
    // Segment 0 is looked at only when it is the first.
    if (segment == 0 || --segment == 0 || examined >= kSegmentsSearched) break;
  }
  p.close(fd);
  return status;
}
