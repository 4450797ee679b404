#pragma once
// TConsolidadoSemana: one machine's ISO week (Monday to Sunday), one row per
// tag name, tag identifier and value with the seconds summed over the week's
// stored days. Loads itself when made; rows keep the statement's order.

#include <string>

#include "db/Database.h"
#include "model/ConsolidadoSomado.h"
#include "util/DateTime.h"

namespace model {

// Sums of the day rows of one machine between :diaInicio and :diaFim.
extern const std::string SQL_CONSOLIDADO_SEMANA;

using TConsolidadoSemanaLinha = TConsolidadoSomadoLinha;

class TConsolidadoSemana : public TConsolidadoSomado {
 public:
  // The week that contains `semana`. A database failure raises db::DbError.
  TConsolidadoSemana(const std::string& serial, util::DateTime semana, db::Connection& dbConn);
};

}  // namespace model
