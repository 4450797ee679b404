#pragma once
// TConsolidadoMes: one machine's calendar month, one row per tag name, tag
// identifier and value with the seconds summed over the month's stored days.
// Loads itself when made; rows keep the statement's order.

#include <string>

#include "db/Database.h"
#include "model/ConsolidadoSomado.h"
#include "util/DateTime.h"

namespace model {

// Sums of the day rows of one machine whose month starts at :primeiroDiaMes.
extern const std::string SQL_CONSOLIDADO_MES;

using TConsolidadoMesLinha = TConsolidadoSomadoLinha;

class TConsolidadoMes : public TConsolidadoSomado {
 public:
  // The month that contains MesOf. A database failure raises db::DbError.
  TConsolidadoMes(const std::string& sensorID, util::DateTime MesOf, db::Connection& dbConn);
};

}  // namespace model
