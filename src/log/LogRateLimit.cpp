#include "log/LogRateLimit.h"

#include <utility>

#include "log/uRegisterLog.h"

namespace logging {

LogRateLimit::LogRateLimit(util::Clock clock, std::chrono::milliseconds period,
                           std::size_t maxKinds)
    : clock_(clock ? std::move(clock) : util::Clock([] { return util::now(); })),
      period_(period),
      maxKinds_(maxKinds) {}

std::optional<std::uint64_t> LogRateLimit::admit(const std::string& kind) {
  const util::DateTime now = clock_();
  // A clock set back starts a new period rather than silencing the kind.
  const auto quiet = [&](const Kind& k) { return now < k.lastLine || now - k.lastLine >= period_; };
  std::lock_guard lock(lock_);
  Kind* k = nullptr;
  if (const auto it = kinds_.find(kind); it != kinds_.end()) {
    k = &it->second;
  } else {
    if (kinds_.size() >= maxKinds_) {
      // A kind quiet for a period with nothing left out is as good as new.
      std::erase_if(kinds_, [&](const auto& entry) {
        return entry.second.leftOut == 0 && quiet(entry.second);
      });
    }
    if (kinds_.size() < maxKinds_) {
      kinds_.emplace(kind, Kind{now, 0});
      return 0;
    }
    if (!overflow_) {
      overflow_ = Kind{now, 0};
      return 0;
    }
    k = &*overflow_;
  }
  if (!quiet(*k)) {
    ++k->leftOut;
    return std::nullopt;
  }
  k->lastLine = now;
  return std::exchange(k->leftOut, 0);
}

bool LogRateLimit::error(const std::string& kind, const std::string& text) {
  const auto leftOut = admit(kind);
  if (!leftOut) return false;
  LogError(*leftOut == 0 ? text
                         : text + " (" + std::to_string(*leftOut) + " more like it not logged)");
  return true;
}

}  // namespace logging
