#pragma once
// TThConsolidador: the consolidation scheduler. A long-lived worker thread
// that keeps the hour, day, week and month consolidation tables up to date.
//
// It works in cycles: one at start-up and then one at hh:05 of the hour after
// the previous cycle ended, on the server's clock; serving requests does not
// move that time. A cycle runs four passes, hours, days, weeks, months;
// each pass asks the database which machines have data at the level below
// and where the level stopped, and hands every machine's pending range to a
// per-machine thread of that level, at most QtdeThreads at a time, waiting
// for all of them before the next pass. Then it publishes the machines'
// total pulses. Between cycles it serves reconsolidation requests on its own
// thread, level by level, without per-machine threads.
//
// Build it with core::TTornixBaseThread::create<TThConsolidador>(...); end it with
// terminate() and waitFor() (the destructor does both). Termination ends the
// per-machine threads of a running pass too (their statements in flight are
// cancelled); a wait ends at once.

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
#include <string>
#include <string_view>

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
  // Told on the scheduler's thread each time a pass has started a
  // per-machine thread: its level ('H', 'D', 'S', 'M'), serial and range,
  // and how many threads of that level are now held.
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
  };

  // qtdeThreads below 1 is taken as 1 (with an error line in the log).
  // mqtt is borrowed and may be null when opcoes.publicar is set.
  TThConsolidador(platform::EventLoop& mainLoop, core::TDbErrorEvent onDBError,
                  const db::ConnectionParams& database, mqtt::TKovaMQTTClient* mqtt,
                  int32_t qtdeThreads, TOpcoes opcoes = {});
  ~TThConsolidador() override;

  // Queues a reconsolidation of one machine and wakes the scheduler; a newer
  // request for the same serial replaces a pending one. Invalid requests are
  // dropped silently (see instrucaoValida). Safe from any thread; returns at
  // once.
  void reconsolidar(const std::string& serial, const RReconsolidacao& instrucoes);

  // The limit of per-machine threads per pass in force.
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
  // The key of a per-machine thread: the serial, then the range start and
  // end, each as "ddmmyyyyhhnnsszzz".
  static std::string chaveThread(const std::string& serial, util::DateTime inicio,
                                 util::DateTime fim);

 protected:
  void execute() override;
  // Termination wakes the wait and stops a batch's consolidator.
  void onTerminate() override;
  void onConnectError() override;

 private:
  using TDicionarioThreads = std::map<std::string, std::unique_ptr<TThConsolidadorNivel>>;
  using TReconsolidacoes = std::map<std::string, RReconsolidacao>;

  // One pass: every machine's pending range of the level, each in a
  // per-machine thread.
  void consolidarNivel(const Level& nivel, TDicionarioThreads& threads);
  // Waits until the level holds fewer than QtdeThreads threads; false when
  // the scheduler was asked to terminate meanwhile.
  bool aguardarVaga(TDicionarioThreads& threads);
  // Frees the threads that have finished and counts them as done.
  void removerFinalizadas(TDicionarioThreads& threads);
  // Waits for every thread of the level, logging the progress meanwhile.
  void aguardarNivel(TDicionarioThreads& threads);
  // Brings the progress figures up to date and logs the line when due.
  void relatarProgresso();
  // Waits for every thread of the level and frees it.
  void drenar(TDicionarioThreads& threads);
  std::unique_ptr<TThConsolidadorNivel> criarThread(const Level& nivel, const std::string& serial,
                                                    util::DateTime inicio, util::DateTime fim);

  void publicarTotalPulsos();

  TReconsolidacoes tomarReconsolidacoes();
  bool haReconsolidacoes();
  void processarReconsolidacoes(const TReconsolidacoes& reconsolidacoes);
  // False when the connection was lost meanwhile.
  bool reconsolidarCom(const Level& nivel, const std::string& serial,
                       const RReconsolidacao& instrucoes);

  // Waits for the time of the next cycle or a request; says which came.
  platform::WaitResult aguardarProximo();
  // Reopens the own connection when it no longer answers.
  void garantirConexao();
  util::DateTime agora() const;

  std::mutex reconsolidacoesLock;
  TReconsolidacoes reconsolidacoes;  // guarded by reconsolidacoesLock
  // Wakes the wait: set by reconsolidar and by termination.
  platform::Event signalEvent{true, false};
  // Set only by termination: the stop event of a batch's consolidators, so
  // that a request arriving during a batch does not cut it short.
  platform::Event stopEvent{true, false};
  // The threads of each level, in the order of niveis. Changed only by the
  // scheduler's thread, under threadsLock; termination reads them under it.
  std::mutex threadsLock;
  std::array<TDicionarioThreads, niveis.size()> threadsPorNivel;
  // A machine of the running cycle could not reach the database.
  std::atomic<bool> conexaoFalhou{false};
  const db::ConnectionParams database;
  mqtt::TKovaMQTTClient* const mqtt;
  const int32_t QtdeThreads;
  const TOpcoes fOpcoes;
  platform::EventLoop& fMainLoop;
  // hh:05 after the end of the last cycle; only the scheduler's thread uses it.
  util::DateTime proximoCiclo{};
  TProgressoConsolidacao fProgresso;
};

}  // namespace consolidation
