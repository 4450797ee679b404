#pragma once
// TThConsolidadorNivel: the per-machine consolidation thread of one level
// (consolidation::Level). It opens its own connection, builds the level's
// writer on it, consolidates its range once, logs how long that took when it
// took more than 10 whole seconds, and ends. It starts running when
// construction completes; build it with core::TTornixBaseThread::create.
//
// TTrabalhadorConsolidacao: a worker of the scheduler's pool, which the
// scheduler uses instead of a thread per machine. It runs the ranges of any
// level handed to it, one at a time, the same way (consolidarFaixa), on one
// connection kept for its whole life and with one writer per level built on
// that connection once.
//
// TThConsolidadorDe<level> is the thread of one level as a type of its own:
// TThConsolidadorHora, TThConsolidadorDia, TThConsolidadorSemana and
// TThConsolidadorMes.

#include <array>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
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
  // Called on the worker's thread when a machine's walk ended because its
  // data changed meanwhile (TConsolidadorTemplate::fonteAlterada): the
  // levels made from that level must wait for the next cycle.
  std::function<void(const std::string& serial)> reportarFonteAlterada{};
};

// One machine's range of one level: diaInicio and diaFim in the machine's
// local time.
struct TFaixaConsolidacao {
  const Level* nivel = nullptr;
  std::string serial;
  util::DateTime diaInicio{};
  util::DateTime diaFim{};
  // The server's local time by which the run judges which periods are over
  // (the start of the cycle it belongs to); empty: the clock when it runs.
  std::optional<util::DateTime> momento{};
};

// Consolidates faixa with consolidador, a writer of faixa's level. A failure
// is logged with the level's error prefix; a run that took more than 10 whole
// seconds on the stopwatch (opcoes) logs its timing line unless interrompido()
// says it was cut short.
void consolidarFaixa(TConsolidadorTemplate& consolidador, const TFaixaConsolidacao& faixa,
                     const TOpcoesConsolidacao& opcoes, const std::function<bool()>& interrompido);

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

class TTrabalhadorConsolidacao : public core::TTornixBaseThread {
 public:
  // opcoes as for a per-machine thread. aoConcluir runs on the worker's
  // thread after each range, whatever its outcome. Build it with
  // core::TTornixBaseThread::create; destroying it ends a range in progress
  // (its statement in flight is cancelled).
  TTrabalhadorConsolidacao(platform::EventLoop& mainLoop, core::TDbErrorEvent onDBError,
                           const db::ConnectionParams& database, TOpcoesConsolidacao opcoes,
                           std::function<void()> aoConcluir);

  // Hands a range over; only while livre(). With verificarConexao the
  // connection is tried first and opened again when the server dropped it
  // (the first range of a cycle: hours may have passed since the last use).
  void entregar(TFaixaConsolidacao faixa, bool verificarConexao);
  // The last range handed over is done.
  bool livre() const;

 protected:
  void execute() override;
  // Termination also stops the writer before its next period.
  void onTerminate() override;
  void onConnectError() override;

 private:
  void executar(const TFaixaConsolidacao& faixa, bool verificarConexao);
  // The connection is open and usable; opens it when it is not.
  bool conectar(bool verificar);
  TConsolidadorTemplate& escritor(const Level& nivel);

  const db::ConnectionParams database;
  const TOpcoesConsolidacao fOpcoes;
  const std::function<void()> aoConcluir;
  platform::Event parada{true, false};  // the writers' stop event

  mutable std::mutex lock;
  std::condition_variable entregue;
  std::optional<TFaixaConsolidacao> pendente;  // guarded by lock
  bool verificarPendente = false;              // guarded by lock
  bool ocupado = false;                        // guarded by lock

  // The worker's thread only. Writers hold statements of the connection they
  // were built on, so they go with it; their clock reads momento, the moment
  // the range in hand is judged by.
  bool conectado = false;
  util::DateTime momento{};
  std::array<std::unique_ptr<TConsolidadorTemplate>, niveis.size()> escritores;
};

// Whole seconds from inicio to fim, the remainder dropped.
long long segundosInteiros(util::DateTime inicio, util::DateTime fim);

}  // namespace consolidation
