#pragma once
// TConsolidadoSomado: what the week and month tables share: one machine's
// period, one row per tag name, tag identifier and value with the seconds
// summed over the period's stored days, rows in the statement's order.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "db/Database.h"

namespace model {

// The rows of a result holding the columns tag, tagmtconnectid, valor and
// tempo, in its order. Row is an aggregate of tag name, tag identifier,
// value and seconds, the seconds read with `tempo`.
template <class Row, class Tempo>
std::vector<Row> lerSomas(const db::Result& r, Tempo (db::Result::*tempo)(int, int) const) {
  std::vector<Row> rows;
  if (r.empty()) return rows;
  const int cTag = r.column("tag");
  const int cTagId = r.column("tagmtconnectid");
  const int cValor = r.column("valor");
  const int cTempo = r.column("tempo");
  rows.reserve(static_cast<std::size_t>(r.rowCount()));
  for (int i = 0; i < r.rowCount(); ++i)
    rows.push_back(Row{r.getString(i, cTag), r.getString(i, cTagId), r.getString(i, cValor),
                       (r.*tempo)(i, cTempo)});
  return rows;
}

struct TConsolidadoSomadoLinha {
  std::string tag;    // tag name
  std::string tagID;  // tag identifier (column tagmtconnectid)
  std::string valor;
  int64_t tempoAcumulado = 0;  // the tempo column (bigint)
};

class TConsolidadoSomado {
 public:
  using Row = TConsolidadoSomadoLinha;

  const std::vector<Row>& rows() const { return fRows; }
  bool empty() const { return fRows.empty(); }
  std::size_t size() const { return fRows.size(); }

 protected:
  TConsolidadoSomado() = default;
  // The rows of a result holding the columns tag, tagmtconnectid, valor and
  // tempo, read in 64 bits.
  void carregar(const db::Result& r);

 private:
  std::vector<Row> fRows;
};

}  // namespace model
