/*
 * Reads and writes whole files through plain descriptors, turning each failure into the usage
 * error that fileError throws. Both readers share readUpTo and differ in what they do when the
 * file goes on past the limit: readFile refuses it, readHead ignores the rest. A descriptor is
 * closed by its owner's destructor, also when an error is thrown.
 */
#include "files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "failure.h"

namespace qxcli {
namespace {

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  // Closes it; false with errno set when the close reports a failed write.
  bool close() {
    const int fd = fd_;
    // Given up before the close, so the destructor does not close the same number a second time.
    fd_ = -1;
    return ::close(fd) == 0;
  }

 private:
  int fd_;
};

// Up to @most bytes of @path; @over is set when more follow.
std::vector<uint8_t> readUpTo(const std::string& path, size_t most, bool& over) {
  Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) fileError("open", path, errno);
  std::vector<uint8_t> bytes;
  over = false;
  uint8_t chunk[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fileError("read", path, errno);
    if (n == 0) break;
    // Cannot wrap, since bytes never outgrows @most. With @most 100000 and full chunks, the first
    // leaves room for 34464 bytes; the second brings 65536, so 34464 are kept and @over is set.
    const size_t room = most - bytes.size();
    bytes.insert(bytes.end(), chunk, chunk + std::min(room, static_cast<size_t>(n)));
    if (static_cast<size_t>(n) > room) {
      over = true;
      break;
    }
    if (bytes.size() == most) {
      // One byte more says whether the file goes on.
      uint8_t more = 0;
      ssize_t m;
      while ((m = ::read(fd.get(), &more, 1)) < 0 && errno == EINTR) {
      }
      over = m > 0;
      break;
    }
  }
  return bytes;
}

}  // namespace

std::vector<uint8_t> readFile(const std::string& path, size_t most) {
  bool over = false;
  std::vector<uint8_t> bytes = readUpTo(path, most, over);
  if (over) inputError(fmt::format("{} is larger than {} bytes", path, most));
  return bytes;
}

std::vector<uint8_t> readHead(const std::string& path, size_t count) {
  bool over = false;
  return readUpTo(path, count, over);
}

void writeFile(const std::string& path, const uint8_t* data, size_t size) {
  Descriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (fd.get() < 0) fileError("create", path, errno);
  for (size_t done = 0; done < size;) {
    const ssize_t n = ::write(fd.get(), data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fileError("write", path, errno);
    done += static_cast<size_t>(n);
  }
  // Some file systems report a failed write only at close, so success is not claimed before this.
  if (!fd.close()) fileError("write", path, errno);
}

}  // namespace qxcli
