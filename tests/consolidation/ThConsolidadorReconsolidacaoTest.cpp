// Reconsolidation requests served by the scheduler between cycles: which
// levels a request recomputes, which requests are kept, and requests that
// arrive while the scheduler is busy.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "consolidation/ConsolidacaoTestSupport.h"
#include "consolidation/EscalonadorTestSupport.h"
#include "consolidation/ThConsolidador.h"
#include "support/ScopedTimeZone.h"

using namespace consolidation;

using namespace std::chrono_literals;

namespace {

using consolidacao::diasMarcados;
using consolidacao::Escalonador;
using consolidacao::horasMarcadas;
using consolidacao::LogComAvisos;
using consolidacao::maquinaSemBias;
using consolidacao::periodos;
using consolidacao::settingsFor;

util::DateTime at(int m, int d, int hh = 0, int nn = 0) {
  return util::makeDateTime(2024, m, d, hh, nn);
}

RReconsolidacao pedido(char nivel, int diaInicial, int diaFinal) {
  return RReconsolidacao{nivel, at(3, diaInicial), at(3, diaFinal, 23, 59)};
}

// Each of the two days gets 24 hour rows whose value is the marker SEMEADO. A recomputed hour
// loses the marker, so counting it afterwards tells untouched hours from rewritten ones.
std::string marcados(const std::string& serial) { return horasMarcadas(serial, 4, 5); }

class ReconsolidacaoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KOVA_REQUIRE_PG();
    tdb.emplace();
    conn.emplace(fixtures::conectar(*tdb));
    tdb->exec(fixtures::sqlTagsPadrao());
  }
  std::string escalar(const std::string& sql) { return consolidacao::escalar(*conn, sql); }
  // A level with no stored period gives nullopt rather than 0, which lets a case tell a level that
  // was left out from one that was computed.
  std::optional<int64_t> total(const std::string& familia, const std::string& serial) {
    return consolidacao::segundosGravados(*conn, familia, serial);
  }

  testsupport::ScopedTimeZone tz{"America/Sao_Paulo"};
  std::optional<testsupport::TestDatabase> tdb;
  std::optional<db::Connection> conn;
};

// A marked hour holds 7 seconds and a marked day 11, while readings give 86400 for each of two
// tags, so a total shows what it was made from. After D, 4 March is 24 * 7 = 168 from the marked
// hours and 5 March keeps its 11, which makes 179.
TEST_F(ReconsolidacaoTest, each_level_recomputes_itself_and_the_levels_above) {
  struct Caso {
    char nivel;
    util::DateTime relogio;
    int horasMarcadas;  // hour rows left as they were
    int64_t dias;
    std::optional<int64_t> semana, mes;
  };
  // S and M build on the marked days, 11 + 11 = 22, and neither fills the other. X recomputes
  // nothing, so the days keep their 22 and no week or month appears.
  const std::vector<Caso> casos = {
      // Two tags of 86400 s on 4 March, the marked 5 March kept.
      {'H', at(4, 2, 10), 0, 2 * 86400 + 11, 2 * 86400 + 11, 2 * 86400 + 11},
      {'D', at(4, 2, 10), 24, 24 * 7 + 11, 24 * 7 + 11, 24 * 7 + 11},
      {'D', at(3, 20, 10), 24, 24 * 7 + 11, 24 * 7 + 11, std::nullopt},  // March not over
      {'S', at(4, 2, 10), 24, 22, 22, std::nullopt},
      {'M', at(4, 2, 10), 24, 22, std::nullopt, 22},
      {'X', at(4, 2, 10), 24, 22, std::nullopt, std::nullopt},
  };
  for (const auto& caso : casos) {
    SCOPED_TRACE(std::string(1, caso.nivel) + " at " + util::toSqlText(caso.relogio));
    tdb->exec(
        "delete from consolidadohora; delete from consolidadodia; delete from consolidadosemana; "
        "delete from consolidadomes; delete from resumo; delete from tsensor;" +
        maquinaSemBias("R1") + horasMarcadas("R1", 4, 4) + diasMarcados("R1", 4, 5));
    const std::string horasAntes =
        escalar("select string_agg(id, ',' order by id) from consolidadohora");

    Escalonador e(caso.relogio);
    e.iniciar(settingsFor(*tdb), 2);
    // The first wait is reached when the opening cycle is over and the second when the request has
    // been served, so the tables are at rest when the test reads them.
    ASSERT_TRUE(e.espera.aguardarEspera(1));
    EXPECT_TRUE(e.iniciadas().empty()) << "cycles leave a machine without bias alone";
    e.th->reconsolidar("R1", pedido(caso.nivel, 4, 4));
    ASSERT_TRUE(e.espera.aguardarEspera(2));

    EXPECT_EQ(escalar("select count(*) from consolidadohora h join consolidadohoratag t on "
                      "t.consolidadohoraid = h.id join consolidadohoravalor v on "
                      "v.consolidadohoratagid = t.id where v.valor = 'SEMEADO'"),
              std::to_string(caso.horasMarcadas));
    if (caso.horasMarcadas == 24) {
      EXPECT_EQ(escalar("select string_agg(id, ',' order by id) from consolidadohora"), horasAntes);
    } else {
      EXPECT_EQ(periodos(*conn, "consolidadohora", "R1").size(), 24u);
    }
    EXPECT_EQ(total("dia", "R1"), caso.dias);
    EXPECT_EQ(total("semana", "R1"), caso.semana);
    EXPECT_EQ(total("mes", "R1"), caso.mes);
    EXPECT_TRUE(e.mensagens().empty()) << "no total pulses after a batch";
  }
}

// Each stored period of a family of R1: its start, its row's identifier and
// its figures as one text.
struct Guardado {
  std::string id, figuras;
  bool operator==(const Guardado&) const = default;
};
std::map<std::string, Guardado> guardados(db::Connection& conn, const std::string& familia) {
  const std::string p = "consolidado" + familia;
  const db::Result r = conn.exec(
      "select to_char(c.data, 'YYYY-MM-DD HH24:MI') as data, c.id, string_agg(t.tag || '|' || "
      "t.tagmtconnectid || '|' || coalesce(v.valor, '-') || '|' || coalesce(v.tempo::text, '-'), "
      "',' order by t.tagmtconnectid, v.valor, v.tempo) as figuras from " +
      p + " c left join " + p + "tag t on t." + p + "id = c.id left join " + p + "valor v on v." +
      p + "tagid = t.id where c.sensorid = 'R1' group by c.data, c.id");
  std::map<std::string, Guardado> m;
  for (int i = 0; i < r.rowCount(); ++i)
    m[r.getString(i, "data")] = {r.getString(i, "id"), r.getString(i, "figuras")};
  return m;
}

TEST_F(ReconsolidacaoTest,
       a_request_keeps_the_periods_that_come_out_as_stored_and_replaces_the_rest) {
  tdb->exec(fixtures::sqlMaquina("R1", std::nullopt) +
            fixtures::sqlResumos("R1", at(3, 4), at(3, 5, 23, 55), 5min, true));
  Escalonador e(at(4, 2, 10));
  e.iniciar(settingsFor(*tdb), 1);
  ASSERT_TRUE(e.espera.aguardarEspera(1));
  e.th->reconsolidar("R1", pedido('H', 4, 5));
  ASSERT_TRUE(e.espera.aguardarEspera(2));
  const std::vector<std::string> familias = {"hora", "dia", "semana", "mes"};
  std::map<std::string, std::map<std::string, Guardado>> antes;
  for (const auto& f : familias) antes[f] = guardados(*conn, f);
  ASSERT_EQ(antes["hora"].size(), 48u);
  ASSERT_EQ(antes["dia"].size(), 2u);

  // Rows that no longer hold what the summaries give: a value changed, a
  // tag's values gone, an hour gone, a tag row too many in a day.
  tdb->exec(
      "update consolidadohoravalor set tempo = tempo + 1 where consolidadohoratagid in (select "
      "t.id from consolidadohoratag t join consolidadohora h on h.id = t.consolidadohoraid where "
      "h.data = '2024-03-04 10:00' and t.tagmtconnectid = '99');"
      "delete from consolidadohoravalor where consolidadohoratagid in (select t.id from "
      "consolidadohoratag t join consolidadohora h on h.id = t.consolidadohoraid where h.data = "
      "'2024-03-05 15:00' and t.tagmtconnectid = '5');"
      "delete from consolidadohora where data = '2024-03-04 20:00';"
      "insert into consolidadodiatag (id, consolidadodiaid, tag, tagmtconnectid) select 'x', id, "
      "'extra', '1' from consolidadodia where data = '2024-03-05';");
  const std::set<std::string> alterados = {"hora 2024-03-04 10:00", "hora 2024-03-05 15:00",
                                           "hora 2024-03-04 20:00", "dia 2024-03-05 00:00"};

  e.th->reconsolidar("R1", pedido('H', 4, 5));
  ASSERT_TRUE(e.espera.aguardarEspera(3));
  for (const auto& f : familias) {
    const auto depois = guardados(*conn, f);
    ASSERT_EQ(depois.size(), antes[f].size()) << f;
    for (const auto& [data, guardado] : antes[f]) {
      SCOPED_TRACE(f + " " + data);
      ASSERT_EQ(depois.count(data), 1u);
      EXPECT_EQ(depois.at(data).figuras, guardado.figuras);
      // Only the periods that did not hold their figures are written again.
      if (alterados.count(f + " " + data))
        EXPECT_NE(depois.at(data).id, guardado.id);
      else
        EXPECT_EQ(depois.at(data).id, guardado.id);
    }
  }
}

// Requests are kept by trimmed serial, so " R1 " counts as R1. The later one replaces the earlier
// whole: the two ranges are not merged, and 4 March gets no day row.
TEST_F(ReconsolidacaoTest, of_two_requests_for_one_machine_only_the_later_is_served) {
  tdb->exec(maquinaSemBias("R1") + marcados("R1"));
  Escalonador e(at(4, 2, 10));
  e.iniciar(settingsFor(*tdb), 1);
  ASSERT_TRUE(e.espera.aguardarEspera(1));
  // Holding the scheduler keeps both requests pending together. Without it the first could be
  // served in a batch of its own, and 4 March would be stored as well.
  e.espera.segurar(true);  // the scheduler is busy
  e.th->reconsolidar("R1", pedido('D', 4, 4));
  e.th->reconsolidar(" R1 ", pedido('D', 5, 5));
  e.espera.segurar(false);
  ASSERT_TRUE(e.espera.aguardarEspera(2));
  EXPECT_EQ(periodos(*conn, "consolidadodia", "R1"),
            (std::vector<std::string>{"2024-03-05 00:00"}));
}

// Nothing before the first row a level is made from can change: a request
// from the first year there is starts at that row instead of walking the
// centuries before it (which would hold the scheduler for hours).
TEST_F(ReconsolidacaoTest, a_request_from_long_before_a_machines_data_starts_at_its_first_row) {
  tdb->exec(maquinaSemBias("R1") + marcados("R1"));
  Escalonador e(at(4, 2, 10));
  e.iniciar(settingsFor(*tdb), 1);
  ASSERT_TRUE(e.espera.aguardarEspera(1));
  // The range ends on 4 March, so the marked hours of 5 March stay outside it and give no day row.
  // The day total is that of 4 March alone, two tags of 86400 seconds.
  e.th->reconsolidar("R1", RReconsolidacao{'H', util::makeDateTime(1, 1, 1), at(3, 4, 23, 59)});
  ASSERT_TRUE(e.espera.aguardarEspera(2));
  EXPECT_EQ(escalar("select count(*) from consolidadohora h join consolidadohoratag t on "
                    "t.consolidadohoraid = h.id join consolidadohoravalor v on "
                    "v.consolidadohoratagid = t.id where v.valor = 'SEMEADO'"),
            "24")
      << "4 March recomputed, 5 March left as it was";
  EXPECT_EQ(total("dia", "R1"), 2 * 86400);
}

TEST_F(ReconsolidacaoTest, an_invalid_request_is_dropped_without_waking_the_scheduler) {
  tdb->exec(maquinaSemBias("R1") + marcados("R1"));
  Escalonador e(at(3, 6, 11, 5));  // 14:05 UTC
  e.iniciar(settingsFor(*tdb), 1);
  ASSERT_TRUE(e.espera.aguardarEspera(1));

  // The start is compared with the time in UTC: 14:06 is one minute past 14:05 and is refused. The
  // next two fail on an end at day zero and on a serial that is empty once trimmed.
  e.th->reconsolidar("R1", RReconsolidacao{'D', at(3, 6, 14, 6), at(3, 6, 23)});
  e.th->reconsolidar("R1", RReconsolidacao{'D', at(3, 4), util::fromDayCount(0)});
  e.th->reconsolidar("   ", pedido('D', 4, 4));
  EXPECT_FALSE(e.espera.eventoSinalizado());

  e.th->reconsolidar("R1", RReconsolidacao{'D', at(3, 5), at(3, 5, 23)});
  ASSERT_TRUE(e.espera.aguardarEspera(2));
  EXPECT_EQ(periodos(*conn, "consolidadodia", "R1"),
            (std::vector<std::string>{"2024-03-05 00:00"}));
}

// Runs an action on the scheduler's thread when a given line is logged.
class AcaoAoLogar : public LogCapture {
 public:
  AcaoAoLogar(std::string gatilho, std::function<void()> acao)
      : gatilho_(std::move(gatilho)), acao_(std::move(acao)) {}
  // The line is stored before the action runs, in the thread that logged it. The flag is set by
  // exchange before the call, so a matching line logged by the action itself or by another thread
  // does not run it twice.
  void appendLine(const std::string& line, bool danger) override {
    LogCapture::appendLine(line, danger);
    if (line.find(gatilho_) != std::string::npos && !feito_.exchange(true)) acao_();
  }

 private:
  std::string gatilho_;
  std::function<void()> acao_;
  std::atomic<bool> feito_{false};
};

// Routes the log to the given view and switches on info, notice and error until it is destroyed.
// It has to be in place before the batch that logs the trigger line, or the action would not run.
class ComAvisos {
 public:
  explicit ComAvisos(std::shared_ptr<logging::ILogScreenView> view)
      : antes_(activeLogLevels.load()) {
    logging::TRegisterLog::SetProperties(std::move(view), {}, "test", 0);
    activeLogLevels = logLevelInfo | logLevelNotice | logLevelError;
  }
  ~ComAvisos() {
    activeLogLevels = antes_;
    logging::TRegisterLog::myFree();
  }

 private:
  uint16_t antes_;
};

TEST_F(ReconsolidacaoTest, a_request_during_a_batch_neither_is_lost_nor_cuts_the_batch_short) {
  tdb->exec(maquinaSemBias("A1") + marcados("A1") + maquinaSemBias("B1") + marcados("B1"));
  Escalonador e(at(4, 2, 10));
  // The trigger fires after A1's first day, with its second day and its month still to come. B1's
  // request therefore arrives in the middle of the batch, at a moment fixed by the log and not by
  // timing.
  auto view = std::make_shared<AcaoAoLogar>("[ConsolidadorDia] Consolidado dia 04/03 do serial A1",
                                            [&e] { e.th->reconsolidar("B1", pedido('D', 4, 5)); });
  ComAvisos avisos(view);
  e.iniciar(settingsFor(*tdb), 1);
  ASSERT_TRUE(e.espera.aguardarEspera(1));
  e.th->reconsolidar("A1", pedido('D', 4, 5));

  ASSERT_TRUE(e.espera.aguardarEspera(2));
  const std::vector<std::string> dias = {"2024-03-04 00:00", "2024-03-05 00:00"};
  EXPECT_EQ(periodos(*conn, "consolidadodia", "A1"), dias);
  EXPECT_EQ(periodos(*conn, "consolidadomes", "A1").size(), 1u);
  EXPECT_EQ(periodos(*conn, "consolidadodia", "B1"), dias) << view->dump();
}

TEST_F(ReconsolidacaoTest, a_request_between_the_end_of_a_wait_and_its_reset_is_served) {
  tdb->exec(maquinaSemBias("R1") + marcados("R1"));
  Escalonador e(at(4, 2, 10));
  e.iniciar(settingsFor(*tdb), 1);
  ASSERT_TRUE(e.espera.aguardarEspera(1));
  // The callback runs after the wait has ended and before its event is reset. A scheduler that
  // relied on the event alone would wipe out this request's signal and wait again with the request
  // still pending.
  e.espera.aoDisparar([&e] { e.th->reconsolidar("R1", pedido('D', 4, 4)); });
  e.espera.disparar();
  // The cycle comes first, then the request, before the next wait.
  ASSERT_TRUE(e.espera.aguardarEspera(2));
  EXPECT_EQ(periodos(*conn, "consolidadodia", "R1"),
            (std::vector<std::string>{"2024-03-04 00:00"}));
}

TEST_F(ReconsolidacaoTest, a_failing_machine_does_not_drop_the_other_machines_requests) {
  auto log = LogCapture::install();
  // The pulse counter's readings are gone: machines beginning with S fail.
  tdb->exec(maquinaSemBias("S1") + maquinaSemBias("X1") + "drop table c1;");
  Escalonador e(at(4, 2, 10));
  e.iniciar(settingsFor(*tdb), 1);
  ASSERT_TRUE(e.espera.aguardarEspera(1));
  // Held back so that one batch takes both requests. No hours are seeded here, so X1's 24 hours
  // and its day come from that batch.
  e.espera.segurar(true);
  e.th->reconsolidar("S1", pedido('H', 4, 4));
  e.th->reconsolidar("X1", pedido('H', 4, 4));
  e.espera.segurar(false);
  ASSERT_TRUE(e.espera.aguardarEspera(2));

  EXPECT_EQ(log->count("[ERROR] [ThConsolidador] Erro de execução: "), 1) << log->dump();
  EXPECT_TRUE(periodos(*conn, "consolidadohora", "S1").empty());
  EXPECT_EQ(periodos(*conn, "consolidadohora", "X1").size(), 24u);
  EXPECT_EQ(periodos(*conn, "consolidadodia", "X1").size(), 1u);
  logging::TRegisterLog::myFree();
}

// A late summary of 5 March 10:00 stored while the command's first run (4
// March) waits for the machine's lock removes the machine's periods from
// then on, and the run of 5 March, read before it, finds its source
// changed. The whole command runs again on the new data: no hour, day, week
// or month is left as it was or made from periods left so. When the cycle
// fell due meanwhile, it comes first: data that keeps changing under a
// command does not hold the cycles back.
TEST_F(ReconsolidacaoTest, a_command_cut_short_by_a_late_summary_runs_again_on_the_new_data) {
  for (const bool cicloDevido : {false, true}) {
    SCOPED_TRACE(cicloDevido ? "the cycle due meanwhile" : "no cycle due");
    tdb->exec(
        "delete from consolidadohora; delete from consolidadodia; delete from consolidadosemana; "
        "delete from consolidadomes; delete from resumo; delete from tsensor;" +
        fixtures::sqlMaquina("R1", std::nullopt) +
        fixtures::sqlResumos("R1", at(3, 4), at(3, 5, 23, 55)) + horasMarcadas("R1", 4, 5) +
        diasMarcados("R1", 4, 5));
    LogComAvisos log;
    Escalonador e(at(4, 2, 10));
    e.iniciar(settingsFor(*tdb), 1);
    ASSERT_TRUE(e.espera.aguardarEspera(1));
    const bool esperou = consolidacao::enquantoAMaquinaEspera(
        *tdb, "R1", [&e] { e.th->reconsolidar("R1", pedido('H', 4, 5)); },
        [&](db::Connection& persistencia) {
          consolidacao::gravarAtrasado(
              persistencia,
              fixtures::sqlResumoAtrasado("R1", at(3, 5, 10), {fixtures::igual("5", "AUTO")}));
          if (cicloDevido) e.relogio.set(at(4, 3, 10));
        });
    ASSERT_TRUE(esperou) << "the command's run takes the machine's lock before it stores";
    ASSERT_TRUE(e.espera.aguardarEspera(2));
    const int cortado =
        log->indexOf("] Dados de R1 alterados durante a consolidação de 05/03/2024 00:00");
    ASSERT_GE(cortado, 0) << log->dump();
    const int ciclo = log->indexOf("[ThConsolidador] Rodando a consolidação", cortado);
    const int refeito =
        log->indexOf("[ConsolidadorDia] Consolidado dia 04/03 do serial R1", cortado);
    ASSERT_GE(refeito, 0) << log->dump();
    if (cicloDevido)
      EXPECT_TRUE(ciclo >= 0 && ciclo < refeito) << log->dump();
    else
      EXPECT_EQ(ciclo, -1) << log->dump();

    EXPECT_EQ(escalar("select count(*) from consolidadohoravalor where valor = 'SEMEADO'"), "0");
    EXPECT_EQ(escalar("select count(*) from consolidadodiavalor where valor = 'DIA'"), "0");
    EXPECT_EQ(periodos(*conn, "consolidadodia", "R1"),
              (std::vector<std::string>{"2024-03-04 00:00", "2024-03-05 00:00"}));
    EXPECT_EQ(periodos(*conn, "consolidadomes", "R1"),
              std::vector<std::string>{"2024-03-01 00:00"});
    EXPECT_EQ(escalar(consolidacao::sqlPeriodosQueNaoSomam()), "0");
  }
}

// A stop that comes as a batch takes its requests has its wake-up cleared
// with theirs: the scheduler still ends, rather than wait for the next cycle.
TEST_F(ReconsolidacaoTest, a_stop_as_a_batch_takes_its_requests_ends_the_scheduler) {
  tdb->exec(maquinaSemBias("R1"));
  Escalonador e(at(4, 2, 10));
  e.aoTomarReconsolidacoes = [&e] { e.th->terminate(); };
  e.iniciar(settingsFor(*tdb), 1);
  ASSERT_TRUE(e.espera.aguardarEspera(1));
  e.th->reconsolidar("R1", pedido('D', 4, 4));
  ASSERT_TRUE(
      testsupport::waitFor([&e] { return e.th->finished() || e.espera.naEspera(2); }, 240s));
  EXPECT_EQ(e.espera.esperas(), 1) << "the scheduler waits for the next cycle";
  EXPECT_TRUE(periodos(*conn, "consolidadodia", "R1").empty());
}

TEST_F(ReconsolidacaoTest, terminating_during_a_batch_stops_before_the_next_period) {
  tdb->exec(maquinaSemBias("R1") + marcados("R1"));
  Escalonador e(at(4, 2, 10));
  auto view = std::make_shared<AcaoAoLogar>("[ConsolidadorDia] Consolidado dia 04/03 do serial R1",
                                            [&e] { e.th->terminate(); });
  ComAvisos avisos(view);
  e.iniciar(settingsFor(*tdb), 1);
  ASSERT_TRUE(e.espera.aguardarEspera(1));
  // The range runs to 6 March and 5 March has marked hours ready, so a batch that went on would
  // store a second day, and then the week and month above.
  e.th->reconsolidar("R1", pedido('D', 4, 6));
  ASSERT_TRUE(e.th->waitFor(240s));

  EXPECT_EQ(periodos(*conn, "consolidadodia", "R1"),
            (std::vector<std::string>{"2024-03-04 00:00"}));
  EXPECT_TRUE(periodos(*conn, "consolidadosemana", "R1").empty());
  EXPECT_TRUE(periodos(*conn, "consolidadomes", "R1").empty());
}

}  // namespace

namespace {

TEST_F(ReconsolidacaoTest, a_request_judges_every_level_at_the_moment_it_began) {
  // At 23:30 the hours of 10 March up to 22:00 are over. The clock passes
  // midnight while the hours are written: the day must still wait, or it
  // would be stored without 23:00 (whose figures come from the summaries
  // before it: they end at 22:30).
  tdb->exec(fixtures::sqlMaquina("R1", std::nullopt) +
            fixtures::sqlResumos("R1", at(3, 9, 12), at(3, 10, 22, 30), 30min));
  Escalonador e(at(3, 10, 23, 30));
  auto view = std::make_shared<AcaoAoLogar>(
      "[ConsolidadorHora] Consolidando hora 22 do dia 10/03/2024 de R1",
      [&e] { e.relogio.set(util::makeDateTime(2024, 3, 11, 0, 0, 30)); });
  ComAvisos avisos(view);
  e.iniciar(settingsFor(*tdb), 1);
  ASSERT_TRUE(e.espera.aguardarEspera(1));
  e.th->reconsolidar("R1", pedido('H', 10, 10));
  ASSERT_TRUE(e.espera.aguardarEspera(2));

  EXPECT_EQ(periodos(*conn, "consolidadohora", "R1").back(), "2024-03-10 22:00") << view->dump();
  EXPECT_EQ(periodos(*conn, "consolidadodia", "R1"), std::vector<std::string>{});
}

TEST_F(ReconsolidacaoTest, a_batch_does_not_move_the_next_cycle) {
  auto log = LogCapture::install();
  tdb->exec(maquinaSemBias("R1") + marcados("R1"));
  Escalonador e(at(4, 2, 11, 5));
  e.iniciar(settingsFor(*tdb), 1);
  ASSERT_TRUE(e.espera.aguardarEspera(1));
  // The target is 12:05, 60 minutes from 11:05. The batch at 12:03 leaves it in place, so 2
  // minutes remain. The batch at 12:06 finds it passed, so a cycle runs before the third wait and
  // the next target is 13:05, 59 minutes off.
  EXPECT_EQ(e.espera.ultimoTimeout(), 60min);

  // A batch at 12:03 waits for the 12:05 cycle, not for 13:05.
  e.relogio.set(at(4, 2, 12, 3));
  e.th->reconsolidar("R1", pedido('D', 4, 4));
  ASSERT_TRUE(e.espera.aguardarEspera(2));
  EXPECT_EQ(e.espera.ultimoTimeout(), 2min);

  // A batch that ends after 12:05 is followed by the cycle at once.
  e.relogio.set(at(4, 2, 12, 6));
  e.th->reconsolidar("R1", pedido('D', 5, 5));
  ASSERT_TRUE(e.espera.aguardarEspera(3));
  const auto linhas = log->lines();
  // The lines of the passes begin with the same words and go on with a level, so the end of the
  // line is matched to count whole cycles: the opening one and the overdue one.
  EXPECT_EQ(std::count_if(linhas.begin(), linhas.end(),
                          [](const std::string& l) {
                            return l.ends_with("[INFO] [ThConsolidador] Rodando a consolidação");
                          }),
            2)
      << log->dump();
  EXPECT_EQ(e.espera.ultimoTimeout(), 59min);
  EXPECT_EQ(periodos(*conn, "consolidadodia", "R1"),
            (std::vector<std::string>{"2024-03-04 00:00", "2024-03-05 00:00"}));
  logging::TRegisterLog::myFree();
}

}  // namespace
