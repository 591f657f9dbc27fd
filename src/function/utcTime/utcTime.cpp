#include "function/utcTime/utcTime.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <vector>

#include "os/platform.h"

namespace qx {

namespace {
constexpr char kClockFile[] = "/etc/sysconfig/clock";
// Lines are looked at in pieces of this many characters at most.
constexpr size_t kPieceLength = 1023;

// A clock file is a few lines; anything larger is not one.
constexpr size_t kMostClockBytes = 64 * 1024;

// The pieces of the text as a line reader with a 1024-byte buffer sees them.
std::vector<std::string_view> pieces(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    // Only the piece is searched for its line feed: a text without line feeds stays linear.
    const std::string_view piece = text.substr(0, kPieceLength);
    const size_t feed = piece.find('\n');
    const size_t n = feed == std::string_view::npos ? piece.size() : feed + 1;
    out.push_back(text.substr(0, n));
    text.remove_prefix(n);
  }
  return out;
}

// Only a "#" right before the setting disables it.
bool hasSetting(std::string_view piece, std::string_view setting) {
  for (size_t at = piece.find(setting); at != std::string_view::npos; at = piece.find(setting, at + 1))
    if (at == 0 || piece[at - 1] != '#') return true;
  return false;
}

// One pass over the pieces: the first piece with either setting decides.
bool scanPass(const std::vector<std::string_view>& all, std::string_view utc, std::string_view local,
              QX_U32& result) {
  for (std::string_view piece : all) {
    if (hasSetting(piece, utc)) {
      result = kUTCStatusUTC;
      return true;
    }
    if (hasSetting(piece, local)) {
      result = kUTCStatusLocal;
      return true;
    }
  }
  return false;
}
}  // namespace

QX_U32 scanClockText(std::string_view text) {
  const std::vector<std::string_view> all = pieces(text);
  QX_U32 result = kUTCStatusUnknown;
  if (scanPass(all, R"(HWCLOCK="-u")", R"(HWCLOCK="--localtime")", result)) return result;
  if (scanPass(all, "UTC=true", "UTC=false", result)) return result;
  return kUTCStatusUnknown;
}

// A regular file only, never through a link, never blocking on a FIFO, and bounded: a FIFO, a device or a
// huge file at the name gives "undetermined" at once.
QX_U32 ScanUTCStatus() {
  os::Platform& p = os::platform();
  const int fd = p.open(kClockFile, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return kUTCStatusUnknown;
  struct stat st;
  std::string text;
  bool usable = p.fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= off_t{kMostClockBytes};
  char buf[4096];
  while (usable) {
    const ssize_t n = p.read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
    usable = text.size() <= kMostClockBytes;  // it grew while being read
  }
  p.close(fd);
  return usable ? scanClockText(text) : kUTCStatusUnknown;
}

QX_U32 UTCStatus_Init() { return ScanUTCStatus(); }

}  // namespace qx
