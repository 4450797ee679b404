#pragma once
// TThConsolidador: the consolidation scheduler. A long-lived worker thread
// that keeps the hour, day, week and month consolidation tables up to date.
//
// It works in cycles: one at start-up and then one at hh:05 of the hour after
// the previous cycle ended, on the server's clock; serving requests does not
// move that time. A cycle runs four passes, hours, days, weeks, months;
// each pass asks the database which machines have data at the level below
// and where the level stopped, and hands every machine's pending range, in
// turn, to the next free worker of a fixed pool of QtdeThreads, waiting for
// all of them before the next pass. Then it publishes the machines' total
// pulses. Each worker keeps one connection (opened at its first range,
// opened again after a loss) and its writers for the scheduler's whole life.
// Between cycles it serves reconsolidation requests on its own thread,
// level by level, without the workers.
//
// Build it with core::TTornixBaseThread::create<TThConsolidador>(...); end it with
// terminate() and waitFor() (the destructor does both). Termination ends the
// workers too (their statements in flight are cancelled); a wait ends at
// once.

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "consolidation/Level.h"
#include "consolidation/ProgressoConsolidacao.h"
#include "consolidation/RReconsolidacao.h"
#include "consolidation/ThConsolidadorNivel.h"
#include "consolidation/uTotalPulsesPublisher.h"
#include "core/uTornixBaseThread.h"
#include "platform/Event.h"
#include "util/DateTime.h"

namespace mqtt {
class TKovaMQTTClient;
}

namespace consolidation {

class TThConsolidador : public core::TTornixBaseThread {
 public:
  using TRelogio = TConsolidadorTemplate::TRelogio;
  // The wait between cycles: waits on signalEvent for at most timeout and
  // says whether it was set. It must return once signalEvent is set.
  using TEspera = std::function<platform::WaitResult(platform::Event& signalEvent,
                                                     std::chrono::milliseconds timeout)>;
  // Told on the scheduler's thread each time a pass has handed a machine to
  // a worker: its level ('H', 'D', 'S', 'M'), serial and range, and how many
  // workers the pass now holds (a worker is held from the hand-over until
  // the scheduler has seen its range done).
  using TThreadIniciada =
      std::function<void(char nivel, const std::string& serial, util::DateTime inicio,
                         util::DateTime fim, std::size_t threadsNoNivel)>;

  // Clocks and hooks; empty members keep the defaults.
  struct TOpcoes {
    // The server's local clock (cycles, range ends, complete periods,
    // request checks, the total-pulse figures). Default util::now.
    TRelogio relogio;
    // The hh:05 wait. Default: signalEvent.wait(timeout).
    TEspera esperar;
    // Where the total-pulse messages go instead of the MQTT client.
    TTotalPulsesPublisher::TPublishFunc publicar;
    TThreadIniciada threadIniciada;
    // Times a cycle for its progress lines and figures. Default: the
    // steady clock.
    TProgressoConsolidacao::TCronometro cronometroProgresso;
    // A cycle that has run this long logs its progress, then at most once
    // per this interval. Default 10 seconds.
    std::optional<std::chrono::milliseconds> intervaloProgresso;
    // Told on the scheduler's thread as a batch takes the pending requests,
    // before it clears the wake-up.
    std::function<void()> aoTomarReconsolidacoes;
  };

  // qtdeThreads below 1 is taken as 1 (with an error line in the log).
  // mqtt is borrowed and may be null when opcoes.publicar is set.
  TThConsolidador(platform::EventLoop& mainLoop, core::TDbErrorEvent onDBError,
                  const db::ConnectionParams& database, mqtt::TKovaMQTTClient* mqtt,
                  int32_t qtdeThreads, TOpcoes opcoes = {});
  ~TThConsolidador() override;

  // Queues a reconsolidation of one machine and wakes the scheduler; a newer
  // request for the same serial replaces a pending one. Invalid requests are
  // dropped silently (see instrucaoValida). A request whose walk meets data
  // that changed meanwhile is queued again, whole. Safe from any thread;
  // returns at once.
  void reconsolidar(const std::string& serial, const RReconsolidacao& instrucoes);

  // The number of workers in force.
  int32_t qtdeThreads() const { return QtdeThreads; }

  // The running (or last) cycle's progress. Safe from any thread.
  TFigurasProgresso progresso() const { return fProgresso.figuras(); }

  // A request is served when the serial (blanks already trimmed) is not
  // empty, dtFinal is after day 0 of the day-count scale, dtInicial is not
  // later than the current UTC time (agoraLocal through the process's zone)
  // and nivel is not the null character.
  static bool instrucaoValida(const std::string& serial, const RReconsolidacao& instrucoes,
                              util::DateTime agoraLocal);
  // The start of the hour of agoraLocal, expressed in UTC.
  static util::DateTime inicioHoraUtc(util::DateTime agoraLocal);
  // From agoraLocal to five minutes past the next full hour.
  static std::chrono::milliseconds tempoAteProximoCiclo(util::DateTime agoraLocal);
  // The key of a machine's range in a pass: the serial, then the range start
  // and end, each as "ddmmyyyyhhnnsszzz".
  static std::string chaveThread(const std::string& serial, util::DateTime inicio,
                                 util::DateTime fim);

 protected:
  void execute() override;
  // Termination wakes the wait, stops a batch's consolidator and ends the
  // workers.
  void onTerminate() override;
  void onConnectError() override;

 private:
  // A worker and whether the pass holds it.
  struct TVaga {
    std::unique_ptr<TTrabalhadorConsolidacao> trabalhador;
    bool emUso = false;
    std::uint64_t ultimoCiclo = 0;  // of its last range
  };
  using TReconsolidacoes = std::map<std::string, RReconsolidacao>;

  void criarTrabalhadores();
  void encerrarTrabalhadores();
  // One pass: every machine's pending range of the level, each handed to a
  // worker.
  void consolidarNivel(const Level& nivel);
  // A worker the pass does not hold, once there is one; null when the
  // scheduler was asked to terminate meanwhile.
  TVaga* aguardarVaga();
  TVaga* vagaLivre();
  // Lets go of the workers whose range is done and counts them as done.
  void recolherConcluidas();
  // Waits for every worker of the pass, logging the progress meanwhile.
  void aguardarNivel();
  // Brings the progress figures up to date and logs the line when due.
  void relatarProgresso();
  TOpcoesConsolidacao opcoesTrabalhador();

  void publicarTotalPulsos();

  TReconsolidacoes tomarReconsolidacoes();
  bool haReconsolidacoes();
  // Serves the requests; those cut short by changed data are pending again.
  void processarReconsolidacoes(const TReconsolidacoes& reconsolidacoes);
  // How one level of a request ended: done, or its walk ended early because
  // the connection was lost (or a stop cancelled a statement) or the data
  // changed meanwhile.
  enum class TFimNivel { Feito, ConexaoPerdida, FonteAlterada };
  // Redoes one level of a request, judging at momento which periods are
  // over.
  TFimNivel reconsolidarCom(const Level& nivel, const std::string& serial,
                            const RReconsolidacao& instrucoes, util::DateTime momento);

  // Waits for the time of the next cycle or a request; says which came.
  // Returns at once when termination was asked for.
  platform::WaitResult aguardarProximo();
  // Reopens the own connection when it no longer answers.
  void garantirConexao();
  util::DateTime agora() const;

  std::mutex reconsolidacoesLock;
  TReconsolidacoes reconsolidacoes;  // guarded by reconsolidacoesLock
  // Requests cut short by data that changed under them, to run again whole
  // (the scheduler's thread alone).
  TReconsolidacoes aRepetir_;
  // Wakes the wait: set by reconsolidar and by termination.
  platform::Event signalEvent{true, false};
  // Set only by termination: the stop event of a batch's consolidators, so
  // that a request arriving during a batch does not cut it short.
  platform::Event stopEvent{true, false};
  // Set by a worker when it is done with a range, and by termination.
  platform::Event trabalhoConcluido{false, false};
  // A machine of the running cycle could not reach the database.
  std::atomic<bool> conexaoFalhou{false};
  // Machines whose walk of the running cycle ended on data that changed
  // meanwhile: the levels made from that level wait for the next cycle,
  // which makes the missing periods first.
  std::mutex adiadasLock;
  std::set<std::string> adiadas;  // guarded by adiadasLock
  const db::ConnectionParams database;
  mqtt::TKovaMQTTClient* const mqtt;
  const int32_t QtdeThreads;
  const TOpcoes fOpcoes;
  platform::EventLoop& fMainLoop;
  // hh:05 after the end of the last cycle; only the scheduler's thread uses it.
  util::DateTime proximoCiclo{};
  // The local clock when the running cycle began. Every pass of the cycle
  // judges by it which periods are over and where ranges end, so that a
  // cycle running past an hour never makes a day, week or month from fewer
  // hours than its hour pass made. The scheduler's thread only.
  util::DateTime momentoCiclo{};
  // Each machine's range end in the running cycle's hour pass. A later
  // pass ends no later: the machine's bias may change meanwhile, and a day
  // must not reach past the hours made. The scheduler's thread only.
  std::map<std::string, util::DateTime> fimDasHoras;
  TProgressoConsolidacao fProgresso;
  // Counts the cycles, so that each worker tries its connection at its first
  // range of a cycle. The scheduler's thread only.
  std::uint64_t ciclos = 0;
  // The pool. Filled and emptied by the scheduler's thread, under
  // trabalhadoresLock; termination reaches the workers under it. Declared
  // last: the workers use the members above until they have ended.
  std::mutex trabalhadoresLock;
  std::vector<TVaga> vagas;
};

}  // namespace consolidation
