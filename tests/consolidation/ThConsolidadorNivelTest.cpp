// The per-machine consolidation threads of the four levels: one run over
// their range, the timing and error lines, termination, and a database
// that cannot be reached.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "consolidation/ConsolidacaoTestSupport.h"
#include "consolidation/ThConsolidadorDia.h"
#include "consolidation/ThConsolidadorHora.h"
#include "consolidation/ThConsolidadorMes.h"
#include "consolidation/ThConsolidadorSemana.h"
#include "platform/EventLoop.h"
#include "support/ScopedTimeZone.h"

using namespace consolidation;

using namespace std::chrono_literals;

namespace {

using consolidacao::periodos;
using consolidacao::Relogio;
using consolidacao::settingsFor;

// Runs the hour, day, week and month threads against a test database and checks what they store,
// log and report. A shared list of factories lets one test body serve the four levels: it seeds
// rows, starts a thread over a range, waits until it has finished and then reads the tables
// through a second connection. Clock, stopwatch and error reporters are passed in as options, so
// no test depends on the real time of day. Database-error notices travel through the event loop,
// so a test must run the loop before it can judge whether one was sent.
util::DateTime at(int d, int hh = 0, int nn = 0) { return util::makeDateTime(2024, 3, d, hh, nn); }

using Criador = std::function<std::unique_ptr<TThConsolidadorNivel>(
    platform::EventLoop&, core::TDbErrorEvent, const db::ConnectionParams&, std::string,
    util::DateTime, util::DateTime, TOpcoesConsolidacao)>;

// Wraps the creation of one thread class in the common function type, so callers hold a base
// pointer and need not know the level. The options are moved into the thread, so a counter the
// test wants to read afterwards has to be shared or captured by reference.
template <class TTh>
Criador criador() {
  return [](platform::EventLoop& loop, core::TDbErrorEvent onError,
            const db::ConnectionParams& settings, std::string serial, util::DateTime inicio,
            util::DateTime fim,
            TOpcoesConsolidacao opcoes) -> std::unique_ptr<TThConsolidadorNivel> {
    return core::TTornixBaseThread::create<TTh>(loop, std::move(onError), settings, nullptr,
                                                std::move(serial), inicio, fim, std::move(opcoes));
  };
}

struct Nivel {
  std::string nome;
  Criador criar;
  // Also the stem of the value table's name: consolidadodia with "valor" appended gives
  // consolidadodiavalor.
  std::string tabela;
};

// The order hour, day, week, month is relied on: tests pick levels by index and pair them with
// lists of expected texts. The vector is static because the test cases keep references to its
// elements.
const std::vector<Nivel>& niveis() {
  static const std::vector<Nivel> n = {
      {"hora", criador<TThConsolidadorHora>(), "consolidadohora"},
      {"dia", criador<TThConsolidadorDia>(), "consolidadodia"},
      {"semana", criador<TThConsolidadorSemana>(), "consolidadosemana"},
      {"mes", criador<TThConsolidadorMes>(), "consolidadomes"},
  };
  return n;
}

class ThConsolidadorNivelTest : public ::testing::Test {
 protected:
  // The optionals are filled only once the database check has passed. conn is declared after tdb
  // and so destroyed before it, which closes the connection before the test database goes away.
  void SetUp() override {
    KOVA_REQUIRE_PG();
    tdb.emplace();
    conn.emplace(fixtures::conectar(*tdb));
  }

  testsupport::ScopedTimeZone tz{"America/Sao_Paulo"};
  std::optional<testsupport::TestDatabase> tdb;
  std::optional<db::Connection> conn;
  platform::EventLoop loop;
};

TEST_F(ThConsolidadorNivelTest, each_level_consolidates_its_range_once_and_finishes) {
  const fixtures::Figura run{"exec", "99", "RUN", 60};
  tdb->exec(fixtures::sqlTagsPadrao() +
            fixtures::sqlResumos("S12345", at(11, 7, 50), at(11, 10, 25)) +
            fixtures::sqlHora("D1", at(9, 5), {run}) + fixtures::sqlHora("D1", at(10, 5), {run}) +
            fixtures::sqlDia("W1", at(4), {run}) + fixtures::sqlDia("W1", at(11), {run}) +
            fixtures::sqlDia("M1", util::makeDateTime(2024, 2, 5), {run}) +
            fixtures::sqlDia("M1", at(1), {run}));
  struct Caso {
    const Nivel& nivel;
    std::string serial;
    util::DateTime inicio, fim;
    std::vector<std::string> esperado;
  };
  // With the clock at 11 March 10:30, the period in progress is left out at each level: hour 10,
  // day 11, the week starting Monday 11 March, and March itself. The hour data begins at 07:50,
  // but the range starts at 08:00, so hour 7 is not stored. The February run starts on the 5th and
  // is still stored under the 1st.
  const std::vector<Caso> casos = {
      {niveis()[0], "S12345", at(11, 8), at(11, 10), {"2024-03-11 08:00", "2024-03-11 09:00"}},
      {niveis()[1], "D1", at(9, 5), at(11, 9), {"2024-03-09 00:00", "2024-03-10 00:00"}},
      {niveis()[2], "W1", at(4), at(11, 9), {"2024-03-04 00:00"}},
      {niveis()[3], "M1", util::makeDateTime(2024, 2, 5), at(11, 9), {"2024-02-01 00:00"}},
  };
  Relogio relogio(at(11, 10, 30));
  for (const auto& caso : casos) {
    SCOPED_TRACE(caso.nivel.nome);
    // The clock is the only option set. The empty ones leave the thread to its defaults.
    auto th = caso.nivel.criar(loop, {}, settingsFor(*tdb), caso.serial, caso.inicio, caso.fim,
                               {relogio.funcao(), {}, {}, {}});
    ASSERT_TRUE(testsupport::waitFor([&] { return th->finished(); }, 30s));
    EXPECT_EQ(periodos(*conn, caso.nivel.tabela, caso.serial), caso.esperado);
  }
}

// The level's data of the first test: hours of S12345, days 9 and 10 of D1,
// the week of 4 March of W1, February of M1.
std::string sqlDadosDosNiveis() {
  const fixtures::Figura run{"exec", "99", "RUN", 60};
  // W1 has days in two weeks, and with the later clock of the failure tests both are complete.
  // M1's row of 1 March belongs to a month still in progress there.
  return fixtures::sqlTagsPadrao() + fixtures::sqlResumos("S12345", at(11, 7, 50), at(11, 10, 25)) +
         fixtures::sqlHora("D1", at(9, 5), {run}) + fixtures::sqlHora("D1", at(10, 5), {run}) +
         fixtures::sqlDia("W1", at(4), {run}) + fixtures::sqlDia("W1", at(11), {run}) +
         fixtures::sqlDia("M1", util::makeDateTime(2024, 2, 5), {run}) +
         fixtures::sqlDia("M1", at(1), {run});
}

// A level's run over more than one period with data, the line its storing
// failure logs for the first one, and how many periods log that same line.
struct CasoFalha {
  // Refers into the static list of niveis(), so it stays valid after casosFalha() returns.
  const Nivel& nivel;
  std::string serial;
  util::DateTime inicio, fim;
  std::string linhaGravacao;
  // The hour line names just the serial, so hours 8 and 9 give the same text twice. The day and
  // week lines name their period, so a later one reads differently. For the month only February is
  // complete under a clock of 19 March.
  int vezes;
};
std::vector<CasoFalha> casosFalha() {
  return {
      {niveis()[0], "S12345", at(11, 8), at(11, 9),
       "[ERROR] [ConsolidadorHora] Erro ao salvar consolidado hora de S12345 no banco de dados: ",
       2},
      {niveis()[1], "D1", at(9, 5), at(11, 9),
       "[ERROR] [ConsolidadorDia] Erro ao salvar o consolidado do dia 09/03 do serial D1 no "
       "banco. ",
       1},
      {niveis()[2], "W1", at(4), at(18, 9),
       "[ERROR] [ConsolidadorSemana] Erro ao persistir consolidado de W1 da semana 10 no banco "
       "de dados. ",
       1},
      {niveis()[3], "M1", util::makeDateTime(2024, 2, 5), at(11, 9),
       "[ERROR] [ConsolidadorMes] Erro ao persistir consolidado mês do serial M1 no banco de "
       "dados: ",
       1},
  };
}

// The lines holding `linha` followed by a message that holds `mensagem`.
int linhasCom(const LogCapture& log, const std::string& linha, const std::string& mensagem) {
  // A line that ends right after the prefix does not count. An empty mensagem therefore means that
  // some text must follow, whatever it says.
  int n = 0;
  for (const auto& l : log.lines()) {
    const auto pos = l.find(linha);
    if (pos == std::string::npos) continue;
    const std::string resto = l.substr(pos + linha.size());
    if (!resto.empty() && resto.find(mensagem) != std::string::npos) ++n;
  }
  return n;
}

// A check that is false for any row makes the storing of values fail while the connection stays
// up. The run goes on to the next period, which is why the hour level logs its line twice.
TEST_F(ThConsolidadorNivelTest, a_storing_failure_is_logged_with_the_errors_message) {
  auto log = LogCapture::install();
  tdb->exec(sqlDadosDosNiveis());
  Relogio relogio(at(19, 10, 30));
  for (const auto& caso : casosFalha()) {
    SCOPED_TRACE(caso.nivel.nome);
    // "not valid" skips the check of rows already in the table; inserts are still checked. The
    // constraint's name appears in PostgreSQL's error message, and the test searches the log for
    // it.
    tdb->exec("alter table " + caso.nivel.tabela +
              "valor add constraint recusa_tudo check (false) not valid;");
    std::vector<bool> avisos;
    auto th = caso.nivel.criar(loop, [&avisos](bool critical) { avisos.push_back(critical); },
                               settingsFor(*tdb), caso.serial, caso.inicio, caso.fim,
                               {relogio.funcao(), {}, {}, {}});
    ASSERT_TRUE(testsupport::waitFor([&] { return th->finished(); }, 30s));
    // Delivers whatever the thread has posted; without it the list of notices would be empty even
    // if one had been sent.
    loop.poll();
    EXPECT_EQ(linhasCom(*log, caso.linhaGravacao, "recusa_tudo"), caso.vezes) << log->dump();
    EXPECT_TRUE(avisos.empty()) << "a rejected row is not a lost connection";
    // The period's main row must be gone too, not just the rejected value row.
    EXPECT_TRUE(periodos(*conn, caso.nivel.tabela, caso.serial).empty());
  }
  logging::TRegisterLog::myFree();
}

// The check constraint calls a function that ends its own database session, so the connection
// breaks in the middle of storing, at the first value row.
TEST_F(ThConsolidadorNivelTest, a_connection_lost_while_storing_is_reported_to_the_core) {
  auto log = LogCapture::install();
  tdb->exec(sqlDadosDosNiveis() +
            "create function corta_conexao() returns boolean language sql as "
            "$$ select pg_terminate_backend(pg_backend_pid()) $$;");
  Relogio relogio(at(19, 10, 30));
  for (const auto& caso : casosFalha()) {
    SCOPED_TRACE(caso.nivel.nome);
    tdb->exec("alter table " + caso.nivel.tabela +
              "valor add constraint corta check (corta_conexao()) not valid;");
    // The log keeps growing over the four cases, so errors are counted as the difference from this
    // point.
    const int errosAntes = log->count("[ERROR]");
    std::vector<bool> avisos;
    auto th = caso.nivel.criar(loop, [&avisos](bool critical) { avisos.push_back(critical); },
                               settingsFor(*tdb), caso.serial, caso.inicio, caso.fim,
                               {relogio.funcao(), {}, {}, {}});
    ASSERT_TRUE(testsupport::waitFor([&] { return th->finished(); }, 30s));
    ASSERT_TRUE(loop.runUntil([&] { return !avisos.empty(); }, 5s)) << log->dump();
    // A second notice would be delivered here and make the comparison below fail.
    loop.poll();
    EXPECT_EQ(avisos, std::vector<bool>{false}) << "one non-critical notice";
    // The text for a broken connection is not fixed, so it is enough that some message follows.
    // The hour level, which logged twice for rejected rows, logs once here.
    EXPECT_EQ(linhasCom(*log, caso.linhaGravacao, ""), 1) << log->dump();
    // The first period's failure ends the run: no later period is tried.
    EXPECT_EQ(log->count("[ERROR]") - errosAntes, 1) << log->dump();
    // The day table gets a constraint of the same name again after the loop, which would fail if
    // this one were still there.
    tdb->exec("alter table " + caso.nivel.tabela + "valor drop constraint corta;");
  }

  // With a reporter given (the scheduler's), the report goes through it.
  tdb->exec(
      "alter table consolidadodiavalor add constraint corta check (corta_conexao()) not "
      "valid;");
  std::atomic<int> relatos{0};
  std::vector<bool> avisos;
  // The fourth option takes the report of a connection lost while storing. The failure to connect
  // at all, tested at the end, goes through the third.
  TOpcoesConsolidacao opcoes{relogio.funcao(), {}, {}, [&relatos] { ++relatos; }};
  auto th = niveis()[1].criar(
      loop, [&avisos](bool critical) { avisos.push_back(critical); }, settingsFor(*tdb), "D1",
      at(9, 5), at(11, 9), std::move(opcoes));
  ASSERT_TRUE(testsupport::waitFor([&] { return th->finished(); }, 30s));
  loop.poll();
  EXPECT_EQ(relatos.load(), 1);
  // The reporter replaces the notice; the two are not both sent.
  EXPECT_TRUE(avisos.empty());
  logging::TRegisterLog::myFree();
}

TEST_F(ThConsolidadorNivelTest, a_run_longer_than_ten_whole_seconds_logs_its_timing_line) {
  auto log = LogCapture::install();
  // In the order of niveis(). The week and month lines carry no start and end.
  const std::vector<std::string> textos = {
      "[ThConsolidadorHora] Fim da consolidação. Em: 11seg. Serial: X1 Inicio: 11/03/2024 "
      "08:00:00.000 Fim: 11/03/2024 10:00:00.000",
      "[ThConsolidadorDia] Fim da consolidação. Em: 11seg. Serial: X1 Inicio: 11/03/2024 "
      "08:00:00.000 Fim: 11/03/2024 10:00:00.000",
      "[ThConsolidadorSemana] Fim da consolidação. Em: 11seg. Serial: X1",
      "[ThConsolidadorMes] Fim da consolidação. Em: 11seg. Serial: X1",
  };
  for (std::size_t i = 0; i < niveis().size(); ++i) {
    // The duration is cut to whole seconds: 10999 ms counts as 10, which is not more than ten, and
    // logs nothing, while 11000 ms counts as 11 and logs "11seg".
    for (const auto duracao : {10999ms, 11000ms}) {
      SCOPED_TRACE(niveis()[i].nome + " " + std::to_string(duracao.count()) + " ms");
      // The search starts at this position, so lines logged by earlier runs cannot match.
      const int antes = static_cast<int>(log->lines().size());
      // The run reads its stopwatch twice: at its start and at its end.
      auto leituras = std::make_shared<std::atomic<int>>(0);
      const util::DateTime t0 = at(11, 12);
      // The first stopwatch reading returns t0 and the next one t0 plus the duration, so the run
      // seems to last exactly that long without any waiting. The counter is shared because the
      // lambda moves into the thread while the test reads it at the end.
      TOpcoesConsolidacao opcoes{
          [t0] { return t0; },
          [leituras, t0, duracao] { return leituras->fetch_add(1) == 0 ? t0 : t0 + duracao; },
          {},
          {}};
      auto th = niveis()[i].criar(loop, {}, settingsFor(*tdb), "X1", at(11, 8), at(11, 10),
                                  std::move(opcoes));
      ASSERT_TRUE(testsupport::waitFor([&] { return th->finished(); }));
      const bool logou = log->indexOf(textos[i], antes) >= 0;
      EXPECT_EQ(logou, duracao == 11000ms) << log->dump();
      // A further reading would change which call marks the end and make the simulated duration
      // meaningless.
      EXPECT_EQ(leituras->load(), 2);
    }
  }
  logging::TRegisterLog::myFree();
}

// Terminates a thread when a given line is logged (on the thread itself).
class TerminarAoLogar : public LogCapture {
 public:
  explicit TerminarAoLogar(std::string gatilho) : gatilho_(std::move(gatilho)) {}
  // Must be set by the test once the thread exists; until then a thread that logs the trigger line
  // waits in appendLine.
  std::atomic<platform::Thread*> alvo{nullptr};
  void appendLine(const std::string& line, bool danger) override {
    LogCapture::appendLine(line, danger);
    if (line.find(gatilho_) == std::string::npos) return;
    // The thread can reach the trigger line before the test has stored its pointer, so it yields
    // until the pointer is there. Going on without it would lose the request to stop.
    platform::Thread* t = nullptr;
    while ((t = alvo.load()) == nullptr) std::this_thread::yield();
    t->terminate();
  }

 private:
  std::string gatilho_;
};

// The request arrives while hour 9 is being consolidated. That hour is still finished and stored,
// and the run ends before hour 10.
TEST_F(ThConsolidadorNivelTest, terminating_stops_before_the_next_period_without_a_timing_line) {
  tdb->exec(fixtures::sqlTagsPadrao() +
            fixtures::sqlResumos("S1", at(11, 0), at(11, 23, 55), 15min));
  // The trailing blank is part of the trigger, so the text matches hour 9 and nothing that merely
  // begins with a 9.
  auto view = std::make_shared<TerminarAoLogar>("[ConsolidadorHora] Consolidando hora 9 ");
  logging::TRegisterLog::SetProperties(view, {}, "test", 0);
  const uint16_t niveisAntes = activeLogLevels.load();
  // The trigger is found in the log, so its line has to pass the level filter or the thread would
  // not be stopped. The earlier levels are put back after the run.
  activeLogLevels = logLevelInfo | logLevelNotice | logLevelError;

  // On 12 March the hours of the 11th are all complete, so the missing ones can be explained only
  // by the termination and not by the skipped current hour.
  Relogio relogio(at(12, 6));
  // Its stopwatch says a minute passed, so a run that was not cut would log.
  const util::DateTime t0 = at(12, 6);
  // Each reading is a minute later than the one before, so a run that read it at both ends would
  // last 60 seconds, well over the limit for the timing line.
  auto leituras = std::make_shared<std::atomic<int>>(0);
  auto th = core::TTornixBaseThread::create<TThConsolidadorHora>(
      loop, core::TDbErrorEvent{}, settingsFor(*tdb), nullptr, "S1", at(11, 0), at(11, 23),
      TOpcoesConsolidacao{
          relogio.funcao(),
          [leituras, t0] { return t0 + std::chrono::minutes(leituras->fetch_add(1)); },
          {},
          {}});
  // Set only after creation, when the thread may already be running; the view waits for it.
  view->alvo = th.get();
  ASSERT_TRUE(testsupport::waitFor([&] { return th->finished(); }, 30s));
  activeLogLevels = niveisAntes;

  const auto horas = periodos(*conn, "consolidadohora", "S1");
  ASSERT_EQ(horas.size(), 10u) << "hours 00:00 to 09:00, not 10:00";
  EXPECT_EQ(horas.back(), "2024-03-11 09:00");
  EXPECT_FALSE(view->contains("Fim da consolidação")) << view->dump();
  logging::TRegisterLog::myFree();
}

TEST_F(ThConsolidadorNivelTest, a_failing_run_logs_the_level_error_line) {
  auto log = LogCapture::install();
  // The pulse counter's readings are gone: the counter step of an S machine raises.
  tdb->exec(fixtures::sqlTagsPadrao() + fixtures::sqlResumos("S7", at(11, 8), at(11, 9, 30)) +
            "drop table c1;");
  // The clock stands at 12:00, so hours 8 and 9 are both complete and the run really reaches the
  // failing step.
  auto th = core::TTornixBaseThread::create<TThConsolidadorHora>(
      loop, core::TDbErrorEvent{}, settingsFor(*tdb), nullptr, "S7", at(11, 8), at(11, 9),
      TOpcoesConsolidacao{[] { return at(11, 12); }, {}, {}, {}});
  ASSERT_TRUE(testsupport::waitFor([&] { return th->finished(); }));
  EXPECT_TRUE(log->contains("[ERROR] [ThConsolidadorHoraHora] Serial: S7 Erro de execução: "))
      << log->dump();
  EXPECT_TRUE(log->contains("c1")) << "the error's own message follows";
  // The hour is not stored without its counter figures: the failure leaves no row behind.
  EXPECT_TRUE(periodos(*conn, "consolidadohora", "S7").empty());
  logging::TRegisterLog::myFree();
}

// The wrong password makes the connection fail before any period is tried. The notice is critical
// here (true), unlike the one for a connection lost while storing (false).
TEST_F(ThConsolidadorNivelTest, an_unreachable_database_ends_the_thread_with_a_critical_notice) {
  auto log = LogCapture::install();
  for (const auto& nivel : niveis()) {
    SCOPED_TRACE(nivel.nome);
    std::vector<bool> avisos;
    auto th = nivel.criar(loop, [&avisos](bool critical) { avisos.push_back(critical); },
                          settingsFor(*tdb, "senha-errada"), "S1", at(11, 8), at(11, 10), {});
    ASSERT_TRUE(testsupport::waitFor([&] { return th->finished(); }));
    // The thread may finish before its notice has been delivered, so the loop runs until it
    // arrives, for at most five seconds.
    ASSERT_TRUE(loop.runUntil([&] { return !avisos.empty(); }, 5s));
    EXPECT_EQ(avisos, std::vector<bool>{true});
  }
  // One line for each of the four levels, counted over the whole loop.
  EXPECT_EQ(log->count("[ERROR] [TTornixBaseThread] defName:KovaIOT_DB_CONN Erro : "), 4)
      << log->dump();

  // With a reporter given, the report goes through it instead.
  std::atomic<int> relatos{0};
  std::vector<bool> avisos;
  auto th = niveis()[0].criar(
      loop, [&avisos](bool critical) { avisos.push_back(critical); },
      settingsFor(*tdb, "senha-errada"), "S1", at(11, 8), at(11, 10),
      TOpcoesConsolidacao{{}, {}, [&relatos] { ++relatos; }, {}});
  ASSERT_TRUE(testsupport::waitFor([&] { return th->finished(); }));
  // Gives a notice sent by mistake the chance to arrive before the list is checked for being
  // empty.
  loop.poll();
  EXPECT_EQ(relatos.load(), 1);
  EXPECT_TRUE(avisos.empty());
  logging::TRegisterLog::myFree();
}

}  // namespace
