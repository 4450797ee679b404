/*
 * Creates the process's Prometheus series and turns updates and scrapes into calls on one
 * registry. The constructor registers the unlabelled counters and gauges as references into that
 * registry, then builds Families, which holds the labelled families, the histograms and the
 * last-cycle gauge. Callers update the public references directly, while the observe and completed
 * methods take a start time, measure up to now and feed a histogram. exposition() collects the
 * registry and renders it as text. The registry owns the metrics, so the references are valid only
 * while it lives.
 */
#include "metrics/Metrics.h"

#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <array>
#include <chrono>

namespace metrics {

namespace {

using prometheus::BuildCounter;
using prometheus::BuildGauge;
using prometheus::BuildHistogram;

// Seconds from started to now.
double secondsSince(Metrics::Clock::time_point started) {
  // Clock is steady, so a change of the system time cannot distort the result. The double keeps
  // the fraction: 1500 ms gives 1.5.
  return std::chrono::duration<double>(Metrics::Clock::now() - started).count();
}

// Add({}) makes the family's single series, without labels. The registry owns the counter, so the
// returned reference must not outlive it.
prometheus::Counter& counter(prometheus::Registry& registry, const std::string& name,
                             const std::string& help) {
  return BuildCounter().Name(name).Help(help).Register(registry).Add({});
}

// The same path as counter(), for a value that can also go down; it reads 0 until first set.
prometheus::Gauge& gauge(prometheus::Registry& registry, const std::string& name,
                         const std::string& help) {
  return BuildGauge().Name(name).Help(help).Register(registry).Add({});
}

// A database statement or an acknowledgement: a millisecond to half a minute.
const prometheus::Histogram::BucketBoundaries kShortBuckets{
    0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30};
// A consolidation pass or cycle: a tenth of a second to two hours.
const prometheus::Histogram::BucketBoundaries kLongBuckets{0.1, 0.5, 1,   5,    10,   30,   60,
                                                           120, 300, 600, 1200, 1800, 3600, 7200};

// The codes whose pass series exist from the start. A new level needs an entry here and a case in
// levelName(), or it is published as "other".
constexpr std::array<char, 4> kLevels{'H', 'D', 'S', 'M'};

// The texts become label values in the published series, so changing one starts a new series and
// breaks queries on the old one. There is no default case, which lets the compiler warn when an
// enumerator has no label.
const char* dropLabel(DropReason reason) {
  switch (reason) {
    case DropReason::Invalid:
      return "invalid";
    case DropReason::NulByte:
      return "nul_byte";
    case DropReason::BadField:
      return "bad_field";
    case DropReason::Refused:
      return "refused_by_database";
    case DropReason::Failed:
      return "error";
    case DropReason::AlreadyStored:
      return "already_stored";
    case DropReason::ForeignSerial:
      return "foreign_serial";
  }
  // Reached only by a value outside the enumerators; it then counts together with Failed.
  return "error";
}

// Whatever is not TooLarge is labelled "write_failed", so a third reason needs its own branch
// here.
const char* refusalLabel(RefusalReason reason) {
  return reason == RefusalReason::TooLarge ? "too_large" : "write_failed";
}

// Kept by hand in step with the enum: a reason left out gets its series only when it is first
// counted. Raising the size without adding an entry would just repeat Invalid, the enumerator with
// value 0.
constexpr std::array<DropReason, 7> kDropReasons{
    DropReason::Invalid, DropReason::NulByte,       DropReason::BadField,     DropReason::Refused,
    DropReason::Failed,  DropReason::AlreadyStored, DropReason::ForeignSerial};
// The same rule as for kDropReasons.
constexpr std::array<RefusalReason, 2> kRefusalReasons{RefusalReason::TooLarge,
                                                       RefusalReason::WriteFailed};

}  // namespace

// The labelled metrics, each label value made at the start so that every
// series is there (at 0) from the first scrape.
struct Metrics::Families {
  // Families that carry a label are kept as families, to be searched by label later; the
  // unlabelled histograms are resolved to their one series here. The body runs once all of them
  // are registered.
  explicit Families(prometheus::Registry& registry)
      : refused(BuildCounter()
                    .Name("kova_batches_refused_total")
                    .Help("Summary batches not acknowledged, by reason")
                    .Register(registry)),
        dropped(BuildCounter()
                    .Name("kova_summaries_dropped_total")
                    .Help("Summaries acknowledged but not stored, by reason")
                    .Register(registry)),
        acknowledgement(
            BuildHistogram()
                .Name("kova_batch_acknowledgement_duration_seconds")
                .Help("From a summary batch's arrival to the publication of its acknowledgement")
                .Register(registry)
                .Add({}, kShortBuckets)),
        store(BuildHistogram()
                  .Name("kova_store_transaction_duration_seconds")
                  .Help("One summary's transaction in the database, from its start to its commit")
                  .Register(registry)
                  .Add({}, kShortBuckets)),
        cycle(BuildHistogram()
                  .Name("kova_consolidation_cycle_duration_seconds")
                  .Help("Complete consolidation cycles: every level and the total-pulses "
                        "publication")
                  .Register(registry)
                  .Add({}, kLongBuckets)),
        pass(BuildHistogram()
                 .Name("kova_consolidation_pass_duration_seconds")
                 .Help("One level's consolidation pass over every machine")
                 .Register(registry)),
        lastCycle(gauge(registry, "kova_consolidation_last_complete_cycle_timestamp_seconds",
                        "When the last complete consolidation cycle ended (Unix time; 0: none "
                        "since the start)")) {
    // The returned counter is ignored on purpose: the call is made only to create the series. A
    // later Add with the same label returns this same counter, not a second one.
    for (const DropReason reason : kDropReasons) dropped.Add({{"reason", dropLabel(reason)}});
    for (const RefusalReason reason : kRefusalReasons)
      refused.Add({{"reason", refusalLabel(reason)}});
    // Boundaries belong to each histogram, not to its family, so they are passed with every Add.
    for (const char level : kLevels)
      pass.Add({{"level", std::string(levelName(level))}}, kLongBuckets);
  }

  // One series per RefusalReason.
  prometheus::Family<prometheus::Counter>& refused;
  // One series per DropReason.
  prometheus::Family<prometheus::Counter>& dropped;
  // Held as the histogram itself, so that observing needs no search by label.
  prometheus::Histogram& acknowledgement;
  prometheus::Histogram& store;
  prometheus::Histogram& cycle;
  // One histogram per level, found by its label in passCompleted().
  prometheus::Family<prometheus::Histogram>& pass;
  // Wall-clock seconds, unlike the durations, which come from the steady clock.
  prometheus::Gauge& lastCycle;
};

// A local static is initialised once even when several threads arrive together; the others wait
// until it is built.
Metrics& Metrics::instance() {
  static Metrics metrics;
  return metrics;
}

// Members are initialised in the order the class declares them, not in the order of this list.
// registry_ has to stay declared ahead of the metrics, since each initialiser dereferences it.
Metrics::Metrics()
    : registry_(std::make_shared<prometheus::Registry>()),
      batchesReceived(counter(*registry_, "kova_batches_received_total",
                              "Summary batches received from the collectors")),
      batchesAcknowledged(counter(*registry_, "kova_batches_acknowledged_total",
                                  "Summary batches acknowledged (duplicates included)")),
      batchesDuplicate(counter(*registry_, "kova_batches_duplicate_total",
                               "Summary batches received again (same digest as the machine's "
                               "last one); acknowledged, not queued")),
      summariesStored(
          counter(*registry_, "kova_summaries_stored_total", "Summaries stored in the database")),
      summariesWaiting(gauge(*registry_, "kova_summaries_waiting",
                             "Summaries acknowledged and waiting in the pending queue")),
      summariesWaitingBytes(gauge(*registry_, "kova_summaries_waiting_bytes",
                                  "Size of the pending summaries' files on disk")),
      summariesStoredPerSecond(gauge(*registry_, "kova_summaries_stored_per_second",
                                     "Summaries stored per second over the persistence "
                                     "thread's last throughput interval")),
      backlogDrainSeconds(gauge(*registry_, "kova_summaries_backlog_drain_seconds",
                                "Seconds the waiting summaries need at the last interval's "
                                "pace (-1 when none was stored in it)")),
      machineHoursConsolidated(counter(*registry_, "kova_consolidated_hour_rows_total",
                                       "Machine-hours consolidated: hour rows written, one per "
                                       "machine and hour")),
      consolidationProgressMachinesDone(
          gauge(*registry_, "kova_consolidation_progress_machines_done",
                "Machines done in the running consolidation pass (or the last one)")),
      consolidationProgressMachinesTotal(
          gauge(*registry_, "kova_consolidation_progress_machines_in_pass",
                "Machines of the running consolidation pass (or the last one)")),
      consolidationProgressMachineHoursPerSecond(
          gauge(*registry_, "kova_consolidation_progress_hour_rows_per_second",
                "Hour rows written per second since the running (or last) consolidation "
                "cycle began")),
      consolidationProgressRemainingSeconds(
          gauge(*registry_, "kova_consolidation_progress_remaining_seconds",
                "Estimated seconds the running consolidation pass still needs, at its pace so "
                "far (-1 until its first machine is done)")),
      mqttConnected(
          gauge(*registry_, "kova_mqtt_connected", "1 while connected to the MQTT broker")),
      mqttReconnections(counter(*registry_, "kova_mqtt_reconnections_total",
                                "Connections to the MQTT broker after the first")),
      databaseUp(gauge(*registry_, "kova_database_up",
                       "1 when the database answered the last check (each scrape checks it)")),
      databaseReconnections(counter(*registry_, "kova_database_reconnections_total",
                                    "Restarts of the server after the database came back")),
      families_(std::make_unique<Families>(*registry_)) {}

// Defined here because unique_ptr needs the complete Families to delete it, and the header only
// declares that type.
Metrics::~Metrics() = default;

// Values are read when called, while other threads may go on updating. Two counters in one text
// can therefore be a few events apart.
std::string Metrics::exposition() const {
  return prometheus::TextSerializer().Serialize(registry_->Collect());
}

// Only finds the counter; the caller must increment it.
prometheus::Counter& Metrics::batchRefused(RefusalReason reason) {
  return families_->refused.Add({{"reason", refusalLabel(reason)}});
}

// Only finds the counter, as batchRefused() does: summaryDropped(DropReason::NulByte).Increment()
// raises the series whose reason is "nul_byte".
prometheus::Counter& Metrics::summaryDropped(DropReason reason) {
  return families_->dropped.Add({{"reason", dropLabel(reason)}});
}

// The interval ends at this call, so it belongs right after the publication. received must be a
// reading of Metrics::Clock.
void Metrics::observeAcknowledgement(Clock::time_point received) {
  families_->acknowledgement.Observe(secondsSince(received));
}

// Call it once the commit has returned, since the end of the interval is taken here.
void Metrics::observeStore(Clock::time_point started) {
  families_->store.Observe(secondsSince(started));
}

// Call it only for a cycle that ran to its end: it both records the duration and moves the
// last-cycle timestamp forward.
void Metrics::cycleCompleted(Clock::time_point started) {
  families_->cycle.Observe(secondsSince(started));
  // The steady clock has no relation to calendar time, so the timestamp needs the system clock,
  // whose epoch is the Unix one.
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  families_->lastCycle.Set(std::chrono::duration<double>(now).count());
}

// With level 'H' the time goes to the series labelled "hour". An unknown code makes an "other"
// series on its first use.
void Metrics::passCompleted(char level, Clock::time_point started) {
  // The boundaries must be the ones used in the Families constructor; a series that exists already
  // keeps those it was made with.
  families_->pass.Add({{"level", std::string(levelName(level))}}, kLongBuckets)
      .Observe(secondsSince(started));
}

// Shared by the Families constructor and passCompleted(), so both reach the same series. The views
// point to string literals and stay valid for the whole run.
std::string_view Metrics::levelName(char level) {
  switch (level) {
    case 'H':
      return "hour";
    case 'D':
      return "day";
    case 'S':
      return "week";
    case 'M':
      return "month";
    // Unknown codes share one label, which keeps the number of series bounded.
    default:
      return "other";
  }
}

}  // namespace metrics
