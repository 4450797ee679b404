/*
 * Checks how the text of a summary, fields separated by bars, turns into values: Split fills a
 * whole record, readHeader reads the first line of a message, and smaller helpers parse numbers,
 * cut fields and make text printable. Split reports bad input by throwing std::invalid_argument,
 * readHeader by returning no value. Dates arrive in UTC and are kept as local time, so a test that
 * compares local times installs its own time zone first.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "ingest/IoT.ResumoReg.h"
#include "support/ScopedTimeZone.h"

using namespace ingest;

namespace {

// UTC-3 all year (POSIX sign convention: hours to add to get UTC).
constexpr const char* kUtcMinus3 = "<-03>3";

// The blank before S00123 is kept, so serials are compared exactly as sent. The ninth and tenth
// fields are dropped without an error.
TEST(ResumoRegSplit, ReadsTheEightFieldsAndIgnoresFurtherOnes) {
  testsupport::ScopedTimeZone tz(kUtcMinus3);
  ingest::TResumoReg reg;
  reg.Split(" S00123|2024-03-11T13:45:10.250Z|Estado|99|ACTIVE|600|1|IDLE|extra|more");
  EXPECT_EQ(reg.sensorId, " S00123");
  // 13:45:10.250 UTC less three hours is 10:45:10.250; Split keeps the milliseconds, which
  // readHeader cuts off.
  EXPECT_EQ(reg.dataHora, util::makeDateTime(2024, 3, 11, 10, 45, 10, 250));
  EXPECT_EQ(reg.tag, "Estado");
  EXPECT_EQ(reg.tagId, "99");
  EXPECT_EQ(reg.valor, "ACTIVE");
  EXPECT_EQ(reg.tempoAcumulado, 600);
  EXPECT_EQ(reg.alterouEstado, "1");
  EXPECT_EQ(reg.valorAnterior, "IDLE");
}

TEST(ResumoRegSplit, TakesAnEmptyLastFieldAfterATrailingBarAsTheEighth) {
  ingest::TResumoReg reg;
  // Seven bars make eight fields, the last one empty. Text fields may be empty; the sixth must
  // hold a number, here 0.
  reg.Split("S1|2024-03-11T13:45:10.250Z||7||0|0|");
  EXPECT_EQ(reg.tag, "");
  EXPECT_EQ(reg.valor, "");
  EXPECT_EQ(reg.valorAnterior, "");
  EXPECT_EQ(reg.tempoAcumulado, 0);
}

TEST(ResumoRegSplit, RejectsMalformedLines) {
  const struct {
    const char* line;
    const char* why;
  } cases[] = {
      {"S1|2024-03-11T13:45:10.250Z|Estado|99|ACTIVE|600|1", "seven fields"},
      {"S1", "one field"},
      {"S1|2024-03-11T13:45:10.250Z|Estado|99|ACTIVE|6x0|1|IDLE", "field 6 not an integer"},
      {"S1|2024-03-11T13:45:10.250Z|Estado|99|ACTIVE||1|IDLE", "field 6 empty"},
      {"S1|2024-03-11T13:45:10.250Z|Estado|99|ACTIVE|2147483648|1|IDLE", "field 6 beyond 32 bits"},
      {"S1|2024-03-11T13:45:10.250Z|Estado|99|ACTIVE| 60|1|IDLE", "field 6 with a blank"},
      {"S1|yesterday|Estado|99|ACTIVE|600|1|IDLE", "date not a date"},
      {"S1|2024-13-11T13:45:10.250Z|Estado|99|ACTIVE|600|1|IDLE", "month 13"},
  };
  // A fresh record for each line keeps one case from leaning on values left by another.
  for (const auto& c : cases) {
    ingest::TResumoReg reg;
    EXPECT_THROW(reg.Split(c.line), std::invalid_argument) << c.why;
  }
}

// Overflow is reported as std::invalid_argument too, where std::stoi would throw
// std::out_of_range.
TEST(ResumoRegSplit, AcceptsSignedAndExtremeAccumulatedTimes) {
  // The lowest value has no positive counterpart in 32 bits, so reading the digits first and
  // negating afterwards would overflow.
  EXPECT_EQ(parseInt32("-2147483648"), INT32_MIN);
  EXPECT_EQ(parseInt32("2147483647"), INT32_MAX);
  EXPECT_EQ(parseInt32("+42"), 42);
  EXPECT_THROW(parseInt32("-"), std::invalid_argument);
  EXPECT_THROW(parseInt32("-2147483649"), std::invalid_argument);
}

// Hours do not wrap at a day: 360000 s gives 100:00:00. A negative time has one sign in front, so
// -3725 s is minus 1 h 2 min 5 s.
TEST(AccumulatedTimeText, WritesHoursMinutesAndSeconds) {
  const struct {
    int64_t seconds;
    const char* text;
  } cases[] = {
      {0, "00:00:00"},       {59, "00:00:59"},     {3725, "01:02:05"},         {86399, "23:59:59"},
      {360000, "100:00:00"}, {-3725, "-01:02:05"}, {INT32_MAX, "596523:14:07"}};
  for (const auto& c : cases) EXPECT_EQ(accumulatedTimeText(c.seconds), c.text) << c.seconds;
}

TEST(ResumoHeader, TakesSerialAsWrittenAndLocalTimeCutToSeconds) {
  testsupport::ScopedTimeZone tz(kUtcMinus3);
  const auto header = readHeader({" S00123 |2024-03-11T13:45:10.999Z|x", "second line"});
  ASSERT_TRUE(header);
  EXPECT_EQ(header->serial, " S00123 ");
  // The .999 is cut, not rounded up to second 11.
  EXPECT_EQ(header->dataHora, util::makeDateTime(2024, 3, 11, 10, 45, 10));
  EXPECT_EQ(util::toIso8601Utc(header->instante), "2024-03-11T13:45:10.000Z");
}

TEST(ResumoHeader, FollowsTheZoneRulesOfTheInstant) {
  testsupport::ScopedTimeZone tz("Europe/Lisbon");
  // Winter: UTC+0; summer: UTC+1.
  EXPECT_EQ(readHeader({"S|2024-01-15T12:00:00.000Z"})->dataHora,
            util::makeDateTime(2024, 1, 15, 12));
  EXPECT_EQ(readHeader({"S|2024-07-15T12:00:00.000Z"})->dataHora,
            util::makeDateTime(2024, 7, 15, 13));
  // The hour the clocks repeat: the same local time, two instants.
  const auto first = readHeader({"S|2024-10-27T00:30:00.000Z"});
  // Lisbon goes back at 01:00 UTC that day: 00:30 UTC is 01:30 at UTC+1, and 01:30 UTC is again
  // 01:30 at UTC+0. Only instante tells the two apart.
  const auto second = readHeader({"S|2024-10-27T01:30:00+00:00"});
  EXPECT_EQ(first->dataHora, second->dataHora);
  EXPECT_EQ(second->instante - first->instante, std::chrono::hours(1));
}

// In turn: no line at all, no bar, a second field that is no date, and an empty second field.
TEST(ResumoHeader, IsAbsentForUnreadableFirstLines) {
  EXPECT_FALSE(readHeader({}));
  EXPECT_FALSE(readHeader({"S00123"}));
  EXPECT_FALSE(readHeader({"S00123|not a date|x|y"}));
  EXPECT_FALSE(readHeader({"S00123|"}));
}

// The year is judged after conversion: midnight UTC opening year 1 is still 21:00 of the day
// before at UTC-3, and 23:00 UTC closing year 9999 is already 02:00 of the next day at UTC+3.
TEST(ResumoHeader, TakesOnlyLocalYearsOneTo9999) {
  const struct {
    const char* zone;
    const char* when;
    bool taken;
  } cases[] = {
      {kUtcMinus3, "0001-01-01T00:00:00.000Z", false},  // year 0 here
      {kUtcMinus3, "0001-01-01T03:00:00.000Z", true},
      {kUtcMinus3, "9999-12-31T23:59:59.999Z", true},
      {"<+03>-3", "9999-12-31T23:00:00.000Z", false},  // year 10000 here
      {"<+03>-3", "0001-01-01T00:00:00.000Z", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.zone) + " " + c.when);
    testsupport::ScopedTimeZone tz(c.zone);
    // Both readers must agree on the range, or a message could pass its header check and then fail
    // in Split.
    EXPECT_EQ(readHeader({std::string("S|") + c.when}).has_value(), c.taken);
    ingest::TResumoReg reg;
    const std::string line = std::string("S|") + c.when + "|E|99|A|0|1|I";
    if (c.taken) {
      EXPECT_NO_THROW(reg.Split(line));
    } else {
      EXPECT_THROW(reg.Split(line), std::invalid_argument);
    }
  }
}

TEST(LineWithNul, NamesTheFirstLineHoldingOne) {
  EXPECT_EQ(lineWithNul({"a", "b"}), std::nullopt);
  // The explicit lengths are needed because a string built from a bare literal ends at the first
  // NUL. The result counts lines from 1.
  EXPECT_EQ(lineWithNul({"a", std::string("b\0", 2), std::string("\0", 1)}), 2u);
  EXPECT_EQ(lineWithNul({}), std::nullopt);
}

TEST(SplitFields, KeepsEmptyFields) {
  EXPECT_EQ(splitFields("a||b|").size(), 4u);
  // There is one field more than there are bars, so empty text still gives one field.
  EXPECT_EQ(splitFields("").size(), 1u);
  EXPECT_EQ(splitFields("abc")[0], "abc");
}

TEST(Excerpt, CutsLongTextAtACharacterBoundary) {
  // The two-byte character takes bytes 120 and 121, so a limit of 120 would split it. The cut
  // moves back to 119, and the dots are added beyond that.
  const std::string text = std::string(119, 'x') + "\xC3\xA9" + "tail";
  const std::string cut = excerpt(text, 120);
  EXPECT_EQ(cut, std::string(119, 'x') + "...");
  EXPECT_EQ(excerpt("short"), "short");
  // NUL, CR and LF come out as visible escapes, which keeps an excerpt on one line.
  EXPECT_EQ(excerpt(std::string("S\0\r\n", 4)), "S\\x00\\x0D\\x0A");
}

}  // namespace
