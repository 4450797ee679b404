#pragma once
// The process's metrics: one registry of counters, gauges and histograms
// that the subsystems update as they work, read out in the Prometheus text
// format by the host's metrics endpoint.
//
// Every member is safe to update from any thread (the library's counters and
// gauges are atomic, its histograms take their own lock); an update never
// waits for the loop or for a scrape.

#include <prometheus/counter.h>
#include <prometheus/gauge.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

namespace prometheus {
class Registry;
}  // namespace prometheus

namespace metrics {

// Why a summary left the pending queue without being stored.
enum class DropReason {
  Invalid,        // no readable header line
  NulByte,        // a line holds a NUL byte
  BadField,       // a field that cannot be read (a time that is not a number)
  Refused,        // the database refused it for its content
  Failed,         // any other error while storing it
  AlreadyStored,  // the very same summary is stored already (a re-sent batch)
  ForeignSerial,  // its serial is not the one of the batch's topic
};

// Why a batch was not acknowledged.
enum class RefusalReason {
  TooLarge,     // over the payload limit, refused before decoding
  WriteFailed,  // its summaries could not be written to the pending folder
};

class Metrics {
  // First: the members below are made in it.
  std::shared_ptr<prometheus::Registry> registry_;

 public:
  using Clock = std::chrono::steady_clock;

  // The process-wide metrics; made on first use. Safe from any thread.
  static Metrics& instance();

  Metrics();
  ~Metrics();
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  // Every metric in the Prometheus text exposition format (0.0.4).
  std::string exposition() const;

  // --- summary batches (MQTT intake) ---
  prometheus::Counter& batchesReceived;
  prometheus::Counter& batchesAcknowledged;
  prometheus::Counter& batchesDuplicate;
  prometheus::Counter& batchRefused(RefusalReason reason);
  // From a batch's arrival to its acknowledgement's publication.
  void observeAcknowledgement(Clock::time_point received);

  // --- summaries (pending queue and persistence) ---
  prometheus::Counter& summariesStored;
  prometheus::Counter& summaryDropped(DropReason reason);
  prometheus::Gauge& summariesWaiting;
  prometheus::Gauge& summariesWaitingBytes;  // their files' size on disk
  // Summaries stored per second over the last throughput interval, and the
  // seconds the waiting ones need at that pace (-1: none stored lately).
  prometheus::Gauge& summariesStoredPerSecond;
  prometheus::Gauge& backlogDrainSeconds;
  // One summary's transaction, from its start to its commit.
  void observeStore(Clock::time_point started);

  // --- consolidation ---
  // One whole cycle, every level and the total-pulses publication.
  void cycleCompleted(Clock::time_point started);
  // One level's pass over every machine; level is its code ('H', 'D', 'S', 'M').
  void passCompleted(char level, Clock::time_point started);
  prometheus::Counter& machineHoursConsolidated;
  // The running (or last) cycle's progress, for the level of its pass.
  prometheus::Gauge& consolidationProgressMachinesDone;
  prometheus::Gauge& consolidationProgressMachinesTotal;
  prometheus::Gauge& consolidationProgressMachineHoursPerSecond;
  prometheus::Gauge& consolidationProgressRemainingSeconds;  // -1: not known yet

  // --- connections ---
  prometheus::Gauge& mqttConnected;
  prometheus::Counter& mqttReconnections;
  prometheus::Gauge& databaseUp;
  prometheus::Counter& databaseReconnections;

  // Label text of a level code ("hour", "day", "week", "month"; "other").
  static std::string_view levelName(char level);

 private:
  struct Families;
  std::unique_ptr<Families> families_;
};

// Shorthand for Metrics::instance().
inline Metrics& get() { return Metrics::instance(); }

}  // namespace metrics
