#pragma once
// TConsolidadoSemana: one machine's ISO week (Monday to Sunday), one row per
// tag name, tag identifier and value with the seconds summed over the week's
// stored days. Loads itself when made; rows keep the statement's order.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "db/Database.h"
#include "util/DateTime.h"

// Sums of the day rows of one machine between :diaInicio and :diaFim.
extern const std::string SQL_CONSOLIDADO_SEMANA;

struct TConsolidadoSemanaLinha {
  std::string tag;    // tag name
  std::string tagID;  // tag identifier (column tagmtconnectid)
  std::string valor;
  int32_t tempoAcumulado = 0;  // the tempo column
};

class TConsolidadoSemana {
 public:
  using Row = TConsolidadoSemanaLinha;

  // The week that contains `semana`. A database failure raises db::DbError,
  // as does a sum that does not fit in 32 bits.
  TConsolidadoSemana(const std::string& serial, util::DateTime semana, db::Connection& dbConn);

  const std::vector<Row>& rows() const { return fRows; }
  bool empty() const { return fRows.empty(); }
  std::size_t size() const { return fRows.size(); }

 private:
  std::vector<Row> fRows;
};
