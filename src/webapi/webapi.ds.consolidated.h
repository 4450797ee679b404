#pragma once
// One value row of a consolidated period (hour, day, week or month).

#include <cstdint>
#include <string>
#include <vector>

#include "util/DateTime.h"

namespace webapi {

struct TConsolidated {
  std::string Serial;
  std::string MachineName;
  util::DateTime Timestamp{};  // period start
  std::string TagMTConnectId;
  std::string TagMTConnect;
  std::string Value;
  uint32_t ElapsedTime = 0;
};

using TConsolidatedList = std::vector<TConsolidated>;

}  // namespace webapi
