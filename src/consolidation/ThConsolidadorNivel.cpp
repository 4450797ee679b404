#include "consolidation/ThConsolidadorNivel.h"

#include <chrono>
#include <cstddef>
#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "log/uRegisterLog.h"

namespace consolidation {

long long segundosInteiros(util::DateTime inicio, util::DateTime fim) {
  return std::chrono::duration_cast<std::chrono::seconds>(fim - inicio).count();
}

namespace {

util::DateTime relogio(const TOpcoesConsolidacao& opcoes) {
  return opcoes.relogio ? opcoes.relogio() : util::now();
}

util::DateTime cronometro(const TOpcoesConsolidacao& opcoes) {
  return opcoes.cronometro ? opcoes.cronometro() : relogio(opcoes);
}

std::string textoDuracao(const TFaixaConsolidacao& faixa, long long segundos) {
  std::string texto = std::string(faixa.nivel->threadTimingPrefix) + std::to_string(segundos) +
                      "seg. Serial: " + faixa.serial;
  if (faixa.nivel->timingNamesRange) {
    texto += " Inicio: " + util::formatDateTime("dd/mm/yyyy hh:nn:ss.zzz", faixa.diaInicio) +
             " Fim: " + util::formatDateTime("dd/mm/yyyy hh:nn:ss.zzz", faixa.diaFim);
  }
  return texto;
}

// Runs the reporter given, or the thread's own notice when there is none.
void relatar(const std::function<void()>& relator, const std::function<void()>& proprio) {
  if (relator)
    relator();
  else
    proprio();
}

// Builds a writer of nivel on conn, judging by relogioEscritor which periods
// are over, whose lost connection goes to the given reporter, or to the
// thread's own notice when there is none.
std::unique_ptr<TConsolidadorTemplate> criarEscritor(
    const Level& nivel, db::Connection& conn, platform::Event& parada,
    TConsolidadorTemplate::TRelogio relogioEscritor, const TOpcoesConsolidacao& opcoes,
    std::function<void()> notificarPerda) {
  std::unique_ptr<TConsolidadorTemplate> consolidador =
      nivel.createWriter(conn, parada, std::move(relogioEscritor));
  consolidador->aoPerderConexao(
      [relator = opcoes.reportarConexaoPerdida, proprio = std::move(notificarPerda)] {
        relatar(relator, proprio);
      });
  return consolidador;
}

}  // namespace

void consolidarFaixa(TConsolidadorTemplate& consolidador, const TFaixaConsolidacao& faixa,
                     const TOpcoesConsolidacao& opcoes, const std::function<bool()>& interrompido) {
  const Level& nivel = *faixa.nivel;
  // A day, week or month is made only once all of its hours are: it ends
  // no later than the last hour the hour walk reaches, the one holding the
  // machine's range end (diaFim). One that is not over yet is left for a
  // later cycle, which starts after the last stored one.
  const util::DateTime ultimoPeriodo =
      &nivel == &nivelHora ? faixa.diaFim
                           : nivel.start(nivelHora.next(nivelHora.start(faixa.diaFim))) -
                                 std::chrono::milliseconds(1);
  const util::DateTime inicio = cronometro(opcoes);
  if (interrompido()) return;

  std::optional<std::string> erro;
  try {
    consolidador.consolidar(faixa.serial, faixa.diaInicio, ultimoPeriodo);
  } catch (const std::exception& e) {
    if (!interrompidoPorParada(e)) erro = e.what();
  } catch (...) {
    erro = "erro desconhecido";
  }
  // A failure is reported even when a termination request came in
  // meanwhile; only the timing line is left out then.
  if (erro)
    LogError(std::string(nivel.threadErrorPrefix) + faixa.serial + " Erro de execução: " + *erro);
  if (interrompido()) return;

  const long long segundos = segundosInteiros(inicio, cronometro(opcoes));
  if (segundos > 10) LogInfo(textoDuracao(faixa, segundos));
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
  relatar(fOpcoes.reportarErroConexao, [this] { notifyMainThreadOnDbError(true); });
}

void TThConsolidadorNivel::execute() {
  if (!connectDb("KovaIOT_DB_CONN", database)) return;
  const std::unique_ptr<TConsolidadorTemplate> consolidador =
      criarEscritor(fNivel, *dbConn, signalEvent, fOpcoes.relogio, fOpcoes,
                    [this] { notifyMainThreadOnDbError(false); });
  // One run only.
  consolidarFaixa(*consolidador, {&fNivel, serial, diaInicio, diaFim}, fOpcoes, terminatedCheck());
}

// --- pool worker -------------------------------------------------------------

TTrabalhadorConsolidacao::TTrabalhadorConsolidacao(platform::EventLoop& mainLoop,
                                                   core::TDbErrorEvent dbErrorHandler,
                                                   const db::ConnectionParams& databaseParams,
                                                   TOpcoesConsolidacao opcoes,
                                                   std::function<void()> concluido)
    : core::TTornixBaseThread(mainLoop, std::move(dbErrorHandler)),
      database(databaseParams),
      fOpcoes(std::move(opcoes)),
      aoConcluir(std::move(concluido)) {}

void TTrabalhadorConsolidacao::entregar(TFaixaConsolidacao faixa, bool verificarConexao) {
  {
    std::lock_guard guarda(lock);
    pendente = std::move(faixa);
    verificarPendente = verificarConexao;
    ocupado = true;
  }
  entregue.notify_one();
}

bool TTrabalhadorConsolidacao::livre() const {
  std::lock_guard guarda(lock);
  return !ocupado;
}

void TTrabalhadorConsolidacao::onTerminate() {
  parada.set();
  // Taken so that the wait below cannot miss the flag between its test and
  // its sleep.
  { std::lock_guard guarda(lock); }
  entregue.notify_all();
}

void TTrabalhadorConsolidacao::onConnectError() {
  relatar(fOpcoes.reportarErroConexao, [this] { notifyMainThreadOnDbError(true); });
}

void TTrabalhadorConsolidacao::execute() {
  for (;;) {
    TFaixaConsolidacao faixa;
    bool verificar = false;
    {
      std::unique_lock guarda(lock);
      entregue.wait(guarda, [this] { return pendente.has_value() || terminated(); });
      if (terminated()) return;
      faixa = std::move(*pendente);
      pendente.reset();
      verificar = verificarPendente;
    }
    executar(faixa, verificar);
    {
      std::lock_guard guarda(lock);
      ocupado = false;
    }
    if (aoConcluir) aoConcluir();
  }
}

void TTrabalhadorConsolidacao::executar(const TFaixaConsolidacao& faixa, bool verificarConexao) {
  if (!conectar(verificarConexao) || terminated()) return;
  momento = faixa.momento.value_or(relogio(fOpcoes));
  TConsolidadorTemplate& consolidador = escritor(*faixa.nivel);
  consolidarFaixa(consolidador, faixa, fOpcoes, terminatedCheck());
  if (consolidador.fonteAlterada() && fOpcoes.reportarFonteAlterada)
    fOpcoes.reportarFonteAlterada(faixa.serial);
  // The next range opens the connection again.
  if (consolidador.conexaoPerdida() || !dbConn->isOpen()) conectado = false;
}

bool TTrabalhadorConsolidacao::conectar(bool verificar) {
  if (conectado && (!verificar || dbConn->ping())) return true;
  // The writers' statements belonged to the session that is gone.
  for (auto& e : escritores) e.reset();
  if (dbConn) dbConn->close();
  conectado = connectDb("KovaIOT_DB_CONN", database);
  return conectado;
}

TConsolidadorTemplate& TTrabalhadorConsolidacao::escritor(const Level& nivel) {
  std::size_t i = 0;
  while (niveis[i] != &nivel) ++i;
  if (!escritores[i])
    escritores[i] = criarEscritor(
        nivel, *dbConn, parada, [this] { return momento; }, fOpcoes,
        [this] { notifyMainThreadOnDbError(false); });
  return *escritores[i];
}

}  // namespace consolidation
