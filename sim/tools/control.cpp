/*
 * Carries requests from a command line into a running simulator over a Unix stream socket and
 * brings back an answer. controlMain turns arguments into a verb and plain words, and sendControl
 * sends each word with a closing NUL, shuts its writing side and reads the reply. On the other end
 * one server thread polls the listener, splits the words and passes them to applyControl, which
 * changes or reads the Machine and returns a ControlAnswer. That travels back as a status line,
 * "ok" or "error", followed by the text. Paced event series run on their own threads, so the
 * channel stays free while they last.
 */
#include "control.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <stdexcept>

#include <qxapi/request.h>
#include <qxsim/adapter.h>

namespace qxsim::tools {

namespace {

constexpr size_t kMaxRequest = 4096;
// The exit codes of controlMain: kRefused means the run answered and said no, kFailed that the
// arguments were unusable or no valid answer came back.
constexpr int kDone = 0, kRefused = 1, kFailed = 125;

// Reads errno at the moment of the call, so callers build the text before a close or unlink can
// overwrite it.
std::string failure(const std::string& what) { return what + ": " + std::strerror(errno); }

// False for an empty path or one that leaves no room for the closing NUL. With the 108 bytes Linux
// gives sun_path, 107 characters is the longest path that fits.
bool socketAddress(const std::string& path, sockaddr_un& address) {
  address = {};
  address.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return true;
}

bool writeAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    // send may take just part of the bytes, hence the loop. MSG_NOSIGNAL turns a peer that has
    // gone into an error return; without it SIGPIPE would end the process by default.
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
    // A receive timeout set on the socket ends up here too, as EAGAIN.
    if (n < 0) return false;
    if (n == 0) return true;
    out.append(buffer, static_cast<size_t>(n));
    // Checked after the append, so on this failure @out holds up to one buffer more than @limit.
    if (out.size() > limit) return false;
  }
}

ControlAnswer refused(const std::string& text) { return {false, text}; }

// A whole decimal number below @bound.
std::optional<size_t> number(const std::string& text, size_t bound) {
  // Digits alone are accepted, so a sign, a space or a hex prefix is refused. The length cap keeps
  // stoul from overflowing, and with the digit check it means stoul cannot throw here. Leading
  // zeros are fine: "007" gives 7.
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
  // With no adapters in the machine this is an empty list, not an error, so "commands any" then
  // succeeds with an empty text.
  if (which == "any") {
    for (size_t i = 0; i < count; ++i) out.push_back(i);
    return out;
  }
  // The bound is left wide open so that a number past the last adapter gets the message below,
  // which tells how many there are.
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

constexpr uint8_t kSeriesSeverity = 6;  // informational
constexpr uint8_t kReceiveDiagnostic = 0x1C;

// The kind of a logged command: its group and sub-command, and how it asks (the page and the enclosure
// of an enclosure read, "list" or "by-id" for the requests with a header).
std::string kindOf(const LoggedCommand& c) {
  // The longest text, "1C page FF enclosure 255", is 24 characters and its NUL.
  char text[32];
  if (c.cdb[0] == kReceiveDiagnostic) {
    std::snprintf(text, sizeof text, "1C page %02X enclosure %u", c.cdb[2], c.cdb[5]);
    return text;
  }
  const char* form = "-";
  // The form is read from byte 1 of the data sent, so it needs both the header mark in CDB byte 15
  // and at least two bytes; otherwise it stays "-".
  if (c.cdb[15] == 1 && c.dataSent.size() >= 2) form = c.dataSent[1] == QX_REQUEST_BY_ID ? "by-id" : "list";
  std::snprintf(text, sizeof text, "%02X %02X %s", c.cdb[0], c.cdb[1], form);
  return text;
}

// "adapter N total T" and "adapter N KIND COUNT" lines of each adapter, in the order of the kinds.
std::string commandCounts(Machine& machine, const std::vector<size_t>& adapters, bool clear) {
  std::string out;
  for (size_t i : adapters) {
    Adapter& a = machine.adapter(i);
    // The counts come from this copy, so clearing the adapter's log next does not touch them. Two
    // commands with CDB bytes F1 30 and no header on adapter 0 give "adapter 0 total 2" and
    // "adapter 0 F1 30 - 2".
    const std::vector<LoggedCommand> log = a.commandLog();
    if (clear) a.clearCommandLog();
    std::map<std::string, size_t> kinds;
    for (const LoggedCommand& c : log) ++kinds[kindOf(c)];
    const std::string head = "adapter " + std::to_string(i) + " ";
    out += head + "total " + std::to_string(log.size()) + "\n";
    for (const auto& [kind, n] : kinds) out += head + kind + " " + std::to_string(n) + "\n";
  }
  return out;
}

}  // namespace

// Each event carries its index, 0 to count - 1, and the size of the series, so a reader can tell
// which events of a series it has not seen.
void raiseSeriesEvent(Adapter& adapter, uint16_t cls, uint16_t code, uint32_t index, uint32_t count) {
  adapter.events().raise(cls, code, kSeriesSeverity, static_cast<uint16_t>(adapter.index()),
                         {index, count, 0, 0});
}

// Returns at once; the series runs on a new thread. @perSecond must not be 0, since the deadline
// is divided by it, and @adapter is kept by reference, so it must outlive this object. m_ guards
// both threads_ and stopping_.
void EventRaisers::start(Adapter& adapter, uint32_t count, uint32_t perSecond, uint16_t cls, uint16_t code) {
  std::lock_guard lock(m_);
  threads_.emplace_back([this, &adapter, count, perSecond, cls, code] {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point begin = Clock::now();
    for (uint32_t i = 0; i < count;) {
      // Every event due by now, so a late wake-up catches up instead of slowing the series.
      const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
      // The + 1 makes event 0 due immediately, and min keeps the series from passing @count. At 10
      // a second, a thread that has raised event 0 and wakes at 0.35 s gets 0.35 * 10 + 1 = 4.5,
      // so 4 are due: it raises 1, 2 and 3 and next waits for 0.4 s.
      const auto due = static_cast<uint32_t>(std::min<double>(count, seconds * perSecond + 1));
      for (; i < due; ++i) raiseSeriesEvent(adapter, cls, code, i, count);
      // Deadlines count from the start of the series, not from the last wake-up, so delays do not
      // add up.
      const auto next = begin + std::chrono::duration_cast<Clock::duration>(
                                    std::chrono::duration<double>(static_cast<double>(i) / perSecond));
      std::unique_lock wait(m_);
      // Waiting on the condition instead of sleeping lets the destructor end a slow series early.
      // The flag is looked at between batches, so a batch under way is finished first.
      if (stop_.wait_until(wait, next, [this] { return stopping_; })) return;
    }
  });
}

EventRaisers::~EventRaisers() {
  {
    // Set under the lock, so a thread that has just tested the flag and is about to wait cannot
    // miss the notify. The lock is released before the joins because the waiting threads need it
    // to wake up.
    std::lock_guard lock(m_);
    stopping_ = true;
  }
  stop_.notify_all();
  for (std::thread& t : threads_) t.join();
}

// The first word is the verb and the rest are its arguments, checked before anything is changed.
// @raisers may be null; then a raise with rate 0 still works and a paced one is refused. Calls
// into the machine may throw, which the caller has to handle.
ControlAnswer applyControl(Machine& machine, const std::vector<std::string>& request, EventRaisers* raisers) {
  if (request.empty()) return refused("an empty request");
  const std::string& verb = request[0];
  std::string error;
  if (verb == "power-cycle") {
    if (request.size() != 2) return refused("power-cycle takes one adapter number");
    const auto adapters = adaptersOf(machine, request[1], error);
    // Two refusals share this line: @error is filled in just when the adapter could not be
    // resolved, while "any" resolves well but names no single adapter.
    if (!adapters || request[1] == "any") return refused(adapters ? "power-cycle needs one adapter" : error);
    machine.adapter(adapters->front()).powerCycle();
    return {true, "adapter " + request[1]};
  }
  if (verb == "unplug" || verb == "plug") {
    if (request.size() != 3) return refused(verb + " takes an adapter (or any) and a serial number");
    const auto adapters = adaptersOf(machine, request[1], error);
    if (!adapters) return refused(error);
    const std::string& serial = request[2];
    // Adapters are tried in index order and the first one where the change succeeds ends the
    // search, so a serial number found on two adapters changes one disk.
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
            // If the adapter does not unplug the disk, id stays empty and the search goes on with
            // the next adapter.
            if (a.unplugDiskById(d.id)) id = d.id;
            return;
          }
      });
      if (id) return {true, disk(i, *id)};
    }
    return refused(verb == "plug" ? "no disk with serial number \"" + serial + "\" is unplugged"
                                  : "no disk with serial number \"" + serial + "\" is plugged in");
  }
  if (verb == "raise") {
    if (request.size() != 6) return refused("raise takes an adapter, a count, a rate, a class and a code");
    const auto adapters = adaptersOf(machine, request[1], error);
    if (!adapters || request[1] == "any") return refused(adapters ? "raise needs one adapter" : error);
    const std::optional<size_t> count = number(request[2], 1000001);
    const std::optional<size_t> rate = number(request[3], 1000001);
    // The bound makes the later casts to 16 bits lossless: 65535 passes, 65536 is refused.
    const std::optional<size_t> cls = number(request[4], 0x10000);
    const std::optional<size_t> code = number(request[5], 0x10000);
    // These test whether the words were numbers, not whether they are zero; a count of 0 is
    // accepted and raises nothing.
    if (!count || !rate || !cls || !code)
      return refused("raise takes a count and a rate up to 1000000 and a class and code below 65536");
    Adapter& a = machine.adapter(adapters->front());
    const std::string done = "adapter " + request[1] + " raises " + request[2] + " events";
    // Rate 0 raises the whole series within this call, so the answer follows the last event. A
    // paced raise is answered as soon as its thread has started.
    if (*rate == 0) {
      for (uint32_t i = 0; i < *count; ++i)
        raiseSeriesEvent(a, static_cast<uint16_t>(*cls), static_cast<uint16_t>(*code), i,
                         static_cast<uint32_t>(*count));
      return {true, done};
    }
    if (!raisers) return refused("a paced raise needs a run");
    raisers->start(a, static_cast<uint32_t>(*count), static_cast<uint32_t>(*rate),
                   static_cast<uint16_t>(*cls), static_cast<uint16_t>(*code));
    return {true, done};
  }
  if (verb == "commands") {
    if (request.size() != 2 && !(request.size() == 3 && request[2] == "clear"))
      return refused("commands takes an adapter (or any) and, to clear the count, \"clear\"");
    const auto adapters = adaptersOf(machine, request[1], error);
    if (!adapters) return refused(error);
    return {true, commandCounts(machine, *adapters, request.size() == 3)};
  }
  return refused("unknown request " + verb);
}

// Throws if the socket cannot be set up. The thread starts last because serve uses both the
// listener and the wake pipe.
ControlServer::ControlServer(Machine& machine, std::string path) : machine_(machine), path_(std::move(path)) {
  sockaddr_un address;
  if (!socketAddress(path_, address)) throw std::runtime_error("control socket path too long: " + path_);
  listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener_ < 0) throw std::runtime_error(failure("cannot make the control socket"));
  // The order matters: bind creates the socket file, chmod limits it to its owner, and clients can
  // connect only after listen. pipe2 comes last, so a failure at any step leaves no pipe ends to
  // close.
  if (::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::chmod(path_.c_str(), 0600) != 0 || ::listen(listener_, 8) != 0 || ::pipe2(wake_, O_CLOEXEC) != 0) {
    const std::string why = failure("cannot listen on " + path_);
    ::close(listener_);
    ::unlink(path_.c_str());
    throw std::runtime_error(why);
  }
  thread_ = std::thread([this] { serve(); });
}

// The byte in the pipe wakes the poll in serve. A request being answered is finished first, and
// the descriptors are closed after the join because the thread still uses them. The member
// raisers_ is destroyed after this body, when no request can start a new series.
ControlServer::~ControlServer() {
  const char stop = 1;
  if (::write(wake_[1], &stop, 1) != 1) {
    // The pipe is ours and empty; a failed write leaves nothing to do but join.
  }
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
    // Tested before the listener, so a stop wins over a connection that is waiting at the same
    // moment.
    if (fds[1].revents) return;
    if (!(fds[0].revents & POLLIN)) continue;
    const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    // A failed accept, such as for a client that already gave up, costs that one connection and
    // not the server.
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
  if (!readAll(connection, bytes, kMaxRequest)) {
    a = refused("a request that does not end or is too long");
  } else if (!bytes.empty() && bytes.back() != '\0') {
    // Every word must end in NUL, which the split below relies on. No bytes at all pass this test
    // and become an empty request, which applyControl refuses.
    a = refused("a request whose last word does not end");
  } else {
    std::vector<std::string> words;
    // "plug", "any" and "S1", each with its NUL, give three words. The last byte is a NUL, so find
    // always succeeds; two NULs in a row give an empty word.
    for (size_t start = 0; start < bytes.size();) {
      const size_t end = bytes.find('\0', start);
      words.push_back(bytes.substr(start, end - start));
      start = end + 1;
    }
    try {
      // An exception that left the server thread would terminate the whole process, so it becomes
      // a refusal.
      a = applyControl(machine_, words, &raisers_);
    } catch (const std::exception& e) {
      a = refused(e.what());
    }
  }
  // The result is ignored: the request has been dealt with by now, and a client that has left
  // merely misses the reply.
  writeAll(connection, std::string(a.ok ? "ok" : "error") + "\n" + a.text);
}

// Returns nothing and sets @failed when no well-formed reply came. A refusal by the run is a valid
// answer, with ok false.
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
  // The server reads until the end of the stream, so without the shutdown both sides would wait
  // for each other until the server's receive timeout.
  const bool exchanged =
      sent && writeAll(fd, bytes) && ::shutdown(fd, SHUT_WR) == 0 && readAll(fd, reply, 65536);
  if (sent && !exchanged) failed = failure("the run did not answer");
  ::close(fd);
  if (!exchanged) return std::nullopt;
  const size_t newline = reply.find('\n');
  const std::string status = reply.substr(0, newline);
  // Without a newline, status is the whole reply, so an empty or cut-off reply fails here and
  // newline + 1 below is never reached with npos.
  if (newline == std::string::npos || (status != "ok" && status != "error")) {
    failed = "the run answered something else: " + reply;
    return std::nullopt;
  }
  return ControlAnswer{status == "ok", reply.substr(newline + 1)};
}

// @args begins with the request word, not the program name. Returns the process exit code.
int controlMain(const std::vector<std::string>& args) {
  auto usage = [](const std::string& problem) {
    std::cerr
        << "qxsim ctl: " << problem
        << "\nusage: qxsim ctl power-cycle N | unplug [--adapter N] SERIAL | plug [--adapter N] SERIAL\n"
           "       qxsim ctl raise [--adapter N] COUNT [--rate PER_SECOND] [--event CLASS/CODE]\n"
           "       qxsim ctl commands [--adapter N] [--clear]\n";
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
    // Recognized just here, directly after the verb; substr(10) below skips the length of
    // "--adapter=".
    if (i < args.size() && (args[i] == "--adapter" || args[i].rfind("--adapter=", 0) == 0)) {
      if (args[i] == "--adapter") {
        if (i + 1 >= args.size()) return usage("--adapter needs a number");
        adapter = args[++i];
      } else {
        adapter = args[i].substr(10);
      }
      if (adapter.empty() || adapter == "any") return usage("--adapter needs a number");
      ++i;
    }
    if (i < args.size() && args[i] == "--") ++i;  // a serial number that begins with "-"
    // Exactly one argument must be left. "unplug --adapter 1 -- -S9" leaves "-S9" and sends the
    // words unplug, 1, -S9.
    if (i + 1 != args.size()) return usage(args[0] + " takes one SERIAL");
    request.push_back(adapter);
    request.push_back(args[i]);
  } else if (args[0] == "raise" || args[0] == "commands") {
    // Options as NAME VALUE or NAME=VALUE; the rest are the request's words.
    std::map<std::string, std::string> options{
        {"--adapter", args[0] == "raise" ? "0" : "any"}, {"--rate", "0"}, {"--event", "0/6"}};
    std::vector<std::string> words;
    bool clear = false;
    for (size_t i = 1; i < args.size(); ++i) {
      const std::string& a = args[i];
      if (args[0] == "commands" && a == "--clear") {
        clear = true;
        continue;
      }
      const std::string name = a.substr(0, a.find('='));
      const bool known =
          name == "--adapter" || (args[0] == "raise" && (name == "--rate" || name == "--event"));
      if (!known) {
        // A negative COUNT such as "-5" is stopped here as an unknown option.
        if (!a.empty() && a[0] == '-') return usage("unknown option " + a + " of " + args[0]);
        words.push_back(a);
        continue;
      }
      // A name shorter than the argument means there was an "=": "--rate=50" gives the value "50".
      // "--rate=" gives an empty value, which the check below refuses.
      if (name.size() < a.size())
        options[name] = a.substr(name.size() + 1);
      else if (i + 1 < args.size())
        options[name] = args[++i];
      else
        return usage(name + " needs a value");
      if (options[name].empty()) return usage(name + " needs a value");
    }
    request.push_back(options["--adapter"]);
    if (args[0] == "raise") {
      if (words.size() != 1) return usage("raise takes one COUNT");
      const std::string& event = options["--event"];
      // Split at the first slash; whether both halves are numbers is left to the run, which
      // refuses "3/1/7" because of its code "1/7".
      const size_t slash = event.find('/');
      if (slash == std::string::npos) return usage("--event takes CLASS/CODE");
      // The order applyControl expects after the adapter: count, rate, class, code. "raise 20
      // --rate 5 --event 3/17" becomes raise, 0, 20, 5, 3, 17.
      request.insert(request.end(),
                     {words[0], options["--rate"], event.substr(0, slash), event.substr(slash + 1)});
    } else {
      if (!words.empty()) return usage("commands takes no words");
      if (clear) request.push_back("clear");
    }
  } else {
    return usage("unknown request " + args[0]);
  }
  // Looked up after parsing, so wrong usage is reported even outside a run.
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
  // The counts already end each line with a newline, so none is added; a successful power-cycle
  // prints nothing.
  if (args[0] == "commands")
    std::cout << answer->text;
  else if (args[0] != "power-cycle")
    std::cout << answer->text << "\n";
  return kDone;
}

}  // namespace qxsim::tools
