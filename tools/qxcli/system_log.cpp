/*
 * Delivers messages to the system log over a Unix datagram socket, either as journal fields or as
 * one syslog line. send() builds the bytes with datagram(), then opens the socket through
 * connectSocket() if fd_ is not open yet. The descriptor stays in fd_ between messages and is -1
 * whenever there is no connection, which the reconnect and the destructor both rely on. Failures
 * leave their text in error_.
 */
#include "system_log.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include <fmt/format.h>

namespace qxcli {

SystemLog::SystemLog(Format format, std::string socket, int facility, std::string ident)
    : format_(format), socket_(std::move(socket)), facility_(facility), ident_(std::move(ident)) {
  // Format::None also gets the syslog path here, but send() returns before opening it.
  if (socket_.empty()) socket_ = format_ == Format::Journal ? kJournalSocket : kSyslogSocket;
}

SystemLog::~SystemLog() {
  if (fd_ >= 0) close(fd_);
}

SystemLog::Format SystemLog::detect() {
  // Something other than a socket at that path also selects Syslog.
  struct stat st {};
  return stat(kJournalSocket, &st) == 0 && S_ISSOCK(st.st_mode) ? Format::Journal : Format::Syslog;
}

bool SystemLog::connectSocket() {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The >= keeps room for the terminating NUL that the memcpy below copies along.
  if (socket_.size() >= sizeof address.sun_path) {
    error_ = fmt::format("{}: the socket path is too long", socket_);
    return false;
  }
  std::memcpy(address.sun_path, socket_.c_str(), socket_.size() + 1);
  fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0 || connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    // The text is taken before close(), which may overwrite errno.
    error_ = fmt::format("{}: {}", socket_, std::strerror(errno));
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    return false;
  }
  return true;
}

std::string SystemLog::datagram(int level, const std::string& message, const LogFields& fields) const {
  if (format_ == Format::Journal) {
    // The journal's native protocol: one field a line; a value holding a newline goes as its name, a
    // newline, its length as 64-bit little-endian and the bytes.
    std::string out;
    auto field = [&out](const std::string& name, const std::string& value) {
      if (value.find('\n') == std::string::npos) {
        out += name + '=' + value + '\n';
        return;
      }
      out += name + '\n';
      uint64_t size = value.size();
      // Lowest byte first: a size of 300 (0x012C) goes out as 2C 01 and six zero bytes.
      for (int i = 0; i < 8; ++i) out += static_cast<char>(size >> (8 * i) & 0xFF);
      out += value + '\n';
    };
    field("MESSAGE", message);
    field("PRIORITY", std::to_string(level));
    // Syslog facility values sit above three level bits, so LOG_DAEMON, 24, becomes 3.
    field("SYSLOG_FACILITY", std::to_string(facility_ >> 3));
    field("SYSLOG_IDENTIFIER", ident_);
    field("SYSLOG_PID", std::to_string(getpid()));
    for (const auto& [name, value] : fields) field(name, value);
    return out;
  }
  // RFC 3164 as syslog(3) writes it to /dev/log; the fields follow the text as NAME=value.
  char stamp[32] = "";
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  std::strftime(stamp, sizeof stamp, "%b %e %H:%M:%S", &local);
  std::string text = message;
  if (!fields.empty()) {
    text += " [";
    for (size_t i = 0; i < fields.size(); ++i)
      text += (i ? " " : "") + fields[i].first + '=' + fields[i].second;
    text += ']';
  }
  for (char& c : text)
    if (c == '\n') c = ' ';
  // The level fills the low three bits: facility 24 with level 6 gives <30>.
  return fmt::format("<{}>{} {}[{}]: {}", facility_ | level, stamp, ident_, getpid(), text);
}

bool SystemLog::send(int level, const std::string& message, const LogFields& fields) {
  if (format_ == Format::None) return true;
  // Built once, so a retry sends the same bytes with the same time stamp.
  const std::string bytes = datagram(level, message, fields);
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (fd_ < 0 && !connectSocket()) return false;
    if (::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) >= 0) return true;
    error_ = fmt::format("{}: {}", socket_, std::strerror(errno));
    // The log restarted (a new socket under the same name): connect again once.
    close(fd_);
    // Makes the second pass reconnect and keeps the destructor from closing the descriptor twice.
    fd_ = -1;
  }
  return false;
}

}  // namespace qxcli
