/*
 * Checks the util date and time functions against fixed calendar facts, mostly through tables of
 * cases whose SCOPED_TRACE names the failing row. DateTime holds a wall clock reading without a
 * zone and UtcTime an instant; the tests keep the two apart and cross between them only through
 * the conversion functions. Tests whose result depends on the process's zone set it with
 * ScopedTimeZone, which must stay alive until the last conversion it is meant for. The expected
 * values around clock changes rely on the system's time zone data.
 */
#include "util/DateTime.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/ScopedTimeZone.h"

using namespace std::chrono;
using testsupport::ScopedTimeZone;
using util::DateTime;
using util::makeDateTime;
using util::UtcTime;

namespace {

// Builds an instant from fields meant as UTC. The count since the epoch is carried over unchanged,
// so the process's zone plays no part and the expected values stay independent of the conversions
// under test.
UtcTime utc(int y, int m, int d, int hh = 0, int nn = 0, int ss = 0, int ms = 0) {
  return UtcTime{makeDateTime(y, m, d, hh, nn, ss, ms).time_since_epoch()};
}

TEST(DateTime, make_and_parts_agree) {
  // Every field has a different value, so two fields swapped on the way in or out would show.
  const DateTime t = makeDateTime(2024, 3, 11, 8, 5, 9, 42);
  const util::DateParts p = util::parts(t);
  EXPECT_EQ(p.year, 2024);
  EXPECT_EQ(p.month, 3);
  EXPECT_EQ(p.day, 11);
  EXPECT_EQ(p.hour, 8);
  EXPECT_EQ(p.minute, 5);
  EXPECT_EQ(p.second, 9);
  EXPECT_EQ(p.ms, 42);
  EXPECT_EQ(util::yearOf(t), 2024);
  EXPECT_EQ(util::monthOf(t), 3);
  EXPECT_EQ(util::dayOf(t), 11);
  EXPECT_EQ(util::hourOf(t), 8);
  EXPECT_EQ(util::minuteOf(t), 5);
  EXPECT_EQ(util::secondOf(t), 9);
  EXPECT_EQ(util::msOf(t), 42);
  EXPECT_EQ(util::isoDayOfWeek(t), 1);  // a Monday
}

// Each refused call breaks one limit: a leap day in a common year, month 13, 31 April, hour 24,
// minute 60 and millisecond 1000. The last call puts the time fields at their upper ends on a real
// leap day, to show that the limits themselves are allowed.
TEST(DateTime, make_refuses_dates_and_times_that_do_not_exist) {
  EXPECT_THROW(makeDateTime(2023, 2, 29), std::invalid_argument);
  EXPECT_THROW(makeDateTime(2024, 13, 1), std::invalid_argument);
  EXPECT_THROW(makeDateTime(2024, 4, 31), std::invalid_argument);
  EXPECT_THROW(makeDateTime(2024, 1, 1, 24), std::invalid_argument);
  EXPECT_THROW(makeDateTime(2024, 1, 1, 0, 60), std::invalid_argument);
  EXPECT_THROW(makeDateTime(2024, 1, 1, 0, 0, 0, 1000), std::invalid_argument);
  EXPECT_NO_THROW(makeDateTime(2024, 2, 29, 23, 59, 59, 999));
}

// weekYear is the year the ISO week belongs to, which is the year of that week's Thursday; near
// the turn of the year it can differ from calendarYear.
struct WeekCase {
  DateTime date;
  int week;
  int weekYear;
  int calendarYear;
};

// 1 January 2021 is a Friday whose week has its Thursday on 31 December 2020, so it falls in week
// 53 of 2020. In the other direction, Monday 30 December 2024 shares its week with Thursday 2
// January 2025 and is in week 1 of 2025. Pairing an ISO week with yearOf() instead of
// isoWeekYear() would therefore name the wrong week on such days.
TEST(DateTime, iso_week_number_and_week_year) {
  const std::vector<WeekCase> cases = {
      {makeDateTime(2021, 1, 1, 10), 53, 2020, 2021},
      {makeDateTime(2024, 12, 30), 1, 2025, 2024},
      {makeDateTime(2024, 3, 11), 11, 2024, 2024},
      {makeDateTime(2020, 12, 31, 23, 59, 59, 999), 53, 2020, 2020},
      {makeDateTime(2026, 1, 1), 1, 2026, 2026},
      {makeDateTime(2027, 1, 3), 53, 2026, 2027},
      {makeDateTime(2027, 1, 4), 1, 2027, 2027},
      {makeDateTime(2008, 12, 29), 1, 2009, 2008},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(util::toSqlText(c.date));
    EXPECT_EQ(util::isoWeek(c.date), c.week);
    EXPECT_EQ(util::isoWeekYear(c.date), c.weekYear);
    EXPECT_EQ(util::yearOf(c.date), c.calendarYear);
  }
}

TEST(DateTime, starts_of_hour_day_week_and_month) {
  // All the smaller fields are non-zero, so a start that failed to clear one of them would not
  // compare equal.
  const DateTime t = makeDateTime(2024, 3, 14, 17, 42, 13, 999);  // a Thursday
  EXPECT_EQ(util::startOfHour(t), makeDateTime(2024, 3, 14, 17));
  EXPECT_EQ(util::startOfDay(t), makeDateTime(2024, 3, 14));
  EXPECT_EQ(util::startOfWeek(t), makeDateTime(2024, 3, 11));
  EXPECT_EQ(util::startOfMonth(t), makeDateTime(2024, 3, 1));
  // A Sunday belongs to the week of the Monday before; a Monday starts its own.
  EXPECT_EQ(util::startOfWeek(makeDateTime(2024, 3, 17, 23)), makeDateTime(2024, 3, 11));
  EXPECT_EQ(util::startOfWeek(makeDateTime(2024, 3, 18)), makeDateTime(2024, 3, 18));
  // The ISO week crosses the turn of the year.
  EXPECT_EQ(util::startOfWeek(makeDateTime(2021, 1, 1)), makeDateTime(2020, 12, 28));
}

// A day the target month lacks becomes that month's last day, and the time of day stays: 31
// January 06:00 plus one month is 29 February 06:00 in 2024. Negative counts go backwards, and
// passing December moves the year.
TEST(DateTime, add_months_keeps_the_day_within_the_target_month) {
  EXPECT_EQ(util::addMonths(makeDateTime(2024, 1, 31, 6), 1), makeDateTime(2024, 2, 29, 6));
  EXPECT_EQ(util::addMonths(makeDateTime(2024, 3, 31), -1), makeDateTime(2024, 2, 29));
  EXPECT_EQ(util::addMonths(makeDateTime(2024, 12, 1), 1), makeDateTime(2025, 1, 1));
  EXPECT_EQ(util::addMonths(makeDateTime(2024, 5, 15), 12), makeDateTime(2025, 5, 15));
}

struct FormatCase {
  const char* pattern;
  const char* expected;
};

// A single letter prints the number without padding and a repeated one pads it, so 42 ms is "42"
// for z and "042" for zzz. Letters count in either case, nn is the minute, and text in single or
// double quotes is copied without its quotes.
TEST(DateTime, format_patterns) {
  const DateTime t = makeDateTime(2024, 3, 11, 8, 5, 9, 42);
  const std::vector<FormatCase> cases = {
      {"dd/mm/yyyy hh:nn:ss.zzz", "11/03/2024 08:05:09.042"},
      {"yyyymmdd", "20240311"},
      {"yyyy-mm-dd hh:nn:ss", "2024-03-11 08:05:09"},
      {"YYYY-MM-DD HH:NN:SS", "2024-03-11 08:05:09"},
      {"dd/mm/yy", "11/03/24"},
      {"d/m/yyyy h:n:s.z", "11/3/2024 8:5:9.42"},
      {"hh:mm", "08:03"},  // mm is the month, also after hh
      {"'Semana' dd", "Semana 11"},
      {"\"yyyy\"=yyyy", "yyyy=2024"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    EXPECT_EQ(util::formatDateTime(c.pattern, t), c.expected);
  }
  // yyyy pads to four digits, so year 987 prints as 0987. The longer runs dddd and mmm are refused
  // with an exception.
  EXPECT_EQ(util::formatDateTime("dd/mm/yyyy", makeDateTime(987, 1, 2)), "02/01/0987");
  EXPECT_THROW(util::formatDateTime("dddd", t), std::invalid_argument);
  EXPECT_THROW(util::formatDateTime("mmm", t), std::invalid_argument);
}

struct DayCountCase {
  DateTime date;
  double dayCount;
};

// The whole part counts days and the fraction is the time of day, so noon adds 0.5. Before the
// starting day the fraction still counts forward from midnight but is written with the day's minus
// sign: 29 December 1899 06:00 is day -1 and a quarter, -1.25, where a plain linear scale would
// give -0.75.
TEST(DateTime, day_count_scale_starts_on_30_december_1899) {
  const std::vector<DayCountCase> cases = {
      {makeDateTime(1899, 12, 30), 0.0},        {makeDateTime(1900, 1, 1), 2.0},
      {makeDateTime(2012, 4, 1), 41000.0},      {makeDateTime(2024, 3, 11, 12), 45362.5},
      {makeDateTime(2026, 1, 1, 18), 46023.75}, {makeDateTime(1899, 12, 29, 6), -1.25},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(util::toSqlText(c.date));
    EXPECT_DOUBLE_EQ(util::toDayCount(c.date), c.dayCount);
    EXPECT_EQ(util::fromDayCount(c.dayCount), c.date);
  }
  // The fraction for the last millisecond of a day has no exact double, so the way back must round
  // to the nearest millisecond; cutting off could lose one.
  const DateTime precise = makeDateTime(2024, 3, 11, 23, 59, 59, 999);
  EXPECT_EQ(util::fromDayCount(util::toDayCount(precise)), precise);
  EXPECT_THROW(util::fromDayCount(std::numeric_limits<double>::quiet_NaN()), std::invalid_argument);
}

TEST(DateTime, utc_to_local_and_back_in_a_zone_three_hours_behind_utc) {
  // The same offset given by a zone name and by a POSIX rule. POSIX counts hours west of Greenwich
  // as positive, so the 3 in "<-03>3" means UTC-3.
  for (const char* zone : {"America/Sao_Paulo", "<-03>3"}) {
    SCOPED_TRACE(zone);
    ScopedTimeZone tz(zone);
    const UtcTime instant = utc(2024, 3, 11, 13, 45, 10, 999);
    EXPECT_EQ(util::utcToLocal(instant), makeDateTime(2024, 3, 11, 10, 45, 10, 999));
    EXPECT_EQ(util::localToUtc(makeDateTime(2024, 3, 11, 10, 45, 10, 999)), instant);
    // The offset is local time minus UTC, hence negative west of Greenwich.
    EXPECT_EQ(util::utcOffsetAt(instant), -hours{3});
    // Crossing midnight backwards into the previous day and month.
    EXPECT_EQ(util::utcToLocal(utc(2024, 3, 1, 1, 30)), makeDateTime(2024, 2, 29, 22, 30));
  }
}

// One pair of instant and local reading, used in both directions: utcToLocal is checked from
// instant to local, localToUtc from local to instant.
struct ZoneCase {
  const char* what;
  UtcTime instant;
  DateTime local;
};

// In New York the offset goes from -5 to -4 hours at 07:00 UTC on 10 March, so the local clock
// passes from 01:59:59 to 03:00. In November 05:30 and 06:30 UTC both read 01:30, which is why a
// local time alone cannot always name its instant.
TEST(DateTime, utc_to_local_across_both_daylight_saving_changes) {
  {
    ScopedTimeZone tz("America/New_York");
    const std::vector<ZoneCase> cases = {
        {"last second of EST", utc(2024, 3, 10, 6, 59, 59), makeDateTime(2024, 3, 10, 1, 59, 59)},
        {"first instant of EDT", utc(2024, 3, 10, 7), makeDateTime(2024, 3, 10, 3)},
        {"01:30 EDT", utc(2024, 11, 3, 5, 30), makeDateTime(2024, 11, 3, 1, 30)},
        {"01:30 EST, an hour later", utc(2024, 11, 3, 6, 30), makeDateTime(2024, 11, 3, 1, 30)},
        {"summer noon", utc(2024, 7, 1, 16), makeDateTime(2024, 7, 1, 12)},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      EXPECT_EQ(util::utcToLocal(c.instant), c.local);
    }
  }
  {
    // Berlin changes at 01:00 UTC both times: in March 00:59 UTC reads 01:59 and 01:00 UTC reads
    // 03:00, and in October 00:30 and 01:30 UTC both read 02:30.
    ScopedTimeZone tz("Europe/Berlin");
    EXPECT_EQ(util::utcToLocal(utc(2024, 3, 31, 0, 59)), makeDateTime(2024, 3, 31, 1, 59));
    EXPECT_EQ(util::utcToLocal(utc(2024, 3, 31, 1)), makeDateTime(2024, 3, 31, 3));
    EXPECT_EQ(util::utcToLocal(utc(2024, 10, 27, 0, 30)), makeDateTime(2024, 10, 27, 2, 30));
    EXPECT_EQ(util::utcToLocal(utc(2024, 10, 27, 1, 30)), makeDateTime(2024, 10, 27, 2, 30));
    EXPECT_EQ(util::utcOffsetAt(utc(2024, 7, 1)), hours{2});
    EXPECT_EQ(util::utcOffsetAt(utc(2024, 12, 1)), hours{1});
  }
}

// Skipped and repeated times both take the standard offset. In New York, 02:30 on 10 March plus
// five hours is 07:30 UTC, which reads back as 03:30, so a skipped time does not survive a round
// trip. The repeated 01:30 becomes 06:30 UTC, the second of its two instants.
TEST(DateTime, local_to_utc_resolves_skipped_and_repeated_hours_as_postgresql_does) {
  {
    ScopedTimeZone tz("America/New_York");
    const std::vector<ZoneCase> cases = {
        {"skipped 02:30 reads as standard time", utc(2024, 3, 10, 7, 30),
         makeDateTime(2024, 3, 10, 2, 30)},
        {"repeated 01:30 reads as the later instant", utc(2024, 11, 3, 6, 30),
         makeDateTime(2024, 11, 3, 1, 30)},
        {"just before the jump", utc(2024, 3, 10, 6, 59, 59, 999),
         makeDateTime(2024, 3, 10, 1, 59, 59, 999)},
        {"just after the jump", utc(2024, 3, 10, 7), makeDateTime(2024, 3, 10, 3)},
        {"summer day", utc(2024, 7, 1, 16, 0, 0, 5), makeDateTime(2024, 7, 1, 12, 0, 0, 5)},
        {"winter day", utc(2024, 12, 1, 17), makeDateTime(2024, 12, 1, 12)},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      EXPECT_EQ(util::localToUtc(c.local), c.instant);
    }
  }
  {
    ScopedTimeZone tz("Europe/Berlin");
    // Berlin's standard offset is one hour, so 02:30 gives 01:30 UTC both when it is skipped in
    // March and when it is repeated in October.
    EXPECT_EQ(util::localToUtc(makeDateTime(2024, 3, 31, 2, 30)), utc(2024, 3, 31, 1, 30));
    EXPECT_EQ(util::localToUtc(makeDateTime(2024, 10, 27, 2, 30)), utc(2024, 10, 27, 1, 30));
    EXPECT_EQ(util::localToUtc(makeDateTime(2024, 10, 27, 3, 0)), utc(2024, 10, 27, 2, 0));
  }
}

TEST(DateTime, local_hours_are_as_long_as_they_really_are) {
  struct Caso {
    const char* zone;
    DateTime hour;
    // Whether the clock ever shows the start of the hour; it can be false although later minutes
    // of that hour do occur.
    bool exists;
    UtcTime first;  // the earlier instant the hour's start names
    // next is the start of the following hour that has any time in it, even if that start itself
    // is skipped; end is the first local time that really occurs after the hour. They differ only
    // for the hour before Lord Howe's half-hour jump: 02:00 against 02:30.
    DateTime next, end;
  };
  // For a repeated start, first is the earlier instant, unlike the later one localToUtc picks:
  // 23:00 in Sao Paulo on 16 February 2019 is 01:00 UTC, still at the summer offset of -2. For a
  // skipped start it is the moment of the jump, as 03:00 UTC for midnight on 4 November 2018.
  // Hours also vary in length: Lisbon's 01:00 on 27 October lasts from 00:00 to 02:00 UTC.
  const Caso cases[] = {
      // Sao Paulo skipped 00:00-01:00 on 4 November 2018 and repeated 23:00 on 16 February 2019.
      {"America/Sao_Paulo", makeDateTime(2018, 11, 3, 23), true, utc(2018, 11, 4, 2),
       makeDateTime(2018, 11, 4, 1), makeDateTime(2018, 11, 4, 1)},
      {"America/Sao_Paulo", makeDateTime(2018, 11, 4, 0), false, utc(2018, 11, 4, 3),
       makeDateTime(2018, 11, 4, 1), makeDateTime(2018, 11, 4, 1)},
      {"America/Sao_Paulo", makeDateTime(2019, 2, 16, 22), true, utc(2019, 2, 17, 0),
       makeDateTime(2019, 2, 16, 23), makeDateTime(2019, 2, 16, 23)},
      {"America/Sao_Paulo", makeDateTime(2019, 2, 16, 23), true, utc(2019, 2, 17, 1),
       makeDateTime(2019, 2, 17), makeDateTime(2019, 2, 17)},
      // Lisbon skipped 01:00-02:00 on 31 March 2024 and repeated it on 27 October.
      {"Europe/Lisbon", makeDateTime(2024, 3, 31, 0), true, utc(2024, 3, 31, 0),
       makeDateTime(2024, 3, 31, 2), makeDateTime(2024, 3, 31, 2)},
      {"Europe/Lisbon", makeDateTime(2024, 10, 27, 1), true, utc(2024, 10, 27, 0),
       makeDateTime(2024, 10, 27, 2), makeDateTime(2024, 10, 27, 2)},
      {"Europe/Lisbon", makeDateTime(2024, 7, 1, 12), true, utc(2024, 7, 1, 11),
       makeDateTime(2024, 7, 1, 13), makeDateTime(2024, 7, 1, 13)},
      {"UTC0", makeDateTime(2024, 10, 27, 1), true, utc(2024, 10, 27, 1),
       makeDateTime(2024, 10, 27, 2), makeDateTime(2024, 10, 27, 2)},
      // Lord Howe Island skipped 02:00-02:30 on 1 October 2023: the hour of 02:00 is the half
      // hour from 02:30. It repeated 01:30-02:00 on 7 April 2024, inside the hour of 01:00.
      {"Australia/Lord_Howe", makeDateTime(2023, 10, 1, 1), true, utc(2023, 9, 30, 14, 30),
       makeDateTime(2023, 10, 1, 2), makeDateTime(2023, 10, 1, 2, 30)},
      {"Australia/Lord_Howe", makeDateTime(2023, 10, 1, 2), false, utc(2023, 9, 30, 15, 30),
       makeDateTime(2023, 10, 1, 3), makeDateTime(2023, 10, 1, 3)},
      {"Australia/Lord_Howe", makeDateTime(2024, 4, 7, 1), true, utc(2024, 4, 6, 14),
       makeDateTime(2024, 4, 7, 2), makeDateTime(2024, 4, 7, 2)},
  };
  for (const auto& c : cases) {
    ScopedTimeZone tz(c.zone);
    SCOPED_TRACE(std::string(c.zone) + " " + util::toSqlText(c.hour));
    EXPECT_EQ(util::existsLocally(c.hour), c.exists);
    EXPECT_EQ(util::firstInstantOf(c.hour), c.first);
    EXPECT_EQ(util::nextLocalHour(c.hour), c.next);
    EXPECT_EQ(util::endOfLocalHour(c.hour), c.end);
  }
}

TEST(DateTime, now_is_the_wall_clock_of_the_process_zone) {
  ScopedTimeZone tz("<-03>3");
  // The local reading is taken between two UTC readings, so it must lie between them once three
  // hours are subtracted. The zone has no daylight saving, which keeps that difference fixed on
  // whatever day the test runs.
  const UtcTime before = util::utcNow();
  const DateTime local = util::now();
  const UtcTime after = util::utcNow();
  EXPECT_GE(local.time_since_epoch(), before.time_since_epoch() - hours{3});
  EXPECT_LE(local.time_since_epoch(), after.time_since_epoch() - hours{3});
}

TEST(DateTime, sql_text_round_trip_and_postgresql_forms) {
  const DateTime t = makeDateTime(2024, 3, 11, 8, 5, 9, 42);
  EXPECT_EQ(util::toSqlText(t), "2024-03-11 08:05:09.042");
  EXPECT_EQ(util::parseSqlText("2024-03-11 08:05:09.042"), t);
  // Digits beyond the milliseconds are cut, not rounded: .042999 stays 42 ms. A short fraction is
  // read by its place value, so .04 is 40 ms, and missing time fields count as zero.
  EXPECT_EQ(util::parseSqlText("2024-03-11 08:05:09.042999"), t);
  EXPECT_EQ(util::parseSqlText("2024-03-11 08:05:09.04"), makeDateTime(2024, 3, 11, 8, 5, 9, 40));
  EXPECT_EQ(util::parseSqlText("2024-03-11 08:05:09"), makeDateTime(2024, 3, 11, 8, 5, 9));
  EXPECT_EQ(util::parseSqlText("2024-03-11T08:05"), makeDateTime(2024, 3, 11, 8, 5));
  EXPECT_EQ(util::parseSqlText("2024-03-11"), makeDateTime(2024, 3, 11));
  // The reader takes only a plain local time: a zone offset, a one-digit month, a dot without
  // digits, the word infinity and trailing text are all refused, as are dates and hours that do
  // not exist.
  for (const char* bad :
       {"", "2024-3-11", "2024-02-30 00:00:00", "2024-03-11 24:00:00", "2024-03-11 08:05:09+00",
        "2024-03-11 08:05:09.", "infinity", "2024-03-11 08:05:09 x"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(util::parseSqlText(bad), std::invalid_argument);
  }
}

// instant is the text with its offset applied, while clock is the date and time exactly as
// written, with the offset ignored.
struct IsoCase {
  const char* text;
  UtcTime instant;
  DateTime clock;
};

// An offset ahead of UTC is subtracted to reach the instant: 15:15:10+0130 is 13:45:10 UTC, and
// 01:00+02 on 11 March is 23:00 on the 10th. Text without a zone is read as UTC, and a longer
// fraction is cut to milliseconds.
TEST(DateTime, iso_8601_texts_read_as_utc_instants) {
  const std::vector<IsoCase> cases = {
      {"2024-03-11T13:45:10.999Z", utc(2024, 3, 11, 13, 45, 10, 999),
       makeDateTime(2024, 3, 11, 13, 45, 10, 999)},
      {"2024-03-11T13:45:10.250Z", utc(2024, 3, 11, 13, 45, 10, 250),
       makeDateTime(2024, 3, 11, 13, 45, 10, 250)},
      {"2024-03-11T13:45:10Z", utc(2024, 3, 11, 13, 45, 10), makeDateTime(2024, 3, 11, 13, 45, 10)},
      {"2024-03-11T13:45:10.1234567Z", utc(2024, 3, 11, 13, 45, 10, 123),
       makeDateTime(2024, 3, 11, 13, 45, 10, 123)},
      {"2024-03-11T10:45:10.999-03:00", utc(2024, 3, 11, 13, 45, 10, 999),
       makeDateTime(2024, 3, 11, 10, 45, 10, 999)},
      {"2024-03-11T15:15:10+0130", utc(2024, 3, 11, 13, 45, 10),
       makeDateTime(2024, 3, 11, 15, 15, 10)},
      {"2024-03-11T01:00+02", utc(2024, 3, 10, 23), makeDateTime(2024, 3, 11, 1)},
      {"2024-03-11T13:45:10.999", utc(2024, 3, 11, 13, 45, 10, 999),
       makeDateTime(2024, 3, 11, 13, 45, 10, 999)},
      {"2024-03-01", utc(2024, 3, 1), makeDateTime(2024, 3, 1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(util::parseIso8601Utc(c.text), c.instant);
    EXPECT_EQ(util::parseIso8601Clock(c.text), c.clock);
  }
  EXPECT_EQ(util::tryParseIso8601("2024-03-11T10:45:10-03:00")->offset, minutes{-180});
  // A missing zone leaves offset empty, so a caller can tell such text from one that states its
  // offset, which parseIso8601Utc does not reveal.
  EXPECT_FALSE(util::tryParseIso8601("2024-03-11T10:45:10")->offset.has_value());
  EXPECT_EQ(util::toIso8601Utc(utc(2024, 3, 11, 13, 45, 10, 250)), "2024-03-11T13:45:10.250Z");
}

// The same texts go through both entry points: tryParseIso8601 reports failure with an empty
// result and parseIso8601Utc by throwing. They include a time cut short after the T or the hour,
// fields out of range, a one-digit offset, and a space after an otherwise valid text.
TEST(DateTime, iso_8601_texts_that_do_not_read_are_refused) {
  for (const char* bad : {"", "lixo", "2024-03-11T", "2024-03-11T13", "2024-13-11T13:45:10Z",
                          "2024-03-11T13:45:61Z", "2024-03-11T13:45:10.Z", "2024-03-11T13:45:10Q",
                          "2024-03-11T13:45:10+2", "2024-03-11T13:45:10Z ", "11/03/2024 13:45"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(util::tryParseIso8601(bad).has_value());
    EXPECT_THROW(util::parseIso8601Utc(bad), std::invalid_argument);
  }
}

}  // namespace
