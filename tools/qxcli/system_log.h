// The system log as qxcli monitor writes to it: the journal's native socket,
// which keeps each event's adapter, severity and code as fields of their own,
// or a syslog socket (/dev/log), where they follow the text.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace qxcli {

using LogFields = std::vector<std::pair<std::string, std::string>>;  // journal field names: A-Z, 0-9, _

class SystemLog {
 public:
  enum class Format { Journal, Syslog, None };
  static constexpr const char* kJournalSocket = "/run/systemd/journal/socket";
  static constexpr const char* kSyslogSocket = "/dev/log";

  // @socket empty: the format's own socket. @facility is a syslog facility value (LOG_DAEMON ...).
  SystemLog(Format format, std::string socket, int facility, std::string ident);
  ~SystemLog();
  SystemLog(const SystemLog&) = delete;
  SystemLog& operator=(const SystemLog&) = delete;

  // The journal when its socket is there, else syslog.
  static Format detect();

  // Sends one message at syslog @level (0-7) with @fields; false when the log did not take it (the reason
  // in lastError()). A log that went away is connected again at the next message.
  bool send(int level, const std::string& message, const LogFields& fields = {});
  const std::string& lastError() const { return error_; }
  const std::string& socket() const { return socket_; }
  Format format() const { return format_; }

  // The datagram a message becomes, for the tests: journal "FIELD=value" lines, or an RFC 3164 line.
  std::string datagram(int level, const std::string& message, const LogFields& fields) const;

 private:
  bool connectSocket();
  Format format_;
  std::string socket_;
  int facility_;
  std::string ident_;
  int fd_ = -1;
  std::string error_;
};

}  // namespace qxcli
