// Hour consolidation throughput on one thread against a real PostgreSQL:
// 24 hours of 200 machines with 20 tags and a summary every 5 minutes
// (sizes can be changed with KOVA_BENCH_MACHINES, KOVA_BENCH_TAGS and
// KOVA_BENCH_HOURS). Reports hours per second and statements per hour, and
// in the same run times one set-based query that computes the same
// per-hour, per-tag, per-value seconds, with the ratio of the two.
//
// Needs the test servers: scripts/test-servers start DIR; . DIR/env.

#include <benchmark/benchmark.h>

#include <time.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "consolidation/uConsolidador.Hora.h"
#include "db/Database.h"
#include "platform/Event.h"
#include "support/TestServers.h"
#include "util/DateTime.h"

namespace {

using namespace std::chrono;

int envInt(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoi(v) : fallback;
}

const int kMachines = envInt("KOVA_BENCH_MACHINES", 200);
const int kTags = envInt("KOVA_BENCH_TAGS", 20);
const int kHours = envInt("KOVA_BENCH_HOURS", 24);
const auto kStep = minutes(5);

util::DateTime dayStart() { return util::makeDateTime(2024, 3, 11); }
std::string serialOf(int m) { return "S" + std::to_string(10000 + m); }

db::Connection connect(const testsupport::TestDatabase& tdb) {
  const auto& s = testsupport::pgServer();
  db::Connection conn(db::ConnectionParams{s.host, s.port, tdb.name(), s.user, s.password});
  conn.open();
  return conn;
}

// Summaries from one hour before the first consolidated hour to its end;
// each tag changes value in a fifth of the summaries.
void generate(db::Connection& conn) {
  std::mt19937 rng(42);
  std::uniform_int_distribution<int> percent(0, 99), value(0, 5);
  for (int t = 1; t <= kTags; ++t)
    conn.execCommand("insert into ttagmtconnect values (:id, :nome, 1)",
                     {{"id", std::to_string(t)}, {"nome", "tag" + std::to_string(t)}});
  conn.execCommand("insert into ttagmtconnect values ('97', 'pulsos', 0), ('98', 'horimetro', 0)");

  const auto first = dayStart() - hours(1), end = dayStart() + hours(kHours);
  for (int m = 0; m < kMachines; ++m) {
    const std::string serial = serialOf(m);
    db::InsertBuffer resumo("resumo", {"id", "data", "sensorid"});
    db::InsertBuffer detalhes(
        "resumodetalhes", {"resumoid", "id", "dadostag", "tagmtconnectid", "valor", "alterouestado",
                           "valoranterior", "tempoantacumuladoseg", "sensor_id", "datahora"});
    db::InsertBuffer c1("c1", {"sensor", "data", "valor"});
    db::InsertBuffer horimetro("horimetro", {"sensor", "data", "valor"});
    std::vector<std::string> current(static_cast<size_t>(kTags));
    std::vector<util::DateTime> since(static_cast<size_t>(kTags), first - minutes(30));
    for (auto& v : current) v = "V" + std::to_string(value(rng));
    int64_t pulses = 0;
    int sequence = 0;
    for (auto t = first; t < end; t += kStep) {
      // Identifiers that grow with the summary's time, as stored ones do
      // (NewRowId is not made for a million rows a second).
      const std::string id = "R" + serial + "_" + std::to_string(100000 + ++sequence);
      resumo.append({id, t, serial});
      for (int g = 0; g < kTags; ++g) {
        auto& cur = current[static_cast<size_t>(g)];
        std::string before = cur;
        int changed = 0, held = 0;
        if (percent(rng) < 20) {
          do cur = "V" + std::to_string(value(rng));
          while (cur == before);
          changed = 1;
          held =
              static_cast<int>(duration_cast<seconds>(t - since[static_cast<size_t>(g)]).count());
          since[static_cast<size_t>(g)] = t;
        }
        detalhes.append({id, id + "_" + std::to_string(g + 1), "tag" + std::to_string(g + 1),
                         std::to_string(g + 1), cur, changed, before, held, serial, t});
      }
      pulses += value(rng) * 10;
      c1.append({serial, t, pulses});
      horimetro.append({serial, t, pulses / 100});
    }
    db::Transaction tx(conn);
    resumo.apply(conn);
    detalhes.apply(conn);
    c1.apply(conn);
    horimetro.apply(conn);
    tx.commit();
  }
  conn.execCommand("analyze");
}

// Per machine, hour, tag and value: the seconds of every segment between
// two changes that fall inside the hour, in one statement.
const char* kSetBased = R"(
with mudancas as (
  select d.sensor_id, d.tagmtconnectid, d.datahora as inicio, d.valor
  from resumodetalhes d
  join ttagmtconnect g on g.ttagmtconnect_id = d.tagmtconnectid and g.ttagmtconnect_gerarnovoregistro = 1
  where d.datahora > :ini and d.datahora <= :fim and d.alterouestado = 1
  union all
  (select distinct on (d.sensor_id, d.tagmtconnectid) d.sensor_id, d.tagmtconnectid, :ini, d.valor
   from resumodetalhes d
   join ttagmtconnect g on g.ttagmtconnect_id = d.tagmtconnectid and g.ttagmtconnect_gerarnovoregistro = 1
   where d.datahora <= :ini
   order by d.sensor_id, d.tagmtconnectid, d.datahora desc)
), segmentos as (
  select sensor_id, tagmtconnectid, valor, inicio,
         coalesce(lead(inicio) over (partition by sensor_id, tagmtconnectid order by inicio), :fim) as fim
  from mudancas
), horas as (
  select generate_series(:ini, :fim - interval '1 hour', interval '1 hour') as hora
)
select sensor_id, hora, tagmtconnectid, valor,
       sum(extract(epoch from least(fim, hora + interval '1 hour') - greatest(inicio, hora)))::bigint as tempo
from segmentos join horas on inicio < hora + interval '1 hour' and fim > hora
group by sensor_id, hora, tagmtconnectid, valor)";

// Transactions committed or rolled back in this database so far, with this
// session's own pending statistics flushed first.
double threadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

int64_t transactions(db::Connection& conn) {
  conn.exec("select pg_stat_force_next_flush()");
  conn.exec("select pg_stat_clear_snapshot()");
  return conn
      .exec(
          "select xact_commit + xact_rollback as n from pg_stat_database where datname = "
          "current_database()")
      .getInt64(0, "n");
}

void BM_HourConsolidation(benchmark::State& state) {
  if (testsupport::pgServer().port == 0) {
    state.SkipWithError("test PostgreSQL not available: source the test servers' env");
    return;
  }
  testsupport::TestDatabase tdb;
  auto conn = connect(tdb);
  generate(conn);
  platform::Event stop(true);
  const auto clock = dayStart() + hours(kHours) + minutes(5);

  for (auto _ : state) {
    const int64_t xactBefore = transactions(conn);
    const auto t0 = steady_clock::now();
    const double cpu0 = threadCpuSeconds();
    for (int m = 0; m < kMachines; ++m) {
      auto consolidador =
          consolidation::TConsolidadorTemplate::Create<consolidation::TConsolidadorHora>(
              conn, stop, [clock] { return clock; });
      consolidador->consolidar(serialOf(m), dayStart(), dayStart() + hours(kHours) - minutes(1));
    }
    const double consolidation = duration<double>(steady_clock::now() - t0).count();
    const double consolidationCpu = threadCpuSeconds() - cpu0;
    const double hoursDone = static_cast<double>(kMachines) * kHours;
    const double xactPerHour = static_cast<double>(transactions(conn) - xactBefore) / hoursDone;

    const auto t1 = steady_clock::now();
    const auto setBased =
        conn.exec(kSetBased, {{"ini", dayStart()}, {"fim", dayStart() + hours(kHours)}});
    const double query = duration<double>(steady_clock::now() - t1).count();

    int64_t setBasedSeconds = 0;
    for (int r = 0; r < setBased.rowCount(); ++r) setBasedSeconds += setBased.getInt64(r, "tempo");
    const auto stored = conn.exec(
        "select coalesce(sum(tempo), 0) as s from consolidadohoravalor v join consolidadohoratag t "
        "on t.id = v.consolidadohoratagid where t.tagmtconnectid not in ('97', '98')");

    state.SetIterationTime(consolidation);
    state.counters["hours_per_s"] = hoursDone / consolidation;
    state.counters["transactions_per_hour"] = xactPerHour;
    // Each hour stored is one explicit transaction of six statements (begin,
    // delete, three inserts, commit); every other statement is a
    // transaction of its own.
    state.counters["statements_per_hour"] = xactPerHour + 5;
    state.counters["consolidation_s"] = consolidation;
    state.counters["client_cpu_ms_per_hour"] = consolidationCpu * 1000 / hoursDone;
    state.counters["set_based_s"] = query;
    state.counters["ratio"] = consolidation / query;
    state.counters["seconds_agree"] = stored.getInt64(0, "s") == setBasedSeconds ? 1 : 0;
  }
}

BENCHMARK(BM_HourConsolidation)->Iterations(1)->Unit(benchmark::kSecond)->UseManualTime();

}  // namespace
