/*
 * Checks a feed that numbers log lines, keeps the newest in a bounded backlog and serves several
 * kinds of reader. A view subscribed without a loop has its lines when publish returns, one
 * subscribed with a loop gets them while that loop runs, and a puller asks with linesAfter for
 * what follows a sequence number. The tests publish numbered texts and compare what each reader
 * got with the expected range, in order and with danger flags. A gate in the test view can hold a
 * delivery, which shows that a stuck reader does not hold up the logger.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "log/LogFeed.h"
#include "platform/EventLoop.h"

using namespace std::chrono_literals;
using logging::LogFeed;

namespace {

// Keeps what it is given; optionally holds every delivery until opened.
class Collector : public logging::ILogScreenView {
 public:
  // Entry is counted before the gate is waited for, so waitEntered can see a delivery that is
  // still held. The wait gives up the mutex, so size() and open() work meanwhile; the line is
  // stored after the gate has opened.
  void appendLine(const std::string& line, bool danger) override {
    std::unique_lock lock(mutex_);
    ++entered_;
    gateChanged_.notify_all();
    gateChanged_.wait(lock, [this] { return open_; });
    lines_.emplace_back(line, danger);
  }
  // Waits until a delivery has begun.
  void waitEntered() {
    // entered_ does not go down again, so a delivery begun before this call counts as well.
    std::unique_lock lock(mutex_);
    gateChanged_.wait(lock, [this] { return entered_ > 0; });
  }
  // Returns a copy made under the lock, so a test can compare it while another thread delivers.
  std::vector<std::pair<std::string, bool>> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return lines_.size();
  }
  // Nobody waits for the gate to shut, so no notification is needed.
  void close() {
    std::lock_guard lock(mutex_);
    open_ = false;
  }
  void open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    gateChanged_.notify_all();
  }

 private:
  mutable std::mutex mutex_;
  // Serves two conditions, a delivery begun and the gate opened, hence notify_all: notify_one
  // could wake the wrong waiter.
  std::condition_variable gateChanged_;
  bool open_ = true;
  int entered_ = 0;
  std::vector<std::pair<std::string, bool>> lines_;
};

// The number starts after five characters, which is what substr(5) relies on when a test reads it
// back.
std::string text(int n) { return "line " + std::to_string(n); }

// Both ends are included. Every seventh number is marked as danger, the same rule expected()
// applies.
void publishRange(LogFeed& feed, int from, int to) {
  for (int n = from; n <= to; ++n) feed.publish(text(n), n % 7 == 0);
}

// The texts n = from..to, each with its danger flag.
std::vector<std::pair<std::string, bool>> expected(int from, int to) {
  std::vector<std::pair<std::string, bool>> lines;
  // A from beyond to gives an empty list, as for a puller that is up to date: expected(11, 10).
  for (int n = from; n <= to; ++n) lines.emplace_back(text(n), n % 7 == 0);
  return lines;
}

// Brings pulled lines into the shape a Collector keeps, so the two compare directly.
std::vector<std::pair<std::string, bool>> texts(const logging::ScreenLines& read) {
  std::vector<std::pair<std::string, bool>> lines;
  for (const auto& l : read.lines) lines.emplace_back(l.text, l.danger);
  return lines;
}

TEST(LogFeed, every_reader_gets_every_line_in_order) {
  platform::EventLoop loop;
  LogFeed feed;
  auto direct = std::make_shared<Collector>();
  auto posted = std::make_shared<Collector>();
  auto late = std::make_shared<Collector>();
  const auto directSub = feed.subscribe(direct);
  const auto postedSub = feed.subscribe(posted, &loop);
  // Taken before the loggers start, so linesAfter(start) covers all 400 lines.
  const std::uint64_t start = feed.lastSeq();

  std::vector<std::thread> loggers;
  for (int t = 0; t < 4; ++t)
    loggers.emplace_back([&feed, t] { publishRange(feed, t * 100 + 1, t * 100 + 100); });
  for (auto& l : loggers) l.join();
  const auto lateSub = feed.subscribe(late, &loop, true);
  // The posted and late views receive nothing until this thread runs the loop.
  ASSERT_TRUE(loop.runUntil([&] { return posted->size() == 400 && late->size() == 400; }, 10s));

  // Lines from one thread stay in their order; all readers see one order.
  const auto pulled = texts(feed.linesAfter(start));
  ASSERT_EQ(pulled.size(), 400u);
  EXPECT_EQ(direct->lines(), pulled);
  EXPECT_EQ(posted->lines(), pulled);
  EXPECT_EQ(late->lines(), pulled);
  // (n - 1) / 100 gives the logger: 100 belongs to thread 0, 101 to thread 1. Its numbers must
  // rise and end at its last one.
  for (int t = 0; t < 4; ++t) {
    int previous = 0;
    for (const auto& [line, danger] : pulled) {
      const int n = std::stoi(line.substr(5));
      if ((n - 1) / 100 != t) continue;
      EXPECT_GT(n, previous);
      previous = n;
    }
    EXPECT_EQ(previous, t * 100 + 100);
  }
}

TEST(LogFeed, backlog_keeps_the_newest_lines_and_counts_the_missed) {
  struct Case {
    std::size_t backlog;
    int published;
    std::uint64_t after;
    int firstExpected;
    std::uint64_t missed;
  };
  // With a backlog of 3 and ten lines, 8 to 10 remain; a reader that had got to 5 therefore missed
  // 6 and 7.
  const Case cases[] = {
      {1000, 1500, 0, 501, 500}, {1000, 1500, 700, 701, 0}, {1000, 999, 0, 1, 0},
      {3, 10, 5, 8, 2},          {3, 10, 10, 11, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.backlog) + " " + std::to_string(c.published) + " after " +
                 std::to_string(c.after));
    LogFeed feed(c.backlog);
    publishRange(feed, 1, c.published);
    const auto read = feed.linesAfter(c.after);
    EXPECT_EQ(texts(read), expected(c.firstExpected, c.published));
    EXPECT_EQ(read.missed, c.missed);
    EXPECT_EQ(read.last, static_cast<std::uint64_t>(c.published));

    // A new subscriber can start from the backlog.
    auto view = std::make_shared<Collector>();
    const auto sub = feed.subscribe(view, nullptr, true);
    // For 10 lines and a backlog of 3 this is 10 - 3 + 1 = 8; for 999 lines and a backlog of 1000
    // it is 1.
    const int oldest =
        c.published -
        static_cast<int>(std::min<std::size_t>(c.backlog, static_cast<std::size_t>(c.published))) +
        1;
    EXPECT_EQ(view->lines(), expected(oldest, c.published));
  }
}

TEST(LogFeed, absent_or_stuck_readers_never_hold_up_the_logger) {
  LogFeed feed(100);
  // A loop nobody runs, a view stuck inside a delivery on its own loop
  // thread, and a puller that never reads.
  platform::EventLoop idleLoop;
  auto idle = std::make_shared<Collector>();
  const auto idleSub = feed.subscribe(idle, &idleLoop);

  platform::EventLoop stuckLoop;
  auto stuck = std::make_shared<Collector>();
  const auto stuckSub = feed.subscribe(stuck, &stuckLoop);
  stuck->close();
  feed.publish(text(0), false);
  std::thread stuckThread([&] { stuckLoop.runUntil([&] { return stuck->size() == 101; }, 60s); });
  stuck->waitEntered();

  std::thread logger([&] { publishRange(feed, 1, 5000); });
  // A logger that waited for a reader would hang here, since the gate opens afterwards.
  logger.join();  // the logger finished while every reader was held up

  stuck->open();
  stuckThread.join();
  ASSERT_TRUE(idleLoop.runUntil([&] { return idle->size() == 100; }, 10s));
  // Readers that fell behind get the newest lines, in order.
  EXPECT_EQ(idle->lines(), expected(4901, 5000));
  const auto stuckLines = stuck->lines();
  ASSERT_EQ(stuckLines.size(), 101u);
  EXPECT_EQ(stuckLines.front().first, text(0));
  EXPECT_EQ(std::vector(stuckLines.begin() + 1, stuckLines.end()), expected(4901, 5000));
  // 5001 lines were published, 0 to 5000, and 100 are kept.
  EXPECT_EQ(feed.linesAfter(0).missed, 4901u);
}

TEST(LogFeed, puller_waits_for_the_next_line_or_a_stop) {
  LogFeed feed;
  publishRange(feed, 1, 2);
  std::thread logger([&] { feed.publish(text(3), false); });
  const auto read = feed.linesAfter(2, 60s);
  logger.join();
  EXPECT_EQ(texts(read), expected(3, 3));

  std::stop_source stop;
  std::thread stopper([&] { stop.request_stop(); });
  const auto none = feed.linesAfter(3, 60s, stop.get_token());
  stopper.join();
  EXPECT_TRUE(none.lines.empty());
  // A stopped pull still reports the last number, from which the puller can go on.
  EXPECT_EQ(none.last, 3u);
}

TEST(LogFeed, cancelled_subscription_gets_nothing_more) {
  platform::EventLoop loop;
  LogFeed feed;
  auto direct = std::make_shared<Collector>();
  auto posted = std::make_shared<Collector>();
  auto directSub = feed.subscribe(direct);
  auto postedSub = feed.subscribe(posted, &loop);
  feed.publish(text(1), false);
  directSub.cancel();
  postedSub = LogFeed::Subscription{};  // a line already posted is dropped too
  feed.publish(text(2), false);
  loop.poll();
  EXPECT_FALSE(directSub.active());
  EXPECT_FALSE(postedSub.active());
  EXPECT_EQ(direct->lines(), expected(1, 1));
  EXPECT_TRUE(posted->lines().empty());
  EXPECT_EQ(texts(feed.linesAfter(0)), expected(1, 2));
}

}  // namespace
