// The metrics object: updates from many threads at once all count, and the
// exposition carries every series from the start, labelled as documented.

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "metrics/Metrics.h"

namespace {

// The value of one sample line ("name{labels} value") of the exposition.
double valueOf(const std::string& exposition, const std::string& sample) {
  // The leading newline ties the match to the start of a line, so the "# TYPE" lines, which also
  // carry the name, are passed over. The trailing space ends the name: "kova_summaries_waiting"
  // does not match the line of "kova_summaries_waiting_bytes". A labelled sample must be given
  // with its full label text.
  const std::string start = "\n" + sample + " ";
  const auto at = exposition.find(start);
  // A missing sample reads as -1, which the tests here can tell from a series that is present with
  // the value 0.
  if (at == std::string::npos) return -1;
  // The substring runs on to the end of the exposition; stod stops at the first character that is
  // not part of the number, here the line break.
  return std::stod(exposition.substr(at + start.size()));
}

// Each thread makes 2000 rounds, so the unlabelled counts must end at 8 * 2000 = 16000. A lost
// update would leave a smaller figure.
TEST(Metrics, updates_from_many_threads_all_count) {
  metrics::Metrics m;
  // Keep this a multiple of 4: the threads are dealt out over four level codes, and the expected
  // count per level is kThreads / 4 * kEach.
  constexpr int kThreads = 8;
  constexpr int kEach = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it while the thread runs. m is
    // shared by reference and must outlive the threads.
    threads.emplace_back([&m, t] {
      for (int i = 0; i < kEach; ++i) {
        const auto now = metrics::Metrics::Clock::now();
        m.batchesReceived.Increment();
        m.summaryDropped(metrics::DropReason::AlreadyStored).Increment();
        m.observeStore(now);
        // Indexing the literal gives one level code per thread: threads 0 and 4 take 'H', 1 and 5
        // 'D', 2 and 6 'S', 3 and 7 'M'. Each level thus receives 2 * 2000 = 4000 passes.
        m.passCompleted("HDSM"[t % 4], now);
        // A gauge is overwritten, not added to. The last write of all is also the last write of
        // its own thread, so whichever thread finishes last leaves 1999.
        m.summariesWaiting.Set(i);
      }
      // Scrapes while the others update.
      EXPECT_NE(m.exposition().find("kova_batches_received_total"), std::string::npos);
    });
  }
  // The totals are final only once the threads have ended. Destroying a std::thread that is still
  // joinable would also terminate the program.
  for (auto& t : threads) t.join();
  const std::string text = m.exposition();
  EXPECT_EQ(valueOf(text, "kova_batches_received_total"), kThreads * kEach);
  EXPECT_EQ(valueOf(text, "kova_summaries_dropped_total{reason=\"already_stored\"}"),
            kThreads * kEach);
  // The _count sample holds the number of observations, so it can be checked exactly although the
  // measured durations differ from run to run.
  EXPECT_EQ(valueOf(text, "kova_store_transaction_duration_seconds_count"), kThreads * kEach);
  for (const char* level : {"hour", "day", "week", "month"})
    EXPECT_EQ(valueOf(text, std::string("kova_consolidation_pass_duration_seconds_count{level=\"") +
                                level + "\"}"),
              kThreads / 4 * kEach)
        << level;
  EXPECT_EQ(valueOf(text, "kova_summaries_waiting"), kEach - 1);
}

// A series that appears only with its first event would be absent from the scrapes before it, so
// presence at zero is part of what is tested, for labelled series too.
TEST(Metrics, every_series_is_there_at_zero_before_anything_happens) {
  const std::string text = metrics::Metrics().exposition();
  const std::vector<std::string> zero{
      "kova_batches_received_total",
      "kova_batches_acknowledged_total",
      "kova_batches_duplicate_total",
      "kova_batches_refused_total{reason=\"too_large\"}",
      "kova_batches_refused_total{reason=\"write_failed\"}",
      "kova_summaries_stored_total",
      "kova_summaries_dropped_total{reason=\"invalid\"}",
      "kova_summaries_dropped_total{reason=\"nul_byte\"}",
      "kova_summaries_dropped_total{reason=\"bad_field\"}",
      "kova_summaries_dropped_total{reason=\"refused_by_database\"}",
      "kova_summaries_dropped_total{reason=\"error\"}",
      "kova_summaries_dropped_total{reason=\"already_stored\"}",
      "kova_summaries_dropped_total{reason=\"foreign_serial\"}",
      "kova_summaries_waiting",
      "kova_summaries_waiting_bytes",
      "kova_summaries_stored_per_second",
      "kova_batch_acknowledgement_duration_seconds_count",
      "kova_store_transaction_duration_seconds_count",
      "kova_consolidation_cycle_duration_seconds_count",
      "kova_consolidation_pass_duration_seconds_count{level=\"hour\"}",
      "kova_consolidation_pass_duration_seconds_count{level=\"month\"}",
      "kova_consolidated_hour_rows_total",
      "kova_consolidation_last_complete_cycle_timestamp_seconds",
      "kova_consolidation_progress_machines_done",
      "kova_consolidation_progress_machines_in_pass",
      "kova_consolidation_progress_hour_rows_per_second",
      "kova_consolidation_progress_remaining_seconds",
      "kova_mqtt_connected",
      "kova_mqtt_reconnections_total",
      "kova_database_up",
      "kova_database_reconnections_total",
  };
  // One comparison checks two things: an absent series gives -1 and a series already counting
  // gives more than 0, and both fail.
  for (const auto& sample : zero) EXPECT_EQ(valueOf(text, sample), 0) << sample << "\n" << text;
  // Prometheus conventions: the prefix, and counters end in _total.
  const std::regex type("# TYPE (\\S+) (\\S+)");
  // The iterator keeps references into text and type, so both must stay alive during the loop. A
  // default-constructed iterator marks the end.
  for (auto it = std::sregex_iterator(text.begin(), text.end(), type); it != std::sregex_iterator();
       ++it) {
    const std::string name = (*it)[1];
    // rfind with position 0 can match only at the very start, so it returns 0 for the prefix and
    // npos otherwise.
    EXPECT_EQ(name.rfind("kova_", 0), 0u) << name;
    if ((*it)[2] == "counter") {
      // The suffix is asked of counters alone; a gauge such as kova_database_up passes without it.
      EXPECT_TRUE(name.ends_with("_total")) << name;
    }
  }
}

TEST(Metrics, a_complete_cycle_sets_the_time_of_the_last_one) {
  metrics::Metrics m;
  // Seconds since the epoch as a double, the unit of the gauge read below. The wall clock is used
  // here because the gauge holds a calendar time.
  const auto before =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  m.cycleCompleted(metrics::Metrics::Clock::now());
  const std::string text = m.exposition();
  // The margin of one second lets the exposed time be slightly coarser than the clock read before
  // it. A missing sample, read as -1, still fails.
  EXPECT_GE(valueOf(text, "kova_consolidation_last_complete_cycle_timestamp_seconds"), before - 1);
  EXPECT_EQ(valueOf(text, "kova_consolidation_cycle_duration_seconds_count"), 1);
}

TEST(Metrics, level_codes_read_as_label_values) {
  // 'X' is no level code and shows the fallback: an unknown code reads as "other".
  const std::vector<std::pair<char, std::string>> cases{
      {'H', "hour"}, {'D', "day"}, {'S', "week"}, {'M', "month"}, {'X', "other"}};
  for (const auto& [code, name] : cases) EXPECT_EQ(metrics::Metrics::levelName(code), name) << code;
}

}  // namespace
