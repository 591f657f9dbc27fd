// Lifecycle steps shared by the exported operations and the rescan listener.
#pragma once

#include <qxapi/types.h>

namespace qx {

QX_U8 inter_QX_API_Initialize();
QX_U8 inter_QX_API_Finalize();
// The rescan without the signal to other processes.
QX_U8 inter_QX_API_RescanAdapter();

// Result of the host clock convention check at the end of initialisation.
QX_U32 UTCStatus();

// One lifecycle step at a time in the process. Initialisation, finalisation,
// rescans and the notifier's switches take this process-wide lock, which is
// never freed, before they read the adapter management, so none of them
// works on a management that another one is destroying. A rescan or switch
// that waits while finalisation runs gives up; a lifecycle call made by a
// hook of the step its thread runs (a rescan from inside finalisation) does
// not run either.
class LifecycleStep {
 public:
  enum class Kind { Initialise, Finalise, Rescan, Switch };
  explicit LifecycleStep(Kind kind);
  ~LifecycleStep();
  LifecycleStep(const LifecycleStep&) = delete;
  LifecycleStep& operator=(const LifecycleStep&) = delete;

  // The step may go on: it holds the lock, or it is a switch called from the step its thread runs.
  bool runs() const { return runs_; }

 private:
  bool owns_ = false;
  bool runs_ = false;
};

}  // namespace qx
