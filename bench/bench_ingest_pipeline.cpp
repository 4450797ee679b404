// End-to-end run of summary ingestion: a server process (this program with
// the argument "serve") receives batches over MQTT, acknowledges them and
// stores them; this program plays 50 collectors and measures:
//   1. throughput: 20,000 summaries of 20 lines published as fast as the
//      broker takes them, timed until the last one is committed; then the
//      same transactions (ping, begin, insert resumo, one 20-row insert of
//      resumodetalhes, commit) run directly by pgbench (-M prepared, one
//      client) against the same database;
//   2. publish-to-acknowledgement latency at 200 batches/s, then the same
//      pace into a queue of this process (the acknowledgement's own cost);
//   3. the server's peak memory with 100,000 summaries waiting (the tables
//      locked by another session so that none is stored);
//   4. the drain of those summaries by a restarted server, against pgbench
//      running the same number of transactions right after; then pgbench
//      sending them as the server does, 32 a pipeline, on one connection
//      and on two (the database's own ceiling);
//   5. start-up time and memory with 1,000,000 summaries waiting, written
//      straight into the pending folder before the server starts.
// Phase 2 also times fdatasync of a file of one batch's size beside the
// pending folder, paced the same way and at the same time: the disk's own
// latency under the same traffic, the yardstick.
// Servers: KOVA_TEST_* as exported by scripts/test-servers, or by
// bench/ingest-bench.sh, which starts a PostgreSQL with fsync on.

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/signal_set.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ingest/IngestTestSupport.h"
#include "ingest/MqttProbe.h"
#include "ingest/ResumoFileStore.h"
#include "ingest/uIngestSrvDataModule.h"
#include "ingest/uResumoList.h"
#include "ingest/uThPersisteResumo.h"
#include "log/uRegisterLog.h"
#include "platform/EventLoop.h"
#include "support/TestServers.h"
#include "util/Digest.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

constexpr int kMachines = 50;
constexpr int kLines = 20;

// --- the server process -------------------------------------------------

int serve() {
  logging::TRegisterLog::SetProperties(nullptr, platform::dataFolder(false) / "Log", "server", 10);
  platform::EventLoop loop;
  bool stopRequested = false;
  asio::signal_set signals(loop.context(), SIGTERM, SIGINT);
  signals.async_wait([&](const asio::error_code& ec, int) { stopRequested = !ec; });
  {
    // Production waits and intervals.
    ingest::TIngestSrvDataModule core(loop);
    core.start();
    while (!stopRequested) loop.runUntil([&] { return stopRequested; }, 1h);
  }
  ingest::TResumoList::releaseInstance();
  logging::TRegisterLog::myFree();
  return 0;
}

// --- collectors -----------------------------------------------------------

std::string serialOf(int machine) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "B%05d", machine + 1);
  return buf;
}

// The summary number `n` of a machine: one every minute from 2024-03-01.
std::string batchOf(int machine, int n) {
  std::tm start{};
  start.tm_year = 124;
  start.tm_mon = 2;
  start.tm_mday = 1;
  const std::time_t at = ::timegm(&start) + std::time_t{60} * n;
  std::tm fields{};
  ::gmtime_r(&at, &fields);
  char when[40];
  std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:00.000Z", &fields);
  const std::string serial = serialOf(machine);
  std::string text;
  for (int t = 0; t < kLines; ++t) {
    text += serial + "|" + when + "|Tag" + std::to_string(t) + "|" + std::to_string(80 + t) +
            "|VALUE" + std::to_string((n + t) % 7) + "|" + std::to_string(60 + t) + "|1|VALUE" +
            std::to_string((n + t + 1) % 7) + "\r\n";
  }
  return text;
}

std::string topicOf(int machine) { return "/IoT/" + serialOf(machine) + "/RESUMO"; }

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// --- the server as a child process -----------------------------------------

pid_t startServer(const fs::path& appdata) {
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const std::string out = (appdata / "server.out").string();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlive the benchmark
    std::freopen(out.c_str(), "a", stdout);
    std::freopen(out.c_str(), "a", stderr);
    ::execl(self.c_str(), self.c_str(), "serve", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return pid;
}

std::string statusField(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field + ":", 0) == 0) {
      std::string v = line.substr(field.size() + 1);
      v.erase(0, v.find_first_not_of(" \t"));
      return v;
    }
  return "?";
}

// VmRSS once it has stopped changing for a second (at most 15 s): what the
// server keeps while summaries wait, after the burst that brought them.
std::string settledRss(pid_t pid) {
  std::string last = statusField(pid, "VmRSS");
  for (int i = 0; i < 15; ++i) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const std::string now = statusField(pid, "VmRSS");
    if (now == last) break;
    last = now;
  }
  return last;
}

// --- pgbench ----------------------------------------------------------------

// The 20 rows of a summary's detail insert, its identifier given as SQL.
std::string detailValues(const std::string& id) {
  std::string s;
  for (int t = 0; t < kLines; ++t) {
    const std::string n = std::to_string(t);
    s.append(t ? ", (" : "(").append(id).append(", ").append(id).append(" || '-").append(n);
    s.append("', 'Tag").append(n).append("', '").append(std::to_string(80 + t));
    s.append("', 'VALUE1', 1, 'VALUE2', ").append(std::to_string(60 + t));
    s.append(", '00:01:00', 'B00001', '2024-04-01 10:00:00')");
  }
  return s;
}

const char* const kInsertResumo =
    "insert into resumo (id, data, ano, mes, semana, dia, sensorid) values (";
const char* const kResumoValues = ", '2024-04-01 10:00:00', 2024, 4, 14, 1, 'B00001');\n";
const char* const kInsertDetails =
    "insert into resumodetalhes (resumoid, id, dadostag, tagmtconnectid, valor, alterouestado, "
    "valoranterior, tempoantacumuladoseg, tempoantacumuladostr, sensor_id, datahora) values ";

// One summary a transaction, one round trip a statement: the ping, then the
// summary row and its detail rows in one transaction.
std::string pgbenchScript() {
  std::string s = "\\set n random(1, 1000000000000)\n";
  s += "select 1;\n";
  s += "begin;\n";
  s += std::string(kInsertResumo) + "'P' || :n" + kResumoValues;
  s += kInsertDetails + detailValues("'P' || :n") + ";\ncommit;\n";
  return s;
}

// The transactions of `depth` summaries of as many machines in one pipeline,
// as the persistence thread sends them: the machine's lock, the commit flush
// deferred for all but the last, the summary row, its detail rows. pgbench
// does no work of its own between two pipelines, so this is how fast the
// database alone stores summaries on one connection (or on several).
std::string pgbenchPipelinedScript(std::size_t depth) {
  std::string s;
  for (std::size_t k = 0; k < depth; ++k)
    s += "\\set n" + std::to_string(k) + " random(1, 1000000000000)\n";
  s += "\\startpipeline\n";
  for (std::size_t k = 0; k < depth; ++k) {
    const std::string id = "'P' || :n" + std::to_string(k);
    s += "begin;\n";
    s += "select pg_advisory_xact_lock(hashtextextended('M" + std::to_string(k) + "', 0));\n";
    if (k + 1 < depth) s += "select set_config('synchronous_commit', 'off', true);\n";
    s += std::string(kInsertResumo) + id + kResumoValues;
    s += kInsertDetails + detailValues(id) + ";\ncommit;\n";
  }
  s += "\\endpipeline\n";
  return s;
}

// Runs `script` `transactions` times on each of `clients` connections;
// returns its runs per second over all of them.
double runPgbench(const testsupport::TestDatabase& database, const fs::path& dir,
                  const std::string& script, int clients, int transactions) {
  const auto& pg = testsupport::pgServer();
  const fs::path file = dir / "pgbench.sql";
  std::ofstream(file) << script;
  const std::string pgbench =
      pg.binDir.empty() ? std::string("pgbench") : (fs::path(pg.binDir) / "pgbench").string();
  const std::string command =
      "PGPASSWORD='" + pg.password + "' " + pgbench + " -n -M prepared -c " +
      std::to_string(clients) + " -j " + std::to_string(clients) + " -t " +
      std::to_string(transactions) + " -f " + file.string() + " -h " + pg.host + " -p " +
      std::to_string(pg.port) + " -U " + pg.user + " " + database.name() + " 2>&1";
  const auto t0 = Clock::now();
  FILE* p = ::popen(command.c_str(), "r");
  std::string output;
  char buf[4096];
  while (p && std::fgets(buf, sizeof buf, p)) output += buf;
  if (p) ::pclose(p);
  const double elapsed = seconds(Clock::now() - t0);
  const auto at = output.find("tps = ");
  if (at == std::string::npos) {
    std::fprintf(stderr, "pgbench failed:\n%s\n", output.c_str());
    return 0;
  }
  std::printf("  pgbench: %s", output.substr(at).c_str());
  std::printf("  pgbench wall time %.2f s\n", elapsed);
  return std::atof(output.c_str() + at + 6);
}

double runPgbench(const testsupport::TestDatabase& database, const fs::path& dir,
                  int transactions) {
  return runPgbench(database, dir, pgbenchScript(), 1, transactions);
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// fdatasync of a new file of `size` bytes in folder, `count` times paced
// every 5 ms: milliseconds each.
std::vector<double> fdatasyncTimes(const fs::path& folder, std::size_t size, int count) {
  const std::string data(size, 'x');
  std::vector<double> times;
  auto next = Clock::now();
  for (int i = 0; i < count; ++i) {
    std::this_thread::sleep_until(next);
    next += 5ms;
    const fs::path file = folder / ("yardstick" + std::to_string(i) + ".tmp");
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) continue;
    const auto t0 = Clock::now();
    const bool ok = ::write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size()) &&
                    ::fdatasync(fd) == 0;
    const auto t1 = Clock::now();
    ::close(fd);
    ::unlink(file.c_str());
    if (ok) times.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
  return times;
}

// Writes `count` summaries straight into the pending folder, as an outage
// leaves them: machine in turn, numbers from firstN.
void prefill(const fs::path& folder, int count, int firstN) {
  ingest::ResumoFileStore store(folder);
  for (int done = 0; done < count;) {
    std::vector<std::vector<ingest::ResumoLines>> batches(1);
    for (int i = 0; i < 10000 && done < count; ++i, ++done)
      batches[0].push_back(ingest::ResumoFileStore::linesOfFile(
          batchOf(done % kMachines, firstN + done / kMachines)));
    const auto written = store.write(batches);
    if (written[0].error) std::rethrow_exception(written[0].error);
  }
}

int run() {
  if (testsupport::pgServer().port == 0 || testsupport::mqttServer().port == 0) {
    std::fprintf(stderr,
                 "KOVA_TEST_* not set: run bench/ingest-bench.sh or scripts/test-servers\n");
    return 2;
  }
  const int summaries =
      std::getenv("BENCH_SUMMARIES") ? std::atoi(std::getenv("BENCH_SUMMARIES")) : 20000;
  const int waiting =
      std::getenv("BENCH_WAITING") ? std::atoi(std::getenv("BENCH_WAITING")) : 100000;
  testsupport::TempDir appdata;
  ::setenv("KOVA_COMMON_APPDATA", appdata.path().c_str(), 1);
  testsupport::TestDatabase database;
  {
    std::string sql = "insert into tsensor (tsensor_id) values ";
    for (int m = 0; m < kMachines; ++m) sql += (m ? ", ('" : "('") + serialOf(m) + "')";
    database.exec(sql);
  }
  ingesttest::DbReader reader(database);
  const auto& mq = testsupport::mqttServer();
  ingesttest::writeConfig(database, 0, mq.host, mq.port, "bench-server");
  ingesttest::MqttProbe collectors(mq.host, mq.port);
  collectors.subscribe("/IoT/+/RESUMOACK");

  const pid_t server = startServer(appdata.path());
  // Ready once a first summary went all the way through (sent again until
  // the server has subscribed; the repeats are duplicates).
  testsupport::waitFor(
      [&] {
        collectors.publish(topicOf(0), batchOf(0, 0));
        return collectors.total() > 0;
      },
      60s, 200ms);
  if (!testsupport::waitFor([&] { return reader.count("resumo") == 1; }, 60s)) {
    std::fprintf(stderr, "the server did not store the first summary\n");
    for (const auto& item : fs::recursive_directory_iterator(appdata.path())) {
      const auto name = item.path().filename().string();
      if (item.is_regular_file() && (name == "server.out" || name.rfind("server_", 0) == 0)) {
        std::ifstream in(item.path());
        std::fprintf(stderr, "%s:\n%s\n", name.c_str(),
                     std::string(std::istreambuf_iterator<char>(in), {}).c_str());
      }
    }
    ::kill(server, SIGKILL);
    return 1;
  }
  std::printf("server ready, VmHWM %s\n", statusField(server, "VmHWM").c_str());

  // 1. Throughput.
  std::printf("1. %d summaries of %d lines from %d machines\n", summaries, kLines, kMachines);
  std::vector<std::string> batches;
  std::vector<int> machines;
  batches.reserve(summaries);
  for (int i = 0; i < summaries; ++i) {
    const int machine = i % kMachines, n = 1 + i / kMachines;
    batches.push_back(batchOf(machine, n));
    machines.push_back(machine);
  }
  std::this_thread::sleep_for(500ms);  // late acknowledgements of the warm-up
  const std::size_t acksBefore = collectors.total();
  const auto t0 = Clock::now();
  for (int i = 0; i < summaries; ++i) collectors.publish(topicOf(machines[i]), batches[i]);
  const auto tPublished = Clock::now();
  testsupport::waitFor(
      [&] { return collectors.total() - acksBefore == static_cast<std::size_t>(summaries); }, 600s,
      5ms);
  const auto tAcked = Clock::now();
  const bool allStored =
      testsupport::waitFor([&] { return reader.count("resumo") == summaries + 1; }, 1800s, 100ms);
  const auto tStored = Clock::now();
  const double pipelineRate = summaries / seconds(tStored - t0);
  std::printf("  published in %.2f s, %zu acknowledgements after %.2f s, %s after %.2f s\n",
              seconds(tPublished - t0), collectors.total() - acksBefore, seconds(tAcked - t0),
              allStored ? "all committed" : "NOT all committed", seconds(tStored - t0));
  std::printf("  pipeline: %.1f summaries/s\n", pipelineRate);
  std::printf("  server VmHWM %s\n", statusField(server, "VmHWM").c_str());
  const double direct = runPgbench(database, appdata.path(), summaries);
  std::printf("  direct: %.1f transactions/s; ratio pipeline/direct %.2f\n", direct,
              direct > 0 ? pipelineRate / direct : 0.0);
  // The pipeline's rows are counted below; pgbench's go.
  database.exec("delete from resumo where id like 'P%'");

  // 2. Latency at 200 batches/s.
  constexpr int kPaced = 2000;
  std::printf("2. latency at 200 batches/s (%d batches)\n", kPaced);
  std::map<std::string, Clock::time_point> sentAt;
  std::vector<std::string> paced;
  for (int i = 0; i < kPaced; ++i) {
    const int machine = i % kMachines, n = 1000 + i / kMachines;
    paced.push_back(batchOf(machine, n));
  }
  const std::size_t before = collectors.messages().size();
  // The yardstick runs alongside, so that it meets the same disk traffic
  // (the server's own syncs, the database's).
  const auto pendingFolder = ingest::TResumoList::defaultFolder();
  std::vector<double> syncs;
  std::thread yardstick(
      [&] { syncs = fdatasyncTimes(pendingFolder.parent_path(), paced[0].size(), kPaced); });
  auto next = Clock::now();
  for (int i = 0; i < kPaced; ++i) {
    std::this_thread::sleep_until(next);
    sentAt[util::sha1Hex(paced[i])] = Clock::now();
    collectors.publish(topicOf(i % kMachines), paced[i]);
    next += 5ms;
  }
  testsupport::waitFor([&] { return collectors.messages().size() - before >= kPaced; }, 120s, 5ms);
  yardstick.join();
  std::vector<double> latencies;
  const auto messages = collectors.messages();
  for (std::size_t i = before; i < messages.size(); ++i) {
    const auto sent = sentAt.find(messages[i].payload);
    if (sent != sentAt.end())
      latencies.push_back(
          std::chrono::duration<double, std::milli>(messages[i].at - sent->second).count());
  }
  std::printf("  %zu acknowledged; median %.2f ms, p99 %.2f ms, max %.2f ms\n", latencies.size(),
              percentile(latencies, 0.5), percentile(latencies, 0.99), percentile(latencies, 1.0));
  std::printf(
      "  fdatasync of a %zu-byte file beside the pending folder, alongside: median %.2f ms, "
      "p99 %.2f ms; ratio ack p99 / fdatasync p99 %.2f\n",
      paced[0].size(), percentile(syncs, 0.5), percentile(syncs, 0.99),
      percentile(latencies, 0.99) / std::max(percentile(syncs, 0.99), 1e-9));
  testsupport::waitFor([&] { return reader.count("resumo") == summaries + 1 + kPaced; }, 600s,
                       50ms);

  // 2b. The same pace straight into a queue of this process: the
  // acknowledgement's own cost (the group's write and sync, the report),
  // without the broker and the server's loop, beside the same yardstick.
  {
    std::vector<double> inProcess(kPaced, -1), yardstickTimes;
    {
      ingest::TResumoList queue(appdata.path() / "direct-queue");
      std::thread ys(
          [&] { yardstickTimes = fdatasyncTimes(appdata.path(), paced[0].size(), kPaced); });
      auto at = Clock::now();
      for (int i = 0; i < kPaced; ++i) {
        std::this_thread::sleep_until(at);
        at += 5ms;
        const auto tSubmit = Clock::now();
        queue.addAsync(
            {ingest::ResumoFileStore::linesOfFile(paced[i])},
            [&inProcess, i, tSubmit](std::exception_ptr error) {
              if (!error)
                inProcess[i] =
                    std::chrono::duration<double, std::milli>(Clock::now() - tSubmit).count();
            });
      }
      queue.flush();
      ys.join();
    }
    std::erase_if(inProcess, [](double t) { return t < 0; });
    std::printf(
        "  2b. in-process queue at the same pace: %zu reported; median %.2f ms, p99 %.2f ms; "
        "fdatasync alongside: median %.2f ms, p99 %.2f ms; ratio %.2f\n",
        inProcess.size(), percentile(inProcess, 0.5), percentile(inProcess, 0.99),
        percentile(yardstickTimes, 0.5), percentile(yardstickTimes, 0.99),
        percentile(inProcess, 0.99) / std::max(percentile(yardstickTimes, 0.99), 1e-9));
  }

  // 3. Memory with summaries waiting.
  std::printf("3. %d summaries waiting (tables locked)\n", waiting);
  db::Connection locker = ingesttest::connect(database);
  locker.begin();
  locker.exec("lock table resumo in share mode");
  const int storedBeforeOutage = reader.count("resumo");
  const std::size_t acks3 = collectors.total();
  const auto t3 = Clock::now();
  for (int i = 0; i < waiting; ++i) {
    const int machine = i % kMachines, n = 2000 + i / kMachines;
    collectors.publish(topicOf(machine), batchOf(machine, n));
  }
  const bool allAcked = testsupport::waitFor(
      [&] { return collectors.total() - acks3 >= static_cast<std::size_t>(waiting); }, 1800s, 50ms);
  std::printf("  %zu acknowledged after %.1f s%s\n", collectors.total() - acks3,
              seconds(Clock::now() - t3), allAcked ? "" : " (NOT all)");
  std::printf("  server VmRSS %s, VmHWM %s\n", statusField(server, "VmRSS").c_str(),
              statusField(server, "VmHWM").c_str());
  std::printf("  server VmRSS once settled %s\n", settledRss(server).c_str());
  ::kill(server, SIGKILL);
  ::waitpid(server, nullptr, 0);
  locker.rollback();

  // 4. Drain after the outage. The killed server's session still holds the
  // pipeline it had sent when the lock went: it runs it, commits, and only
  // then finds its client gone. Those summaries are stored by it, not by the
  // restarted server, so the count waits for that session to end.
  testsupport::waitFor(
      [&] {
        return reader.count(
                   "pg_stat_activity where datname = current_database() and backend_type = "
                   "'client backend' and state <> 'idle' and pid <> pg_backend_pid()") == 0;
      },
      60s, 50ms);
  const int storedAtRestart = reader.count("resumo");
  const int toDrain = storedBeforeOutage + waiting - storedAtRestart;
  std::printf(
      "4. drain of the %d waiting summaries by a restarted server (%d stored by the "
      "killed server's last pipeline)\n",
      toDrain, waiting - toDrain);
  const auto t4 = Clock::now();
  const pid_t drainer = startServer(appdata.path());
  const bool drained = testsupport::waitFor(
      [&] { return reader.count("resumo") >= storedBeforeOutage + waiting; }, 3600s, 100ms);
  const double drainSeconds = seconds(Clock::now() - t4);
  const double drainRate = toDrain / drainSeconds;
  std::printf("  %s after %.1f s: %.1f summaries/s; server VmHWM %s\n",
              drained ? "all stored" : "NOT all stored", drainSeconds, drainRate,
              statusField(drainer, "VmHWM").c_str());
  ::kill(drainer, SIGKILL);
  ::waitpid(drainer, nullptr, 0);
  const int pgbenchTransactions = std::min(waiting, 20000);
  const double direct4 = runPgbench(database, appdata.path(), pgbenchTransactions);
  std::printf("  ratio drain/direct %.2f\n", direct4 > 0 ? drainRate / direct4 : 0.0);
  // What the database alone takes on one and on two connections, the
  // client doing nothing between pipelines.
  const std::size_t depth = ingest::TThPersisteResumo::TOptions{}.pipelineDepth;
  for (const int clients : {1, 2}) {
    const int pipelines = std::max(pgbenchTransactions / static_cast<int>(depth) / clients, 1);
    const double rate =
        runPgbench(database, appdata.path(), pgbenchPipelinedScript(depth), clients, pipelines) *
        static_cast<double>(depth);
    std::printf(
        "  pgbench, %zu summaries a pipeline, %d connection(s): %.1f summaries/s = %.2f x "
        "direct; the drain reached %.0f %% of it\n",
        depth, clients, rate, direct4 > 0 ? rate / direct4 : 0.0,
        rate > 0 ? 100 * drainRate / rate : 0.0);
  }
  database.exec("delete from resumo where id like 'P%'");

  // 5. Start-up and memory with a large backlog.
  const int backlog =
      std::getenv("BENCH_BACKLOG") ? std::atoi(std::getenv("BENCH_BACKLOG")) : 1000000;
  std::printf("5. %d summaries waiting in the pending folder (tables locked)\n", backlog);
  const auto t5 = Clock::now();
  prefill(pendingFolder, backlog, 10000);
  std::printf("  written in %.1f s\n", seconds(Clock::now() - t5));
  db::Connection locker5 = ingesttest::connect(database);
  locker5.begin();
  locker5.exec("lock table resumo in share mode");
  const std::size_t acks5 = collectors.total();
  const auto started5 = Clock::now();
  const pid_t loaded = startServer(appdata.path());
  // Ready: a new batch is acknowledged (sent again until it is).
  const int fresh = 10000 + backlog / kMachines + 10;
  const bool ready = testsupport::waitFor(
      [&] {
        collectors.publish(topicOf(0), batchOf(0, fresh));
        return collectors.total() > acks5;
      },
      600s, 100ms);
  std::printf("  start-up (start to the first acknowledgement) %.2f s%s\n",
              seconds(Clock::now() - started5), ready ? "" : " (NOT ready)");
  std::this_thread::sleep_for(3s);
  std::printf("  server VmRSS %s, VmHWM %s\n", statusField(loaded, "VmRSS").c_str(),
              statusField(loaded, "VmHWM").c_str());
  ::kill(loaded, SIGKILL);
  ::waitpid(loaded, nullptr, 0);
  locker5.rollback();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "serve") return serve();
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  return run();
}
