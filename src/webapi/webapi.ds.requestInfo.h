#pragma once
// Description of one request to the data access objects: who asks (user key
// and API key), what is asked (query word, consolidation level), for which
// period, machines and tags. The web API host builds it from an incoming web
// request; this server only builds empty ones.

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "util/DateTime.h"

namespace webapi {

enum class TConsolidatedType { ctUnknown, ctHour, ctDay, ctWeek, ctMonth };

enum class TDateModifier {
  dmNone,
  dmToday,
  dmYesterday,
  dmLastHour,
  dmLast24Hours,
  dmLast7Days,
  dmLast28Days
};

// What the description needs from a web request: its path, its query
// parameters as name=value lines in the order received, and the user name
// and password of its basic authentication.
struct TWebRequest {
  std::string Path;
  std::vector<std::string> QueryFields;
  std::string AuthUserName;
  std::string AuthPassword;
};

// The web API host's master keys (19 and 21 lowercase hexadecimal
// characters). This server has none, so its requests never get master access.
struct TMasterKeys {
  std::string UserKey;
  std::string ApiKey;
};

// A plain copy of a description that can be handed elsewhere and turned
// back into one. Master access is deliberately not part of it.
struct TRequestInfoState {
  uint8_t Version = 0;
  std::string UserKey;
  std::string ApiKey;
  std::string Query;
  std::string Checksum;
  bool IsValid = false;
  bool SummaryChangedOnly = false;
  std::vector<std::string> FilterSerials;
  std::vector<std::string> FilterTagMTConnect;
  util::DateTime StartTime{};
  util::DateTime EndTime{};
  int ConsolidatedType = 0;  // position in TConsolidatedType
  int dateTimeModifier = 0;  // position in TDateModifier
};

// [hours, minutes] offset from UTC, as getUserKeyTimezone returns it.
using TTimezoneOffset = std::array<int, 2>;

// Source of "now" (the server's local wall clock); injectable for tests.
using TNowFunc = util::Clock;

class TRequestInfo {
 public:
  // An empty description: every field empty, false or zero.
  explicit TRequestInfo(TNowFunc now = {});
  // Reads a web request. Never throws: an unknown path or an unreadable
  // parameter leaves IsValid false.
  explicit TRequestInfo(const TWebRequest& request, const TMasterKeys& masterKeys = {},
                        TNowFunc now = {});
  explicit TRequestInfo(const TRequestInfoState& state, TNowFunc now = {});

  TRequestInfoState Clone() const;

  // Shifts the period to the user's time zone.
  void fixDates(const TTimezoneOffset& offset);
  // The same with the server's own offset from UTC (in minutes) given
  // explicitly instead of read from the process time zone.
  void fixDates(const TTimezoneOffset& offset, int serverUtcOffsetMinutes);

  uint8_t Version() const { return FVersion; }
  const std::string& UserKey() const { return FUserKey; }
  const std::string& ApiKey() const { return FApiKey; }
  const std::string& Query() const { return FQuery; }
  bool IsValid() const { return FIsValid; }
  const std::vector<std::string>& FilterSerials() const { return FFilterSerials; }
  const std::vector<std::string>& FilterTag() const { return FFilterTagMTConnect; }
  bool SummaryChangedOnly() const { return FSummaryChangedOnly; }
  util::DateTime StartTime() const { return FStartTime; }
  util::DateTime EndTime() const { return FEndTime; }
  TConsolidatedType ConsolidatedType() const { return FConsolidatedType; }
  const std::string& Checksum() const { return FChecksum; }
  TDateModifier DateModifier() const { return dateModifier; }
  bool isDateModifierApplied() const { return dateModifier != TDateModifier::dmNone; }
  bool IsMasterAccess() const { return FIsMasterAccess; }

 private:
  bool matchPath(const TWebRequest& request);
  void readParameters(const std::vector<std::string>& queryFields);
  void readPeriod(const std::vector<std::string>& params);
  void setDayPeriod(util::DateTime dayMoment);

  TNowFunc FNow;
  uint8_t FVersion = 0;
  std::string FUserKey;
  std::string FApiKey;
  std::string FQuery;
  bool FIsValid = false;
  std::vector<std::string> FFilterSerials;
  std::vector<std::string> FFilterTagMTConnect;
  bool FSummaryChangedOnly = false;
  util::DateTime FStartTime{};
  util::DateTime FEndTime{};
  TConsolidatedType FConsolidatedType = TConsolidatedType::ctUnknown;
  std::string FChecksum;
  TDateModifier dateModifier = TDateModifier::dmNone;
  bool FIsMasterAccess = false;
};

}  // namespace webapi
