/*
 * Checks row identifiers of fifteen characters: a time part in base 34, then characters that are
 * random for the first identifier of a millisecond and counted up for the next ones. NewRowIdAt is
 * tested with chosen times, NewRowId with the running clock, and rowIdTime as the way back from an
 * identifier to its time. Text order has to follow time order, which is why many tests compare
 * only the time part, and why the last one follows rowIdClock through changes of the clocks.
 */
#include "util/RowId.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/ScopedTimeZone.h"

using namespace std::chrono;
using util::makeDateTime;

namespace {

// Holds from February 2017 to June 2178: nine base 34 digits cover 34^8 to 34^9 - 1 billionths of
// a day, that is about 1786 to 60717 days after 1 April 2012. Earlier dates give a shorter time
// part and later ones a longer, so tests that cut at this length must use dates in between.
constexpr size_t kTimePart = 9;

bool onlyAlphabet(const std::string& id) {
  return std::all_of(id.begin(), id.end(),
                     [](char c) { return util::kRowIdAlphabet.find(c) != std::string_view::npos; });
}

TEST(RowId, noon_on_1_january_2026_gives_a_nine_character_time_part_and_fifteen_in_all) {
  const std::string id = util::NewRowIdAt(makeDateTime(2026, 1, 1, 12));
  ASSERT_EQ(id.size(), 15u);
  // (46023.5 - 41000) days in billionths of a day, in base 34.
  EXPECT_EQ(id.substr(0, kTimePart), "2RLTHCNA0");
  EXPECT_TRUE(onlyAlphabet(id));
}

struct LengthCase {
  util::DateTime at;
  std::string timePart;
};

// The total stays at fifteen whatever the time part takes: one digit leaves fourteen characters to
// fill, ten digits leave five. A date before the epoch counts as zero, like the epoch itself.
TEST(RowId, time_part_grows_with_the_date_and_random_characters_fill_up_to_fifteen) {
  const std::vector<LengthCase> cases = {
      {makeDateTime(2012, 4, 1), "0"},
      {makeDateTime(2000, 1, 1), "0"},  // before the epoch
      {makeDateTime(2016, 1, 1), "Q2SN9592"},
      {makeDateTime(2024, 3, 11, 12), "2F1ZD9ZBE"},
      {makeDateTime(2200, 1, 1), "14DKOV2G1U"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.timePart);
    const std::string id = util::NewRowIdAt(c.at);
    EXPECT_EQ(id.size(), 15u);
    EXPECT_EQ(id.substr(0, c.timePart.size()), c.timePart);
    EXPECT_TRUE(onlyAlphabet(id));
  }
}

// With the time part equal, the difference must come from the last six characters.
TEST(RowId, identifiers_of_the_same_millisecond_share_the_time_part_and_differ) {
  const util::DateTime at = makeDateTime(2025, 6, 30, 14, 15, 16, 17);
  const std::string a = util::NewRowIdAt(at);
  const std::string b = util::NewRowIdAt(at);
  EXPECT_EQ(a.substr(0, kTimePart), b.substr(0, kTimePart));
  EXPECT_NE(a, b);
}

// Six random characters alone would repeat within a few hundred thousand
// identifiers of one millisecond (a repeated detail row identifier drops its
// summary); counted up from the first, they never do, and keep their order.
TEST(RowId, identifiers_of_one_millisecond_never_repeat_and_sort_in_the_order_made) {
  const util::DateTime at = makeDateTime(2026, 12, 17, 22, 30, 0, 250);
  // Six characters give 34^6, about 1.5 billion values. 300000 independent draws would be expected
  // to hold some 29 equal pairs, so this many identifiers would show a return to plain drawing.
  constexpr int kMade = 300000;
  std::vector<std::string> made;
  made.reserve(kMade);
  for (int i = 0; i < kMade; ++i) made.push_back(util::NewRowIdAt(at));
  EXPECT_TRUE(std::is_sorted(made.begin(), made.end()));
  EXPECT_EQ(std::set<std::string>(made.begin(), made.end()).size(), made.size());
  for (const auto& id : {made.front(), made.back()}) {
    EXPECT_EQ(id.size(), 15u);
    EXPECT_TRUE(onlyAlphabet(id)) << id;
    // Holds for the last identifier too, so counting up has not carried over into the time part.
    EXPECT_EQ(util::rowIdTime(id), at);
  }
}

// One millisecond is about 11.6 billionths of a day, so neighbouring milliseconds always differ in
// the time part. The second start crosses midnight and the end of a year within its 50 steps.
TEST(RowId, identifiers_of_increasing_milliseconds_sort_in_increasing_order) {
  for (const util::DateTime start :
       {makeDateTime(2017, 3, 1), makeDateTime(2024, 12, 31, 23, 59, 59, 990),
        makeDateTime(2099, 7, 15, 8, 30)}) {
    std::string previous = util::NewRowIdAt(start).substr(0, kTimePart);
    for (int ms = 1; ms <= 50; ++ms) {
      const std::string current = util::NewRowIdAt(start + milliseconds{ms}).substr(0, kTimePart);
      ASSERT_LT(previous, current) << "at +" << ms << " ms";
      previous = current;
    }
  }
}

// One unit of the time part is 86.4 microseconds, fine enough to round back to the exact
// millisecond. The last date lies close to the end of the nine-digit range.
TEST(RowId, the_time_an_identifier_was_made_for_is_read_back_to_the_millisecond) {
  for (const util::DateTime at :
       {makeDateTime(2017, 3, 1), makeDateTime(2024, 10, 27, 1, 59, 59, 999),
        makeDateTime(2026, 12, 17, 16, 45, 30, 500), makeDateTime(2177, 12, 31, 23, 59, 59)}) {
    const auto read = util::rowIdTime(util::NewRowIdAt(at));
    ASSERT_TRUE(read) << util::toSqlText(at);
    EXPECT_EQ(*read, at);
  }
}

// The samples fail in different ways: wrong length, small letters, a W, hyphens. "0123456789ABCDE"
// has the right length, but its leading zero cannot open a nine-digit time part.
TEST(RowId, identifiers_not_made_here_have_no_time) {
  for (const std::string id : {"", "12345678", "0123456789ABCDE", "abcdefghijklmno",
                               "4WABCDEFGHIJKLM", "7C6F9E1A-1B2C-4D5E"})
    EXPECT_FALSE(util::rowIdTime(id)) << id;
}

TEST(RowId, identifiers_made_now_follow_the_local_clock) {
  // A zone without clock changes keeps the three readings in order, so that the middle one must
  // lie between the others.
  testsupport::ScopedTimeZone tz("UTC0");
  const std::string before = util::NewRowIdAt(util::now()).substr(0, kTimePart);
  const std::string id = util::NewRowId();
  const std::string after = util::NewRowIdAt(util::now()).substr(0, kTimePart);
  ASSERT_EQ(id.size(), 15u);
  EXPECT_LE(before, id.substr(0, kTimePart));
  EXPECT_LE(id.substr(0, kTimePart), after);
}

TEST(RowId, identifiers_made_by_four_threads_at_once_are_all_distinct) {
  constexpr int kThreads = 4;
  constexpr int kEach = 5000;
  // Sized before the threads start, so the outer vector never moves while each thread appends to
  // its own list. The checks wait until all are joined.
  std::vector<std::vector<std::string>> made(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&made, t] {
      for (int i = 0; i < kEach; ++i) made[t].push_back(util::NewRowId());
    });
  for (auto& thread : threads) thread.join();
  std::set<std::string> all;
  for (const auto& list : made)
    for (const auto& id : list) {
      EXPECT_EQ(id.size(), 15u);
      EXPECT_TRUE(onlyAlphabet(id)) << id;
      all.insert(id);
    }
  EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kEach));
}

TEST(RowId, random_characters_use_the_whole_alphabet_evenly) {
  const util::DateTime at = makeDateTime(2025, 1, 1);
  std::map<char, int> counts;
  constexpr int kIds = 20000;
  for (int i = 0; i < kIds; ++i) {
    // Each the first of its millisecond: its random characters are drawn.
    const std::string id = util::NewRowIdAt(at + milliseconds{i});
    for (size_t k = kTimePart; k < id.size(); ++k) ++counts[id[k]];
  }
  ASSERT_EQ(counts.size(), util::kRowIdAlphabet.size());
  // With 34 characters this is about 3529 occurrences each. The 20% margin is some twelve standard
  // deviations, so chance alone will practically never fail the test.
  const double expected = kIds * 6.0 / util::kRowIdAlphabet.size();
  for (const auto& [c, n] : counts) {
    EXPECT_NEAR(n, expected, expected * 0.2) << c;
  }
  EXPECT_EQ(counts.count('W'), 0u);
  EXPECT_EQ(counts.count('Y'), 0u);
}

}  // namespace

// When the clocks go back, local time repeats an hour, and identifiers made from it would sort
// before older ones. In Lisbon on 27 October 2024 local time falls from 02:00 to 01:00 at 01:00
// UTC; rowIdClock must keep rising and agree with local time again at 03:00, so it gains one hour
// in two. When clocks go forward there is only a gap, and no deviation is allowed.
TEST(RowId, identifiers_keep_growing_when_the_clocks_go_back_and_follow_the_local_clock_elsewhere) {
  struct Caso {
    const char* zona;
    util::UtcTime mudanca;        // a change of the clocks (or any instant in UTC)
    std::chrono::minutes desvio;  // how long after it the clock differs from local time
  };
  const auto utc = [](year_month_day d, int hh) { return util::UtcTime{sys_days{d} + hours{hh}}; };
  const Caso casos[] = {
      {"Europe/Lisbon", utc(2024y / October / 27, 1), minutes{120}},
      {"America/Sao_Paulo", utc(2019y / February / 17, 2), minutes{120}},
      {"Australia/Sydney", utc(2024y / April / 6, 16), minutes{120}},
      {"Europe/Lisbon", utc(2024y / March / 31, 1), minutes{0}},
      {"America/Sao_Paulo", utc(2018y / November / 4, 3), minutes{0}},
      {"Australia/Sydney", utc(2024y / October / 5, 16), minutes{0}},
      {"UTC0", utc(2024y / October / 27, 1), minutes{0}},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(std::string(c.zona) + " " + util::toIso8601Utc(c.mudanca));
    testsupport::ScopedTimeZone tz(c.zona);
    std::optional<util::DateTime> anterior;
    std::string idAnterior;
    for (auto t = c.mudanca - hours{3}; t <= c.mudanca + hours{5}; t += seconds{30}) {
      const util::DateTime relogio = util::rowIdClock(t);
      // With a zero desvio this is true at every step, so the clock must equal local time
      // throughout.
      if (t < c.mudanca || t >= c.mudanca + c.desvio) {
        ASSERT_EQ(relogio, util::utcToLocal(t)) << util::toIso8601Utc(t);
      }
      if (anterior) {
        ASSERT_LT(*anterior, relogio) << util::toIso8601Utc(t);
      }
      const std::string id = util::NewRowIdAt(relogio).substr(0, kTimePart);
      // The first comparison is against an empty string, which sorts before any identifier.
      ASSERT_LT(idAnterior, id) << util::toIso8601Utc(t);
      anterior = relogio;
      idAnterior = id;
    }
  }
}
