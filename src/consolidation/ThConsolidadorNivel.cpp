#include "consolidation/ThConsolidadorNivel.h"

#include <chrono>
#include <exception>
#include <optional>
#include <utility>

#include "log/uRegisterLog.h"

namespace consolidation {

long long segundosInteiros(util::DateTime inicio, util::DateTime fim) {
  return std::chrono::duration_cast<std::chrono::seconds>(fim - inicio).count();
}

TThConsolidadorNivel::TThConsolidadorNivel(const Level& nivel, platform::EventLoop& mainLoop,
                                           core::TDbErrorEvent dbErrorHandler,
                                           const db::ConnectionParams& databaseParams,
                                           mqtt::TKovaMQTTClient* mqttClient,
                                           std::string machineSerial, util::DateTime inicio,
                                           util::DateTime fim, TOpcoesConsolidacao opcoes)
    : core::TTornixBaseThread(mainLoop, std::move(dbErrorHandler)),
      fNivel(nivel),
      database(databaseParams),
      serial(std::move(machineSerial)),
      diaInicio(inicio),
      diaFim(fim),
      mqtt(mqttClient),
      fOpcoes(std::move(opcoes)) {}

void TThConsolidadorNivel::onTerminate() { signalEvent.set(); }

void TThConsolidadorNivel::onConnectError() {
  if (fOpcoes.reportarErroConexao)
    fOpcoes.reportarErroConexao();
  else
    notifyMainThreadOnDbError(true);
}

util::DateTime TThConsolidadorNivel::cronometro() const {
  if (fOpcoes.cronometro) return fOpcoes.cronometro();
  if (fOpcoes.relogio) return fOpcoes.relogio();
  return util::now();
}

std::string TThConsolidadorNivel::textoDuracao(long long segundos) const {
  std::string texto =
      std::string(fNivel.threadTimingPrefix) + std::to_string(segundos) + "seg. Serial: " + serial;
  if (fNivel.timingNamesRange) {
    texto += " Inicio: " + util::formatDateTime("dd/mm/yyyy hh:nn:ss.zzz", diaInicio) +
             " Fim: " + util::formatDateTime("dd/mm/yyyy hh:nn:ss.zzz", diaFim);
  }
  return texto;
}

void TThConsolidadorNivel::execute() {
  if (!connectDb("KovaIOT_DB_CONN", database)) return;
  const std::unique_ptr<TConsolidadorTemplate> consolidador =
      fNivel.createWriter(*dbConn, signalEvent, fOpcoes.relogio);
  consolidador->aoPerderConexao([this] {
    if (fOpcoes.reportarConexaoPerdida)
      fOpcoes.reportarConexaoPerdida();
    else
      notifyMainThreadOnDbError(false);
  });

  // A day, week or month is made only once all of its hours are: it ends
  // no later than the machine's current hour (diaFim). One that is not over
  // yet is left for a later cycle, which starts after the last stored one.
  const util::DateTime ultimoPeriodo =
      &fNivel == &nivelHora ? diaFim : fNivel.start(diaFim) - std::chrono::milliseconds(1);
  while (!terminated()) {
    const util::DateTime inicio = cronometro();
    if (terminated()) break;

    std::optional<std::string> erro;
    try {
      consolidador->consolidar(serial, diaInicio, ultimoPeriodo);
    } catch (const std::exception& e) {
      erro = e.what();
    } catch (...) {
      erro = "erro desconhecido";
    }
    // A failure is reported even when a termination request came in
    // meanwhile; only the timing line is left out then.
    if (erro)
      LogError(std::string(fNivel.threadErrorPrefix) + serial + " Erro de execução: " + *erro);
    if (terminated()) break;

    const long long segundos = segundosInteiros(inicio, cronometro());
    if (segundos > 10) LogInfo(textoDuracao(segundos));
    terminate();  // one run only
  }
}

}  // namespace consolidation
