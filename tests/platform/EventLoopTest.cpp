/*
 * Checks a queue of calls that is drained by whichever thread runs the loop. Calls enter through
 * post, which does not wait, or through invoke, which makes a worker wait until the loop has
 * computed its result. The tests therefore drain with runUntil on the test thread, giving it a
 * condition and a five-second limit, and join a waiting worker only afterwards. NoticeSender adds
 * calls that are withdrawn when their sender is destroyed.
 */
#include "platform/EventLoop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

TEST(EventLoop, runs_posted_calls_in_the_order_they_were_posted) {
  platform::EventLoop loop;
  std::vector<int> order;
  for (int i = 0; i < 5; ++i) loop.post([&order, i] { order.push_back(i); });
  ASSERT_TRUE(loop.runUntil([&] { return order.size() == 5; }, 5s));
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

// allOnLoop starts true and can only be cleared, so a single call on a wrong thread out of the 300
// is enough to fail.
TEST(EventLoop, runs_calls_posted_from_other_threads_on_the_loop_thread) {
  platform::EventLoop loop;
  std::atomic<int> ran{0};
  std::atomic<bool> allOnLoop{true};
  std::vector<std::thread> posters;
  for (int t = 0; t < 3; ++t)
    posters.emplace_back([&] {
      for (int i = 0; i < 100; ++i)
        loop.post([&] {
          if (!loop.isLoopThread()) allOnLoop = false;
          ++ran;
        });
    });
  // The posters end before the loop has run anything, so post must queue the call and return
  // without waiting.
  for (auto& p : posters) p.join();
  ASSERT_TRUE(loop.runUntil([&] { return ran == 300; }, 5s));
  EXPECT_TRUE(allOnLoop);
}

// The worker blocks inside invoke until the test thread drains the loop.
TEST(EventLoop, invoke_from_a_worker_returns_the_result_computed_on_the_loop) {
  platform::EventLoop loop;
  std::optional<int> result;
  std::atomic<bool> ranOnLoop{false};
  std::thread worker([&] {
    result = loop.invoke([&] {
      ranOnLoop = loop.isLoopThread();
      return 42;
    });
  });
  ASSERT_TRUE(loop.runUntil([&] { return ranOnLoop.load(); }, 5s));
  // Joining before runUntil would hang, with the worker waiting for a loop nobody runs. Joining
  // before the check matters too: ranOnLoop turns true inside the call, before the worker has
  // stored result.
  worker.join();
  EXPECT_EQ(result, 42);
}

// An exception in the call must reach the thread that asked for it and not escape through the
// loop.
TEST(EventLoop, invoke_from_a_worker_rethrows_the_exception_raised_on_the_loop) {
  platform::EventLoop loop;
  std::string caught;
  std::atomic<bool> done{false};
  std::thread worker([&] {
    try {
      // The return type is spelled out because a body that only throws would be deduced as void.
      loop.invoke([]() -> int { throw std::runtime_error("falhou no loop"); });
    } catch (const std::runtime_error& e) {
      caught = e.what();
    }
    done = true;
  });
  ASSERT_TRUE(loop.runUntil([&] { return done.load(); }, 5s));
  worker.join();
  EXPECT_EQ(caught, "falhou no loop");
}

// Covers the three result kinds that a plain copy of the value would not handle.
TEST(EventLoop, invoke_hands_back_move_only_values_references_and_nothing) {
  platform::EventLoop loop;
  int target = 1;
  std::unique_ptr<int> owned;
  std::atomic<bool> done{false};
  std::thread worker([&] {
    owned = loop.invoke([] { return std::make_unique<int>(5); });
    // Without the explicit int& the lambda would return a copy, and the write below would miss
    // target.
    int& ref = loop.invoke([&]() -> int& { return target; });
    ref = 9;
    // target goes from 1 to 9 through the reference and then to 10 here, which proves that the
    // reference led to the original.
    loop.invoke([&] { target += 1; });
    done = true;
  });
  ASSERT_TRUE(loop.runUntil([&] { return done.load(); }, 5s));
  worker.join();
  ASSERT_TRUE(owned);
  EXPECT_EQ(*owned, 5);
  EXPECT_EQ(target, 10);
}

// A loop destroyed with calls still queued must not leave their callers waiting. The call is built
// by hand so that the test can hold the reply without blocking in invoke.
TEST(EventLoop, a_call_dropped_unrun_with_the_loop_reports_a_broken_promise) {
  using Reply = platform::detail::InvokeReply<int>;
  using Call = platform::detail::InvokeCall<std::function<int()>, int>;
  auto reply = std::make_shared<Reply>();
  bool ran = false;
  {
    platform::EventLoop loop;
    auto call = std::make_shared<Call>(
        [&] {
          ran = true;
          return 1;
        },
        reply);
    // The queue and the local variable share the call. Both are gone at the end of the block, so
    // the call dies unrun and only the reply is left to report it.
    loop.post([call] { call->run(); });
  }
  EXPECT_FALSE(ran);
  try {
    reply->take();
    ADD_FAILURE() << "no exception";
  } catch (const std::future_error& e) {
    EXPECT_EQ(e.code(), std::future_errc::broken_promise);
  }
}

// Queueing the inner call and waiting for it would block the loop on itself, so invoke has to run
// it directly when already on the loop thread.
TEST(EventLoop, invoke_on_the_loop_thread_runs_at_once) {
  platform::EventLoop loop;
  std::optional<int> inner;
  loop.post([&] { inner = loop.invoke([] { return 7; }); });
  ASSERT_TRUE(loop.runUntil([&] { return inner.has_value(); }, 5s));
  EXPECT_EQ(inner, 7);
}

// The inner poll has to put back the mark it found. If it simply cleared the mark, the rest of the
// handler would look like foreign code, and an invoke from it would wait for itself.
TEST(EventLoop, a_nested_drain_inside_a_handler_keeps_the_loop_thread_mark) {
  platform::EventLoop loop;
  std::optional<bool> stillLoopThread;
  loop.post([&] {
    loop.poll();
    stillLoopThread = loop.isLoopThread();
  });
  ASSERT_TRUE(loop.runUntil([&] { return stillLoopThread.has_value(); }, 5s));
  EXPECT_TRUE(*stillLoopThread);
  // Once runUntil has returned, the test thread no longer counts as the loop thread.
  EXPECT_FALSE(loop.isLoopThread());
}

// stop takes effect after the current call. The second call stays in the queue and runs once the
// loop is restarted.
TEST(EventLoop, stop_ends_run) {
  platform::EventLoop loop;
  bool after = false;
  loop.post([&] { loop.stop(); });
  loop.post([&] { after = true; });
  loop.run();
  EXPECT_TRUE(loop.stopped());
  EXPECT_FALSE(after);
  loop.restart();
  ASSERT_TRUE(loop.runUntil([&] { return after; }, 5s));
}

TEST(NoticeSender, a_notice_whose_sender_was_destroyed_before_the_loop_ran_it_never_runs) {
  platform::EventLoop loop;
  bool withdrawnRan = false;
  bool keptRan = false;
  platform::NoticeSender kept;
  {
    platform::NoticeSender gone;
    gone.post(loop, [&] { withdrawnRan = true; });
  }
  // Posted after the withdrawn notice, so when this one has run, the turn of the other has already
  // passed.
  kept.post(loop, [&] { keptRan = true; });
  ASSERT_TRUE(loop.runUntil([&] { return keptRan; }, 5s));
  EXPECT_FALSE(withdrawnRan);
}

// The notices come from a worker, while the sender is destroyed on the test thread.
TEST(NoticeSender, withdraw_drops_queued_notices_of_a_sender_on_another_thread) {
  platform::EventLoop loop;
  std::atomic<int> ran{0};
  auto sender = std::make_unique<platform::NoticeSender>();
  std::thread worker([&] {
    for (int i = 0; i < 10; ++i) sender->post(loop, [&] { ++ran; });
  });
  worker.join();
  // Destroyed only after the join, as the worker uses the sender until it ends. All ten notices
  // are queued by then.
  sender.reset();
  bool marker = false;
  // Queued behind the ten notices; once it has run, any that survived would have been counted.
  loop.post([&] { marker = true; });
  ASSERT_TRUE(loop.runUntil([&] { return marker; }, 5s));
  EXPECT_EQ(ran, 0);
}

}  // namespace
