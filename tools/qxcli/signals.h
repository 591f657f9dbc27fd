// Signals that end qxcli wait for the library.
//
// While a DeferredSignals object lives, SIGINT, SIGTERM and SIGHUP only
// record that they came: the library call under way runs to its end, so no
// named lock, shared block or adapter command is left half done. When the
// library call returns, exitIfSignalled() finalises the library and ends the
// process with 128 + the signal (130, 143, 129). A second signal ends the
// process at once (128 + its number), even inside a library call that waits
// on a lock.
#pragma once

namespace qxcli {

class DeferredSignals {
 public:
  DeferredSignals();   // catches the three signals
  ~DeferredSignals();  // puts back what was there before
  DeferredSignals(const DeferredSignals&) = delete;
  DeferredSignals& operator=(const DeferredSignals&) = delete;

  // The first of the signals that came, 0 when none.
  static int pending();
  // When one came: finalises the library and exits with 128 + its number.
  static void exitIfSignalled();
  // The first of the signals that came, 0 when none, and forgets it: for a
  // command whose normal end is a signal (the monitor).
  static int take();
  // A descriptor that turns readable when one of the signals comes (for a
  // wait that must end at once); -1 when it could not be made.
  static int wakeDescriptor();
};

}  // namespace qxcli
