#pragma once
// SIGINT and SIGTERM ask the process to stop. They are taken by the event
// loop's thread alone: every other thread is started with them blocked, so
// the kernel never hands one to a thread that is busy elsewhere (or has just
// been born) and the request always reaches the loop. scripts/check-threads
// holds src/ to starting its threads through startThread.

#include <signal.h>
#include <spawn.h>

#include <thread>
#include <utility>

namespace platform {

inline constexpr int kStopSignals[] = {SIGTERM, SIGINT};

// The stop signals blocked in the calling thread for the object's life.
class StopSignalsBlocked {
 public:
  StopSignalsBlocked();
  ~StopSignalsBlocked();
  StopSignalsBlocked(const StopSignalsBlocked&) = delete;
  StopSignalsBlocked& operator=(const StopSignalsBlocked&) = delete;

 private:
  sigset_t previous_;
};

// A std::thread (or std::jthread) running f that never takes a stop signal;
// a new thread inherits the signal mask of the thread that makes it.
template <class ThreadType = std::thread, class F>
ThreadType startThread(F&& f) {
  const StopSignalsBlocked blocked;
  return ThreadType(std::forward<F>(f));
}

// Spawn attributes that give a program a clean signal state: nothing blocked
// (it may be spawned from a thread that blocks the stop signals) and the
// default action for the signals this process ignores or catches.
class CleanSpawnAttributes {
 public:
  CleanSpawnAttributes();
  ~CleanSpawnAttributes();
  CleanSpawnAttributes(const CleanSpawnAttributes&) = delete;
  CleanSpawnAttributes& operator=(const CleanSpawnAttributes&) = delete;

  const posix_spawnattr_t* get() const noexcept { return &attributes_; }

 private:
  posix_spawnattr_t attributes_;
};

}  // namespace platform
