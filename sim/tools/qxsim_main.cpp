// qxsim: runs unmodified programs against emulated adapters.
//
//   qxsim run [--scenario FILE] [--state DIR] [--preload LIB]... [--] COMMAND [ARGS...]
//   qxsim ctl REQUEST            change the machine of the run it is called in
//   qxsim scenario [FILE]        check a scenario and list its machine
//   qxsim hostview [--scenario FILE]  print the host view programs see
//   qxsim default-scenario       print the built-in scenario as JSON
//   qxsim image [OPTIONS] FILE   write a firmware image for an emulated adapter
//   qxsim --version | --help
//
// Exit status of run: COMMAND's own (128 + N when signal N ended it, or
// when signal N ended qxsim: INT, TERM and HUP are passed on to COMMAND and
// the run is cleaned up); 125 when qxsim itself fails, 126 when COMMAND
// cannot be run, 127 when it is not found. Of ctl: 0 done, 1 refused by the
// run, 125 a usage fault or no run to reach.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <qxsim/host.h>
#include <qxsim/machine.h>

#include "control.h"
#include "image.h"
#include "program_check.h"
#include "run_state.h"
#include "sandbox.h"
#include "scenario.h"
#include "testbed.h"

#ifndef QXSIM_VERSION
#error "the build defines QXSIM_VERSION"
#endif

namespace {

using namespace qxsim::tools;

constexpr int kQxsimFailed = 125;

// The settings file the library keeps under /etc; --state keeps it across runs.
constexpr const char* kSettingsPath = "/etc/vorlinx/cli/qxcli.ini";

const char* kUsage =
    "usage: qxsim run [--scenario FILE] [--state DIR] [--preload LIB]... [--] COMMAND [ARGS...]\n"
    "       qxsim ctl power-cycle N | unplug [--adapter N] SERIAL | plug [--adapter N] SERIAL\n"
    "       qxsim ctl raise [--adapter N] COUNT [--rate PER_SECOND] [--event CLASS/CODE]\n"
    "       qxsim ctl commands [--adapter N] [--clear]\n"
    "       qxsim scenario [FILE]\n"
    "       qxsim hostview [--scenario FILE]\n"
    "       qxsim default-scenario\n"
    "       qxsim image [--scenario FILE] [--adapter N] [--type 3|6] [--version A.B.C.D]\n"
    "                   [--device ID] [--size BYTES] [--broken] FILE\n"
    "       qxsim --version\n"
    "\n"
    "run      runs COMMAND (and its children) against the emulated adapters of the\n"
    "         scenario (the built-in one without --scenario), in private mount and\n"
    "         IPC namespaces, and exits with COMMAND's status (128 + N after signal\n"
    "         N; 125: qxsim failed, 126: COMMAND cannot run, 127: COMMAND not found).\n"
    "         COMMAND also sees the scenario's host (see hostview): its block\n"
    "         devices, /etc/mtab and LVM tools; without one, none of them.\n"
    "         --preload LIB puts LIB first in COMMAND's LD_PRELOAD (not in qxsim's):\n"
    "         an AddressSanitizer program needs its runtime there.\n"
    "         SIGINT, SIGTERM and SIGHUP sent to qxsim reach COMMAND; qxsim then\n"
    "         cleans up and exits with 128 + N.\n"
    "         --state DIR keeps across runs what survives a power cycle: the settings\n"
    "         file the library writes (/etc/vorlinx/cli/qxcli.ini, private to the run\n"
    "         as all of /etc) and the configuration of each adapter that keeps its\n"
    "         own settings (AdvancedFeatures bit 0x10). DIR is made when missing.\n"
    "ctl      from inside a run (COMMAND or its children), changes the run's machine:\n"
    "         power-cycle N    adapter N (its place in the scenario, as scenario lists\n"
    "                          them) restarts: without settings of its own it comes\n"
    "                          back with its factory configuration; every disk's\n"
    "                          write cache returns to the drive's default\n"
    "         unplug SERIAL    the disk with that serial number leaves the machine\n"
    "         plug SERIAL      it comes back, under a new ID (printed as\n"
    "                          \"adapter N disk ID\")\n"
    "         raise COUNT      adapter N (default 0) raises COUNT events (class 0\n"
    "                          code 6 unless --event), PER_SECOND a second (0, the\n"
    "                          default: at once); P0 numbers them from 0, P1 is\n"
    "                          COUNT; ctl returns while a paced series goes on\n"
    "         commands         the commands each adapter answered (or adapter N's),\n"
    "                          as \"adapter N total T\" and one \"adapter N KIND COUNT\"\n"
    "                          line per kind; --clear starts the count again\n"
    "         --adapter N limits unplug and plug to adapter N (default: the first that\n"
    "         has the disk). Exit status 0: done; 1: the run refused (the reason on\n"
    "         stderr); 125: a usage fault, or not inside a run.\n"
    "scenario checks a scenario file (the built-in one without FILE) and lists\n"
    "         the adapters it describes.\n"
    "hostview prints the host the scenario derives, as run shows it to COMMAND:\n"
    "         block devices with the serials they answer, md and device-mapper\n"
    "         chains, the mount table (/etc/mtab) and the LVM tools' reports.\n"
    "default-scenario prints the built-in scenario as a scenario file.\n"
    "image    writes a firmware image FILE that adapter N (default 0) of the scenario\n"
    "         takes (qxcli flash write): type 3 (default) or 6, for the adapter's PCI\n"
    "         device ID (--device another), of version A.B.C.D (default: the next build\n"
    "         of the adapter's firmware; after a power cycle the adapter reports it),\n"
    "         BYTES long (default 65536, trailer included). --broken damages the\n"
    "         trailer, so no tool takes the image.\n";

int usageError(const std::string& problem) {
  std::cerr << "qxsim: " << problem << "\n" << kUsage;
  return kQxsimFailed;
}

std::string preloadLibrary() {
  // The build's own umockdev for its architecture; QXSIM_PRELOAD names another.
  if (const char* p = std::getenv("QXSIM_PRELOAD"); p && *p) return p;
  return QXSIM_PRELOAD_LIBRARY;
}

// The directory of the running qxsim, or "" when the kernel does not tell.
std::string ownDirectory() {
  char path[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return "";
  const std::string exe(path, static_cast<size_t>(n));
  return exe.substr(0, exe.rfind('/'));
}

// qxsim's own preload (keeps what is no device from umockdev's ioctl emulation): beside qxsim in the
// build tree, under the library directory when installed; "" when neither is there.
std::string ownPreloadLibrary() {
  const std::string dir = ownDirectory();
  if (dir.empty()) return "";
  for (const std::string& candidate : {dir + "/libqxsim-preload.so", dir + "/" + QXSIM_OWN_PRELOAD_INSTALLED})
    if (::access(candidate.c_str(), R_OK) == 0) return candidate;
  return "";
}

void describe(const Scenario& scenario, std::ostream& out) {
  if (!scenario.name.empty()) out << scenario.name << "\n";
  qxsim::Machine machine;
  populate(machine, scenario);
  for (const qxsim::Node* node : machine.devices()) {
    out << "  " << node->path() << "  " << qxsim::toString(node->kind());
    if (const qxsim::Adapter* a = node->adapter()) {
      const qxsim::AdapterDescription d = a->description();
      out << "  " << d.model << "  " << d.serial;
    }
    out << "\n";
  }
}

// The host the scenario derives over @machine; none when the scenario gives no host view.
std::optional<qxsim::HostView> deriveHost(const Scenario& scenario, const qxsim::Machine& machine) {
  if (!scenario.host) return std::nullopt;
  try {
    return qxsim::deriveHost(*scenario.host, machine);
  } catch (const std::invalid_argument& e) {
    throw ScenarioError("host", e.what());
  }
}

Scenario readScenario(const std::optional<std::string>& path) {
  Scenario scenario = path ? loadScenario(*path) : defaultScenario();
  assignCharacterNodes(scenario);
  return scenario;
}

// The signal that ended the run, and the command it is passed on to.
std::atomic<int> received{0};
std::atomic<pid_t> child{-1};
std::atomic<bool> passedOn{false};

void onSignal(int signal, siginfo_t* info, void*) {
  if (received.load() == 0) received.store(signal);
  // A terminal's signal reaches the command's process group itself; one sent to qxsim alone is passed on.
  const pid_t c = child.load();
  if (c > 0 && info && info->si_code <= 0) {
    ::kill(c, signal);
    passedOn.store(true);
  }
}

const int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP};

void catchEndingSignals() {
  struct sigaction pass {};
  pass.sa_sigaction = onSignal;
  pass.sa_flags = SA_SIGINFO;
  ::sigemptyset(&pass.sa_mask);
  for (int s : kEndingSignals) ::sigaction(s, &pass, nullptr);
}

// The status qxsim exits with after @status of its command.
int endStatus(int status) {
  if (int s = received.load()) return 128 + s;
  return status;
}

struct Run {
  std::optional<std::string> scenario;
  std::optional<std::string> state;
  std::vector<std::string> preloads;
  std::vector<std::string> command;
};

// @control: the path of the run's control channel, named to COMMAND in the environment.
int runCommand(const Run& run, const std::string& tmpdir, const std::string& control) {
  // The testbed keeps its own TMPDIR; the command sees the caller's, on the private /tmp.
  const std::string preload = preloadLibrary();
  if (::access(preload.c_str(), R_OK) != 0) {
    std::cerr << "qxsim: the umockdev preload library " << preload << " is missing: " << std::strerror(errno)
              << "\n";
    return kQxsimFailed;
  }
  const std::string own = ownPreloadLibrary();
  if (own.empty()) {
    std::cerr << "qxsim: its own preload library libqxsim-preload.so is missing beside " << ownDirectory()
              << " and at " << QXSIM_OWN_PRELOAD_INSTALLED << " from there\n";
    return kQxsimFailed;
  }
  // Runtimes that must come first (an ASan program's), then the caller's own preloads, then qxsim's and
  // umockdev's.
  std::string preloads;
  for (const std::string& p : run.preloads) preloads += p + ":";
  if (const char* existing = std::getenv("LD_PRELOAD"); existing && *existing)
    preloads += std::string(existing) + ":";
  preloads += own + ":" + preload;

  struct sigaction ignore {
  }, keepQuit{};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGQUIT, &ignore, &keepQuit);  // the terminal's quit reaches the command, which decides

  // Everything the child needs is made before fork: umockdev's worker thread
  // may hold the allocator's lock at that moment.
  std::vector<std::string> environment;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    if (entry.rfind("TMPDIR=", 0) == 0 || entry.rfind("LD_PRELOAD=", 0) == 0 ||
        entry.rfind(std::string(kControlVariable) + "=", 0) == 0)
      continue;
    environment.push_back(entry);
  }
  if (!tmpdir.empty()) environment.push_back("TMPDIR=" + tmpdir);
  environment.push_back(std::string(kControlVariable) + "=" + control);
  environment.push_back("LD_PRELOAD=" + preloads);
  std::vector<char*> envp;
  for (auto& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> words = run.command;
  std::vector<char*> argv;
  for (auto& a : words) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string notRun = "qxsim: cannot run " + run.command[0] + ": ";
  sigset_t ending, before;
  ::sigemptyset(&ending);
  for (int s : kEndingSignals) ::sigaddset(&ending, s);

  // Held back across fork, so a signal never finds a child without the command's own dispositions.
  ::pthread_sigmask(SIG_BLOCK, &ending, &before);
  if (received.load() != 0) {
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return kQxsimFailed;  // ended before the command started; endStatus gives 128 + N
  }
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int err = errno;
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    std::cerr << "qxsim: fork: " << std::strerror(err) << "\n";
    return kQxsimFailed;
  }
  if (pid == 0) {
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    for (int s : kEndingSignals) ::sigaction(s, &fallback, nullptr);
    ::sigaction(SIGQUIT, &keepQuit, nullptr);
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    ::execvpe(argv[0], argv.data(), envp.data());
    const int err = errno;
    // Only what is safe after fork: no allocation, plain writes.
    const char* reason = ::strerror(err);
    if (::write(STDERR_FILENO, notRun.data(), notRun.size()) < 0 ||
        ::write(STDERR_FILENO, reason, std::strlen(reason)) < 0 || ::write(STDERR_FILENO, "\n", 1) < 0) {
      // Nothing more to tell.
    }
    ::_exit(err == ENOENT ? 127 : 126);
  }
  child.store(pid);
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  // A signal that came while the child was being made, and did not reach it, is passed on now.
  if (int s = received.load(); s != 0 && !passedOn.load()) ::kill(pid, s);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      std::cerr << "qxsim: waitpid: " << std::strerror(errno) << "\n";
      child.store(-1);
      return kQxsimFailed;
    }
  }
  child.store(-1);
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return kQxsimFailed;
}

// The runner for programs of the other word size: QXSIM_OTHER_RUNNER (empty: none), else the other
// preset's build of this tree when this qxsim runs from its own build tree; "" when none is known.
std::string otherRunner() {
  if (const char* other = std::getenv("QXSIM_OTHER_RUNNER")) return other;
  char build[PATH_MAX];  // the kernel names the running program by its resolved path
  if (!::realpath(QXSIM_BUILD_DIR, build)) return "";
  return ownDirectory() == build ? QXSIM_OTHER_RUNNER : "";
}

// @words as one shell command line.
std::string commandLine(const std::vector<std::string>& words) {
  std::string line;
  for (const std::string& w : words) {
    if (!line.empty()) line += ' ';
    const bool plain = !w.empty() && w.find_first_not_of(
                                         "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                         "0123456789_-+=./:,@%") == std::string::npos;
    if (plain) {
      line += w;
      continue;
    }
    line += '\'';
    for (char c : w) line += c == '\'' ? std::string("'\\''") : std::string(1, c);
    line += '\'';
  }
  return line;
}

// A program umockdev's preload cannot reach would run against the machine's own devices: one of the
// other word size goes to the runner built for it (which replaces this process), others are refused.
// @args: qxsim's own arguments, "run" first. Returns the exit status of a refusal, none to go on.
std::optional<int> handOverOrRefuse(const Run& r, const std::vector<std::string>& args) {
  const char* searchPath = std::getenv("PATH");
  const std::optional<std::string> program =
      findCommand(r.command[0], searchPath ? searchPath : "/bin:/usr/bin");
  if (!program) return std::nullopt;  // exec tells: not found
  const std::optional<ProgramIdentity> id = identify(*program);
  if (!id) return std::nullopt;  // no ELF program: exec tells what the kernel makes of it
  const qxsim_verdict verdict = qxsim_judge(&*id, 1);
  if (verdict == QXSIM_RUN) return std::nullopt;
  const ProgramIdentity served = qxsim_served();
  const std::string what =
      r.command[0] + (id->file == *program ? "" : " (run by " + std::string(id->file) + ")");
  if (verdict == QXSIM_REFUSE) {
    if (id->elf64 == served.elf64 && id->machine == served.machine)
      std::cerr << "qxsim: " << what
                << " is statically linked: no preload reaches it, so it would run against the machine's own "
                   "devices; run a dynamically linked build of it\n";
    else
      std::cerr << "qxsim: " << what << " is a " << programText(*id) << " program; qxsim serves "
                << programText(served) << " programs (and hands the other word size to its sibling runner)\n";
    return kQxsimFailed;
  }
  std::vector<std::string> again = args;
  const std::string other = otherRunner();
  if (!other.empty() && ::access(other.c_str(), X_OK) == 0) {
    std::vector<char*> argv;
    again.insert(again.begin(), other);
    for (auto& a : again) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(other.c_str(), argv.data());
    std::cerr << "qxsim: cannot start " << other << " for the " << programText(*id) << " program " << what
              << ": " << std::strerror(errno) << "\n";
    return kQxsimFailed;
  }
  again.insert(again.begin(), other.empty() ? "qxsim" : other);
  std::cerr << "qxsim: " << what << " is a " << programText(*id) << " program, which this qxsim (for "
            << programText(served)
            << " programs) cannot serve; it would run without the emulated adapters. Run it with the "
            << programText(*id) << " qxsim: " << commandLine(again);
  if (other.empty())
    std::cerr << " (a qxsim built for " << programText(*id) << " programs)";
  else
    std::cerr << " (not built yet: " << QXSIM_OTHER_BUILD << ")";
  std::cerr << "\n";
  return kQxsimFailed;
}

int run(const Run& r, const std::vector<std::string>& args) {
  if (std::optional<int> refused = handOverOrRefuse(r, args)) return *refused;
  catchEndingSignals();
  Scenario scenario = readScenario(r.scenario);
  const char* callerTmp = std::getenv("TMPDIR");  // before the testbed takes it over
  const std::string tmpdir = callerTmp ? callerTmp : "";
  // Opened before the private mounts hide the machine's view of DIR.
  std::optional<RunState> state;
  if (r.state) state.emplace(*r.state);

  std::optional<Sandbox> sandbox;
  try {
    sandbox.emplace();
  } catch (const SandboxUnavailable& e) {
    std::cerr << "qxsim: no private namespace: " << e.what() << "\n";
    return kQxsimFailed;
  }
  // umockdev makes its testbed in TMPDIR; GLib reads it once, so set it before any GLib call.
  ::setenv("TMPDIR", sandbox->testbedBase().c_str(), 1);

  qxsim::Machine machine;
  populate(machine, scenario);
  const std::optional<qxsim::HostView> host = deriveHost(scenario, machine);
  // Without a host view the command sees no mount table and no LVM tools: never the machine's own.
  sandbox->presentHost(host ? host->mountTable() : std::nullopt,
                       host ? host->toolScripts() : qxsim::HostView().toolScripts());
  // Into the run's copy-on-write /etc: the machine's settings file stays as it is.
  if (state) state->restore(machine, kSettingsPath);
  int status;
  {
    Testbed testbed(machine, host ? &*host : nullptr);
    TimelineThread timeline(machine, scenario.events);
    // In the run's private directory, which only this user reaches.
    ControlServer control(machine, sandbox->testbedBase() + "/control");
    status = runCommand(r, tmpdir, control.path());
  }
  if (state) {
    try {
      state->save(machine, kSettingsPath);
    } catch (const std::exception& e) {
      std::cerr << "qxsim: the state was not kept: " << e.what() << "\n";
      if (status == 0) status = kQxsimFailed;
    }
  }
  return endStatus(status);
}

// A number of @option: decimal or 0x hexadecimal, at most @largest.
uint32_t optionNumber(const std::string& option, const std::string& text, uint32_t largest) {
  size_t used = 0;
  unsigned long value = 0;
  try {
    value = std::stoul(text, &used, 0);
  } catch (const std::exception&) {
    used = 0;
  }
  if (text.empty() || used != text.size() || text[0] == '-' || value > largest)
    throw std::invalid_argument(option + " " + text + ": a number from 0 to " + std::to_string(largest) +
                                " is needed");
  return static_cast<uint32_t>(value);
}

// qxsim image [--scenario FILE] [--adapter N] [--type T] [--version V] [--device ID] [--size BYTES]
// [--broken] FILE: an image for adapter N of the scenario (its PCI device ID, its next build by default).
int image(const std::vector<std::string>& args) {
  std::map<std::string, std::string> given;
  bool broken = false;
  std::optional<std::string> file;
  const std::set<std::string> valued = {"--scenario", "--adapter", "--type",
                                        "--version",  "--device",  "--size"};
  for (size_t i = 1; i < args.size(); ++i) {
    std::string a = args[i], value;
    const size_t eq = a.find('=');
    const bool joined = a.rfind("--", 0) == 0 && eq != std::string::npos;
    if (joined) {
      value = a.substr(eq + 1);
      a = a.substr(0, eq);
    }
    if (a == "--broken" && !joined) {
      broken = true;
    } else if (valued.count(a)) {
      if (!joined) {
        if (i + 1 >= args.size()) return usageError("image: " + a + " needs a value");
        value = args[++i];
      }
      if (value.empty()) return usageError("image: " + a + " needs a value");
      if (!given.emplace(a, value).second) return usageError("image: " + a + " is given twice");
    } else if (a.rfind("-", 0) == 0 && a != "-") {
      return usageError("unknown option " + args[i] + " of image");
    } else if (file) {
      return usageError("image takes one FILE");
    } else {
      file = args[i];
    }
  }
  if (!file) return usageError("image needs a FILE to write");
  auto option = [&](const std::string& name) {
    auto g = given.find(name);
    return g == given.end() ? std::optional<std::string>() : std::optional<std::string>(g->second);
  };
  const Scenario scenario = readScenario(option("--scenario"));
  ImageSpec spec;
  std::string forAdapter;
  try {
    const uint32_t index = optionNumber("--adapter", option("--adapter").value_or("0"), 255);
    if (index >= scenario.adapters.size())
      return usageError("image: --adapter " + std::to_string(index) + ": the scenario has " +
                        std::to_string(scenario.adapters.size()) + " adapters");
    const qxsim::AdapterDescription& d = scenario.adapters[index].description;
    spec.deviceId = d.deviceId;
    spec.version = d.firmwareVersion;
    ++spec.version.buildNumber;  // a new user's first image is the next build of what the adapter runs
    forAdapter = "adapter " + std::to_string(index) + " (" + d.model + ")";
    if (auto t = option("--type")) spec.type = static_cast<uint8_t>(optionNumber("--type", *t, 255));
    if (auto v = option("--version")) spec.version = parseVersion(*v);
    if (auto dev = option("--device"))
      spec.deviceId = static_cast<uint16_t>(optionNumber("--device", *dev, 0xFFFF));
    if (auto size = option("--size")) spec.size = optionNumber("--size", *size, kLargestImage);
    spec.broken = broken;
    const std::vector<uint8_t> bytes = buildImage(spec);
    // Never through a link someone laid where the file goes.
    const int fd = ::open(file->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) throw std::runtime_error("cannot write " + *file + ": " + std::strerror(errno));
    size_t written = 0;
    while (written < bytes.size()) {
      const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        const int err = errno;
        ::close(fd);
        throw std::runtime_error("cannot write " + *file + ": " + std::strerror(err));
      }
      written += static_cast<size_t>(n);
    }
    if (::close(fd) != 0) throw std::runtime_error("cannot write " + *file + ": " + std::strerror(errno));
  } catch (const std::invalid_argument& e) {
    return usageError(std::string("image: ") + e.what());
  }
  char device[8];
  std::snprintf(device, sizeof device, "%04x", spec.deviceId);
  std::cout << *file << ": " << (spec.broken ? "broken " : "") << "type " << +spec.type << " image, version "
            << versionText(spec.version) << ", PCI device " << device << ", " << spec.size << " bytes, for "
            << forAdapter << "\n";
  return 0;
}

// "run" arguments: options up to the command, which starts at the first word that is none.
std::optional<int> parseRun(const std::vector<std::string>& args, Run& r) {
  size_t i = 1;
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") {
      ++i;
      break;
    }
    // Each option's value and what it is called in a fault.
    auto slot = [&r](const std::string& option) -> std::pair<std::string*, const char*> {
      if (option == "--scenario") return {&r.scenario.emplace(), " needs a FILE"};
      if (option == "--state") return {&r.state.emplace(), " needs a DIR"};
      return {&r.preloads.emplace_back(), " needs a LIB"};
    };
    if (a == "--scenario" || a == "--preload" || a == "--state") {
      if (i + 1 >= args.size() || args[i + 1] == "--" || args[i + 1].empty())
        return usageError(a + slot(a).second);
      *slot(a).first = args[++i];
    } else if (a.rfind("--scenario=", 0) == 0 || a.rfind("--preload=", 0) == 0 ||
               a.rfind("--state=", 0) == 0) {
      const size_t eq = a.find('=');
      const std::string value = a.substr(eq + 1);
      const auto [into, need] = slot(a.substr(0, eq));
      if (value.empty()) return usageError(a.substr(0, eq) + need);
      *into = value;
    } else if (a == "--help" || a == "-h") {
      std::cout << kUsage;
      return 0;
    } else if (a.rfind("-", 0) == 0) {
      return usageError("unknown option " + a + " of run");
    } else {
      break;
    }
  }
  r.command.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  if (r.command.empty()) return usageError("run needs a COMMAND");
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return usageError("a command is needed");
  if (args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
    std::cout << kUsage;
    return 0;
  }
  if (args[0] == "--version") {
    std::cout << "qxsim " << QXSIM_VERSION << "\n";
    return 0;
  }
  // Every command's help is the one usage text.
  if (args.size() >= 2 && args[0] != "run" && (args[1] == "--help" || args[1] == "-h")) {
    std::cout << kUsage;
    return 0;
  }
  try {
    const std::string verb = args[0];
    if (verb == "default-scenario") {
      if (args.size() != 1) return usageError("default-scenario takes no arguments");
      std::cout << defaultScenarioJson();
      return 0;
    }
    if (verb == "scenario") {
      if (args.size() > 2) return usageError("scenario takes at most one FILE");
      describe(readScenario(args.size() == 2 ? std::optional<std::string>(args[1]) : std::nullopt),
               std::cout);
      return 0;
    }
    if (verb == "hostview") {
      std::optional<std::string> file;
      for (size_t i = 1; i < args.size(); ++i) {
        if (args[i] == "--scenario" && i + 1 < args.size() && !args[i + 1].empty())
          file = args[++i];
        else if (args[i].rfind("--scenario=", 0) == 0 && args[i].size() > 11)
          file = args[i].substr(11);
        else
          return usageError("hostview takes --scenario FILE only");
      }
      const Scenario scenario = readScenario(file);
      qxsim::Machine machine;
      populate(machine, scenario);
      const std::optional<qxsim::HostView> host = deriveHost(scenario, machine);
      if (!host)
        std::cout << "no host view: programs see no mount table, no block devices and no LVM tools\n";
      else
        std::cout << host->describe();
      return 0;
    }
    if (verb == "image") return image(args);
    if (verb == "ctl") return controlMain(std::vector<std::string>(args.begin() + 1, args.end()));
    if (verb == "run") {
      Run r;
      if (std::optional<int> failed = parseRun(args, r)) return *failed;
      return run(r, args);
    }
    return usageError("unknown command " + verb);
  } catch (const ScenarioError& e) {
    std::cerr << "qxsim: scenario " << e.what() << "\n";
    return endStatus(kQxsimFailed);
  } catch (const std::exception& e) {
    std::cerr << "qxsim: " << e.what() << "\n";
    return endStatus(kQxsimFailed);
  }
}
