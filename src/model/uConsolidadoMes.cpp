/*
 * Loads a month's totals for one sensor by running a single grouped query and passing its rows to
 * carregar.
 */
#include "model/uConsolidadoMes.h"

namespace model {

// Dollar quotes make $$month$$ a string literal; date_trunc must equal :primeiroDiaMes exactly, so
// the parameter has to be a month's first instant.
const std::string SQL_CONSOLIDADO_MES =
    "select tag, tagmtconnectid, valor, SUM(tempo) as tempo from consolidadodiavalor cv inner "
    "join (select tag, tagmtconnectid, ct.id from consolidadodiatag ct inner join consolidadodia "
    "c on ct.consolidadodiaid = c.id where sensorid = :sensor and date_trunc($$month$$, data) = "
    ":primeiroDiaMes) ctc on (cv.consolidadodiatagid = ctc.id) group by tag, tagmtconnectid, "
    "valor order by tagmtconnectid;";

TConsolidadoMes::TConsolidadoMes(const std::string& sensorID, util::DateTime MesOf,
                                 db::Connection& dbConn) {
  const db::Result r = dbConn.exec(
      SQL_CONSOLIDADO_MES, {{"sensor", sensorID}, {"primeiroDiaMes", util::startOfMonth(MesOf)}});
  carregar(r);
}

}  // namespace model
