/*
 * Checks the queries of TPgConsolidatedDao against a real PostgreSQL database: a test inserts
 * period rows with addValue, builds a dao from the same database's settings and compares the
 * returned lists with figures worked out by hand. The list tests share a database that the fixture
 * fills with machines, tags and API keys, while the activity and pulse tests create their own
 * inside the test body. Time is controlled in two ways: a fixed clock is handed to the dao where a
 * case needs a certain minute, and withinOneHour repeats a run whose rows are placed relative to
 * the database's current hour. The time zone is set before a database is created.
 */
#include <gtest/gtest.h>

#include <array>
#include <limits>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "WebapiTestData.h"
#include "support/CaseName.h"
#include "support/ScopedTimeZone.h"
#include "support/TestServers.h"
#include "webapi/webapi.dao.pgConsolidatedDao.h"

namespace webapi {
namespace {

using namespace std::chrono;
using util::DateTime;
using util::makeDateTime;
using webapitest::Family;
using webapitest::SeededDatabase;

constexpr const char* kTimeZone = "America/Sao_Paulo";  // -03:00 all year

TMachineInfo machine(std::string serial, std::string name) {
  TMachineInfo m;
  m.Serial = std::move(serial);
  m.Name = std::move(name);
  return m;
}

// The instant is captured by value, so the dao may call the function at any later point of the
// test and gets the same time on each call.
TNowFunc fixedClock(DateTime t) {
  return [t] { return t; };
}

// Runs body on a fresh database until the database's clock stayed within one
// hour across it, so that figures relative to "now" cannot straddle an hour
// (or day) boundary. At most one boundary falls into a run, so this ends.
template <class Body>
auto withinOneHour(Body&& body) {
  for (;;) {
    // Created inside the loop so that a repeated run starts without the rows of the run before it.
    // It is destroyed on return, so body must return a result that does not refer to the database.
    SeededDatabase data;
    // The hour is read before the day on purpose. If midnight passes between the two reads, the
    // hour has changed as well, and the comparison after body rejects the run.
    const DateTime hour = data.hourStart();
    const DateTime today = data.today();
    auto result = body(data, hour, today);
    // A run that starts at 10:59:59 and ends at 11:00:01 reads 10:00 first and 11:00 here, so its
    // result is dropped and body runs again. Checks on the result therefore belong after
    // withinOneHour returns, not inside body, where they would also judge a dropped run.
    if (data.hourStart() == hour) return result;
  }
}

// --- consolidated lists ------------------------------------------------------

class ConsolidatedLists : public ::testing::Test {
 protected:
  void SetUp() override {
    KOVA_REQUIRE_PG();
    data_.emplace();
    auto& d = *data_;
    d.addTag("9", "Programa");
    d.addTag("10", "Ferramenta");
    d.addTag("97", "Contador");
    d.addUser("u1", "user1key", -3.0);
    d.addIntegration("i1", "u1", "api1key");
    d.addUser("u2", "user2key", -3.0);
    d.addIntegration("i2", "u2", "api2key");
    // The third serial holds a single quote and a pair of dollar signs, the delimiters of
    // PostgreSQL's two kinds of string literal, so a query that pastes serials into its text would
    // break on it.
    for (const auto& [equipment, serial, name] :
         {std::tuple{"e1", "S1", "Torno 1"}, std::tuple{"e2", "S2", "Torno 2"},
          std::tuple{"e3", "S'1$$", "Torno aspas"}, std::tuple{"e4", "S9", "Alheia"}}) {
      d.addMachine(serial);
      d.addEquipment(equipment, serial, name);
    }
    d.link("i1", "e1");
    d.link("i1", "e2");
    d.link("i1", "e3");
    d.link("i2", "e4");  // another user's machine
  }

  // The default period runs from 11 March 15:00 to 12 March 08:00. It crosses midnight and starts
  // and ends inside a day, so the daily list has to widen it to whole days while the hourly list
  // must not. UserKey stays user1key whatever apiKey is passed, which lets a case pair one user
  // with another user's API key. Empty filter lists mean no restriction.
  TRequestInfo request(const std::vector<std::string>& filterSerials = {},
                       const std::vector<std::string>& filterTags = {},
                       std::string apiKey = "api1key") {
    TRequestInfoState s;
    s.Version = 1;
    s.UserKey = "user1key";
    s.ApiKey = std::move(apiKey);
    s.Query = "consolidated";
    s.IsValid = true;
    s.FilterSerials = filterSerials;
    s.FilterTagMTConnect = filterTags;
    s.StartTime = makeDateTime(2024, 3, 11, 15);
    s.EndTime = makeDateTime(2024, 3, 12, 8);
    return TRequestInfo(s);
  }

  // The elapsed time of each row is its day number, so a test can tell from the value which row it
  // got. Days 10 and 13 lie just outside the default period of request().
  void addDays(const std::string& serial) {
    for (int day : {10, 11, 12, 13})
      data_->addValue(Family::Day, serial, makeDateTime(2024, 3, day), "97", "Contador", day);
  }

  // Turns each record into text such as "S1@11/03 00:00#97". The order of the list is kept, so
  // comparing keys checks the sorting as well as the selection. Minutes are written nn in the
  // format because mm is the month.
  static std::vector<std::string> keysOf(const TConsolidatedList& list) {
    std::vector<std::string> keys;
    for (const auto& c : list)
      keys.push_back(c.Serial + "@" + util::formatDateTime("dd/mm hh:nn", c.Timestamp) + "#" +
                     c.TagMTConnectId);
    return keys;
  }

  // Declared before data_ so that the zone is already set when the database is created and is
  // still set when it is destroyed.
  testsupport::ScopedTimeZone zone_{kTimeZone};
  // Optional so that SetUp creates the database only after KOVA_REQUIRE_PG, not when the fixture
  // is constructed.
  std::optional<SeededDatabase> data_;
};

TEST_F(ConsolidatedLists, daily_list_covers_the_days_of_start_and_end_time) {
  addDays("S1");
  TPgConsolidatedDao dao(data_->settings());
  const TConsolidatedList list = dao.GetDailyConsolidated(request());
  // The row of 11 March is stamped 00:00, before the start time of 15:00, and still belongs to the
  // list because the day of the start counts in full. The assertion stops the test on a wrong
  // list, so front() below is not called on an empty one.
  ASSERT_EQ(keysOf(list), (std::vector<std::string>{"S1@11/03 00:00#97", "S1@12/03 00:00#97"}));
  const TConsolidated& first = list.front();
  EXPECT_EQ(first.MachineName, "Torno 1");
  EXPECT_EQ(first.TagMTConnect, "Contador");
  EXPECT_EQ(first.Value, "Contador");
  EXPECT_EQ(first.ElapsedTime, 11u);
}

TEST_F(ConsolidatedLists, hourly_list_keeps_the_exact_period) {
  for (int hour : {14, 15, 23})
    data_->addValue(Family::Hour, "S1", makeDateTime(2024, 3, 11, hour), "97", "Contador", hour);
  data_->addValue(Family::Hour, "S1", makeDateTime(2024, 3, 12, 8), "97", "Contador", 8);
  data_->addValue(Family::Hour, "S1", makeDateTime(2024, 3, 12, 9), "97", "Contador", 9);
  TPgConsolidatedDao dao(data_->settings());
  // Both ends are inclusive: the rows stamped exactly 15:00 and 08:00 are kept, while 14:00 and
  // 09:00, one hour outside on either side, are left out.
  EXPECT_EQ(
      keysOf(dao.GetHourlyConsolidated(request())),
      (std::vector<std::string>{"S1@11/03 15:00#97", "S1@11/03 23:00#97", "S1@12/03 08:00#97"}));
}

TEST_F(ConsolidatedLists, weekly_and_monthly_lists_start_at_the_period_of_start_time) {
  // 2024-03-11 is a Monday; the week before starts on 4 March.
  data_->addValue(Family::Week, "S1", makeDateTime(2024, 3, 4), "97", "Contador", 1);
  data_->addValue(Family::Week, "S1", makeDateTime(2024, 3, 11), "97", "Contador", 2);
  data_->addValue(Family::Week, "S1", makeDateTime(2024, 3, 18), "97", "Contador", 3);
  data_->addValue(Family::Month, "S1", makeDateTime(2024, 2, 1), "97", "Contador", 4);
  data_->addValue(Family::Month, "S1", makeDateTime(2024, 3, 1), "97", "Contador", 5);
  data_->addValue(Family::Month, "S1", makeDateTime(2024, 4, 1), "97", "Contador", 6);
  TPgConsolidatedDao dao(data_->settings());

  // Starts from the default request and changes only the period. The start falls on the last day
  // of its week, so it must be taken back six days to Monday 11 March to find the row, and the end
  // at 23:30 still excludes the week of 18 March.
  TRequestInfoState s = request().Clone();
  s.StartTime = makeDateTime(2024, 3, 17, 23);  // Sunday of the week of 11 March
  s.EndTime = makeDateTime(2024, 3, 17, 23, 30);
  EXPECT_EQ(keysOf(dao.GetWeeklyConsolidated(TRequestInfo(s))),
            (std::vector<std::string>{"S1@11/03 00:00#97"}));
  // The same check for months: 31 March is taken back to 1 March. The rows of February and April
  // must stay out.
  s.StartTime = makeDateTime(2024, 3, 31, 12);
  s.EndTime = makeDateTime(2024, 3, 31, 13);
  EXPECT_EQ(keysOf(dao.GetMonthlyConsolidated(TRequestInfo(s))),
            (std::vector<std::string>{"S1@01/03 00:00#97"}));
}

// Sorted as text the tags would come out as 10, 9, 97. They are inserted as 97, 10, 9, so neither
// text order nor insertion order gives the expected list.
TEST_F(ConsolidatedLists, tags_are_ordered_as_numbers) {
  for (const char* tag : {"97", "10", "9"})
    data_->addValue(Family::Day, "S1", makeDateTime(2024, 3, 11), tag, "v", 1);
  TPgConsolidatedDao dao(data_->settings());
  EXPECT_EQ(
      keysOf(dao.GetDailyConsolidated(request())),
      (std::vector<std::string>{"S1@11/03 00:00#9", "S1@11/03 00:00#10", "S1@11/03 00:00#97"}));
}

// One request and the keys it must return, written in the form and order that keysOf produces. An
// empty serials or tags list applies no filter.
struct FilterCase {
  const char* name;
  std::vector<std::string> serials;
  std::vector<std::string> tags;
  std::string apiKey;
  std::vector<std::string> expected;
};

class ConsolidatedFilters : public ConsolidatedLists,
                            public ::testing::WithParamInterface<FilterCase> {};

TEST_P(ConsolidatedFilters, select_only_what_the_keys_and_filters_allow) {
  const auto& c = GetParam();
  // Every machine gets the same two rows, including S9, which is linked only to the other user's
  // integration. Differences between the cases therefore come from the keys and filters alone:
  // without filters, six of the eight rows are expected.
  for (const char* serial : {"S1", "S2", "S'1$$", "S9"}) {
    data_->addValue(Family::Day, serial, makeDateTime(2024, 3, 11), "9", "v", 1);
    data_->addValue(Family::Day, serial, makeDateTime(2024, 3, 11), "97", "Contador", 2);
  }
  TPgConsolidatedDao dao(data_->settings());
  EXPECT_EQ(keysOf(dao.GetDailyConsolidated(request(c.serials, c.tags, c.apiKey))), c.expected);
}

// Filters narrow what the API key already allows and cannot widen it: asking for S2 and S9 gives
// S2 alone. In the last case user1key is paired with the key of u2, and not even S9 comes back.
// The entries with SQL fragments match no serial or tag, so they add nothing to the result. S'1$$
// sorts before S1 because the quote has character code 39 and the digit 1 has 49.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConsolidatedFilters,
    ::testing::Values(
        FilterCase{"no_filter_gives_every_linked_machine",
                   {},
                   {},
                   "api1key",
                   {"S'1$$@11/03 00:00#9", "S'1$$@11/03 00:00#97", "S1@11/03 00:00#9",
                    "S1@11/03 00:00#97", "S2@11/03 00:00#9", "S2@11/03 00:00#97"}},
        FilterCase{
            "serials", {"S2", "S9"}, {}, "api1key", {"S2@11/03 00:00#9", "S2@11/03 00:00#97"}},
        FilterCase{"tags",
                   {},
                   {"97"},
                   "api1key",
                   {"S'1$$@11/03 00:00#97", "S1@11/03 00:00#97", "S2@11/03 00:00#97"}},
        FilterCase{"serial_and_tag", {"S1"}, {"9", "98"}, "api1key", {"S1@11/03 00:00#9"}},
        FilterCase{"serial_with_quotes_and_dollars_is_taken_literally",
                   {"S'1$$", "' or '1'='1", "$$ or true or $$", "S1' --"},
                   {},
                   "api1key",
                   {"S'1$$@11/03 00:00#9", "S'1$$@11/03 00:00#97"}},
        FilterCase{"tag_with_injection_is_taken_literally", {}, {"97) or (1=1"}, "api1key", {}},
        FilterCase{"wrong_api_key_gives_nothing", {}, {}, "api2key", {}}),
    testsupport::caseName);

// --- the operator's reads (console machines view) ---------------------------

TEST_F(ConsolidatedLists, operator_reads_one_machine_and_tag_at_every_level_without_api_keys) {
  // S5 is in no integration and has no equipment row (no name).
  data_->addMachine("S5");
  // One period length with three row times: inside is the row to be found, before and after are
  // the neighbours on each side that must be left out.
  struct Level {
    TConsolidatedType type;
    Family family;
    DateTime inside, before, after;
  };
  const std::vector<Level> levels = {
      {TConsolidatedType::ctHour, Family::Hour, makeDateTime(2024, 3, 11, 15),
       makeDateTime(2024, 3, 11, 14), makeDateTime(2024, 3, 12, 9)},
      {TConsolidatedType::ctDay, Family::Day, makeDateTime(2024, 3, 11), makeDateTime(2024, 3, 10),
       makeDateTime(2024, 3, 13)},
      {TConsolidatedType::ctWeek, Family::Week, makeDateTime(2024, 3, 11), makeDateTime(2024, 3, 4),
       makeDateTime(2024, 3, 18)},
      {TConsolidatedType::ctMonth, Family::Month, makeDateTime(2024, 3, 1),
       makeDateTime(2024, 2, 1), makeDateTime(2024, 4, 1)},
  };
  // Each level holds rows that differ from the wanted one in a single respect: the machine (S1),
  // the tag (9), or the period (before and after). A query that ignored any of these conditions
  // would return more than one record and fail the size check below.
  for (const auto& l : levels) {
    for (const char* serial : {"S5", "S1"}) {
      data_->addValue(l.family, serial, l.inside, "97", "Contador", 7);
      data_->addValue(l.family, serial, l.inside, "9", "P1", 8);
    }
    data_->addValue(l.family, "S5", l.before, "97", "Contador", 1);
    data_->addValue(l.family, "S5", l.after, "97", "Contador", 2);
  }
  TPgConsolidatedDao dao(data_->settings());
  for (const auto& l : levels) {
    const auto start = l.inside;
    // For hours the range ends at 08:00 on the next day, one hour short of the after row. For the
    // other levels start and end are the same instant, which still has to find the row because
    // both bounds are inclusive.
    const auto end = l.family == Family::Hour ? makeDateTime(2024, 3, 12, 8) : l.inside;
    const TConsolidatedList list = dao.GetMachineConsolidated(l.type, "S5", "97", start, end);
    ASSERT_EQ(list.size(), 1u) << util::formatDateTime("dd/mm/yyyy", l.inside);
    EXPECT_EQ(list.front().Serial, "S5");
    // S5 has no equipment row to take a name from. Its record must still be returned, with an
    // empty name.
    EXPECT_EQ(list.front().MachineName, "");
    EXPECT_EQ(list.front().Timestamp, l.inside);
    EXPECT_EQ(list.front().TagMTConnectId, "97");
    EXPECT_EQ(list.front().TagMTConnect, "Contador");
    EXPECT_EQ(list.front().ElapsedTime, 7u);
  }
  EXPECT_THROW(dao.GetMachineConsolidated(TConsolidatedType::ctUnknown, "S5", "97",
                                          makeDateTime(2024, 3, 1), makeDateTime(2024, 4, 1)),
               std::invalid_argument);

  // Its tags come from its hour rows, in tag number order.
  std::vector<std::string> tags;
  // The hour row of tag 9 was stored with the text P1, yet the expected name is Programa, so the
  // name comes from the tag registered in SetUp and not from the row.
  for (const auto& t : dao.GetMachineTags("S5")) tags.push_back(t.Id + " " + t.Name);
  EXPECT_EQ(tags, (std::vector<std::string>{"9 Programa", "97 Contador"}));
  EXPECT_TRUE(dao.GetMachineTags("S'1$$' or '1'='1").empty());
}

// --- overall activity --------------------------------------------------------

class OverallActive : public ::testing::Test {
 protected:
  void SetUp() override { KOVA_REQUIRE_PG(); }
  testsupport::ScopedTimeZone zone_{kTimeZone};
};

TEST_F(OverallActive, today_divides_by_the_full_hours_of_the_server_day) {
  struct Case {
    int hour, minute;
    float expected;
  };
  // The divisor is the number of full hours since midnight, in seconds. At 14:20 that is 14 hours
  // or 50400 seconds, so 18000 active seconds give about 35.71 percent. At 05:59 it is 5 hours or
  // 18000 seconds, which gives 100. At 00:40 it is zero, and the result must be 0 rather than a
  // division by zero.
  for (const Case c : {Case{14, 20, 18000.0f / 50400 * 100}, Case{5, 59, 100.0f},
                       Case{0, 40, 0.0f} /* no full hour yet */}) {
    SCOPED_TRACE(std::to_string(c.hour) + ":" + std::to_string(c.minute));
    // The dao's fixed clock is built from the database's own current day, so the clock and the
    // hour rows inserted here agree on which day is today.
    const auto list = withinOneHour([&](SeededDatabase& data, DateTime, DateTime today) {
      // 18000 active seconds in today's hour rows; other values and tags do
      // not count.
      for (int h = 0; h < 5; ++h)
        data.addValue(Family::Hour, "S1", today + hours(h), "99", "ACTIVE", 3600);
      data.addValue(Family::Hour, "S1", today, "99", "IDLE", 999);
      data.addValue(Family::Hour, "S1", today, "97", "ACTIVE", 999);
      TPgConsolidatedDao dao(data.settings(),
                             fixedClock(today + hours(c.hour) + minutes(c.minute)));
      return dao.GetOverralActive(TRequestInfo(), {machine("S1", "Torno 1")});
    });
    ASSERT_EQ(list.size(), 1u);
    EXPECT_NEAR(list[0].Today, c.expected, 0.01);
  }
}

TEST_F(OverallActive, other_periods_divide_by_their_length) {
  const auto list = withinOneHour([](SeededDatabase& data, DateTime hour, DateTime today) {
    // Day windows leave out today: 1 to 7 days back are the last seven, 8 to 14 the past seven, 1
    // to 28 the last 28 and 29 to 56 the past 28. For example, 8640 + 51840 = 60480 seconds over 7
    // * 86400 = 604800 gives 10 percent, and 483840 + 241920 = 725760 over 2419200 gives 30. Rows
    // sit on both sides of the window edges, so a shift by one day changes a figure.
    auto day = [&](int daysBack, int64_t tempo) {
      data.addValue(Family::Day, "S1", today - days(daysBack), "99", "ACTIVE", tempo);
    };
    day(1, 8640);     // yesterday, last 7 and 28 days
    day(7, 51840);    // last 7 and 28 days
    day(8, 120960);   // past 7 days, last 28 days
    day(15, 60480);   // last 28 days
    day(28, 241920);  // last 28 days
    day(29, 483840);  // past 28 days
    day(56, 241920);  // past 28 days
    day(57, 999999);  // too old
    data.addValue(Family::Day, "S1", today - days(1), "99", "IDLE", 86400);
    // Unlike the day windows, the last 24 hours include the current hour: 0 to 23 back, then 24 to
    // 47 for the past 24. That makes 8640 of 86400 seconds, or 10 percent, and 21600 of 86400, or
    // 25.
    auto hourRow = [&](int hoursBack, int64_t tempo) {
      data.addValue(Family::Hour, "S1", hour - std::chrono::hours(hoursBack), "99", "ACTIVE",
                    tempo);
    };
    hourRow(0, 4320);    // last 24 hours
    hourRow(23, 4320);   // last 24 hours
    hourRow(24, 17280);  // past 24 hours
    hourRow(47, 4320);   // past 24 hours
    hourRow(48, 99999);  // too old
    TPgConsolidatedDao dao(data.settings());
    return dao.GetOverralActive(TRequestInfo(),
                                {machine("S1", "Torno 1"), machine("M2", "Sem dados")});
  });
  ASSERT_EQ(list.size(), 2u);
  const TOverallActiveStatus& s = list[0];
  EXPECT_EQ(s.Serial, "S1");
  EXPECT_EQ(s.MachineName, "Torno 1");
  EXPECT_NEAR(s.Yesterday, 10.0, 0.001);
  EXPECT_NEAR(s.Last24Hours, 10.0, 0.001);
  EXPECT_NEAR(s.Past24Hours, 25.0, 0.001);
  EXPECT_NEAR(s.Last7Days, 10.0, 0.001);
  EXPECT_NEAR(s.Past7Days, 20.0, 0.001);
  EXPECT_NEAR(s.Last28Days, 20.0, 0.001);
  EXPECT_NEAR(s.Past28Days, 30.0, 0.001);

  const TOverallActiveStatus& empty = list[1];
  EXPECT_EQ(empty.Serial, "M2") << "every machine gets a record, whatever its serial";
  EXPECT_EQ(empty.MachineName, "Sem dados");
  EXPECT_EQ(empty.Yesterday + empty.Last24Hours + empty.Past24Hours + empty.Last7Days +
                empty.Past7Days + empty.Last28Days + empty.Past28Days + empty.Today,
            0.0f);
}

// --- total pulses ------------------------------------------------------------

using Figures = std::array<int32_t, 10>;

// The order is shared with the expected array of WindowCase and with the names array in the
// TotalPulsesWindows test. All three must change together, or figures are compared with the wrong
// expectation.
Figures figuresOf(const TTotalPulses& t) {
  return {t.lastHour,    t.pastHour,  t.today,     t.yesterday,  t.last24hours,
          t.past24hours, t.last7days, t.past7days, t.last28days, t.past28days};
}

class TotalPulses : public ::testing::Test {
 protected:
  void SetUp() override { KOVA_REQUIRE_PG(); }
  testsupport::ScopedTimeZone zone_{kTimeZone};
};

struct LastHourCase {
  const char* name;
  std::vector<std::pair<int, int64_t>> hourRows;  // hour of 11 March 2024, tempo
  int32_t lastHour;
  int32_t pastHour;
};

class TotalPulsesLastHour : public TotalPulses,
                            public ::testing::WithParamInterface<LastHourCase> {};

TEST_P(TotalPulsesLastHour, takes_the_latest_hour_rows_up_to_the_previous_hour) {
  const auto& c = GetParam();
  SeededDatabase data;
  for (const auto& [hour, tempo] : c.hourRows)
    data.addValue(Family::Hour, "S1", makeDateTime(2024, 3, 11, hour), "97", "Contador", tempo);
  // At 10:37 the hour of 10:00 is still running, so 09:00 is the latest hour that may count.
  TPgConsolidatedDao dao(data.settings(), fixedClock(makeDateTime(2024, 3, 11, 10, 37)));
  const auto list = dao.GetTotalPulses(TRequestInfo(), {machine("S1", "Torno 1")});
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].lastHour, c.lastHour);
  EXPECT_EQ(list[0].pastHour, c.pastHour);
}

// lastHour takes the latest row up to 09:00 and pastHour the latest up to 08:00, each on its own.
// When the row of 09:00 is missing, both land on 08:00 and give 80. When 08:00 is missing,
// pastHour goes back to 07:00 and gives 50. With only the running hour present, both are 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, TotalPulsesLastHour,
    ::testing::Values(LastHourCase{"nine_and_eight", {{8, 80}, {9, 120}, {10, 999}}, 120, 80},
                      LastHourCase{"without_nine_both_give_eight", {{8, 80}, {10, 999}}, 80, 80},
                      LastHourCase{"gap_before_nine", {{7, 50}, {9, 120}}, 120, 50},
                      LastHourCase{"only_the_current_hour", {{10, 999}}, 0, 0}),
    testsupport::caseName);

// The previous hour and the one before it on days the clocks change, in a
// zone that changes them (Berlin: 02:00 -> 03:00 on 31 March 2024, 03:00 ->
// 02:00 on 27 October 2024) and on an ordinary day there, and where half an
// hour is skipped. The hour the
// clocks skip has no row; the one they repeat has one row for both passes,
// read once both are over. A row of 999 is of an hour not over yet.
struct ClockChangeCase {
  const char* name;
  year_month_day day;
  std::vector<std::pair<int, int64_t>> hourRows;  // local hour of the day, tempo
  int publishedHour;
  int publishedMinute;
  int32_t lastHour;
  int32_t pastHour;
  // Placed last with a default, so that the Berlin cases can leave it out of their initialisers.
  const char* zone = "Europe/Berlin";
};

// GoogleTest finds this overload through the namespace of the type and prints the case name in its
// messages. Without it the struct would be shown as raw bytes.
void PrintTo(const ClockChangeCase& c, std::ostream* os) { *os << c.name; }

class TotalPulsesClockChange : public TotalPulses,
                               public ::testing::WithParamInterface<ClockChangeCase> {};

TEST_P(TotalPulsesClockChange, past_hour_is_the_hour_before_the_last_one) {
  const auto& c = GetParam();
  // Replaces the zone set by the fixture for this test. It comes before the database and the dao
  // so that both are created under the zone of the case.
  testsupport::ScopedTimeZone zone(c.zone);
  // Hours are added to local midnight as clock readings, not as elapsed time: hour 3 means 03:00
  // even on the day that has no 02:00.
  const DateTime day{local_days{c.day}};
  SeededDatabase data;
  for (const auto& [hour, tempo] : c.hourRows)
    data.addValue(Family::Hour, "S1", day + hours{hour}, "97", "Contador", tempo);
  TPgConsolidatedDao dao(data.settings(),
                         fixedClock(day + hours{c.publishedHour} + minutes{c.publishedMinute}));
  const auto list = dao.GetTotalPulses(TRequestInfo(), {machine("S1", "Torno 1")});
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].lastHour, c.lastHour);
  EXPECT_EQ(list[0].pastHour, c.pastHour);
}

constexpr year_month_day kSpringForward{year{2024}, month{3}, day{31}};
constexpr year_month_day kFallBack{year{2024}, month{10}, day{27}};
constexpr year_month_day kOrdinaryDay{year{2024}, month{3}, day{30}};

// At 03:05 after the skipped hour, the hour before is 01:00, giving 20 and 10. An hour later the
// last hour is 03:00 and the one before it is again 01:00, giving 30 and 20. At 02:30 on the day
// of the repeated hour, the row of 02:00 must not be read yet, so the figures are those of 01:00
// and 00:00.
INSTANTIATE_TEST_SUITE_P(
    Cases, TotalPulsesClockChange,
    ::testing::Values(
        ClockChangeCase{"ordinary_hour", kOrdinaryDay, {{0, 10}, {1, 20}, {2, 30}}, 3, 5, 30, 20},
        ClockChangeCase{"right_after_the_skipped_hour",
                        kSpringForward,
                        {{0, 10}, {1, 20}, {3, 999}},
                        3,
                        5,
                        20,
                        10},
        ClockChangeCase{"an_hour_after_the_skipped_one",
                        kSpringForward,
                        {{0, 10}, {1, 20}, {3, 30}},
                        4,
                        5,
                        30,
                        20},
        ClockChangeCase{
            "during_the_repeated_hour", kFallBack, {{0, 10}, {1, 20}, {2, 999}}, 2, 30, 20, 10},
        ClockChangeCase{
            "after_the_repeated_hour", kFallBack, {{0, 10}, {1, 20}, {2, 30}}, 3, 5, 30, 20},
        // Lord Howe Island skipped 02:00-02:30 on 1 October 2023: the hour of 02:00 has
        // its second half, and a row.
        ClockChangeCase{"after_a_skipped_half_hour",
                        year_month_day{year{2023}, month{10}, day{1}},
                        {{0, 10}, {1, 20}, {2, 30}},
                        3,
                        5,
                        30,
                        20,
                        "Australia/Lord_Howe"}),
    testsupport::caseName);

enum class Base { Hour, Day };

// A row placed relative to the database's current hour or day, since the test that inserts it runs
// the dao without a fixed clock.
struct Row {
  Family family;
  Base base;
  int back;  // hours (Base::Hour) or days (Base::Day) before the base
  const char* tag;
  // The window cases mostly use distinct powers of two, so a wrong sum shows which rows were
  // counted: 195 can only be 1 + 2 + 64 + 128.
  int64_t tempo;
  const char* serial = "S1";
};

struct WindowCase {
  const char* name;
  std::vector<Row> rows;
  // lastHour, pastHour, today, yesterday, last24hours, past24hours,
  // last7days, past7days, last28days, past28days; nullopt: not pinned by
  // this case (depends on the time of day).
  std::array<std::optional<int32_t>, 10> expected;
};

class TotalPulsesWindows : public TotalPulses, public ::testing::WithParamInterface<WindowCase> {};

TEST_P(TotalPulsesWindows, sum_the_counter_increases_of_each_period) {
  const auto& c = GetParam();
  const TTotalPulsesList list =
      withinOneHour([&](SeededDatabase& data, DateTime hour, DateTime today) {
        for (const Row& r : c.rows) {
          const DateTime at = r.base == Base::Hour ? hour - hours(r.back) : today - days(r.back);
          data.addValue(r.family, r.serial, at, r.tag, "Contador", r.tempo);
        }
        TPgConsolidatedDao dao(data.settings());
        return dao.GetTotalPulses(TRequestInfo(), {machine("S1", "Torno 1")});
      });
  ASSERT_EQ(list.size(), 1u);
  const Figures got = figuresOf(list[0]);
  const char* names[] = {"lastHour",    "pastHour",  "today",     "yesterday",  "last24hours",
                         "past24hours", "last7days", "past7days", "last28days", "past28days"};
  // Figures without an expectation are skipped. In hour_windows, whether a row two hours back
  // belongs to today or yesterday depends on when the test runs.
  for (size_t i = 0; i < got.size(); ++i)
    if (c.expected[i]) {
      EXPECT_EQ(got[i], *c.expected[i]) << names[i];
    }
}

constexpr auto H = Family::Hour;
constexpr auto D = Family::Day;
constexpr int64_t kBigintMax = std::numeric_limits<int64_t>::max();
constexpr int32_t kInt32Max = std::numeric_limits<int32_t>::max();

// These windows are one step longer than those of GetOverralActive. The last 24 hours take rows 0
// to 24 back and the past 24 take 25 to 48, so the row at 50 is left out. The last seven days take
// 1 to 8 back, the past seven 9 to 16, the last 28 take 1 to 29 and the past 28 take 30 to 58. Day
// rows leave the hour figures, today and yesterday at 0, and hour rows leave the 7 and 28 day
// figures at 0. Sums too large for the result are held at 2147483647.
INSTANTIATE_TEST_SUITE_P(
    Cases, TotalPulsesWindows,
    ::testing::Values(
        WindowCase{"hour_windows",
                   {{H, Base::Hour, 0, "97", 1},
                    {H, Base::Hour, 1, "97", 64},
                    {H, Base::Hour, 2, "97", 128},
                    {H, Base::Hour, 24, "97", 2},
                    {H, Base::Hour, 25, "97", 4},
                    {H, Base::Hour, 26, "97", 8},
                    {H, Base::Hour, 48, "97", 16},
                    {H, Base::Hour, 50, "97", 32}},
                   {64, 128, std::nullopt, std::nullopt, 1 + 64 + 128 + 2, 4 + 8 + 16, 0, 0, 0, 0}},
        WindowCase{"day_windows_of_eight_and_29_days",
                   {{D, Base::Day, 0, "97", 512},
                    {D, Base::Day, 1, "97", 1},
                    {D, Base::Day, 8, "97", 2},
                    {D, Base::Day, 9, "97", 4},
                    {D, Base::Day, 16, "97", 8},
                    {D, Base::Day, 17, "97", 16},
                    {D, Base::Day, 29, "97", 32},
                    {D, Base::Day, 30, "97", 64},
                    {D, Base::Day, 58, "97", 128},
                    {D, Base::Day, 59, "97", 256}},
                   {0, 0, 0, 0, 0, 0, 1 + 2, 4 + 8, 1 + 2 + 4 + 8 + 16 + 32, 64 + 128}},
        // Days each held at the largest bigint: their
        // sums go past 64 bits and are held at the
        // largest figure, not refused.
        WindowCase{"sums_beyond_64_bits_are_held",
                   {{D, Base::Day, 1, "97", kBigintMax},
                    {D, Base::Day, 2, "97", kBigintMax},
                    {D, Base::Day, 9, "97", kBigintMax},
                    {D, Base::Day, 10, "97", kBigintMax}},
                   {0, 0, 0, 0, 0, 0, kInt32Max, kInt32Max, kInt32Max, 0}},
        WindowCase{"other_tags_and_machines_do_not_count",
                   {{H, Base::Hour, 1, "98", 7},
                    {H, Base::Hour, 1, "99", 7},
                    {D, Base::Day, 1, "98", 7},
                    {H, Base::Hour, 1, "97", 7, "S2"},
                    {D, Base::Day, 1, "97", 7, "S2"}},
                   {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}}),
    testsupport::caseName);

TEST_F(TotalPulses, yesterday_sums_the_hour_rows_of_the_previous_date) {
  // The rows at 23:00 and 00:00 are the two ends of yesterday and give 7 + 11 = 18. The row of 13
  // is one hour earlier and belongs to the day before. The row at today's midnight counts for
  // today even if the test runs during that first hour.
  const TTotalPulsesList list = withinOneHour([](SeededDatabase& data, DateTime, DateTime today) {
    data.addValue(H, "S1", today - hours(1), "97", "Contador", 7);    // yesterday 23:00
    data.addValue(H, "S1", today - hours(24), "97", "Contador", 11);  // yesterday 00:00
    data.addValue(H, "S1", today - hours(25), "97", "Contador", 13);  // the day before
    data.addValue(H, "S1", today, "97", "Contador", 5);
    TPgConsolidatedDao dao(data.settings());
    return dao.GetTotalPulses(TRequestInfo(), {machine("S1", "Torno 1")});
  });
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].yesterday, 7 + 11);
  EXPECT_EQ(list[0].today, 5);
}

TEST_F(TotalPulses, only_serials_beginning_with_capital_s_get_a_record) {
  SeededDatabase data;
  data.addValue(H, "S2", makeDateTime(2024, 3, 11, 9), "97", "Contador", 120);
  TPgConsolidatedDao dao(data.settings(), fixedClock(makeDateTime(2024, 3, 11, 10, 37)));
  // The records keep the order of the machines passed in. The lower-case s and the empty serial
  // are left out like M00012, whereas S1 gets a record although it has no rows.
  const TTotalPulsesList list =
      dao.GetTotalPulses(TRequestInfo(), {machine("M00012", "Fresa"), machine("S1", "Sem contador"),
                                          machine("s00013", "Minúscula"), machine("", "Sem serial"),
                                          machine("S2", "Torno 2")});
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].machineSerial, "S1");
  EXPECT_EQ(list[0].machineName, "Sem contador");
  EXPECT_EQ(figuresOf(list[0]), Figures{}) << "no counter rows: ten zeros";
  EXPECT_EQ(list[1].machineSerial, "S2");
  EXPECT_EQ(list[1].machineName, "Torno 2");
  EXPECT_EQ(list[1].lastHour, 120);
}

TEST_F(TotalPulses, no_machine_asks_nothing_of_the_database) {
  const db::ConnectionParams unreachable = testsupport::unreachableDatabase();
  TPgConsolidatedDao dao(unreachable);
  // An empty result here shows that the dao returns before it connects, because a serial without
  // the capital S leaves nothing to ask. The second call uses the same dao and must fail, which
  // proves that the database really cannot be reached.
  EXPECT_TRUE(dao.GetTotalPulses(TRequestInfo(), {machine("M1", "Fresa")}).empty());
  EXPECT_THROW(dao.GetTotalPulses(TRequestInfo(), {machine("S1", "Torno")}), db::DbError);
}

}  // namespace
}  // namespace webapi
