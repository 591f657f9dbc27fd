#include "function/thread/thread.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <system_error>

#include "os/platform.h"

namespace qx {

namespace {

constexpr size_t kNameMax = 32;

std::mutex starterMutex;
ThreadStarter& starter() {
  static ThreadStarter s;
  return s;
}

// Worker threads not ended yet. Never freed: a detached thread may end while the process exits.
struct LiveThreads {
  std::mutex m;
  std::condition_variable cv;
  unsigned count = 0;
};
LiveThreads& liveThreads() {
  static LiveThreads* threads = new LiveThreads;
  return *threads;
}
void threadEnded() {
  LiveThreads& t = liveThreads();
  {
    std::lock_guard lock(t.m);
    --t.count;
  }
  t.cv.notify_all();
}

bool startThread(std::thread& thread, std::function<void()> run) {
  // The starter is copied so that it runs after starterMutex is released; one that calls
  // setThreadStarter() itself would otherwise deadlock.
  ThreadStarter s;
  {
    std::lock_guard lock(starterMutex);
    s = starter();
  }
  {
    // Counted before the thread exists: a thread that ends at once would otherwise take the
    // unsigned count below 0.
    std::lock_guard lock(liveThreads().m);
    ++liveThreads().count;
  }
  // The work and its state are released before the thread counts itself out.
  auto counted = [run = std::move(run)]() mutable {
    run();
    run = nullptr;
    threadEnded();
  };
  bool started = false;
  if (s) {
    started = s(thread, std::move(counted));
  } else {
    try {
      thread = std::thread(std::move(counted));
      started = true;
    } catch (const std::system_error&) {
      started = false;
    }
  }
  // The wrapper did not run, so its count is given back here. A starter that returns false must
  // not have run the work, or the thread is counted out twice.
  if (!started) threadEnded();
  return started;
}

// The block's fields are read by threads that do not hold its lock (the
// period, every second), so every access is atomic; the lock makes the
// read-modify-write steps whole. The block is little-endian, as the host is.
template <typename T>
T load(void* block, size_t offset) {
  return __atomic_load_n(reinterpret_cast<T*>(static_cast<QX_U8*>(block) + offset), __ATOMIC_RELAXED);
}
template <typename T>
void store(void* block, size_t offset, T value) {
  __atomic_store_n(reinterpret_cast<T*>(static_cast<QX_U8*>(block) + offset), value, __ATOMIC_RELAXED);
}

// The fields sit at 0, 2, 4 and 8 of the packed block, multiples of their own widths, so the
// atomic accesses are aligned whenever the block is.
constexpr size_t kSleepTime = offsetof(QX_Thread_Status, m_sleepTime);
constexpr size_t kCheck = offsetof(QX_Thread_Status, m_check);
constexpr size_t kTotal = offsetof(QX_Thread_Status, m_total_instance);
constexpr size_t kPid = offsetof(QX_Thread_Status, m_pid);

// Load and store are two steps, so the caller must hold the block's lock or a concurrent change is
// lost.
void addCheck(void* block, int delta) {
  store<QX_I16>(block, kCheck, static_cast<QX_I16>(load<QX_I16>(block, kCheck) + delta));
}

QX_U32 self() { return static_cast<QX_U32>(os::platform().processId()); }

}  // namespace

ThreadStarter setThreadStarter(ThreadStarter s) {
  std::lock_guard lock(starterMutex);
  ThreadStarter previous = std::move(starter());
  starter() = std::move(s);
  return previous;
}

// The worker of either kind of work function.
std::unique_ptr<QX_API_Thread> makeThread(const char* name, QX_U16 timeSleep, QXThreadFunction function,
                                          QXPacedThreadFunction paced, void* functionParameter);

std::unique_ptr<QX_API_Thread> APIThreadClass(const char* name, QX_U16 timeSleep, QXThreadFunction function,
                                              void* functionParameter) {
  return makeThread(name, timeSleep, function, nullptr, functionParameter);
}

std::unique_ptr<QX_API_Thread> APIThreadClass(const char* name, QX_U16 timeSleep,
                                              QXPacedThreadFunction function, void* functionParameter) {
  return makeThread(name, timeSleep, nullptr, function, functionParameter);
}

std::unique_ptr<QX_API_Thread> makeThread(const char* name, QX_U16 timeSleep, QXThreadFunction function,
                                          QXPacedThreadFunction paced, void* functionParameter) {
  std::unique_ptr<QX_API_Thread> t(new (std::nothrow) QX_API_Thread());
  if (!t) return nullptr;
  auto state = std::make_shared<QX_API_Thread::State>();
  state->m_function = function;
  state->m_pacedFunction = paced;
  state->m_functionParameter = functionParameter;
  t->state_ = state;

  std::string blockName = name ? name : "";
  if (blockName.size() > kNameMax) blockName.resize(kNameMax);
  state->m_status = MemoryFunctionClass(("Thread" + blockName).c_str(), sizeof(QX_Thread_Status));
  if (QX_Share_Memory* status = state->m_status.get()) {
    ScopedMemoryLock lock(status);
    void* block = status->getMemory();
    store<QX_U16>(block, kTotal, static_cast<QX_U16>(load<QX_U16>(block, kTotal) + 1));
    store<QX_U16>(block, kSleepTime, timeSleep);
    state->counted = true;
    if (status->m_IsNew) {
      store<QX_U32>(block, kPid, self());
      state->m_selfRun = true;
    }
  }
  state->started = startThread(state->m_thread, [state]() mutable { QX_API_Thread::body(std::move(state)); });
  if (QX_Share_Memory* status = state->m_status.get()) {
    ScopedMemoryLock lock(status);
    void* block = status->getMemory();
    if (state->started) {
      addCheck(block, 1);
    } else if (state->m_selfRun.exchange(false) && load<QX_U32>(block, kPid) == self()) {
      store<QX_U32>(block, kPid, 0);  // let another process's worker do the work
    }
  }
  return t;
}

void QX_API_Thread::body(std::shared_ptr<State> s) {
  struct EndMark {
    State& s;
    ~EndMark() {
      {
        std::lock_guard lock(s.m);
        s.ended = true;
      }
      s.cv.notify_all();
    }
  } mark{*s};
  os::Platform& p = os::platform();
  QX_Share_Memory* status = s->m_status.get();
  if (!status) return;
  {
    // The first millisecond, which a close cuts short like every sleep of the worker.
    std::unique_lock lock(s->m);
    s->cv.wait_for(lock, std::chrono::milliseconds(1), [&] { return s->m_exit.load(); });
  }
  // The paced work function's wait, thousandths of a worker second (0: the period); it sets its pace
  // from its first call on, which comes at once.
  unsigned paceMs = s->m_pacedFunction ? 1 : 0;
  while (!s->m_exit.load()) {
    {
      std::unique_lock lock(s->m);
      ++s->periodsBegun;
      const unsigned secondMs = p.timing().workerSecondMs;
      if (paceMs > 0) {
        const auto wait = std::chrono::microseconds(std::max<unsigned long long>(
            1, static_cast<unsigned long long>(paceMs) * secondMs));  // paceMs x secondMs / 1000 ms
        s->cv.wait_for(lock, wait, [&] { return s->m_exit.load(); });
      }
      // The period is read again every second, so a change by another process applies at once.
      for (unsigned second = 0;
           paceMs == 0 && !s->m_exit.load() && second < load<QX_U16>(status->getMemory(), kSleepTime);
           ++second)
        s->cv.wait_for(lock, std::chrono::milliseconds(secondMs), [&] { return s->m_exit.load(); });
    }
    if (s->m_exit.load()) break;
    if (!s->m_selfRun.load()) {
      // The owner gave the work up or died: the first worker to notice takes it over.
      ScopedMemoryLock lock(status);
      void* block = status->getMemory();
      QX_U32 owner = load<QX_U32>(block, kPid);
      if (!s->m_exit.load() && owner != self() &&
          (owner == 0 || !p.processAlive(static_cast<pid_t>(owner)))) {
        store<QX_U32>(block, kPid, self());
        s->m_selfRun = true;
      }
    }
    if (s->m_running.load() && s->m_selfRun.load() && !s->m_exit.load()) {
      {
        ScopedMemoryLock lock(status);
        void* block = status->getMemory();
        addCheck(block, load<QX_U16>(block, kTotal));
      }
      if (s->m_function) s->m_function(s->m_functionParameter);
      if (s->m_pacedFunction) paceMs = s->m_pacedFunction(s->m_functionParameter);
    } else {
      paceMs = 0;
    }
    {
      std::lock_guard lock(s->m);
      ++s->periodsEnded;
    }
    s->cv.notify_all();
  }
}

bool QX_API_Thread::waitForPeriods(unsigned count) {
  State& s = *state_;
  std::unique_lock lock(s.m);
  if (!s.started) return false;
  // A period already under way does not count. With 4 begun, 3 ended and a count of 1 the target
  // is 5, so the end of period 4 is not enough.
  const unsigned long target = s.periodsBegun + count;
  s.cv.wait(lock, [&] { return s.periodsEnded >= target || s.ended || s.m_exit.load(); });
  return s.periodsEnded >= target;
}

QX_API_Thread::~QX_API_Thread() { close(); }

void QX_API_Thread::pause() { state_->m_running = false; }
void QX_API_Thread::resume() { state_->m_running = true; }

void QX_API_Thread::close() {
  if (closed_) return;
  closed_ = true;
  State& s = *state_;
  if (QX_Share_Memory* status = s.m_status.get()) {
    ScopedMemoryLock lock(status);
    void* block = status->getMemory();
    // Set under the block's lock, which the takeover in body() also holds: either the thread
    // claimed the work earlier and it is given up below, or it sees m_exit and claims nothing.
    s.m_exit = true;
    s.m_running = false;
    if (s.started) addCheck(block, -1);
    if (s.counted) store<QX_U16>(block, kTotal, static_cast<QX_U16>(load<QX_U16>(block, kTotal) - 1));
    s.counted = false;
    // Hand the work over: the next worker of another process takes it.
    if (s.m_selfRun.exchange(false) && load<QX_U32>(block, kPid) == self()) store<QX_U32>(block, kPid, 0);
  } else {
    s.m_exit = true;
    s.m_running = false;
  }
  {
    std::lock_guard lock(s.m);  // the sleeping thread sees the flag before it waits again
  }
  s.cv.notify_all();
  if (s.m_thread.joinable()) {
    if (s.m_thread.get_id() == std::this_thread::get_id()) {
      s.m_thread.detach();  // the thread still holds its share of the state
    } else {
      s.m_thread.join();
      // Only after the join, since body() uses the block until it returns. A detached thread
      // releases it with the last share of the state.
      s.m_status.reset();
    }
  } else {
    s.m_status.reset();
  }
}

bool QX_API_Thread::exist() {
  QX_Share_Memory* status = closed_ ? nullptr : state_->m_status.get();
  if (!status) return false;
  ScopedMemoryLock lock(status);
  return load<QX_I16>(status->getMemory(), kCheck) > 0;
}

QX_Thread_Status QX_API_Thread::status() {
  QX_Thread_Status st{};
  QX_Share_Memory* block = state_->m_status.get();
  if (!block) return st;
  ScopedMemoryLock lock(block);
  void* m = block->getMemory();
  st.m_sleepTime = load<QX_U16>(m, kSleepTime);
  st.m_check = load<QX_I16>(m, kCheck);
  st.m_total_instance = load<QX_U16>(m, kTotal);
  st.m_selfRun = load<QX_U8>(m, offsetof(QX_Thread_Status, m_selfRun));
  st.m_pid = load<QX_U32>(m, kPid);
  return st;
}

unsigned liveWorkerThreads() {
  std::lock_guard lock(liveThreads().m);
  return liveThreads().count;
}

void waitForWorkerThreads() {
  LiveThreads& t = liveThreads();
  // Must not be called from a work function: its own thread is still counted, so the wait would
  // not end.
  std::unique_lock lock(t.m);
  t.cv.wait(lock, [&] { return t.count == 0; });
}

}  // namespace qx
