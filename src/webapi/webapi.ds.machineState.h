#pragma once
// What the operator console lists of a machine: its name, when its latest
// summary was taken and the activity state that summary reported; and the
// tags it has consolidated figures for.

#include <optional>
#include <string>
#include <vector>

#include "util/DateTime.h"

namespace webapi {

struct TMachineState {
  std::string Serial;
  std::string Name;  // "" when no equipment row names it
  // The instant of its latest stored summary; none before the first one.
  std::optional<util::DateTime> LastSummary;
  // The value of the activity tag "99" in that summary, when it had one.
  std::optional<std::string> State;
};

using TMachineStateList = std::vector<TMachineState>;

struct TMachineTag {
  std::string Id;    // tagmtconnectid
  std::string Name;  // ttagmtconnect_nome
};

using TMachineTagList = std::vector<TMachineTag>;

}  // namespace webapi
