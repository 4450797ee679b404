#pragma once
// A self-freeing thread that calls a procedure at a fixed interval until it
// is terminated. It can be paused and restarted from any thread (the
// procedure included) without being re-created.
//
// Timing: each call comes one full, uninterrupted interval after the
// previous call returned (or after the last restart); pause, restart and
// terminate only wake the thread, so calls never overlap and never come
// early.
//
// Ownership: create() starts the thread and hands back a weak reference.
// The running thread keeps itself alive and is freed when its loop has
// ended; after terminate() its creator drops the reference.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "platform/Event.h"
#include "platform/Thread.h"

namespace core {

class TTimerThreadEx : public platform::Thread {
 public:
  // The procedure receives the timer thread as sender.
  using TExecProc = std::function<void(TTimerThreadEx& sender)>;
  // When set, held while the procedure runs.
  using TExecGuard = std::shared_ptr<std::mutex>;
  // How the thread waits out an interval: on wakeUp (set by pause, restart
  // and terminate) for that long, Signaled when woken. Empty: wakeUp.wait.
  // Tests give their own, to end each interval when they say.
  using TWait = std::function<platform::WaitResult(platform::Event& wakeUp,
                                                   std::chrono::milliseconds interval)>;

  // Both constructors leave the thread unstarted; create() starts it.
  TTimerThreadEx(int interval, TExecProc execProc, TExecGuard execGuard, bool runOnce,
                 bool startPaused, TWait wait = {});
  // interval drawn once from [min(minInterval, maxInterval), max(...)); equal
  // bounds give that value.
  TTimerThreadEx(int minInterval, int maxInterval, TExecProc execProc, TExecGuard execGuard,
                 bool runOnce, bool startPaused, TWait wait = {});

  static std::weak_ptr<TTimerThreadEx> create(int interval, TExecProc execProc,
                                              TExecGuard execGuard = nullptr, bool runOnce = false,
                                              bool startPaused = false, TWait wait = {});
  static std::weak_ptr<TTimerThreadEx> create(int minInterval, int maxInterval, TExecProc execProc,
                                              TExecGuard execGuard = nullptr, bool runOnce = false,
                                              bool startPaused = false, TWait wait = {});

  void pause();
  void restart();
  // Values of zero or less are ignored; takes effect at the next wait.
  void setInterval(int newInterval);
  int interval() const { return interval_.load(); }
  bool isPaused() const { return paused_.load(); }

 protected:
  void execute() override;
  void onTerminate() override;

 private:
  static int randomInterval(int minInterval, int maxInterval);
  void callExecProc();

  platform::Event evtPause_{true, true};
  platform::Event evtExecution_{false, false};
  std::atomic<int> interval_;
  TExecProc execProc_;
  TExecGuard execGuard_;
  std::atomic<bool> paused_;
  std::atomic<uint64_t> wakeUps_{0};  // pauses and restarts so far
  const bool runOnce_;
  const TWait wait_;
};

}  // namespace core
