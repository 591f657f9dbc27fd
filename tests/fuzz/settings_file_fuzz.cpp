// The settings file's reader and writer on arbitrary files.
//
// Input: an optional script line "!ops\n" (at most 32 bytes), then the
// file. Without a script the ops are "gwrsgw". Ops, each taking the next
// candidate (sections: fixed ones plus the file's own headers; keys: fixed
// ones plus the names before "=" in the file's lines):
//   g gotoSection   r getKeyInt   s getKeyStr   w setKeyInt
//   n a new file object (another user)   d the file vanishes
//   e the file is replaced by its first half (another writer cut it short)
//   l the file is replaced by a link to another file with its bytes (a
//     planted link); from then on nothing is read or written through it
// Checks: no memory error; a failed getKeyInt leaves the value alone;
// getKeyStr stays inside its buffer and returns no blanks or quotes; after
// setKeyInt of a plain name in a plain section the key reads back with the
// value written, writing it again changes no byte, and, in a file of short
// lines, nothing outside the section's lines changed; once linked, no read
// finds a key, the link stays and its target keeps its bytes.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "function/configFile/configFile.h"
#include "support/fuzz_support.h"

namespace {

using qx::ConfigFile;
using qxtest::fuzz::platform;

struct Section {
  std::string key, id;
};

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t nl = text.find('\n', start);
    out.push_back(text.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
    if (nl == std::string::npos) return out;
    start = nl + 1;
  }
}

// Names and sections the library itself would write: nothing that the
// line format cannot hold.
bool plainName(const std::string& s) {
  return s.size() < 64 && s.find_first_of(std::string("=\n\r\0", 4)) == std::string::npos &&
         (s.empty() || s[0] != '[');
}
bool plainSection(const Section& s) {
  for (const std::string* part : {&s.key, &s.id})
    if (part->size() > 64 || part->find_first_of(std::string("]\n\0", 3)) != std::string::npos) return false;
  return true;
}

bool shortLines(const std::string& text) {
  for (const auto& l : lines(text))
    if (l.size() >= 200) return false;
  return true;
}

// Byte range of the body of section @name in a file of short lines: from
// the line after its first header to the next header (or the end).
bool sectionBody(const std::string& text, const std::string& name, size_t& begin, size_t& end) {
  size_t pos = 0;
  bool inside = false;
  for (const auto& l : lines(text)) {
    size_t next = std::min(text.size(), pos + l.size() + 1);
    if (!l.empty() && l[0] == '[') {
      if (inside) {
        end = pos;
        return true;
      }
      size_t close = l.find(']');
      if (l.substr(1, close == std::string::npos ? std::string::npos : close - 1) == name) {
        inside = true;
        begin = pos + l.size();  // the line feed after the header may change
      }
    }
    pos = next;
  }
  end = text.size();
  return inside;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);
  std::string ops = "gwrsgw";
  if (!input.empty() && input[0] == '!') {
    size_t nl = input.find('\n');
    if (nl != std::string::npos && nl <= 32) {
      ops = input.substr(1, nl - 1);
      input.erase(0, nl + 1);
    }
  }
  qx::os::EmulatedPlatform& p = platform();
  const char* const kTarget = "/etc/planted";
  std::error_code ec;
  std::filesystem::remove(p.realPath(ConfigFile::kFileName), ec);  // a link the last input left
  std::filesystem::remove(p.realPath(kTarget), ec);
  p.makeDirectories("/etc/vorlinx/cli");
  p.writeFile(ConfigFile::kFileName, input);
  bool linked = false;
  std::string planted;

  std::vector<Section> sections = {{"CONTROLL", "0"}, {"Filter", ""}, {"PD", "3"}};
  std::vector<std::string> names = {"BGARate", "Type", "Vendor", "SyncRate"};
  for (const auto& l : lines(input)) {
    if (sections.size() < 12 && !l.empty() && l[0] == '[') {
      std::string name = l.substr(1, l.find(']') == std::string::npos ? std::string::npos : l.find(']') - 1);
      size_t dash = name.find('-');
      if (dash != std::string::npos) sections.push_back({name.substr(0, dash), name.substr(dash + 1)});
    } else if (names.size() < 12 && l.find('=') != std::string::npos) {
      names.push_back(l.substr(0, l.find('=')));
    }
  }
  static const QX_U32 kValues[] = {128, 0, 4294967295u, 7, 1000000000u, 42};

  auto file = std::make_unique<ConfigFile>();
  size_t nextSection = 0, nextName = 0, nextValue = size;
  const Section* current = nullptr;
  for (char op : ops) {
    switch (op) {
      case 'g': {
        current = &sections[nextSection++ % sections.size()];
        file->gotoSection(current->key.c_str(), current->id.c_str());
        break;
      }
      case 'r': {
        auto value = std::make_unique<QX_U32>(0xDEADBEEF);
        bool found = file->getKeyInt(names[nextName++ % names.size()].c_str(), value.get());
        QX_FUZZ_CHECK(!(found && linked));
        if (!found) QX_FUZZ_CHECK(*value == 0xDEADBEEF);
        break;
      }
      case 's': {
        static const QX_U32 kLengths[] = {256, 9, 1};
        QX_U32 length = kLengths[nextName % 3];
        std::vector<char> value(length, 'x');
        bool found = file->getKeyStr(names[nextName++ % names.size()].c_str(), value.data(), length);
        size_t n = strnlen(value.data(), length);
        QX_FUZZ_CHECK(n < length);
        if (!found) QX_FUZZ_CHECK(n == 0);
        QX_FUZZ_CHECK(!(found && linked));
        const std::string_view dropped = "\" \t";
        QX_FUZZ_CHECK(std::find_first_of(value.data(), value.data() + n, dropped.begin(), dropped.end()) ==
                      value.data() + n);
        break;
      }
      case 'w': {
        const std::string& name = names[nextName++ % names.size()];
        const QX_U32 v = kValues[nextValue++ % 6];
        const std::string before = p.readFile(ConfigFile::kFileName);
        file->setKeyInt(name.c_str(), v);
        if (linked || !current || !plainName(name) || !plainSection(*current)) break;
        const std::string after = p.readFile(ConfigFile::kFileName);
        QX_U32 back = 0;
        QX_FUZZ_CHECK(file->getKeyInt(name.c_str(), &back));
        QX_FUZZ_CHECK(back == v);
        file->setKeyInt(name.c_str(), v);
        QX_FUZZ_CHECK(p.readFile(ConfigFile::kFileName) == after);
        size_t begin = 0, end = 0;
        const std::string section = current->key + "-" + current->id;
        if (shortLines(before) && sectionBody(before, section, begin, end)) {
          // Only the section's own lines differ.
          QX_FUZZ_CHECK(after.size() >= before.size() - (end - begin));
          QX_FUZZ_CHECK(after.compare(0, begin, before, 0, begin) == 0);
          QX_FUZZ_CHECK(after.compare(after.size() - (before.size() - end), std::string::npos, before, end,
                                      std::string::npos) == 0);
        }
        break;
      }
      case 'n':
        file = std::make_unique<ConfigFile>();
        current = nullptr;
        break;
      case 'd':
        if (!linked) std::remove(p.realPath(ConfigFile::kFileName).c_str());
        break;
      case 'l':
        if (linked) break;
        planted = p.readFile(ConfigFile::kFileName);
        p.writeFile(kTarget, planted);
        std::remove(p.realPath(ConfigFile::kFileName).c_str());
        p.makeSymlink(ConfigFile::kFileName, kTarget);
        linked = true;
        break;
      case 'e': {
        if (linked) break;
        std::string text = p.readFile(ConfigFile::kFileName);
        p.writeFile(ConfigFile::kFileName, text.substr(0, text.size() / 2));
        break;
      }
      default:
        break;
    }
    if (linked) {
      QX_FUZZ_CHECK(std::filesystem::is_symlink(p.realPath(ConfigFile::kFileName)));
      QX_FUZZ_CHECK(p.readFile(kTarget) == planted);
    }
  }
  return 0;
}
