/*
 * Drives core::TTimerThreadEx with a wait function that the test controls, then compares the
 * recorded events with an expected list. The timer's thread appends events to a Trace, while the
 * test thread calls first(n) to wait for n events and elapse() to let one wait run out. The usual
 * order is create, first(), elapse(), first(): without the first step a test wouldn't know which
 * wait it ends. Traces and captured flags are declared before the TimerGuard, so the timer has
 * ended before what its procedure and wait function refer to is destroyed. Tests that create a
 * timer without a Trace use its own waiting and check through polling.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/TimerThreadEx.h"
#include "support/TestServers.h"

using namespace std::chrono_literals;

namespace {

// A timer's life as a list of events: "wait 40" when it starts to wait out
// an interval of 40 ms, "woken" when a wait ends early (pause, restart,
// terminate), "call" when its procedure returns. Intervals run out only
// when the test says (elapse()), so the order of the events is what the
// tests check: a call comes after a wait that ran out, never before, never
// while the timer is paused, and the next wait starts once the call ended.
class Trace {
 public:
  // The returned function runs on the timer's thread and captures this, so the Trace must outlive
  // the timer. The interval is only recorded: the loop looks at the event and at elapsing_ about
  // every millisecond until one of them ends the wait.
  core::TTimerThreadEx::TWait waits() {
    return [this](platform::Event& wakeUp, std::chrono::milliseconds interval) {
      add("wait " + std::to_string(interval.count()));
      for (;;) {
        // The event is looked at before elapsing_. If both are set, the wait ends as woken and
        // elapsing_ stays true for the next wait to use up.
        if (wakeUp.wait(1ms) == platform::WaitResult::Signaled) {
          // add() locks mutex_ itself, so it has to run before the lock below; std::mutex can't be
          // locked twice by one thread.
          add("woken");
          return platform::WaitResult::Signaled;
        }
        std::lock_guard lock(mutex_);
        if (elapsing_) {
          // Clearing the flag ends exactly one wait per elapse() and is also the sign elapse() is
          // waiting for.
          elapsing_ = false;
          changed_.notify_all();
          return platform::WaitResult::TimedOut;
        }
      }
    };
  }
  void add(const std::string& event) {
    std::lock_guard lock(mutex_);
    events_.push_back(event);
    changed_.notify_all();
  }
  // Lets the wait in progress run out, and returns once it has.
  void elapse() {
    // With no wait in progress the flag stays set and the next wait runs out at once. After 20 s
    // the method returns without reporting a failure, so a stuck timer shows up in the event
    // comparison that follows.
    std::unique_lock lock(mutex_);
    elapsing_ = true;
    changed_.wait_for(lock, 20s, [&] { return !elapsing_; });
  }
  // The events, once there are at least n (or after 20 s).
  std::vector<std::string> first(std::size_t n) {
    // Returns the whole list, which may be longer than n, or shorter after a timeout. A missing
    // event therefore fails the comparison instead of hanging the test.
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 20s, [&] { return events_.size() >= n; });
    return events_;
  }
  std::vector<std::string> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> events_;
  bool elapsing_ = false;
};

using Events = std::vector<std::string>;

// Ends a timer that is still running when a test leaves.
struct TimerGuard {
  std::weak_ptr<core::TTimerThreadEx> timer;
  // Runs on early returns from failed assertions too. terminate() comes before waitFor(), which
  // would otherwise wait for a timer that nobody told to end.
  ~TimerGuard() {
    if (auto t = timer.lock()) {
      t->terminate();
      t->waitFor();
    }
  }
};

// The result shares ownership, so the weak pointer can't expire while a caller keeps it. Tests
// that wait for expiry use it as a temporary or in an inner scope.
std::shared_ptr<core::TTimerThreadEx> lockOrFail(const std::weak_ptr<core::TTimerThreadEx>& weak) {
  auto t = weak.lock();
  if (!t) throw std::runtime_error("timer thread already gone");
  return t;
}

// Terminates the timer and waits until it is gone: its events are final.
void endTimer(const std::weak_ptr<core::TTimerThreadEx>& weak) {
  // The shared pointer lives only for this statement; held any longer, it would keep the weak
  // pointer below from expiring.
  if (auto t = weak.lock()) t->terminate();
  ASSERT_TRUE(testsupport::waitFor([&] { return weak.expired(); }, 20s));
}

constexpr int kInterval = 40;

}  // namespace

// Each elapse() adds a call and a new wait, so the list grows from 1 to 3 to 5 events.
TEST(TimerThreadEx, first_call_comes_one_interval_after_start_and_next_ones_after_each_call_ends) {
  Trace trace;
  TimerGuard guard{core::TTimerThreadEx::create(
      kInterval, [&](core::TTimerThreadEx&) { trace.add("call"); }, nullptr, false, false,
      trace.waits())};
  EXPECT_EQ(trace.first(1), Events{"wait 40"});
  trace.elapse();
  EXPECT_EQ(trace.first(3), (Events{"wait 40", "call", "wait 40"}));
  trace.elapse();
  EXPECT_EQ(trace.first(5), (Events{"wait 40", "call", "wait 40", "call", "wait 40"}));
}

TEST(TimerThreadEx, run_once_calls_once_then_stays_paused_until_restart) {
  Trace trace;
  TimerGuard guard{core::TTimerThreadEx::create(
      kInterval, [&](core::TTimerThreadEx&) { trace.add("call"); }, nullptr, /*runOnce=*/true,
      false, trace.waits())};
  trace.first(1);
  trace.elapse();
  // The call pauses the timer: the wait after it is woken, the next one
  // runs out without a call.
  EXPECT_EQ(trace.first(5), (Events{"wait 40", "call", "wait 40", "woken", "wait 40"}));
  auto timer = lockOrFail(guard.timer);
  EXPECT_TRUE(timer->isPaused());
  // This wait runs out while paused, so the sixth event is another "wait 40" with no "call" before
  // it. The restart then adds "woken" and a fresh "wait 40", which makes eight.
  trace.elapse();

  timer->restart();
  EXPECT_FALSE(timer->isPaused());
  EXPECT_EQ(trace.first(8), (Events{"wait 40", "call", "wait 40", "woken", "wait 40", "wait 40",
                                    "woken", "wait 40"}))
      << "no call while paused; after the restart, a full interval first";
  trace.elapse();
  EXPECT_EQ(trace.first(9).at(8), "call");
  // Polled because "call" is recorded inside the procedure, and the timer may not have paused
  // itself yet when first(9) returns.
  EXPECT_TRUE(testsupport::waitFor([&] { return timer->isPaused(); }));
}

TEST(TimerThreadEx, started_paused_calls_nothing_until_restart) {
  Trace trace;
  TimerGuard guard{core::TTimerThreadEx::create(
      kInterval, [&](core::TTimerThreadEx&) { trace.add("call"); }, nullptr, false,
      /*startPaused=*/true, trace.waits())};
  auto timer = lockOrFail(guard.timer);
  EXPECT_TRUE(timer->isPaused());
  trace.first(1);
  // A paused timer still goes from one wait to the next, which is why two "wait 40" stand side by
  // side before the restart wakes the second.
  trace.elapse();
  timer->restart();
  EXPECT_EQ(trace.first(4), (Events{"wait 40", "wait 40", "woken", "wait 40"}));
  trace.elapse();
  EXPECT_EQ(trace.first(6), (Events{"wait 40", "wait 40", "woken", "wait 40", "call", "wait 40"}));
}

// The database probe's pattern: pause first, restart on failure only.
TEST(TimerThreadEx, procedure_pausing_itself_is_called_again_only_after_it_restarts_itself) {
  Trace trace;
  // fetch_sub returns the value before the subtraction: 2 and 1 count as failures, 0 as success.
  // So the first two calls restart the timer and the third leaves it paused.
  std::atomic<int> failuresLeft{2};
  std::weak_ptr<core::TTimerThreadEx> weak = core::TTimerThreadEx::create(
      kInterval,
      [&](core::TTimerThreadEx& self) {
        // Pause and restart both happen before the next wait begins, and together they wake it
        // just once: each call is followed by one "woken".
        self.pause();
        const bool failed = failuresLeft.fetch_sub(1) > 0;
        trace.add("call");
        if (failed) self.restart();
      },
      nullptr, false, false, trace.waits());
  TimerGuard guard{weak};
  // Each round adds "call", "wait 40", "woken" and "wait 40", so the wait to run out is event 1,
  // then 5, then 9.
  for (std::size_t waits = 1; waits <= 9; waits += 4) {
    trace.first(waits);
    trace.elapse();
  }
  // After the third call, which succeeded: its wait woken, the next run out.
  trace.first(13);
  trace.elapse();
  EXPECT_TRUE(lockOrFail(weak)->isPaused());
  endTimer(weak);
  EXPECT_EQ(trace.events(),
            (Events{"wait 40", "call", "wait 40", "woken", "wait 40", "call", "wait 40", "woken",
                    "wait 40", "call", "wait 40", "woken", "wait 40"}))
      << "a successful call must not be followed by another";
}

TEST(TimerThreadEx, pause_during_a_call_takes_effect_after_it) {
  Trace trace;
  std::atomic<bool> inCall{false}, mayReturn{false};
  std::weak_ptr<core::TTimerThreadEx> weak = core::TTimerThreadEx::create(
      kInterval,
      [&](core::TTimerThreadEx&) {
        inCall = true;
        // Keeps the call open until the test has paused the timer, so the pause is sure to arrive
        // during the call and not before or after it.
        testsupport::waitFor([&] { return mayReturn.load(); });
        trace.add("call");
      },
      nullptr, false, false, trace.waits());
  TimerGuard guard{weak};
  trace.first(1);
  trace.elapse();
  ASSERT_TRUE(testsupport::waitFor([&] { return inCall.load(); }));
  lockOrFail(weak)->pause();
  mayReturn = true;
  trace.first(5);
  trace.elapse();
  endTimer(weak);
  EXPECT_EQ(trace.events(), (Events{"wait 40", "call", "wait 40", "woken", "wait 40"}));
}

TEST(TimerThreadEx, terminating_a_paused_timer_ends_and_frees_it_promptly) {
  std::weak_ptr<core::TTimerThreadEx> weak = core::TTimerThreadEx::create(
      60000, [](core::TTimerThreadEx&) {}, nullptr, false, true);
  {
    // The inner scope drops this owner before the expiry check. Expiring within 5 s shows that
    // terminate() cut the 60-second wait short.
    auto timer = lockOrFail(weak);
    timer->terminate();
  }
  EXPECT_TRUE(testsupport::waitFor([&] { return weak.expired(); }, 5s));
}

TEST(TimerThreadEx, terminating_a_waiting_timer_ends_it_without_a_call) {
  std::atomic<int> calls{0};
  std::weak_ptr<core::TTimerThreadEx> weak =
      core::TTimerThreadEx::create(60000, [&](core::TTimerThreadEx&) { ++calls; });
  lockOrFail(weak)->terminate();
  EXPECT_TRUE(testsupport::waitFor([&] { return weak.expired(); }, 5s));
  EXPECT_EQ(calls.load(), 0);
}

TEST(TimerThreadEx, guard_mutex_is_held_during_the_call) {
  auto guardMutex = std::make_shared<std::mutex>();
  Trace trace;
  std::atomic<bool> guardWasFree{true};
  TimerGuard guard{core::TTimerThreadEx::create(
      kInterval,
      [&](core::TTimerThreadEx&) {
        guardWasFree = guardMutex->try_lock();
        if (guardWasFree) guardMutex->unlock();
        trace.add("call");
      },
      guardMutex, false, false, trace.waits())};
  trace.first(1);
  trace.elapse();
  EXPECT_EQ(trace.first(2).at(1), "call");
  EXPECT_FALSE(guardWasFree.load());
  // Released after the call.
  trace.first(3);
  // The third event is the wait after the call, so the procedure has returned and the timer must
  // have given the mutex back.
  EXPECT_TRUE(guardMutex->try_lock());
  guardMutex->unlock();
}

TEST(TimerThreadEx, exception_from_the_procedure_ends_the_timer_and_releases_the_guard) {
  auto guardMutex = std::make_shared<std::mutex>();
  std::atomic<int> calls{0};
  std::weak_ptr<core::TTimerThreadEx> weak = core::TTimerThreadEx::create(
      kInterval,
      [&](core::TTimerThreadEx&) {
        ++calls;
        throw std::runtime_error("probe failed");
      },
      guardMutex);
  EXPECT_TRUE(testsupport::waitFor([&] { return weak.expired(); }, 5s));
  // The timer has gone by now, so a count of 1 shows that the exception ended it instead of being
  // followed by another interval and call.
  EXPECT_EQ(calls.load(), 1);
  EXPECT_TRUE(guardMutex->try_lock());
  guardMutex->unlock();
}

TEST(TimerThreadEx, set_interval_ignores_zero_and_negative_values) {
  core::TTimerThreadEx timer(
      500, [](core::TTimerThreadEx&) {}, nullptr, false, true);
  timer.setInterval(0);
  EXPECT_EQ(timer.interval(), 500);
  timer.setInterval(-3);
  EXPECT_EQ(timer.interval(), 500);
  timer.setInterval(20);
  EXPECT_EQ(timer.interval(), 20);
}

TEST(TimerThreadEx, set_interval_takes_effect_at_the_next_wait) {
  Trace trace;
  TimerGuard guard{core::TTimerThreadEx::create(
      60000, [&](core::TTimerThreadEx&) { trace.add("call"); }, nullptr, false, false,
      trace.waits())};
  trace.first(1);
  auto timer = lockOrFail(guard.timer);
  timer->setInterval(kInterval);
  timer->restart();  // wakes the 60-second wait; the next one uses the new interval
  // setInterval() alone adds no event and leaves the running wait at 60000; the single "woken"
  // comes from restart().
  EXPECT_EQ(trace.first(3), (Events{"wait 60000", "woken", "wait 40"}));
}

TEST(TimerThreadEx, random_interval_is_drawn_between_the_bounds) {
  struct Case {
    int a, b;
  };
  for (const Case c : {Case{100, 200}, Case{200, 100}, Case{7, 8}}) {
    // The interval is fixed when the timer is built, so each draw needs a new timer, and repeating
    // it gives a value outside the bounds more chances to show.
    for (int i = 0; i < 50; ++i) {
      core::TTimerThreadEx timer(
          c.a, c.b, [](core::TTimerThreadEx&) {}, nullptr, false, true);
      EXPECT_GE(timer.interval(), std::min(c.a, c.b));
      // The upper bound is excluded, so 7 and 8 can only give 7. The order of the two bounds
      // doesn't matter: 200, 100 behaves as 100, 200.
      EXPECT_LT(timer.interval(), std::max(c.a, c.b));
    }
  }
  core::TTimerThreadEx equal(
      300, 300, [](core::TTimerThreadEx&) {}, nullptr, false, true);
  // Equal bounds leave nothing between them once the upper one is excluded, so this case has to
  // return the bound itself.
  EXPECT_EQ(equal.interval(), 300);
}

TEST(TimerThreadEx, random_interval_timer_calls_its_procedure) {
  std::atomic<int> calls{0};
  TimerGuard guard{core::TTimerThreadEx::create(20, 40, [&](core::TTimerThreadEx&) { ++calls; })};
  EXPECT_TRUE(testsupport::waitFor([&] { return calls.load() >= 2; }));
}

TEST(TimerThreadEx, restart_during_a_call_schedules_the_next_one_an_interval_after_it_ends) {
  Trace trace;
  TimerGuard guard{core::TTimerThreadEx::create(
      kInterval,
      [&](core::TTimerThreadEx& self) {
        // The wake-up outlasts the call and ends the wait after it, so the next call still comes a
        // full interval after that wait is started afresh.
        self.restart();
        trace.add("call");
      },
      nullptr, false, false, trace.waits())};
  trace.first(1);
  trace.elapse();
  EXPECT_EQ(trace.first(5), (Events{"wait 40", "call", "wait 40", "woken", "wait 40"}));
  trace.elapse();
  EXPECT_EQ(trace.first(6).at(5), "call");
}
