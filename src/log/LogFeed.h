#pragma once
// The screen side of the log register: every screen line is numbered and
// kept in a bounded backlog of the most recent lines, from which any number
// of readers take them. Publishing a line never waits for a reader: a
// reader that is slow, absent or whose loop is not running only falls
// behind, and once it is more than the backlog behind it misses the oldest
// lines (and is told how many).
//
// Two kinds of reader:
// - pulled: a reader thread keeps the number of the last line it has, and
//   asks for the lines after it (linesAfter), waiting for new ones if it
//   wishes (the console's live log does this);
// - pushed: a view subscribed with subscribe() gets each line through
//   appendLine, in order, posted to the loop given (or, without a loop,
//   called on the logging thread; such a view must return at once).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

namespace platform {
class EventLoop;
}

namespace logging {

// Where pushed screen lines go. appendLine receives the whole screen line
// (without line break) and whether it is an error line.
class ILogScreenView {
 public:
  virtual ~ILogScreenView() = default;
  virtual void appendLine(const std::string& line, bool danger) = 0;
};

// One screen line; seq counts from 1 in publishing order.
struct ScreenLine {
  std::uint64_t seq = 0;
  std::string text;
  bool danger = false;
};

// What a pulled read hands back: the lines after the number asked for,
// oldest first; last is the number to ask with next time; missed counts the
// lines that had already left the backlog.
struct ScreenLines {
  std::vector<ScreenLine> lines;
  std::uint64_t last = 0;
  std::uint64_t missed = 0;
};

class LogFeed {
 public:
  static constexpr std::size_t kDefaultBacklog = 1000;

  explicit LogFeed(std::size_t backlog = kDefaultBacklog);
  ~LogFeed();
  LogFeed(const LogFeed&) = delete;
  LogFeed& operator=(const LogFeed&) = delete;

  // Adds a line to the backlog and hands it to the subscribed views.
  void publish(std::string text, bool danger);

  // Number of the newest line (0 before the first one).
  std::uint64_t lastSeq() const;
  // The lines after number after still in the backlog; with a wait, blocks
  // until there is one, the time passes or stop is requested.
  ScreenLines linesAfter(std::uint64_t after, std::chrono::milliseconds wait = {},
                         std::stop_token stop = {}) const;

  // A pushed reader's registration; destroying it (or cancel) ends the
  // deliveries. Lines already posted to a loop are dropped unrun.
  class Subscription {
   public:
    Subscription() = default;
    ~Subscription() { cancel(); }
    Subscription(Subscription&& other) noexcept;
    Subscription& operator=(Subscription&& other) noexcept;
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;
    void cancel();
    bool active() const;

   private:
    friend class LogFeed;
    struct Reader;
    struct State;
    Subscription(std::weak_ptr<State> feed, std::shared_ptr<Reader> reader);
    std::weak_ptr<State> feed_;
    std::shared_ptr<Reader> reader_;
  };

  // Subscribes view. With a loop, deliveries are posted to it (the loop
  // must outlive the subscription); without, they run on the logging
  // thread. withBacklog: the view first gets the lines already in the
  // backlog.
  [[nodiscard]] Subscription subscribe(std::shared_ptr<ILogScreenView> view,
                                       platform::EventLoop* loop = nullptr,
                                       bool withBacklog = false);

 private:
  std::shared_ptr<Subscription::State> state_;
};

}  // namespace logging
