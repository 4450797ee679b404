// Date-time text as the server reads and writes it, and the name of the
// process's time zone for the session.

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "db/DbError.h"
#include "db/TimeText.h"
#include "util/Text.h"

namespace db::detail {
namespace {

[[noreturn]] void notATimestamp(std::string_view text) {
  throw DbError("'" + std::string(text) + "' is not a date-time");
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
    const std::string_view zone = util::trim(line);
    if (!zone.empty()) return std::string(zone);
  }
  return "UTC";
}

}  // namespace

std::string formatTimestamp(util::DateTime t) { return util::toSqlText(t); }

util::DateTime parseTimestamp(std::string_view text) {
  const auto t = util::tryParseSqlText(text, /*ignoreZone=*/true);
  if (!t) notATimestamp(text);
  return *t;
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
