#include "log/LogRateLimit.h"

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "log/uRegisterLog.h"
#include "platform/StopSignals.h"

namespace logging {

namespace {

std::string withCount(const std::string& text, std::uint64_t leftOut) {
  return leftOut == 0 ? text : text + " (" + std::to_string(leftOut) + " more like it not logged)";
}

}  // namespace

struct LogRateLimit::State {
  struct Kind {
    util::DateTime lastLine;
    std::uint64_t leftOut = 0;
    std::string lastLeftOut;  // the text of the last event left out
  };

  State(util::Clock c, std::chrono::milliseconds p, std::size_t m, std::chrono::milliseconds f)
      : clock(std::move(c)), period(p), maxKinds(m), flushEvery(f) {}

  // A clock set back starts a new period rather than silencing the kind.
  bool quiet(const Kind& k, util::DateTime now) const {
    return now < k.lastLine || now - k.lastLine >= period;
  }

  Kind* kindFor(const std::string& name, util::DateTime now, bool& isNew);
  // How many events of the kind were left out since its previous line, or
  // nullopt when this one is left out too (and text kept for the flush).
  std::optional<std::uint64_t> admit(const std::string& name, const std::string& text);
  // The counts held of the kinds quiet for a period, or (quietOnly false,
  // when the limiter ends) of every kind.
  std::size_t flushHeld(bool quietOnly);
  bool anyLeftOutLocked() const;
  // Called with lock held, after an event was left out.
  void startFlusherLocked();
  void flusherLoop();
  void stopFlusher();

  const util::Clock clock;
  const std::chrono::milliseconds period;
  const std::size_t maxKinds;
  const std::chrono::milliseconds flushEvery;
  std::mutex lock;  // guards what follows
  std::map<std::string, Kind> kinds;
  std::optional<Kind> overflow;  // the kinds beyond maxKinds
  std::condition_variable wake;
  bool stopping = false;
  std::thread flusher;
};

// Call with lock held and drop the pointer before releasing it, since a later call may erase the
// entry. isNew means the entry was created just now with lastLine = now, so its first event is to
// be written.
LogRateLimit::State::Kind* LogRateLimit::State::kindFor(const std::string& name, util::DateTime now,
                                                        bool& isNew) {
  isNew = false;
  if (const auto it = kinds.find(name); it != kinds.end()) return &it->second;
  if (kinds.size() >= maxKinds) {
    // A kind quiet for a period with nothing left out is as good as new.
    std::erase_if(kinds, [&](const auto& entry) {
      return entry.second.leftOut == 0 && quiet(entry.second, now);
    });
  }
  if (kinds.size() < maxKinds) {
    isNew = true;
    return &kinds.emplace(name, Kind{now, 0, {}}).first->second;
  }
  if (!overflow) {
    isNew = true;
    overflow = Kind{now, 0, {}};
  }
  return &*overflow;
}

std::optional<std::uint64_t> LogRateLimit::State::admit(const std::string& name,
                                                        const std::string& text) {
  const util::DateTime now = clock();
  {
    std::lock_guard guard(lock);
    bool isNew = false;
    Kind* k = kindFor(name, now, isNew);
    if (isNew) return 0;
    if (quiet(*k, now)) {
      k->lastLine = now;
      k->lastLeftOut.clear();
      // With a period of 60 s: written at 0 s, left out at 10 and 20 s, then an event at 65 s
      // returns 2 and sets the count back to 0.
      return std::exchange(k->leftOut, 0);
    }
    k->lastLeftOut = text;
    if (++k->leftOut > 1) return std::nullopt;  // the flusher knows of the kind already
    startFlusherLocked();
  }
  wake.notify_all();
  return std::nullopt;
}

std::size_t LogRateLimit::State::flushHeld(bool quietOnly) {
  const util::DateTime now = clock();
  std::vector<std::string> lines;
  {
    std::lock_guard guard(lock);
    const auto flush = [&](Kind& k) {
      if (k.leftOut == 0 || (quietOnly && !quiet(k, now))) return;
      lines.push_back(withCount(k.lastLeftOut, k.leftOut - 1));
      k.lastLine = now;
      k.leftOut = 0;
      k.lastLeftOut.clear();
    };
    for (auto& entry : kinds) flush(entry.second);
    if (overflow) flush(*overflow);
  }
  for (const auto& line : lines) LogError(line);
  return lines.size();
}

bool LogRateLimit::State::anyLeftOutLocked() const {
  for (const auto& entry : kinds)
    if (entry.second.leftOut > 0) return true;
  return overflow && overflow->leftOut > 0;
}

void LogRateLimit::State::startFlusherLocked() {
  if (!flusher.joinable() && !stopping) flusher = platform::startThread([this] { flusherLoop(); });
}

void LogRateLimit::State::flusherLoop() {
  std::unique_lock guard(lock);
  while (!stopping) {
    if (!anyLeftOutLocked()) {
      wake.wait(guard, [&] { return stopping || anyLeftOutLocked(); });
      continue;
    }
    if (wake.wait_for(guard, flushEvery, [&] { return stopping; })) break;
    guard.unlock();
    flushHeld(true);
    guard.lock();
  }
}

void LogRateLimit::State::stopFlusher() {
  {
    std::lock_guard guard(lock);
    // Set under lock, or the flusher could test its predicate, miss the change and sleep through
    // the notify. The join waits until the lock is free again, because the flusher needs it to
    // leave its loop.
    stopping = true;
  }
  wake.notify_all();
  if (flusher.joinable()) flusher.join();
}

// State calls its clock unchecked, so an empty one is replaced here.
LogRateLimit::LogRateLimit(util::Clock clock, std::chrono::milliseconds period,
                           std::size_t maxKinds,
                           std::optional<std::chrono::milliseconds> flushEvery)
    : state_(std::make_unique<State>(
          clock ? std::move(clock) : util::Clock([] { return util::now(); }), period, maxKinds,
          flushEvery.value_or(period))) {}

LogRateLimit::~LogRateLimit() {
  state_->stopFlusher();
  // The count of the last burst is not lost with the limiter.
  try {
    state_->flushHeld(false);
  } catch (...) {
    // A clock or a log that fails now has nowhere to report to.
  }
}

bool LogRateLimit::error(const std::string& kind, const std::string& text) {
  const auto leftOut = state_->admit(kind, text);
  if (!leftOut) return false;
  LogError(withCount(text, *leftOut));
  return true;
}

std::size_t LogRateLimit::flushQuiet() { return state_->flushHeld(true); }

}  // namespace logging
