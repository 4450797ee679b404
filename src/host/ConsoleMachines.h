#pragma once
// The console's machines view: what it shows of the machines, read through
// the consolidated data access object on the caller's thread (an HTTP
// request's, never the loop's).
//
// GET /api/machines                   every machine: serial, name, the instant
//                                     of its latest summary and its state then
// GET /api/machine?serial=S[&tag=T]   one machine: the same, its tags, its ten
//                                     total-pulse figures and, for tag T (by
//                                     default "99" when it has it, else its
//                                     first), the consolidated seconds per
//                                     value of the last 24 complete hours
//                                     and of the last 30 complete days

#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>

#include "util/DateTime.h"
#include "webapi/webapi.dao.pgConsolidatedDao.h"

namespace host {

inline constexpr int kChartHours = 24;
inline constexpr int kChartDays = 30;
inline constexpr std::size_t kMaxSerialLength = 64;
inline constexpr std::size_t kMaxTagLength = 9;

// The machine or its tag is not in the database (404).
class EUnknownMachine : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A parameter the view cannot use (400); its message says which.
class EBadMachineQuery : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// What the page asked for, checked: a serial of 1 to 64 printable
// characters, and a tag number of 1 to 9 digits when given.
struct TMachineQuery {
  std::string serial;
  std::optional<std::string> tag;
};
TMachineQuery parseMachineQuery(const std::optional<std::string>& serial,
                                const std::optional<std::string>& tag);

nlohmann::ordered_json machinesJson(webapi::TPgConsolidatedDao& dao);

// now: the server's clock, which ends the chart's periods (the current hour
// and day are not complete yet).
nlohmann::ordered_json machineJson(webapi::TPgConsolidatedDao& dao, const TMachineQuery& query,
                                   util::DateTime now);

}  // namespace host
