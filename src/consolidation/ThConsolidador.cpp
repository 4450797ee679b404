#include "consolidation/ThConsolidador.h"

#include <exception>
#include <stdexcept>
#include <utility>

#include "consolidation/ThConsolidadorDia.h"
#include "consolidation/ThConsolidadorHora.h"
#include "consolidation/ThConsolidadorMes.h"
#include "consolidation/ThConsolidadorSemana.h"
#include "consolidation/uConsolidador.Dia.h"
#include "consolidation/uConsolidador.Hora.h"
#include "consolidation/uConsolidador.Mes.h"
#include "consolidation/uConsolidador.Semana.h"
#include "log/uRegisterLog.h"
#include "webapi/webapi.dao.pgConsolidatedDao.h"

using namespace std::chrono_literals;

namespace {

// Per machine: the earliest stored summary and the latest stored hour.
constexpr std::string_view SQL_Q1 =
    "select s.tsensor_id, min(data) as primresumo, ultconsolidado, tzbias from tsensor s "
    "left outer join resumo r on (r.sensorid = s.tsensor_id) left outer join (select "
    "sensorid, max(data) as ultconsolidado from consolidadohora group by sensorid) j on "
    "(j.sensorid = s.tsensor_id) where (s.expirar is null or s.expirar >= current_date) "
    "group by s.tsensor_id, ultconsolidado, tzbias;";
// Per machine with summaries: the earliest stored hour and the latest stored day.
constexpr std::string_view SQL_Q2 =
    "select s.tsensor_id, min(data) as primconsolidadohora, ultconsolidadodia, tzbias from "
    "tsensor s left outer join consolidadohora ch on (ch.sensorid = s.tsensor_id) left "
    "outer join (select sensorid, max(data) as ultconsolidadodia from consolidadodia group "
    "by sensorid) j on (s.tsensor_id = j.sensorid)  left outer join (select sensorid, "
    "count(id) as qtderesumo from resumo group by sensorid) k on (s.tsensor_id = "
    "k.sensorid) where (s.expirar is null or s.expirar >= current_date) and "
    "(coalesce(qtderesumo,0) > 0) group by s.tsensor_id, ultconsolidadodia, tzbias;";
// Per machine with summaries: the earliest stored day and the latest stored week.
constexpr std::string_view SQL_Q3 =
    "select s.tsensor_id, min(data) as primconsolidadodia, ultconsolidadosemana, tzbias "
    "from tsensor s left outer join consolidadodia cd on (cd.sensorid = s.tsensor_id) left "
    "outer join (select sensorid, max(data) as ultconsolidadosemana from consolidadosemana "
    "group by sensorid) j on (j.sensorid = s.tsensor_id)  left outer join (select "
    "sensorid, count(id) as qtderesumo from resumo group by sensorid) k on (k.sensorid = "
    "s.tsensor_id) where (s.expirar is null or s.expirar >= current_date) and "
    "(coalesce(qtderesumo,0) > 0)group by s.tsensor_id, ultconsolidadosemana, tzbias;";
// Per machine with summaries: the earliest stored day and the latest stored month.
constexpr std::string_view SQL_Q4 =
    "select s.tsensor_id, min(data) as primconsolidadodia, ultconsolidadomes, tzbias from "
    "tsensor s left outer join consolidadodia cd on (cd.sensorid = s.tsensor_id) left "
    "outer join (select sensorid, max(data) as ultconsolidadomes from consolidadomes group "
    "by sensorid) j on (j.sensorid = s.tsensor_id)  left outer join (select sensorid, "
    "count(id) as qtderesumo from resumo group by sensorid) k on (k.sensorid = "
    "s.tsensor_id) where (s.expirar is null or s.expirar >= current_date) and "
    "(coalesce(qtderesumo,0) > 0) group by s.tsensor_id, ultconsolidadomes, tzbias;";

int32_t limiteDeThreads(int32_t configurado) {
  if (configurado >= 1) return configurado;
  LogError("[ThConsolidador] Quantidade de threads inválida (" + std::to_string(configurado) +
           "); usando 1.");
  return 1;
}

std::string aparar(const std::string& texto) {
  const auto branco = [](char c) { return static_cast<unsigned char>(c) <= ' '; };
  std::size_t inicio = 0;
  std::size_t fim = texto.size();
  while (inicio < fim && branco(texto[inicio])) ++inicio;
  while (fim > inicio && branco(texto[fim - 1])) --fim;
  return texto.substr(inicio, fim - inicio);
}

}  // namespace

// One row of the level table: what makes the four passes differ.
struct TThConsolidador::TPasso {
  char nivel;
  std::string_view nome;  // "horas", "dias", ...
  std::string_view sql;
  std::string_view colPrim;
  std::string_view colUlt;
  util::DateTime (*proximo)(util::DateTime ult);
  TDicionarioThreads TThConsolidador::*threads;
  std::unique_ptr<TThConsolidadorNivel> (TThConsolidador::*criar)(const std::string&,
                                                                  util::DateTime, util::DateTime);
};

TThConsolidador::TThConsolidador(platform::EventLoop& mainLoop, TDbErrorEvent onDBError,
                                 const TApiSettings& apiSettings, mqtt::TKovaMQTTClient* mqtt,
                                 int32_t qtdeThreads, TOpcoes opcoes)
    : TTornixBaseThread(mainLoop, std::move(onDBError)),
      apiSettings(apiSettings),
      mqtt(mqtt),
      QtdeThreads(limiteDeThreads(qtdeThreads)),
      fOpcoes(std::move(opcoes)),
      fMainLoop(mainLoop) {}

TThConsolidador::~TThConsolidador() {
  terminate();
  waitFor();
  // Threads left by a pass that an error abandoned.
  for (TDicionarioThreads* threads : {&threadsconsolidadorHora, &threadsconsolidadorDia,
                                      &threadsconsolidadorSemana, &threadsconsolidadorMes}) {
    for (auto& [chave, thread] : *threads) thread->terminate();
    drenar(*threads);
  }
}

// --- static helpers -----------------------------------------------------------

bool TThConsolidador::instrucaoValida(const std::string& serial,
                                      const mqtt::RReconsolidacao& instrucoes,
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
}

void TThConsolidador::onConnectError() { notifyMainThreadOnDbError(true); }

util::DateTime TThConsolidador::agora() const {
  return fOpcoes.relogio ? fOpcoes.relogio() : util::now();
}

void TThConsolidador::execute() {
  if (!connectDb("KovaIOT_DB_CONN", apiSettings)) return;

  platform::WaitResult resultado = platform::WaitResult::TimedOut;  // start with a cycle
  util::DateTime inicio = agora();
  while (!terminated()) {
    const bool ciclo = resultado != platform::WaitResult::Signaled;
    try {
      if (ciclo) {
        inicio = agora();
        LogInfo("[ThConsolidador] Rodando a consolidação");
        if (terminated()) break;
        garantirConexao();
        consolidarHoras();
        consolidarDias();
        consolidarSemanas();
        consolidarMeses();
        if (terminated()) break;
        publicarTotalPulsos();
      } else {
        TReconsolidacoes pendentes = tomarReconsolidacoes();
        if (!pendentes.empty()) {
          garantirConexao();
          processarReconsolidacoes(std::move(pendentes));
        }
      }
    } catch (const std::exception& e) {
      LogError(std::string("[ThConsolidador] Erro de execução: ") + e.what());
    }
    const util::DateTime fim = agora();
    LogInfo("[ThConsolidador] Fim da consolidação. " +
            std::to_string(segundosInteiros(inicio, fim)));
    // Only a cycle sets the time of the next one; batches keep it.
    if (ciclo) proximoCiclo = fim + tempoAteProximoCiclo(fim);
    resultado = aguardarProximo();
  }
}

platform::WaitResult TThConsolidador::aguardarProximo() {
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

template <class TTh>
std::unique_ptr<TThConsolidadorNivel> TThConsolidador::criarThread(const std::string& serial,
                                                                   util::DateTime inicio,
                                                                   util::DateTime fim) {
  TOpcoesConsolidacao opcoes;
  opcoes.relogio = fOpcoes.relogio;
  opcoes.reportarErroConexao = [this] { notifyMainThreadOnDbError(true); };
  return TTornixBaseThread::create<TTh>(fMainLoop, onDBError, apiSettings, mqtt, serial, inicio,
                                        fim, std::move(opcoes));
}

void TThConsolidador::consolidarHoras() {
  static const TPasso passo{'H',
                            "horas",
                            SQL_Q1,
                            "primresumo",
                            "ultconsolidado",
                            [](util::DateTime ult) { return ult + 60min; },
                            &TThConsolidador::threadsconsolidadorHora,
                            &TThConsolidador::criarThread<TThConsolidadorHora>};
  consolidarNivel(passo);
}

void TThConsolidador::consolidarDias() {
  static const TPasso passo{'D',
                            "dias",
                            SQL_Q2,
                            "primconsolidadohora",
                            "ultconsolidadodia",
                            [](util::DateTime ult) { return ult + std::chrono::hours(24); },
                            &TThConsolidador::threadsconsolidadorDia,
                            &TThConsolidador::criarThread<TThConsolidadorDia>};
  consolidarNivel(passo);
}

void TThConsolidador::consolidarSemanas() {
  static const TPasso passo{'S',
                            "semanas",
                            SQL_Q3,
                            "primconsolidadodia",
                            "ultconsolidadosemana",
                            [](util::DateTime ult) { return ult + std::chrono::days(7); },
                            &TThConsolidador::threadsconsolidadorSemana,
                            &TThConsolidador::criarThread<TThConsolidadorSemana>};
  consolidarNivel(passo);
}

void TThConsolidador::consolidarMeses() {
  static const TPasso passo{'M',
                            "meses",
                            SQL_Q4,
                            "primconsolidadodia",
                            "ultconsolidadomes",
                            [](util::DateTime ult) { return util::addMonths(ult, 1); },
                            &TThConsolidador::threadsconsolidadorMes,
                            &TThConsolidador::criarThread<TThConsolidadorMes>};
  consolidarNivel(passo);
}

void TThConsolidador::consolidarNivel(const TPasso& passo) {
  // Every row is fetched before the first thread starts: no cursor stays open.
  const db::Result maquinas = dbConn->exec(passo.sql);
  LogInfo("[ThConsolidador] Rodando a consolidação de " + std::string(passo.nome) +
          " em threads...");
  const util::DateTime inicioPasso = agora();
  TDicionarioThreads& threads = this->*passo.threads;

  const int cSerial = maquinas.column("tsensor_id");
  const int cPrim = maquinas.column(passo.colPrim);
  const int cUlt = maquinas.column(passo.colUlt);
  const int cTzBias = maquinas.column("tzbias");

  for (int linha = 0; linha < maquinas.rowCount() && !terminated(); ++linha) {
    // Machines without a bias, without data at the level below, or whose
    // data below is gone are left alone.
    if (maquinas.isNull(linha, cTzBias) || maquinas.isNull(linha, cPrim)) continue;
    const std::string serial = maquinas.getString(linha, cSerial);
    // The start of the server's current hour in the machine's local time.
    const util::DateTime fim =
        inicioHoraUtc(agora()) - std::chrono::minutes(maquinas.getInt(linha, cTzBias));
    const util::DateTime inicio = maquinas.isNull(linha, cUlt)
                                      ? maquinas.getDateTime(linha, cPrim)
                                      : passo.proximo(maquinas.getDateTime(linha, cUlt));

    // Once termination is asked for, no further thread is started.
    if (!aguardarVaga(threads)) break;
    const std::string chave = chaveThread(serial, inicio, fim);
    if (threads.count(chave) != 0)
      throw std::runtime_error("thread de consolidação já existente: " + chave);
    threads.emplace(chave, (this->*passo.criar)(serial, inicio, fim));
    if (fOpcoes.threadIniciada)
      fOpcoes.threadIniciada(passo.nivel, serial, inicio, fim, threads.size());
  }

  // Running threads are not asked to stop: the pass ends when all are done.
  drenar(threads);
  LogInfo("[TThConsolidador] Fim da consolidação de " + std::string(passo.nome) +
          "! Em: " + std::to_string(segundosInteiros(inicioPasso, agora())) + " segundo(s).");
}

bool TThConsolidador::aguardarVaga(TDicionarioThreads& threads) {
  while (!terminated()) {
    if (threads.size() < static_cast<std::size_t>(QtdeThreads)) return true;
    removerFinalizadas(threads);
    if (threads.size() < static_cast<std::size_t>(QtdeThreads)) return true;
    sleepUnlessTerminated(10ms);
  }
  return false;
}

void TThConsolidador::removerFinalizadas(TDicionarioThreads& threads) {
  std::erase_if(threads, [](const auto& entrada) { return entrada.second->finished(); });
}

void TThConsolidador::drenar(TDicionarioThreads& threads) {
  for (auto& [chave, thread] : threads) thread->waitFor();
  threads.clear();
}

// --- total pulses ---------------------------------------------------------------

void TThConsolidador::publicarTotalPulsos() {
  try {
    auto dao = std::make_shared<webapi::TPgConsolidatedDao>(apiSettings, fOpcoes.relogio);
    if (fOpcoes.publicar)
      webapi::TTotalPulsesPublisher::Run(*dbConn, fOpcoes.publicar, std::move(dao));
    else if (mqtt != nullptr)
      webapi::TTotalPulsesPublisher::Run(*dbConn, *mqtt, std::move(dao));
    else
      throw std::runtime_error("no MQTT client");
  } catch (const std::exception& e) {
    LogError(std::string("Error while publishing total pulses: ") + e.what());
  }
}

// --- reconsolidation --------------------------------------------------------------

void TThConsolidador::reconsolidar(const std::string& serial,
                                   const mqtt::RReconsolidacao& instrucoes) {
  const std::string chave = aparar(serial);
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
  // Whatever arrives after this reset sets the event again and is served by
  // the next batch.
  signalEvent.reset();
  std::lock_guard lock(reconsolidacoesLock);
  return std::exchange(reconsolidacoes, {});
}

template <class TConsolidadorNivel>
void TThConsolidador::reconsolidarCom(const std::string& serial,
                                      const mqtt::RReconsolidacao& instrucoes) {
  const auto consolidador =
      TConsolidadorTemplate::Create<TConsolidadorNivel>(*dbConn, stopEvent, fOpcoes.relogio);
  consolidador->consolidar(serial, instrucoes.dtInicial, instrucoes.dtFinal);
}

void TThConsolidador::processarReconsolidacoes(TReconsolidacoes pendentes) {
  for (const auto& [serial, instrucoes] : pendentes) {
    if (terminated()) break;
    // One machine's failure does not drop the other machines' requests.
    try {
      switch (instrucoes.nivel) {
        case 'H':
          reconsolidarCom<TConsolidadorHora>(serial, instrucoes);
          [[fallthrough]];
        case 'D':
          reconsolidarCom<TConsolidadorDia>(serial, instrucoes);
          reconsolidarCom<TConsolidadorSemana>(serial, instrucoes);
          reconsolidarCom<TConsolidadorMes>(serial, instrucoes);
          break;
        case 'S':
          reconsolidarCom<TConsolidadorSemana>(serial, instrucoes);
          break;
        case 'M':
          reconsolidarCom<TConsolidadorMes>(serial, instrucoes);
          break;
        default:
          break;
      }
    } catch (const std::exception& e) {
      LogError(std::string("[ThConsolidador] Erro de execução: ") + e.what());
    }
  }
}
