#include "function/configFile/configFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

#include "os/platform.h"

namespace qx {

namespace {

constexpr size_t kLineChars = 255;  // characters of a line read at a time
constexpr mode_t kDirMode = 0755;
constexpr mode_t kFileMode = 0666;  // as a file opened for appending gets, less the umask

// One piece of a line as a line-at-a-time reader with a bounded buffer sees
// it: at most @max characters, ending after the first line feed.
struct Record {
  size_t start;
  size_t length;   // line feed included when there is one
  bool lineStart;  // false for the rest of a line longer than a piece: never a header or a key
};

std::vector<Record> records(const std::string& text, size_t from, size_t max) {
  std::vector<Record> out;
  if (max == 0) return out;
  size_t pos = from;
  while (pos < text.size()) {
    size_t limit = std::min(text.size(), pos + max);
    size_t nl = text.find('\n', pos);
    size_t end = (nl != std::string::npos && nl < limit) ? nl + 1 : limit;
    out.push_back(Record{pos, end - pos, pos == 0 || text[pos - 1] == '\n'});
    pos = end;
  }
  return out;
}

// The record without its line feed.
std::string_view content(const std::string& text, const Record& r) {
  std::string_view v(text.data() + r.start, r.length);
  if (!v.empty() && v.back() == '\n') v.remove_suffix(1);
  return v;
}

bool isHeader(std::string_view line) { return !line.empty() && line[0] == '['; }

std::string_view headerName(std::string_view line) {
  line.remove_prefix(1);
  size_t close = line.find(']');
  return close == std::string_view::npos ? line : line.substr(0, close);
}

// Splits a key line at its first "="; false when there is none.
bool splitKey(std::string_view line, std::string_view& name, std::string_view& value) {
  size_t eq = line.find('=');
  if (eq == std::string_view::npos) return false;
  name = line.substr(0, eq);
  value = line.substr(eq + 1);
  return true;
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// Every non-blank character of @text as one decimal number of 32 bits.
bool parseU32(std::string_view text, QX_U32& out) {
  unsigned long long v = 0;
  bool digits = false;
  for (char c : text) {
    if (isBlank(c)) continue;
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
    if (v > 0xFFFFFFFFull) return false;
    digits = true;
  }
  if (!digits) return false;
  out = static_cast<QX_U32>(v);
  return true;
}

std::string keyLine(const char* name, QX_U32 value) {
  char digits[16];
  std::snprintf(digits, sizeof digits, "%10u", value);
  return std::string(name) + "=" + digits;
}

std::string sectionName(const char* key, const char* id) {
  return std::string(key ? key : "") + "-" + (id ? id : "");
}

std::atomic<unsigned> tempCounter{0};

}  // namespace

// Where the current section's lines are: [begin, end) in bytes, end being
// the start of the next header or the end of the file; contentEnd is where
// the section's last non-empty line (or its header) ends.
struct ConfigFile::Located {
  size_t begin = 0;
  size_t end = 0;
  size_t contentEnd = 0;
};

ConfigFile::ConfigFile() : configFilelock(QX_LOCK_Class()), fileName(kFileName) {
  os::Platform& p = os::platform();
  size_t cli = fileName.rfind('/');
  size_t vorlinx = fileName.rfind('/', cli - 1);
  p.mkdir(fileName.substr(0, vorlinx), kDirMode);
  p.mkdir(fileName.substr(0, cli), kDirMode);
  int fd = p.open(fileName, O_RDWR | O_CREAT, kFileMode);
  if (fd >= 0) p.close(fd);
  configFilelock->initLock(kLockName);
}

ConfigFile::~ConfigFile() = default;

ConfigFile::Load ConfigFile::load(std::string& text) const {
  text.clear();
  os::Platform& p = os::platform();
  int fd = p.open(fileName, O_RDONLY);
  if (fd < 0) return errno == ENOENT ? Load::missing : Load::failed;
  char buf[4096];
  for (;;) {
    ssize_t n = p.read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      p.close(fd);
      return Load::failed;
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  p.close(fd);
  return Load::ok;
}

// Before any gotoSection the "section" is the start of the file.
bool ConfigFile::locateSection(const std::string& text, Located& where) const {
  std::vector<Record> all = records(text, 0, kLineChars);
  size_t first = 0;
  where = Located{};
  if (hasSection_) {
    bool found = false;
    for (size_t i = 0; i < all.size(); ++i) {
      std::string_view line = content(text, all[i]);
      if (all[i].lineStart && isHeader(line) && headerName(line) == section_) {
        where.begin = all[i].start + all[i].length;
        where.contentEnd = all[i].start + line.size();
        first = i + 1;
        found = true;
        break;
      }
    }
    if (!found) return false;
  }
  where.end = text.size();
  for (size_t i = first; i < all.size(); ++i) {
    std::string_view line = content(text, all[i]);
    if (all[i].lineStart && isHeader(line)) {
      where.end = all[i].start;
      break;
    }
    if (!line.empty()) where.contentEnd = all[i].start + line.size();
  }
  return true;
}

bool ConfigFile::writeWhole(const std::string& text) const {
  os::Platform& p = os::platform();
  std::string temp = fileName + ".tmp" + std::to_string(::getpid()) + "." + std::to_string(tempCounter++);
  int fd = p.open(temp, O_WRONLY | O_CREAT | O_EXCL | O_TRUNC, kFileMode);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = p.write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  bool ok = p.close(fd) == 0 && done == text.size();
  if (ok) ok = p.rename(temp, fileName) == 0;
  if (!ok) p.unlink(temp);
  return ok;
}

bool ConfigFile::writeInPlace(size_t offset, const std::string& bytes) const {
  os::Platform& p = os::platform();
  int fd = p.open(fileName, O_WRONLY);
  if (fd < 0) return false;
  bool ok = p.seek(fd, static_cast<off_t>(offset), SEEK_SET) == static_cast<off_t>(offset);
  size_t done = 0;
  while (ok && done < bytes.size()) {
    ssize_t n = p.write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  ok = p.close(fd) == 0 && ok && done == bytes.size();
  return ok;
}

void ConfigFile::gotoSection(const char* key, const char* id) {
  section_ = sectionName(key, id);
  hasSection_ = true;
  ScopedLock held(configFilelock.get());
  std::string text;
  if (load(text) == Load::failed) return;
  Located where;
  if (locateSection(text, where)) return;
  if (!text.empty()) text += "\n\n";
  text += "[" + section_ + "]";
  writeWhole(text);
}

bool ConfigFile::getKeyInt(const char* name, QX_U32* value) {
  if (name == nullptr || value == nullptr) return false;
  ScopedLock held(configFilelock.get());
  std::string text;
  Located where;
  if (load(text) != Load::ok || !locateSection(text, where)) return false;
  for (const Record& r : records(text, where.begin, kLineChars)) {
    std::string_view line = content(text, r), key, rest;
    if (!r.lineStart || isHeader(line) || !splitKey(line, key, rest) || key != name) continue;
    return parseU32(rest, *value);
  }
  return false;
}

bool ConfigFile::getKeyStr(const char* name, char* value, QX_U32 length) {
  if (value == nullptr || length == 0) return false;
  value[0] = '\0';
  if (name == nullptr) return false;
  ScopedLock held(configFilelock.get());
  std::string text;
  Located where;
  if (load(text) != Load::ok || !locateSection(text, where)) return false;
  for (const Record& r : records(text, where.begin, length - 1)) {
    std::string_view line = content(text, r), key, rest;
    if (!r.lineStart || isHeader(line) || !splitKey(line, key, rest) || key != name) continue;
    size_t n = 0;
    for (char c : rest) {
      if (c != '"' && !isBlank(c)) value[n++] = c;
    }
    value[n] = '\0';
    return true;
  }
  return false;
}

void ConfigFile::setKeyInt(const char* name, QX_U32 value) {
  if (name == nullptr) return;
  const std::string line = keyLine(name, value);
  ScopedLock held(configFilelock.get());
  std::string text;
  if (load(text) == Load::failed) return;
  Located where;
  if (!locateSection(text, where)) {
    // Another process dropped the section since gotoSection: add it again.
    if (!text.empty()) text += "\n\n";
    text += "[" + section_ + "]";
    if (!locateSection(text, where)) return;
  }
  for (const Record& r : records(text, where.begin, kLineChars)) {
    if (r.start >= where.end) break;
    std::string_view old = content(text, r), key, rest;
    if (!r.lineStart || !splitKey(old, key, rest) || key != name) continue;
    // The whole line, pieces beyond the first 255 characters included.
    size_t lineEnd = text.find('\n', r.start);
    size_t oldLength = (lineEnd == std::string::npos ? text.size() : lineEnd) - r.start;
    if (oldLength == line.size() && writeInPlace(r.start, line)) return;
    text.replace(r.start, oldLength, line);
    writeWhole(text);
    return;
  }
  text.insert(where.contentEnd, "\n" + line);
  writeWhole(text);
}

std::unique_ptr<ConfigFile> ConfigFileClass() { return std::make_unique<ConfigFile>(); }

}  // namespace qx
