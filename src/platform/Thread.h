#pragma once
// Base of every worker thread: a std::thread running the derived class's
// execute(), with a termination request the thread polls, a hook that runs
// when the request is made (to wake a thread that is waiting on something),
// a finished flag, and waiting for the end.
//
// Two ways to own a thread:
// - Owned: made with makeOwned<T>(...), which hands back a std::unique_ptr<T>
//   whose object ends and joins its thread when destroyed, before any member
//   of T goes (T's execute() may use them all). Derived classes write no
//   stop-and-join of their own. A thread kept by value is ended by the base
//   destructor, which only protects the base part.
// - Self-freeing: setFreeOnTerminate(true) before start() on an object owned
//   by a std::shared_ptr. The running thread then holds a reference of its
//   own and drops it when execute() has returned, so the object lives as long
//   as it runs and is freed by whoever lets go last. Creators keep a
//   std::weak_ptr (see startFreeOnTerminate) and lock it to talk to the thread.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <type_traits>
#include <utility>

namespace platform {

class Thread : public std::enable_shared_from_this<Thread> {
 public:
  Thread() = default;
  virtual ~Thread();
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  // Begins execute() on a new thread. Throws std::logic_error when called a
  // second time, or for a self-freeing thread not owned by a std::shared_ptr.
  void start();

  // Asks the thread to end: sets the terminated flag, requests a stop on
  // stopToken(), wakes sleepUnlessTerminated(), then calls onTerminate() on
  // the calling thread.
  // Every call runs the hook. Safe from any thread, also before start().
  void terminate();
  bool terminated() const noexcept { return terminated_.load(); }
  // terminated() as a predicate, for waits that take one.
  auto terminatedCheck() const noexcept {
    return [this] { return terminated(); };
  }
  // Stopped by terminate(): for blocking work that can be interrupted (a
  // database statement in flight, say) and that the thread hands it to.
  std::stop_token stopToken() const noexcept { return stopSource_.get_token(); }

  bool started() const noexcept { return started_.load(); }
  // execute() has returned (normally or by an exception).
  bool finished() const noexcept { return finished_.load(); }

  // Waits until execute() has returned; at once when the thread was never
  // started. Throws std::logic_error when called by the thread itself.
  void waitFor();
  // The same with a time limit; true when the thread has ended.
  bool waitFor(std::chrono::milliseconds timeout);

  // Only before start(); throws std::logic_error afterwards.
  void setFreeOnTerminate(bool freeOnTerminate);
  bool freeOnTerminate() const noexcept { return freeOnTerminate_; }

  // The exception that escaped execute(), once finished(); null otherwise.
  std::exception_ptr fatalException() const;

  // Terminates thread and waits for it, when it runs and is not the caller.
  // The one place an owned thread is ended (see makeOwned).
  static void stopAndJoin(Thread& thread) noexcept;

 protected:
  virtual void execute() = 0;
  // Runs on the thread calling terminate(), after the flag is set.
  virtual void onTerminate() {}

  // Sleeps up to timeout unless termination is requested; returns
  // terminated(). For threads that poll at an interval.
  bool sleepUnlessTerminated(std::chrono::milliseconds timeout);

 private:
  void run() noexcept;

  std::thread thread_;
  std::atomic<bool> started_{false};
  std::atomic<bool> terminated_{false};
  std::atomic<bool> finished_{false};
  std::atomic<std::thread::id> runningId_{};
  bool freeOnTerminate_ = false;
  std::stop_source stopSource_;

  mutable std::mutex mutex_;
  std::condition_variable stateChanged_;  // terminated or finished
  std::exception_ptr fatalException_;     // guarded by mutex_
};

namespace detail {

// The most derived part of an owned thread: its destructor runs first, so
// the thread has ended before T's members are destroyed.
template <class T>
class OwnedThread final : public T {
 public:
  template <class... Args>
  explicit OwnedThread(Args&&... args) : T(std::forward<Args>(args)...) {}
  ~OwnedThread() override { Thread::stopAndJoin(*this); }
  OwnedThread(const OwnedThread&) = delete;
  OwnedThread& operator=(const OwnedThread&) = delete;
};

}  // namespace detail

// Makes a T (not started) whose destruction terminates and waits for its
// thread.
template <class T, class... Args>
std::unique_ptr<T> makeOwned(Args&&... args) {
  static_assert(std::is_base_of_v<Thread, T>, "T must derive from platform::Thread");
  return std::make_unique<detail::OwnedThread<T>>(std::forward<Args>(args)...);
}

// Makes a T, marks it self-freeing and starts it. The caller gets a weak
// reference: lock() it to pause, terminate or query the thread; it expires
// once the thread has ended and nobody else holds it.
template <class T, class... Args>
std::weak_ptr<T> startFreeOnTerminate(Args&&... args) {
  static_assert(std::is_base_of_v<Thread, T>, "T must derive from platform::Thread");
  auto thread = std::make_shared<T>(std::forward<Args>(args)...);
  thread->setFreeOnTerminate(true);
  thread->start();
  return thread;
}

}  // namespace platform
