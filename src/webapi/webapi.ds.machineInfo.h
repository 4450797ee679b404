#pragma once
// A machine handed to the per-machine operations of the data access objects.
// Only Serial and Name are read.

#include <string>
#include <vector>

namespace webapi {

struct TMachineInfo {
  std::string Serial;
  std::string Name;
  std::string Sector;
  std::string Area;
  std::string Manufacturer;
  std::string Line;
  std::string Model;
  std::string Command;
};

using TMachineList = std::vector<TMachineInfo>;

}  // namespace webapi
