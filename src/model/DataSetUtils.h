#pragma once
// Small operations on in-memory tables (vectors of row structs).

#include <string>
#include <unordered_set>
#include <vector>

namespace model {

class TDataSetUtils {
 public:
  // The distinct values of one column over the rows, in the order in which
  // each value first occurs. The column is given as a pointer to the row's
  // member, e.g. distinctValues(rows, &TResumoLinha::tagmtconnectid).
  template <class Row>
  static std::vector<std::string> distinctValues(const std::vector<Row>& dataSet,
                                                 std::string Row::*column) {
    std::vector<std::string> result;
    std::unordered_set<std::string> seen;
    for (const Row& row : dataSet) {
      const std::string& value = row.*column;
      if (seen.insert(value).second) result.push_back(value);
    }
    return result;
  }
};

}  // namespace model
