/*
 * Fills a day's table in bulk from a result or row by row, both leaving fRows sorted by tag, which
 * the insertion's binary search needs.
 */
#include "model/ConsolidadoDia.h"

#include <algorithm>
#include <utility>

#include "model/ConsolidadoSomado.h"

namespace model {

void TConsolidadoDia::appendReg(const std::string& tag, const std::string& valor, int64_t tempo) {
  inserirOrdenado(Row{tag, std::string(), valor, tempo});
}

void TConsolidadoDia::carregar(const db::Result& resultado) {
  fRows = lerSomas<Row, int64_t>(resultado, &db::Result::getSaturatedInt64);
  // Sorted by tag name; rows of one tag keep the statement's order.
  std::stable_sort(fRows.begin(), fRows.end(),
                   [](const Row& a, const Row& b) { return a.tag < b.tag; });
}

void TConsolidadoDia::inserirOrdenado(Row row) {
  // Finds the first greater tag: a new B put into A, B, C lands at index 2, after the old B.
  const auto pos =
      std::upper_bound(fRows.begin(), fRows.end(), row.tag,
                       [](const std::string& tag, const Row& r) { return tag < r.tag; });
  fRows.insert(pos, std::move(row));
}

}  // namespace model
