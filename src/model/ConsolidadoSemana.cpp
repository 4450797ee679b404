#include "model/ConsolidadoSemana.h"

#include <chrono>

const std::string SQL_CONSOLIDADO_SEMANA =
    "select tag, tagmtconnectid, valor, SUM(tempo) as tempo from consolidadodiavalor cdv inner "
    "join (select tag, tagmtconnectid, id from consolidadodiatag where consolidadodiaid in "
    "(select id from consolidadodia where sensorid=:serial and data between :diaInicio and "
    ":diaFim)) cdt on (cdv.consolidadodiatagid = cdt.id) group by tag, tagmtconnectid, valor "
    "order by tagmtconnectid;";

TConsolidadoSemana::TConsolidadoSemana(const std::string& serial, util::DateTime semana,
                                       db::Connection& dbConn) {
  const util::DateTime diaInicio = util::startOfWeek(semana);
  const util::DateTime diaFim = diaInicio + std::chrono::days(7) - std::chrono::milliseconds(1);
  const db::Result r = dbConn.exec(
      SQL_CONSOLIDADO_SEMANA, {{"serial", serial}, {"diaInicio", diaInicio}, {"diaFim", diaFim}});
  if (r.empty()) return;
  const int cTag = r.column("tag");
  const int cTagId = r.column("tagmtconnectid");
  const int cValor = r.column("valor");
  const int cTempo = r.column("tempo");
  fRows.reserve(static_cast<std::size_t>(r.rowCount()));
  for (int i = 0; i < r.rowCount(); ++i) {
    fRows.push_back(Row{r.getString(i, cTag), r.getString(i, cTagId), r.getString(i, cValor),
                        r.getInt(i, cTempo)});
  }
}
