// Periodic worker threads whose work runs once per machine.
//
// APIThreadClass("eventThread0", 5, fetch, module) starts a thread in this
// process and opens the shared status block "ThreadeventThread0". The
// process that created the block owns the work: only its thread calls the
// work function, every period; the threads of other processes sleep. When
// the owner closes its worker or dies, the next worker of another process
// to wake takes the work over under the block's lock.
//
// close() (and the destructor) stop the thread and wait for it, so the work
// function never runs after close() returns; a work function may close its
// own worker, which then ends when the function returns. The thread's sleep
// ends at once when the worker is closed.
#pragma once

#include <qxapi/types.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "function/shareMemory/shareMemory.h"

namespace qx {

// The work function: takes the worker's parameter, returns nothing.
using QXThreadFunction = void (*)(void* parameter);
// A work function that sets its own pace: returns the wait before its next call in thousandths of a
// worker second, or 0 for the worker's period. Its first call comes at once.
using QXPacedThreadFunction = unsigned (*)(void* parameter);

// The shared status block (format, 12 bytes, little-endian).
struct QX_PACKED QX_Thread_Status {
  QX_U16 m_sleepTime;       // period in seconds; written by every process that creates a worker
  QX_I16 m_check;           // +1 per thread started, -1 per worker closed, + m_total_instance per work call
  QX_U16 m_total_instance;  // worker objects on this block in all processes
  QX_U8 m_selfRun;          // not written
  QX_U8 reserved;
  QX_U32 m_pid;  // the process that does the work; 0 when nobody does
};
static_assert(sizeof(QX_Thread_Status) == 12);
static_assert(offsetof(QX_Thread_Status, m_pid) == 8);

class QX_API_Thread {
 public:
  // Stops the worker like close().
  virtual ~QX_API_Thread();
  QX_API_Thread(const QX_API_Thread&) = delete;
  QX_API_Thread& operator=(const QX_API_Thread&) = delete;

  // Skips the work from the next period on.
  virtual void pause();
  // Does the work again from the next period on.
  virtual void resume();
  // Stops the worker for good: counts it out of the block, hands the work
  // over if this process owned it, and waits for the thread to end (unless
  // called from the work function). Safe to call more than once.
  virtual void close();
  // True when m_check of the block is above 0.
  virtual bool exist();

  // This process does the work now.
  bool selfRun() const { return state_->m_selfRun.load(); }
  // The thread was started.
  bool started() const { return state_->started; }
  // The status block as last written (read under its lock).
  QX_Thread_Status status();
  // Test hook: waits until @count periods that began after the call have
  // ended, the work done or skipped; false when the thread does not run.
  bool waitForPeriods(unsigned count);

  // The worker's state; the thread holds a share of it, so a worker closed
  // from its own work function is freed only when the thread has ended.
  struct State {
    std::atomic<bool> m_selfRun{false};
    std::atomic<bool> m_exit{false};
    std::atomic<bool> m_running{true};
    std::unique_ptr<QX_Share_Memory> m_status;
    void* m_functionParameter = nullptr;
    QXThreadFunction m_function = nullptr;
    QXPacedThreadFunction m_pacedFunction = nullptr;
    QX_U16 m_ref = 0;
    std::thread m_thread;
    bool started = false;
    bool counted = false;  // counted in m_total_instance
    // The thread's sleep, ended by close, and the periods for the test hook.
    std::mutex m;
    std::condition_variable cv;
    unsigned long periodsBegun = 0, periodsEnded = 0;
    bool ended = false;  // the thread's body returned
  };

 private:
  friend std::unique_ptr<QX_API_Thread> makeThread(const char*, QX_U16, QXThreadFunction,
                                                   QXPacedThreadFunction, void*);
  QX_API_Thread() = default;
  static void body(std::shared_ptr<State> state);

  std::shared_ptr<State> state_;
  bool closed_ = false;
};

// Creates the worker @name with a period of @timeSleep seconds (one second
// lasts timing().workerSecondMs) and starts its thread. Null only when
// memory runs out. When the thread cannot be started the worker exists but
// never does the work.
std::unique_ptr<QX_API_Thread> APIThreadClass(const char* name, QX_U16 timeSleep, QXThreadFunction function,
                                              void* functionParameter);
// The same with a work function that sets its own pace; the period is its longest wait.
std::unique_ptr<QX_API_Thread> APIThreadClass(const char* name, QX_U16 timeSleep,
                                              QXPacedThreadFunction function, void* functionParameter);

// Test seam: starts the worker's thread; false when it could not be started.
using ThreadStarter = std::function<bool(std::thread&, std::function<void()>)>;
ThreadStarter setThreadStarter(ThreadStarter starter);  // empty: std::thread

// Test hooks: worker threads of this process that have not ended yet (also
// those a work function detached by closing its own worker), and the wait
// until there are none; a thread counted out uses nothing of the library any more.
unsigned liveWorkerThreads();
void waitForWorkerThreads();

}  // namespace qx
