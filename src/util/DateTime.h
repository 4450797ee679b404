#pragma once
// Local wall-clock date-times with millisecond resolution: the one date-time
// type of the system. The database holds these values as `timestamp`
// without time zone.
//
// Local time is the process's zone (the TZ environment variable, read by
// tzset()). Conversions from local time to UTC resolve the hours that a
// daylight-saving change makes ambiguous or skips the same way PostgreSQL
// does, so that our conversions and the database's agree:
// - a local time that falls in the gap of a spring-forward change does not
//   exist; it is read with the offset in force before the change (02:30 on a
//   day whose clocks jump from 02:00 to 03:00 becomes 03:30 after the change);
// - a local time that occurs twice at a fall-back change is read with the
//   offset in force after the change (the later of the two instants).

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace util {

using DateTime = std::chrono::local_time<std::chrono::milliseconds>;
using UtcTime = std::chrono::sys_time<std::chrono::milliseconds>;

struct DateParts {
  int year = 0;
  int month = 0;   // 1..12
  int day = 0;     // 1..31
  int hour = 0;    // 0..23
  int minute = 0;  // 0..59
  int second = 0;  // 0..59
  int ms = 0;      // 0..999
};

// A source of the current local time: the one clock type that components
// take, so that tests can inject their own.
using Clock = std::function<DateTime()>;

// The local wall clock now, to the millisecond.
DateTime now();
UtcTime utcNow();

// Throws std::invalid_argument for a date or time that does not exist on the
// calendar (31 February, hour 24, ...).
DateTime makeDateTime(int y, int m, int d, int hh = 0, int nn = 0, int ss = 0, int ms = 0);

DateParts parts(DateTime t);
int yearOf(DateTime t);
int monthOf(DateTime t);
int dayOf(DateTime t);
int hourOf(DateTime t);
int minuteOf(DateTime t);
int secondOf(DateTime t);
int msOf(DateTime t);
// ISO day of the week: Monday 1 .. Sunday 7.
int isoDayOfWeek(DateTime t);

DateTime startOfHour(DateTime t);
DateTime startOfDay(DateTime t);
// Monday 00:00 of the ISO week holding t.
DateTime startOfWeek(DateTime t);
DateTime startOfMonth(DateTime t);
// Calendar months later (or earlier); a day past the end of the target month
// becomes its last day (31 January + 1 month = 29 February 2024).
DateTime addMonths(DateTime t, int months);

// ISO 8601 week number (1..53) and the year that week belongs to: 1 January
// 2021 lies in week 53 of 2020, Monday 30 December 2024 in week 1 of 2025.
int isoWeek(DateTime t);
int isoWeekYear(DateTime t);

// Through the process's zone rules for that instant (see the top of this file
// for the hours a daylight-saving change skips or repeats).
DateTime utcToLocal(UtcTime t);
UtcTime localToUtc(DateTime t);
// Local time minus UTC at that instant.
std::chrono::seconds utcOffsetAt(UtcTime t);
// The earlier of the two instants a local time of an hour the clocks repeat
// names (its first pass); for any other local time, localToUtc.
UtcTime firstInstantOf(DateTime t);
// False for a local time that a spring-forward change skips.
bool existsLocally(DateTime t);
// Whether any local time of the hour starting at hourStart exists: false
// for an hour the clocks skip whole, true for the hour of a half-hour gap
// (Lord Howe Island's), whose second half exists.
bool hourHasLocalTime(DateTime hourStart);
// Local hours as long as they really are. The next local hour start after
// hourStart whose hour has any local time: an hour the clocks skip whole has
// none; the hour of a half-hour gap keeps its second half (its start, which
// does not exist, reads as the time the gap ends). And the local time the
// hour starting at hourStart ends: an hour later, or, before a gap, the local
// time one real hour after its start (the end of the gap). The hour the
// clocks repeat ends an hour later on the clock, two real hours after it
// began.
DateTime nextLocalHour(DateTime hourStart);
DateTime endOfLocalHour(DateTime hourStart);

// Pattern letters, in either case: yyyy (4-digit year), yy (2-digit year),
// mm / m (month), dd / d (day), hh / h (hour 0-23), nn / n (minutes),
// ss / s (seconds), zzz / z (milliseconds); the doubled (and zzz) forms are
// zero-padded. Text in single or double quotes and every other character are
// copied as they are. "mm" is always the month, also after "hh". Runs of
// three or more d or m (day and month names) throw std::invalid_argument.
// "dd/mm/yyyy hh:nn:ss.zzz" gives 11/03/2024 08:05:09.042.
std::string formatDateTime(std::string_view pattern, DateTime t);

// The day-count scale: whole days since 30 December 1899 plus the time of
// day as a fraction (before that day the number is negative and the fraction
// still counts forward from midnight: -1.25 is 29 December 1899 06:00).
// fromDayCount rounds to the nearest millisecond; it throws
// std::invalid_argument for NaN or infinity.
double toDayCount(DateTime t);
DateTime fromDayCount(double dayCount);

// SQL timestamp text: "YYYY-MM-DD HH:MM:SS.mmm".
std::string toSqlText(DateTime t);
// Reads "YYYY-MM-DD", "YYYY-MM-DD HH:MM[:SS[.f]]" (also with "T"), as
// PostgreSQL writes a timestamp; digits past the millisecond are dropped.
// Throws std::invalid_argument for anything else.
DateTime parseSqlText(std::string_view text);
// The same forms, as the server writes timestamp, timestamptz and date
// values; with ignoreZone a trailing zone offset (+03, -03:30, +05:30:15)
// is allowed and skipped, the session zone having already applied it.
// nullopt when the text is not a date-time.
std::optional<DateTime> tryParseSqlText(std::string_view text, bool ignoreZone = false);

// ISO 8601 extended form: "YYYY-MM-DD[THH:MM[:SS[.f]]][Z|+HH[:MM]|-HH[:MM]]",
// e.g. "2024-03-11T13:45:10.999Z". clock is the date-time as written (digits
// past the millisecond dropped); offset is the written zone (Z = zero), or
// empty when the text names none.
struct IsoDateTime {
  DateTime clock;
  std::optional<std::chrono::minutes> offset;
};
std::optional<IsoDateTime> tryParseIso8601(std::string_view text);
// The instant the text names, in UTC; a text without a zone is taken as UTC.
// Throws std::invalid_argument when the text does not read.
UtcTime parseIso8601Utc(std::string_view text);
// The clock value as written, its zone ignored. Throws like parseIso8601Utc.
DateTime parseIso8601Clock(std::string_view text);
// "2024-03-11T13:45:10.250Z".
std::string toIso8601Utc(UtcTime t);

}  // namespace util
