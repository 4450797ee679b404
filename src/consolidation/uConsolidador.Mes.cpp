/*
 * Builds a machine's monthly totals and stores them as a month row with tag and value rows below
 * it. The walk hands over one month start at a time; its figures are read, buffered under a new
 * identifier and then written in place of the stored month. Read and store errors are logged and
 * go no further.
 */
#include "consolidation/uConsolidador.Mes.h"

#include <exception>
#include <optional>

#include "log/uRegisterLog.h"
#include "model/uConsolidadoMes.h"
#include "util/RowId.h"

void TConsolidadorMes::prepararSQL() {
  TConsolidadorTemplate::prepararSQL();
  // The column order must match the values appended in consolidarPeriodo: month before year, so
  // March 2024 goes in as 3, 2024.
  preencherSQL(qryConsolidado, "id, sensorid, mes, ano, data", "consolidadomes");
  preencherSQL(qryTag, "id, consolidadomesid, tag, tagmtconnectid", "consolidadomestag");
  preencherSQL(qryValor, "consolidadomestagid, valor, tempo", "consolidadomesvalor");
}

void TConsolidadorMes::consolidar(const std::string& serial, util::DateTime dtO,
                                  util::DateTime dtF) {
  // Both ends are cut to month starts, so a range from 15 March begins at 1 March.
  const util::DateTime mesAtual = util::startOfMonth(agora());
  percorrerPeriodos(serial, util::startOfMonth(dtO), util::startOfMonth(dtF), mesAtual,
                    [](util::DateTime e) { return util::addMonths(e, 1); });
}

void TConsolidadorMes::consolidarPeriodo(const std::string& serial, util::DateTime inicioPeriodo) {
  LogNotice("[ConsolidadorMes] Consolidador o mês " +
            util::formatDateTime("mm/yyyy", inicioPeriodo) + " do serial " + serial);

  const std::string id = util::NewRowId();
  // Optional so that construction can fail inside the try while the object outlives it.
  std::optional<TConsolidadoMes> tabela;
  try {
    tabela.emplace(serial, inicioPeriodo, dbConn);
  } catch (const std::exception& e) {
    LogError("[ConsolidadorMes] Erro ao consolidar dias do mês " +
             util::formatDateTime("mm/yy", inicioPeriodo) + " do serial " + serial +
             " em meses: " + e.what());
    return;
  }
  // Returning before anything is buffered or deleted leaves an already stored month as it was.
  if (tabela->empty()) {
    LogNotice("[ConsolidadorMes] Nenhum dia consolidado em mês");
    return;
  }

  const util::DateParts p = util::parts(inicioPeriodo);
  qryConsolidado.Append({id, serial, p.month, p.year, inicioPeriodo});
  for (const auto& linha : tabela->rows())
    anexarFigura(id, linha.tag, linha.tagID, linha.valor, linha.tempoAcumulado);

  try {
    // The delete finds the old row by the same month start just appended.
    aplicarInsercoes(
        {TComandoSQL{"delete from consolidadomes where data = :data and sensorid = :sensorid",
                     db::Params{{"data", inicioPeriodo}, {"sensorid", serial}}}});
  } catch (const std::exception&) {
    LogError("[ConsolidadorMes] Erro ao persistir consolidado mês do serial " + serial +
             " no banco de dados");
  }
}
