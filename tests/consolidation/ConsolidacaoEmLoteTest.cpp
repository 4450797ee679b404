// The writers that read and store a run of periods at once against the
// period-by-period walk, which reads and stores each period on its own:
// for random summaries and counter readings of several machines over ranges
// that cross day, week, month and year boundaries (and the clock changes of
// a zone that has them), both store exactly the same rows in every level.
// And a run whose storing fails (a rejected row, a connection cut in the
// middle) leaves each period as it was or fully replaced, and the next run
// completes them.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "consolidation/EscalonadorTestSupport.h"
#include "consolidation/uConsolidador.Dia.h"
#include "consolidation/uConsolidador.Hora.h"
#include "consolidation/uConsolidador.Mes.h"
#include "consolidation/uConsolidador.Semana.h"
#include "core/LogCapture.h"
#include "db/Transaction.h"
#include "platform/Event.h"
#include "support/ConsolidadoFixtures.h"
#include "support/ResumoFixtures.h"
#include "support/ScopedTimeZone.h"
#include "support/TestServers.h"
#include "util/DateTime.h"
#include "util/RowId.h"

using namespace consolidation;

namespace {

using namespace std::chrono;
using util::DateTime;
using util::UtcTime;

const std::vector<std::string> kSerials{"S1", "M2", "X3"};      // X: no counters
const std::vector<std::string> kTags{"1", "2", "3", "4", "5"};  // 5 is not flagged
const std::vector<std::string> kValues{"ACTIVE", "STOPPED", "READY", "ALARM"};

std::string sqlTime(UtcTime t) {
  return util::formatDateTime("yyyy-mm-dd hh:nn:ss", util::utcToLocal(t));
}

// Summaries and counter readings of the machines from `first` for `span`.
class Generator {
 public:
  explicit Generator(unsigned seed) : rng_(seed) {}

  std::string all(UtcTime first, hours span) {
    std::string sql;
    for (const auto& tag : kTags) sql += fixtures::sqlTag(tag, "tag" + tag, tag != "5");
    sql += fixtures::sqlTag("97", "pulsos", false) + fixtures::sqlTag("98", "horimetro", false);
    for (const auto& serial : kSerials) {
      // Machines start at different times, some after the range's first hours.
      const UtcTime start = first + seconds(between(-3000, 4 * 3600));
      sql += summaries(serial, start, first + span);
      sql += readings("c1", serial, start, first + span, 50);
      sql += readings("horimetro", serial, start, first + span, 2);
    }
    return sql;
  }

 private:
  int between(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }

  // Mostly minutes apart; now and then on the next full local hour, now and
  // then a gap of hours (the hours between have no summary of their own).
  UtcTime next(UtcTime t) {
    const int roll = between(0, 99);
    if (roll < 8)
      return util::firstInstantOf(util::nextLocalHour(util::startOfHour(util::utcToLocal(t))));
    if (roll < 11) return t + seconds(between(3700, 5 * 3600));
    return t + seconds(between(30, 900));
  }

  std::string summaries(const std::string& serial, UtcTime t, UtcTime end) {
    std::map<std::string, std::string> current;
    std::map<std::string, UtcTime> since;
    std::string sql;
    for (; t < end; t = next(t)) {
      std::vector<fixtures::Detalhe> lines;
      for (const auto& tag : kTags) {
        if (!current.count(tag)) {
          current[tag] = kValues[static_cast<size_t>(between(0, 3))];
          since[tag] = t;
          lines.push_back(fixtures::igual(tag, current[tag]));
        } else if (between(0, 99) < 30) {
          const std::string& value = kValues[static_cast<size_t>(between(0, 3))];
          const auto held = duration_cast<seconds>(t - since[tag]).count();
          lines.push_back(fixtures::mudou(tag, current[tag], value, static_cast<int>(held)));
          current[tag] = value;
          since[tag] = t;
        } else if (between(0, 99) < 80) {  // now and then a tag is left out
          lines.push_back(fixtures::igual(tag, current[tag]));
        }
      }
      sql += fixtures::sqlResumo(serial, sqlTime(t), lines, util::NewRowIdAt(util::rowIdClock(t)));
    }
    return sql;
  }

  // Rising readings with now and then a reset, some on full local hours.
  std::string readings(const std::string& table, const std::string& serial, UtcTime t, UtcTime end,
                       int step) {
    std::string sql;
    long value = between(0, 1000);
    for (; t < end;
         t = between(0, 99) < 10
                 ? util::firstInstantOf(util::nextLocalHour(util::startOfHour(util::utcToLocal(t))))
                 : t + seconds(between(60, 1500))) {
      value = between(0, 99) < 3 ? between(0, 10) : value + between(0, step);
      sql += fixtures::sqlLeitura(table, serial, sqlTime(t), std::to_string(value));
    }
    return sql;
  }

  std::mt19937 rng_;
};

// Every stored row of the four families, identifiers left out, in order;
// and how many tag rows each period has.
std::vector<std::string> firstColumn(const db::Result& r) {
  std::vector<std::string> rows;
  rows.reserve(static_cast<std::size_t>(r.rowCount()));
  for (int i = 0; i < r.rowCount(); ++i) rows.push_back(r.getString(i, 0));
  return rows;
}

// The text with each key of values replaced by its value, keys in order.
std::string replaced(std::string text, const std::map<std::string, std::string>& values) {
  for (const auto& [from, to] : values) text = TConsolidadorTemplate::substituir(text, from, to);
  return text;
}

std::vector<std::string> stored(db::Connection& conn) {
  const std::map<std::string, std::string> families{{"hora", "hora, c.dia, c.mes, c.ano"},
                                                    {"dia", "dia, c.mes, c.ano"},
                                                    {"semana", "semana, c.ano"},
                                                    {"mes", "mes, c.ano"}};
  const std::string joins =
      " from consolidadoFAMILY c join consolidadoFAMILYtag t on t.consolidadoFAMILYid = c.id "
      "join consolidadoFAMILYvalor v on v.consolidadoFAMILYtagid = t.id";
  std::vector<std::string> rows;
  for (const auto& [family, columns] : families) {
    for (const char* sql :
         {"select concat_ws('|', 'FAMILY', c.sensorid, c.data, c.COLUMNS, t.tag, "
          "t.tagmtconnectid, v.valor, v.tempo) as linha JOINS order by 1",
          "select concat_ws('|', 'FAMILY tag rows', c.sensorid, c.data, count(distinct t.id)) as "
          "linha JOINS group by c.sensorid, c.data order by 1"}) {
      const auto r =
          firstColumn(conn.exec(replaced(sql, {{"JOINS", replaced(joins, {{"FAMILY", family}})},
                                               {"COLUMNS", columns},
                                               {"FAMILY", family}})));
      rows.insert(rows.end(), r.begin(), r.end());
    }
  }
  return rows;
}

// Consolidates every machine's range, level after level, at once or period
// by period.
void consolidate(db::Connection& conn, DateTime first, DateTime last, DateTime clock, bool atOnce) {
  platform::Event stop(true);
  const auto relogio = [clock] { return clock; };
  std::vector<std::unique_ptr<TConsolidadorPeriodo>> writers;
  writers.push_back(TConsolidadorTemplate::Create<TConsolidadorHora>(conn, stop, relogio));
  writers.push_back(TConsolidadorTemplate::Create<TConsolidadorDia>(conn, stop, relogio));
  writers.push_back(TConsolidadorTemplate::Create<TConsolidadorSemana>(conn, stop, relogio));
  writers.push_back(TConsolidadorTemplate::Create<TConsolidadorMes>(conn, stop, relogio));
  for (auto& writer : writers)
    for (const auto& serial : kSerials) {
      if (atOnce)
        writer->consolidar(serial, first, last);
      else
        writer->consolidarPeriodoAPeriodo(serial, first, last);
      ASSERT_FALSE(writer->conexaoPerdida());
    }
}

struct Case {
  const char* name;
  const char* zone;  // none: the process's
  DateTime first;
  int days;
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class AtOnceAndPeriodByPeriod : public ::testing::TestWithParam<Case> {};

TEST_P(AtOnceAndPeriodByPeriod, store_the_same_rows_in_every_level) {
  KOVA_REQUIRE_PG();
  const Case& c = GetParam();
  std::optional<testsupport::ScopedTimeZone> zone;
  if (c.zone) zone.emplace(c.zone);
  const DateTime last = c.first + days(c.days) - hours(1);
  const DateTime clock = util::addMonths(c.first, 2);
  const std::string sql =
      Generator(20261215).all(util::firstInstantOf(c.first), hours(24 * c.days));

  testsupport::TestDatabase periodByPeriod, atOnce;
  periodByPeriod.exec(sql);
  atOnce.exec(sql);
  auto expectedConn = fixtures::conectar(periodByPeriod);
  auto actualConn = fixtures::conectar(atOnce);
  consolidate(expectedConn, c.first, last, clock, false);
  consolidate(actualConn, c.first, last, clock, true);

  const auto expected = stored(expectedConn);
  const auto actual = stored(actualConn);
  EXPECT_EQ(actual, expected);
  // Not an empty comparison: every level and both counters were written.
  for (const char* table :
       {"consolidadohora", "consolidadodia", "consolidadosemana", "consolidadomes"})
    EXPECT_NE(periodByPeriod.scalar(std::string("select count(*) from ") + table), "0") << table;
  EXPECT_NE(periodByPeriod.scalar("select count(*) from consolidadohoratag t join "
                                  "consolidadohoravalor v on v.consolidadohoratagid = t.id "
                                  "where t.tagmtconnectid = '98' and v.tempo > 0"),
            "0");
  EXPECT_NE(periodByPeriod.scalar("select count(*) from consolidadohoratag t join "
                                  "consolidadohoravalor v on v.consolidadohoratagid = t.id "
                                  "where t.tagmtconnectid = '97' and v.tempo > 0"),
            "0");
}

INSTANTIATE_TEST_SUITE_P(
    Ranges, AtOnceAndPeriodByPeriod,
    ::testing::Values(
        // Friday to Tuesday across a new year: day, week, month and year.
        Case{"new_year", nullptr, util::makeDateTime(2023, 12, 29), 5},
        // The hour the clocks skip, the end of March and a new week.
        Case{"lisbon_spring", "Europe/Lisbon", util::makeDateTime(2024, 3, 29), 4},
        // The hour the clocks repeat, on a Sunday, and the end of October.
        Case{"lisbon_autumn", "Europe/Lisbon", util::makeDateTime(2024, 10, 25, 6), 7},
        // Half an hour skipped (its hour has the other half), and half an hour repeated
        // inside an hour.
        Case{"lord_howe_spring", "Australia/Lord_Howe", util::makeDateTime(2023, 9, 30), 2},
        Case{"lord_howe_autumn", "Australia/Lord_Howe", util::makeDateTime(2024, 4, 6), 2}),
    [](const auto& caso) { return std::string(caso.param.name); });

// --- a failing run ---------------------------------------------------------------

struct FailureCase {
  const char* name;
  std::string fault;  // SQL that makes storing fail
  std::string repair;
};
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class FailingRun : public ::testing::TestWithParam<FailureCase> {};

// Hours 2024-03-11 00:00 to 2024-03-12 23:00: two runs of 24 hours.
DateTime hourOf(int n) { return util::makeDateTime(2024, 3, 11) + hours(n); }

// The stored rows of one hour of S1 (value rows, identifiers left out).
std::vector<std::string> hourRows(db::Connection& conn, DateTime hour) {
  const db::Result r = conn.exec(
      "select concat_ws('|', t.tag, t.tagmtconnectid, v.valor, v.tempo) from consolidadohora c "
      "join consolidadohoratag t on t.consolidadohoraid = c.id join consolidadohoravalor v on "
      "v.consolidadohoratagid = t.id where c.sensorid = 'S1' and c.data = :data order by 1",
      {{"data", hour}});
  return firstColumn(r);
}

TEST_P(FailingRun, leaves_each_hour_as_it_was_or_replaced_and_the_next_run_completes_them) {
  KOVA_REQUIRE_PG();
  const FailureCase& c = GetParam();
  std::string sql = Generator(7).all(util::firstInstantOf(hourOf(0)), hours(48));
  // Every hour has old rows first.
  const std::vector<std::string> old{"velho|1|VELHO|1"};
  for (int n = 0; n < 48; ++n) {
    sql += replaced(
        "insert into consolidadohora values ('OLDn', 'S1', 0, 0, 0, 0, 'HOUR'); insert into "
        "consolidadohoratag values ('OLDn', 'OLDn', 'velho', '1'); insert into "
        "consolidadohoravalor values ('OLDn', 'VELHO', 1);\n",
        {{"OLDn", "OLD" + std::to_string(n)}, {"HOUR", util::toSqlText(hourOf(n))}});
  }
  testsupport::TestDatabase reference, tdb;
  reference.exec(sql);
  tdb.exec(sql + c.fault);
  auto referenceConn = fixtures::conectar(reference);
  auto conn = fixtures::conectar(tdb);
  platform::Event stop(true);
  const DateTime clock = hourOf(49);
  const auto relogio = [clock] { return clock; };
  TConsolidadorTemplate::Create<TConsolidadorHora>(referenceConn, stop, relogio)
      ->consolidarPeriodoAPeriodo("S1", hourOf(0), hourOf(47));

  TConsolidadorTemplate::Create<TConsolidadorHora>(conn, stop, relogio)
      ->consolidar("S1", hourOf(0), hourOf(47));
  conn.open();  // again, after a cut
  int replaced = 0, kept = 0;
  for (int n = 0; n < 48; ++n) {
    const auto rows = hourRows(conn, hourOf(n));
    if (rows == old) {
      ++kept;
    } else {
      EXPECT_EQ(rows, hourRows(referenceConn, hourOf(n))) << util::toSqlText(hourOf(n));
      ++replaced;
    }
  }
  EXPECT_GT(kept, 0) << "the fault must hit";
  EXPECT_GT(replaced, 0) << "what the fault does not hit is stored";

  tdb.exec(c.repair);
  TConsolidadorTemplate::Create<TConsolidadorHora>(conn, stop, relogio)
      ->consolidar("S1", hourOf(0), hourOf(47));
  for (int n = 0; n < 48; ++n)
    EXPECT_EQ(hourRows(conn, hourOf(n)), hourRows(referenceConn, hourOf(n)))
        << util::toSqlText(hourOf(n));
  EXPECT_EQ(tdb.scalar("select count(*) from consolidadohora"), "48");
}

INSTANTIATE_TEST_SUITE_P(
    Faults, FailingRun,
    ::testing::Values(
        // A value row of one hour of the second run is refused.
        FailureCase{"a_rejected_row",
                    "alter table consolidadohoravalor add constraint sem_pulsos check (not "
                    "(tempo = 3600 and valor = 'ACTIVE'));",
                    "alter table consolidadohoravalor drop constraint sem_pulsos;"},
        // The connection is cut while the second run's rows go in.
        FailureCase{"a_cut_connection",
                    "create function cortar() returns trigger language plpgsql as $$ begin if "
                    "new.data = '2024-03-12 05:00' then perform "
                    "pg_terminate_backend(pg_backend_pid()); end if; return new; end $$; "
                    "create trigger cortar before insert on consolidadohora for each row execute "
                    "function cortar();",
                    "drop trigger cortar on consolidadohora;"}),
    [](const auto& caso) { return std::string(caso.param.name); });

// --- a late summary while a run is made ------------------------------------------

// A late summary of S1 at 2024-03-12 10:30, stored as the persistence thread
// stores one.
std::string lateSummaryOfS1() {
  return fixtures::sqlResumoAtrasado(
      "S1", util::makeDateTime(2024, 3, 12, 10, 30),
      {fixtures::igual("1", "ALARM"), fixtures::igual("2", "READY")});
}

// Holds S1's lock, as the persistence thread holds it while it stores a
// summary, and runs start; once a session of the database waits for the
// lock (a run that has read what it stores), stores the late summary and
// lets go. False when nothing came to wait.
bool storeLateSummaryWhileS1Waits(const testsupport::TestDatabase& tdb,
                                  const std::function<void()>& start) {
  return consolidacao::enquantoAMaquinaEspera(tdb, "S1", start, [](db::Connection& holder) {
    consolidacao::gravarAtrasado(holder, lateSummaryOfS1());
  });
}

// Hours 2024-03-11 00:00 to 2024-03-13 23:00; the clock is past them.
const DateTime kLastHour = hourOf(71);
const DateTime kClock = hourOf(75);

std::unique_ptr<TConsolidadorPeriodo> writerOf(char level, db::Connection& conn,
                                               platform::Event& stop) {
  const auto relogio = [] { return kClock; };
  if (level == 'H') return TConsolidadorTemplate::Create<TConsolidadorHora>(conn, stop, relogio);
  return TConsolidadorTemplate::Create<TConsolidadorDia>(conn, stop, relogio);
}

// One level of a cycle for S1: from the period after its last stored one
// (the first hour when it has none) to the last hour.
void cycleOf(char level, db::Connection& conn) {
  platform::Event stop(true);
  const auto writer = writerOf(level, conn, stop);
  const db::Result last = conn.exec("select max(data) from " + std::string(writer->nivel().table) +
                                    " where sensorid = 'S1'");
  const DateTime from =
      last.isNull(0, 0) ? hourOf(0) : writer->nivel().next(last.getDateTime(0, 0));
  writer->consolidar("S1", from, kLastHour);
  ASSERT_FALSE(writer->conexaoPerdida());
}

void cycle(const std::string& levels, db::Connection& conn) {
  for (const char level : levels) cycleOf(level, conn);
}

struct LateCase {
  const char* name;
  char level;  // the level whose run meets the late summary
  const char* levelName;
  const char* undoneRun;  // the start of the first run the late summary undoes
  const char* before;     // the levels a cycle made before
};
void PrintTo(const LateCase& c, std::ostream* os) { *os << c.name; }

class LateSummaryMeanwhile : public ::testing::TestWithParam<LateCase> {};

// The writer reads its run, then waits for S1's lock (held here, as the
// persistence thread holds it while it stores a summary); the late summary
// is stored meanwhile. What the run was read from is gone: it must not be
// stored, and the next cycle makes it from what is stored now.
TEST_P(LateSummaryMeanwhile, the_run_read_before_it_is_not_stored_and_the_next_cycle_makes_it) {
  KOVA_REQUIRE_PG();
  const LateCase& c = GetParam();
  const std::string sql = Generator(11).all(util::firstInstantOf(hourOf(0)), hours(72));
  testsupport::TestDatabase reference, tdb;
  reference.exec(sql);
  tdb.exec(sql);
  auto referenceConn = fixtures::conectar(reference);
  auto conn = fixtures::conectar(tdb);
  // The reference stores the late summary before the level's run.
  cycle(c.before, referenceConn);
  reference.exec(lateSummaryOfS1());
  cycle(c.before + std::string(1, c.level), referenceConn);

  cycle(c.before, conn);
  auto log = LogCapture::install();
  std::thread run;
  const bool runWaited = storeLateSummaryWhileS1Waits(
      tdb, [&] { run = std::thread([&] { cycleOf(c.level, conn); }); });
  run.join();
  const std::string notice = "[" + std::string(c.levelName) +
                             "] Dados de S1 alterados durante a consolidação de " + c.undoneRun +
                             "; o restante fica para o próximo ciclo";
  const bool noticed =
      runWaited && testsupport::waitFor([&] { return log->contains(notice); }, 10s);
  logging::TRegisterLog::myFree();
  ASSERT_TRUE(runWaited) << "the run takes the machine's lock before it stores";
  EXPECT_TRUE(noticed) << log->dump();

  // Nothing of the stale run is left: whatever is stored is what the
  // reference has.
  std::vector<std::string> actual = stored(conn), expected = stored(referenceConn);
  std::sort(actual.begin(), actual.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_TRUE(std::includes(expected.begin(), expected.end(), actual.begin(), actual.end()));

  cycle(c.before + std::string(1, c.level), conn);
  EXPECT_EQ(stored(conn), stored(referenceConn));
  EXPECT_NE(reference.scalar(std::string("select count(*) from ") +
                             (c.level == 'H' ? "consolidadohora" : "consolidadodia") +
                             " where sensorid = 'S1' and data >= '2024-03-12'"),
            "0")
      << "the periods after the late summary are made";
}

INSTANTIATE_TEST_SUITE_P(
    Levels, LateSummaryMeanwhile,
    ::testing::Values(LateCase{"an_hour_run", 'H', "horas", "12/03/2024 00:00", ""},
                      LateCase{"a_day_run", 'D', "dias", "11/03/2024 00:00", "H"}),
    [](const auto& caso) { return std::string(caso.param.name); });

// The day of a machine whose hour walk ended on changed data waits for the
// next cycle: made now, it would lack the hours still to be made, and the
// next cycle starts after the last stored day.
TEST(LateSummaryDuringACycle, the_machines_days_wait_for_the_cycle_that_makes_its_hours) {
  KOVA_REQUIRE_PG();
  const testsupport::ScopedTimeZone utc("UTC");
  const std::string sql =
      fixtures::sqlMaquina("S1", 0) + Generator(11).all(util::firstInstantOf(hourOf(0)), hours(72));
  testsupport::TestDatabase reference, tdb;
  reference.exec(sql);
  tdb.exec(sql);
  auto referenceConn = fixtures::conectar(reference);
  auto conn = fixtures::conectar(tdb);
  // The first half of 11 March's hours is made: the cycle's first run, from
  // noon, holds the late summary's hour (12 March 10:30).
  for (auto* c : {&referenceConn, &conn}) {
    platform::Event stop(true);
    writerOf('H', *c, stop)->consolidar("S1", hourOf(0), hourOf(11));
  }
  reference.exec(lateSummaryOfS1());
  cycle("HD", referenceConn);

  consolidacao::Escalonador e(hourOf(72) + minutes(5));
  const bool runWaited =
      storeLateSummaryWhileS1Waits(tdb, [&] { e.iniciar(consolidacao::settingsFor(tdb), 1); });
  ASSERT_TRUE(runWaited) << "the cycle's hour run takes the machine's lock before it stores";
  ASSERT_TRUE(e.espera.aguardarEspera(1));
  EXPECT_TRUE(e.iniciadas('D').empty()) << "no day range for S1 in this cycle";
  EXPECT_EQ(tdb.scalar("select count(*) from consolidadodia"), "0");

  e.relogio.set(hourOf(73) + minutes(5));
  e.espera.disparar();
  ASSERT_TRUE(e.espera.aguardarEspera(2));
  const auto days = [](db::Connection& c) {
    std::vector<std::string> rows = stored(c);
    std::erase_if(rows, [](const std::string& r) { return !r.starts_with("dia"); });
    return rows;
  };
  const std::vector<std::string> expected = days(referenceConn);
  EXPECT_FALSE(expected.empty());
  EXPECT_EQ(days(conn), expected);
}

}  // namespace
