/*
 * Builds manual-reset and automatic-reset events from one flag guarded by a mutex and a condition
 * variable. Waiters sleep until set raises the flag. takeLocked then reports it and, for automatic
 * reset, clears it under the same lock.
 */
#include "platform/Event.h"

namespace platform {

namespace {
// Time-outs this long skip wait_for, whose deadline arithmetic could overflow near the largest
// duration.
constexpr std::chrono::milliseconds kNoLimit = std::chrono::hours(24 * 365 * 100);
}  // namespace

Event::Event(bool manualReset, bool initialState)
    : manualReset_(manualReset), signaled_(initialState) {}

void Event::set() {
  {
    std::lock_guard lock(mutex_);
    signaled_ = true;
  }
  // An automatic-reset event lets one waiter through; waking more would only
  // send the others back to sleep.
  if (manualReset_)
    changed_.notify_all();
  else
    changed_.notify_one();
}

void Event::reset() {
  std::lock_guard lock(mutex_);
  signaled_ = false;
}

// The caller must hold mutex_: testing and clearing in one step is what lets a single waiter
// through.
bool Event::takeLocked() {
  if (!signaled_) return false;
  if (!manualReset_) signaled_ = false;
  return true;
}

WaitResult Event::wait(std::chrono::milliseconds timeout) {
  if (timeout >= kNoLimit) {
    wait();
    return WaitResult::Signaled;
  }
  std::unique_lock lock(mutex_);
  if (timeout > std::chrono::milliseconds::zero())
    changed_.wait_for(lock, timeout, [this] { return signaled_; });
  return takeLocked() ? WaitResult::Signaled : WaitResult::TimedOut;
}

void Event::wait() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return signaled_; });
  takeLocked();
}

bool Event::tryWait() { return wait(std::chrono::milliseconds::zero()) == WaitResult::Signaled; }

bool Event::isSet() const {
  std::lock_guard lock(mutex_);
  return signaled_;
}

}  // namespace platform
