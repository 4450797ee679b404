#include "util/RowId.h"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <mutex>
#include <random>
#include <string>

namespace util {

namespace {

constexpr double kEpochDayCount = 41000.0;  // 1 April 2012 00:00
constexpr int64_t kBase = static_cast<int64_t>(kRowIdAlphabet.size());

// One lock, one random source for the whole process, and the identifier
// made last.
struct Generator {
  std::mutex mutex;
  std::mt19937_64 random{std::random_device{}()};
  std::uniform_int_distribution<size_t> pick{0, kRowIdAlphabet.size() - 1};
  std::string lastTimePart;
  std::string last;
};

Generator& generator() {
  static Generator instance;
  return instance;
}

// Billionths of a day since the epoch, in base 34, most significant first.
std::string timePart(DateTime at) {
  const double elapsed = (toDayCount(at) - kEpochDayCount) * 1'000'000'000.0;
  int64_t n = elapsed > 0 ? static_cast<int64_t>(elapsed) : 0;
  std::string digits;
  while (n >= kBase) {
    digits.insert(digits.begin(), kRowIdAlphabet[static_cast<size_t>(n % kBase)]);
    n /= kBase;
  }
  digits.insert(digits.begin(), kRowIdAlphabet[static_cast<size_t>(n)]);
  return digits;
}

// The identifier after id in the alphabet's order, counting in its last
// `count` characters; false when they are all the last letter already.
bool countUp(std::string& id, size_t count) {
  for (size_t i = id.size(); i > id.size() - count; --i) {
    const size_t digit = kRowIdAlphabet.find(id[i - 1]);
    if (digit + 1 < kRowIdAlphabet.size()) {
      id[i - 1] = kRowIdAlphabet[digit + 1];
      return true;
    }
    id[i - 1] = kRowIdAlphabet.front();
  }
  return false;
}

// The time part has a resolution of a millisecond, and the random part
// (six characters) would, in the bursts of hundreds of identifiers a
// millisecond that storing summaries makes, give two the same value within
// minutes. So only the first identifier of an instant draws them; each next
// one of the same instant counts up from the one before, and the process
// never makes one twice.
std::string makeLocked(Generator& g, DateTime at) {
  std::string time = timePart(at);
  const size_t randomPart = kRowIdLength > time.size() ? kRowIdLength - time.size() : 0;
  if (randomPart > 0 && time == g.lastTimePart && countUp(g.last, randomPart)) return g.last;
  std::string id = time;
  while (id.size() < kRowIdLength) id.push_back(kRowIdAlphabet[g.pick(g.random)]);
  g.lastTimePart = std::move(time);
  g.last = id;
  return id;
}

// The length of the time part from 2017 (34^8 billionths of a day after
// the epoch) to 2178 (34^9).
constexpr size_t kTimePartLength = 9;

// The longest step back a zone makes, and so how far back a change is looked
// for.
constexpr std::chrono::hours kLongestStepBack{2};

}  // namespace

DateTime rowIdClock(UtcTime t) {
  using std::chrono::milliseconds;
  const auto offsetNow = utcOffsetAt(t);
  const UtcTime lookBack = t - 2 * kLongestStepBack;
  const auto offsetBefore = utcOffsetAt(lookBack);
  // utcToLocal(t), without asking the zone a third time.
  const DateTime localNow{t.time_since_epoch() + offsetNow};
  if (offsetBefore <= offsetNow) return localNow;
  // The instant of the change: the first with the later offset.
  UtcTime before = lookBack, after = t;
  while (after - before > milliseconds{1}) {
    const UtcTime middle = before + (after - before) / 2;
    (utcOffsetAt(middle) == offsetBefore ? before : after) = middle;
  }
  const auto stepBack = offsetBefore - offsetNow;
  const auto since = t - after;
  if (since >= 2 * stepBack) return localNow;
  return DateTime{after.time_since_epoch() + offsetBefore + since / 2};
}

std::optional<DateTime> rowIdTime(std::string_view id) {
  if (id.size() < kTimePartLength || id.front() == kRowIdAlphabet.front()) return std::nullopt;
  int64_t n = 0;
  for (const char c : id.substr(0, kTimePartLength)) {
    const size_t digit = kRowIdAlphabet.find(c);
    if (digit == std::string_view::npos) return std::nullopt;
    n = n * kBase + static_cast<int64_t>(digit);
  }
  return fromDayCount(kEpochDayCount + static_cast<double>(n) / 1'000'000'000.0);
}

std::string NewRowId() {
  Generator& g = generator();
  std::lock_guard lock(g.mutex);
  return makeLocked(g, rowIdClock(utcNow()));
}

std::string NewRowIdAt(DateTime at) {
  Generator& g = generator();
  std::lock_guard lock(g.mutex);
  return makeLocked(g, at);
}

}  // namespace util
