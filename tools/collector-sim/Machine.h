#pragma once
// One simulated machine: its tags change state the way a machine on the shop
// floor does (running, idle, stopped; programs and modes that change while it
// runs; a pulse counter and an hour meter that grow while it is active), and
// it writes a summary of every instant it is asked about.

#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace collectorsim {

using Instant = std::chrono::sys_time<std::chrono::milliseconds>;

// One line of a summary: a tag, its value now, and how it spent the time
// since the previous summary.
struct TagLine {
  std::string tag;
  std::string tagId;
  std::string value;
  std::int64_t seconds = 0;  // spent in `previous` before this summary
  bool changed = false;
  std::string previous;
};

struct Summary {
  std::string serial;
  Instant at;
  std::vector<TagLine> lines;
};

// A counter reading as the rest of the product keeps it (tables c1 and
// horimetro).
struct CounterReading {
  Instant at;
  std::int64_t pulses = 0;
  std::int64_t hourMeterMinutes = 0;
};

class Machine {
 public:
  // Machines with counters need a serial beginning with S, M or P: only those
  // get counter figures in the consolidation.
  Machine(std::string serial, bool withCounters, std::uint64_t seed);

  const std::string& serial() const { return serial_; }
  bool hasCounters() const { return withCounters_; }

  // The summary at `at`, `elapsed` after the previous one: the tags' values
  // from the previous summary are what the elapsed time is spent in; some
  // tags then change.
  Summary next(Instant at, std::chrono::seconds elapsed);
  CounterReading counters(Instant at) const;

 private:
  struct Tag {
    std::string name, id;
    std::vector<std::string> values;
    double changeChance;
    std::size_t current = 0;
  };

  std::string serial_;
  bool withCounters_;
  std::mt19937_64 random_;
  std::vector<Tag> tags_;
  std::int64_t pulses_ = 0;
  std::int64_t activeSeconds_ = 0;
};

// "2024-03-11T13:45:10.250Z"
std::string isoUtc(Instant at);

// A summary's lines, CR LF after each.
std::string summaryText(const Summary& summary);
// Summaries of one batch, "***" between them, as collectors publish them.
std::string batchText(const std::vector<Summary>& summaries);

}  // namespace collectorsim
