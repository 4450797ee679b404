#pragma once
// TThConsolidadorNivel: the per-machine consolidation thread of one level
// (consolidation::Level). It opens its own connection, builds the level's
// writer on it, consolidates its range once, logs how long that took when it
// took more than 10 whole seconds, and ends. It starts running when
// construction completes; build it with core::TTornixBaseThread::create.
//
// TThConsolidadorDe<level> is the thread of one level as a type of its own:
// TThConsolidadorHora, TThConsolidadorDia, TThConsolidadorSemana and
// TThConsolidadorMes.

#include <functional>
#include <memory>
#include <string>

#include "consolidation/Level.h"
#include "consolidation/uConsolidador.Template.h"
#include "core/uTornixBaseThread.h"
#include "db/ConnectionParams.h"
#include "platform/Event.h"
#include "util/DateTime.h"

namespace mqtt {
class TKovaMQTTClient;
}

namespace consolidation {

// Clocks and hooks of a per-machine run. Empty members keep the defaults.
struct TOpcoesConsolidacao {
  // The server's local clock: decides which periods are complete; also
  // times the run unless cronometro is set. Default util::now.
  TConsolidadorTemplate::TRelogio relogio;
  // Times the run for the timing line.
  TConsolidadorTemplate::TRelogio cronometro;
  // Called on the worker's own thread instead of queuing its own notice
  // when the connection cannot be opened. The scheduler passes one that
  // queues the notice on the scheduler's behalf, because it frees finished
  // workers at once and a worker's own queued notices go with it.
  std::function<void()> reportarErroConexao;
  // The same for a connection lost while consolidating (a non-critical
  // notice by default).
  std::function<void()> reportarConexaoPerdida;
};

class TThConsolidadorNivel : public core::TTornixBaseThread {
 public:
  // diaInicio and diaFim are the range in the machine's local time; mqtt is
  // borrowed and not used by the run.
  TThConsolidadorNivel(const Level& nivel, platform::EventLoop& mainLoop,
                       core::TDbErrorEvent onDBError, const db::ConnectionParams& database,
                       mqtt::TKovaMQTTClient* mqtt, std::string serial, util::DateTime diaInicio,
                       util::DateTime diaFim, TOpcoesConsolidacao opcoes = {});

  const Level& nivel() const { return fNivel; }

 protected:
  void execute() override;
  // Termination also stops the consolidator before its next period.
  void onTerminate() override;
  void onConnectError() override;

 private:
  util::DateTime cronometro() const;
  std::string textoDuracao(long long segundos) const;

  const Level& fNivel;
  const db::ConnectionParams database;
  platform::Event signalEvent{true, false};  // the consolidator's stop event
  const std::string serial;
  const util::DateTime diaInicio;
  const util::DateTime diaFim;
  mqtt::TKovaMQTTClient* const mqtt;  // borrowed; the run does not use it
  const TOpcoesConsolidacao fOpcoes;
};

template <const Level& L>
class TThConsolidadorDe : public TThConsolidadorNivel {
 public:
  TThConsolidadorDe(platform::EventLoop& mainLoop, core::TDbErrorEvent dbErrorHandler,
                    const db::ConnectionParams& databaseParams, mqtt::TKovaMQTTClient* mqttClient,
                    std::string machineSerial, util::DateTime inicio, util::DateTime fim,
                    TOpcoesConsolidacao opcoes = {})
      : TThConsolidadorNivel(L, mainLoop, std::move(dbErrorHandler), databaseParams, mqttClient,
                             std::move(machineSerial), inicio, fim, std::move(opcoes)) {}
};

// Whole seconds from inicio to fim, the remainder dropped.
long long segundosInteiros(util::DateTime inicio, util::DateTime fim);

}  // namespace consolidation
