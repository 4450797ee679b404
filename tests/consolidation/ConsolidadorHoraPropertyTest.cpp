// A property of the hour consolidation over generated data: for random
// summary sequences of several machines and tags, every stored hour of every
// tag with a known value sums to exactly 3600 seconds, and each value's
// seconds equal the time the tag really spent in it, computed here from the
// generated change times.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "consolidation/uConsolidador.Hora.h"
#include "platform/Event.h"
#include "support/ResumoFixtures.h"
#include "support/TestServers.h"
#include "util/DateTime.h"

using namespace consolidation;

namespace {

using namespace std::chrono;
using util::DateTime;

const std::vector<std::string> kFlaggedTags{"1", "2", "3", "4"};
const std::string kUnflaggedTag = "5";
const std::vector<std::string> kValues{"ACTIVE", "STOPPED", "READY", "ALARM"};

DateTime base() { return util::makeDateTime(2024, 3, 11, 0, 0); }
std::string sqlTime(DateTime t) { return util::formatDateTime("yyyy-mm-dd hh:nn:ss", t); }

// What really happened to one tag: its value from each instant on.
struct Segment {
  DateTime from;
  std::string value;
};
using History = std::vector<Segment>;

// (serial, hour start "hh", tag id) -> value -> seconds
using Seconds =
    std::map<std::tuple<std::string, std::string, std::string>, std::map<std::string, long>>;

class Generator {
 public:
  explicit Generator(unsigned seed) : rng_(seed) {}

  // Summaries of one machine from `first` until `end`, every tag in every
  // summary; returns the SQL and fills the tags' histories.
  std::string machine(const std::string& serial, DateTime first, DateTime end,
                      std::map<std::string, History>& histories) {
    std::map<std::string, std::string> current;
    std::map<std::string, DateTime> since;
    std::vector<std::string> tags = kFlaggedTags;
    tags.push_back(kUnflaggedTag);

    std::vector<fixtures::Detalhe> lines;
    for (const auto& tag : tags) {
      current[tag] = pick();
      since[tag] = first - seconds(between(0, 5000));  // held since before we know it
      histories[tag].push_back(Segment{first, current[tag]});
      lines.push_back(fixtures::igual(tag, current[tag]));
    }
    std::string sql = fixtures::sqlResumo(serial, sqlTime(first), lines);

    for (DateTime t = next(first); t < end; t = next(t)) {
      lines.clear();
      for (const auto& tag : tags) {
        if (between(0, 99) < 30) {
          std::string value = pick();
          while (value == current[tag]) value = pick();
          const auto held = duration_cast<seconds>(t - since[tag]).count();
          lines.push_back(fixtures::mudou(tag, current[tag], value, static_cast<int>(held)));
          current[tag] = value;
          since[tag] = t;
          histories[tag].push_back(Segment{t, value});
        } else {
          lines.push_back(fixtures::igual(tag, current[tag]));
        }
      }
      sql += fixtures::sqlResumo(serial, sqlTime(t), lines);
    }
    return sql;
  }

 private:
  int between(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  std::string pick() { return kValues[static_cast<size_t>(between(0, 3))]; }

  // Mostly a few minutes apart; now and then exactly on the next full hour,
  // now and then a gap of more than an hour.
  DateTime next(DateTime t) {
    const int roll = between(0, 99);
    if (roll < 8) return util::startOfHour(t) + hours(1);
    if (roll < 12) return t + seconds(between(3700, 7300));
    return t + seconds(between(30, 900));
  }

  std::mt19937 rng_;
};

// Seconds of each value of one tag within [start, start + 1 h).
std::map<std::string, long> truthFor(const History& history, DateTime start, DateTime stop) {
  std::map<std::string, long> seconds;
  const DateTime end = start + hours(1);
  for (size_t i = 0; i < history.size(); ++i) {
    const DateTime from = std::max(history[i].from, start);
    const DateTime to = std::min(i + 1 < history.size() ? history[i + 1].from : stop, end);
    if (to > from)
      seconds[history[i].value] += duration_cast<std::chrono::seconds>(to - from).count();
  }
  return seconds;
}

TEST(HourConsolidationProperty, every_tag_hour_covers_3600_seconds_as_the_tag_really_spent_them) {
  KOVA_REQUIRE_PG();
  testsupport::TestDatabase tdb;
  std::string sql;
  for (const auto& tag : kFlaggedTags) sql += fixtures::sqlTag(tag, "tag" + tag);
  sql += fixtures::sqlTag(kUnflaggedTag, "livre", false) + fixtures::sqlTag("97", "pulsos", false);

  const DateTime firstHour = base() + hours(6), lastHour = base() + hours(13);
  const DateTime generatedUntil = base() + hours(15);
  Generator gen(20240311);
  std::map<std::string, std::map<std::string, History>> histories;  // serial -> tag -> history
  const std::vector<std::string> serials{"S201", "M202", "X203"};
  for (const auto& serial : serials) {
    const DateTime first = firstHour - minutes(20) + seconds(serial.size() * 137 % 1100);
    sql += gen.machine(serial, first, generatedUntil, histories[serial]);
  }
  tdb.exec(sql);

  auto conn = fixtures::conectar(tdb);
  platform::Event stop(true);
  const DateTime clock = lastHour + minutes(90);
  for (const auto& serial : serials) {
    auto consolidador =
        TConsolidadorTemplate::Create<TConsolidadorHora>(conn, stop, [clock] { return clock; });
    consolidador->consolidar(serial, firstHour, lastHour + minutes(59));
  }

  Seconds expected;
  for (const auto& serial : serials)
    for (DateTime h = firstHour; h <= lastHour; h += hours(1))
      for (const auto& tag : kFlaggedTags) {
        auto truth = truthFor(histories[serial][tag], h, generatedUntil);
        expected[{serial, util::formatDateTime("hh", h), tag}] = truth;
        long total = 0;
        for (const auto& [value, s] : truth) total += s;
        ASSERT_EQ(total, 3600) << "generated history must cover the hour";
      }

  const auto res = conn.exec(
      "select h.sensorid, to_char(h.data, 'HH24') as hh, t.tagmtconnectid, v.valor, v.tempo "
      "from consolidadohora h join consolidadohoratag t on t.consolidadohoraid = h.id "
      "join consolidadohoravalor v on v.consolidadohoratagid = t.id "
      "where t.tagmtconnectid not in ('97', '98')");
  Seconds actual;
  std::map<std::tuple<std::string, std::string, std::string>, long> totals;
  for (int r = 0; r < res.rowCount(); ++r) {
    const auto key = std::make_tuple(res.getString(r, "sensorid"), res.getString(r, "hh"),
                                     res.getString(r, "tagmtconnectid"));
    const long tempo = static_cast<long>(res.getInt64(r, "tempo"));
    ASSERT_GE(tempo, 0);
    auto& values = actual[key];
    ASSERT_EQ(values.count(res.getString(r, "valor")), 0u) << "one value row per value";
    if (tempo > 0) values[res.getString(r, "valor")] = tempo;
    totals[key] += tempo;
  }

  for (const auto& [key, total] : totals)
    EXPECT_EQ(total, 3600) << std::get<0>(key) << " hour " << std::get<1>(key) << " tag "
                           << std::get<2>(key);
  EXPECT_EQ(actual.size(), serials.size() * 8 * kFlaggedTags.size());
  for (const auto& [key, values] : expected)
    EXPECT_EQ(actual[key], values)
        << std::get<0>(key) << " hour " << std::get<1>(key) << " tag " << std::get<2>(key);

  EXPECT_EQ(tdb.scalar("select count(*) from consolidadohora"), "24");
  EXPECT_EQ(tdb.scalar("select count(*) from consolidadohoratag group by consolidadohoraid, "
                       "tagmtconnectid order by 1 desc limit 1"),
            "1")
      << "one tag row per tag and hour";
  EXPECT_EQ(tdb.scalar("select count(*) from consolidadohoratag where tagmtconnectid = '97'"), "16")
      << "counter rows for the S and M machines only";
}

}  // namespace
