/*
 * Numbers published lines, keeps the newest in a deque and feeds them to readers by number.
 * publish appends under State's mutex, releases it, wakes waiting pullers and starts a delivery to
 * the readers it copied. A delivery carries no line: drain fetches whatever lies past the reader's
 * cursor, so one drain can cover several publishes. drain takes deliverLock first and mutex
 * second, so deliver must not be called with mutex held.
 */
#include "log/LogFeed.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "platform/EventLoop.h"

namespace logging {

struct LogFeed::Subscription::Reader {
  Reader(std::shared_ptr<ILogScreenView> v, platform::EventLoop* l, std::uint64_t from)
      : view(std::move(v)), loop(l), cursor(from) {}

  const std::shared_ptr<ILogScreenView> view;
  platform::EventLoop* const loop;
  std::mutex deliverLock;    // one delivery at a time, so lines stay in order
  std::uint64_t cursor = 0;  // last line delivered; guarded by deliverLock
  std::atomic<bool> scheduled{false};
  std::atomic<bool> active{true};
};

struct LogFeed::Subscription::State {
  explicit State(std::size_t backlog) : capacity(std::max<std::size_t>(backlog, 1)) {}

  ScreenLines after(std::uint64_t seq) const {
    std::lock_guard lock(mutex);
    return afterLocked(seq);
  }

  ScreenLines afterLocked(std::uint64_t seq) const {
    ScreenLines out;
    out.last = std::max(seq, last);
    if (lines.empty() || seq >= last) return out;
    const std::uint64_t first = lines.front().seq;
    if (seq + 1 < first) out.missed = first - seq - 1;
    const std::uint64_t from = std::max(seq + 1, first);
    out.lines.assign(lines.begin() + static_cast<std::ptrdiff_t>(from - first), lines.end());
    return out;
  }

  // Hands reader the lines it has not had yet; posted to its loop when it
  // has one, run here otherwise.
  static void deliver(const std::shared_ptr<State>& state,
                      const std::shared_ptr<Subscription::Reader>& reader) {
    if (reader->loop == nullptr) {
      drain(*state, *reader);
      return;
    }
    if (reader->scheduled.exchange(true)) return;  // a drain is already queued
    reader->loop->post([state, reader] {
      // Cleared before the drain, so a line published while it runs posts another one; cleared
      // afterwards, that line could stay unshown until the next publish.
      reader->scheduled = false;
      drain(*state, *reader);
    });
  }

  static void drain(const State& state, Subscription::Reader& reader) {
    std::lock_guard lock(reader.deliverLock);
    if (!reader.active) return;
    ScreenLines batch = state.after(reader.cursor);
    reader.cursor = batch.last;
    for (const ScreenLine& line : batch.lines) {
      // Checked again for each line, so a cancel during a long batch stops the rest.
      if (!reader.active) return;
      reader.view->appendLine(line.text, line.danger);
    }
  }

  const std::size_t capacity;
  mutable std::mutex mutex;
  mutable std::condition_variable_any changed;
  std::deque<ScreenLine> lines;  // the backlog, oldest first
  std::uint64_t last = 0;
  std::vector<std::shared_ptr<Subscription::Reader>> readers;
};

LogFeed::LogFeed(std::size_t backlog) : state_(std::make_shared<Subscription::State>(backlog)) {}

LogFeed::~LogFeed() {
  std::lock_guard lock(state_->mutex);
  // Posted drains share ownership of State and can run after the feed is gone; with the flag
  // cleared they return without touching the view.
  for (auto& reader : state_->readers) reader->active = false;
  state_->readers.clear();
}

void LogFeed::publish(std::string text, bool danger) {
  std::vector<std::shared_ptr<Subscription::Reader>> readers;
  {
    std::lock_guard lock(state_->mutex);
    state_->lines.push_back(ScreenLine{++state_->last, std::move(text), danger});
    if (state_->lines.size() > state_->capacity) state_->lines.pop_front();
    // Copied so that delivery runs without the mutex, which drain takes itself through after().
    readers = state_->readers;
  }
  state_->changed.notify_all();
  for (const auto& reader : readers) Subscription::State::deliver(state_, reader);
}

std::uint64_t LogFeed::lastSeq() const {
  std::lock_guard lock(state_->mutex);
  return state_->last;
}

ScreenLines LogFeed::linesAfter(std::uint64_t after, std::chrono::milliseconds wait,
                                std::stop_token stop) const {
  std::unique_lock lock(state_->mutex);
  if (wait.count() > 0)
    state_->changed.wait_for(lock, std::move(stop), wait, [&] { return state_->last > after; });
  return state_->afterLocked(after);
}

LogFeed::Subscription LogFeed::subscribe(std::shared_ptr<ILogScreenView> view,
                                         platform::EventLoop* loop, bool withBacklog) {
  std::shared_ptr<Subscription::Reader> reader;
  {
    std::lock_guard lock(state_->mutex);
    // One below the oldest kept line, so that line still counts as new: with 5 to 7 kept the
    // cursor starts at 4. Choosing it and registering under one lock leaves no gap for a publish
    // in between.
    const std::uint64_t from =
        withBacklog && !state_->lines.empty() ? state_->lines.front().seq - 1 : state_->last;
    reader = std::make_shared<Subscription::Reader>(std::move(view), loop, from);
    state_->readers.push_back(reader);
  }
  if (withBacklog) Subscription::State::deliver(state_, reader);
  return Subscription(state_, reader);
}

LogFeed::Subscription::Subscription(std::weak_ptr<State> feed, std::shared_ptr<Reader> reader)
    : feed_(std::move(feed)), reader_(std::move(reader)) {}

LogFeed::Subscription::Subscription(Subscription&& other) noexcept
    : feed_(std::move(other.feed_)), reader_(std::move(other.reader_)) {}

LogFeed::Subscription& LogFeed::Subscription::operator=(Subscription&& other) noexcept {
  if (this != &other) {
    cancel();
    feed_ = std::move(other.feed_);
    reader_ = std::move(other.reader_);
  }
  return *this;
}

void LogFeed::Subscription::cancel() {
  if (!reader_) return;
  // The flag goes first, so a running drain stops at its next line. deliverLock is not taken here,
  // which lets a view cancel from within its own appendLine.
  reader_->active = false;
  if (const auto state = feed_.lock()) {
    std::lock_guard lock(state->mutex);
    std::erase(state->readers, reader_);
  }
  reader_.reset();
  feed_.reset();
}

bool LogFeed::Subscription::active() const { return reader_ && reader_->active; }

}  // namespace logging
