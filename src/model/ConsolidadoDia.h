#pragma once
// TConsolidadoDia: one machine's day, one row per tag name, tag identifier
// and value with the seconds summed over the day's stored hours (for the
// counter tags "97" and "98", their increase). Kept in order of tag name.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "db/Database.h"

namespace model {

struct TConsolidadoDiaLinha {
  std::string tag;    // tag name
  std::string tagid;  // tag identifier (column tagmtconnectid)
  std::string valor;
  int64_t tempo = 0;  // a day's sum may exceed 32 bits
};

class TConsolidadoDia {
 public:
  using Row = TConsolidadoDiaLinha;

  // Inserts a row with an empty tag identifier, after the rows of the same
  // tag name.
  void appendReg(const std::string& tag, const std::string& valor, int64_t tempo);

  // Replaces the rows with those of a result holding the columns tag,
  // tagmtconnectid, valor and tempo.
  void carregar(const db::Result& resultado);

  const std::vector<Row>& rows() const { return fRows; }
  bool empty() const { return fRows.empty(); }
  std::size_t size() const { return fRows.size(); }

 private:
  void inserirOrdenado(Row row);

  std::vector<Row> fRows;
};

}  // namespace model
