// The consolidation scheduler's cycles: which machines get a thread of which
// level with which range, the limit of threads, the order of the passes, the
// total pulses at the end, the wait until hh:05, failures and termination.

#include "consolidation/ThConsolidador.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <set>
#include <string>
#include <vector>

#include "consolidation/ConsolidacaoTestSupport.h"
#include "consolidation/EscalonadorTestSupport.h"
#include "support/ScopedTimeZone.h"
#include "support/TestServers.h"

using namespace consolidation;

using namespace std::chrono_literals;

namespace {

using consolidacao::Escalonador;
using consolidacao::periodos;
using consolidacao::settingsFor;
using consolidacao::ThreadIniciada;

util::DateTime at(int m, int d, int hh = 0, int nn = 0, int ss = 0, int ms = 0) {
  return util::makeDateTime(2024, m, d, hh, nn, ss, ms);
}

// --- without a database ----------------------------------------------------------

TEST(TThConsolidadorRegras, the_next_cycle_comes_five_minutes_after_the_next_full_hour) {
  struct Caso {
    util::DateTime agora;
    std::chrono::milliseconds espera;
  };
  // The target is minute five of the hour after the current one, even when this hour's own minute
  // five is still ahead: at 11:00 the wait is 65 minutes to 12:05, not 5. At 11:59:59.500 it is 5
  // minutes and half a second, and at 23:30 it crosses midnight to 00:05.
  for (const auto& c : {Caso{at(3, 11, 11, 20), 45min}, Caso{at(3, 11, 11, 0), 65min},
                        Caso{at(3, 11, 11, 59, 59, 500), 5min + 500ms},
                        Caso{at(3, 11, 10, 5), 60min}, Caso{at(3, 11, 23, 30), 35min}}) {
    SCOPED_TRACE(util::toSqlText(c.agora));
    EXPECT_EQ(TThConsolidador::tempoAteProximoCiclo(c.agora), c.espera);
  }
}

// The server's local hour is cut to its start first and converted to UTC afterwards. The order
// matters in zones with a half-hour offset: in Kolkata 11:05 becomes 11:00 and then 05:30, while
// converting first would give 05:35 and then 05:00. In São Paulo 23:59:59 becomes 23:00, which is
// 02:00 of the next day in UTC.
TEST(TThConsolidadorRegras, the_range_end_is_the_start_of_the_servers_hour_in_utc) {
  struct Caso {
    std::string zona;
    util::DateTime agora, utc;
  };
  for (const auto& c : {Caso{"America/Sao_Paulo", at(3, 11, 11, 5), at(3, 11, 14)},
                        Caso{"America/Sao_Paulo", at(3, 11, 23, 59, 59), at(3, 12, 2)},
                        Caso{"Asia/Kolkata", at(3, 11, 11, 5), at(3, 11, 5, 30)},
                        Caso{"UTC", at(3, 11, 11, 5), at(3, 11, 11)}}) {
    SCOPED_TRACE(c.zona + " " + util::toSqlText(c.agora));
    testsupport::ScopedTimeZone tz(c.zona);
    EXPECT_EQ(TThConsolidador::inicioHoraUtc(c.agora), c.utc);
  }
}

// Both ends are written as day, month, year, hour, minute, second and milliseconds without
// separators: 11 March 08:00 is 11032024, then 080000, then 000. They have a fixed width of 17
// digits, so the serial can still be told apart when it ends in digits.
TEST(TThConsolidadorRegras, a_thread_key_is_the_serial_and_both_range_ends_run_together) {
  EXPECT_EQ(TThConsolidador::chaveThread("S12345", at(3, 11, 8), at(3, 11, 10)),
            "S12345"
            "11032024080000000"
            "11032024100000000");
}

// The start is measured against the current time in UTC, three hours ahead here, so a start at
// 13:00 passes at 11:05 local time while 14:06 is refused. The end has to lie after day zero. The
// level is checked for presence alone, so a letter that stands for no level, such as X, passes.
TEST(TThConsolidadorRegras, a_request_needs_a_serial_an_end_a_start_not_in_the_future_and_a_level) {
  testsupport::ScopedTimeZone tz("America/Sao_Paulo");
  const util::DateTime agora = at(3, 11, 11, 5);  // 14:05 UTC
  const util::DateTime dia0 = util::fromDayCount(0);
  struct Caso {
    std::string nome, serial;
    RReconsolidacao r;
    bool valida;
  };
  const std::vector<Caso> casos = {
      {"valid", "S1", {'D', at(3, 4), at(3, 10)}, true},
      {"start one minute before UTC now", "S1", {'D', at(3, 11, 14, 4), at(3, 11, 15)}, true},
      {"start later than local now but not UTC now",
       "S1",
       {'D', at(3, 11, 13), at(3, 11, 15)},
       true},
      {"start one minute after UTC now", "S1", {'D', at(3, 11, 14, 6), at(3, 11, 15)}, false},
      {"empty serial", "", {'D', at(3, 4), at(3, 10)}, false},
      {"end zero", "S1", {'D', at(3, 4), dia0}, false},
      {"end before zero", "S1", {'D', at(3, 4), dia0 - 24h}, false},
      {"null level", "S1", {'\0', at(3, 4), at(3, 10)}, false},
      {"any other level", "S1", {'X', at(3, 4), at(3, 10)}, true},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nome);
    EXPECT_EQ(TThConsolidador::instrucaoValida(c.serial, c.r, agora), c.valida);
  }
}

TEST(TThConsolidadorRegras, a_thread_limit_below_one_is_taken_as_one_with_an_error_line) {
  auto log = LogCapture::install();
  const db::ConnectionParams nenhum{"127.0.0.1", 1, "nenhum", "nenhum", ""};  // refuses at once
  platform::EventLoop loop;
  struct Caso {
    int32_t configurado, usado;
    bool linha;
  };
  for (const auto& c :
       {Caso{0, 1, true}, Caso{-3, 1, true}, Caso{1, 1, false}, Caso{4, 4, false}}) {
    SCOPED_TRACE(c.configurado);
    const int antes = static_cast<int>(log->lines().size());
    auto th = core::TTornixBaseThread::create<TThConsolidador>(loop, core::TDbErrorEvent{}, nenhum,
                                                               nullptr, c.configurado);
    EXPECT_EQ(th->qtdeThreads(), c.usado);
    EXPECT_EQ(log->indexOf("[ERROR] [ThConsolidador] Quantidade de threads inválida (" +
                               std::to_string(c.configurado) + "); usando 1.",
                           antes) >= 0,
              c.linha)
        << log->dump();
    th->terminate();
    th->waitFor();
  }
  logging::TRegisterLog::myFree();
}

// --- cycles against the database ------------------------------------------------

class ThConsolidadorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KOVA_REQUIRE_PG();
    tdb.emplace();
    conn.emplace(fixtures::conectar(*tdb));
  }
  std::string escalar(const std::string& sql) { return consolidacao::escalar(*conn, sql); }
  // One session of the test database waits for a lock, in a statement whose
  // text is like comando. Read on a connection of its own, outside the
  // lock's transaction, whose view of the activity stays put.
  bool esperandoLock(const std::string& comando = "%") const {
    db::Connection leitura = fixtures::conectar(*tdb);
    return leitura
               .exec(
                   "select count(*) from pg_stat_activity where datname = current_database() "
                   "and wait_event_type = 'Lock' and query like :comando",
                   {{"comando", comando}})
               .getInt64(0, 0) == 1;
  }
  void diaDeDezDeMarcoSoNoCicloDas0105(Escalonador& e, const std::string& serial);

  testsupport::ScopedTimeZone tz{"America/Sao_Paulo"};  // three hours behind UTC
  std::optional<testsupport::TestDatabase> tdb;
  std::optional<db::Connection> conn;
};

// The order in which threads start is not part of what is tested, so the serials are sorted before
// they are compared. Duplicates stay in, which makes a machine started twice in a pass show up as
// a difference.
std::vector<std::string> seriais(const std::vector<ThreadIniciada>& threads) {
  std::vector<std::string> s;
  for (const auto& t : threads) s.push_back(t.serial);
  std::sort(s.begin(), s.end());
  return s;
}

// The end of a range is the server's hour in UTC less the machine's bias in minutes. At 11:05 that
// hour is 14:00 UTC, which gives 11:00 for a bias of 180, 10:00 for 240 and 12:00 for 120. The
// start is the first summary, 08:20, in the first cycle and the hour after the last stored one in
// the second.
TEST_F(ThConsolidadorTest, hour_ranges_end_at_the_servers_hour_in_each_machines_time) {
  auto log = LogCapture::install();
  tdb->exec(fixtures::sqlTagsPadrao());
  struct Maquina {
    std::string serial;
    std::optional<int> tzbias;
    std::string expirar;
    std::string fim1105, fim1205;  // range ends of the two cycles
  };
  // Rows without range ends are machines that must get no thread: one has no bias and one has
  // expired. HOJE expires on the current day and still counts as active.
  const std::vector<Maquina> maquinas = {
      {"T180", 180, "", "2024-03-11 11:00", "2024-03-11 12:00"},
      {"T240", 240, "", "2024-03-11 10:00", "2024-03-11 11:00"},
      {"T120", 120, "", "2024-03-11 12:00", "2024-03-11 13:00"},
      {"HOJE", 180, "current_date", "2024-03-11 11:00", "2024-03-11 12:00"},
      {"SEMBIAS", std::nullopt, "", "", ""},
      // Two days back: the test's session and the server's may be on either
      // side of midnight.
      {"EXPIRADA", 180, "current_date - 2", "", ""},
  };
  for (const auto& m : maquinas)
    tdb->exec(fixtures::sqlMaquina(m.serial, m.tzbias, m.expirar) +
              fixtures::sqlResumos(m.serial, at(3, 11, 8, 20), at(3, 11, 11, 55)));

  Escalonador e(at(3, 11, 11, 5));
  e.iniciar(settingsFor(*tdb), 2);
  ASSERT_TRUE(e.espera.aguardarEspera(1));
  EXPECT_EQ(e.espera.ultimoTimeout(), 60min);

  auto threads = e.iniciadas('H');
  // This has to stop the test on failure, since the loop below dereferences the result of find_if
  // without a check and relies on the four serials being there.
  ASSERT_EQ(seriais(threads), (std::vector<std::string>{"HOJE", "T120", "T180", "T240"}));
  for (const auto& m : maquinas) {
    if (m.fim1105.empty()) continue;
    SCOPED_TRACE(m.serial);
    const auto it = std::find_if(threads.begin(), threads.end(),
                                 [&](const auto& t) { return t.serial == m.serial; });
    EXPECT_EQ(it->inicio, "2024-03-11 08:20");
    EXPECT_EQ(it->fim, m.fim1105);
    // Only the server's clock decides which hours are complete.
    EXPECT_EQ(
        periodos(*conn, "consolidadohora", m.serial),
        (std::vector<std::string>{"2024-03-11 08:00", "2024-03-11 09:00", "2024-03-11 10:00"}));
  }
  for (char nivel : {'H', 'D', 'S', 'M'}) {
    for (const auto& t : e.iniciadas(nivel)) {
      EXPECT_NE(t.serial, "SEMBIAS");
      EXPECT_NE(t.serial, "EXPIRADA");
    }
  }
  EXPECT_TRUE(periodos(*conn, "consolidadohora", "SEMBIAS").empty());
  EXPECT_TRUE(periodos(*conn, "consolidadohora", "EXPIRADA").empty());

  // The next cycle, at 12:05.
  e.limpar();
  // The clock is moved before the wait is released, because the cycle takes its ranges from the
  // time at which it runs. The list was cleared first, so it holds just the threads of this cycle.
  e.relogio.set(at(3, 11, 12, 5));
  e.espera.disparar();
  ASSERT_TRUE(e.espera.aguardarEspera(2));
  threads = e.iniciadas('H');
  ASSERT_EQ(threads.size(), 4u);
  for (const auto& m : maquinas) {
    if (m.fim1205.empty()) continue;
    SCOPED_TRACE(m.serial);
    const auto it = std::find_if(threads.begin(), threads.end(),
                                 [&](const auto& t) { return t.serial == m.serial; });
    // For T240 the start and the end are both 11:00 and the hour of 11:00 is stored all the same,
    // so a range with equal ends still covers one hour.
    EXPECT_EQ(it->inicio, "2024-03-11 11:00");
    EXPECT_EQ(it->fim, m.fim1205);
    EXPECT_EQ(periodos(*conn, "consolidadohora", m.serial).back(), "2024-03-11 11:00");
    EXPECT_EQ(periodos(*conn, "consolidadohora", m.serial).size(), 4u);
  }

  // Each cycle logs its start, the start and end of every pass, and its end.
  for (const std::string nome : {"horas", "dias", "semanas", "meses"}) {
    EXPECT_EQ(
        log->count("[INFO] [ThConsolidador] Rodando a consolidação de " + nome + " em threads..."),
        2);
    EXPECT_EQ(log->count("[INFO] [TThConsolidador] Fim da consolidação de " + nome +
                         "! Em: 0 segundo(s)."),
              2)
        << log->dump();
  }
  const auto linhas = log->lines();
  EXPECT_EQ(std::count_if(linhas.begin(), linhas.end(),
                          [](const std::string& l) {
                            return l.ends_with("[INFO] [ThConsolidador] Rodando a consolidação");
                          }),
            2);
  EXPECT_EQ(log->count("[INFO] [ThConsolidador] Fim da consolidação. 0"), 2) << log->dump();
  const int horas = log->indexOf("Rodando a consolidação de horas");
  const int dias = log->indexOf("Rodando a consolidação de dias");
  const int fimHoras = log->indexOf("Fim da consolidação de horas");
  EXPECT_LT(fimHoras, dias) << "a pass ends before the next begins";
  EXPECT_LT(horas, fimHoras);
  logging::TRegisterLog::myFree();
}

// A range starts after the last stored period of its own level or, when there is none, at the
// first row of the level below. NOVA has no days, so its day range starts at its first hour, 8
// March 05:00, without being cut to midnight. ANTIGA has a day for 9 March and starts at the 10th.
TEST_F(ThConsolidadorTest, day_week_and_month_ranges_start_after_the_last_stored_period) {
  const fixtures::Figura run{"exec", "99", "RUN", 60};
  std::string sql = fixtures::sqlTagsPadrao() + fixtures::sqlMaquina("NOVA", 180) +
                    fixtures::sqlMaquina("ANTIGA", 180);
  for (const std::string serial : {"NOVA", "ANTIGA"}) {
    sql += fixtures::sqlResumo(serial, "2024-03-11 09:30:00", {fixtures::igual("5", "AUTO")});
    for (int d = 8; d <= 10; ++d) sql += fixtures::sqlHora(serial, at(3, d, 5), {run});
  }
  // ANTIGA has days up to 9 March, weeks up to that of 26 February, months up to January.
  sql += fixtures::sqlDia("ANTIGA", at(3, 9), {run}) +
         "insert into consolidadosemana (id, sensorid, semana, ano, data) values ('w1', 'ANTIGA', "
         "9, 2024, '2024-02-26');"
         "insert into consolidadomes (id, sensorid, mes, ano, data) values ('m1', 'ANTIGA', 1, "
         "2024, '2024-01-01');";
  tdb->exec(sql);

  Escalonador e(at(3, 11, 11, 5));
  e.iniciar(settingsFor(*tdb), 4);
  ASSERT_TRUE(e.espera.aguardarEspera(1));

  auto inicio = [&](char nivel, const std::string& serial) {
    for (const auto& t : e.iniciadas(nivel))
      if (t.serial == serial) return t.inicio;
    return std::string("no thread");
  };
  EXPECT_EQ(inicio('D', "NOVA"), "2024-03-08 05:00") << "the day of its first stored hour";
  EXPECT_EQ(inicio('D', "ANTIGA"), "2024-03-10 00:00");
  // NOVA's week range depends on the day pass having run earlier in the same cycle: the first row
  // of the level below is the day it has just stored. For ANTIGA the week after that of 26
  // February starts on 4 March, and the month after January on 1 February.
  EXPECT_EQ(inicio('S', "NOVA"), "2024-03-08 00:00") << "its first day, stored by this cycle";
  EXPECT_EQ(inicio('S', "ANTIGA"), "2024-03-04 00:00");
  EXPECT_EQ(inicio('M', "NOVA"), "2024-03-08 00:00");
  EXPECT_EQ(inicio('M', "ANTIGA"), "2024-02-01 00:00");
  EXPECT_EQ(periodos(*conn, "consolidadodia", "NOVA"),
            (std::vector<std::string>{"2024-03-08 00:00", "2024-03-09 00:00", "2024-03-10 00:00"}));
  // The week of 4 March ended on Sunday 10 March, so it is over at this clock and joins the stored
  // one.
  EXPECT_EQ(periodos(*conn, "consolidadosemana", "ANTIGA"),
            (std::vector<std::string>{"2024-02-26 00:00", "2024-03-04 00:00"}));
}

// Machines Q1 to Q5, a summary every 15 minutes from 05:00 of 11 March to
// ultimo.
std::string cincoMaquinas(util::DateTime ultimo) {
  std::string sql = fixtures::sqlTagsPadrao();
  for (int i = 1; i <= 5; ++i) {
    const std::string serial = "Q" + std::to_string(i);
    sql += fixtures::sqlMaquina(serial, 180) +
           fixtures::sqlResumos(serial, at(3, 11, 5), ultimo, 15min);
  }
  return sql;
}

TEST_F(ThConsolidadorTest, with_two_threads_allowed_a_pass_never_holds_more_than_two) {
  tdb->exec(cincoMaquinas(at(3, 11, 10, 55)));
  Escalonador e(at(3, 11, 11, 5));
  e.iniciar(settingsFor(*tdb), 2);
  ASSERT_TRUE(e.espera.aguardarEspera(1));

  EXPECT_EQ(seriais(e.iniciadas('H')), (std::vector<std::string>{"Q1", "Q2", "Q3", "Q4", "Q5"}));
  // Exactly two shows that the limit is also used: the hour pass runs machines side by side. For
  // days an upper bound is enough, as two short threads need not overlap.
  EXPECT_EQ(e.maximo('H'), 2u);
  EXPECT_LE(e.maximo('D'), 2u);
  EXPECT_EQ(escalar("select count(*) from consolidadohora"), "30");
}

TEST_F(ThConsolidadorTest, the_workers_keep_one_connection_each_across_machines_passes_and_cycles) {
  tdb->exec(cincoMaquinas(at(3, 11, 11, 55)));
  // The other sessions on the database, by process id.
  const auto sessoes = [&] {
    // The pids are sorted, so equal strings mean the same set of sessions, and a worker that
    // closed its connection and opened another would change the list. The session that asks is
    // left out by pg_backend_pid().
    return escalar(
        "select string_agg(pid::text, ',' order by pid) from pg_stat_activity where datname = "
        "current_database() and pid <> pg_backend_pid()");
  };
  Escalonador e(at(3, 11, 11, 5));
  e.iniciar(settingsFor(*tdb), 2);
  ASSERT_TRUE(e.espera.aguardarEspera(1));
  const std::string primeiroCiclo = sessoes();
  e.relogio.set(at(3, 11, 12, 5));
  e.espera.disparar();
  ASSERT_TRUE(e.espera.aguardarEspera(2));

  EXPECT_EQ(periodos(*conn, "consolidadohora", "Q5").back(), "2024-03-11 11:00");
  // The scheduler's and one per worker, the same ones after a second cycle
  // of five machines and four passes.
  EXPECT_EQ(std::count(primeiroCiclo.begin(), primeiroCiclo.end(), ','), 2) << primeiroCiclo;
  EXPECT_EQ(sessoes(), primeiroCiclo);
}

TEST_F(ThConsolidadorTest, a_cycle_stores_hours_days_weeks_and_months_that_agree) {
  std::string sql = fixtures::sqlTagsPadrao();
  for (const std::string serial : {"S1", "S2", "M3"}) {
    // Summaries run past the end of the week and month to 1 April 01:00. That day has one finished
    // hour, which is stored, but the day itself is not over and must not get a row yet.
    sql += fixtures::sqlMaquina(serial, 180) +
           fixtures::sqlResumos(serial, at(3, 30), at(4, 1, 1), 5min, true);
  }
  tdb->exec(sql);
  // Monday 1 April 01:05: the week of 25 March and the month of March, both
  // ending on Sunday 31 March, are over.
  Escalonador e(at(4, 1, 1, 5));
  e.iniciar(settingsFor(*tdb), 2);
  ASSERT_TRUE(e.espera.aguardarEspera(1, 280s));

  for (const std::string serial : {"S1", "S2", "M3"}) {
    SCOPED_TRACE(serial);
    // 30 March 00:00 to 1 April 00:00.
    EXPECT_EQ(periodos(*conn, "consolidadohora", serial).size(), 2u * 24 + 1);
    EXPECT_EQ(periodos(*conn, "consolidadodia", serial),
              (std::vector<std::string>{"2024-03-30 00:00", "2024-03-31 00:00"}));
    EXPECT_EQ(periodos(*conn, "consolidadosemana", serial),
              (std::vector<std::string>{"2024-03-25 00:00"}));
    EXPECT_EQ(periodos(*conn, "consolidadomes", serial),
              (std::vector<std::string>{"2024-03-01 00:00"}));
  }
  // Every stored period's seconds per tag and value are the sum of the level below.
  EXPECT_EQ(escalar(consolidacao::sqlPeriodosQueNaoSomam()), "0");
  // The figures are real: a whole day of the activity tag, pulses counted.
  EXPECT_EQ(escalar("select sum(v.tempo) from consolidadodia c join consolidadodiatag t on "
                    "t.consolidadodiaid = c.id join consolidadodiavalor v on v.consolidadodiatagid "
                    "= t.id where c.sensorid = 'S1' and c.data = '2024-03-31' and t.tagmtconnectid "
                    "= '99'"),
            "86400");
  EXPECT_NE(escalar("select sum(v.tempo) from consolidadomes c join consolidadomestag t on "
                    "t.consolidadomesid = c.id join consolidadomesvalor v on v.consolidadomestagid "
                    "= t.id where c.sensorid = 'S1' and t.tagmtconnectid = '97'"),
            "0");

  // Then the total pulses of the active machines whose serial begins with S.
  std::set<std::string> topicos;
  // A set of topics as large as the list of messages means that no topic was used twice. The 20
  // messages belong to S1 and S2, since M3 does not begin with S.
  for (const auto& m : e.mensagens()) topicos.insert(m.topico);
  EXPECT_EQ(e.mensagens().size(), 20u);
  EXPECT_EQ(topicos.size(), 20u);
}

// The widest gaps come from the two server zones taken together. With the server in São Paulo,
// UTC-3, the bias of -720 lies 15 hours east of it; with Kiritimati, UTC+14, the bias of 480 lies
// 22 hours west. A machine's day then ends far from the server's midnight, and its periods still
// have to come out whole.
TEST_F(ThConsolidadorTest, machines_far_from_the_servers_zone_get_whole_days_weeks_and_months) {
  // Hourly cycles from Sunday 31 March 20:05 to Tuesday 2 April 02:05, across
  // two midnights, the end of a week and the end of a month, with machines
  // up to 22 hours west or 15 hours east of the server.
  const std::vector<int> biases = {-720, 0, 180, 300, 480};
  for (const std::string zona : {"America/Sao_Paulo", "Pacific/Kiritimati"}) {
    SCOPED_TRACE(zona);
    testsupport::ScopedTimeZone servidor(zona);
    // The old connection is closed before its database is replaced, and a new one is opened on the
    // fresh database. Rows stored under the first zone would otherwise count as periods already
    // consolidated.
    conn.reset();
    tdb.emplace();
    conn.emplace(fixtures::conectar(*tdb));
    std::string sql = fixtures::sqlTagsPadrao();
    for (int bias : biases)
      sql += fixtures::sqlMaquina("B" + std::to_string(bias), bias) +
             fixtures::sqlResumos("B" + std::to_string(bias), at(3, 30), at(4, 2, 2), 30min);
    tdb->exec(sql);

    Escalonador e(at(3, 31, 20, 5));
    e.iniciar(settingsFor(*tdb), 4);
    ASSERT_TRUE(e.espera.aguardarEspera(1, 280s));
    int ciclo = 1;
    // Both ends are included: 21:05 on 31 March to 02:05 on 2 April makes 30 cycles after the
    // opening one. ciclo is raised before it is passed on, so each step waits for the cycle it has
    // just released.
    for (auto t = at(3, 31, 21, 5); t <= at(4, 2, 2, 5); t += 1h) {
      e.relogio.set(t);
      e.espera.disparar();
      ASSERT_TRUE(e.espera.aguardarEspera(++ciclo)) << util::toSqlText(t);
    }

    EXPECT_EQ(escalar(consolidacao::sqlPeriodosQueNaoSomam()), "0");
    for (int bias : biases) {
      const std::string serial = "B" + std::to_string(bias);
      SCOPED_TRACE(serial);
      const auto dias = periodos(*conn, "consolidadodia", serial);
      ASSERT_GE(dias.size(), 2u);
      EXPECT_EQ(dias[1], "2024-03-31 00:00");
      EXPECT_EQ(periodos(*conn, "consolidadosemana", serial),
                (std::vector<std::string>{"2024-03-25 00:00"}));
      EXPECT_EQ(periodos(*conn, "consolidadomes", serial),
                (std::vector<std::string>{"2024-03-01 00:00"}));
      // Every stored day after the first summaries' holds the whole day.
      for (std::size_t i = 1; i < dias.size(); ++i) {
        SCOPED_TRACE(dias[i]);
        // The seconds of the activity tag must add up to the 86400 of a full day. A smaller sum
        // would mean that the day was stored before all its hours were there, and a larger one
        // that some were counted twice.
        EXPECT_EQ(consolidacao::escalar(
                      *conn,
                      "select sum(v.tempo) from consolidadodia c join consolidadodiatag t on "
                      "t.consolidadodiaid = c.id join consolidadodiavalor v on "
                      "v.consolidadodiatagid = t.id where c.sensorid = :serial and c.data = "
                      ":data and t.tagmtconnectid = '99'",
                      {{"serial", serial}, {"data", util::parseSqlText(dias[i])}}),
                  "86400");
      }
    }
  }
}

// The seconds of the activity tag in machine serial's stored day of dia.
std::string segundosDoDia(db::Connection& conn, const std::string& serial, util::DateTime dia) {
  return consolidacao::escalar(
      conn,
      "select coalesce(sum(v.tempo), 0) from consolidadodia c join consolidadodiatag t on "
      "t.consolidadodiaid = c.id join consolidadodiavalor v on v.consolidadodiatagid = t.id "
      "where c.sensorid = :serial and c.data = :data and t.tagmtconnectid = '99'",
      {{"serial", serial}, {"data", dia}});
}

TEST_F(ThConsolidadorTest,
       machines_just_behind_the_server_get_yesterday_once_its_last_hour_is_made) {
  // The cycle at 00:05 makes every hour up to the one holding a machine's
  // range end. A machine up to an hour behind the server has all of
  // yesterday's hours then, so it gets the day in that cycle; one two hours
  // behind still lacks 23:00 and gets the day an hour later.
  struct Caso {
    int tzbias;
    bool diaAs0005;
  };
  const std::vector<Caso> casos = {{180, true}, {210, true}, {240, true}, {300, false}};
  auto log = LogCapture::install();
  std::string sql = fixtures::sqlTagsPadrao();
  for (const Caso& c : casos) {
    const std::string serial = "B" + std::to_string(c.tzbias);
    sql += fixtures::sqlMaquina(serial, c.tzbias) +
           fixtures::sqlResumos(serial, at(3, 9, 12), at(3, 11, 1, 30), 30min);
  }
  tdb->exec(sql);

  Escalonador e(at(3, 10, 23, 5));
  e.iniciar(settingsFor(*tdb), 2);
  ASSERT_TRUE(e.espera.aguardarEspera(1));
  e.relogio.set(at(3, 11, 0, 5));
  e.espera.disparar();
  ASSERT_TRUE(e.espera.aguardarEspera(2));
  for (const Caso& c : casos) {
    const std::string serial = "B" + std::to_string(c.tzbias);
    SCOPED_TRACE(serial);
    EXPECT_EQ(segundosDoDia(*conn, serial, at(3, 10)), c.diaAs0005 ? "86400" : "0");
  }

  e.relogio.set(at(3, 11, 1, 5));
  e.espera.disparar();
  ASSERT_TRUE(e.espera.aguardarEspera(3));
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.tzbias);
    EXPECT_EQ(segundosDoDia(*conn, "B" + std::to_string(c.tzbias), at(3, 10)), "86400");
  }
  EXPECT_EQ(escalar(consolidacao::sqlPeriodosQueNaoSomam()), "0");
  // Nothing held back by a missing level below: no line says so.
  EXPECT_FALSE(log->contains("ainda por consolidar")) << log->dump();
}

// After the first cycle, serial's hours end with 10 March 22:00 and that day
// is not stored; the cycle of 01:05 makes 23:00 and then the whole day. The
// machines' summaries end at 22:30: 23:00 takes its figures from them, and
// no later summary tells the day pass that an hour is missing.
void ThConsolidadorTest::diaDeDezDeMarcoSoNoCicloDas0105(Escalonador& e,
                                                         const std::string& serial) {
  EXPECT_EQ(periodos(*conn, "consolidadohora", serial).back(), "2024-03-10 22:00");
  EXPECT_EQ(segundosDoDia(*conn, serial, at(3, 10)), "0");
  e.aoIniciarThread = nullptr;
  e.relogio.set(at(3, 11, 1, 5));
  e.espera.disparar();
  ASSERT_TRUE(e.espera.aguardarEspera(2));
  EXPECT_EQ(segundosDoDia(*conn, serial, at(3, 10)), "86400");
  EXPECT_EQ(escalar(consolidacao::sqlPeriodosQueNaoSomam()), "0");
}

TEST_F(ThConsolidadorTest, a_bias_changed_during_a_cycle_does_not_stretch_its_days_past_its_hours) {
  // Two hours behind the server, the machine's hours at 00:05 end with
  // 22:00. Its bias set to one hour behind while the hours are made would
  // let the day pass take 10 March without 23:00.
  tdb->exec(fixtures::sqlTagsPadrao() + fixtures::sqlMaquina("B300", 300) +
            fixtures::sqlResumos("B300", at(3, 9, 12), at(3, 10, 22, 30), 30min));
  Escalonador e(at(3, 11, 0, 5));
  e.aoIniciarThread = [&](char nivel, const std::string&) {
    if (nivel != 'H') return;
    db::Connection propria = fixtures::conectar(*tdb);
    propria.execCommand("update tsensor set tzbias = 240 where tsensor_id = 'B300'");
  };
  e.iniciar(settingsFor(*tdb), 1);
  ASSERT_TRUE(e.espera.aguardarEspera(1));
  diaDeDezDeMarcoSoNoCicloDas0105(e, "B300");
}

TEST_F(ThConsolidadorTest, a_cycle_that_runs_past_midnight_makes_no_day_its_hour_pass_left_short) {
  // The cycle of 23:05 makes the hours up to 22:00. While its hour pass
  // runs, the clock passes midnight: the day pass that follows still judges
  // by 23:05, so 10 March waits for the next cycle, which makes 23:00 first.
  tdb->exec(fixtures::sqlTagsPadrao() + fixtures::sqlMaquina("S1", 180) +
            fixtures::sqlResumos("S1", at(3, 9, 12), at(3, 10, 22, 30), 30min));

  Escalonador e(at(3, 10, 23, 5));
  std::atomic<bool> horasAte22{false};
  e.aoIniciarThread = [&](char nivel, const std::string&) {
    if (nivel != 'H') return;
    // The walk has taken its clock before it stores its first run.
    db::Connection propria = fixtures::conectar(*tdb);
    horasAte22 = testsupport::waitFor(
        [&] {
          return consolidacao::escalar(propria,
                                       "select count(*) from consolidadohora where sensorid = "
                                       "'S1' and data = :data",
                                       {{"data", at(3, 10, 22)}}) == "1";
        },
        60s);
    e.relogio.set(at(3, 11, 0, 0, 30));
  };
  e.iniciar(settingsFor(*tdb), 1);
  ASSERT_TRUE(e.espera.aguardarEspera(1));
  ASSERT_TRUE(horasAte22);
  diaDeDezDeMarcoSoNoCicloDas0105(e, "S1");
}

TEST_F(ThConsolidadorTest, a_late_summary_between_the_hour_and_day_passes_keeps_the_day_for_later) {
  // One worker: the second machine's hours start once the first machine's
  // are done. Then a late summary of the first machine (10 March 20:30) is
  // stored as the persistence thread stores one: what the machine sent from
  // then on goes, with its periods from the hour holding it. The day pass
  // that follows must not make 10 March from the hours before 20:00.
  tdb->exec(fixtures::sqlTagsPadrao());
  for (const char* serial : {"S1", "S2"})
    tdb->exec(fixtures::sqlMaquina(serial, 180) +
              fixtures::sqlResumos(serial, at(3, 9, 12), at(3, 11, 0, 30), 30min));
  auto log = LogCapture::install();
  Escalonador e(at(3, 11, 0, 5));
  std::vector<std::string> horas;
  e.aoIniciarThread = [&](char nivel, const std::string& serial) {
    if (nivel != 'H') return;
    horas.push_back(serial);
    if (horas.size() != 2) return;
    const std::string sql = fixtures::sqlResumoAtrasado(
        horas.front(), at(3, 10, 20, 30),
        {fixtures::mudou("99", "IDLE", "ACTIVE", 1800), fixtures::igual("5", "AUTO")});
    auto persistencia = fixtures::conectar(*tdb);
    consolidacao::gravarAtrasado(persistencia, sql);
  };
  e.iniciar(settingsFor(*tdb), 1);
  ASSERT_TRUE(e.espera.aguardarEspera(1));
  ASSERT_EQ(horas.size(), 2u);
  const std::string atrasada = horas.front(), outra = horas.back();
  EXPECT_EQ(periodos(*conn, "consolidadodia", atrasada),
            std::vector<std::string>{"2024-03-09 00:00"});
  EXPECT_TRUE(log->contains("[dias] " + atrasada +
                            ": dados desde 10/03/2024 20:00 ainda por consolidar em "
                            "consolidadohora; os períodos desde 10/03/2024 ficam para o próximo "
                            "ciclo"))
      << log->dump();
  // Nor the week that ended with it, from its other days.
  EXPECT_EQ(periodos(*conn, "consolidadosemana", atrasada), std::vector<std::string>{});
  EXPECT_EQ(periodos(*conn, "consolidadosemana", outra),
            std::vector<std::string>{"2024-03-04 00:00"});
  EXPECT_EQ(segundosDoDia(*conn, outra, at(3, 10)), "86400");

  e.aoIniciarThread = nullptr;
  e.relogio.set(at(3, 11, 1, 5));
  e.espera.disparar();
  ASSERT_TRUE(e.espera.aguardarEspera(2));
  EXPECT_EQ(periodos(*conn, "consolidadodia", atrasada),
            (std::vector<std::string>{"2024-03-09 00:00", "2024-03-10 00:00"}));
  EXPECT_EQ(periodos(*conn, "consolidadosemana", atrasada),
            std::vector<std::string>{"2024-03-04 00:00"});
  EXPECT_EQ(escalar(consolidacao::sqlPeriodosQueNaoSomam()), "0");
}

TEST_F(ThConsolidadorTest, a_machine_whose_hour_walk_an_error_ends_gets_the_days_before_it_only) {
  // The pulse-counter reading of 10 March 15:10 cannot be read (the counter
  // table stands behind a view that fails on it): the counter step of the
  // hour of 15:00 raises and the walk ends there, in every cycle. The days
  // before are whole and made; 10 March, which would lack its hours from
  // 15:00 on, is not.
  auto log = LogCapture::install();
  tdb->exec(fixtures::sqlTagsPadrao() + fixtures::sqlMaquina("S1", 180) +
            fixtures::sqlResumos("S1", at(3, 8), at(3, 11, 0, 30), 30min, true) +
            "insert into c1 (sensor, data, valor) values ('S1', '2024-03-10 15:10', 5);"
            "alter table c1 rename to c1_leituras;"
            "create view c1 as select sensor, data, case when data = '2024-03-10 15:10' then "
            "valor / 0 else valor end as valor from c1_leituras;");
  Escalonador e(at(3, 11, 1, 5));
  e.iniciar(settingsFor(*tdb), 1);
  for (int ciclo = 1; ciclo <= 2; ++ciclo) {
    SCOPED_TRACE(ciclo);
    if (ciclo == 2) {
      e.relogio.set(at(3, 11, 2, 5));
      e.espera.disparar();
    }
    ASSERT_TRUE(e.espera.aguardarEspera(ciclo));
    EXPECT_TRUE(log->contains("[ThConsolidadorHoraHora] Serial: S1 Erro de execução: "))
        << log->dump();
    EXPECT_EQ(periodos(*conn, "consolidadohora", "S1").back(), "2024-03-10 14:00");
    EXPECT_EQ(periodos(*conn, "consolidadodia", "S1"),
              (std::vector<std::string>{"2024-03-08 00:00", "2024-03-09 00:00"}));
    EXPECT_EQ(segundosDoDia(*conn, "S1", at(3, 9)), "86400");
  }
}

// The publication error is handled apart from a failure of the cycle: its line appears, the
// closing line follows, and the general execution error is absent. S1 is there because total
// pulses are published for serials beginning with S.
TEST_F(ThConsolidadorTest, a_failing_publication_is_logged_and_the_cycle_ends_normally) {
  auto log = LogCapture::install();
  tdb->exec(fixtures::sqlMaquina("S1", 180));
  Escalonador e(at(3, 11, 11, 5));
  // Set before the start, because the first cycle runs at once and publishes at its end.
  e.falharPublicacao = true;
  e.iniciar(settingsFor(*tdb), 1);
  ASSERT_TRUE(e.espera.aguardarEspera(1));
  const int erro = log->indexOf("[ERROR] Error while publishing total pulses: broker fora");
  EXPECT_GE(erro, 0) << log->dump();
  EXPECT_GT(log->indexOf("[INFO] [ThConsolidador] Fim da consolidação. ", erro), erro);
  EXPECT_FALSE(log->contains("Erro de execução"));
  logging::TRegisterLog::myFree();
}

// Renaming the table makes the third pass fail. What the hour pass stored stays, months and total
// pulses are skipped, and the closing line is still written, after which the scheduler waits as
// usual.
TEST_F(ThConsolidadorTest, a_failing_pass_abandons_the_cycle_and_the_next_cycle_still_comes) {
  auto log = LogCapture::install();
  tdb->exec(fixtures::sqlTagsPadrao() + fixtures::sqlMaquina("S1", 180) +
            fixtures::sqlResumos("S1", at(3, 11, 8), at(3, 11, 10)) +
            "alter table consolidadosemana rename to outra;");
  Escalonador e(at(3, 11, 11, 5));
  e.iniciar(settingsFor(*tdb), 1);
  ASSERT_TRUE(e.espera.aguardarEspera(1));
  EXPECT_EQ(log->count("[ERROR] [ThConsolidador] Erro de execução: "), 1) << log->dump();
  EXPECT_TRUE(log->contains("consolidadosemana"));
  EXPECT_FALSE(log->contains("Rodando a consolidação de meses"));
  EXPECT_TRUE(e.mensagens().empty()) << "no total pulses after an abandoned cycle";
  EXPECT_TRUE(log->contains("[INFO] [ThConsolidador] Fim da consolidação. "));
  EXPECT_EQ(periodos(*conn, "consolidadohora", "S1").size(), 3u);

  tdb->exec("alter table outra rename to consolidadosemana;");
  e.espera.disparar();
  ASSERT_TRUE(e.espera.aguardarEspera(2));
  EXPECT_EQ(log->count("Erro de execução"), 1);
  EXPECT_TRUE(log->contains("Rodando a consolidação de meses"));
  logging::TRegisterLog::myFree();
}

TEST_F(ThConsolidadorTest, a_connection_dropped_between_cycles_is_opened_again) {
  auto log = LogCapture::install();
  tdb->exec(fixtures::sqlTagsPadrao() + fixtures::sqlMaquina("S1", 180) +
            fixtures::sqlResumos("S1", at(3, 11, 8), at(3, 11, 12)));
  Escalonador e(at(3, 11, 11, 5));
  e.iniciar(settingsFor(*tdb), 1);
  ASSERT_TRUE(e.espera.aguardarEspera(1));
  // This ends the scheduler's session and those of its workers, and the test's own conn too, which
  // is why conn is opened again before it is used.
  tdb->exec(
      "select pg_terminate_backend(pid) from pg_stat_activity where datname = current_database() "
      "and pid <> pg_backend_pid();");
  conn.emplace(fixtures::conectar(*tdb));

  e.relogio.set(at(3, 11, 12, 5));
  e.espera.disparar();
  ASSERT_TRUE(e.espera.aguardarEspera(2));
  EXPECT_FALSE(log->contains("Erro de execução")) << log->dump();
  EXPECT_EQ(periodos(*conn, "consolidadohora", "S1").back(), "2024-03-11 11:00");
  logging::TRegisterLog::myFree();
}

TEST_F(ThConsolidadorTest,
       a_database_lost_during_a_pass_ends_the_cycle_with_a_line_per_running_machine) {
  auto log = LogCapture::install();
  std::string sql = fixtures::sqlTagsPadrao();
  for (const char* serial : {"S1", "S2", "S3", "S4", "S5", "S6"})
    sql += fixtures::sqlMaquina(serial, 180) +
           fixtures::sqlResumos(serial, at(3, 10, 12), at(3, 11, 10));
  tdb->exec(sql);
  // The two machines allowed at a time wait for this lock at their first write.
  conn->begin();
  // A share lock lets reads go on and blocks inserts, updates and deletes, so the threads get as
  // far as their first write and stay there.
  conn->exec("lock table consolidadohora in share mode");
  const auto esperandoLock = [&] {
    return tdb->scalar(
        "select count(*) from pg_stat_activity where datname = "
        "current_database() and wait_event_type = 'Lock'");
  };
  Escalonador e(at(3, 11, 11, 5));
  e.iniciar(settingsFor(*tdb), 2);
  // Both threads must be blocked before their sessions are ended; one that was still reading would
  // not match the query on Lock and would live on.
  ASSERT_TRUE(testsupport::waitFor([&] { return esperandoLock() == "2"; })) << log->dump();
  // The server ends their sessions, as a restart of PostgreSQL would.
  tdb->exec(
      "select pg_terminate_backend(pid) from pg_stat_activity where datname = current_database() "
      "and wait_event_type = 'Lock'");
  ASSERT_TRUE(e.espera.aguardarEspera(1)) << log->dump();
  conn->rollback();

  // Six machines were due and two had started, so the other four must stay unstarted once the
  // database is lost. The two error lines come from the two running threads, with none added for
  // the cycle.
  EXPECT_EQ(e.iniciadas().size(), 2u) << "machines started after the loss";
  EXPECT_FALSE(log->contains("Rodando a consolidação de dias")) << log->dump();
  EXPECT_EQ(log->count("[ERROR]"), 2) << log->dump();
  // The notices are delivered through the event loop, which has to be run for them to arrive.
  // Their flag is false for a connection lost while working; a thread that could not connect at
  // all gives true, as the next test shows.
  ASSERT_TRUE(e.loop.runUntil([&] { return e.avisos.size() == 2; }, 10s));
  EXPECT_EQ(e.avisos, (std::vector<bool>{false, false}));
  logging::TRegisterLog::myFree();
}

TEST_F(ThConsolidadorTest, a_machine_thread_that_cannot_connect_reaches_the_server_core) {
  auto log = LogCapture::install();
  Escalonador e(at(3, 11, 11, 5));
  // The first cycle finds no machines, so no worker has opened a connection yet. The machine added
  // afterwards makes one necessary in the second cycle, when the database already refuses new
  // sessions.
  e.iniciar(settingsFor(*tdb), 1);
  ASSERT_TRUE(e.espera.aguardarEspera(1));
  // The scheduler keeps its connection; new ones are refused.
  tdb->exec(fixtures::sqlTagsPadrao() + fixtures::sqlMaquina("S1", 180) +
            fixtures::sqlResumos("S1", at(3, 11, 8), at(3, 11, 10)));
  conn.reset();
  testsupport::TestDatabase admin;  // any other database, to change this one from
  admin.exec("alter database \"" + tdb->name() + "\" allow_connections false;");

  e.espera.disparar();
  ASSERT_TRUE(e.espera.aguardarEspera(2));
  EXPECT_EQ(e.iniciadas('H').size(), 1u);
  // The thread is gone, but its notice still comes.
  ASSERT_TRUE(e.loop.runUntil([&] { return !e.avisos.empty(); }, 10s)) << log->dump();
  EXPECT_EQ(e.avisos, std::vector<bool>{true});
  EXPECT_TRUE(log->contains("[ERROR] [TTornixBaseThread] defName:KovaIOT_DB_CONN Erro : "));
  e.th.reset();
  admin.exec("alter database \"" + tdb->name() + "\" allow_connections true;");
  logging::TRegisterLog::myFree();
}

TEST_F(ThConsolidadorTest,
       terminating_during_a_pass_cancels_its_threads_and_the_next_start_redoes_it) {
  tdb->exec(fixtures::sqlTagsPadrao() + fixtures::sqlMaquina("S1", 180) +
            fixtures::sqlMaquina("S2", 180) +
            fixtures::sqlResumos("S1", at(3, 10, 12), at(3, 11, 10)) +
            fixtures::sqlResumos("S2", at(3, 10, 12), at(3, 11, 10)));
  // Reads go on; the machine's first write waits for this lock.
  conn->begin();
  conn->exec("lock table consolidadohora in share mode");
  {
    Escalonador e(at(3, 11, 11, 5));
    e.iniciar(settingsFor(*tdb), 1);
    ASSERT_TRUE(testsupport::waitFor([&] { return esperandoLock(); }));
    e.th->terminate();
    ASSERT_TRUE(e.th->waitFor(240s));
    // The blocked statement was cancelled and nothing else was started.
    EXPECT_EQ(e.iniciadas().size(), 1u);
    EXPECT_FALSE(esperandoLock());
    EXPECT_EQ(e.espera.esperas(), 0);
  }
  conn->rollback();
  EXPECT_EQ(escalar("select count(*) from consolidadohora"), "0");
  EXPECT_EQ(escalar("select count(*) from consolidadodia"), "0");

  // The next start does the whole pass.
  Escalonador depois(at(3, 11, 11, 5));
  depois.iniciar(settingsFor(*tdb), 1);
  ASSERT_TRUE(depois.espera.aguardarEspera(1));
  for (const char* serial : {"S1", "S2"}) {
    SCOPED_TRACE(serial);
    EXPECT_EQ(periodos(*conn, "consolidadohora", serial).size(), 12u + 11);
  }
}

// A stop while one of the scheduler's statements waits for a lock cancels
// it: the work ends there as on any stop, with no error line, no pass
// begins after it, and the scheduler ends.
TEST_F(ThConsolidadorTest, a_stop_while_a_statement_waits_is_no_database_error) {
  const std::string travaDaMaquina = "select pg_advisory_xact_lock(hashtextextended('S1', 0))";
  struct Caso {
    std::string nome;
    std::string trava;        // taken by the test's session
    std::optional<int> bias;  // none: cycles leave the machine alone
    bool pedido;              // the statement is a reconsolidation request's
    int passesDeDias;         // day passes begun before the stop
  };
  const std::vector<Caso> casos = {
      {"a machine's write in a cycle's hour pass", travaDaMaquina, 180, false, 0},
      {"the choice of the hour pass's machines", "lock table consolidadohora", 180, false, 0},
      {"a request's write", travaDaMaquina, std::nullopt, true, 1},
      {"a request's first row", "lock table resumo", std::nullopt, true, 1},
  };
  tdb->exec(fixtures::sqlTagsPadrao());
  for (const auto& caso : casos) {
    SCOPED_TRACE(caso.nome);
    tdb->exec("delete from resumodetalhes; delete from resumo; delete from tsensor;" +
              fixtures::sqlMaquina("S1", caso.bias) +
              fixtures::sqlResumos("S1", at(3, 10, 12), at(3, 11, 10)));
    auto log = LogCapture::install();
    Escalonador e(at(3, 11, 11, 5));
    if (caso.pedido) {
      e.iniciar(settingsFor(*tdb), 1);
      ASSERT_TRUE(e.espera.aguardarEspera(1));
    }
    conn->begin();
    conn->exec(caso.trava);
    if (caso.pedido)
      e.th->reconsolidar("S1", RReconsolidacao{'H', at(3, 10), at(3, 11, 10)});
    else
      e.iniciar(settingsFor(*tdb), 1);
    EXPECT_TRUE(testsupport::waitFor([&] { return esperandoLock(); })) << log->dump();
    e.th.reset();
    conn->rollback();
    EXPECT_EQ(log->count("[ERROR]"), 0) << log->dump();
    EXPECT_EQ(log->count("Rodando a consolidação de dias"), caso.passesDeDias)
        << "a pass after the stop";
    logging::TRegisterLog::myFree();
  }
}

TEST_F(ThConsolidadorTest, terminating_during_the_total_pulses_publication_cancels_its_reads) {
  auto log = LogCapture::install();
  // A machine without summaries: the passes have nothing to do, and only
  // the publication reads the hour values, which wait for this lock.
  tdb->exec(fixtures::sqlMaquina("S1", 180));
  conn->begin();
  conn->exec("lock table consolidadohoravalor in access exclusive mode");
  const auto publicacaoEsperandoLock = [&] {
    return esperandoLock("%with hora as not materialized%");
  };
  Escalonador e(at(3, 11, 11, 5));
  e.iniciar(settingsFor(*tdb), 1);
  ASSERT_TRUE(testsupport::waitFor(publicacaoEsperandoLock));
  auto terminado = std::async(std::launch::async, [&] {
    e.th->terminate();
    return e.th->waitFor(240s);
  });
  // Ends while the lock is still held; a stop that waited for the lock would
  // only end after the rollback below.
  const bool terminouComLock = terminado.wait_for(30s) == std::future_status::ready;
  const bool aindaEsperando = publicacaoEsperandoLock();
  conn->rollback();
  EXPECT_TRUE(terminouComLock);
  EXPECT_TRUE(terminado.get());
  EXPECT_FALSE(aindaEsperando) << "the publication's statement was not cancelled";
  EXPECT_TRUE(e.mensagens().empty());
  // A stop is no failure of the publication.
  EXPECT_EQ(log->count("[ERROR]"), 0) << log->dump();
  logging::TRegisterLog::myFree();
}

TEST_F(ThConsolidadorTest, terminating_while_waiting_ends_at_once) {
  auto log = LogCapture::install();
  Escalonador e(at(3, 11, 11, 5));
  e.iniciar(settingsFor(*tdb), 1, /*esperaManual=*/false);  // the real hour-long wait
  ASSERT_TRUE(testsupport::waitFor(
      [&] { return log->contains("[INFO] [ThConsolidador] Fim da consolidação. "); }));
  // The next cycle is 60 minutes away, so ending within 5 seconds means that terminate()
  // interrupts the wait instead of letting it run out.
  e.th->terminate();
  EXPECT_TRUE(e.th->waitFor(5s));
  logging::TRegisterLog::myFree();
}

}  // namespace
