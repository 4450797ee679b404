#include "consolidation/uConsolidador.Periodo.h"

#include <exception>
#include <utility>
#include <vector>

#include "log/uRegisterLog.h"
#include "metrics/Metrics.h"
#include "util/RowId.h"

namespace consolidation {

TConsolidadorPeriodo::TConsolidadorPeriodo(const Level& nivel, db::Connection& connection,
                                           platform::Event& stopSignal, TRelogio relogio)
    : TConsolidadorTemplate(connection, stopSignal, std::move(relogio)), fNivel(nivel) {}

void TConsolidadorPeriodo::prepararSQL() {
  TConsolidadorTemplate::prepararSQL();
  preencherSQL(qryConsolidado, fNivel.columns, fNivel.table);
  preencherSQL(qryTag, fNivel.tagColumns(), fNivel.tagTable());
  preencherSQL(qryValor, fNivel.valueColumns(), fNivel.valueTable());
}

void TConsolidadorPeriodo::consolidar(const std::string& serial, util::DateTime dtO,
                                      util::DateTime dtF) {
  percorrerPeriodos(serial, fNivel.start(dtO), fNivel.start(dtF), fNivel.start(agora()),
                    fNivel.next);
}

void TConsolidadorPeriodo::consolidarPeriodo(const std::string& serial,
                                             util::DateTime inicioPeriodo) {
  LogNotice(fNivel.consolidatingText(serial, inicioPeriodo));
  const std::string id = util::NewRowId();

  std::vector<TFigura> figuras;
  try {
    figuras = fNivel.read(dbConn, serial, inicioPeriodo);
  } catch (const std::exception& e) {
    registrarFalha(fNivel.readErrorText(serial, inicioPeriodo), e);
    return;
  }
  if (figuras.empty()) {
    LogNotice(std::string(fNivel.emptyText));
    return;
  }

  qryConsolidado.Append(fNivel.periodRow(id, serial, inicioPeriodo));
  for (auto& figura : figuras) {
    const std::string tagRowId = util::NewRowId();
    qryTag.Append({tagRowId, id, std::move(figura.tag), std::move(figura.tagId)});
    for (auto& v : figura.valores)
      qryValor.Append({tagRowId, std::move(v.valor), std::move(v.tempo)});
  }
  anexarExtras(serial, id, inicioPeriodo);

  try {
    aplicarInsercoes({TComandoSQL{
        "delete from " + std::string(fNivel.table) + " where data = :data and sensorid = :sensorid",
        db::Params{{"data", inicioPeriodo}, {"sensorid", serial}}}});
    if (fNivel.code == 'H') metrics::get().machineHoursConsolidated.Increment();
  } catch (const std::exception& e) {
    registrarFalha(fNivel.saveErrorText(serial, inicioPeriodo), e);
  }
}

}  // namespace consolidation
