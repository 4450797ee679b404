#pragma once
// What the four per-machine consolidation threads share (TThConsolidadorHora,
// TThConsolidadorDia, TThConsolidadorSemana, TThConsolidadorMes): each opens
// its own connection, builds its level's consolidator on it, consolidates
// its range once, logs how long that took when it took more than 10 whole
// seconds, and ends. The levels differ only in the consolidator and the log
// texts.

#include <functional>
#include <memory>
#include <string>

#include "consolidation/uConsolidador.Template.h"
#include "core/uTornixBaseThread.h"
#include "platform/Event.h"
#include "util/DateTime.h"

namespace mqtt {
class TKovaMQTTClient;
}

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
};

class TThConsolidadorNivel : public TTornixBaseThread {
 public:
  // Ends the run (the consolidator stops before its next period) and waits.
  ~TThConsolidadorNivel() override;

 protected:
  using TFabrica = std::function<std::unique_ptr<TConsolidadorTemplate>(
      db::Connection&, platform::Event&, TConsolidadorTemplate::TRelogio)>;

  // How one level differs from the others.
  struct TNivel {
    TFabrica criarConsolidador;
    std::string prefixoErro;     // "[ThConsolidadorDia] Serial: "
    std::string prefixoDuracao;  // "[ThConsolidadorDia] Fim da consolidação. Em: "
    bool duracaoComPeriodo;      // the timing line names the range
  };

  TThConsolidadorNivel(TNivel nivel, platform::EventLoop& mainLoop, TDbErrorEvent onDBError,
                       const TApiSettings& apiSettings, mqtt::TKovaMQTTClient* mqtt,
                       std::string serial, util::DateTime diaInicio, util::DateTime diaFim,
                       TOpcoesConsolidacao opcoes);

  void execute() override;
  // Termination also stops the consolidator before its next period.
  void onTerminate() override;
  void onConnectError() override;

 private:
  util::DateTime cronometro() const;
  std::string textoDuracao(long long segundos) const;

  const TNivel fNivel;
  const TApiSettings apiSettings;
  platform::Event signalEvent{true, false};  // the consolidator's stop event
  const std::string serial;
  const util::DateTime diaInicio;
  const util::DateTime diaFim;
  mqtt::TKovaMQTTClient* const mqtt;  // borrowed; the run does not use it
  const TOpcoesConsolidacao fOpcoes;
};

// Whole seconds from inicio to fim, the remainder dropped.
long long segundosInteiros(util::DateTime inicio, util::DateTime fim);
