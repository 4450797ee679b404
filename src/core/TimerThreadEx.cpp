/*
 * Calls a procedure on its own thread each time a full interval passes undisturbed. The thread
 * waits on evtExecution_ for the interval and on evtPause_ while paused; other threads steer it
 * through atomic-style loads, a wake-up counter and these two events. pause, restart and
 * termination cut the wait short, and the first two make the interval start over.
 */
#include "core/TimerThreadEx.h"

#include <algorithm>
#include <chrono>
#include <random>

namespace core {

TTimerThreadEx::TTimerThreadEx(int interval, TExecProc execProc, TExecGuard execGuard, bool runOnce,
                               bool startPaused, TWait wait)
    : interval_(interval),
      execProc_(std::move(execProc)),
      execGuard_(std::move(execGuard)),
      paused_(startPaused),
      runOnce_(runOnce),
      wait_(std::move(wait)) {
  setFreeOnTerminate(true);
  if (startPaused) evtPause_.reset();
}

TTimerThreadEx::TTimerThreadEx(int minInterval, int maxInterval, TExecProc execProc,
                               TExecGuard execGuard, bool runOnce, bool startPaused, TWait wait)
    : TTimerThreadEx(randomInterval(minInterval, maxInterval), std::move(execProc),
                     std::move(execGuard), runOnce, startPaused, std::move(wait)) {}

// The weak pointer does not keep the timer alive: lock it before use and expect null once the
// thread is gone.
std::weak_ptr<TTimerThreadEx> TTimerThreadEx::create(int interval, TExecProc execProc,
                                                     TExecGuard execGuard, bool runOnce,
                                                     bool startPaused, TWait wait) {
  return platform::startFreeOnTerminate<TTimerThreadEx>(
      interval, std::move(execProc), std::move(execGuard), runOnce, startPaused, std::move(wait));
}

std::weak_ptr<TTimerThreadEx> TTimerThreadEx::create(int minInterval, int maxInterval,
                                                     TExecProc execProc, TExecGuard execGuard,
                                                     bool runOnce, bool startPaused, TWait wait) {
  return platform::startFreeOnTerminate<TTimerThreadEx>(minInterval, maxInterval,
                                                        std::move(execProc), std::move(execGuard),
                                                        runOnce, startPaused, std::move(wait));
}

// The bounds may come in either order and the upper one is excluded: (100, 200) and (200, 100)
// both give 100 to 199, while (5, 5) gives 5. The constructor draws once, so the interval does not
// vary between calls.
int TTimerThreadEx::randomInterval(int minInterval, int maxInterval) {
  const int low = std::min(minInterval, maxInterval);
  const int high = std::max(minInterval, maxInterval);
  if (low == high) return low;
  static thread_local std::mt19937 generator{std::random_device{}()};
  return std::uniform_int_distribution<int>(low, high - 1)(generator);
}

void TTimerThreadEx::pause() {
  // The state changes before the wake-up, so the woken thread already finds it.
  paused_ = true;
  evtPause_.reset();
  ++wakeUps_;
  evtExecution_.set();
}

void TTimerThreadEx::restart() {
  paused_ = false;
  evtPause_.set();
  ++wakeUps_;
  evtExecution_.set();
}

void TTimerThreadEx::setInterval(int newInterval) {
  // Zero and negative values are ignored. A wait in progress keeps its old length; the new one
  // applies from the next round.
  if (newInterval > 0) interval_ = newInterval;
}

void TTimerThreadEx::onTerminate() {
  // The thread may be in either wait, so both are released for it to see terminated().
  evtPause_.set();
  evtExecution_.set();
}

void TTimerThreadEx::execute() {
  while (!terminated()) {
    // Any wake-up (pause, restart, terminate) starts a new full interval,
    // also one that comes as the wait runs out: a restart then must not
    // find the timer about to call.
    const uint64_t wakeUps = wakeUps_.load();
    const std::chrono::milliseconds interval(interval_.load());
    const platform::WaitResult waited =
        wait_ ? wait_(evtExecution_, interval) : evtExecution_.wait(interval);
    // The counter catches a wake-up that arrives just as the wait times out: 4 before and 5 after
    // means start over, even though the result was not Signaled.
    if (waited == platform::WaitResult::Signaled || wakeUps_.load() != wakeUps) continue;
    // Going back to the top after the release makes a restarted timer wait a full interval before
    // it calls.
    if (paused_) {
      evtPause_.wait();
      continue;
    }
    if (terminated()) break;
    callExecProc();
    // The thread pauses instead of ending, so a later restart() gives one more call.
    if (runOnce_) pause();
  }
}

void TTimerThreadEx::callExecProc() {
  if (!execProc_) return;
  if (execGuard_) {
    // Held for the whole callback, so code holding the same guard never overlaps with it.
    std::lock_guard lock(*execGuard_);
    execProc_(*this);
  } else {
    execProc_(*this);
  }
}

}  // namespace core
