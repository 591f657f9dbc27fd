#include "signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <iostream>

#include <qxapi/api.h>

namespace qxcli {
namespace {

constexpr int kDeferred[] = {SIGINT, SIGTERM, SIGHUP};
std::atomic<int> g_pending{0};
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler stores into it");
struct sigaction g_previous[sizeof kDeferred / sizeof kDeferred[0]];

// The self-pipe that wakes a waiting command; the handler only writes to it.
int g_wake[2] = {-1, -1};

extern "C" void recordSignal(int signal) {
  const int saved = errno;
  int none = 0;
  // A second signal is the user insisting: a library call stalled on a lock must not hold qxcli.
  if (!g_pending.compare_exchange_strong(none, signal)) _exit(128 + signal);
  if (g_wake[1] >= 0) {
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = write(g_wake[1], &byte, 1);
  }
  errno = saved;
}

}  // namespace

DeferredSignals::DeferredSignals() {
  // Made once and reused by later objects. Non-blocking, so a full pipe cannot stall the handler.
  if (g_wake[0] < 0 && pipe2(g_wake, O_CLOEXEC | O_NONBLOCK) != 0) g_wake[0] = g_wake[1] = -1;
  struct sigaction action {};
  action.sa_handler = recordSignal;
  sigemptyset(&action.sa_mask);
  // Keeps the three from interrupting each other's handler.
  for (int s : kDeferred) sigaddset(&action.sa_mask, s);
  action.sa_flags = SA_RESTART;  // the library's calls go on as if nothing came
  for (size_t i = 0; i < sizeof kDeferred / sizeof kDeferred[0]; ++i)
    sigaction(kDeferred[i], &action, &g_previous[i]);
}

DeferredSignals::~DeferredSignals() {
  for (size_t i = 0; i < sizeof kDeferred / sizeof kDeferred[0]; ++i)
    sigaction(kDeferred[i], &g_previous[i], nullptr);
}

int DeferredSignals::pending() { return g_pending.load(); }

int DeferredSignals::take() { return g_pending.exchange(0); }

int DeferredSignals::wakeDescriptor() { return g_wake[0]; }

void DeferredSignals::exitIfSignalled() {
  const int signal = pending();
  if (signal == 0) return;
  QX_API_Finalize();  // nothing when it has run already
  std::cout.flush();
  std::exit(128 + signal);
}

}  // namespace qxcli
