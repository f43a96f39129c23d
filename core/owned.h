// Owners for the operating-system objects a plug-in holds: a critical section,
// a worker thread and the raised timer resolution. Each closes what it owns exactly once, in the order the
// plug-in's Unload calls them; nothing is closed by hand elsewhere.
#pragma once

#include <atomic>

#include "core/os.h"

namespace lumivane {

// A critical section, created by Initialize and deleted by Unload.
class CriticalSection {
 public:
  CriticalSection() = default;
  ~CriticalSection() { destroy(); }
  CriticalSection(const CriticalSection&) = delete;
  CriticalSection& operator=(const CriticalSection&) = delete;

  void create() {
    if (!handle_) handle_ = os::createLock();
  }
  void destroy() {
    if (handle_) os::deleteLock(handle_);
    handle_ = nullptr;
  }
  os::LockHandle handle() const { return handle_; }

 private:
  os::LockHandle handle_ = nullptr;
};

// Holds a critical section for one scope. A null handle holds nothing: the
// plug-ins that take no lock pass null and keep the same code path.
class [[nodiscard]] LockHold {
 public:
  explicit LockHold(os::LockHandle lock) : lock_(lock) {
    if (lock_) os::enterLock(lock_);
  }
  ~LockHold() {
    if (lock_) os::leaveLock(lock_);
  }
  // Holds it, and tells whether another thread held it first.
  LockHold(os::LockHandle lock, bool* waited) : lock_(lock) {
    *waited = false;
    if (!lock_ || os::tryEnterLock(lock_)) return;
    *waited = true;
    os::enterLock(lock_);
  }
  LockHold(const LockHold&) = delete;
  LockHold& operator=(const LockHold&) = delete;

 private:
  os::LockHandle lock_;
};

// The system timer's 1 ms resolution, raised by a worker the first time it
// times a beat and restored by Unload once the workers have ended: one
// restore for each raise, whichever threads they come from.
class RaisedTimerResolution {
 public:
  RaisedTimerResolution() = default;
  RaisedTimerResolution(const RaisedTimerResolution&) = delete;
  RaisedTimerResolution& operator=(const RaisedTimerResolution&) = delete;

  void raise() {
    if (!raised_.exchange(true)) os::raiseTimerResolution();
  }
  void restore() {
    if (raised_.exchange(false)) os::restoreTimerResolution();
  }

 private:
  std::atomic<bool> raised_{false};
};

// StartWorker and StopWorker, shared by every plug-in. The run flag is written
// here on the host's thread and read by the worker without a lock; the flag is
// set before the thread exists, so the worker's first test sees it.
template <class Flag>
void StartWorker(std::atomic<Flag>& runFlag, os::ThreadHandle& thread, os::ThreadEntry entry, void* argument) {
  // At most one thread per worker: a second start while it runs is ignored.
  if (thread) return;
  runFlag.store(1, std::memory_order_relaxed);
  thread = os::startThread(entry, argument);
}

// Blocks until the worker has finished its current pass and ended.
template <class Flag>
void StopWorker(std::atomic<Flag>& runFlag, os::ThreadHandle& thread) {
  runFlag.store(0, std::memory_order_relaxed);
  if (thread) {
    os::waitThread(thread);
    os::closeThread(thread);
    thread = nullptr;
  }
}

// A thread procedure that runs Plugin::Run on the object it is given. Nothing
// may unwind out of a thread procedure: the catch-all is the last door.
template <class Plugin, void (Plugin::*Run)()>
uint32_t VDJ_STDCALL workerEntry(void* plugin) noexcept {
  try {
    (static_cast<Plugin*>(plugin)->*Run)();
  } catch (...) {
  }
  return 0;
}

}  // namespace lumivane
