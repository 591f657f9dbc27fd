/*
 * Reads one-line text files and offers exported calls on open files, both through os::platform()
 * rather than direct system calls. get_value opens and closes its own descriptor, while the
 * exported functions work on one the caller holds and leave it open.
 */
#include "util/util.h"

#include <fcntl.h>
#include <unistd.h>

#include <qxapi/scsi.h>

#include "os/platform.h"

namespace qx {

QX_U8 get_value(const std::string& dir_name, const std::string& base_name, std::string& value,
                size_t max_value_len) {
  value.clear();
  std::string path = dir_name + "/" + base_name;
  if (path.size() > 255 || max_value_len == 0) return 1;
  os::Platform& p = os::platform();
  int fd = p.open(path, O_RDONLY);
  if (fd < 0) return 1;
  char c;
  bool readAny = false;
  // The newline counts towards the limit while reading: a max_value_len of 4 reads at most 3
  // bytes, and 1 reads none, which ends in a return of 1.
  while (value.size() + 1 < max_value_len) {
    ssize_t n = p.read(fd, &c, 1);
    if (n != 1) break;
    readAny = true;
    value.push_back(c);
    if (c == '\n') break;
  }
  p.close(fd);
  if (!readAny) {
    value.clear();
    return 1;
  }
  if (!value.empty() && value.back() == '\n') value.pop_back();
  return 0;
}

}  // namespace qx

using namespace qx;

extern "C" QX_API QX_BOOLEAN onlycharandnum(const char*) { return QX_TRUE; }

extern "C" QX_API QX_U8 APIReadFromFile(int fd, void* buf, QX_U32 len, int* readBytes) {
  // No buffer: nothing is read, which shows as an error count.
  ssize_t n = buf || len == 0 ? os::platform().read(fd, buf, len) : -1;
  if (readBytes) *readBytes = n < 0 ? -1 : static_cast<int>(n);
  return 0;
}

extern "C" QX_API QX_U32 APIGetFileLen(int fd) {
  os::Platform& p = os::platform();
  // Measuring moves the file offset, so the next read starts at byte 0 wherever the descriptor
  // stood before.
  off_t end = p.seek(fd, 0, SEEK_END);
  p.seek(fd, 0, SEEK_SET);
  return end < 0 ? 0 : static_cast<QX_U32>(end);
}

extern "C" QX_API QX_U32 APIFileSeek(int fd, QX_U32 offset, int whence) {
  off_t pos = os::platform().seek(fd, static_cast<off_t>(offset), whence);
  return static_cast<QX_U32>(pos);
}
