#include "consolidation/ThConsolidador.h"

#include <algorithm>
#include <exception>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "log/uRegisterLog.h"
#include "metrics/Metrics.h"
#include "util/Text.h"
#include "webapi/webapi.dao.pgConsolidatedDao.h"

using namespace std::chrono_literals;

namespace consolidation {

namespace {

// How long the scheduler waits for a worker before it looks at the progress
// figures again.
constexpr std::chrono::milliseconds esperaPorTrabalho{250};

int32_t limiteDeThreads(int32_t configurado) {
  if (configurado >= 1) return configurado;
  LogError("[ThConsolidador] Quantidade de threads inválida (" + std::to_string(configurado) +
           "); usando 1.");
  return 1;
}

// An error line for a failure; a statement a stop cancelled is none.
void registrarErro(const std::string& texto, const std::exception& e) {
  if (!interrompidoPorParada(e)) LogError(texto + e.what());
}

}  // namespace

TThConsolidador::TThConsolidador(platform::EventLoop& mainLoop, core::TDbErrorEvent dbErrorHandler,
                                 const db::ConnectionParams& databaseParams,
                                 mqtt::TKovaMQTTClient* mqttClient, int32_t qtdeThreads,
                                 TOpcoes opcoes)
    : core::TTornixBaseThread(mainLoop, std::move(dbErrorHandler)),
      database(databaseParams),
      mqtt(mqttClient),
      QtdeThreads(limiteDeThreads(qtdeThreads)),
      fOpcoes(std::move(opcoes)),
      fMainLoop(mainLoop),
      fProgresso(fOpcoes.cronometroProgresso,
                 fOpcoes.intervaloProgresso.value_or(TProgressoConsolidacao::intervaloPadrao)) {}

TThConsolidador::~TThConsolidador() { encerrarTrabalhadores(); }

// --- static helpers -----------------------------------------------------------

bool TThConsolidador::instrucaoValida(const std::string& serial, const RReconsolidacao& instrucoes,
                                      util::DateTime agoraLocal) {
  const util::DateTime agoraUtc{util::localToUtc(agoraLocal).time_since_epoch()};
  return !serial.empty() && util::toDayCount(instrucoes.dtFinal) > 0 &&
         instrucoes.dtInicial <= agoraUtc && instrucoes.nivel != '\0';
}

util::DateTime TThConsolidador::inicioHoraUtc(util::DateTime agoraLocal) {
  const util::DateTime inicioHora = util::startOfHour(agoraLocal);
  return util::DateTime{util::localToUtc(inicioHora).time_since_epoch()};
}

std::chrono::milliseconds TThConsolidador::tempoAteProximoCiclo(util::DateTime agoraLocal) {
  const util::DateTime proximaHora = util::startOfHour(agoraLocal) + 60min;
  return 5min + (proximaHora - agoraLocal);
}

std::string TThConsolidador::chaveThread(const std::string& serial, util::DateTime inicio,
                                         util::DateTime fim) {
  return serial + util::formatDateTime("ddmmyyyyhhnnsszzz", inicio) +
         util::formatDateTime("ddmmyyyyhhnnsszzz", fim);
}

// --- thread -------------------------------------------------------------------

void TThConsolidador::onTerminate() {
  stopEvent.set();
  signalEvent.set();
  trabalhoConcluido.set();
  // The pass's machines end too: their statements are cancelled, their
  // ranges are done again by the next cycle.
  std::lock_guard lock(trabalhadoresLock);
  for (TVaga& vaga : vagas) vaga.trabalhador->terminate();
}

void TThConsolidador::onConnectError() { notifyMainThreadOnDbError(true); }

util::DateTime TThConsolidador::agora() const {
  return fOpcoes.relogio ? fOpcoes.relogio() : util::now();
}

void TThConsolidador::execute() {
  if (!connectDb("KovaIOT_DB_CONN", database)) return;
  criarTrabalhadores();

  platform::WaitResult resultado = platform::WaitResult::TimedOut;  // start with a cycle
  util::DateTime inicio = agora();
  while (!terminated()) {
    const bool ciclo = resultado != platform::WaitResult::Signaled;
    const auto inicioMedido = metrics::Metrics::Clock::now();
    bool completo = false;
    try {
      if (ciclo) {
        inicio = agora();
        momentoCiclo = inicio;
        fimDasHoras.clear();
        fProgresso.iniciarCiclo();
        LogInfo("[ThConsolidador] Rodando a consolidação");
        if (terminated()) break;
        garantirConexao();
        conexaoFalhou = false;
        {
          std::lock_guard lock(adiadasLock);
          adiadas.clear();
        }
        ++ciclos;
        // A stop ends the cycle between passes too.
        for (std::size_t i = 0; i < niveis.size() && !conexaoFalhou && !terminated(); ++i)
          consolidarNivel(*niveis[i]);
        if (terminated()) break;
        // Without the database there is nothing sure to publish.
        if (!conexaoFalhou) publicarTotalPulsos();
        completo = !conexaoFalhou && !terminated();
      } else {
        TReconsolidacoes pendentes = tomarReconsolidacoes();
        if (!pendentes.empty()) {
          garantirConexao();
          processarReconsolidacoes(pendentes);
        }
      }
    } catch (const std::exception& e) {
      registrarErro("[ThConsolidador] Erro de execução: ", e);
    }
    if (ciclo) fProgresso.encerrarCiclo();
    if (completo) metrics::get().cycleCompleted(inicioMedido);
    const util::DateTime fim = agora();
    LogInfo("[ThConsolidador] Fim da consolidação. " +
            std::to_string(segundosInteiros(inicio, fim)));
    // Only a cycle sets the time of the next one; batches keep it.
    if (ciclo) proximoCiclo = fim + tempoAteProximoCiclo(fim);
    resultado = aguardarProximo();
  }
  // A cycle cut short by termination is not running any more either.
  if (fProgresso.figuras().emCurso) fProgresso.encerrarCiclo();
  encerrarTrabalhadores();
}

platform::WaitResult TThConsolidador::aguardarProximo() {
  // A stop that came as a batch took its requests had its wake-up cleared
  // with theirs: the flag says it still.
  if (terminated()) return platform::WaitResult::Signaled;
  // A request that came in while the scheduler was busy, or between the end
  // of the last wait and its reset, is served now rather than after the
  // next cycle.
  if (haReconsolidacoes()) return platform::WaitResult::Signaled;
  const auto restante =
      std::chrono::duration_cast<std::chrono::milliseconds>(proximoCiclo - agora());
  if (restante <= std::chrono::milliseconds::zero()) {
    // A batch ran past the time of the cycle: the cycle comes now. Whatever
    // set the event meanwhile is a request (pending, served next) or a
    // termination (the flag ends the loop).
    signalEvent.reset();
    return platform::WaitResult::TimedOut;
  }
  // Commands to run again come after a cycle that is due: data that keeps
  // changing under them must not hold the cycle back.
  if (!aRepetir_.empty()) return platform::WaitResult::Signaled;
  const platform::WaitResult resultado =
      fOpcoes.esperar ? fOpcoes.esperar(signalEvent, restante) : signalEvent.wait(restante);
  signalEvent.reset();
  return resultado;
}

void TThConsolidador::garantirConexao() {
  // A connection the server dropped meanwhile is opened again, so that one
  // failure does not stop consolidation until the server is restarted.
  if (dbConn->ping()) return;
  dbConn->close();
  dbConn->open();
}

// --- passes -------------------------------------------------------------------

TOpcoesConsolidacao TThConsolidador::opcoesTrabalhador() {
  TOpcoesConsolidacao opcoes;
  opcoes.relogio = fOpcoes.relogio;
  // One machine's failed connection ends the pass: the others would only
  // fail the same way, a line each.
  opcoes.reportarErroConexao = [this] {
    conexaoFalhou = true;
    notifyMainThreadOnDbError(true);
  };
  opcoes.reportarConexaoPerdida = [this] {
    conexaoFalhou = true;
    notifyMainThreadOnDbError(false);
  };
  opcoes.reportarFonteAlterada = [this](const std::string& serial) {
    std::lock_guard lock(adiadasLock);
    adiadas.insert(serial);
  };
  return opcoes;
}

void TThConsolidador::criarTrabalhadores() {
  std::lock_guard lock(trabalhadoresLock);
  for (int32_t i = 0; i < QtdeThreads; ++i) {
    vagas.push_back({core::TTornixBaseThread::create<TTrabalhadorConsolidacao>(
        fMainLoop, onDBError, database, opcoesTrabalhador(), [this] { trabalhoConcluido.set(); })});
    // A termination that came before the worker was in the pool did not see it.
    if (terminated()) vagas.back().trabalhador->terminate();
  }
}

void TThConsolidador::encerrarTrabalhadores() {
  std::vector<TVaga> encerradas;
  {
    std::lock_guard lock(trabalhadoresLock);
    encerradas.swap(vagas);
  }
  // Each worker ends and is waited for as it goes.
  encerradas.clear();
}

void TThConsolidador::consolidarNivel(const Level& nivel) {
  // Every row is fetched before the first machine is handed over: no cursor
  // stays open.
  const db::Result maquinas = dbConn->exec(nivel.selectionSql());
  LogInfo("[ThConsolidador] Rodando a consolidação de " + std::string(nivel.name) +
          " em threads...");
  const util::DateTime inicioPasso = agora();
  const auto inicioMedido = metrics::Metrics::Clock::now();

  const int cSerial = maquinas.column("tsensor_id");
  const int cPrim = maquinas.column("primeiro");
  const int cUlt = maquinas.column("ultimo");
  const int cTzBias = maquinas.column("tzbias");
  // Machines left out: without a bias, without data at the level below, or
  // whose walk at a level below ended on data that changed.
  const std::set<std::string> adiadasAntes = [this] {
    std::lock_guard lock(adiadasLock);
    return adiadas;
  }();
  const auto deixada = [&](int linha) {
    return maquinas.isNull(linha, cTzBias) || maquinas.isNull(linha, cPrim) ||
           adiadasAntes.count(maquinas.getString(linha, cSerial)) > 0;
  };

  std::size_t total = 0;
  for (int linha = 0; linha < maquinas.rowCount(); ++linha)
    if (!deixada(linha)) ++total;
  fProgresso.iniciarNivel(nivel.code, nivel.name, total);

  std::set<std::string> chaves;
  std::size_t emUso = 0;
  for (int linha = 0; linha < maquinas.rowCount() && !terminated() && !conexaoFalhou; ++linha) {
    if (deixada(linha)) continue;
    const std::string serial = maquinas.getString(linha, cSerial);
    // The start of the server's hour of the cycle in the machine's local time.
    util::DateTime fim =
        inicioHoraUtc(momentoCiclo) - std::chrono::minutes(maquinas.getInt(linha, cTzBias));
    if (&nivel == &nivelHora) {
      fimDasHoras[serial] = fim;
    } else if (const auto horas = fimDasHoras.find(serial); horas != fimDasHoras.end()) {
      fim = std::min(fim, horas->second);
    }
    const util::DateTime inicio = maquinas.isNull(linha, cUlt)
                                      ? maquinas.getDateTime(linha, cPrim)
                                      : nivel.next(maquinas.getDateTime(linha, cUlt));

    // Once termination is asked for, or a machine lost the database while
    // this one waited for a worker, no further machine is handed over.
    TVaga* vaga = aguardarVaga();
    if (vaga == nullptr || conexaoFalhou) break;
    const std::string chave = chaveThread(serial, inicio, fim);
    if (!chaves.insert(chave).second)
      throw std::runtime_error("thread de consolidação já existente: " + chave);
    vaga->trabalhador->entregar({&nivel, serial, inicio, fim, momentoCiclo},
                                vaga->ultimoCiclo != ciclos);
    vaga->emUso = true;
    vaga->ultimoCiclo = ciclos;
    emUso = static_cast<std::size_t>(
        std::count_if(vagas.begin(), vagas.end(), [](const TVaga& v) { return v.emUso; }));
    if (fOpcoes.threadIniciada) fOpcoes.threadIniciada(nivel.code, serial, inicio, fim, emUso);
    relatarProgresso();
  }

  // Running workers are not asked to stop: the pass ends when all are done.
  aguardarNivel();
  if (!terminated() && !conexaoFalhou) metrics::get().passCompleted(nivel.code, inicioMedido);
  LogInfo("[TThConsolidador] Fim da consolidação de " + std::string(nivel.name) +
          "! Em: " + std::to_string(segundosInteiros(inicioPasso, agora())) + " segundo(s).");
}

TThConsolidador::TVaga* TThConsolidador::vagaLivre() {
  // Only this thread changes the pool: it reads it without the lock, which
  // a termination takes to reach the workers.
  for (TVaga& vaga : vagas)
    if (!vaga.emUso) return &vaga;
  return nullptr;
}

TThConsolidador::TVaga* TThConsolidador::aguardarVaga() {
  while (!terminated()) {
    if (TVaga* vaga = vagaLivre()) return vaga;
    recolherConcluidas();
    relatarProgresso();
    if (TVaga* vaga = vagaLivre()) return vaga;
    trabalhoConcluido.wait(esperaPorTrabalho);
  }
  return nullptr;
}

void TThConsolidador::recolherConcluidas() {
  std::size_t concluidas = 0;
  for (TVaga& vaga : vagas) {
    if (vaga.emUso && vaga.trabalhador->livre()) {
      vaga.emUso = false;
      ++concluidas;
    }
  }
  fProgresso.maquinasConcluidas(concluidas);
}

void TThConsolidador::aguardarNivel() {
  const auto algumEmUso = [this] {
    return std::any_of(vagas.begin(), vagas.end(), [](const TVaga& v) { return v.emUso; });
  };
  while (algumEmUso() && !terminated()) {
    recolherConcluidas();
    relatarProgresso();
    if (algumEmUso()) trabalhoConcluido.wait(esperaPorTrabalho);
  }
  // After a termination the workers end at their next period; the pool
  // waits for them when it is emptied.
  if (terminated())
    for (TVaga& vaga : vagas) vaga.emUso = false;
}

void TThConsolidador::relatarProgresso() {
  if (std::optional<std::string> linha = fProgresso.atualizar()) LogInfo(*linha);
}

// --- total pulses ---------------------------------------------------------------

void TThConsolidador::publicarTotalPulsos() {
  try {
    // Like the workers' connections, the DAO's own ends its statement when
    // the scheduler is terminated: a read waiting on a lock does not hold
    // up the stop.
    auto dao = std::make_shared<webapi::TPgConsolidatedDao>(database, fOpcoes.relogio, stopToken());
    if (fOpcoes.publicar)
      TTotalPulsesPublisher::Run(*dbConn, fOpcoes.publicar, std::move(dao));
    else if (mqtt != nullptr)
      TTotalPulsesPublisher::Run(*dbConn, *mqtt, std::move(dao));
    else
      throw std::runtime_error("no MQTT client");
  } catch (const std::exception& e) {
    registrarErro("Error while publishing total pulses: ", e);
  }
}

// --- reconsolidation --------------------------------------------------------------

void TThConsolidador::reconsolidar(const std::string& serial, const RReconsolidacao& instrucoes) {
  const std::string chave(util::trim(serial));
  if (!instrucaoValida(chave, instrucoes, agora())) return;
  {
    std::lock_guard lock(reconsolidacoesLock);
    reconsolidacoes[chave] = instrucoes;
  }
  signalEvent.set();
}

bool TThConsolidador::haReconsolidacoes() {
  std::lock_guard lock(reconsolidacoesLock);
  return !reconsolidacoes.empty();
}

TThConsolidador::TReconsolidacoes TThConsolidador::tomarReconsolidacoes() {
  if (fOpcoes.aoTomarReconsolidacoes) fOpcoes.aoTomarReconsolidacoes();
  // Whatever arrives after this reset sets the event again and is served by
  // the next batch.
  signalEvent.reset();
  TReconsolidacoes pedidos;
  {
    std::lock_guard lock(reconsolidacoesLock);
    pedidos = std::exchange(reconsolidacoes, {});
  }
  // A request that came for the same machine replaces one to run again.
  for (auto& [serial, instrucoes] : std::exchange(aRepetir_, {}))
    pedidos.try_emplace(serial, instrucoes);
  return pedidos;
}

TThConsolidador::TFimNivel TThConsolidador::reconsolidarCom(const Level& nivel,
                                                            const std::string& serial,
                                                            const RReconsolidacao& instrucoes,
                                                            util::DateTime momento) {
  // Nothing before the first row the level is made from can change: a
  // command from long before it (the year 1, say) starts there instead of
  // walking centuries of empty periods.
  const db::Result primeiro = dbConn->exec(nivel.firstRowSql(), {{"serial", serial}});
  if (primeiro.isNull(0, 0)) return TFimNivel::Feito;
  const util::DateTime inicio = std::max(instrucoes.dtInicial, primeiro.getDateTime(0, 0));
  const auto consolidador = nivel.createWriter(*dbConn, stopEvent, [momento] { return momento; });
  consolidador->aoPerderConexao([this] { notifyMainThreadOnDbError(false); });
  // Most periods of a command's range usually come out as they are stored.
  consolidador->conservarIguais(true);
  consolidador->consolidar(serial, inicio, instrucoes.dtFinal);
  if (consolidador->conexaoPerdida()) return TFimNivel::ConexaoPerdida;
  return consolidador->fonteAlterada() ? TFimNivel::FonteAlterada : TFimNivel::Feito;
}

void TThConsolidador::processarReconsolidacoes(const TReconsolidacoes& pendentes) {
  for (const auto& [serial, instrucoes] : pendentes) {
    if (terminated()) break;
    // A level is redone with the levels made from it.
    std::vector<const Level*> aRefazer;
    switch (instrucoes.nivel) {
      case 'H':
        aRefazer = {&nivelHora, &nivelDia, &nivelSemana, &nivelMes};
        break;
      case 'D':
        aRefazer = {&nivelDia, &nivelSemana, &nivelMes};
        break;
      case 'S':
        aRefazer = {&nivelSemana};
        break;
      case 'M':
        aRefazer = {&nivelMes};
        break;
      default:
        break;
    }
    // One machine's failure does not drop the other machines' requests; a
    // lost connection ends the machine's levels (it has been reported).
    // Its levels judge which periods are over at one moment, as a cycle's do.
    const util::DateTime momento = agora();
    try {
      for (const Level* nivel : aRefazer) {
        if (terminated()) break;
        const TFimNivel fim = reconsolidarCom(*nivel, serial, instrucoes, momento);
        // Data that changed under the walk (a late summary) removed periods
        // the command had made or had yet to make, and no cycle makes them
        // again before the last stored one: the whole command runs again on
        // the new data, in the next batch (after a cycle due by then). Only
        // a change brings it back.
        if (fim == TFimNivel::FonteAlterada) aRepetir_.emplace(serial, instrucoes);
        if (fim != TFimNivel::Feito) break;
      }
    } catch (const std::exception& e) {
      registrarErro("[ThConsolidador] Erro de execução: ", e);
    }
  }
}

}  // namespace consolidation
