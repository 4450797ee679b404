/*
 * Replaces one machine's stored weeks with freshly computed ones. prepararSQL ties the three
 * inherited buffers to their tables, and consolidar hands the week starts to the base walk. For a
 * finished week the base opens the buffers and calls consolidarPeriodo, which fills them and has
 * aplicarInsercoes store them.
 */
#include "consolidation/uConsolidador.Semana.h"

#include <chrono>
#include <exception>
#include <optional>

#include "log/uRegisterLog.h"
#include "model/ConsolidadoSemana.h"
#include "util/RowId.h"

void TConsolidadorSemana::prepararSQL() {
  // Must come first: it restores the COLUMNS and TABLE placeholders that preencherSQL replaces.
  TConsolidadorTemplate::prepararSQL();
  preencherSQL(qryConsolidado, "id, sensorid, semana, ano, data", "consolidadosemana");
  preencherSQL(qryTag, "id, consolidadosemanaid, tag, tagmtconnectid", "consolidadosemanatag");
  preencherSQL(qryValor, "consolidadosemanatagid, valor, tempo", "consolidadosemanavalor");
}

void TConsolidadorSemana::consolidar(const std::string& serial, util::DateTime dtO,
                                     util::DateTime dtF) {
  const util::DateTime semanaAtual = util::startOfWeek(agora());
  // Both ends are snapped to week starts, so steps of seven days stay on them. The current week
  // fails the base's e < periodoAtual test and is not stored.
  percorrerPeriodos(serial, util::startOfWeek(dtO), util::startOfWeek(dtF), semanaAtual,
                    [](util::DateTime e) { return e + std::chrono::days(7); });
}

void TConsolidadorSemana::consolidarPeriodo(const std::string& serial,
                                            util::DateTime inicioPeriodo) {
  const std::string semana = std::to_string(util::isoWeek(inicioPeriodo));
  LogNotice("[ConsolidadorSemana] Consolidado semana " + semana + " do serial " + serial);

  // Made here rather than by the database, so tag rows can refer to the parent before it is
  // inserted.
  const std::string id = util::NewRowId();
  std::optional<TConsolidadoSemana> tabela;
  try {
    tabela.emplace(serial, inicioPeriodo, dbConn);
  } catch (const std::exception& e) {
    LogError("[ConsolidadorSemana] Erro ao consolidar a semana " + semana + " do serial " + serial +
             ": " + e.what());
    return;
  }
  if (tabela->empty()) {
    LogNotice("[ConsolidadorSemana] Nenhum dia consolidado em semana");
    return;
  }

  // Values follow the column order given in prepararSQL.
  qryConsolidado.Append(
      {id, serial, util::isoWeek(inicioPeriodo), util::yearOf(inicioPeriodo), inicioPeriodo});
  for (const auto& linha : tabela->rows())
    anexarFigura(id, linha.tag, linha.tagID, linha.valor, linha.tempoAcumulado);

  try {
    aplicarInsercoes(
        {TComandoSQL{"delete from consolidadosemana where data = :data and sensorid = :sensorid",
                     db::Params{{"data", inicioPeriodo}, {"sensorid", serial}}}});
  } catch (const std::exception&) {
    LogError("[ConsolidadorSemana] Erro ao persistir consolidado de " + serial + " da semana " +
             semana + " no banco de dados.");
  }
}
