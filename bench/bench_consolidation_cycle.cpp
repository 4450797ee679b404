// The consolidation scheduler (TThConsolidador, as the server assembles it)
// against a real PostgreSQL, each measure set against a yardstick timed in
// the same run: PostgreSQL reading and grouping the same detail rows once.
//
// - BM_CicloDeInicio: the start-up cycle from empty consolidation tables
//   (hours, days, weeks, months, total pulses) over M machines x D days,
//   QtdeThreads 1 and 2; the ratio cycle / yardstick over all detail rows.
// - BM_CicloOcioso: the start-up cycle of a scheduler when everything is
//   already consolidated (every pass has nothing to do), at 500 machines.
// - BM_Reconsolidacao: a reconsolidation command over 30 days of one
//   machine; the ratio command / yardstick over that machine's rows. With
//   desacertadas 0 the stored figures are those the summaries give (the
//   command keeps every period); with 1 every stored figure of the machine
//   is a second off first (the command writes every period again).
//
// The start-up cycle and the reconsolidation also time the database storing
// the rows they wrote with no client at all (pisoDaEscrita): the floor one
// worker cannot go below.
//
// Sizes: KOVA_BENCH_MACHINES (100), KOVA_BENCH_DAYS (7), KOVA_BENCH_TAGS (8);
// KOVA_BENCH_IDLE_MACHINES (500) and KOVA_BENCH_IDLE_DAYS (1);
// KOVA_BENCH_RECONSOLIDATION_DAYS (30). A summary every 5 minutes from
// 1 February 2024 with every tag in it, each tag flagged for consolidation,
// a pulse-counter reading per summary. Each data set is generated once, on
// the server, in a database of its own.
//
// Needs the test servers: scripts/test-servers start DIR; . DIR/env
// (bench/consolidation-bench.sh does it all).

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>

#include "consolidation/ThConsolidador.h"
#include "consolidation/uConsolidador.Template.h"
#include "db/Database.h"
#include "log/uRegisterLog.h"
#include "metrics/Metrics.h"
#include "platform/EventLoop.h"
#include "support/TestServers.h"
#include "util/DateTime.h"

namespace {

using namespace std::chrono;

int envInt(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoi(v) : fallback;
}

struct Tamanho {
  int maquinas;
  int dias;
  int tags;
  auto chave() const { return std::tuple(maquinas, dias, tags); }
  double horas() const { return static_cast<double>(maquinas) * dias * 24; }
};

const int kTags = envInt("KOVA_BENCH_TAGS", 8);
const Tamanho kInicio{envInt("KOVA_BENCH_MACHINES", 100), envInt("KOVA_BENCH_DAYS", 7), kTags};
const Tamanho kOcioso{envInt("KOVA_BENCH_IDLE_MACHINES", 500), envInt("KOVA_BENCH_IDLE_DAYS", 1),
                      kTags};
const Tamanho kReconsolidacao{1, envInt("KOVA_BENCH_RECONSOLIDATION_DAYS", 30), kTags};

util::DateTime inicio() { return util::makeDateTime(2024, 2, 1); }
util::DateTime fim(const Tamanho& t) { return inicio() + days(t.dias); }
const char* const kPrimeiraMaquina = "S10000";

// The yardstick: every detail row read and grouped per machine, hour, tag
// and value, the result sent to the client.
const char* const kRegua =
    "select sensor_id, date_trunc('hour', datahora), tagmtconnectid, valor, "
    "sum(tempoantacumuladoseg) from resumodetalhes group by 1, 2, 3, 4";
const char* const kReguaDaMaquina =
    "select sensor_id, date_trunc('hour', datahora), tagmtconnectid, valor, "
    "sum(tempoantacumuladoseg) from resumodetalhes where sensor_id = :serial group by 1, 2, 3, 4";

db::ConnectionParams parametros(const testsupport::TestDatabase& tdb) {
  const auto& s = testsupport::pgServer();
  return db::ConnectionParams{s.host, s.port, tdb.name(), s.user, s.password};
}

db::Connection conectar(const testsupport::TestDatabase& tdb) {
  db::Connection conn(parametros(tdb));
  conn.open();
  return conn;
}

// Summaries of every machine every 5 minutes; each tag changes value in one
// summary out of five, after 25 minutes in the previous value. One pulse
// counter reading per summary.
void gerar(db::Connection& conn, const Tamanho& t) {
  const db::Params p{
      {"maquinas", t.maquinas}, {"tags", t.tags}, {"ini", inicio()}, {"fim", fim(t) - minutes(5)}};
  conn.execCommand(
      "insert into ttagmtconnect select g::text, 'tag' || g, 1 from generate_series(1, :tags) g",
      p);
  conn.execCommand("insert into ttagmtconnect values ('97', 'pulsos', 0)");
  conn.execCommand(
      "insert into tsensor select 'S' || (10000 + m), 'mac', null, 180 "
      "from generate_series(0, :maquinas - 1) m",
      p);
  conn.execCommand(
      "insert into resumo (id, data, sensorid) select 'R' || (10000 + m) || "
      "to_char(t, 'YYYYMMDDHH24MI'), t, 'S' || (10000 + m) from generate_series(0, :maquinas - 1) "
      "m, generate_series(:ini::timestamp, :fim::timestamp, interval '5 minutes') t",
      p);
  conn.execCommand(
      "insert into resumodetalhes (resumoid, id, dadostag, tagmtconnectid, valor, alterouestado, "
      "valoranterior, tempoantacumuladoseg, sensor_id, datahora) "
      "select r.id, r.id || '_' || g, 'tag' || g, g::text, 'V' || (k.n / 5 % 6), "
      "case when k.n % 5 = 0 then 1 else 0 end, 'V' || ((k.n / 5 + 5) % 6), "
      "case when k.n % 5 = 0 then 1500 else 0 end, r.sensorid, r.data "
      "from resumo r cross join generate_series(1, :tags) g "
      "cross join lateral (select (extract(epoch from r.data)::bigint / 300 + g + "
      "substr(r.sensorid, 2)::int) as n) k",
      p);
  conn.execCommand(
      "insert into c1 (sensor, data, valor) select sensorid, data, "
      "extract(epoch from data - :ini::timestamp)::bigint / 100 from resumo",
      p);
  conn.execCommand("analyze");
}

void esvaziarConsolidados(db::Connection& conn) {
  conn.execCommand(
      "truncate consolidadohora, consolidadohoratag, consolidadohoravalor, consolidadodia, "
      "consolidadodiatag, consolidadodiavalor, consolidadosemana, consolidadosemanatag, "
      "consolidadosemanavalor, consolidadomes, consolidadomestag, consolidadomesvalor");
  conn.execCommand("vacuum analyze");
}

// CPU seconds of a process (own time; with `filhos`, also that of the
// children it has waited for).
double cpuDoProcesso(pid_t pid, bool filhos) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string linha;
  std::getline(f, linha);
  const auto fimNome = linha.rfind(')');
  if (fimNome == std::string::npos) return 0;
  std::istringstream campos(linha.substr(fimNome + 2));
  std::string c;
  double utime = 0, stime = 0, cutime = 0, cstime = 0;
  for (int i = 3; campos >> c; ++i) {
    if (i == 14) utime = std::stod(c);
    if (i == 15) stime = std::stod(c);
    if (i == 16) cutime = std::stod(c);
    if (i == 17) {
      cstime = std::stod(c);
      break;
    }
  }
  const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  return (utime + stime + (filhos ? cutime + cstime : 0)) / tick;
}

pid_t paiDe(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string linha;
  std::getline(f, linha);
  // A process that ended since the listing has no parent to tell.
  const auto fimNome = linha.rfind(')');
  if (fimNome == std::string::npos) return 0;
  std::istringstream campos(linha.substr(fimNome + 2));
  std::string estado;
  pid_t pai = 0;
  campos >> estado >> pai;
  return pai;
}

// CPU seconds of the whole PostgreSQL cluster: the postmaster, the children
// it has reaped (backends of closed connections) and those still running.
double cpuDoBanco(pid_t postmaster) {
  double total = cpuDoProcesso(postmaster, true);
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string nome = e.path().filename();
    if (nome.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(nome);
    if (paiDe(pid) == postmaster) total += cpuDoProcesso(pid, false);
  }
  return total;
}

double cpuDoCliente() {
  rusage uso{};
  getrusage(RUSAGE_SELF, &uso);
  return static_cast<double>(uso.ru_utime.tv_sec + uso.ru_stime.tv_sec) +
         static_cast<double>(uso.ru_utime.tv_usec + uso.ru_stime.tv_usec) / 1e6;
}

// Log lines go nowhere: the figures come from the metrics.
class Silencio : public logging::ILogScreenView {
 public:
  void appendLine(const std::string&, bool) override {}
};

// Seconds spent so far in the completed passes of each level, from the
// process's pass histogram.
std::map<std::string, double> segundosDosPassos() {
  std::map<std::string, double> segundos;
  const std::string texto = metrics::get().exposition();
  for (const char* nivel : {"hour", "day", "week", "month"}) {
    const std::string chave =
        std::string("kova_consolidation_pass_duration_seconds_sum{level=\"") + nivel + "\"} ";
    const auto pos = texto.find(chave);
    segundos[nivel] = pos == std::string::npos ? 0 : std::stod(texto.substr(pos + chave.size()));
  }
  return segundos;
}

struct Banco {
  explicit Banco(const Tamanho& t) : tamanho(t) {
    const auto t0 = steady_clock::now();
    gerar(conn, tamanho);
    std::fprintf(stderr, "generated %d machines x %d days x %d tags in %.0f s\n", t.maquinas,
                 t.dias, t.tags, duration<double>(steady_clock::now() - t0).count());
    postmaster = paiDe(conn.exec("select pg_backend_pid()").getInt(0, 0));
  }
  const Tamanho tamanho;
  testsupport::TestDatabase tdb;
  db::Connection conn = conectar(tdb);
  pid_t postmaster = 0;
  bool consolidado = false;  // the consolidation tables hold everything
};

// One database per size, made at first use and kept for the whole run. Never
// freed: the static objects their destruction would use may be gone at exit
// (the test servers go with everything on them).
Banco& banco(const Tamanho& t) {
  static auto* bancos = new std::map<decltype(t.chave()), std::unique_ptr<Banco>>();
  auto& b = (*bancos)[t.chave()];
  if (!b) b = std::make_unique<Banco>(t);
  return *b;
}

// Times the database's log has been synced to its disk (commits that waited
// for it, the log writer's own syncs, full log segments), read once every
// other session of this database has ended and reported its figures.
int64_t sincroniasDoLog(db::Connection& conn) {
  for (int tentativa = 0; tentativa < 200; ++tentativa) {
    if (conn.exec("select count(*) from pg_stat_activity where datname = current_database() "
                  "and pid <> pg_backend_pid()")
            .getInt64(0, 0) == 0)
      break;
    std::this_thread::sleep_for(milliseconds(25));
  }
  return conn.exec("select wal_sync from pg_stat_wal").getInt64(0, 0);
}

// Seconds PostgreSQL takes to answer sql.
double cronometrar(db::Connection& conn, const char* sql, const db::Params& p = {}) {
  const auto t0 = steady_clock::now();
  const db::Result r = conn.exec(sql, p);
  benchmark::DoNotOptimize(r.rowCount());
  return duration<double>(steady_clock::now() - t0).count();
}

// The database's own cost of storing the figures a cycle wrote (of one
// machine, or of all when `maquina` is empty): the same rows copied, in one
// transaction and with no client in between, into empty tables of the same
// shape (keys, indexes, foreign keys). However the rows are sent, storing
// them costs at least this, so floor / yardstick bounds the ratio one worker
// can reach.
double pisoDaEscrita(db::Connection& conn, const std::string& maquina = {}) {
  // Each statement once per level, "P" standing for the level's period table.
  const auto porNivel = [&](std::string_view modelo, const db::Params& p = {}) {
    for (const consolidation::Level* nivel : consolidation::niveis)
      conn.execCommand(
          consolidation::TConsolidadorTemplate::substituir(std::string(modelo), "P", nivel->table),
          p);
  };
  conn.execCommand("drop schema if exists piso cascade");
  conn.execCommand("create schema piso");
  for (const char* tabela : {"", "tag", "valor"}) {
    std::string modelo = "create table piso.P";
    modelo.append(tabela).append(" (like public.P").append(tabela).append(" including all)");
    porNivel(modelo);
  }
  porNivel("alter table piso.Ptag add foreign key (Pid) references piso.P (id) on delete cascade");
  porNivel(
      "alter table piso.Pvalor add foreign key (Ptagid) references piso.Ptag (id) "
      "on delete cascade");
  const auto t0 = steady_clock::now();
  conn.begin();
  if (maquina.empty()) {
    porNivel("insert into piso.P select * from public.P");
    porNivel("insert into piso.Ptag select * from public.Ptag");
    porNivel("insert into piso.Pvalor select * from public.Pvalor");
  } else {
    // One machine's rows are found through their period rows.
    const db::Params p{{"maquina", maquina}};
    porNivel("insert into piso.P select * from public.P where sensorid = :maquina", p);
    porNivel(
        "insert into piso.Ptag select t.* from public.Ptag t join piso.P p on p.id = t.Pid "
        "where p.sensorid = :maquina",
        p);
    porNivel(
        "insert into piso.Pvalor select v.* from public.Pvalor v join piso.Ptag t "
        "on t.id = v.Ptagid join piso.P p on p.id = t.Pid where p.sensorid = :maquina",
        p);
  }
  conn.commit();
  const double segundos = duration<double>(steady_clock::now() - t0).count();
  conn.execCommand("drop schema piso cascade");
  return segundos;
}

// A scheduler on b's database, its clock five minutes after the data's end
// (every day of the data is complete), its pass times noted. The hh:05 wait
// lasts until a request or termination comes; aguardarEspera tells when the
// scheduler has reached its n-th wait, that is, finished its n-th cycle or
// batch.
class Escalonador {
 public:
  Escalonador(Banco& b, int32_t qtdeThreads) {
    logging::TRegisterLog::SetProperties(std::make_shared<Silencio>(), {}, "bench", 0);
    consolidation::TThConsolidador::TOpcoes opcoes;
    opcoes.relogio = [relogio = fim(b.tamanho) + minutes(5)] { return relogio; };
    opcoes.publicar = [](const std::string&, const std::string&, int, bool) {};
    opcoes.esperar = [this](platform::Event& e, milliseconds) {
      {
        std::lock_guard lock(m_);
        ++esperas_;
      }
      mudou_.notify_all();
      e.wait();
      return platform::WaitResult::Signaled;
    };
    th = core::TTornixBaseThread::create<consolidation::TThConsolidador>(
        loop, core::TDbErrorEvent{}, parametros(b.tdb), nullptr, qtdeThreads, std::move(opcoes));
  }
  ~Escalonador() {
    th->terminate();
    th->waitFor();
    th.reset();
    logging::TRegisterLog::myFree();
  }
  Escalonador(const Escalonador&) = delete;
  Escalonador& operator=(const Escalonador&) = delete;

  void aguardarEspera(int n) {
    std::unique_lock lock(m_);
    mudou_.wait(lock, [&] { return esperas_ >= n; });
  }

  platform::EventLoop loop;
  std::unique_ptr<consolidation::TThConsolidador> th;

 private:
  std::mutex m_;
  std::condition_variable mudou_;
  int esperas_ = 0;
};

bool servidorPresente(benchmark::State& state) {
  if (testsupport::pgServer().port != 0) return true;
  state.SkipWithError("test PostgreSQL not available: source the test servers' env");
  return false;
}

// Runs a scheduler's start-up cycle on b; its wall time. The counters get
// each pass's time and their sum.
double cicloDeInicio(benchmark::State& state, Banco& b, int32_t qtdeThreads) {
  const auto antes = segundosDosPassos();
  const auto t0 = steady_clock::now();
  Escalonador e(b, qtdeThreads);
  e.aguardarEspera(1);
  const double parede = duration<double>(steady_clock::now() - t0).count();
  double soma = 0;
  for (const auto& [nivel, segundos] : segundosDosPassos()) {
    state.counters[nivel + "_s"] = segundos - antes.at(nivel);
    soma += segundos - antes.at(nivel);
  }
  state.counters["passos_s"] = soma;
  // Connecting, the selections' wait for the first pass, the total pulses.
  state.counters["fora_dos_passos_s"] = parede - soma;
  b.consolidado = true;
  return parede;
}

void BM_CicloDeInicio(benchmark::State& state) {
  if (!servidorPresente(state)) return;
  Banco& b = banco(kInicio);
  const auto qtde = static_cast<int32_t>(state.range(0));
  for (auto _ : state) {
    esvaziarConsolidados(b.conn);
    const auto sincroniasAntes = sincroniasDoLog(b.conn);
    const double bancoAntes = cpuDoBanco(b.postmaster);
    const double clienteAntes = cpuDoCliente();
    const double ciclo = cicloDeInicio(state, b, qtde);
    const double cpuBanco = cpuDoBanco(b.postmaster) - bancoAntes;
    const double cpuCliente = cpuDoCliente() - clienteAntes;
    state.counters["sincronias_log"] =
        static_cast<double>(sincroniasDoLog(b.conn) - sincroniasAntes);
    const double regua = cronometrar(b.conn, kRegua);
    const double piso = pisoDaEscrita(b.conn);

    state.SetIterationTime(ciclo);
    state.counters["ciclo_s"] = ciclo;
    state.counters["regua_s"] = regua;
    state.counters["razao"] = ciclo / regua;
    state.counters["cpu_banco_s"] = cpuBanco;
    state.counters["cpu_cliente_s"] = cpuCliente;
    state.counters["parte_banco"] = cpuBanco / (cpuBanco + cpuCliente);
    state.counters["horas_por_s"] = kInicio.horas() / ciclo;
    state.counters["piso_escrita_s"] = piso;
    state.counters["razao_piso"] = piso / regua;
    std::fprintf(stderr,
                 "start-up cycle, %d machines x %d days, QtdeThreads %d: %.1f s; yardstick %.2f s; "
                 "ratio %.1f; the figures' rows copied within the database %.2f s (%.1f x the "
                 "yardstick)\n",
                 kInicio.maquinas, kInicio.dias, qtde, ciclo, regua, ciclo / regua, piso,
                 piso / regua);
  }
}

void BM_CicloOcioso(benchmark::State& state) {
  if (!servidorPresente(state)) return;
  Banco& b = banco(kOcioso);
  if (!b.consolidado) {
    esvaziarConsolidados(b.conn);
    Escalonador e(b, 2);
    e.aguardarEspera(1);
    b.consolidado = true;
  }
  const auto qtde = static_cast<int32_t>(state.range(0));
  for (auto _ : state) {
    const double ciclo = cicloDeInicio(state, b, qtde);
    // What each pass does before its own measure starts: its selection.
    double selecoes = 0;
    for (const consolidation::Level* nivel : consolidation::niveis)
      selecoes += cronometrar(b.conn, nivel->selectionSql().c_str());
    const double passagens = selecoes + state.counters["passos_s"].value;
    state.SetIterationTime(ciclo);
    state.counters["ciclo_s"] = ciclo;
    state.counters["selecoes_s"] = selecoes;
    state.counters["passagens_s"] = passagens;
    std::fprintf(stderr,
                 "idle cycle, %d machines, QtdeThreads %d: %.2f s; the four passes with their "
                 "selections %.3f s\n",
                 kOcioso.maquinas, qtde, ciclo, passagens);
  }
}

// Every stored figure of the machine, at every level, one second off: a
// command then finds no period as the summaries give it.
void desacertarFiguras(db::Connection& conn, const std::string& maquina) {
  for (const consolidation::Level* nivel : consolidation::niveis)
    conn.execCommand(consolidation::TConsolidadorTemplate::substituir(
                         "update Pvalor set tempo = tempo + 1 where Ptagid in (select t.id from "
                         "Ptag t join P c on c.id = t.Pid where c.sensorid = :serial)",
                         "P", nivel->table),
                     {{"serial", maquina}});
}

void BM_Reconsolidacao(benchmark::State& state) {
  if (!servidorPresente(state)) return;
  Banco& b = banco(kReconsolidacao);
  const auto qtde = static_cast<int32_t>(state.range(0));
  const bool desacertadas = state.range(1) != 0;
  for (auto _ : state) {
    Escalonador e(b, qtde);
    e.aguardarEspera(1);  // the start-up cycle: the first time, it consolidates everything
    if (desacertadas) desacertarFiguras(b.conn, kPrimeiraMaquina);
    const auto t0 = steady_clock::now();
    e.th->reconsolidar(kPrimeiraMaquina, {'H', inicio(), fim(b.tamanho)});
    e.aguardarEspera(2);
    const double comando = duration<double>(steady_clock::now() - t0).count();
    const double regua = cronometrar(b.conn, kReguaDaMaquina, {{"serial", kPrimeiraMaquina}});
    const double piso = pisoDaEscrita(b.conn, kPrimeiraMaquina);

    state.SetIterationTime(comando);
    state.counters["comando_s"] = comando;
    state.counters["regua_s"] = regua;
    state.counters["razao"] = comando / regua;
    state.counters["piso_escrita_s"] = piso;
    state.counters["razao_piso"] = piso / regua;
    std::fprintf(stderr,
                 "reconsolidation of %d days of one machine, %s: %.2f s; yardstick %.3f s; "
                 "ratio %.1f; its figures' rows copied within the database %.3f s (%.1f x the "
                 "yardstick)\n",
                 b.tamanho.dias,
                 desacertadas ? "every stored figure off (all rewritten)"
                              : "figures as stored (none rewritten)",
                 comando, regua, comando / regua, piso, piso / regua);
  }
}

BENCHMARK(BM_CicloDeInicio)
    ->ArgName("QtdeThreads")
    ->Arg(1)
    ->Arg(2)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseManualTime();
BENCHMARK(BM_CicloOcioso)
    ->ArgName("QtdeThreads")
    ->Arg(1)
    ->Arg(2)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();
BENCHMARK(BM_Reconsolidacao)
    ->ArgNames({"QtdeThreads", "desacertadas"})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseManualTime();

}  // namespace
