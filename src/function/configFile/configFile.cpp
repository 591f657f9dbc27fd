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

#include "function/configFile/configText.h"
#include "os/platform.h"
#include "qxapi/api.h"
#include "util/trusted_file.h"

namespace qx {

namespace configText {

std::vector<Record> records(const std::string& text, size_t from, size_t max) {
  std::vector<Record> out;
  if (max == 0) return out;
  size_t pos = from;
  while (pos < text.size()) {
    size_t limit = std::min(text.size(), pos + max);
    // Only the piece is searched: a file without line feeds stays linear.
    const void* nl = std::memchr(text.data() + pos, '\n', limit - pos);
    size_t end = nl ? static_cast<size_t>(static_cast<const char*>(nl) - text.data()) + 1 : limit;
    out.push_back(Record{pos, end - pos, pos == 0 || text[pos - 1] == '\n'});
    pos = end;
  }
  return out;
}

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

bool splitKey(std::string_view line, std::string_view& name, std::string_view& value) {
  size_t eq = line.find('=');
  if (eq == std::string_view::npos) return false;
  name = line.substr(0, eq);
  value = line.substr(eq + 1);
  return true;
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view trimEnd(std::string_view value) {
  while (!value.empty() && (isBlank(value.back()) || value.back() == '\r')) value.remove_suffix(1);
  return value;
}

bool isEmptyLine(std::string_view line) { return trimEnd(line).empty(); }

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

}  // namespace configText

using namespace configText;

namespace {

constexpr mode_t kDirMode = 0755;
constexpr mode_t kFileMode = 0644;  // whatever the umask
constexpr mode_t kTempMode = 0600;  // until it has the old file's mode and owner
// Never through a link, never blocking on a FIFO or taking a terminal.
constexpr int kOpenFlags = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;

std::atomic<unsigned> tempCounter{0};

bool writeAll(int fd, const char* data, size_t size) {
  os::Platform& p = os::platform();
  size_t done = 0;
  while (done < size) {
    ssize_t n = p.write(fd, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool writeAt(int fd, size_t offset, const char* data, size_t size) {
  return os::platform().seek(fd, static_cast<off_t>(offset), SEEK_SET) == static_cast<off_t>(offset) &&
         writeAll(fd, data, size);
}

}  // namespace

// Where the current section's lines are: [begin, end) in bytes, end being
// the start of the next header or the end of the file; contentEnd is where
// the section's last non-empty line (or its header) ends.
struct ConfigFile::Located {
  size_t begin = 0;
  size_t end = 0;
  size_t contentEnd = 0;
};

namespace {
// Whether the last change this process made to the settings file could not be written.
std::atomic<bool> lastSaveFailed{false};

static_assert(QX_SETTINGS_FILE_MISSING == static_cast<QX_U8>(Untrusted::Missing));
static_assert(QX_SETTINGS_FILE_NOT_REGULAR == static_cast<QX_U8>(Untrusted::NotRegular));
static_assert(QX_SETTINGS_FILE_OTHER_OWNER == static_cast<QX_U8>(Untrusted::OtherOwner));
static_assert(QX_SETTINGS_FILE_OTHERS_MAY_WRITE == static_cast<QX_U8>(Untrusted::OthersMayWrite));
static_assert(QX_SETTINGS_FILE_BAD_DIRECTORY == static_cast<QX_U8>(Untrusted::BadDirectory));
static_assert(QX_SETTINGS_FILE_CANNOT_OPEN == static_cast<QX_U8>(Untrusted::CannotOpen));

std::string directoryOf(const std::string& path) { return path.substr(0, path.rfind('/') + 1); }
std::string baseName(const std::string& path) { return path.substr(path.rfind('/') + 1); }
}  // namespace

// The settings file opened for one operation, relative to its directory:
// never a link or anything but a regular file of the caller or root that
// nobody else may write, on a path of directories nobody else may change;
// with its status and its bytes.
class ConfigFile::Opened {
 public:
  // @update: for reading and writing, making the directories and the file when missing.
  Opened(const std::string& path, bool update) : name_(baseName(path)) {
    dir_ = openTrustedDirectory(directoryOf(path), update, kDirMode, &why_);
    if (dir_ < 0) {
      // No directory yet is no file yet.
      if (why_ != Untrusted::Missing && why_ != Untrusted::CannotOpen) why_ = Untrusted::BadDirectory;
      return;
    }
    fd_ = openTrustedFile(dir_, name_, update ? O_RDWR : O_RDONLY, update ? kFileMode : 0, &status_, &why_);
    if (fd_ >= 0 && !readAll()) {
      why_ = Untrusted::CannotOpen;
      close();
    }
  }
  ~Opened() {
    close();
    if (dir_ >= 0) os::platform().close(dir_);
  }
  Opened(const Opened&) = delete;
  Opened& operator=(const Opened&) = delete;

  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  int dir() const { return dir_; }
  const std::string& name() const { return name_; }
  Untrusted why() const { return why_; }
  const struct stat& status() const { return status_; }
  const std::string& text() const { return text_; }

 private:
  bool readAll() {
    os::Platform& p = os::platform();
    if (status_.st_size > 0) text_.reserve(static_cast<size_t>(status_.st_size));
    std::vector<char> buf(64 * 1024);
    for (;;) {
      ssize_t n = p.read(fd_, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return false;
      if (n == 0) return true;
      text_.append(buf.data(), static_cast<size_t>(n));
    }
  }
  void close() {
    if (fd_ >= 0) os::platform().close(fd_);
    fd_ = -1;
  }

  std::string name_;
  int dir_ = -1;
  int fd_ = -1;
  Untrusted why_ = Untrusted::None;
  struct stat status_ {};
  std::string text_;
};

ConfigFile::ConfigFile() : configFilelock(QX_LOCK_Class()), fileName(kFileName) {
  configFilelock->initLock(kLockName);
  ScopedLock held(configFilelock.get());
  Opened made(fileName, true);
}

ConfigFile::~ConfigFile() = default;

void ConfigFile::forgetFailedSave() { lastSaveFailed = false; }

QX_U8 ConfigFile::fileState() {
  Opened f(kFileName, false);
  const Untrusted why = f.why();
  if (why != Untrusted::None) return static_cast<QX_U8>(why);
  return lastSaveFailed ? QX_SETTINGS_FILE_NOT_WRITTEN : QX_SETTINGS_FILE_USED;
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
    // The rest of a long line always counts, blank or not: nothing is inserted inside a line.
    if (!all[i].lineStart || !isEmptyLine(line)) where.contentEnd = all[i].start + line.size();
  }
  return true;
}

bool ConfigFile::store(Opened& f, const std::string& text) const {
  const bool written = write(f, text);
  lastSaveFailed = !written;
  return written;
}

bool ConfigFile::write(Opened& f, const std::string& text) const {
  const std::string& old = f.text();
  size_t same = static_cast<size_t>(std::mismatch(old.begin(), old.end(), text.begin(), text.end()).first -
                                    old.begin());
  if (same == old.size() && same == text.size()) return true;
  // A file with another name (a hard link) is never written through: it is replaced.
  if (f.status().st_nlink != 1) return replace(f, text);
  if (old.size() == text.size()) {
    // A line of the same length: only the bytes that differ, in place.
    size_t end = text.size();
    while (end > same && text[end - 1] == old[end - 1]) --end;
    if (writeAt(f.fd(), same, text.data() + same, end - same)) return true;
    return replace(f, text);
  }
  if (same == old.size()) {
    // Appended: in place, and never a line cut short.
    if (writeAt(f.fd(), same, text.data() + same, text.size() - same)) return true;
    os::platform().ftruncate(f.fd(), static_cast<off_t>(old.size()));
    return false;
  }
  return replace(f, text);
}

bool ConfigFile::replace(const Opened& f, const std::string& text) const {
  os::Platform& p = os::platform();
  const std::string temp =
      f.name() + ".tmp" + std::to_string(::getpid()) + "." + std::to_string(tempCounter++);
  const int fd = p.openAt(f.dir(), temp, O_WRONLY | O_CREAT | O_EXCL | kOpenFlags, kTempMode);
  if (fd < 0) return false;
  // Owner before mode: a change of owner clears the set-ID bits.
  const struct stat& st = f.status();
  bool ok = writeAll(fd, text.data(), text.size()) && p.fchown(fd, st.st_uid, st.st_gid) == 0 &&
            p.fchmod(fd, st.st_mode & 07777) == 0;
  ok = p.close(fd) == 0 && ok;
  if (ok) ok = p.renameAt(f.dir(), temp, f.name()) == 0;
  if (!ok) p.unlinkAt(f.dir(), temp, 0);
  return ok;
}

void ConfigFile::gotoSection(const char* key, const char* id) {
  section_ = sectionName(key, id);
  hasSection_ = true;
  ScopedLock held(configFilelock.get());
  Opened f(fileName, true);
  if (!f.ok()) return;
  Located where;
  if (locateSection(f.text(), where)) return;
  std::string text = f.text();
  if (!text.empty()) text += "\n\n";
  text += "[" + section_ + "]";
  store(f, text);
}

bool ConfigFile::findSection(const char* key, const char* id) {
  const std::string wanted = sectionName(key, id);
  std::string previous = section_;
  const bool had = hasSection_;
  section_ = wanted;
  hasSection_ = true;
  ScopedLock held(configFilelock.get());
  Opened f(fileName, false);
  Located where;
  if (f.ok() && locateSection(f.text(), where)) return true;
  section_ = std::move(previous);
  hasSection_ = had;
  return false;
}

bool ConfigFile::getKeyInt(const char* name, QX_U32* value) {
  if (name == nullptr || value == nullptr) return false;
  ScopedLock held(configFilelock.get());
  Opened f(fileName, false);
  const std::string& text = f.text();
  Located where;
  if (!f.ok() || !locateSection(text, where)) return false;
  for (const Record& r : records(text, where.begin, kLineChars)) {
    std::string_view line = content(text, r), key, rest;
    if (!r.lineStart || isHeader(line) || !splitKey(line, key, rest) || key != name) continue;
    return parseU32(trimEnd(rest), *value);
  }
  return false;
}

bool ConfigFile::getKeyStr(const char* name, char* value, QX_U32 length) {
  if (value == nullptr || length == 0) return false;
  value[0] = '\0';
  if (name == nullptr) return false;
  ScopedLock held(configFilelock.get());
  Opened f(fileName, false);
  const std::string& text = f.text();
  Located where;
  if (!f.ok() || !locateSection(text, where)) return false;
  for (const Record& r : records(text, where.begin, length - 1)) {
    std::string_view line = content(text, r), key, rest;
    if (!r.lineStart || isHeader(line) || !splitKey(line, key, rest) || key != name) continue;
    size_t n = 0;
    for (char c : trimEnd(rest)) {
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
  Opened f(fileName, true);
  if (!f.ok()) return;
  std::string text = f.text();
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
    // The whole line, pieces beyond the first 255 characters included; a carriage return at its end stays.
    size_t lineEnd = text.find('\n', r.start);
    if (lineEnd == std::string::npos) lineEnd = text.size();
    if (lineEnd > r.start && text[lineEnd - 1] == '\r') --lineEnd;
    text.replace(r.start, lineEnd - r.start, line);
    store(f, text);
    return;
  }
  text.insert(where.contentEnd, "\n" + line);
  store(f, text);
}

bool ConfigFile::update(const std::function<bool(std::string& text)>& change) {
  ScopedLock held(configFilelock.get());
  Opened f(fileName, true);
  if (!f.ok()) return false;
  std::string text = f.text();
  if (!change(text)) return true;
  return store(f, text);
}

std::unique_ptr<ConfigFile> ConfigFileClass() { return std::make_unique<ConfigFile>(); }

}  // namespace qx
