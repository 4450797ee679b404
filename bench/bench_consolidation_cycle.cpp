// One whole consolidation cycle of the scheduler against a real PostgreSQL:
// hours, days, weeks and months of every machine, with QtdeThreads 1, 2
// and 4. Reports the wall time of each pass and the database's share of the
// CPU the cycle used.
//
// Sizes: KOVA_BENCH_MACHINES (default 500), KOVA_BENCH_DAYS (30),
// KOVA_BENCH_TAGS (20); a summary every 5 minutes from 1 February 2024. The
// data is generated once, on the server, and every run starts from empty
// consolidation tables.
//
// Needs the test servers: scripts/test-servers start DIR; . DIR/env.

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>

#include "consolidation/ThConsolidador.h"
#include "db/Database.h"
#include "log/uRegisterLog.h"
#include "platform/EventLoop.h"
#include "support/TestServers.h"
#include "util/DateTime.h"

namespace {

using namespace std::chrono;

int envInt(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoi(v) : fallback;
}

const int kMachines = envInt("KOVA_BENCH_MACHINES", 500);
const int kDays = envInt("KOVA_BENCH_DAYS", 30);
const int kTags = envInt("KOVA_BENCH_TAGS", 20);

util::DateTime inicio() { return util::makeDateTime(2024, 2, 1); }
util::DateTime fim() { return inicio() + days(kDays); }

db::Connection conectar(const testsupport::TestDatabase& tdb) {
  const auto& s = testsupport::pgServer();
  db::Connection conn(db::ConnectionParams{s.host, s.port, tdb.name(), s.user, s.password});
  conn.open();
  return conn;
}

// Summaries of every machine every 5 minutes; each tag changes value in one
// summary out of five, after 25 minutes in the previous value. One pulse
// counter reading per summary.
void gerar(db::Connection& conn) {
  const db::Params p{
      {"maquinas", kMachines}, {"tags", kTags}, {"ini", inicio()}, {"fim", fim() - minutes(5)}};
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
  std::istringstream campos(linha.substr(linha.rfind(')') + 2));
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

// Notes when each pass starts and ends, from the scheduler's log lines.
class Cronometro : public logging::ILogScreenView {
 public:
  void appendLine(const std::string& line, bool) override {
    static const std::map<std::string, std::string> passos = {
        {"horas", "horas"}, {"dias", "dias"}, {"semanas", "semanas"}, {"meses", "meses"}};
    const auto agora = steady_clock::now();
    std::lock_guard lock(m_);
    for (const auto& [chave, nome] : passos) {
      if (line.find("Rodando a consolidação de " + chave + " ") != std::string::npos)
        inicio_[nome] = agora;
      if (line.find("Fim da consolidação de " + chave + "!") != std::string::npos)
        duracao_[nome] = duration<double>(agora - inicio_[nome]).count();
    }
  }
  std::map<std::string, double> duracoes() {
    std::lock_guard lock(m_);
    return duracao_;
  }

 private:
  std::mutex m_;
  std::map<std::string, steady_clock::time_point> inicio_;
  std::map<std::string, double> duracao_;
};

struct Banco {
  testsupport::TestDatabase tdb;
  db::Connection conn = conectar(tdb);
  pid_t postmaster = 0;
};

Banco& banco() {
  static Banco* b = [] {
    auto* novo = new Banco();
    const auto t0 = steady_clock::now();
    gerar(novo->conn);
    std::fprintf(stderr, "generated %d machines x %d days x %d tags in %.0f s\n", kMachines, kDays,
                 kTags, duration<double>(steady_clock::now() - t0).count());
    novo->postmaster = paiDe(novo->conn.exec("select pg_backend_pid()").getInt(0, 0));
    return novo;
  }();
  return *b;
}

void BM_CicloDeConsolidacao(benchmark::State& state) {
  if (testsupport::pgServer().port == 0) {
    state.SkipWithError("test PostgreSQL not available: source the test servers' env");
    return;
  }
  Banco& b = banco();
  const auto& pg = testsupport::pgServer();
  webapi::TApiSettings settings;
  settings.Database.Fill(pg.host, b.tdb.name(), pg.user, pg.password, pg.port, "PG");
  const util::DateTime relogio = fim() + minutes(5);

  for (auto _ : state) {
    esvaziarConsolidados(b.conn);
    auto cronometro = std::make_shared<Cronometro>();
    logging::TRegisterLog::SetProperties(cronometro, {}, "bench", 0);
    platform::EventLoop loop;
    std::promise<void> terminou;
    auto fimDoCiclo = terminou.get_future();
    consolidation::TThConsolidador::TOpcoes opcoes;
    opcoes.relogio = [relogio] { return relogio; };
    opcoes.publicar = [](const std::string&, const std::string&, int, bool) {};
    opcoes.esperar = [&terminou, primeira = true](platform::Event& e, milliseconds) mutable {
      if (primeira) terminou.set_value();
      primeira = false;
      e.wait();
      return platform::WaitResult::Signaled;
    };
    const double bancoAntes = cpuDoBanco(b.postmaster);
    const double clienteAntes = cpuDoCliente();

    const auto t0 = steady_clock::now();
    auto th = core::TTornixBaseThread::create<consolidation::TThConsolidador>(
        loop, core::TDbErrorEvent{}, settings, nullptr, static_cast<int32_t>(state.range(0)),
        std::move(opcoes));
    fimDoCiclo.wait();
    const double parede = duration<double>(steady_clock::now() - t0).count();

    const double cpuBanco = cpuDoBanco(b.postmaster) - bancoAntes;
    const double cpuCliente = cpuDoCliente() - clienteAntes;
    th->terminate();
    th->waitFor();
    th.reset();
    logging::TRegisterLog::myFree();

    for (const auto& [passo, segundos] : cronometro->duracoes())
      state.counters[passo + "_s"] = segundos;
    state.SetIterationTime(parede);
    state.counters["ciclo_s"] = parede;
    state.counters["cpu_banco_s"] = cpuBanco;
    state.counters["cpu_cliente_s"] = cpuCliente;
    state.counters["parte_banco"] = cpuBanco / (cpuBanco + cpuCliente);
    const double horas = static_cast<double>(kMachines) * kDays * 24;
    state.counters["horas_por_s"] = horas / parede;
  }
}

BENCHMARK(BM_CicloDeConsolidacao)
    ->ArgName("QtdeThreads")
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseManualTime();

}  // namespace
