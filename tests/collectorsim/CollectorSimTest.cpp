// The simulator's summaries read back by the server's own batch parser, the
// machines' figures add up, and its command line refuses what it cannot do.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <set>
#include <stdexcept>
#include <string>

#include "Database.h"
#include "Machine.h"
#include "Options.h"
#include "Simulator.h"
#include "mqtt/uKovaMQTTTopics.h"
#include "support/CaseName.h"

namespace {

using namespace std::chrono_literals;
using collectorsim::Instant;

// Exercises the simulator's parts inside the test process, without a server, broker or database.
// Machines produce summaries, batchText turns them into text, and the server's parseBatch splits
// that text into summaries and lines again for comparison. Further tests cover the generated
// serials, the command line and the connection text. The tests that make summaries pass in
// instants counted from this fixed start, so the expected times do not depend on the clock.
const Instant kStart{std::chrono::sys_days{std::chrono::year{2024} / 3 / 11} + 13h};

// Splits at each bar and keeps empty fields, so "a||b" gives three fields and an empty line gives
// one. The last push_back adds what follows the final bar, which the loop does not reach.
std::vector<std::string> fields(const std::string& line) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t bar; (bar = line.find('|', start)) != std::string::npos; start = bar + 1)
    out.push_back(line.substr(start, bar - start));
  out.push_back(line.substr(start));
  return out;
}

struct BatchCase {
  const char* name;
  const char* serial;
  int summaries;
  std::size_t linesPerSummary;  // three state tags, two more with counters
};

class BatchFormatTest : public ::testing::TestWithParam<BatchCase> {};

TEST_P(BatchFormatTest, TheServerReadsEverySummaryBackLineForLine) {
  const BatchCase& c = GetParam();
  // The serial's first letter decides whether the machine has counters, so S00001 must give five
  // lines a summary and X00003 three.
  collectorsim::Machine machine(c.serial, c.serial[0] == 'S', 7);
  std::vector<collectorsim::Summary> summaries;
  for (int i = 0; i < c.summaries; ++i) summaries.push_back(machine.next(kStart + i * 5min, 300s));

  const std::string text = collectorsim::batchText(summaries);
  // Compares the first line feed with the first CR LF pair. If there is no pair, npos + 1 wraps to
  // 0, which a text with no line end at all does not match either, so the check fails as it
  // should.
  EXPECT_EQ(text.find('\n'), text.find("\r\n") + 1) << "lines end in CR LF";
  const mqtt::Batch batch = mqtt::parseBatch(text);

  ASSERT_EQ(batch.size(), static_cast<std::size_t>(c.summaries));
  for (std::size_t s = 0; s < batch.size(); ++s) {
    ASSERT_EQ(batch[s].size(), c.linesPerSummary);
    for (const std::string& line : batch[s]) {
      const auto f = fields(line);
      // Must stop the test on a wrong count, because the checks below index up to f[6].
      ASSERT_EQ(f.size(), 8u) << line;
      EXPECT_EQ(f[0], c.serial);
      // Ties the batch order to the order of creation: the third summary (s = 2) must carry
      // 13:10:00.000Z.
      EXPECT_EQ(f[1], collectorsim::isoUtc(kStart + static_cast<int>(s) * 5min));
      EXPECT_EQ(f[5], "300");
      EXPECT_TRUE(f[6] == "0" || f[6] == "1") << line;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Batches, BatchFormatTest,
                         ::testing::Values(BatchCase{"one_summary_with_counters", "S00001", 1, 5},
                                           BatchCase{"two_summaries_without_counters", "X00003", 2,
                                                     3},
                                           BatchCase{"a_catch_up_batch", "S00002", 12, 5}),
                         testsupport::caseName);

TEST(CollectorSimTest, DateTimesAreUtcWithMilliseconds) {
  EXPECT_EQ(collectorsim::isoUtc(kStart + 10s + 250ms), "2024-03-11T13:00:10.250Z");
}

// Simulates 288 intervals of 300 seconds, one whole day, so each tag's seconds must add up to
// 86,400 however often the state changes.
TEST(CollectorSimTest, TimeAddsUpAndCountersGrowOnlyWhileActive) {
  collectorsim::Machine machine("S00001", true, 42);
  std::map<std::string, std::int64_t> secondsPerTag;
  std::set<std::string> statesSeen;
  std::int64_t lastPulses = 0;
  for (int i = 1; i <= 288; ++i) {
    const auto summary = machine.next(kStart + i * 5min, 300s);
    // The state before the change is the one that counts here: pulses may grow only if the machine
    // was ACTIVE until this summary.
    const std::string stateBefore = summary.lines[0].previous;
    statesSeen.insert(summary.lines[0].value);
    for (const auto& line : summary.lines) secondsPerTag[line.tag] += line.seconds;
    // Index 3 is the first line after the three state tags, and exists only because this machine
    // was created with counters. Its value is a running total, so it is compared with the previous
    // reading.
    const std::int64_t pulses = std::stoll(summary.lines[3].value);
    EXPECT_GE(pulses, lastPulses);
    if (stateBefore != "ACTIVE") {
      EXPECT_EQ(pulses, lastPulses) << "pulses while " << stateBefore;
    }
    lastPulses = pulses;
  }
  for (const auto& [tag, seconds] : secondsPerTag) EXPECT_EQ(seconds, 288 * 300) << tag;
  EXPECT_EQ(statesSeen.size(), 3u) << "a day shows every state";
  EXPECT_GT(lastPulses, 0);
}

TEST(CollectorSimTest, GeneratedSerialsLeaveEveryThirdMachineWithoutCounters) {
  // The number runs on across both prefixes: S00004 follows X00003, and no S00003 exists.
  EXPECT_EQ(collectorsim::generatedSerials(4),
            (std::vector<std::string>{"S00001", "S00002", "X00003", "S00004"}));
}

struct BadOptions {
  const char* name;
  std::vector<std::string> args;
  // A fragment that the exception's text must contain, not the whole message.
  const char* message;
};

class BadOptionsTest : public ::testing::TestWithParam<BadOptions> {};

TEST_P(BadOptionsTest, AreRefusedWithAMessage) {
  const BadOptions& c = GetParam();
  try {
    collectorsim::parseOptions(c.args);
    // Reached only when the options were accepted. An exception of another type is not caught
    // below and fails the test as well.
    FAIL() << "accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BadOptionsTest,
    ::testing::Values(
        BadOptions{"port_out_of_range", {"--port", "70000"}, "--port wants a whole number"},
        BadOptions{"not_a_number", {"--machines", "ten"}, "not \"ten\""},
        BadOptions{"value_missing", {"--interval"}, "--interval wants a value"},
        BadOptions{"unknown_option", {"--fast"}, "unknown option \"--fast\""},
        BadOptions{"verify_without_database", {"--verify"}, "--verify needs --db"}),
    testsupport::caseName);

TEST(CollectorSimTest, ThePasswordIsNeverTakenFromTheCommandLine) {
  EXPECT_THROW(collectorsim::parseConninfo("host=h password=secret"), std::invalid_argument);
  ::setenv("PGPASSWORD", "from-env", 1);
  // The variable is set only around this call, so the password must be read during parsing and
  // later tests do not inherit it.
  const db::ConnectionParams p = collectorsim::parseConninfo("host=h port=5433 dbname=d user=u");
  ::unsetenv("PGPASSWORD");
  EXPECT_EQ(p.host, "h");
  EXPECT_EQ(p.port, 5433);
  EXPECT_EQ(p.database, "d");
  EXPECT_EQ(p.user, "u");
  EXPECT_EQ(p.password, "from-env");
}

TEST(CollectorSimTest, SerialsGivenSetTheMachineCount) {
  // The two serials given win over the 9 asked for, although --machines comes first.
  const auto o = collectorsim::parseOptions({"--machines", "9", "--serials", "A1,B2"});
  EXPECT_EQ(o.machines, 2);
  EXPECT_EQ(o.serials, (std::vector<std::string>{"A1", "B2"}));
  EXPECT_TRUE(o.unregistered.empty());
  const auto some =
      collectorsim::parseOptions({"--serials", "A1,B2,C3", "--unregistered", "B2,C3"});
  EXPECT_EQ(some.unregistered, (std::vector<std::string>{"B2", "C3"}));
}

}  // namespace
