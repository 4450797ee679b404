/*
 * Builds a machine's daily totals from data already consolidated and stores them in three linked
 * tables. The range is cut to whole days and walked by the base class; each day is read through
 * the model, queued as one parent row plus its figures, then written together with a delete for
 * that same day. The SQL must be prepared before any row is queued.
 */
#include "consolidation/uConsolidador.Dia.h"

#include <chrono>
#include <exception>
#include <optional>

#include "log/uRegisterLog.h"
#include "model/ConsolidaDia.Consolidador.h"
#include "util/RowId.h"

void TConsolidadorDia::prepararSQL() {
  TConsolidadorTemplate::prepararSQL();
  // The column order here must match the order of the values appended in consolidarPeriodo.
  preencherSQL(qryConsolidado, "id, sensorid, dia, mes, ano, data", "consolidadodia");
  preencherSQL(qryTag, "id, consolidadodiaid, tag, tagmtconnectid", "consolidadodiatag");
  preencherSQL(qryValor, "consolidadodiatagid, valor, tempo", "consolidadodiavalor");
}

void TConsolidadorDia::consolidar(const std::string& serial, util::DateTime dtO,
                                  util::DateTime dtF) {
  // Both ends drop to midnight, so a range from day 3 14:30 to day 5 09:00 is walked as days 3, 4
  // and 5, subject to the limit hoje.
  const util::DateTime hoje = util::startOfDay(agora());
  percorrerPeriodos(serial, util::startOfDay(dtO), util::startOfDay(dtF), hoje,
                    [](util::DateTime e) { return e + std::chrono::days(1); });
}

void TConsolidadorDia::consolidarPeriodo(const std::string& serial, util::DateTime inicioPeriodo) {
  const std::string diaMes = util::formatDateTime("dd/mm", inicioPeriodo);
  LogNotice("[ConsolidadorDia] Consolidado dia " + diaMes + " do serial " + serial);

  ConsolidaDia::TConsolidador consolidador(dbConn);
  // One identifier is made up front because the parent row and every figure below it must share
  // it.
  const std::string id = util::NewRowId();

  std::optional<TConsolidadoDia> dia;
  try {
    dia = consolidador.get(serial, inicioPeriodo);
  } catch (const std::exception& e) {
    LogError("[ConsolidadorDia] Erro ao consolidar os dias de " + serial + ": " + e.what());
    return;
  }
  // Leaving before anything is queued also skips the delete, so a day already stored stays as it
  // is when no figures are found.
  if (dia->empty()) {
    LogNotice("[ConsolidadorDia] Nenhuma hora consolidada");
    return;
  }

  const util::DateParts p = util::parts(inicioPeriodo);
  qryConsolidado.Append({id, serial, p.day, p.month, p.year, inicioPeriodo});
  for (const auto& linha : dia->rows())
    anexarFigura(id, linha.tag, linha.tagid, linha.valor, linha.tempo);

  try {
    // Without this delete, consolidating a day again would leave its earlier row beside the new
    // one.
    aplicarInsercoes(
        {TComandoSQL{"delete from consolidadodia where data = :data and sensorid = :sensorid",
                     db::Params{{"data", inicioPeriodo}, {"sensorid", serial}}}});
  } catch (const std::exception&) {
    // The exception stops here, so the caller gets a normal return even when the day was not
    // saved.
    LogError("[ConsolidadorDia] Erro ao salvar o consolidado do dia " + diaMes + " do serial " +
             serial + " no banco.");
  }
}
