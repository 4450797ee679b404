// Twenty in-order collectors (the collector simulator, half of its machines
// not in tsensor) stream a day of summaries while the plant's faults come one
// after the other: the broker killed and started again, the pending folder on
// a full file system and then with room again, the server killed right after
// acknowledgements, PostgreSQL stopped at once and started again. Through all
// of it every acknowledged summary is stored exactly once, the server serves
// again by itself (its supervisor restarts it after the kill), and the
// consolidated periods, those of machines with a day of stored summaries that
// every restart's cycle goes over and those of the collectors' machines, come
// out as a fault-free consolidation of the same summaries makes them.
//
// The collectors' registered machines stay out of the cycles (expired) until
// their stream is whole: a cycle consolidates every machine up to the current
// hour, ahead of a back-fill still coming in, and in-order summaries do not
// undo that, with or without faults; the comparison is about the faults.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "host/ChildProcess.h"
#include "ingest/MqttProbe.h"
#include "support/ConsolidadoFixtures.h"
#include "support/PrivateBroker.h"
#include "support/PrivatePostgres.h"
#include "support/ServerConfig.h"
#include "support/TestServers.h"
#include "util/DateTime.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Generous: a wait that is met returns at once.
constexpr std::chrono::seconds kPatience{180};
constexpr int kMachines = 20;
// A day back-filled, a summary an hour: 25 a machine, both ends included.
constexpr int kSummaries = kMachines * 25;

fs::path buildDir() { return fs::canonical("/proc/self/exe").parent_path().parent_path(); }

// Of the collectors' machines: odd ones in tsensor, even ones not.
std::string serialOf(int machine) {
  char serial[16];
  std::snprintf(serial, sizeof serial, "S%05d", machine);
  return serial;
}

int countOf(const std::string& text, const std::string& part) {
  int n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// A small tmpfs over a folder while the object lives.
class TmpfsMount {
 public:
  TmpfsMount(fs::path folder, std::size_t bytes) : folder_(std::move(folder)) {
    fs::create_directories(folder_);
    const std::string options = "size=" + std::to_string(bytes);
    if (::mount("tmpfs", folder_.c_str(), "tmpfs", 0, options.c_str()) != 0)
      throw std::runtime_error("cannot mount a tmpfs on " + folder_.string() + ": " +
                               std::strerror(errno));
  }
  ~TmpfsMount() { ::umount2(folder_.c_str(), MNT_DETACH); }
  TmpfsMount(const TmpfsMount&) = delete;
  TmpfsMount& operator=(const TmpfsMount&) = delete;

  // Fills the file system with file (not a summary's name) until no byte
  // more fits.
  void fill(const fs::path& file) const {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error("cannot create " + file.string());
    const std::array<char, 65536> block{};
    for (const std::size_t size : {block.size(), std::size_t{4096}, std::size_t{1}})
      while (::write(fd, block.data(), size) > 0) {
      }
    ::close(fd);
  }

 private:
  fs::path folder_;
};

class StreamFaultsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) {
      // A tmpfs of its own needs root (the CI runs the suite as root).
      if (testsupport::inCI()) FAIL() << "the full file system needs root to mount a tmpfs";
      GTEST_SKIP() << "not root: cannot mount a tmpfs for the pending folder";
    }
    ::setenv("KOVA_COMMON_APPDATA", appdata.path().c_str(), 1);
    logDir = appdata.path() / "log";
    pending = std::make_unique<TmpfsMount>(appdata.path() / "Kova" / "tornixsrv" / "rc" / "resumos",
                                           std::size_t{4} << 20);
    pg = std::make_unique<testsupport::PrivatePostgres>();
    broker.start();
    testsupport::writeServerConfig(pg->params(), broker.host(), broker.port());
  }

  std::unique_ptr<ChildProcess> launch(const fs::path& program,
                                       const std::vector<std::string>& args,
                                       const std::map<std::string, std::string>& env) {
    return children.launch(program, args, env);
  }
  std::unique_ptr<ChildProcess> startServer() {
    return launch(buildDir() / "kovatornixrc", {},
                  {{"KOVA_COMMON_APPDATA", appdata.path().string()},
                   {"KOVA_LOG_DIR", logDir.string()},
                   {"KOVA_TEST_RECONNECT_MS", "200"},
                   {"KOVA_TEST_DB_PROBE_MS", "200"}});
  }
  // In-order collectors, rate-limited so that the stream outlasts the faults.
  std::unique_ptr<ChildProcess> startCollectors() {
    std::string serials, unregistered;
    for (int i = 1; i <= kMachines; ++i) {
      serials += (serials.empty() ? "" : ",") + serialOf(i);
      if (i % 2 == 0) unregistered += (unregistered.empty() ? "" : ",") + serialOf(i);
    }
    const auto where = pg->params();
    const std::string conninfo = "host=" + where.host + " port=" + std::to_string(where.port) +
                                 " dbname=" + where.database + " user=" + where.user;
    return launch(buildDir() / "tools" / "collector-sim" / "collector-sim",
                  {"--port",
                   std::to_string(broker.port()),
                   "--serials",
                   serials,
                   "--unregistered",
                   unregistered,
                   "--backfill-days",
                   "1",
                   "--interval",
                   "3600",
                   "--per-batch",
                   "2",
                   "--rate",
                   "3",
                   "--ack-timeout",
                   "2000",
                   "--quiet",
                   "--verify",
                   "--verify-wait",
                   "300",
                   "--db",
                   conninfo},
                  {{"PGPASSWORD", where.password}});
  }

  std::string serviceLog() const { return ChildProcess::readFolder(logDir); }
  bool logShows(const std::string& text, int times) {
    return testsupport::waitFor([&] { return countOf(serviceLog(), text) >= times; }, kPatience,
                                50ms);
  }
  int logCount(const std::string& text) const { return countOf(serviceLog(), text); }

  // Summaries of the collectors' machines stored.
  int stored() {
    return std::stoi(pg->scalar("select count(*) from resumo where sensorid like 'S%'"));
  }
  bool storedAtLeast(int n) {
    return testsupport::waitFor([&] { return stored() >= n; }, kPatience, 100ms);
  }
  // No summary is stored twice.
  void expectNoDoubles() {
    EXPECT_EQ(pg->scalar("select count(*) - count(distinct (sensorid, data)) from resumo"), "0");
  }

  // The consolidated figures of a table family (consolidadohora,
  // consolidadodia, ...) before `before`, a line each, in a fixed order.
  std::vector<std::string> consolidated(const std::string& family, const std::string& before,
                                        const std::string& database) {
    const std::string p = "consolidado" + family;
    const std::string all = pg->scalar(
        "select string_agg(concat_ws(' ', c.sensorid, c.data, t.tag, t.tagmtconnectid, v.valor, "
        "v.tempo), E'\\n' order by c.sensorid, c.data, t.tag, t.tagmtconnectid, v.valor, v.tempo) "
        "from " +
            p + " c join " + p + "tag t on t." + p + "id = c.id join " + p + "valor v on v." + p +
            "tagid = t.id where c.data < '" + before + "'",
        database);
    std::vector<std::string> lines;
    std::istringstream text(all);
    for (std::string line; std::getline(text, line);) lines.push_back(line);
    std::sort(lines.begin(), lines.end());
    return lines;
  }
  // The figures of the faulted database and the fault-free one are the same;
  // else the ones that differ.
  ::testing::AssertionResult sameConsolidation(const std::string& family,
                                               const std::string& before) {
    const auto faulted = consolidated(family, before, "kova");
    const auto faultFree = consolidated(family, before, "kova_ref");
    if (faulted.empty()) return ::testing::AssertionFailure() << "nothing consolidated";
    if (faulted == faultFree) return ::testing::AssertionSuccess();
    std::vector<std::string> onlyFaulted, onlyFaultFree;
    std::set_difference(faulted.begin(), faulted.end(), faultFree.begin(), faultFree.end(),
                        std::back_inserter(onlyFaulted));
    std::set_difference(faultFree.begin(), faultFree.end(), faulted.begin(), faulted.end(),
                        std::back_inserter(onlyFaultFree));
    auto failure = ::testing::AssertionFailure()
                   << faulted.size() << " figures after the faults, " << faultFree.size()
                   << " without\nonly after the faults:";
    for (const auto& line : onlyFaulted) failure << "\n  " << line;
    failure << "\nonly without them:";
    for (const auto& line : onlyFaultFree) failure << "\n  " << line;
    return failure;
  }

  // Starts the server on the database of conf.json and stops it once its
  // cycle at start has ended.
  void consolidateOnce() {
    const std::string cycleEnd = "[INFO] [ThConsolidador] Fim da consolidação. ";
    const int cycles = logCount(cycleEnd);
    auto server = startServer();
    EXPECT_TRUE(logShows(cycleEnd, cycles + 1)) << serviceLog();
    server->signal(SIGTERM);
    EXPECT_EQ(server->exitCode(kPatience), 0) << server->err();
  }

  testsupport::TempDir appdata;
  fs::path logDir;
  std::unique_ptr<TmpfsMount> pending;
  std::unique_ptr<testsupport::PrivatePostgres> pg;
  testsupport::PrivateBroker broker;
  ChildLauncher children{appdata.path()};
};

}  // namespace

TEST_F(StreamFaultsTest,
       acknowledged_summaries_are_stored_once_through_every_fault_and_consolidate_as_without_them) {
  // Six machines with a day of stored summaries, and the collectors'
  // registered machines, kept out of the cycles for the time of the stream.
  const util::DateTime now = util::startOfHour(util::now());
  std::string seed = fixtures::sqlTagsPadrao();
  for (const char* serial : {"M1", "M2", "M3", "M4", "M5", "M6"})
    seed += fixtures::sqlMaquina(serial, 180) +
            fixtures::sqlResumos(serial, now - 26h, now - 2h, 60min);
  for (int i = 1; i <= kMachines; i += 2)
    seed += "insert into tsensor (tsensor_id, expirar) values ('" + serialOf(i) +
            "', current_date - 2);";
  pg->exec(seed);
  // The collectors register their machines and tags first: a tag defined
  // after a cycle would be in the hours consolidated since, not before.
  auto collectors = startCollectors();
  ASSERT_TRUE(testsupport::waitFor(
      [&] {
        return pg->scalar(
                   "select count(*) from tsensor where tsensor_id like 'S%' and tzbias is "
                   "not null") == std::to_string(kMachines / 2);
      },
      kPatience, 50ms))
      << collectors->err();
  auto server = startServer();
  const auto streaming = [&](int n) {
    return storedAtLeast(n) ? ::testing::AssertionSuccess()
                            : ::testing::AssertionFailure()
                                  << stored() << " stored, " << n << " awaited\n"
                                  << collectors->err() << serviceLog();
  };

  // The broker killed mid-stream and started again: the server and the
  // collectors connect again by themselves.
  ASSERT_TRUE(streaming(kSummaries / 10));
  const int connections = logCount("[INFO] MQTT connected at ");
  const int disconnections = logCount("[ERROR] MQTT disconnected: ");
  broker.kill();
  ASSERT_TRUE(logShows("[ERROR] MQTT disconnected: ", disconnections + 1)) << serviceLog();
  broker.start();
  ASSERT_TRUE(logShows("[INFO] MQTT connected at ", connections + 1)) << serviceLog();
  ASSERT_TRUE(streaming(stored() + kSummaries / 10));
  expectNoDoubles();

  // Acknowledgements and the batches sent are watched from here on.
  ingesttest::MqttProbe acks(broker.host(), broker.port());
  acks.subscribe("/IoT/+/RESUMOACK");
  ingesttest::MqttProbe batches(broker.host(), broker.port());
  batches.subscribe("/IoT/+/RESUMO");

  // The pending folder full: no batch is acknowledged while its summaries
  // cannot be written, the refusals are logged (a line a minute), and the
  // stream goes on once there is room again.
  ASSERT_TRUE(streaming(kSummaries * 3 / 10));
  const fs::path filler = appdata.path() / "Kova" / "tornixsrv" / "rc" / "resumos" / "filler";
  const int refusals = logCount(" not acknowledged");
  pending->fill(filler);
  ASSERT_TRUE(logShows(" not acknowledged", refusals + 1)) << serviceLog();
  const std::size_t acksWhileFull = acks.total();
  const std::size_t sentWhileFull = batches.total();
  ASSERT_TRUE(
      testsupport::waitFor([&] { return batches.total() >= sentWhileFull + 10; }, kPatience, 1ms));
  EXPECT_EQ(acks.total(), acksWhileFull) << "a batch was acknowledged that is not on disk";
  EXPECT_LT(logCount(" not acknowledged"), refusals + 10)
      << "a line per refused batch" << serviceLog();
  EXPECT_NE(serviceLog().find("No space left on device"), std::string::npos) << serviceLog();
  fs::remove(filler);
  ASSERT_TRUE(streaming(stored() + kSummaries / 10));
  expectNoDoubles();

  // The server killed right after acknowledgements: their batches come
  // again, and what the killed server had in its pending folder is stored
  // by the next one, once.
  ASSERT_TRUE(streaming(kSummaries / 2));
  const std::size_t acked = acks.total();
  ASSERT_TRUE(testsupport::waitFor([&] { return acks.total() > acked; }, kPatience, 1ms));
  server->signal(SIGKILL);
  ASSERT_TRUE(server->waitExit(kPatience).has_value());
  server = startServer();
  ASSERT_TRUE(streaming(stored() + kSummaries / 10));
  expectNoDoubles();

  // PostgreSQL stopped at once mid-stream and started again: the server
  // probes it and comes back by itself.
  ASSERT_TRUE(streaming(kSummaries * 7 / 10));
  const int probes = logCount("Cannot reconnect to database.");
  const int comebacks = logCount("[INFO] Database alive. Restarting service.");
  pg->stopImmediately();
  ASSERT_TRUE(logShows("Cannot reconnect to database.", probes + 3)) << serviceLog();
  pg->start();
  ASSERT_TRUE(logShows("[INFO] Database alive. Restarting service.", comebacks + 1))
      << serviceLog();

  // The collectors check that every summary acknowledged to them is stored
  // once.
  ASSERT_EQ(collectors->exitCode(kPatience * 3), 0)
      << collectors->out() << collectors->err() << serviceLog();
  EXPECT_NE(collectors->out().find("every acknowledged summary is stored once"), std::string::npos)
      << collectors->out();
  EXPECT_NE(collectors->out().find(" 0 not"), std::string::npos) << collectors->out();
  EXPECT_EQ(stored(), kSummaries);
  expectNoDoubles();
  EXPECT_EQ(pg->scalar("select count(distinct sensorid) from resumo where sensorid like 'S%'"),
            std::to_string(kMachines));
  EXPECT_EQ(pg->scalar("select count(distinct sensorid) from resumo where sensorid not in "
                       "(select tsensor_id from tsensor)"),
            std::to_string(kMachines / 2));
  server->signal(SIGTERM);
  ASSERT_EQ(server->exitCode(kPatience), 0) << server->err();

  pg->exec("update tsensor set expirar = null where tsensor_id like 'S%'");
  // The same summaries consolidated without a fault: a copy of the database
  // without its consolidated periods, consolidated from scratch.
  // (A copy waits for every other session of the template to end.)
  ASSERT_TRUE(testsupport::waitFor(
      [&] {
        try {
          pg->exec("create database kova_ref template kova");
          return true;
        } catch (const std::runtime_error&) {
          return false;
        }
      },
      kPatience, 200ms));
  pg->exec("truncate consolidadohora, consolidadodia, consolidadosemana, consolidadomes cascade",
           "kova_ref");
  // Periods both consolidations have whole, whatever hour they run in.
  const util::DateTime hour = util::startOfHour(util::now()) - 1h;
  const std::string hourLimit = util::formatDateTime("yyyy-mm-dd hh:nn:ss", hour);
  const std::string dayLimit = util::formatDateTime("yyyy-mm-dd hh:nn:ss", util::startOfDay(hour));
  consolidateOnce();
  testsupport::writeServerConfig(pg->params("kova_ref"), broker.host(), broker.port());
  consolidateOnce();

  EXPECT_TRUE(sameConsolidation("hora", hourLimit)) << serviceLog();
  EXPECT_TRUE(sameConsolidation("dia", dayLimit));
  EXPECT_EQ(pg->scalar("select count(distinct sensorid) from consolidadohora"),
            std::to_string(6 + kMachines / 2));
}
