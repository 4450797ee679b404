#pragma once
// TConsolidadoHora: one tag's hour, one row per value with the seconds the
// tag spent in it. Rows stay in the order they were added.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace model {

struct TConsolidadoHoraLinha {
  std::string tag;    // tag name
  std::string tagid;  // tag identifier
  std::string valor;
  int64_t acumulado = 0;  // seconds in valor; a sum of 32-bit times may exceed 32 bits
};

class TConsolidadoHora {
 public:
  using Row = TConsolidadoHoraLinha;

  void AddRecord(const std::string& pTag, const std::string& pTagID, const std::string& pValor,
                 int64_t pAcumulado);
  // Position of the first row whose valor equals pValor exactly (case and
  // length), if any.
  std::optional<std::size_t> localizarValor(std::string_view pValor) const;
  // Adds pValor seconds to the row at position linha.
  void IncTempo(std::size_t linha, int64_t pValor);
  // Sum of acumulado over all rows; 0 for an empty table.
  int64_t totalAcumulado() const;

  const std::vector<Row>& rows() const { return fRows; }
  bool empty() const { return fRows.empty(); }
  std::size_t size() const { return fRows.size(); }

 private:
  std::vector<Row> fRows;
};

}  // namespace model
