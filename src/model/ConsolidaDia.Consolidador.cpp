/*
 * Builds a machine's day by letting the database add up its stored hours: get() derives the day's
 * bounds, binds them to the query and loads the result into a TConsolidadoDia.
 */
#include "model/ConsolidaDia.Consolidador.h"

#include <chrono>

namespace model::ConsolidaDia {

// The inner select finds the tag rows of the day's hours; the outer one sums their values across
// those hours.
const std::string SQL_CONSOLIDADO_DIA =
    "select tag, tagmtconnectid, valor, SUM(tempo) as tempo from consolidadohoravalor chv inner "
    "join ( select tag, tagmtconnectid, id from consolidadohoratag where consolidadohoraid in ( "
    "select id from consolidadohora where sensorid=:serial and data between :inicioDia and "
    ":fimDia) ) cht on (chv.consolidadohoratagid = cht.id) group by tag, tagmtconnectid, valor "
    "order by tagmtconnectid;";

// The connection is borrowed and must outlive this object.
TConsolidador::TConsolidador(db::Connection& connection) : dbConn(connection) {}

TConsolidadoDia TConsolidador::get(const std::string& serial, util::DateTime dtInicio) {
  const util::DateTime inicioDia = util::startOfDay(dtInicio);
  // SQL between includes both ends, so the last millisecond is used to keep the next midnight out.
  const util::DateTime fimDia = inicioDia + std::chrono::days(1) - std::chrono::milliseconds(1);
  TConsolidadoDia dia;
  dia.carregar(dbConn.exec(SQL_CONSOLIDADO_DIA,
                           {{"serial", serial}, {"inicioDia", inicioDia}, {"fimDia", fimDia}}));
  return dia;
}

}  // namespace model::ConsolidaDia
