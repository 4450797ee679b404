// A long consolidation cycle's progress: the lines it logs (after the
// interval, then at most once per interval), their figures, and the same
// figures in the metrics' gauges and the scheduler's snapshot.

#include "consolidation/ProgressoConsolidacao.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "consolidation/ConsolidacaoTestSupport.h"
#include "consolidation/EscalonadorTestSupport.h"
#include "metrics/Metrics.h"
#include "support/ScopedTimeZone.h"

using namespace consolidation;
using namespace std::chrono_literals;

namespace {

using consolidacao::Escalonador;
using consolidacao::settingsFor;

util::DateTime at(int m, int d, int hh = 0, int nn = 0) {
  return util::makeDateTime(2024, m, d, hh, nn, 0, 0);
}

// A steady clock the test moves by hand.
class CronometroManual {
 public:
  void avancar(std::chrono::milliseconds d) { ms_ += d.count(); }
  TProgressoConsolidacao::TCronometro funcao() {
    return [this] { return base_ + std::chrono::milliseconds(ms_.load()); };
  }

 private:
  const TProgressoConsolidacao::Clock::time_point base_ = TProgressoConsolidacao::Clock::now();
  std::atomic<long long> ms_{0};
};

struct LinhaEsperada {
  std::size_t feitas;
  std::string restam;  // the end of the line
};

// The rate a progress line gives, in machine-hours per second.
double taxaDe(const std::string& linha) {
  const auto fim = linha.find(" máquina-horas/s");
  const auto inicio = linha.rfind(", ", fim);
  return std::stod(linha.substr(inicio + 2, fim - inicio - 2));
}

// --- without a database: the interval --------------------------------------------

TEST(TProgressoConsolidacao, a_line_comes_once_the_interval_has_passed_since_the_last_one) {
  CronometroManual relogio;
  double horas = 0;
  TProgressoConsolidacao progresso(relogio.funcao(), 10s, [&] { return horas; });
  progresso.iniciarCiclo();
  progresso.iniciarNivel('H', "horas", 4);
  struct Passo {
    std::chrono::milliseconds avanco;
    std::size_t concluidas;  // machines done since the step before
    double horas;
    std::optional<std::string> linha;
  };
  const std::vector<Passo> passos = {
      {9999ms, 0, 0, std::nullopt},
      {1ms, 0, 0,
       "[ThConsolidador] Progresso: horas 0/4 máquinas, 0.0 máquina-horas/s, tempo restante ainda "
       "desconhecido"},
      {5s, 1, 30, std::nullopt},
      {4999ms, 0, 44, std::nullopt},
      {1ms, 0, 44,
       "[ThConsolidador] Progresso: horas 1/4 máquinas, 2.2 máquina-horas/s, restam ~ 60 s"},
      {25s, 2, 90,
       "[ThConsolidador] Progresso: horas 3/4 máquinas, 2.0 máquina-horas/s, restam ~ 15 s"},
      {0ms, 0, 90, std::nullopt},
  };
  for (std::size_t i = 0; i < passos.size(); ++i) {
    SCOPED_TRACE(i);
    relogio.avancar(passos[i].avanco);
    progresso.maquinasConcluidas(passos[i].concluidas);
    horas = passos[i].horas;
    EXPECT_EQ(progresso.atualizar(), passos[i].linha);
  }
  const TFigurasProgresso f = progresso.figuras();
  EXPECT_TRUE(f.emCurso);
  EXPECT_EQ(f.feitas, 3u);
  EXPECT_EQ(f.total, 4u);
  progresso.encerrarCiclo();
  EXPECT_FALSE(progresso.figuras().emCurso);
  EXPECT_EQ(progresso.atualizar(), std::nullopt) << "no line after the cycle";
}

// --- a cycle against the database --------------------------------------------------

class ProgressoConsolidacaoTest : public ::testing::Test {
 protected:
  void SetUp() override { KOVA_REQUIRE_PG(); }
  testsupport::ScopedTimeZone tz{"America/Sao_Paulo"};
};

TEST_F(ProgressoConsolidacaoTest, a_long_pass_logs_its_progress_at_the_interval_with_its_figures) {
  struct Caso {
    std::string nome;
    int maquinas;
    std::chrono::seconds porMaquina;  // the clock's advance as each hour thread starts
    std::vector<LinhaEsperada> linhas;
  };
  const std::vector<Caso> casos = {
      {"six machines, 4 s each", 6, 4s, {{2, "restam ~ 24 s"}, {5, "restam ~ 5 s"}}},
      {"three machines, 10 s each",
       3,
       10s,
       {{0, "tempo restante ainda desconhecido"}, {1, "restam ~ 40 s"}, {2, "restam ~ 15 s"}}},
      {"a short cycle: two machines, 4 s each", 2, 4s, {}},
  };
  metrics::Metrics& m = metrics::get();
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.nome);
    auto log = LogCapture::install();
    testsupport::TestDatabase tdb;
    std::string sql = fixtures::sqlTagsPadrao();
    // Each machine has three complete hours to consolidate: 08, 09 and 10.
    for (int i = 0; i < c.maquinas; ++i) {
      const std::string serial = "P" + std::to_string(i);
      sql += fixtures::sqlMaquina(serial, 180) +
             fixtures::sqlResumos(serial, at(3, 11, 8, 20), at(3, 11, 10, 55));
    }
    tdb.exec(sql);

    CronometroManual cronometro;
    std::mutex m_;
    std::vector<std::pair<double, double>> gauges;  // done and total as each hour thread starts
    Escalonador e(at(3, 11, 11, 5));
    e.cronometroProgresso = cronometro.funcao();
    e.aoIniciarThread = [&](char nivel, const std::string&) {
      if (nivel != 'H') return;
      std::lock_guard lock(m_);
      gauges.emplace_back(m.consolidationProgressMachinesDone.Value(),
                          m.consolidationProgressMachinesTotal.Value());
      cronometro.avancar(c.porMaquina);
    };
    e.iniciar(settingsFor(tdb), 1);
    ASSERT_TRUE(e.espera.aguardarEspera(1));

    // One machine at a time: as the k-th starts, k - 1 are done.
    {
      std::lock_guard lock(m_);
      ASSERT_EQ(gauges.size(), static_cast<std::size_t>(c.maquinas));
      for (std::size_t k = 0; k < gauges.size(); ++k) {
        EXPECT_EQ(gauges[k].first, static_cast<double>(k));
        EXPECT_EQ(gauges[k].second, static_cast<double>(c.maquinas));
      }
    }

    std::vector<std::string> linhas;
    for (const std::string& l : log->lines())
      if (l.find("[ThConsolidador] Progresso: ") != std::string::npos) linhas.push_back(l);
    ASSERT_EQ(linhas.size(), c.linhas.size()) << log->dump();
    const double porMaquina = static_cast<double>(c.porMaquina.count());
    for (std::size_t i = 0; i < linhas.size(); ++i) {
      SCOPED_TRACE(linhas[i]);
      const LinhaEsperada& esperada = c.linhas[i];
      EXPECT_NE(linhas[i].find("[INFO] [ThConsolidador] Progresso: horas " +
                               std::to_string(esperada.feitas) + "/" + std::to_string(c.maquinas) +
                               " máquinas, "),
                std::string::npos);
      EXPECT_TRUE(linhas[i].ends_with(" máquina-horas/s, " + esperada.restam));
      // The machines done wrote their three hours; the one running, some of its own.
      const double segundos = porMaquina * static_cast<double>(esperada.feitas + 1);
      const double taxa = taxaDe(linhas[i]);
      EXPECT_GE(taxa, 3.0 * static_cast<double>(esperada.feitas) / segundos - 0.05);
      EXPECT_LE(taxa, 3.0 * static_cast<double>(esperada.feitas + 1) / segundos + 0.05);
    }
    // The existing lines are still there, once each.
    EXPECT_EQ(log->count("[INFO] [ThConsolidador] Rodando a consolidação de horas em threads..."),
              1);

    // After the cycle: the last pass's figures, its machines all done (the
    // months have none here: no day is complete yet).
    const TFigurasProgresso f = e.th->progresso();
    EXPECT_FALSE(f.emCurso);
    EXPECT_EQ(f.nivel, 'M');
    EXPECT_EQ(f.feitas, f.total);
    ASSERT_TRUE(f.restamSegundos.has_value());
    EXPECT_EQ(*f.restamSegundos, 0.0);
    EXPECT_DOUBLE_EQ(f.horasPorSegundo, 3.0 / porMaquina);
    EXPECT_EQ(m.consolidationProgressMachinesDone.Value(), static_cast<double>(f.feitas));
    EXPECT_EQ(m.consolidationProgressMachinesTotal.Value(), static_cast<double>(f.total));
    EXPECT_DOUBLE_EQ(m.consolidationProgressMachineHoursPerSecond.Value(), f.horasPorSegundo);
    EXPECT_EQ(m.consolidationProgressRemainingSeconds.Value(), 0.0);
    EXPECT_NE(m.exposition().find("kova_consolidation_progress_machines_in_pass " +
                                  std::to_string(f.total)),
              std::string::npos);
    e.th.reset();
    logging::TRegisterLog::myFree();
  }
}

}  // namespace
