#pragma once
// Error lines that a sender can provoke at will (refused batches, dropped
// messages) limited to one line per kind and period, so that a flood costs
// a line a minute instead of a line a message, and still says how many
// there were.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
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
  explicit LogRateLimit(util::Clock clock = {},
                        std::chrono::milliseconds period = std::chrono::minutes(1),
                        std::size_t maxKinds = 64);

  // The decision for one more event of kind: nullopt when its line is left
  // out (a line of that kind was written less than a period ago; the event
  // is counted), else how many events of the kind were left out since the
  // kind's previous line. Safe from any thread.
  std::optional<std::uint64_t> admit(const std::string& kind);

  // LogError(text) when admit(kind) lets it through, with " (N more like
  // it not logged)" appended when N events were left out. Returns whether
  // a line was written.
  bool error(const std::string& kind, const std::string& text);

 private:
  struct Kind {
    util::DateTime lastLine;
    std::uint64_t leftOut = 0;
  };

  util::Clock clock_;
  const std::chrono::milliseconds period_;
  const std::size_t maxKinds_;
  std::mutex lock_;  // guards kinds_
  std::map<std::string, Kind> kinds_;
  std::optional<Kind> overflow_;  // the kinds beyond maxKinds_
};

}  // namespace logging
