/*
 * Turns a web request into a query: version, keys and query name from the path, then filters,
 * period and consolidation level from the query fields. A path that fits neither pattern, or a
 * parameter that throws while being read, leaves FIsValid false. Relative periods are computed
 * from FNow, and dateModifier remembers which one was chosen so that fixDates can later adapt it
 * to the user's time zone. Clone and the constructor taking a TRequestInfoState carry the parsed
 * result across without parsing again.
 */
#include "webapi/webapi.ds.requestInfo.h"

#include <algorithm>
#include <cctype>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string_view>

#include "util/DateTime.h"
#include "util/Digest.h"
#include "util/Regex.h"
#include "util/Text.h"

namespace webapi {
namespace {

using namespace std::chrono;

// The groups are version digit, user key, API key and optional query name. The last slash may
// stand alone, so /api/v1/abc/def/ matches without a query name.
constexpr const char* kKeysPathPattern =
    R"(^\/api\/v(\d)\/([a-z0-9]+)\/([a-z0-9]+)(?:\/([a-z]+)?)?$)";
// At most one segment follows the version here, while the pattern above needs two, so no path fits
// both.
constexpr const char* kAuthPathPattern = R"(^\/api\/v(\d)(?:\/([a-z]+)?)?$)";

// Paths are matched without regard to case; "$" is the very end (a path
// ending in a newline does not match).
constexpr util::Regex::Options kPathOptions{.caseless = true, .utf = true, .dollarEndOnly = true};

// The static is compiled on the first call and reused afterwards; C++ makes this initialisation
// thread-safe.
const util::Regex& keysPathPattern() {
  static const util::Regex p(kKeysPathPattern, kPathOptions);
  return p;
}

const util::Regex& authPathPattern() {
  static const util::Regex p(kAuthPathPattern, kPathOptions);
  return p;
}

using util::equalsNoCase;

// The casts are needed because std::tolower is undefined for negative char values, which non-ASCII
// bytes can be.
bool lessNoCase(const std::string& a, const std::string& b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) <
           std::tolower(static_cast<unsigned char>(y));
  });
}

// The whole line must match: "today" is found, "today=1" is not.
bool hasLine(const std::vector<std::string>& params, std::string_view line) {
  return std::any_of(params.begin(), params.end(),
                     [&](const std::string& p) { return equalsNoCase(p, line); });
}

// Without a "=", find returns npos and the whole line comes back, so hasName and valueOf test for
// the "=" themselves.
std::string_view nameOf(std::string_view line) { return line.substr(0, line.find('=')); }

bool hasName(const std::vector<std::string>& params, std::string_view name) {
  return std::any_of(params.begin(), params.end(), [&](const std::string& p) {
    return p.find('=') != std::string::npos && equalsNoCase(nameOf(p), name);
  });
}

// The value of the first line named `name`; "" when there is none.
std::string valueOf(const std::vector<std::string>& params, std::string_view name) {
  for (const auto& p : params) {
    const auto eq = p.find('=');
    if (eq != std::string::npos && equalsNoCase(nameOf(p), name)) return p.substr(eq + 1);
  }
  return {};
}

// Empty pieces are kept: "A,,B" gives three entries and "A," gives two, but an empty text gives an
// empty list.
std::vector<std::string> splitAtComma(const std::string& text) {
  std::vector<std::string> parts;
  if (text.empty()) return parts;
  std::string::size_type start = 0;
  for (;;) {
    const auto comma = text.find(',', start);
    // For the last piece comma is npos, and substr cuts the oversized count at the end of the
    // text.
    parts.push_back(text.substr(start, comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return parts;
}

// A day ends on its last millisecond, 23:59:59.999, not on the next midnight.
util::DateTime endOfDayOf(util::DateTime t) {
  return util::startOfDay(t) + days(1) - milliseconds(1);
}

// Works for mixed signs: [6, -30] gives 360 - 30 = 330.
int toMinutes(const TTimezoneOffset& offset) { return offset[0] * 60 + offset[1]; }

int serverUtcOffsetMinutesAt(util::DateTime localNow) {
  return static_cast<int>(
      duration_cast<minutes>(util::utcOffsetAt(util::localToUtc(localNow))).count());
}

TNowFunc orLocalClock(TNowFunc now) {
  if (now) return now;
  return [] { return util::now(); };
}

// An ISO 8601 date-time as its UTC clock value (a text without a zone is
// taken as UTC); std::invalid_argument when it does not read.
util::DateTime isoToUtcClock(const std::string& text) {
  return util::DateTime(util::parseIso8601Utc(text).time_since_epoch());
}

}  // namespace

TRequestInfo::TRequestInfo(TNowFunc now) : FNow(orLocalClock(std::move(now))) {}

TRequestInfo::TRequestInfo(const TWebRequest& request, const TMasterKeys& masterKeys, TNowFunc now)
    : FNow(orLocalClock(std::move(now))) {
  FIsValid = matchPath(request);
  if (!FIsValid) return;

  std::string checked = request.Path;
  // Fields enter in the order received, before readParameters sorts its copy, so the same
  // parameters in another order give another checksum.
  for (const auto& field : request.QueryFields) checked += field + "\r\n";
  FChecksum = util::md5Hex(checked);

  if (!request.QueryFields.empty()) readParameters(request.QueryFields);

  // While either master key is empty, no request gets master access, not even one whose own keys
  // are empty. The comparison is case-sensitive, unlike the path match.
  FIsMasterAccess = !masterKeys.UserKey.empty() && !masterKeys.ApiKey.empty() &&
                    FUserKey == masterKeys.UserKey && FApiKey == masterKeys.ApiKey;
}

// FIsMasterAccess is not set from the state, and the clock has to be passed in again.
TRequestInfo::TRequestInfo(const TRequestInfoState& state, TNowFunc now)
    : FNow(orLocalClock(std::move(now))),
      FVersion(state.Version),
      FUserKey(state.UserKey),
      FApiKey(state.ApiKey),
      FQuery(state.Query),
      FIsValid(state.IsValid),
      FFilterSerials(state.FilterSerials),
      FFilterTagMTConnect(state.FilterTagMTConnect),
      FSummaryChangedOnly(state.SummaryChangedOnly),
      FStartTime(state.StartTime),
      FEndTime(state.EndTime),
      FChecksum(state.Checksum) {
  // Positions outside the enumerations (a damaged state) fall back to the
  // neutral member instead of producing an undefined enumeration value.
  if (state.ConsolidatedType >= 0 &&
      state.ConsolidatedType <= static_cast<int>(TConsolidatedType::ctMonth))
    FConsolidatedType = static_cast<TConsolidatedType>(state.ConsolidatedType);
  if (state.dateTimeModifier >= 0 &&
      state.dateTimeModifier <= static_cast<int>(TDateModifier::dmLast28Days))
    dateModifier = static_cast<TDateModifier>(state.dateTimeModifier);
}

// Enumerations are stored as integer positions, so reordering their members would change what an
// existing state means.
TRequestInfoState TRequestInfo::Clone() const {
  TRequestInfoState s;
  s.Version = FVersion;
  s.UserKey = FUserKey;
  s.ApiKey = FApiKey;
  s.Query = FQuery;
  s.Checksum = FChecksum;
  s.IsValid = FIsValid;
  s.SummaryChangedOnly = FSummaryChangedOnly;
  s.FilterSerials = FFilterSerials;
  s.FilterTagMTConnect = FFilterTagMTConnect;
  s.StartTime = FStartTime;
  s.EndTime = FEndTime;
  s.ConsolidatedType = static_cast<int>(FConsolidatedType);
  s.dateTimeModifier = static_cast<int>(dateModifier);
  return s;
}

bool TRequestInfo::matchPath(const TWebRequest& request) {
  if (const util::RegexMatch g = keysPathPattern().search(request.Path); g.success()) {
    FVersion = static_cast<uint8_t>(g.group(1).at(0) - '0');
    FUserKey = g.group(2);
    FApiKey = g.group(3);
    // A path without a query name asks for "info".
    FQuery = g.hasGroup(4) ? g.group(4) : "info";
    return true;
  }
  if (const util::RegexMatch g = authPathPattern().search(request.Path); g.success()) {
    FVersion = static_cast<uint8_t>(g.group(1).at(0) - '0');
    FUserKey = request.AuthUserName;
    FApiKey = request.AuthPassword;
    FQuery = g.hasGroup(2) ? g.group(2) : "info";
    return true;
  }
  return false;
}

void TRequestInfo::readParameters(const std::vector<std::string>& queryFields) {
  std::vector<std::string> params = queryFields;
  // Sorting makes duplicates independent of their order in the request: of "serial=B" and
  // "serial=A", valueOf finds "serial=A" first.
  std::stable_sort(params.begin(), params.end(), lessNoCase);
  try {
    FFilterSerials = splitAtComma(valueOf(params, "serial"));
    FFilterTagMTConnect = splitAtComma(valueOf(params, "tagid"));
    FSummaryChangedOnly = hasLine(params, "changedonly");
    readPeriod(params);
    if (FQuery == "consolidated") {
      if (hasLine(params, "hourly"))
        FConsolidatedType = TConsolidatedType::ctHour;
      else if (hasLine(params, "daily"))
        FConsolidatedType = TConsolidatedType::ctDay;
      else if (hasLine(params, "weekly"))
        FConsolidatedType = TConsolidatedType::ctWeek;
      else if (hasLine(params, "monthly"))
        FConsolidatedType = TConsolidatedType::ctMonth;
      else
        FConsolidatedType = TConsolidatedType::ctUnknown;
    }
  } catch (const std::exception&) {
    // Values assigned before the exception stay in place, so FIsValid must be checked before the
    // other fields are used.
    FIsValid = false;
  }
}

// The first match wins, in the order tested: "today" together with "last7days" means today, and a
// start_time with "=" overrides every named period.
void TRequestInfo::readPeriod(const std::vector<std::string>& params) {
  if (hasName(params, "start_time")) {
    dateModifier = TDateModifier::dmNone;
    FStartTime = isoToUtcClock(valueOf(params, "start_time"));
    FEndTime = isoToUtcClock(valueOf(params, "end_time"));
    return;
  }
  const util::DateTime now = FNow();
  if (hasLine(params, "today")) {
    dateModifier = TDateModifier::dmToday;
    setDayPeriod(now);
    return;
  }
  if (hasLine(params, "yesterday")) {
    dateModifier = TDateModifier::dmYesterday;
    setDayPeriod(now - hours(24));
    return;
  }
  FEndTime = now;
  // The day-based periods below end here, so the unfinished current day stays out of them.
  const util::DateTime endOfYesterday = util::startOfDay(now) - milliseconds(1);
  if (hasLine(params, "lasthour")) {
    dateModifier = TDateModifier::dmLastHour;
    FStartTime = now - minutes(60);
  } else if (hasLine(params, "last24hours")) {
    dateModifier = TDateModifier::dmLast24Hours;
    FStartTime = now - minutes(1440);
  } else if (hasLine(params, "last7days")) {
    dateModifier = TDateModifier::dmLast7Days;
    FEndTime = endOfYesterday;
    FStartTime = util::startOfDay(FEndTime - hours(168));
  } else if (hasLine(params, "last28days")) {
    dateModifier = TDateModifier::dmLast28Days;
    FEndTime = endOfYesterday;
    FStartTime = util::startOfDay(FEndTime - hours(672));
  } else {
    dateModifier = TDateModifier::dmNone;
    // Without a known period, the end set to now above is cleared again.
    FEndTime = util::DateTime{};
  }
}

void TRequestInfo::setDayPeriod(util::DateTime dayMoment) {
  FStartTime = util::startOfDay(dayMoment);
  FEndTime = endOfDayOf(dayMoment);
}

void TRequestInfo::fixDates(const TTimezoneOffset& offset) {
  fixDates(offset, serverUtcOffsetMinutesAt(FNow()));
}

// Explicit dates stay as given. Today and yesterday are rebuilt from the clock, because shifting
// their bounds would no longer give a whole calendar day. The other periods are moved in place, so
// a second call would shift them again.
void TRequestInfo::fixDates(const TTimezoneOffset& offset, int serverUtcOffsetMinutes) {
  if (dateModifier == TDateModifier::dmNone) return;
  // Offsets are compared as a whole: [6, -30] and a server at +05:30 are
  // the same zone.
  if (serverUtcOffsetMinutes == toMinutes(offset)) return;
  const minutes shift(toMinutes(offset));
  switch (dateModifier) {
    case TDateModifier::dmToday:
      // With a server at UTC, an offset of [-3, 0] and a clock of 01:00 on the 10th, the shifted
      // moment is 22:00 on the 9th, so today becomes the whole 9th.
      setDayPeriod(FNow() + shift);
      break;
    case TDateModifier::dmYesterday:
      setDayPeriod(FNow() + shift - hours(24));
      break;
    default:
      FStartTime += shift;
      FEndTime += shift;
      break;
  }
}

}  // namespace webapi
