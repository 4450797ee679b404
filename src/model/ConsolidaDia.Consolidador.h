#pragma once
// The day aggregator: a machine's day as the sums of its stored hours
// (consolidadohora family), per tag name, tag identifier and value.

#include <string>

#include "db/Database.h"
#include "model/ConsolidadoDia.h"
#include "util/DateTime.h"

namespace model::ConsolidaDia {

// Sums of the hour rows of one machine between :inicioDia and :fimDia.
extern const std::string SQL_CONSOLIDADO_DIA;

class TConsolidador {
 public:
  explicit TConsolidador(db::Connection& dbConn);

  // The machine's day that contains dtInicio (00:00:00.000 to
  // 23:59:59.999); an empty table when no hour is stored for it. A database
  // failure raises db::DbError.
  TConsolidadoDia get(const std::string& serial, util::DateTime dtInicio);

 private:
  db::Connection& dbConn;
};

}  // namespace model::ConsolidaDia
