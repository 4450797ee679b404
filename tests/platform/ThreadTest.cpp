/*
 * Exercises the life cycle of platform::Thread: starting, terminating, waiting, escaped exceptions
 * and the two ways of owning a thread object. ProbeThread runs a lambda as its body and writes
 * what happened to a Record on the test's stack, which must outlive the thread object because it
 * is read after the destruction. Sleeps of 1h stand for "until terminated": a test that ends
 * quickly shows that the wake-up worked. The 30s limits turn a hang into a failure where they are
 * used.
 */
#include "platform/Thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/Event.h"
#include "support/TestServers.h"

using namespace std::chrono_literals;

namespace {

// Runs a given body; records the terminate hook and its own destruction.
class ProbeThread : public platform::Thread {
 public:
  // The fields are atomic because the probe's thread and the test's thread both touch them.
  struct Record {
    std::atomic<int> hookCalls{0};
    std::atomic<bool> terminatedSeenByHook{false};
    std::atomic<bool> destroyed{false};
    std::atomic<bool> destroyedOnOwnThread{false};
    std::atomic<bool> finishedWhenDestroyed{false};
    std::atomic<std::thread::id> runningOn{};
  };

  ProbeThread(Record& record, std::function<void(ProbeThread&)> body)
      : record_(record), body_(std::move(body)) {}
  ~ProbeThread() override {
    // For a thread that never ran, runningOn still holds the default id, which equals no running
    // thread, so the result is false.
    record_.destroyedOnOwnThread = record_.runningOn.load() == std::this_thread::get_id();
    record_.finishedWhenDestroyed = finished();
    // Stored last: a test that polls `destroyed` from another thread may then read the two fields
    // above.
    record_.destroyed = true;
  }

  // Lets the lambdas call sleepUnlessTerminated(). True means termination was requested, so the
  // loops below go on while it is false.
  bool sleep(std::chrono::milliseconds d) { return sleepUnlessTerminated(d); }

 protected:
  void execute() override {
    record_.runningOn = std::this_thread::get_id();
    body_(*this);
  }
  void onTerminate() override {
    record_.terminatedSeenByHook = terminated();
    ++record_.hookCalls;
  }

 private:
  Record& record_;
  std::function<void(ProbeThread&)> body_;
};

TEST(Thread, runs_execute_on_its_own_thread_and_reports_finished) {
  ProbeThread::Record record;
  ProbeThread thread(record, [](ProbeThread&) {});
  EXPECT_FALSE(thread.started());
  thread.start();
  thread.waitFor();
  EXPECT_TRUE(thread.started());
  EXPECT_TRUE(thread.finished());
  EXPECT_NE(record.runningOn.load(), std::this_thread::get_id());
  EXPECT_EQ(thread.fatalException(), nullptr);
}

TEST(Thread, terminate_sets_the_flag_calls_the_hook_and_wakes_a_polling_thread) {
  ProbeThread::Record record;
  // Stays 0 only if the first sleep already returns true, whether terminate() comes before that
  // sleep or in the middle of it.
  std::atomic<int> rounds{0};
  ProbeThread thread(record, [&](ProbeThread& self) {
    while (!self.sleep(1h)) ++rounds;
  });
  thread.start();
  EXPECT_FALSE(thread.terminated());
  thread.terminate();
  thread.waitFor();
  EXPECT_TRUE(thread.terminated());
  EXPECT_EQ(record.hookCalls, 1);
  EXPECT_TRUE(record.terminatedSeenByHook);
  EXPECT_EQ(rounds, 0);
}

TEST(Thread, hook_can_wake_a_thread_waiting_on_its_own_event) {
  ProbeThread::Record record;
  platform::Event wake(false);
  // The body blocks on an event the base class knows nothing of, so setting the terminated flag
  // would not wake it; the overridden hook has to set the event.
  struct WakingThread : ProbeThread {
    using ProbeThread::ProbeThread;
    // The inherited constructor has no parameter for it, so the test must assign it before
    // terminate() calls the hook.
    platform::Event* event = nullptr;
    void onTerminate() override {
      ProbeThread::onTerminate();
      event->set();
    }
  };
  WakingThread thread(record, [&](ProbeThread& self) {
    while (!self.terminated()) wake.wait(1h);
  });
  thread.event = &wake;
  thread.start();
  thread.terminate();
  EXPECT_TRUE(thread.waitFor(30s));
  EXPECT_EQ(record.hookCalls, 1);
}

TEST(Thread, timed_wait_reports_a_thread_that_is_still_running) {
  ProbeThread::Record record;
  ProbeThread thread(record, [](ProbeThread& self) { self.sleep(1h); });
  thread.start();
  EXPECT_FALSE(thread.waitFor(20ms));
  EXPECT_FALSE(thread.finished());
  // The body would otherwise sleep on for an hour while the test tries to leave.
  thread.terminate();
  EXPECT_TRUE(thread.waitFor(30s));
}

TEST(Thread, an_exception_escaping_execute_ends_the_thread_and_is_kept) {
  ProbeThread::Record record;
  ProbeThread thread(record, [](ProbeThread&) { throw std::runtime_error("quebrou"); });
  thread.start();
  thread.waitFor();
  EXPECT_TRUE(thread.finished());
  // ASSERT, not EXPECT: rethrow_exception() must not be given a null pointer.
  ASSERT_NE(thread.fatalException(), nullptr);
  EXPECT_THROW(std::rethrow_exception(thread.fatalException()), std::runtime_error);
}

TEST(Thread, misuse_is_refused) {
  ProbeThread::Record record;
  ProbeThread plain(record, [](ProbeThread&) {});
  plain.setFreeOnTerminate(true);
  EXPECT_THROW(plain.start(), std::logic_error);  // not owned by a shared_ptr
  // The refused start left the object unstarted, so with the flag cleared the same object can
  // still be started.
  plain.setFreeOnTerminate(false);
  plain.start();
  EXPECT_THROW(plain.start(), std::logic_error);
  EXPECT_THROW(plain.setFreeOnTerminate(true), std::logic_error);
  plain.waitFor();

  std::string selfWait;
  ProbeThread::Record record2;
  // Waiting for itself could never end, so the call has to throw. The body catches the exception,
  // and the test reads selfWait only after the outer waitFor() has returned.
  ProbeThread waitsForItself(record2, [&](ProbeThread& self) {
    try {
      self.waitFor();
    } catch (const std::logic_error& e) {
      selfWait = e.what();
    }
  });
  waitsForItself.start();
  waitsForItself.waitFor();
  EXPECT_FALSE(selfWait.empty());
}

TEST(Thread, waiting_for_a_thread_never_started_returns_at_once) {
  ProbeThread::Record record;
  ProbeThread thread(record, [](ProbeThread&) {});
  thread.waitFor();
  // True means there is nothing left to wait for, not that the body ran: finished() is still
  // false.
  EXPECT_TRUE(thread.waitFor(0ms));
  EXPECT_FALSE(thread.finished());
}

TEST(Thread, self_freeing_thread_frees_itself_when_execute_ends) {
  ProbeThread::Record record;
  // Holds the body back. Without it the thread could end and free itself before the first look at
  // the weak reference.
  platform::Event go(true);
  std::weak_ptr<ProbeThread> weak =
      platform::startFreeOnTerminate<ProbeThread>(record, [&](ProbeThread&) { go.wait(30s); });
  EXPECT_FALSE(weak.expired());
  go.set();
  // The destructor sets this flag, and it runs only once the last strong reference is gone, so the
  // weak reference must be expired by then.
  ASSERT_TRUE(testsupport::waitFor([&] { return record.destroyed.load(); }));
  EXPECT_TRUE(weak.expired());
  EXPECT_TRUE(record.destroyedOnOwnThread);
}

TEST(Thread, self_freeing_thread_held_by_its_creator_is_freed_by_the_creator) {
  ProbeThread::Record record;
  std::weak_ptr<ProbeThread> weak = platform::startFreeOnTerminate<ProbeThread>(
      record, [](ProbeThread& self) { self.sleep(1h); });
  {
    // This second strong reference keeps the object alive after the thread drops its own, so the
    // destructor runs on the test's thread at the end of the block.
    std::shared_ptr<ProbeThread> held = weak.lock();
    ASSERT_TRUE(held);
    held->terminate();
    held->waitFor();
    EXPECT_TRUE(held->finished());
    // Once the thread has let go of itself, the creator's reference is the last.
    ASSERT_TRUE(testsupport::waitFor([&] { return held.use_count() == 1; }));
    EXPECT_FALSE(record.destroyed);
  }
  EXPECT_TRUE(record.destroyed);
  EXPECT_FALSE(record.destroyedOnOwnThread);
  EXPECT_TRUE(weak.expired());
}

TEST(Thread, self_freeing_thread_can_be_terminated_through_its_weak_reference) {
  ProbeThread::Record record;
  std::weak_ptr<ProbeThread> weak =
      platform::startFreeOnTerminate<ProbeThread>(record, [](ProbeThread& self) {
        while (!self.sleep(1h)) {
        }
      });
  // The strong reference lasts only for this statement. Either side may then be the last to let
  // go, so the test waits for expiry and does not check which thread destroyed the object.
  if (auto thread = weak.lock()) thread->terminate();
  ASSERT_TRUE(testsupport::waitFor([&] { return weak.expired(); }));
  EXPECT_EQ(record.hookCalls, 1);
}

// An owned thread has ended before its most derived destructor begins, so
// execute() may use every member; unstarted ones are simply freed.
TEST(Thread, owned_thread_is_ended_before_its_members_go) {
  struct Case {
    const char* name;
    bool start;
    bool bodyWaitsForTermination;
  };
  const Case cases[] = {
      {"running until terminated", true, true},
      {"already finished", true, false},
      {"never started", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProbeThread::Record record;
    auto thread = platform::makeOwned<ProbeThread>(record, [&c](ProbeThread& self) {
      if (c.bodyWaitsForTermination)
        while (!self.sleep(1h)) {
        }
    });
    if (c.start) thread->start();
    // Makes sure the "already finished" case really has finished before the owner lets go.
    if (c.start && !c.bodyWaitsForTermination) thread->waitFor();
    thread.reset();
    EXPECT_TRUE(record.destroyed);
    // finished() is sampled inside ~ProbeThread, so true shows that the thread ended before that
    // destructor began; the unstarted thread reports false.
    EXPECT_EQ(record.finishedWhenDestroyed, c.start);
    // The hook runs once even for the thread that had finished by itself, and not at all for the
    // unstarted one.
    EXPECT_EQ(record.hookCalls, c.start ? 1 : 0);
    EXPECT_FALSE(record.destroyedOnOwnThread);
  }
}

}  // namespace
