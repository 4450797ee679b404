#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/TimerThreadEx.h"
#include "support/TestServers.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Start and end instants of every call of a timer's procedure.
struct CallLog {
  std::mutex mutex;
  std::vector<std::pair<Clock::time_point, Clock::time_point>> calls;

  void record(Clock::time_point start) {
    std::lock_guard lock(mutex);
    calls.emplace_back(start, Clock::now());
  }
  size_t count() {
    std::lock_guard lock(mutex);
    return calls.size();
  }
  std::vector<std::pair<Clock::time_point, Clock::time_point>> snapshot() {
    std::lock_guard lock(mutex);
    return calls;
  }
};

// Ends a timer that is still running when a test leaves.
struct TimerGuard {
  std::weak_ptr<core::TTimerThreadEx> timer;
  ~TimerGuard() {
    if (auto t = timer.lock()) {
      t->terminate();
      t->waitFor();
    }
  }
};

std::shared_ptr<core::TTimerThreadEx> lockOrFail(const std::weak_ptr<core::TTimerThreadEx>& weak) {
  auto t = weak.lock();
  if (!t) throw std::runtime_error("timer thread already gone");
  return t;
}

constexpr int kInterval = 40;
constexpr auto kIntervalMs = std::chrono::milliseconds(kInterval);

}  // namespace

TEST(TimerThreadEx, first_call_comes_one_interval_after_start_and_next_ones_after_each_call_ends) {
  CallLog log;
  const auto created = Clock::now();
  TimerGuard guard{core::TTimerThreadEx::create(kInterval, [&](core::TTimerThreadEx&) {
    const auto start = Clock::now();
    std::this_thread::sleep_for(25ms);  // a call that takes time of its own
    log.record(start);
  })};
  ASSERT_TRUE(testsupport::waitFor([&] { return log.count() >= 4; }));
  const auto calls = log.snapshot();
  EXPECT_GE(calls[0].first - created, kIntervalMs);
  for (size_t i = 1; i < calls.size(); ++i)
    EXPECT_GE(calls[i].first - calls[i - 1].second, kIntervalMs) << "call " << i;
}

TEST(TimerThreadEx, run_once_calls_once_then_stays_paused_until_restart) {
  CallLog log;
  TimerGuard guard{core::TTimerThreadEx::create(
      kInterval, [&](core::TTimerThreadEx&) { log.record(Clock::now()); }, nullptr,
      /*runOnce=*/true)};
  ASSERT_TRUE(testsupport::waitFor([&] { return log.count() == 1; }));
  auto timer = lockOrFail(guard.timer);
  EXPECT_TRUE(timer->isPaused());
  std::this_thread::sleep_for(kIntervalMs * 5);
  EXPECT_EQ(log.count(), 1u);

  const auto restarted = Clock::now();
  timer->restart();
  EXPECT_FALSE(timer->isPaused());
  ASSERT_TRUE(testsupport::waitFor([&] { return log.count() == 2; }));
  EXPECT_GE(log.snapshot()[1].first - restarted, kIntervalMs);
  EXPECT_TRUE(testsupport::waitFor([&] { return timer->isPaused(); }));
}

TEST(TimerThreadEx, started_paused_calls_nothing_until_restart) {
  CallLog log;
  TimerGuard guard{core::TTimerThreadEx::create(
      kInterval, [&](core::TTimerThreadEx&) { log.record(Clock::now()); }, nullptr, false,
      /*startPaused=*/true)};
  auto timer = lockOrFail(guard.timer);
  EXPECT_TRUE(timer->isPaused());
  std::this_thread::sleep_for(kIntervalMs * 5);
  EXPECT_EQ(log.count(), 0u);
  timer->restart();
  EXPECT_TRUE(testsupport::waitFor([&] { return log.count() >= 2; }));
}

// The database probe's pattern: pause first, restart on failure only.
TEST(TimerThreadEx, procedure_pausing_itself_is_called_again_only_after_it_restarts_itself) {
  CallLog log;
  std::atomic<int> failuresLeft{2};
  TimerGuard guard{core::TTimerThreadEx::create(kInterval, [&](core::TTimerThreadEx& self) {
    const auto start = Clock::now();
    self.pause();
    const bool failed = failuresLeft.fetch_sub(1) > 0;
    log.record(start);
    if (failed) self.restart();
  })};
  ASSERT_TRUE(testsupport::waitFor([&] { return log.count() == 3; }));
  std::this_thread::sleep_for(kIntervalMs * 5);
  EXPECT_EQ(log.count(), 3u) << "a successful call must not be followed by another";
  const auto calls = log.snapshot();
  EXPECT_GE(calls[1].first - calls[0].second, kIntervalMs);
  EXPECT_GE(calls[2].first - calls[1].second, kIntervalMs);
  EXPECT_TRUE(lockOrFail(guard.timer)->isPaused());
}

TEST(TimerThreadEx, pause_during_a_call_takes_effect_after_it) {
  CallLog log;
  std::weak_ptr<core::TTimerThreadEx> weak;
  std::atomic<bool> inCall{false}, mayReturn{false};
  weak = core::TTimerThreadEx::create(kInterval, [&](core::TTimerThreadEx&) {
    inCall = true;
    testsupport::waitFor([&] { return mayReturn.load(); });
    log.record(Clock::now());
  });
  TimerGuard guard{weak};
  ASSERT_TRUE(testsupport::waitFor([&] { return inCall.load(); }));
  lockOrFail(weak)->pause();
  mayReturn = true;
  ASSERT_TRUE(testsupport::waitFor([&] { return log.count() == 1; }));
  std::this_thread::sleep_for(kIntervalMs * 5);
  EXPECT_EQ(log.count(), 1u);
}

TEST(TimerThreadEx, terminating_a_paused_timer_ends_and_frees_it_promptly) {
  std::weak_ptr<core::TTimerThreadEx> weak = core::TTimerThreadEx::create(
      60000, [](core::TTimerThreadEx&) {}, nullptr, false, true);
  {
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
  std::atomic<int> calls{0};
  std::atomic<bool> guardWasFree{false};
  std::unique_lock holder(*guardMutex);
  TimerGuard guard{core::TTimerThreadEx::create(
      kInterval,
      [&](core::TTimerThreadEx&) {
        guardWasFree = guardMutex->try_lock();
        if (guardWasFree) guardMutex->unlock();
        ++calls;
      },
      guardMutex)};
  std::this_thread::sleep_for(kIntervalMs * 4);
  EXPECT_EQ(calls.load(), 0) << "the call must wait for the guard";
  holder.unlock();
  ASSERT_TRUE(testsupport::waitFor([&] { return calls.load() >= 1; }));
  EXPECT_FALSE(guardWasFree.load());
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
  CallLog log;
  TimerGuard guard{core::TTimerThreadEx::create(
      60000, [&](core::TTimerThreadEx&) { log.record(Clock::now()); })};
  auto timer = lockOrFail(guard.timer);
  timer->setInterval(kInterval);
  timer->restart();  // wakes the 60-second wait; the next one uses the new interval
  EXPECT_TRUE(testsupport::waitFor([&] { return log.count() >= 2; }));
}

TEST(TimerThreadEx, random_interval_is_drawn_between_the_bounds) {
  struct Case {
    int a, b;
  };
  for (const Case c : {Case{100, 200}, Case{200, 100}, Case{7, 8}}) {
    for (int i = 0; i < 50; ++i) {
      core::TTimerThreadEx timer(
          c.a, c.b, [](core::TTimerThreadEx&) {}, nullptr, false, true);
      EXPECT_GE(timer.interval(), std::min(c.a, c.b));
      EXPECT_LT(timer.interval(), std::max(c.a, c.b));
    }
  }
  core::TTimerThreadEx equal(
      300, 300, [](core::TTimerThreadEx&) {}, nullptr, false, true);
  EXPECT_EQ(equal.interval(), 300);
}

TEST(TimerThreadEx, random_interval_timer_calls_its_procedure) {
  std::atomic<int> calls{0};
  TimerGuard guard{core::TTimerThreadEx::create(20, 40, [&](core::TTimerThreadEx&) { ++calls; })};
  EXPECT_TRUE(testsupport::waitFor([&] { return calls.load() >= 2; }));
}

TEST(TimerThreadEx, restart_during_a_call_schedules_the_next_one_an_interval_after_it_ends) {
  CallLog log;
  TimerGuard guard{core::TTimerThreadEx::create(kInterval, [&](core::TTimerThreadEx& self) {
    const auto start = Clock::now();
    self.restart();
    std::this_thread::sleep_for(10ms);
    log.record(start);
  })};
  ASSERT_TRUE(testsupport::waitFor([&] { return log.count() >= 3; }));
  const auto calls = log.snapshot();
  for (size_t i = 1; i < calls.size(); ++i)
    EXPECT_GE(calls[i].first - calls[i - 1].second, kIntervalMs) << "call " << i;
}
