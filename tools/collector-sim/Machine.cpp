/*
 * Simulates a machine whose tags change at random and whose counters grow while it is active, and
 * turns its summaries into text. Each call of next accounts for the elapsed time, then draws the
 * new tag values and returns both as one Summary. The totals and current values carry over between
 * calls, so calls must follow in time order.
 */
#include "Machine.h"

#include <cinttypes>
#include <cstdio>
#include <ctime>

namespace collectorsim {
namespace {

constexpr const char* kActive = "ACTIVE";
constexpr std::int64_t kPulsesPerActiveMinute = 12;

// The draw lies in [0, 1), so a p of 0 never succeeds and a p of 1 always does.
bool chance(std::mt19937_64& random, double p) {
  return std::uniform_real_distribution<double>(0.0, 1.0)(random) < p;
}

}  // namespace

Machine::Machine(std::string serial, bool withCounters, std::uint64_t seed)
    : serial_(std::move(serial)), withCounters_(withCounters), random_(seed) {
  // The state tag must stay first, because next reads it through front() to tell whether the
  // machine runs. Each tag needs at least two values for the change step there.
  tags_ = {
      {"Estado", "99", {kActive, "IDLE", "STOPPED"}, 0.3},
      {"Programa", "12", {"O1001", "O1002", "O1003", "O2001"}, 0.1},
      {"Modo", "13", {"AUTO", "MDI", "JOG"}, 0.05},
  };
  for (Tag& tag : tags_)
    tag.current = std::uniform_int_distribution<std::size_t>(0, tag.values.size() - 1)(random_);
}

Summary Machine::next(Instant at, std::chrono::seconds elapsed) {
  Summary summary{serial_, at, {}};
  // Taken before any change: the elapsed time belongs to the state the machine was in until now.
  const bool wasActive = tags_.front().values[tags_.front().current] == kActive;
  if (wasActive) {
    activeSeconds_ += elapsed.count();
    // At 12 pulses a minute, 10 active seconds add 120 / 60 = 2.
    pulses_ += kPulsesPerActiveMinute * elapsed.count() / 60;
  }
  for (Tag& tag : tags_) {
    const std::size_t before = tag.current;
    // Programs and modes change only while the machine runs.
    const bool mayChange = &tag == &tags_.front() || wasActive;
    // Moves 1 to size - 1 places on, so the value really changes. With three values, current 2 and
    // draw 1, (2 + 1 + 1) % 3 gives 1.
    if (mayChange && chance(random_, tag.changeChance))
      tag.current =
          (tag.current + 1 +
           std::uniform_int_distribution<std::size_t>(0, tag.values.size() - 2)(random_)) %
          tag.values.size();
    summary.lines.push_back({tag.name, tag.id, tag.values[tag.current], elapsed.count(),
                             tag.current != before, tag.values[before]});
  }
  if (withCounters_) {
    // Read after the totals were raised, so the lines include this interval.
    const CounterReading now = counters(at);
    summary.lines.push_back({"Contador", "97", std::to_string(now.pulses), elapsed.count(),
                             wasActive, std::to_string(now.pulses)});
    summary.lines.push_back({"Horimetro", "98", std::to_string(now.hourMeterMinutes),
                             elapsed.count(), wasActive, std::to_string(now.hourMeterMinutes)});
  }
  return summary;
}

// Only full minutes count: 119 active seconds give 1.
CounterReading Machine::counters(Instant at) const { return {at, pulses_, activeSeconds_ / 60}; }

std::string isoUtc(Instant at) {
  // Rounds down even before 1970, which keeps the milliseconds within 0 to 999.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(at);
  const std::time_t t = std::chrono::system_clock::to_time_t(seconds);
  std::tm utc{};
  // Fills the caller's buffer, so the counter writer's thread can format times alongside others.
  gmtime_r(&t, &utc);
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                static_cast<int>((at - seconds).count()));
  return text;
}

std::string summaryText(const Summary& summary) {
  std::string text;
  const std::string when = isoUtc(summary.at);
  // Nothing is escaped, so a serial or value must not contain '|' or a line break.
  for (const TagLine& line : summary.lines)
    text += summary.serial + '|' + when + '|' + line.tag + '|' + line.tagId + '|' + line.value +
            '|' + std::to_string(line.seconds) + '|' + (line.changed ? "1" : "0") + '|' +
            line.previous + "\r\n";
  return text;
}

std::string batchText(const std::vector<Summary>& summaries) {
  std::string text;
  for (const Summary& summary : summaries) {
    // Goes between summaries only: two give A, "***", B, with none at the end.
    if (!text.empty()) text += "***\r\n";
    text += summaryText(summary);
  }
  return text;
}

}  // namespace collectorsim
