// Date-time text as the server reads and writes it, and the name of the
// process's time zone for the session.

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "db/Database.h"

namespace db::detail {
namespace {

using namespace std::chrono;

[[noreturn]] void notATimestamp(std::string_view text) {
  throw DbError("'" + std::string(text) + "' is not a date-time");
}

// Reads exactly `digits` decimal digits (or at least 1 when digits == 0).
bool readNumber(std::string_view text, std::size_t& pos, int& value, std::size_t digits = 0) {
  std::size_t end = pos;
  while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
  if (end == pos || (digits != 0 && end - pos != digits)) return false;
  const auto r = std::from_chars(text.data() + pos, text.data() + end, value);
  if (r.ec != std::errc()) return false;
  pos = end;
  return true;
}

bool expect(std::string_view text, std::size_t& pos, char c) {
  if (pos >= text.size() || text[pos] != c) return false;
  ++pos;
  return true;
}

// Fraction digits after the dot, kept to milliseconds (truncated).
int readMillis(std::string_view text, std::size_t& pos) {
  int ms = 0;
  std::size_t n = 0;
  while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
    if (n < 3) ms = ms * 10 + (text[pos] - '0');
    ++n;
    ++pos;
  }
  for (; n < 3; ++n) ms *= 10;
  return ms;
}

// Whatever follows the clock: a zone offset (+03, -03:30, +05:30:00) that
// the session zone already accounts for, or nothing.
bool onlyZoneLeft(std::string_view rest) {
  if (rest.empty()) return true;
  if (rest[0] != '+' && rest[0] != '-') return false;
  for (char c : rest.substr(1))
    if (!((c >= '0' && c <= '9') || c == ':')) return false;
  return rest.size() > 1;
}

std::string trim(std::string s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  const auto e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

// "…/zoneinfo/Europe/Lisbon" → "Europe/Lisbon"; "" when the path holds no
// zone name.
std::string zoneFromZoneinfoPath(const std::string& path) {
  const std::string marker = "zoneinfo/";
  const auto at = path.rfind(marker);
  if (at == std::string::npos) return {};
  std::string zone = path.substr(at + marker.size());
  for (const char* prefix : {"posix/", "right/"})
    if (zone.rfind(prefix, 0) == 0) zone.erase(0, std::string_view(prefix).size());
  return zone;
}

std::string zoneOfFile(const std::string& path) {
  std::error_code ec;
  const auto resolved = std::filesystem::canonical(path, ec);
  std::string zone = zoneFromZoneinfoPath(ec ? path : resolved.string());
  if (zone.empty() && !ec) zone = zoneFromZoneinfoPath(path);
  return zone;
}

std::string systemZoneName() {
  if (std::string zone = zoneOfFile("/etc/localtime"); !zone.empty()) return zone;
  std::ifstream in("/etc/timezone");
  std::string line;
  if (in && std::getline(in, line)) {
    line = trim(line);
    if (!line.empty()) return line;
  }
  return "UTC";
}

}  // namespace

std::string formatTimestamp(util::DateTime t) {
  const auto day = floor<days>(t);
  const year_month_day ymd{day};
  const hh_mm_ss<milliseconds> hms{t - day};
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u %02d:%02d:%02d.%03d", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<int>(hms.seconds().count()),
                static_cast<int>(hms.subseconds().count()));
  return buf;
}

util::DateTime parseTimestamp(std::string_view text) {
  std::size_t pos = 0;
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, ms = 0;
  if (!readNumber(text, pos, y) || !expect(text, pos, '-') || !readNumber(text, pos, mo, 2) ||
      !expect(text, pos, '-') || !readNumber(text, pos, d, 2))
    notATimestamp(text);
  if (pos < text.size() && (text[pos] == ' ' || text[pos] == 'T')) {
    ++pos;
    if (!readNumber(text, pos, h, 2) || !expect(text, pos, ':') || !readNumber(text, pos, mi, 2))
      notATimestamp(text);
    if (expect(text, pos, ':') && !readNumber(text, pos, s, 2)) notATimestamp(text);
    if (expect(text, pos, '.')) ms = readMillis(text, pos);
  }
  if (!onlyZoneLeft(text.substr(pos))) notATimestamp(text);
  const year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)},
                           day{static_cast<unsigned>(d)}};
  if (!ymd.ok() || h > 23 || mi > 59 || s > 59) notATimestamp(text);
  return local_days{ymd} + hours{h} + minutes{mi} + seconds{s} + milliseconds{ms};
}

std::string processTimeZoneName() {
  const char* tz = std::getenv("TZ");
  if (!tz) return systemZoneName();
  std::string value = tz;
  if (!value.empty() && value[0] == ':') value.erase(0, 1);
  if (value.empty()) return "UTC";  // the C library reads an empty TZ as UTC
  if (value[0] == '/') {
    std::string zone = zoneOfFile(value);
    return zone.empty() ? systemZoneName() : zone;
  }
  return value;  // a zone name or a POSIX spec; the server reads both alike
}

std::string processFixedOffsetZone() {
  ::tzset();
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  long east = local.tm_gmtoff;
  const char sign = east < 0 ? '-' : '+';
  if (east < 0) east = -east;
  char buf[96];
  const long hh = east / 3600, mm = east / 60 % 60, ss = east % 60;
  // POSIX counts offsets positive west of Greenwich, hence the flipped sign.
  if (ss != 0)
    std::snprintf(buf, sizeof buf, "<%c%02ld%02ld%02ld>%c%02ld:%02ld:%02ld", sign, hh, mm, ss,
                  sign == '+' ? '-' : '+', hh, mm, ss);
  else
    std::snprintf(buf, sizeof buf, "<%c%02ld%02ld>%c%02ld:%02ld", sign, hh, mm,
                  sign == '+' ? '-' : '+', hh, mm);
  return buf;
}

}  // namespace db::detail
