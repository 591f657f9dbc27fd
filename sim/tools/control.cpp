/*
 * Lets a command line client power-cycle an adapter or pull and insert disks in a running
 * simulation, over a Unix stream socket. controlMain turns its arguments into words and
 * sendControl writes them, each ended by a NUL byte, then closes its writing side to mark the end
 * of the request. In the running process the thread of ControlServer takes one connection at a
 * time, splits the words again and has applyControl change the Machine. The reply is "ok" or
 * "error", a newline and a text, which the client maps to its exit status.
 */
#include "control.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <stdexcept>

#include <qxsim/adapter.h>

namespace qxsim::tools {

namespace {

constexpr size_t kMaxRequest = 4096;
// Exit statuses of controlMain: 1 means the run answered and refused, 125 that the usage was wrong
// or no valid answer came back.
constexpr int kDone = 0, kRefused = 1, kFailed = 125;

// Reads errno, so call it before any cleanup that could overwrite the cause.
std::string failure(const std::string& what) { return what + ": " + std::strerror(errno); }

bool socketAddress(const std::string& path, sockaddr_un& address) {
  address = {};
  address.sun_family = AF_UNIX;
  // A path as long as sun_path is refused too, because the copy below includes the terminating
  // NUL.
  if (path.empty() || path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return true;
}

bool writeAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    // MSG_NOSIGNAL turns a peer that has gone into an error return; without it SIGPIPE could end
    // the whole process. A send may take only part of the bytes, hence the loop.
    const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Reads until the peer ends its writing; false past @limit bytes or on an error.
bool readAll(int fd, std::string& out, size_t limit) {
  char buffer[512];
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    out.append(buffer, static_cast<size_t>(n));
    // Checked after appending, so exactly @limit bytes still pass and @out can exceed the limit by
    // at most one buffer.
    if (out.size() > limit) return false;
  }
}

ControlAnswer refused(const std::string& text) { return {false, text}; }

// A whole decimal number below @bound.
std::optional<size_t> number(const std::string& text, size_t bound) {
  // Six digits at most, so stoul cannot overflow or throw: "000012" gives 12, while "-1", "1x" and
  // "1000000" give nothing.
  if (text.empty() || text.size() > 6 || text.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  const size_t n = std::stoul(text);
  if (n >= bound) return std::nullopt;
  return n;
}

// The adapters @which names ("any": all of them), or an error text.
std::optional<std::vector<size_t>> adaptersOf(const Machine& machine, const std::string& which,
                                              std::string& error) {
  const size_t count = machine.adapterCount();
  std::vector<size_t> out;
  if (which == "any") {
    for (size_t i = 0; i < count; ++i) out.push_back(i);
    return out;
  }
  // The bound is left open here so that a number past the last adapter gets its own error text
  // below.
  const std::optional<size_t> n = number(which, SIZE_MAX);
  if (!n) {
    error = "the adapter is a number, not \"" + which + "\"";
    return std::nullopt;
  }
  if (*n >= count) {
    error = "there is no adapter " + which + " (the scenario has " + std::to_string(count) + ")";
    return std::nullopt;
  }
  out.push_back(*n);
  return out;
}

std::string disk(size_t adapter, uint16_t id) {
  return "adapter " + std::to_string(adapter) + " disk " + std::to_string(id);
}

}  // namespace

ControlAnswer applyControl(Machine& machine, const std::vector<std::string>& request) {
  if (request.empty()) return refused("an empty request");
  const std::string& verb = request[0];
  std::string error;
  if (verb == "power-cycle") {
    if (request.size() != 2) return refused("power-cycle takes one adapter number");
    const auto adapters = adaptersOf(machine, request[1], error);
    // adaptersOf accepts "any", so it is turned down here, even with a single adapter; this also
    // keeps front() off an empty list.
    if (!adapters || request[1] == "any") return refused(adapters ? "power-cycle needs one adapter" : error);
    machine.adapter(adapters->front()).powerCycle();
    return {true, "adapter " + request[1]};
  }
  if (verb == "unplug" || verb == "plug") {
    if (request.size() != 3) return refused(verb + " takes an adapter (or any) and a serial number");
    const auto adapters = adaptersOf(machine, request[1], error);
    if (!adapters) return refused(error);
    const std::string& serial = request[2];
    // Adapters are tried in ascending order and the first success ends the search, so with "any" a
    // serial number present on two adapters changes only the lower-numbered one.
    for (size_t i : *adapters) {
      Adapter& a = machine.adapter(i);
      std::optional<uint16_t> id;
      // Finding the disk and changing it is one step under the adapter's state lock.
      a.withFirmware([&](FirmwareState&) {
        if (verb == "plug") {
          id = a.plugDisk(serial);
          return;
        }
        for (const Disk& d : a.storage().disks())
          if (d.present && d.serial == serial) {
            // If the unplug is refused, id stays empty and the search goes on with the next
            // adapter.
            if (a.unplugDiskById(d.id)) id = d.id;
            return;
          }
      });
      if (id) return {true, disk(i, *id)};
    }
    return refused(verb == "plug" ? "no disk with serial number \"" + serial + "\" is unplugged"
                                  : "no disk with serial number \"" + serial + "\" is plugged in");
  }
  return refused("unknown request " + verb);
}

ControlServer::ControlServer(Machine& machine, std::string path) : machine_(machine), path_(std::move(path)) {
  sockaddr_un address;
  if (!socketAddress(path_, address)) throw std::runtime_error("control socket path too long: " + path_);
  listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener_ < 0) throw std::runtime_error(failure("cannot make the control socket"));
  // bind creates the socket file, and its mode is narrowed to the owner before listen, since
  // connections are refused until then.
  if (::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::chmod(path_.c_str(), 0600) != 0 || ::listen(listener_, 8) != 0 || ::pipe2(wake_, O_CLOEXEC) != 0) {
    // The text is built first because close and unlink may change errno. The cleanup is done here
    // since a constructor that throws never gets its destructor run.
    const std::string why = failure("cannot listen on " + path_);
    ::close(listener_);
    ::unlink(path_.c_str());
    throw std::runtime_error(why);
  }
  // Started last, when the listener and the pipe that serve() polls both exist.
  thread_ = std::thread([this] { serve(); });
}

ControlServer::~ControlServer() {
  const char stop = 1;
  if (::write(wake_[1], &stop, 1) != 1) {
    // The pipe is ours and empty; a failed write leaves nothing to do but join.
  }
  // Joining comes before the closes, so serve() never polls a closed descriptor; a request already
  // being answered is finished first.
  thread_.join();
  ::close(listener_);
  ::close(wake_[0]);
  ::close(wake_[1]);
  ::unlink(path_.c_str());
}

void ControlServer::serve() {
  for (;;) {
    pollfd fds[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // The stop byte is looked at before the listener, so shutdown wins over a waiting connection.
    if (fds[1].revents) return;
    if (!(fds[0].revents & POLLIN)) continue;
    const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) continue;
    answer(connection);
    ::close(connection);
  }
}

void ControlServer::answer(int connection) {
  // A client that never finishes its request must not hold the channel.
  timeval limit{5, 0};
  ::setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(connection, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  std::string bytes;
  ControlAnswer a;
  // The request ends when the client shuts down its writing side, not at a particular byte.
  if (!readAll(connection, bytes, kMaxRequest)) {
    a = refused("a request that does not end or is too long");
  } else if (!bytes.empty() && bytes.back() != '\0') {
    a = refused("a request whose last word does not end");
  } else {
    std::vector<std::string> words;
    for (size_t start = 0; start < bytes.size();) {
      // The check above guarantees a final NUL, so find always succeeds. "unplug", "any", "S1"
      // make 14 bytes, with words starting at 0, 7 and 11. No bytes at all give no words, which
      // applyControl refuses.
      const size_t end = bytes.find('\0', start);
      words.push_back(bytes.substr(start, end - start));
      start = end + 1;
    }
    try {
      a = applyControl(machine_, words);
    } catch (const std::exception& e) {
      // An exception leaving the server thread would terminate the whole process, so it becomes an
      // error reply.
      a = refused(e.what());
    }
  }
  writeAll(connection, std::string(a.ok ? "ok" : "error") + "\n" + a.text);
}

// An empty result means the exchange itself failed, with the reason in @failed; a refusal by the
// run comes back as an answer whose ok is false.
std::optional<ControlAnswer> sendControl(const std::string& path, const std::vector<std::string>& request,
                                         std::string& failed) {
  sockaddr_un address;
  if (!socketAddress(path, address)) {
    failed = "the control socket path is not usable: " + path;
    return std::nullopt;
  }
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    failed = failure("cannot make a socket");
    return std::nullopt;
  }
  std::string bytes;
  for (const std::string& w : request) bytes += w + '\0';
  std::string reply;
  const bool sent = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  if (!sent) failed = failure("cannot reach the run at " + path);
  // The shutdown is what lets the server's readAll return; without it both ends would wait for
  // each other until the server's receive timeout.
  const bool exchanged =
      sent && writeAll(fd, bytes) && ::shutdown(fd, SHUT_WR) == 0 && readAll(fd, reply, 65536);
  if (sent && !exchanged) failed = failure("the run did not answer");
  ::close(fd);
  if (!exchanged) return std::nullopt;
  const size_t newline = reply.find('\n');
  const std::string status = reply.substr(0, newline);
  // Only the first newline separates status from text, so the text may hold further ones.
  if (newline == std::string::npos || (status != "ok" && status != "error")) {
    failed = "the run answered something else: " + reply;
    return std::nullopt;
  }
  return ControlAnswer{status == "ok", reply.substr(newline + 1)};
}

int controlMain(const std::vector<std::string>& args) {
  auto usage = [](const std::string& problem) {
    std::cerr
        << "qxsim ctl: " << problem
        << "\nusage: qxsim ctl power-cycle N | unplug [--adapter N] SERIAL | plug [--adapter N] SERIAL\n";
    return kFailed;
  };
  if (args.empty()) return usage("a request is needed");
  std::vector<std::string> request{args[0]};
  if (args[0] == "power-cycle") {
    if (args.size() != 2) return usage("power-cycle takes one adapter number");
    request.push_back(args[1]);
  } else if (args[0] == "unplug" || args[0] == "plug") {
    std::string adapter = "any";
    size_t i = 1;
    if (i < args.size() && (args[i] == "--adapter" || args[i].rfind("--adapter=", 0) == 0)) {
      if (args[i] == "--adapter") {
        if (i + 1 >= args.size()) return usage("--adapter needs a number");
        adapter = args[++i];
      } else {
        // Skips the 10 characters of "--adapter=", so "--adapter=2" leaves "2".
        adapter = args[i].substr(10);
      }
      // "any" is the word sent when the option is absent, so it is not accepted as a value. Other
      // non-numbers are left for the run to refuse.
      if (adapter.empty() || adapter == "any") return usage("--adapter needs a number");
      ++i;
    }
    if (i < args.size() && args[i] == "--") ++i;  // a serial number that begins with "-"
    // Exactly one argument must remain, which catches both a missing serial number and extra
    // words.
    if (i + 1 != args.size()) return usage(args[0] + " takes one SERIAL");
    request.push_back(adapter);
    request.push_back(args[i]);
  } else {
    return usage("unknown request " + args[0]);
  }
  const char* path = std::getenv(kControlVariable);
  if (!path || !*path) {
    std::cerr << "qxsim ctl: not inside a qxsim run (" << kControlVariable << " is not set)\n";
    return kFailed;
  }
  std::string failed;
  const std::optional<ControlAnswer> answer = sendControl(path, request, failed);
  if (!answer) {
    std::cerr << "qxsim ctl: " << failed << "\n";
    return kFailed;
  }
  if (!answer->ok) {
    std::cerr << "qxsim ctl: " << answer->text << "\n";
    return kRefused;
  }
  // The text names the adapter and disk that changed, which the caller may not know when no
  // adapter was given.
  if (args[0] != "power-cycle") std::cout << answer->text << "\n";
  return kDone;
}

}  // namespace qxsim::tools
