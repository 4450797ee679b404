/*
 * Converts between calendar fields, local wall-clock values, UTC instants, day counts and text.
 * Calendar arithmetic works on the local value alone, while each conversion to or from UTC goes
 * through offsetAtSeconds, the one place that asks the C library for the zone rules, after
 * readZoneOnce has loaded them. localToUtc settles skipped and repeated hours, and the functions
 * on local hours build on its round trip with utcToLocal. Parsing runs a TextCursor through
 * readDateTime and validParts before fromValidParts builds a value; the public parsers then decide
 * what may follow. Formatting starts from parts.
 */
#include "util/DateTime.h"

#include <cmath>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <stdexcept>

namespace util {

using namespace std::chrono;

namespace {

constexpr int kMsPerDay = 86'400'000;
constexpr local_days kDayCountEpoch = local_days{year{1899} / December / 30};

// Rounds down, not towards zero, so that times before 1970 keep their own date: 1 ms before the
// epoch is 31 December 1969 with a time of day of 86,399,999 ms. timeOfDay relies on this to stay
// within 0 and a day.
local_days dateOf(DateTime t) { return floor<days>(t); }
milliseconds timeOfDay(DateTime t) { return t - dateOf(t); }
year_month_day ymdOf(DateTime t) { return year_month_day{dateOf(t)}; }

// POSIX does not oblige localtime_r to read TZ itself, so this must run before it. The once_flag
// lets threads that arrive together wait for a single tzset call.
void readZoneOnce() {
  static std::once_flag once;
  std::call_once(once, [] { ::tzset(); });
}

// Offset of the process's zone at a UTC instant given in whole seconds.
seconds offsetAtSeconds(int64_t utcSeconds) {
  readZoneOnce();
  const auto t = static_cast<std::time_t>(utcSeconds);
  std::tm tm{};
  if (::localtime_r(&t, &tm) == nullptr)
    throw std::out_of_range("date-time outside the range of the zone rules");
  // Seconds east of UTC, so local time is UTC plus this value: 10800 for a zone at +03:00.
  return seconds{tm.tm_gmtoff};
}

std::string twoDigits(int v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02d", v);
  return buf;
}

// Reads the fixed-width numbers and separators of the date-time texts.
class TextCursor {
 public:
  // Keeps only a view, so the characters must outlive the cursor.
  explicit TextCursor(std::string_view text) : text_(text) {}
  bool atEnd() const { return pos_ == text_.size(); }
  bool peek(char c) const { return !atEnd() && text_[pos_] == c; }
  bool take(char c) {
    if (!peek(c)) return false;
    ++pos_;
    return true;
  }
  bool takeAny(std::string_view chars) {
    if (atEnd() || chars.find(text_[pos_]) == std::string_view::npos) return false;
    ++pos_;
    return true;
  }
  // Takes exactly count digits or none: on failure the position is unchanged. The subtraction
  // cannot wrap, because pos_ never passes the end of the text.
  std::optional<int> digits(int count) {
    if (text_.size() - pos_ < static_cast<size_t>(count)) return std::nullopt;
    int v = 0;
    for (int i = 0; i < count; ++i) {
      const char c = text_[pos_ + i];
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + (c - '0');
    }
    pos_ += count;
    return v;
  }
  // A sign, then digits and colons to the end (a zone offset as the server
  // writes it); true when that was the whole rest of the text.
  bool skipZoneOffset() {
    if (!peek('+') && !peek('-')) return false;
    const std::string_view rest = text_.substr(pos_ + 1);
    if (rest.empty() || rest.find_first_not_of("0123456789:") != std::string_view::npos)
      return false;
    pos_ = text_.size();
    return true;
  }
  // One or more digits of a fraction of a second, as milliseconds (truncated).
  std::optional<int> fractionMs() {
    int ms = 0;
    int read = 0;
    while (!atEnd() && text_[pos_] >= '0' && text_[pos_] <= '9') {
      // Digits after the third are consumed but not counted, so .9996 gives 999 and never carries
      // into the seconds.
      if (read < 3) ms = ms * 10 + (text_[pos_] - '0');
      ++read;
      ++pos_;
    }
    if (read == 0) return std::nullopt;
    // Scales short fractions up: ".5" is read as 5 and becomes 500.
    for (int i = read; i < 3; ++i) ms *= 10;
    return ms;
  }

 private:
  std::string_view text_;
  size_t pos_ = 0;
};

// The ranges of m and d are tested on the plain ints because chrono's month and day hold only
// small unsigned values and need not keep others intact. ymd.ok() then adds the length of the
// month: 30 February passes the ranges and fails there. Second 60 is refused.
bool validParts(int y, int m, int d, int hh, int nn, int ss, int ms) {
  const year_month_day ymd{year{y}, month{static_cast<unsigned>(m)}, day{static_cast<unsigned>(d)}};
  return m >= 1 && m <= 12 && d >= 1 && d <= 31 && ymd.ok() && hh >= 0 && hh < 24 && nn >= 0 &&
         nn < 60 && ss >= 0 && ss < 60 && ms >= 0 && ms < 1000;
}

// Needs parts that validParts has accepted; it checks nothing itself.
DateTime fromValidParts(int y, int m, int d, int hh, int nn, int ss, int ms) {
  // Within its own initializer the variable day hides the chrono type, hence the qualified name.
  const local_days day{year{y} / month{static_cast<unsigned>(m)} /
                       std::chrono::day{static_cast<unsigned>(d)}};
  return DateTime{day} + hours{hh} + minutes{nn} + seconds{ss} + milliseconds{ms};
}

// "YYYY-MM-DD" then, when separator follows, "HH:MM[:SS[.f]]".
std::optional<DateTime> readDateTime(TextCursor& in, std::string_view separators) {
  const auto y = in.digits(4);
  if (!y || !in.take('-')) return std::nullopt;
  const auto m = in.digits(2);
  if (!m || !in.take('-')) return std::nullopt;
  const auto d = in.digits(2);
  if (!d) return std::nullopt;
  int hh = 0, nn = 0, ss = 0, ms = 0;
  // Without a separator the time stays midnight and the cursor stops right after the date.
  // Whatever is left is for the caller to judge, so callers must check atEnd. Once a separator is
  // taken, hours and minutes are both required.
  if (in.takeAny(separators)) {
    const auto h = in.digits(2);
    if (!h || !in.take(':')) return std::nullopt;
    const auto n = in.digits(2);
    if (!n) return std::nullopt;
    hh = *h;
    nn = *n;
    if (in.take(':')) {
      const auto s = in.digits(2);
      if (!s) return std::nullopt;
      ss = *s;
      if (in.takeAny(".,")) {
        const auto f = in.fractionMs();
        if (!f) return std::nullopt;
        ms = *f;
      }
    }
  }
  if (!validParts(*y, *m, *d, hh, nn, ss, ms)) return std::nullopt;
  return fromValidParts(*y, *m, *d, hh, nn, ss, ms);
}

// "Z", "+HH", "+HHMM" or "+HH:MM" (or "-").
std::optional<minutes> readZone(TextCursor& in) {
  if (in.takeAny("Zz")) return minutes{0};
  int sign = 0;
  if (in.take('+'))
    sign = 1;
  else if (in.take('-'))
    sign = -1;
  else
    return std::nullopt;
  const auto h = in.digits(2);
  if (!h || *h > 23) return std::nullopt;
  int mins = 0;
  if (!in.atEnd()) {
    // The colon is optional, so its result is ignored; "+03:" still fails, since two digits must
    // follow.
    in.take(':');
    const auto m = in.digits(2);
    if (!m || *m > 59) return std::nullopt;
    mins = *m;
  }
  // The sign covers hours and minutes together: "-03:30" gives -(3 * 60 + 30) = -210.
  return minutes{sign * (*h * 60 + mins)};
}

// One pattern letter run of formatDateTime.
std::string formatField(char letter, int count, const DateParts& p) {
  switch (letter) {
    case 'y': {
      char buf[16];
      // The second remainder keeps negative years in 0..99: year -1 gives -1, then 99.
      if (count <= 2)
        std::snprintf(buf, sizeof buf, "%02d", ((p.year % 100) + 100) % 100);
      else
        std::snprintf(buf, sizeof buf, "%04d", p.year);
      return buf;
    }
    case 'm':
    case 'd': {
      if (count > 2) throw std::invalid_argument("date-time pattern: names of days and months");
      const int v = letter == 'm' ? p.month : p.day;
      return count == 1 ? std::to_string(v) : twoDigits(v);
    }
    case 'h':
      return count == 1 ? std::to_string(p.hour) : twoDigits(p.hour);
    case 'n':
      return count == 1 ? std::to_string(p.minute) : twoDigits(p.minute);
    case 's':
      return count == 1 ? std::to_string(p.second) : twoDigits(p.second);
    case 'z': {
      if (count < 3) return std::to_string(p.ms);
      char buf[8];
      std::snprintf(buf, sizeof buf, "%03d", p.ms);
      return buf;
    }
  }
  // Reached only if formatDateTime's letter list gains a letter that this switch lacks.
  throw std::logic_error("not a date-time pattern letter");
}

char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

DateTime now() { return utcToLocal(utcNow()); }

UtcTime utcNow() { return floor<milliseconds>(system_clock::now()); }

DateTime makeDateTime(int y, int m, int d, int hh, int nn, int ss, int ms) {
  if (!validParts(y, m, d, hh, nn, ss, ms))
    throw std::invalid_argument("not a valid date-time: " + std::to_string(y) + "-" +
                                std::to_string(m) + "-" + std::to_string(d) + " " +
                                std::to_string(hh) + ":" + std::to_string(nn) + ":" +
                                std::to_string(ss) + "." + std::to_string(ms));
  return fromValidParts(y, m, d, hh, nn, ss, ms);
}

DateParts parts(DateTime t) {
  const year_month_day ymd = ymdOf(t);
  const hh_mm_ss<milliseconds> time{timeOfDay(t)};
  DateParts p;
  p.year = static_cast<int>(ymd.year());
  p.month = static_cast<int>(static_cast<unsigned>(ymd.month()));
  p.day = static_cast<int>(static_cast<unsigned>(ymd.day()));
  p.hour = static_cast<int>(time.hours().count());
  p.minute = static_cast<int>(time.minutes().count());
  p.second = static_cast<int>(time.seconds().count());
  p.ms = static_cast<int>(time.subseconds().count());
  return p;
}

int yearOf(DateTime t) { return parts(t).year; }
int monthOf(DateTime t) { return parts(t).month; }
int dayOf(DateTime t) { return parts(t).day; }
int hourOf(DateTime t) { return parts(t).hour; }
int minuteOf(DateTime t) { return parts(t).minute; }
int secondOf(DateTime t) { return parts(t).second; }
int msOf(DateTime t) { return parts(t).ms; }

int isoDayOfWeek(DateTime t) { return static_cast<int>(weekday{floor<days>(t)}.iso_encoding()); }

DateTime startOfHour(DateTime t) { return floor<hours>(t); }

DateTime startOfDay(DateTime t) { return DateTime{floor<days>(t)}; }

// Monday is day 1 and steps back none; Wednesday is day 3 and steps back two.
DateTime startOfWeek(DateTime t) { return startOfDay(t) - days{isoDayOfWeek(t) - 1}; }

DateTime startOfMonth(DateTime t) {
  const year_month_day ymd = ymdOf(t);
  return DateTime{local_days{ymd.year() / ymd.month() / 1}};
}

// The month sum carries over years, and the time of day is kept. Shortening the day cannot be
// undone: 31 January 2024 plus one month is 29 February, and minus one month again is 29 January.
DateTime addMonths(DateTime t, int monthsToAdd) {
  const year_month_day ymd = ymdOf(t);
  const year_month target = year_month{ymd.year(), ymd.month()} + months{monthsToAdd};
  const day lastDay = year_month_day_last{target.year(), month_day_last{target.month()}}.day();
  const day d = std::min(ymd.day(), lastDay);
  return DateTime{local_days{target / d}} + timeOfDay(t);
}

// The ISO week belongs to the year of its Thursday.
int isoWeekYear(DateTime t) {
  const local_days thursday = floor<days>(startOfWeek(t)) + days{3};
  return static_cast<int>(year_month_day{thursday}.year());
}

// Counts whole weeks from 1 January to the week's Thursday. For 1 January 2021 that Thursday is 31
// December 2020, 365 days after 1 January 2020: 365 / 7 = 52, plus 1 is week 53.
int isoWeek(DateTime t) {
  const local_days thursday = floor<days>(startOfWeek(t)) + days{3};
  const local_days firstOfYear{year_month_day{thursday}.year() / January / 1};
  return static_cast<int>((thursday - firstOfYear).count() / 7 + 1);
}

seconds utcOffsetAt(UtcTime t) {
  return offsetAtSeconds(floor<seconds>(t).time_since_epoch().count());
}

DateTime utcToLocal(UtcTime t) { return DateTime{t.time_since_epoch() + utcOffsetAt(t)}; }

// Tries the offsets in force a day before and a day after the wall-clock
// value: a local time that exists once matches one of them, one that occurs
// twice matches both (the later instant, after the change, wins), one in a
// spring-forward gap matches neither (the earlier offset is used).
UtcTime localToUtc(DateTime t) {
  // The clock reading counted as if it were UTC. No zone is a whole day from UTC, so probing a day
  // either side of it lands before and after the real instant.
  const int64_t local = floor<seconds>(t).time_since_epoch().count();
  const milliseconds rest = t - floor<seconds>(t);
  constexpr int64_t kDay = 86'400;
  const int64_t before = offsetAtSeconds(local - kDay).count();
  const int64_t after = offsetAtSeconds(local + kDay).count();
  const auto readsBack = [local](int64_t utc) {
    return utc + offsetAtSeconds(utc).count() == local;
  };
  // Stands when neither test below succeeds, the gap case. With +1 before and +2 after a jump from
  // 02:00 to 03:00, 02:30 gives 00:30 UTC, which reads 01:30, and 01:30 UTC, which reads 03:30;
  // the latter is kept.
  int64_t utc = local - before;
  // Must be tried first: in a repeated hour both candidates read back, and this one is the later
  // instant.
  if (readsBack(local - after))
    utc = local - after;
  else if (readsBack(local - before))
    utc = local - before;
  return UtcTime{seconds{utc}} + rest;
}

UtcTime firstInstantOf(DateTime t) {
  const UtcTime later = localToUtc(t);
  const UtcTime earlier{t.time_since_epoch() - utcOffsetAt(later - hours{24})};
  // The read-back test matters for the rest of the day after a fall-back change, when the offset
  // of 24 hours ago is still the old one but the local time occurs only once.
  return earlier < later && utcToLocal(earlier) == t ? earlier : later;
}

// A skipped time comes back moved past the gap, 02:30 as 03:30, so the round trip differs.
bool existsLocally(DateTime t) { return utcToLocal(localToUtc(t)) == t; }

// A time in a gap reads as the time after the gap that names the same
// instant.
bool hourHasLocalTime(DateTime hourStart) {
  // With 02:00 to 03:00 skipped, 02:00 reads as 03:00, which is not before the hour's end. With
  // only half an hour skipped it reads as 02:30, which is.
  return utcToLocal(localToUtc(hourStart)) < hourStart + hours{1};
}

DateTime nextLocalHour(DateTime hourStart) {
  DateTime next = hourStart + hours{1};
  // No zone skips more than a few hours at once.
  for (int i = 0; i < 4 && !hourHasLocalTime(next); ++i) next += hours{1};
  return next;
}

DateTime endOfLocalHour(DateTime hourStart) {
  const DateTime end = hourStart + hours{1};
  if (existsLocally(end)) return end;
  // Adds the hour in UTC, where nothing is skipped: from 01:00 before a jump from 02:00 to 03:00,
  // this gives 03:00.
  return utcToLocal(firstInstantOf(hourStart) + hours{1});
}

std::string formatDateTime(std::string_view pattern, DateTime t) {
  const DateParts p = parts(t);
  std::string out;
  // Has no step of its own: each branch moves i past what it consumed.
  for (size_t i = 0; i < pattern.size();) {
    const char c = pattern[i];
    if (c == '\'' || c == '"') {
      const size_t close = pattern.find(c, i + 1);
      // An unclosed quote runs to the end of the pattern. The other kind of quote may stand inside
      // and is copied.
      const size_t end = close == std::string_view::npos ? pattern.size() : close;
      out.append(pattern.substr(i + 1, end - i - 1));
      i = close == std::string_view::npos ? end : end + 1;
      continue;
    }
    const char letter = lowerAscii(c);
    if (std::string_view("ymdhnsz").find(letter) == std::string_view::npos) {
      out.push_back(c);
      ++i;
      continue;
    }
    size_t j = i;
    while (j < pattern.size() && lowerAscii(pattern[j]) == letter) ++j;
    out += formatField(letter, static_cast<int>(j - i), p);
    i = j;
  }
  return out;
}

double toDayCount(DateTime t) {
  const double whole = static_cast<double>((dateOf(t) - kDayCountEpoch).count());
  const double fraction = static_cast<double>(timeOfDay(t).count()) / kMsPerDay;
  // Below zero the fraction is subtracted, so numbers do not follow time within a day: 29 December
  // 1899 06:00 is -1.25 and 18:00 is -1.75.
  return whole >= 0 ? whole + fraction : whole - fraction;
}

DateTime fromDayCount(double dayCount) {
  if (!std::isfinite(dayCount)) throw std::invalid_argument("day count is not a finite number");
  const double whole = std::trunc(dayCount);
  // The sign of the fraction is dropped, mirroring toDayCount. Rounding may reach 86,400,000,
  // which the sum below carries into the next day.
  const auto ms = std::llround(std::fabs(dayCount - whole) * kMsPerDay);
  return DateTime{kDayCountEpoch} + days{static_cast<int64_t>(whole)} + milliseconds{ms};
}

// parseSqlText reads this back for years 0 to 9999, as it takes exactly four year digits.
std::string toSqlText(DateTime t) {
  const DateParts p = parts(t);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%03d", p.year, p.month, p.day,
                p.hour, p.minute, p.second, p.ms);
  return buf;
}

std::optional<DateTime> tryParseSqlText(std::string_view text, bool ignoreZone) {
  TextCursor in(text);
  const auto t = readDateTime(in, " T");
  if (!t) return std::nullopt;
  // The clock value is returned as written, not shifted. If the rest is no offset, the cursor has
  // not moved and the next check refuses the text.
  if (ignoreZone && !in.atEnd() && in.skipZoneOffset()) return t;
  if (!in.atEnd()) return std::nullopt;
  return t;
}

DateTime parseSqlText(std::string_view text) {
  const auto t = tryParseSqlText(text);
  if (!t) throw std::invalid_argument("not an SQL timestamp: \"" + std::string(text) + "\"");
  return *t;
}

std::optional<IsoDateTime> tryParseIso8601(std::string_view text) {
  TextCursor in(text);
  const auto t = readDateTime(in, "Tt");
  if (!t) return std::nullopt;
  IsoDateTime result{*t, std::nullopt};
  // Tells a missing zone from an unreadable one, since both leave offset empty: only text that
  // ends here may lack it.
  if (!in.atEnd()) {
    result.offset = readZone(in);
    if (!result.offset || !in.atEnd()) return std::nullopt;
  }
  return result;
}

namespace {
IsoDateTime parseIso8601OrThrow(std::string_view text) {
  const auto parsed = tryParseIso8601(text);
  if (!parsed)
    throw std::invalid_argument("not an ISO 8601 date-time: \"" + std::string(text) + "\"");
  return *parsed;
}
}  // namespace

UtcTime parseIso8601Utc(std::string_view text) {
  const IsoDateTime parsed = parseIso8601OrThrow(text);
  // The written clock is ahead of UTC by its offset, so the offset is subtracted: 13:45+03:00 is
  // 10:45 UTC.
  return UtcTime{parsed.clock.time_since_epoch() - parsed.offset.value_or(minutes{0})};
}

DateTime parseIso8601Clock(std::string_view text) { return parseIso8601OrThrow(text).clock; }

std::string toIso8601Utc(UtcTime t) {
  // Relabels the UTC count as a local value only to reuse parts; no zone offset is applied, so the
  // fields stay UTC.
  const DateParts p = parts(DateTime{t.time_since_epoch()});
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", p.year, p.month, p.day,
                p.hour, p.minute, p.second, p.ms);
  return buf;
}

}  // namespace util
