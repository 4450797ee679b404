#pragma once
// Events a thread waits on and another sets, as the worker threads use them:
// a manual-reset event stays set until reset() and lets every waiter through;
// an automatic-reset event lets one waiter through and clears itself.

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace platform {

enum class WaitResult { Signaled, TimedOut };

class Event {
 public:
  explicit Event(bool manualReset, bool initialState = false);
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  void set();
  void reset();

  // Waits until the event is set or the time-out passes. A time-out of
  // zero (or less) only tests; a time-out of a century or more has no limit.
  // An automatic-reset event is cleared by the wait that it lets through.
  WaitResult wait(std::chrono::milliseconds timeout);
  // Waits without a time limit.
  void wait();
  // wait(0): true when set, clearing an automatic-reset event.
  bool tryWait();
  // Looks at the state without changing it.
  bool isSet() const;

  bool manualReset() const noexcept { return manualReset_; }

 private:
  bool takeLocked();

  const bool manualReset_;
  bool signaled_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
};

}  // namespace platform
