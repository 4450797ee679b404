/*
 * Checks an event that threads wait on, in its two forms. With manual reset a signal stays until
 * reset() and lets every waiter through; with automatic reset the first successful wait uses it
 * up. The signal is stored, so set() also works for a thread that starts waiting later. Tests with
 * several threads use long waits that a signal should end early, and short ones where a timeout is
 * the expected result.
 */
#include "platform/Event.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "support/TestServers.h"

using namespace std::chrono_literals;
using platform::Event;
using platform::WaitResult;

namespace {

TEST(Event, manual_reset_event_stays_set_for_every_wait_until_reset) {
  Event event(/*manualReset=*/true);
  EXPECT_FALSE(event.isSet());
  event.set();
  EXPECT_EQ(event.wait(0ms), WaitResult::Signaled);
  EXPECT_EQ(event.wait(10ms), WaitResult::Signaled);
  EXPECT_TRUE(event.tryWait());
  EXPECT_TRUE(event.isSet());
  event.reset();
  EXPECT_FALSE(event.isSet());
  EXPECT_EQ(event.wait(0ms), WaitResult::TimedOut);
}

// isSet only looks at the signal, while a successful wait takes it. That is why the second wait
// times out.
TEST(Event, automatic_reset_event_lets_one_wait_through_and_clears_itself) {
  Event event(/*manualReset=*/false);
  event.set();
  EXPECT_TRUE(event.isSet());
  EXPECT_EQ(event.wait(10ms), WaitResult::Signaled);
  EXPECT_FALSE(event.isSet());
  EXPECT_EQ(event.wait(10ms), WaitResult::TimedOut);
}

TEST(Event, timed_wait_on_an_unset_event_reports_timed_out) {
  Event manual(true);
  Event automatic(false);
  EXPECT_EQ(manual.wait(20ms), WaitResult::TimedOut);
  EXPECT_EQ(automatic.wait(20ms), WaitResult::TimedOut);
  EXPECT_FALSE(automatic.tryWait());
}

// The second constructor argument acts like an earlier set(). For the automatic event it is worth
// one tryWait, so the second one fails.
TEST(Event, initial_state_set_counts_as_a_signal) {
  Event manual(true, true);
  Event automatic(false, true);
  EXPECT_TRUE(manual.isSet());
  EXPECT_TRUE(automatic.tryWait());
  EXPECT_FALSE(automatic.tryWait());
}

// waiting is raised just before the wait, so set() may come slightly ahead of it. The result is
// the same, because the signal is kept until a wait takes it.
TEST(Event, set_from_another_thread_wakes_a_waiter) {
  Event event(false);
  std::atomic<bool> waiting{false};
  WaitResult result = WaitResult::TimedOut;
  std::thread waiter([&] {
    waiting = true;
    result = event.wait(30s);
  });
  ASSERT_TRUE(testsupport::waitFor([&] { return waiting.load(); }));
  event.set();
  waiter.join();
  EXPECT_EQ(result, WaitResult::Signaled);
}

TEST(Event, automatic_reset_releases_one_waiter_per_set) {
  Event event(false);
  std::atomic<int> released{0};
  auto waitOnce = [&] {
    if (event.wait(30s) == WaitResult::Signaled) ++released;
  };
  std::thread first(waitOnce);
  std::thread second(waitOnce);
  event.set();
  ASSERT_TRUE(testsupport::waitFor([&] { return released >= 1; }));
  // Both threads wait on the same event, but one set() is worth one release; the other thread
  // stays blocked until the second set().
  EXPECT_EQ(released, 1);
  EXPECT_FALSE(event.isSet());
  event.set();
  ASSERT_TRUE(testsupport::waitFor([&] { return released == 2; }));
  first.join();
  second.join();
}

// No need to check that the threads are already waiting: the signal stays set, so a late one
// passes as well. Each comparison adds 1 for a signal and 0 for a timeout.
TEST(Event, manual_reset_releases_every_waiter) {
  Event event(true);
  std::atomic<int> released{0};
  std::thread a([&] { released += event.wait(30s) == WaitResult::Signaled; });
  std::thread b([&] { released += event.wait(30s) == WaitResult::Signaled; });
  event.set();
  a.join();
  b.join();
  EXPECT_EQ(released, 2);
}

}  // namespace
