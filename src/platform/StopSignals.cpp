#include "platform/StopSignals.h"

#include <pthread.h>

#include <system_error>

namespace platform {

namespace {

sigset_t stopSignalSet() {
  sigset_t set;
  sigemptyset(&set);
  for (const int sig : kStopSignals) sigaddset(&set, sig);
  return set;
}

void check(int rc, const char* what) {
  if (rc != 0) throw std::system_error(rc, std::generic_category(), what);
}

}  // namespace

StopSignalsBlocked::StopSignalsBlocked() {
  const sigset_t stop = stopSignalSet();
  check(pthread_sigmask(SIG_BLOCK, &stop, &previous_), "pthread_sigmask");
}

StopSignalsBlocked::~StopSignalsBlocked() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }

CleanSpawnAttributes::CleanSpawnAttributes() {
  check(posix_spawnattr_init(&attributes_), "posix_spawnattr_init");
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults = stopSignalSet();
  sigaddset(&defaults, SIGPIPE);  // ignored here for the sockets' sake
  posix_spawnattr_setsigmask(&attributes_, &none);
  posix_spawnattr_setsigdefault(&attributes_, &defaults);
  const int rc =
      posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  if (rc != 0) {
    posix_spawnattr_destroy(&attributes_);
    check(rc, "posix_spawnattr_setflags");
  }
}

CleanSpawnAttributes::~CleanSpawnAttributes() { posix_spawnattr_destroy(&attributes_); }

}  // namespace platform
