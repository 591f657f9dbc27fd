// qxcli's own readers of its command line and files: numbers, switches,
// sizes, RAID levels, disk ID lists, hex data, and what it reads of an image
// file before a flash (the trailer or BIOS header).
//
// Input: the reader (u8), a parameter byte (the largest number or disk count
// allowed; bit 0 the Tandrel levels; for images bit 7: the type is given,
// bits 0-3: which), then the text or file.
// Checks: a reader either gives a value or fails with qxcli's usage failure
// (the flash read with its status failure), never another exception; numbers
// are decimal or 0x-hexadecimal digits only, at most the largest; switches
// the eight words; sizes "max" or a positive number with its unit; levels the
// words of the table or a 0x code; disk lists the comma-separated numbers of
// at most 0xFFFE, as many as allowed; hex data the digit pairs between blanks
// and colons; an image the type it asked for, read from a trailer that carries
// the magic.
#include <qxapi/flash.h>
#include <qxapi/vd.h>

#include <cctype>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "command.h"
#include "failure.h"
#include "flash_image.h"
#include "support/fuzz_support.h"
#include "vd_watch.h"

namespace {

// The number rule: decimal or 0x-hexadecimal digits, nothing else; nullopt when refused or above @max.
std::optional<uint64_t> number(const std::string& t, uint64_t max) {
  const bool hex = t.size() > 1 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X');
  const std::string digits = hex ? t.substr(2) : t;
  if (digits.empty()) return std::nullopt;
  unsigned __int128 v = 0;
  for (char c : digits) {
    const auto u = static_cast<unsigned char>(c);
    if (hex ? !std::isxdigit(u) : !std::isdigit(u)) return std::nullopt;
    v = v * (hex ? 16 : 10) + static_cast<unsigned>(std::isdigit(u) ? u - '0' : std::tolower(u) - 'a' + 10);
    if (v > max) return std::nullopt;
  }
  return static_cast<uint64_t>(v);
}

template <typename F>
bool refused(F&& f, qxcli::ExitCode code = qxcli::ExitCode::Usage) {
  try {
    f();
    return false;
  } catch (const qxcli::Error& e) {
    QX_FUZZ_CHECK(e.failure().code == code || code == qxcli::ExitCode::Status);
    QX_FUZZ_CHECK(!e.failure().message.empty());
    return true;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qxtest::fuzz::Reader in(data, size);
  const unsigned reader = in.u8() % 7;
  const uint8_t parameter = in.u8();
  std::string text = in.rest();
  // Command-line words end at their first NUL; image files hold any bytes.
  if (reader != 6) text = text.substr(0, text.find('\0'));

  switch (reader) {
    case 0: {
      const uint64_t max = parameter & 1 ? UINT64_MAX : uint64_t{parameter} << (parameter % 48);
      uint64_t got = 0;
      const bool no = refused([&] { got = qxcli::parseNumber(text, max, "--n"); });
      const std::optional<uint64_t> want = number(text, max);
      QX_FUZZ_CHECK(no == !want);
      if (want) QX_FUZZ_CHECK(got == *want);
      break;
    }
    case 1: {
      static const std::map<std::string, bool> kWords = {{"on", true},     {"yes", true},  {"true", true},
                                                         {"1", true},      {"off", false}, {"no", false},
                                                         {"false", false}, {"0", false}};
      std::string lower;
      for (char c : text) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      bool got = false;
      const bool no = refused([&] { got = qxcli::parseSwitch(text, "--s"); });
      auto w = kWords.find(lower);
      QX_FUZZ_CHECK(no == (w == kWords.end()));
      if (!no) QX_FUZZ_CHECK(got == w->second);
      break;
    }
    case 2: {
      unsigned long long mib = 0;
      if (refused([&] { mib = qxcli::parseSize(text); })) break;
      QX_FUZZ_CHECK(text == "max" ? mib == 0 : mib > 0);
      // A plain number of MiB, or whole GiB and TiB, gives exactly that.
      static const std::map<std::string, uint64_t> kUnits = {
          {"", 1}, {"M", 1}, {"MiB", 1}, {"G", 1024}, {"GiB", 1024}, {"T", 1 << 20}, {"TiB", 1 << 20}};
      const size_t end = text.find_first_not_of("0123456789");
      const std::string digits = text.substr(0, end);
      const auto unit = kUnits.find(end == std::string::npos ? "" : text.substr(end));
      if (!digits.empty() && digits.size() <= 12 && unit != kUnits.end())
        QX_FUZZ_CHECK(mib == std::stoull(digits) * unit->second);
      break;
    }
    case 3: {
      const bool tandrel = parameter & 1;
      static const std::map<std::string, uint8_t> kLevels = {{"0", QX_RAID_0},
                                                             {"1", QX_RAID_1},
                                                             {"10", QX_RAID_10},
                                                             {"1e", QX_RAID_1_ODD},
                                                             {"5", QX_RAID_5},
                                                             {"6", QX_RAID_6},
                                                             {"50", QX_RAID_50},
                                                             {"60", QX_RAID_60},
                                                             {"tandrel", QX_RAID_TANDREL},
                                                             {"tandrel-safe", QX_RAID_TANDREL_SAFE}};
      QX_U8 got = 0;
      const bool no = refused([&] { got = qxcli::parseLevel(text, tandrel); });
      auto l = kLevels.find(text);
      std::optional<uint8_t> want;
      if (l != kLevels.end() && (tandrel || text.rfind("tandrel", 0) != 0)) want = l->second;
      if (!want && text.rfind("0x", 0) == 0)
        if (const auto n = number(text, 0xFF)) want = static_cast<uint8_t>(*n);
      QX_FUZZ_CHECK(no == !want);
      if (want) QX_FUZZ_CHECK(got == *want);
      break;
    }
    case 4: {
      const size_t most = parameter;
      std::vector<QX_U16> got;
      const bool no = refused([&] { got = qxcli::parseDisks(text, most, "member disks"); });
      // The pieces between commas, the last one dropped when empty.
      std::vector<std::string> pieces;
      size_t at = 0;
      while (at < text.size()) {
        const size_t comma = text.find(',', at);
        pieces.push_back(text.substr(at, comma == std::string::npos ? std::string::npos : comma - at));
        if (comma == std::string::npos) break;
        at = comma + 1;
      }
      std::vector<QX_U16> want;
      bool ok = !pieces.empty() && pieces.size() <= most;
      for (const std::string& p : pieces) {
        const auto n = number(p, 0xFFFE);
        if (!n) ok = false;
        if (n) want.push_back(static_cast<QX_U16>(*n));
      }
      QX_FUZZ_CHECK(no == !ok);
      if (ok) QX_FUZZ_CHECK(got == want);
      break;
    }
    case 5: {
      std::vector<uint8_t> got;
      const bool no = refused([&] { got = qxcli::parseHexBytes(text, "--data"); });
      std::string digits;
      for (char c : text)
        if (c != ' ' && c != ':') digits += c;
      bool ok = !digits.empty() && digits.size() % 2 == 0;
      std::vector<uint8_t> want;
      for (size_t i = 0; ok && i < digits.size(); i += 2) {
        const auto b = number("0x" + digits.substr(i, 2), 0xFF);
        ok = b.has_value();
        if (b) want.push_back(static_cast<uint8_t>(*b));
      }
      QX_FUZZ_CHECK(no == !ok);
      if (ok) QX_FUZZ_CHECK(got == want);
      break;
    }
    default: {
      const std::vector<uint8_t> image(text.begin(), text.end());
      std::optional<QX_U8> type;
      if (parameter & 0x80) type = parameter & 0x0F;
      qxcli::ImageInfo info;
      if (refused([&] { info = qxcli::inspectImage("image", image, type); }, qxcli::ExitCode::Status)) break;
      if (type) QX_FUZZ_CHECK(info.type == *type);
      if (info.type == 2) {
        QX_FUZZ_CHECK(image.size() >= 36);
      } else {
        QX_FUZZ_CHECK(image.size() > QX_FLASH_TRAILER_SIZE);
        const uint8_t* trailer = image.data() + image.size() - QX_FLASH_TRAILER_SIZE;
        QX_FUZZ_CHECK(std::memcmp(trailer, QX_FLASH_MAGIC, 8) == 0 && trailer[8] == info.type);
      }
      break;
    }
  }
  return 0;
}
