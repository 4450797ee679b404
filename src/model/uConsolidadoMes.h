#pragma once
// TConsolidadoMes: one machine's calendar month, one row per tag name, tag
// identifier and value with the seconds summed over the month's stored days.
// Loads itself when made; rows keep the statement's order.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "db/Database.h"
#include "util/DateTime.h"

// Sums of the day rows of one machine whose month starts at :primeiroDiaMes.
extern const std::string SQL_CONSOLIDADO_MES;

struct TConsolidadoMesLinha {
  std::string tag;    // tag name
  std::string tagID;  // tag identifier (column tagmtconnectid)
  std::string valor;
  int32_t tempoAcumulado = 0;  // the tempo column
};

class TConsolidadoMes {
 public:
  using Row = TConsolidadoMesLinha;

  // The month that contains MesOf. A database failure raises db::DbError,
  // as does a sum that does not fit in 32 bits.
  TConsolidadoMes(const std::string& sensorID, util::DateTime MesOf, db::Connection& dbConn);

  const std::vector<Row>& rows() const { return fRows; }
  bool empty() const { return fRows.empty(); }
  std::size_t size() const { return fRows.size(); }

 private:
  std::vector<Row> fRows;
};
