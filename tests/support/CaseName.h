#pragma once

#include <string>

namespace testsupport {

// Names each case of a parameterised suite after its `name` field.
inline constexpr auto caseName = [](const auto& testCase) {
  return std::string(testCase.param.name);
};

}  // namespace testsupport
