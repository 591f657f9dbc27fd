// qxsim: runs unmodified programs against emulated adapters.
//
//   qxsim run [--scenario FILE] [--] COMMAND [ARGS...]
//   qxsim scenario [FILE]        check a scenario and list its machine
//   qxsim default-scenario       print the built-in scenario as JSON
//
// Exit status of run: COMMAND's own (128 + N when signal N ended it);
// 125 when qxsim itself fails, 126 when COMMAND cannot be run, 127 when it
// is not found.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include <qxsim/machine.h>

#include "sandbox.h"
#include "scenario.h"
#include "testbed.h"

namespace {

using namespace qxsim::tools;

constexpr int kQxsimFailed = 125;

const char* kUsage =
    "usage: qxsim run [--scenario FILE] [--] COMMAND [ARGS...]\n"
    "       qxsim scenario [FILE]\n"
    "       qxsim default-scenario\n"
    "\n"
    "run      runs COMMAND (and its children) against the emulated adapters of the\n"
    "         scenario (the built-in one without --scenario), in private mount and\n"
    "         IPC namespaces, and exits with COMMAND's status (125: qxsim failed,\n"
    "         126: COMMAND cannot run, 127: COMMAND not found).\n"
    "scenario checks a scenario file (the built-in one without FILE) and lists\n"
    "         the adapters it describes.\n";

std::string preloadLibrary() {
  // The build's own umockdev for its architecture; QXSIM_PRELOAD names another.
  if (const char* p = std::getenv("QXSIM_PRELOAD"); p && *p) return p;
  return QXSIM_PRELOAD_LIBRARY;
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

Scenario readScenario(const std::optional<std::string>& path) {
  Scenario scenario = path ? loadScenario(*path) : defaultScenario();
  assignCharacterNodes(scenario);
  return scenario;
}

pid_t child = -1;
void forward(int signal) {
  if (child > 0) ::kill(child, signal);
}

int runCommand(const std::vector<std::string>& command, const std::string& tmpdir) {
  // The testbed keeps its own TMPDIR; the command sees the caller's, on the private /tmp.
  const std::string preload = preloadLibrary();
  if (::access(preload.c_str(), R_OK) != 0) {
    std::cerr << "qxsim: the umockdev preload library " << preload << " is missing\n";
    return kQxsimFailed;
  }
  std::string preloads = preload;
  // An ASan program needs its runtime first: whatever the caller preloads stays in front.
  if (const char* existing = std::getenv("LD_PRELOAD"); existing && *existing)
    preloads = std::string(existing) + ":" + preload;

  struct sigaction ignore {
  }, keepInt{}, keepQuit{}, pass{};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGINT, &ignore, &keepInt);  // the terminal's signals reach the command, which decides
  ::sigaction(SIGQUIT, &ignore, &keepQuit);
  pass.sa_handler = forward;
  ::sigaction(SIGTERM, &pass, nullptr);
  ::sigaction(SIGHUP, &pass, nullptr);

  // Everything the child needs is made before fork: umockdev's worker thread
  // may hold the allocator's lock at that moment.
  std::vector<std::string> environment;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    if (entry.rfind("TMPDIR=", 0) == 0 || entry.rfind("LD_PRELOAD=", 0) == 0) continue;
    environment.push_back(entry);
  }
  if (!tmpdir.empty()) environment.push_back("TMPDIR=" + tmpdir);
  environment.push_back("LD_PRELOAD=" + preloads);
  std::vector<char*> envp;
  for (auto& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> words = command;
  std::vector<char*> argv;
  for (auto& a : words) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string notRun = "qxsim: cannot run " + command[0] + "\n";

  child = ::fork();
  if (child < 0) {
    std::perror("qxsim: fork");
    return kQxsimFailed;
  }
  if (child == 0) {
    ::sigaction(SIGINT, &keepInt, nullptr);
    ::sigaction(SIGQUIT, &keepQuit, nullptr);
    ::execvpe(argv[0], argv.data(), envp.data());
    const int err = errno;
    if (::write(STDERR_FILENO, notRun.data(), notRun.size()) < 0) {
      // Nothing more to tell.
    }
    ::_exit(err == ENOENT ? 127 : 126);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) {
      std::perror("qxsim: waitpid");
      return kQxsimFailed;
    }
  }
  child = -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return kQxsimFailed;
}

int run(const std::optional<std::string>& scenarioPath, const std::vector<std::string>& command) {
  Scenario scenario = readScenario(scenarioPath);
  const char* callerTmp = std::getenv("TMPDIR");  // before the testbed takes it over
  const std::string tmpdir = callerTmp ? callerTmp : "";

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
  int status;
  {
    Testbed testbed(machine);
    status = runCommand(command, tmpdir);
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty() || args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
    (args.empty() ? std::cerr : std::cout) << kUsage;
    return args.empty() ? kQxsimFailed : 0;
  }
  try {
    const std::string verb = args[0];
    if (verb == "default-scenario" && args.size() == 1) {
      std::cout << defaultScenarioJson();
      return 0;
    }
    if (verb == "scenario" && args.size() <= 2) {
      describe(readScenario(args.size() == 2 ? std::optional<std::string>(args[1]) : std::nullopt),
               std::cout);
      return 0;
    }
    if (verb == "run") {
      std::optional<std::string> scenario;
      size_t i = 1;
      for (; i < args.size(); ++i) {
        if (args[i] == "--") {
          ++i;
          break;
        }
        if (args[i] == "--scenario" && i + 1 < args.size()) {
          scenario = args[++i];
        } else if (args[i].rfind("--scenario=", 0) == 0) {
          scenario = args[i].substr(std::strlen("--scenario="));
        } else if (args[i].rfind("-", 0) == 0) {
          std::cerr << "qxsim: unknown option " << args[i] << "\n" << kUsage;
          return kQxsimFailed;
        } else {
          break;
        }
      }
      std::vector<std::string> command(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
      if (command.empty()) {
        std::cerr << "qxsim: run needs a COMMAND\n" << kUsage;
        return kQxsimFailed;
      }
      return run(scenario, command);
    }
    std::cerr << kUsage;
    return kQxsimFailed;
  } catch (const ScenarioError& e) {
    std::cerr << "qxsim: scenario " << e.what() << "\n";
    return kQxsimFailed;
  } catch (const std::exception& e) {
    std::cerr << "qxsim: " << e.what() << "\n";
    return kQxsimFailed;
  }
}
