#pragma once
// Plays a fleet of collectors against the broker as real ones behave: each
// machine publishes a batch on /IoT/<serial>/RESUMO, waits for its SHA-1 on
// /IoT/<serial>/RESUMOACK, sends the next batch only after it, and re-sends a
// batch whose acknowledgement does not come in time.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Machine.h"
#include "Options.h"

namespace collectorsim {

struct Figures {
  std::uint64_t batchesSent = 0;
  std::uint64_t batchesResent = 0;
  std::uint64_t batchesAcknowledged = 0;
  std::uint64_t summariesAcknowledged = 0;
  std::uint64_t summariesWaiting = 0;  // made, not acknowledged yet
};

// What one machine had acknowledged: the instants of its summaries.
struct Acknowledged {
  std::string serial;
  std::vector<Instant> instants;
};

class CounterWriter;

class Simulator {
 public:
  using Clock = std::function<Instant()>;

  explicit Simulator(Options options, Clock clock = {});
  ~Simulator();
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  // Runs until the back-fill and the live time are played and acknowledged,
  // or Ctrl-C. Returns false when the broker could not be reached.
  bool run();

  const Figures& figures() const { return figures_; }
  std::vector<Acknowledged> acknowledged() const;

 private:
  struct InFlight {
    std::string text, digest;
    std::size_t summaries = 0;
    std::vector<Instant> instants;
    std::chrono::steady_clock::time_point sentAt;
  };
  struct Collector {
    Machine machine;
    std::string topic, ackTopic;
    Instant nextAt, lastAt;
    std::optional<InFlight> inFlight;
    std::vector<Instant> acknowledged;
  };

  void tick();
  void sendDue(Collector& c, Instant now);
  void publish(Collector& c, bool again);
  void onAck(const std::string& topic, const std::string& digest);
  bool finished() const;
  void printProgress(bool final);

  Options options_;
  Clock clock_;
  Instant end_;
  std::vector<Collector> collectors_;
  std::map<std::string, std::size_t> byAckTopic_;
  std::unique_ptr<CounterWriter> counters_;
  Figures figures_;
  double tokens_ = 0;
  std::chrono::steady_clock::time_point lastTick_, lastProgress_;
  struct Connection;
  std::unique_ptr<Connection> mqtt_;
};

// Generated serials: "S00001", "S00002", "X00003", ...; every third machine
// has no counters (an X serial gets no counter figures).
std::vector<std::string> generatedSerials(int count);

// Checks in the database that each acknowledged summary is stored exactly
// once; returns the problems found, one line each (empty: all well).
std::vector<std::string> verifyStored(const std::string& conninfo,
                                      const std::vector<Acknowledged>& acknowledged);

}  // namespace collectorsim
