/*
 * Loads the adapter filter once and then answers for one adapter at a time whether it passes.
 * GlobalSettingClass makes the object with a zeroed list, which means no filtering, and
 * readSetting overwrites the mode and the lists from whatever the configuration holds. After that
 * pass only reads the list, so its answers change only when someone writes to the public list
 * member.
 */
#include "function/setting/globalSetting.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "function/configFile/configFile.h"

namespace qx {

namespace {

constexpr size_t kListCapacity = 16;
constexpr QX_U32 kListTextLength = 256;  // buffer for a list value
constexpr size_t kListChars = 255;       // characters of a list looked at

// A non-empty token read as hexadecimal (a 0x prefix is accepted); a token
// that does not start with a hexadecimal number is skipped.
void fillOne(const std::string& token, QX_U16* entries, QX_U8& count) {
  // The capacity test keeps writes inside the 16-entry arrays of the list, so tokens after the
  // sixteenth stored value are dropped.
  if (token.empty() || count >= kListCapacity) return;
  unsigned value = 0;
  // The %x conversion skips leading blanks, so in "1234, 5678" the second token " 5678" still
  // reads as 0x5678.
  if (std::sscanf(token.c_str(), "%x", &value) != 1) return;
  entries[count++] = static_cast<QX_U16>(value);
}

void fillList(const char* text, QX_U16* entries, QX_U8& count) {
  count = 0;
  std::string token;
  size_t n = strnlen(text, kListChars);
  for (size_t i = 0; i < n; ++i) {
    if (text[i] == ',') {
      fillOne(token, entries, count);
      token.clear();
    } else {
      token.push_back(text[i]);
    }
  }
  // No comma follows the last token, so it is stored here after the loop.
  fillOne(token, entries, count);
}

bool isInList(const QX_U16* entries, QX_U8 count, QX_U16 value) {
  for (QX_U8 i = 0; i < count; ++i) {
    if (entries[i] == value) return true;
  }
  return false;
}

void readSetting(AdapterIgnorePassList& list) {
  std::unique_ptr<ConfigFile> file = ConfigFileClass();
  if (!file) return;
  file->gotoSection("Filter", "");
  QX_U32 type = 0;
  if (!file->getKeyInt("Type", &type)) return;
  if (type == 1)
    list.Type = AdapterIgnorePassList::type_force;
  else if (type == 2)
    list.Type = AdapterIgnorePassList::type_ignore;
  else
    return;
  char text[kListTextLength];
  if (file->getKeyStr("Vendor", text, sizeof text)) fillList(text, list.Vendors, list.CountVendor);
  if (file->getKeyStr("Device", text, sizeof text)) fillList(text, list.Devices, list.CountDevice);
}

}  // namespace

GlobalSetting::~GlobalSetting() = default;

QX_BOOLEAN GlobalSetting::pass(QX_U16 Vendor, QX_U16 Device) {
  switch (list.Type) {
    case AdapterIgnorePassList::type_force: {
      bool passes = true;
      // An empty list sets no condition, while two filled lists must both match: with Vendors
      // {1234} and no Devices, every device of vendor 1234 passes.
      if (list.CountVendor != 0) passes = isInList(list.Vendors, list.CountVendor, Vendor);
      if (passes && list.CountDevice != 0) passes = isInList(list.Devices, list.CountDevice, Device);
      return passes ? QX_TRUE : QX_FALSE;
    }
    case AdapterIgnorePassList::type_ignore:
      if (isInList(list.Vendors, list.CountVendor, Vendor) ||
          isInList(list.Devices, list.CountDevice, Device))
        return QX_FALSE;
      return QX_TRUE;
    case AdapterIgnorePassList::type_none:
      break;
  }
  return QX_TRUE;
}

std::unique_ptr<GlobalSetting> GlobalSettingClass() {
  auto setting = std::make_unique<GlobalSetting>();
  readSetting(setting->list);
  return setting;
}

}  // namespace qx
