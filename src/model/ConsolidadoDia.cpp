#include "model/ConsolidadoDia.h"

#include <algorithm>
#include <utility>

void TConsolidadoDia::appendReg(const std::string& tag, const std::string& valor, int64_t tempo) {
  inserirOrdenado(Row{tag, std::string(), valor, tempo});
}

void TConsolidadoDia::carregar(const db::Result& resultado) {
  fRows.clear();
  if (resultado.empty()) return;
  const int cTag = resultado.column("tag");
  const int cTagId = resultado.column("tagmtconnectid");
  const int cValor = resultado.column("valor");
  const int cTempo = resultado.column("tempo");
  fRows.reserve(static_cast<std::size_t>(resultado.rowCount()));
  for (int r = 0; r < resultado.rowCount(); ++r) {
    fRows.push_back(Row{resultado.getString(r, cTag), resultado.getString(r, cTagId),
                        resultado.getString(r, cValor), resultado.getInt64(r, cTempo)});
  }
  // Sorted by tag name; rows of one tag keep the statement's order.
  std::stable_sort(fRows.begin(), fRows.end(),
                   [](const Row& a, const Row& b) { return a.tag < b.tag; });
}

void TConsolidadoDia::inserirOrdenado(Row row) {
  const auto pos =
      std::upper_bound(fRows.begin(), fRows.end(), row.tag,
                       [](const std::string& tag, const Row& r) { return tag < r.tag; });
  fRows.insert(pos, std::move(row));
}
