/*
 * Holds one tag's seconds per value in a plain vector, searched from the start.
 */
#include "model/ConsolidadoHora.h"

#include <stdexcept>

namespace model {

// Does not look for an existing valor; callers use localizarValor() first to avoid duplicates.
void TConsolidadoHora::AddRecord(const std::string& pTag, const std::string& pTagID,
                                 const std::string& pValor, int64_t pAcumulado) {
  fRows.push_back(Row{pTag, pTagID, pValor, pAcumulado});
}

std::optional<std::size_t> TConsolidadoHora::localizarValor(std::string_view pValor) const {
  for (std::size_t i = 0; i < fRows.size(); ++i) {
    if (fRows[i].valor == pValor) return i;
  }
  return std::nullopt;
}

// at() throws std::out_of_range for a position past the end.
void TConsolidadoHora::IncTempo(std::size_t linha, int64_t pValor) {
  fRows.at(linha).acumulado += pValor;
}

int64_t TConsolidadoHora::totalAcumulado() const {
  int64_t total = 0;
  for (const Row& row : fRows) total += row.acumulado;
  return total;
}

}  // namespace model
