// A property of the hour consolidation over generated data: for random
// summary sequences of several machines and tags, every stored hour of every
// tag with a known value sums to exactly the hour's real length (3600
// seconds, 7200 for the hour the clocks repeat), and each value's seconds
// equal the time the tag really spent in it, computed here from the
// generated change times; in a zone that changes its clocks too.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "consolidation/uConsolidador.Hora.h"
#include "platform/Event.h"
#include "support/ResumoFixtures.h"
#include "support/ScopedTimeZone.h"
#include "support/TestServers.h"
#include "util/DateTime.h"
#include "util/RowId.h"

using namespace consolidation;

namespace {

using namespace std::chrono;
using util::DateTime;
using util::UtcTime;

const std::vector<std::string> kFlaggedTags{"1", "2", "3", "4"};
const std::string kUnflaggedTag = "5";
const std::vector<std::string> kValues{"ACTIVE", "STOPPED", "READY", "ALARM"};

std::string sqlTime(UtcTime t) {
  return util::formatDateTime("yyyy-mm-dd hh:nn:ss", util::utcToLocal(t));
}

// What really happened to one tag: its value from each instant on.
struct Segment {
  UtcTime from;
  std::string value;
};
using History = std::vector<Segment>;

// An hour's key: its local start, "yyyy-mm-dd hh".
std::string hourKey(DateTime h) { return util::formatDateTime("yyyy-mm-dd hh", h); }

// (serial, hour key, tag id) -> value -> seconds
using Seconds =
    std::map<std::tuple<std::string, std::string, std::string>, std::map<std::string, long>>;

class Generator {
 public:
  explicit Generator(unsigned seed) : rng_(seed) {}

  // Summaries of one machine from `first` until `end`, every tag in every
  // summary; returns the SQL and fills the tags' histories.
  std::string machine(const std::string& serial, UtcTime first, UtcTime end,
                      std::map<std::string, History>& histories) {
    std::map<std::string, std::string> current;
    std::map<std::string, UtcTime> since;
    std::vector<std::string> tags = kFlaggedTags;
    tags.push_back(kUnflaggedTag);

    std::vector<fixtures::Detalhe> lines;
    for (const auto& tag : tags) {
      current[tag] = pick();
      since[tag] = first - seconds(between(0, 5000));  // held since before we know it
      histories[tag].push_back(Segment{first, current[tag]});
      lines.push_back(fixtures::igual(tag, current[tag]));
    }
    std::string sql = fixtures::sqlResumo(serial, sqlTime(first), lines, rowId(first));

    for (UtcTime t = next(first); t < end; t = next(t)) {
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
      sql += fixtures::sqlResumo(serial, sqlTime(t), lines, rowId(t));
    }
    return sql;
  }

 private:
  int between(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  std::string pick() { return kValues[static_cast<size_t>(between(0, 3))]; }

  // Identifiers as the server makes them when it stores the summary.
  static std::string rowId(UtcTime t) { return util::NewRowIdAt(util::rowIdClock(t)); }

  // Mostly a few minutes apart; now and then exactly on the next full local
  // hour, now and then a gap of more than an hour.
  UtcTime next(UtcTime t) {
    const int roll = between(0, 99);
    if (roll < 8)
      return util::firstInstantOf(util::nextLocalHour(util::startOfHour(util::utcToLocal(t))));
    if (roll < 12) return t + seconds(between(3700, 7300));
    return t + seconds(between(30, 900));
  }

  std::mt19937 rng_;
};

// The real instants of the local hour starting at `hour`.
struct Hour {
  UtcTime start, end;
};
Hour realHour(DateTime hour) {
  return {util::firstInstantOf(hour), util::firstInstantOf(util::endOfLocalHour(hour))};
}

// Seconds of each value of one tag within the local hour.
std::map<std::string, long> truthFor(const History& history, Hour hour, UtcTime stop) {
  std::map<std::string, long> seconds;
  for (size_t i = 0; i < history.size(); ++i) {
    const UtcTime from = std::max(history[i].from, hour.start);
    const UtcTime to = std::min(i + 1 < history.size() ? history[i + 1].from : stop, hour.end);
    if (to > from)
      seconds[history[i].value] += duration_cast<std::chrono::seconds>(to - from).count();
  }
  return seconds;
}

struct Case {
  const char* zone;  // none: the process's
  DateTime firstHour;
  int hours;  // local hours from firstHour on
};
void PrintTo(const Case& c, std::ostream* os) {
  *os << (c.zone ? c.zone : "process zone") << " " << util::toSqlText(c.firstHour);
}

class HourConsolidationProperty : public ::testing::TestWithParam<Case> {};

TEST_P(HourConsolidationProperty, every_tag_hour_covers_its_real_seconds_as_the_tag_spent_them) {
  KOVA_REQUIRE_PG();
  const Case& c = GetParam();
  std::optional<testsupport::ScopedTimeZone> zone;
  if (c.zone) zone.emplace(c.zone);
  std::vector<DateTime> localHours{c.firstHour};
  while (static_cast<int>(localHours.size()) < c.hours)
    localHours.push_back(util::nextLocalHour(localHours.back()));
  const DateTime firstHour = localHours.front(), lastHour = localHours.back();
  testsupport::TestDatabase tdb;
  std::string sql;
  for (const auto& tag : kFlaggedTags) sql += fixtures::sqlTag(tag, "tag" + tag);
  sql += fixtures::sqlTag(kUnflaggedTag, "livre", false) + fixtures::sqlTag("97", "pulsos", false);

  const UtcTime generatedUntil = realHour(lastHour).start + hours(2);
  Generator gen(20240311);
  std::map<std::string, std::map<std::string, History>> histories;  // serial -> tag -> history
  const std::vector<std::string> serials{"S201", "M202", "X203"};
  for (const auto& serial : serials) {
    const UtcTime first =
        realHour(firstHour).start - minutes(20) + seconds(serial.size() * 137 % 1100);
    sql += gen.machine(serial, first, generatedUntil, histories[serial]);
  }
  tdb.exec(sql);

  auto conn = fixtures::conectar(tdb);
  platform::Event stop(true);
  const DateTime clock = util::utcToLocal(realHour(lastHour).end + minutes(30));
  for (const auto& serial : serials) {
    auto consolidador =
        TConsolidadorTemplate::Create<TConsolidadorHora>(conn, stop, [clock] { return clock; });
    consolidador->consolidar(serial, firstHour, lastHour + minutes(59));
  }

  Seconds expected;
  std::map<std::string, long> lengths;  // hour key -> the hour's real seconds
  for (const DateTime h : localHours) {
    const Hour real = realHour(h);
    lengths[hourKey(h)] = duration_cast<seconds>(real.end - real.start).count();
    for (const auto& serial : serials)
      for (const auto& tag : kFlaggedTags) {
        auto truth = truthFor(histories[serial][tag], real, generatedUntil);
        expected[{serial, hourKey(h), tag}] = truth;
        long total = 0;
        for (const auto& [value, s] : truth) total += s;
        ASSERT_EQ(total, lengths[hourKey(h)]) << "generated history must cover the hour";
      }
  }

  const auto res = conn.exec(
      "select h.sensorid, to_char(h.data, 'YYYY-MM-DD HH24') as hh, t.tagmtconnectid, v.valor, "
      "v.tempo "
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
    EXPECT_EQ(total, lengths.at(std::get<1>(key)))
        << std::get<0>(key) << " hour " << std::get<1>(key) << " tag " << std::get<2>(key);
  const std::size_t n = localHours.size();
  EXPECT_EQ(actual.size(), serials.size() * n * kFlaggedTags.size());
  for (const auto& [key, values] : expected)
    EXPECT_EQ(actual[key], values)
        << std::get<0>(key) << " hour " << std::get<1>(key) << " tag " << std::get<2>(key);

  EXPECT_EQ(tdb.scalar("select count(*) from consolidadohora"), std::to_string(3 * n));
  EXPECT_EQ(tdb.scalar("select count(*) from consolidadohoratag group by consolidadohoraid, "
                       "tagmtconnectid order by 1 desc limit 1"),
            "1")
      << "one tag row per tag and hour";
  EXPECT_EQ(tdb.scalar("select count(*) from consolidadohoratag where tagmtconnectid = '97'"),
            std::to_string(2 * n))
      << "counter rows for the S and M machines only";
}

INSTANTIATE_TEST_SUITE_P(Zones, HourConsolidationProperty,
                         ::testing::Values(
                             // An ordinary day: eight hours from 06:00.
                             Case{nullptr, util::makeDateTime(2024, 3, 11, 6), 8},
                             // Across the hour the clocks skip and the one they repeat.
                             Case{"Europe/Lisbon", util::makeDateTime(2024, 3, 30, 22), 8},
                             Case{"Europe/Lisbon", util::makeDateTime(2024, 10, 26, 22), 8},
                             // A machine silent through the first pass of the repeated hour
                             // (M202 here), its first summary of that hour in the second.
                             Case{"Europe/Lisbon", util::makeDateTime(2024, 10, 26, 0), 150},
                             // Runs of hours longer than the writer reads at once, across a
                             // new week, month and year.
                             Case{nullptr, util::makeDateTime(2023, 12, 30, 20), 60},
                             // Across the end of a month with the hour the clocks skip.
                             Case{"Europe/Lisbon", util::makeDateTime(2024, 3, 30, 0), 60},
                             // Across the end of October, after the clocks went back.
                             Case{"Europe/Lisbon", util::makeDateTime(2024, 10, 30, 0), 60}));

}  // namespace
