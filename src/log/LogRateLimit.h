#pragma once
// Error lines that a sender can provoke at will (refused batches, dropped
// messages) limited to one line per kind and period, so that a flood costs
// a line a minute instead of a line a message, and still says how many
// there were.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "util/DateTime.h"

namespace logging {

class LogRateLimit {
 public:
  // clock: empty for util::now. At most maxKinds kinds are told apart
  // (kinds often carry what a sender chose, such as a serial): a new kind
  // beyond them, while none of them has been quiet for a period, shares one
  // line with every other such kind.
  // The count of a burst that ends in silence is written once its kind has
  // been quiet for a period: a thread started at the first event left out
  // looks every period (flushEvery, when given) and ends with the limiter.
  // What is still held when the limiter ends is written then, quiet or not.
  explicit LogRateLimit(util::Clock clock = {},
                        std::chrono::milliseconds period = std::chrono::minutes(1),
                        std::size_t maxKinds = 64,
                        std::optional<std::chrono::milliseconds> flushEvery = std::nullopt);
  ~LogRateLimit();
  LogRateLimit(const LogRateLimit&) = delete;
  LogRateLimit& operator=(const LogRateLimit&) = delete;

  // LogError(text) unless a line of that kind was written less than a
  // period ago (then the event is counted), with " (N more like it not
  // logged)" appended when N events were left out since the kind's previous
  // line. Returns whether a line was written. Safe from any thread.
  bool error(const std::string& kind, const std::string& text);

  // For each kind quiet for a period since its last line with events left
  // out: the last of them is written, with the count of the others. Returns
  // how many lines were written. Safe from any thread.
  std::size_t flushQuiet();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace logging
