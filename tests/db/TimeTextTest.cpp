// Date-time text of the server and the process's zone name for sessions.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "DbTestUtil.h"
#include "db/Database.h"

namespace {

using dbtest::makeDateTime;
using dbtest::ScopedTz;

// Checks the conversion between date-time values and text, and how the process's TZ setting
// becomes a zone name, all without a database connection. The timestamp tests compare against
// values from makeDateTime. The zone tests change TZ for the whole process through ScopedTz, which
// puts the former setting back at the end of its scope.
TEST(TimestampText, FormatsWithMilliseconds) {
  EXPECT_EQ(db::detail::formatTimestamp(makeDateTime(2024, 3, 11, 8, 5, 9, 42)),
            "2024-03-11 08:05:09.042");
  // A date before 1970 is a negative count from the epoch and must still split into the right day
  // and midnight.
  EXPECT_EQ(db::detail::formatTimestamp(makeDateTime(1899, 12, 30)), "1899-12-30 00:00:00.000");
}

// Digits past the millisecond are cut, not rounded: 23:59:59.999999 stays at 999 ms, where
// rounding would move it to the next day. A zone offset is accepted but not applied, so
// 10:00:00-03:30 remains 10:00.
TEST(TimestampText, ParsesWhatTheServerWrites) {
  struct {
    const char* text;
    util::DateTime expected;
  } cases[] = {
      {"2024-03-11 10:00:00", makeDateTime(2024, 3, 11, 10)},
      {"2024-03-11 10:00:00.5", makeDateTime(2024, 3, 11, 10, 0, 0, 500)},
      {"2024-03-11 10:00:00.123456", makeDateTime(2024, 3, 11, 10, 0, 0, 123)},
      {"2024-03-11 23:59:59.999999+03", makeDateTime(2024, 3, 11, 23, 59, 59, 999)},
      {"2024-03-11 10:00:00-03:30", makeDateTime(2024, 3, 11, 10)},
      {"2024-03-11 10:00:00+05:30:15", makeDateTime(2024, 3, 11, 10)},
      {"2024-02-29", makeDateTime(2024, 2, 29)},
      {"2024-03-11T10:20", makeDateTime(2024, 3, 11, 10, 20)},
  };
  for (const auto& c : cases) EXPECT_EQ(db::detail::parseTimestamp(c.text), c.expected) << c.text;
}

TEST(TimestampText, RefusesWhatIsNotADateTime) {
  // Invalid calendar days are refused, not carried over: 2023-02-29 does not become 1 March.
  for (const char* bad : {"", "infinity", "2023-02-29", "2024-13-01", "2024-03-11 25:00:00",
                          "2024-03-11 10:00:00 BC", "11/03/2024", "2024-3-11"})
    EXPECT_THROW(db::detail::parseTimestamp(bad), db::DbError) << bad;
}

TEST(ProcessTimeZone, ComesFromTzWithoutItsColonOrZoneinfoPath) {
  struct {
    std::optional<std::string> tz;
    std::string expected;
  } cases[] = {
      {"America/Sao_Paulo", "America/Sao_Paulo"},
      {":Europe/Lisbon", "Europe/Lisbon"},
      {"/usr/share/zoneinfo/Asia/Kolkata", "Asia/Kolkata"},
      {":/usr/share/zoneinfo/posix/Asia/Tokyo", "Asia/Tokyo"},
      {"UTC+3", "UTC+3"},
      {"<-0130>+1:30", "<-0130>+1:30"},
      {"", "UTC"},
      {":", "UTC"},
  };
  for (const auto& c : cases) {
    // Built anew in each pass, so TZ is restored before the next case.
    ScopedTz tz(c.tz);
    EXPECT_EQ(db::detail::processTimeZoneName(), c.expected) << *c.tz;
  }
}

TEST(ProcessTimeZone, FallsBackToTheSystemZoneWhenTzIsUnset) {
  // The result depends on the machine, so only its form is checked.
  ScopedTz tz(std::nullopt);
  const std::string zone = db::detail::processTimeZoneName();
  EXPECT_FALSE(zone.empty());
  EXPECT_NE(zone.front(), ':');
  EXPECT_NE(zone.front(), '/');
}

// The name in angle brackets carries the usual sign, the offset after it the opposite one: UTC+3
// lies west, hence -0300 followed by +03:00.
TEST(ProcessTimeZone, FixedOffsetUsesThePosixSign) {
  {
    ScopedTz tz("UTC-5:30");  // POSIX: 5:30 east of Greenwich
    EXPECT_EQ(db::detail::processFixedOffsetZone(), "<+0530>-05:30");
  }
  {
    ScopedTz tz("UTC+3");
    EXPECT_EQ(db::detail::processFixedOffsetZone(), "<-0300>+03:00");
  }
}

}  // namespace
