// qxcli monitor, the machine's one event reader: it holds the library, so
// the adapters' events are fetched while it runs, logs every event to the
// system log, may run a program per event, and rewrites the metrics file;
// qxcli metrics, the same metrics once.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/pidfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <iostream>

#include <fmt/format.h>
#include <qxapi/adapter.h>
#include <qxapi/api.h>
#include <qxapi/event.h>
#include <qxapi/status.h>

#include "command.h"
#include "event_reader.h"
#include "metrics.h"
#include "signals.h"
#include "system_log.h"

extern char** environ;

namespace qxcli {
namespace monitor_commands {
namespace {

constexpr const char* kLockFile = "/run/qxcli/monitor.lock";

// A lock file that cannot be used is a file the command cannot take (exit code 1).
[[noreturn]] void refuse(std::string message) { inputError(std::move(message)); }

// The lock that keeps a second monitor from starting: an flock on a file only this user can write, which
// names the holder's pid. The kernel drops it when the holder ends, however it ends.
class InstanceLock {
 public:
  explicit InstanceLock(const std::string& path) {
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    // The default's directory (systemd makes it as RuntimeDirectory) is made when missing.
    if (path == kLockFile) mkdir(dir.c_str(), 0755);
    struct stat st {};
    if (lstat(dir.c_str(), &st) != 0)
      refuse(fmt::format("lock file {}: {}: {}", path, dir, std::strerror(errno)));
    if (!S_ISDIR(st.st_mode) || (st.st_uid != geteuid() && st.st_uid != 0) || (st.st_mode & 022) != 0)
      refuse(fmt::format("lock file {}: {} is not a directory that only its owner can write", path, dir));
    fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd_ < 0) refuse(fmt::format("lock file {}: {}", path, std::strerror(errno)));
    if (fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 022) != 0 ||
        st.st_nlink != 1) {
      close(fd_);
      refuse(fmt::format("lock file {} is not a plain file that only this user can write", path));
    }
    if (flock(fd_, LOCK_EX | LOCK_NB) != 0) {
      const int reason = errno;
      char pid[32] = "";
      const ssize_t n = pread(fd_, pid, sizeof pid - 1, 0);
      close(fd_);
      if (reason == EWOULDBLOCK) {
        std::string holder = n > 0 ? std::string(pid, static_cast<size_t>(n)) : "";
        while (!holder.empty() && (holder.back() == '\n' || holder.back() == ' ')) holder.pop_back();
        throw Error(failure(ExitCode::MonitorRuns, Source::Tool,
                            fmt::format("a monitor runs already{} (lock file {})",
                                        holder.empty() ? "" : " (pid " + holder + ")", path)));
      }
      refuse(fmt::format("lock file {}: {}", path, std::strerror(reason)));
    }
    const std::string pid = fmt::format("{}\n", getpid());
    if (ftruncate(fd_, 0) != 0 ||
        pwrite(fd_, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
      close(fd_);
      refuse(fmt::format("lock file {}: {}", path, std::strerror(errno)));
    }
  }
  ~InstanceLock() { close(fd_); }
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

 private:
  int fd_ = -1;
};

double epochSeconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// One event as the log's fields and the program's environment name it.
LogFields fieldsOf(const EventText& t, const std::string& serial) {
  const Event& e = t.event;
  return {{"QXAPI_ADAPTER", std::to_string(e.AdapterID)}, {"QXAPI_ADAPTER_SERIAL", serial},
          {"QXAPI_SEVERITY", std::to_string(e.Severity)}, {"QXAPI_CLASS", std::to_string(e.Class)},
          {"QXAPI_CODE", std::to_string(e.Code)},         {"QXAPI_SEQUENCE", std::to_string(e.SequenceNo)},
          {"QXAPI_DEVICE", std::to_string(e.DeviceID)},   {"QXAPI_TIME", t.message.time}};
}

std::string serialOf(QX_U8 id) {
  Adapter_Info info;
  std::memset(&info, 0, sizeof info);
  QX_U8 count = 0;
  if (QX_Adapter_GetInfo(id, &count, &info) != QX_STATUS_SUCCESS) return "";
  return fixedText(info.SerialNo, sizeof info.SerialNo);
}

class Monitor {
 public:
  explicit Monitor(const Args& args)
      : textfile_(args.text("--textfile")),
        program_(args.text("--program")),
        intervalMs_(args.number("--interval") * 1000),
        pollMs_(args.number("--poll-interval-ms", 1000)),
        programTimeoutMs_(args.number("--program-timeout") * 1000),
        log_(formatOf(args.has("--log") ? args.text("--log") : "auto"), args.text("--log-socket"),
             args.has("--facility") ? facilityOf(args.text("--facility")) : LOG_DAEMON, "qxcli") {
    counts_.startTime = epochSeconds();
  }

  static SystemLog::Format formatOf(const std::string& name) {
    if (name == "auto") return SystemLog::detect();
    if (name == "journal") return SystemLog::Format::Journal;
    if (name == "syslog") return SystemLog::Format::Syslog;
    if (name == "none") return SystemLog::Format::None;
    usageError(fmt::format("--log: '{}' is none of auto, journal, syslog, none", name));
  }

  // Runs until a stop signal; returns the signal.
  int run() {
    say(LOG_INFO, fmt::format("monitor started: {} adapters, pid {}", +QX_Adapter_GetCount(), getpid()));
    for (QX_U8 id = 0, count = QX_Adapter_GetCount(); id < count; ++id) QX_EVT_FlushEvent(id);
    auto next = std::chrono::steady_clock::now();
    while (!DeferredSignals::pending()) {
      readEvents();
      const auto now = std::chrono::steady_clock::now();
      if (!textfile_.empty() && now >= next) {
        writeMetrics();
        next = now + std::chrono::milliseconds(intervalMs_);
      }
      uint64_t wait = pollMs_;
      if (!textfile_.empty()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count();
        wait = std::min<uint64_t>(wait, left > 0 ? static_cast<uint64_t>(left) : 0);
      }
      if (waitForSignal(wait)) break;
    }
    // The normal end of a monitor: what was read is in the log and the file, and the exit is clean. Events
    // read now are logged, but no program starts for them: it would hold the stop up.
    const int signal = DeferredSignals::take();
    stopping_ = true;
    readEvents();
    if (skipped_ != 0)
      say(LOG_WARNING,
          fmt::format("program {} not run for the {} events read while stopping", program_, skipped_));
    if (!textfile_.empty()) writeMetrics();
    say(LOG_INFO, fmt::format("monitor stopped by signal {} ({})", signal, strsignal(signal)));
    return signal;
  }

  uint64_t eventsRead() const {
    uint64_t n = 0;
    for (const auto& [key, count] : counts_.events) n += count;
    return n;
  }

 private:
  // A message of the monitor itself; when the log does not take it, standard error has it.
  void say(int level, const std::string& message, const LogFields& fields = {}) {
    if (log_.send(level, message, fields)) {
      logFailed_ = false;
      return;
    }
    if (!logFailed_)
      std::cerr << fmt::format("qxcli monitor: the system log does not take messages: {}\n",
                               log_.lastError());
    logFailed_ = true;
    std::cerr << "qxcli monitor: " << message << '\n';
  }

  void readEvents() {
    for (QX_U8 id = 0, count = QX_Adapter_GetCount(); id < count; ++id)
      readNewEvents(
          id, seen_, 0, [this](const EventText& t) { handle(t); }, [this, id] { noteLost(id); });
  }

  void handle(const EventText& t) {
    const Event& e = t.event;
    ++counts_.events[{e.AdapterID, e.Severity}];
    auto serial = serials_.find(e.AdapterID);
    if (serial == serials_.end()) serial = serials_.emplace(e.AdapterID, serialOf(e.AdapterID)).first;
    const LogFields fields = fieldsOf(t, serial->second);
    std::string text = fmt::format("adapter {}: {}", e.AdapterID, t.message.msg);
    if (log_.format() != SystemLog::Format::Journal)
      text += fmt::format(" (severity {}, class {}, code {}, event {})", e.Severity, e.Class, e.Code,
                          e.SequenceNo);
    say(levelOfSeverity(e.Severity), text,
        log_.format() == SystemLog::Format::Journal ? fields : LogFields{});
    if (!program_.empty() && (stopping_ || DeferredSignals::pending() != 0))
      ++skipped_;
    else if (!program_.empty())
      runProgram(t, fields);
  }

  // Events the ring overwrote before the monitor read them: logged as they are found, counted in the metrics.
  void noteLost(QX_U8 id) {
    const std::optional<uint64_t> lost = eventsLostByReader(id);
    if (!lost) return;
    uint64_t& before = counts_.lost[id];
    if (*lost > before)
      say(LOG_WARNING,
          fmt::format("adapter {}: {} events lost: the shared ring went round before the monitor read "
                      "them",
                      id, *lost - before));
    before = *lost;
  }

  void writeMetrics() {
    for (QX_U8 id = 0, count = QX_Adapter_GetCount(); id < count; ++id) counts_.lost.try_emplace(id, 0);
    try {
      replaceFile(textfile_, collectMetrics(&counts_));
      metricsFailed_ = false;
    } catch (const Error& error) {
      if (!metricsFailed_) say(LOG_ERR, fmt::format("metrics not written: {}", error.failure().message));
      metricsFailed_ = true;
    } catch (const std::exception& error) {
      // A fault of qxcli itself must not end the machine's one event reader.
      if (!metricsFailed_) say(LOG_ERR, fmt::format("metrics not written: internal error: {}", error.what()));
      metricsFailed_ = true;
    }
  }

  // The program runs with the event in its environment, never through a shell, and is waited for (at most
  // --program-timeout seconds), so events reach it in order.
  void runProgram(const EventText& t, const LogFields& fields) {
    std::vector<std::string> environment;
    for (char** v = environ; *v; ++v)
      if (std::strncmp(*v, "QXAPI_", 6) != 0) environment.emplace_back(*v);
    for (const auto& [name, value] : fields) environment.push_back(name + "=" + value);
    environment.push_back(std::string("QXAPI_MESSAGE=") + t.message.msg);
    std::vector<char*> envp;
    for (std::string& v : environment) envp.push_back(v.data());
    envp.push_back(nullptr);
    std::string program = program_;
    char* argv[] = {program.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // The program gets the signals the monitor defers.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&defaults, s);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    // Its own process group, so a signal or the kill after the timeout reaches what it starts too.
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
    pid_t pid = 0;
    const int failed = posix_spawn(&pid, program.c_str(), &actions, &attributes, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    const Event& e = t.event;
    if (failed != 0) {
      say(LOG_ERR, fmt::format("program {} did not start for event {} of adapter {}: {}", program_,
                               e.SequenceNo, e.AdapterID, std::strerror(failed)));
      return;
    }
    const int status = waitFor(pid);
    if (status < 0)
      say(LOG_WARNING, fmt::format("program {} killed after {} s for event {} of adapter {}", program_,
                                   programTimeoutMs_ / 1000, e.SequenceNo, e.AdapterID));
    else if (status != 0)
      say(LOG_WARNING, fmt::format("program {} exited with {} for event {} of adapter {}", program_, status,
                                   e.SequenceNo, e.AdapterID));
  }

  // The program's exit status (128 + N after signal N), or -1 when it was killed for taking too long. A
  // signal to the monitor is passed on to it.
  int waitFor(pid_t pid) {
    const int pidfd = static_cast<int>(pidfd_open(pid, 0));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(programTimeoutMs_);
    bool passedOn = false, killed = false;
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
      if (DeferredSignals::pending() && !passedOn) {
        kill(-pid, DeferredSignals::pending());
        passedOn = true;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
              .count();
      if (left <= 0 && !killed) {
        kill(-pid, SIGKILL);
        killed = true;
      }
      // The wake pipe only says a signal came; the signal itself stays pending, so the pipe is drained.
      const int wake = DeferredSignals::wakeDescriptor();
      pollfd p[2] = {{pidfd, POLLIN, 0}, {wake, POLLIN, 0}};
      if (poll(p, pidfd >= 0 ? 2 : 0, static_cast<int>(std::min<int64_t>(std::max<int64_t>(left, 0), 100))) >
              0 &&
          (p[1].revents & POLLIN)) {
        char drain[16];
        while (read(wake, drain, sizeof drain) > 0) {
        }
      }
    }
    if (pidfd >= 0) close(pidfd);
    if (killed) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  std::string textfile_;
  std::string program_;
  uint64_t intervalMs_;
  uint64_t pollMs_;
  uint64_t programTimeoutMs_;
  SystemLog log_;
  MonitorCounts counts_;
  Seen seen_;
  std::map<QX_U8, std::string> serials_;
  bool logFailed_ = false;
  bool metricsFailed_ = false;
  bool stopping_ = false;
  uint64_t skipped_ = 0;
};

Document monitorCommand(const Args& args) {
  if (args.has("--interval") && !args.has("--textfile")) usageError("--interval needs --textfile");
  if (args.has("--program-timeout") && !args.has("--program"))
    usageError("--program-timeout needs --program");
  if (args.number("--interval") == 0) usageError("--interval: 0 is below the smallest value, 1");
  if (args.has("--program") && access(args.text("--program").c_str(), X_OK) != 0)
    usageError(
        fmt::format("--program: '{}' cannot be run: {}", args.text("--program"), std::strerror(errno)));
  Monitor monitor(args);
  InstanceLock lock(args.has("--lock-file") ? args.text("--lock-file") : kLockFile);
  const int signal = monitor.run();
  // The log has what the monitor saw; only --json ends with a result, the one object of its output.
  Document d;
  d.record("monitor", {"",
                       {number("events", "Events read", static_cast<int64_t>(monitor.eventsRead())),
                        number("signal", "Stopped by signal", signal)}});
  d.streamed = !args.stream().json;
  return d;
}

Document metricsCommand(const Args& args) {
  const std::string exposition = collectMetrics();
  if (args.has("--textfile")) {
    replaceFile(args.text("--textfile"), exposition);
    return Document().record("metrics", {"", {text("textfile", "Written", args.text("--textfile"))}});
  }
  if (args.stream().json) return Document().record("metrics", {"", {text("text", "Metrics", exposition)}});
  *args.stream().out << exposition;
  Document d;
  d.streamed = true;
  return d;
}

}  // namespace
}  // namespace monitor_commands

std::vector<CommandEntry> monitorCommands() {
  using namespace monitor_commands;
  return {
      {{"monitor"},
       "Follow every adapter's events into the system log until stopped (one monitor per machine)",
       {{.name = "--textfile",
         .help = "Rewrite this metrics file (as qxcli metrics --textfile) every --interval seconds",
         .value = Value::Text,
         .byDefault = "none, no metrics file"},
        {.name = "--interval",
         .help = "Seconds between two rewrites of the metrics file",
         .max = 86400,
         .byDefault = "60"},
        {.name = "--program",
         .help = "Run this program for each event, with the event in its environment (QXAPI_*)",
         .value = Value::Text,
         .byDefault = "none"},
        {.name = "--program-timeout",
         .help = "Seconds the program may take before it is killed",
         .max = 86400,
         .byDefault = "60"},
        {.name = "--log",
         .help = "Where events go: auto (the journal when it runs, else syslog), journal, syslog, none",
         .value = Value::Text,
         .byDefault = "auto"},
        {.name = "--log-socket",
         .help = "The log's socket",
         .value = Value::Text,
         .byDefault = "/run/systemd/journal/socket, or /dev/log for syslog"},
        {.name = "--facility", .help = "The syslog facility", .value = Value::Text, .byDefault = "daemon"},
        {.name = "--lock-file",
         .help = "The lock that keeps a second monitor from starting",
         .value = Value::Text,
         .byDefault = kLockFile},
        {"--poll-interval-ms", "How often the ring is read", Value::Number, 60000, false, false, true}},
       monitorCommand},
      {{"metrics"},
       "Print the adapters' health as Prometheus metrics, or write them to a file for node_exporter",
       {{.name = "--textfile",
         .help = "Write them to this file (through a temporary file renamed over it)",
         .value = Value::Text,
         .byDefault = "none, standard output"}},
       metricsCommand}};
}

}  // namespace qxcli
