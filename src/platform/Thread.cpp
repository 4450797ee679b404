#include "platform/Thread.h"

#include <cstdio>
#include <exception>
#include <stdexcept>
#include <system_error>

#include "platform/StopSignals.h"

namespace platform {

namespace {
// Beyond this a time-out is "no limit" (and adding it to now() could overflow).
constexpr std::chrono::milliseconds kNoLimit = std::chrono::hours(24 * 365 * 100);
}  // namespace

Thread::~Thread() {
  if (!thread_.joinable()) return;
  if (thread_.get_id() == std::this_thread::get_id()) {
    // A self-freeing thread let go of itself at the end of its run: nothing
    // of the object is touched after this point, so the thread may go on.
    thread_.detach();
    return;
  }
  // Still running while its owner destroys it: ask it to end and wait, so the
  // base part at least outlives the thread.
  {
    std::lock_guard lock(mutex_);
    terminated_.store(true);
  }
  stateChanged_.notify_all();
  thread_.join();
}

void Thread::stopAndJoin(Thread& thread) noexcept {
  if (!thread.started() || thread.runningId_.load() == std::this_thread::get_id()) return;
  try {
    thread.terminate();
    thread.waitFor();
  } catch (const std::exception& e) {
    // A thread that cannot be joined would outlive the members it uses.
    std::fprintf(stderr, "cannot end a worker thread: %s\n", e.what());
    std::terminate();
  }
}

void Thread::start() {
  std::shared_ptr<Thread> self;
  if (freeOnTerminate_) {
    self = weak_from_this().lock();
    if (!self) throw std::logic_error("a self-freeing thread must be owned by a std::shared_ptr");
  }
  if (started_.exchange(true)) throw std::logic_error("thread already started");
  try {
    // The reference in the lambda keeps a self-freeing thread alive while it
    // runs; letting go of it is the last thing the new thread does with us.
    thread_ = startThread([this, self = std::move(self)]() mutable {
      run();
      self.reset();
    });
  } catch (const std::system_error&) {
    started_.store(false);
    throw;
  }
}

void Thread::run() noexcept {
  runningId_.store(std::this_thread::get_id());
  std::exception_ptr failure;
  try {
    execute();
  } catch (...) {
    failure = std::current_exception();
  }
  {
    std::lock_guard lock(mutex_);
    fatalException_ = std::move(failure);
    finished_.store(true);
  }
  stateChanged_.notify_all();
}

void Thread::terminate() {
  {
    std::lock_guard lock(mutex_);
    terminated_.store(true);
  }
  stopSource_.request_stop();
  stateChanged_.notify_all();
  onTerminate();
}

void Thread::waitFor() {
  if (runningId_.load() == std::this_thread::get_id())
    throw std::logic_error("a thread cannot wait for itself");
  if (!started()) return;
  std::unique_lock lock(mutex_);
  stateChanged_.wait(lock, [this] { return finished_.load(); });
}

bool Thread::waitFor(std::chrono::milliseconds timeout) {
  if (runningId_.load() == std::this_thread::get_id())
    throw std::logic_error("a thread cannot wait for itself");
  if (!started()) return true;
  if (timeout >= kNoLimit) {
    waitFor();
    return true;
  }
  std::unique_lock lock(mutex_);
  return stateChanged_.wait_for(lock, timeout, [this] { return finished_.load(); });
}

void Thread::setFreeOnTerminate(bool freeOnTerminate) {
  if (started()) throw std::logic_error("free-on-terminate must be chosen before start");
  freeOnTerminate_ = freeOnTerminate;
}

std::exception_ptr Thread::fatalException() const {
  std::lock_guard lock(mutex_);
  return fatalException_;
}

bool Thread::sleepUnlessTerminated(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  if (timeout >= kNoLimit)
    stateChanged_.wait(lock, [this] { return terminated_.load(); });
  else
    stateChanged_.wait_for(lock, timeout, [this] { return terminated_.load(); });
  return terminated_.load();
}

}  // namespace platform
