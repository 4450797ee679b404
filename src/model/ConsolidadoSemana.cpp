/*
 * Loads a machine's week on construction, by summing its stored days in the database.
 */
#include "model/ConsolidadoSemana.h"

#include <chrono>

namespace model {

// Days are chosen in the innermost select, their tags around it, and the values are summed
// outside.
const std::string SQL_CONSOLIDADO_SEMANA =
    "select tag, tagmtconnectid, valor, SUM(tempo) as tempo from consolidadodiavalor cdv inner "
    "join (select tag, tagmtconnectid, id from consolidadodiatag where consolidadodiaid in "
    "(select id from consolidadodia where sensorid=:serial and data between :diaInicio and "
    ":diaFim)) cdt on (cdv.consolidadodiatagid = cdt.id) group by tag, tagmtconnectid, valor "
    "order by tagmtconnectid;";

TConsolidadoSemana::TConsolidadoSemana(const std::string& serial, util::DateTime semana,
                                       db::Connection& dbConn) {
  const util::DateTime diaInicio = util::startOfWeek(semana);
  // Seven days less a millisecond, since between includes its upper bound: the next Monday at
  // 00:00 stays out.
  const util::DateTime diaFim = diaInicio + std::chrono::days(7) - std::chrono::milliseconds(1);
  const db::Result r = dbConn.exec(
      SQL_CONSOLIDADO_SEMANA, {{"serial", serial}, {"diaInicio", diaInicio}, {"diaFim", diaFim}});
  carregar(r);
}

}  // namespace model
