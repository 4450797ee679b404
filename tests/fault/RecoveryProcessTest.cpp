// The program as systemd runs it, facing the faults a plant sees: the
// database down at start or gone mid-stream, a wrong password in conf.json,
// a damaged conf.json, and a stop request while a statement waits for a
// lock. The server either recovers by itself or ends with a failure that
// systemd acts on; the notification socket says what it waits for.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "host/ChildProcess.h"
#include "host/NotifyListener.h"
#include "ingest/IngestTestSupport.h"
#include "ingest/MqttProbe.h"
#include "platform/Paths.h"
#include "support/ConsolidadoFixtures.h"
#include "support/PrivateBroker.h"
#include "support/PrivatePostgres.h"
#include "support/TcpProxy.h"
#include "support/TestServers.h"
#include "util/DateTime.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace ingesttest;

namespace {

constexpr const char* kSerial = "S00123";
constexpr const char* kAckTopic = "/IoT/S00123/RESUMOACK";
// A session of the server under test that waits for a lock.
constexpr std::chrono::seconds kPatience{180};
constexpr const char* kServerWaitingForALock =
    "application_name = 'KovaTornixRC' and wait_event_type = 'Lock'";

fs::path programPath() {
  return fs::canonical("/proc/self/exe").parent_path().parent_path() / "kovatornixrc";
}

int countOf(const std::string& text, const std::string& part) {
  int n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

class RecoveryProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KOVA_REQUIRE_PG();
    KOVA_REQUIRE_MQTT();
    ASSERT_TRUE(fs::exists(programPath())) << programPath() << " is not built";
    ::setenv("KOVA_COMMON_APPDATA", appdata.path().c_str(), 1);
    logDir = root.path() / "log";
    notifyPath = (root.path() / "notify").string();
    database = std::make_unique<testsupport::TestDatabase>();
    database->exec("insert into tsensor (tsensor_id) values ('" + std::string(kSerial) + "')");
    reader = std::make_unique<DbReader>(*database);
    // A broker of the test's own: the suite's broker carries the summaries
    // of tests running beside this one, for the same serial.
    broker.start();
    probe = std::make_unique<MqttProbe>(broker.host(), broker.port());
    probe->subscribe("/IoT/+/RESUMOACK");
  }

  // conf.json: the test database, through port dbPort when not 0.
  void configure(int dbPort = 0, const std::string& password = {}) {
    writeConfig(*database, dbPort, broker.host(), broker.port(), {}, password);
  }

  std::unique_ptr<ChildProcess> launch() {
    const std::map<std::string, std::string> env = {
        {"KOVA_COMMON_APPDATA", appdata.path().string()},
        {"KOVA_LOG_DIR", logDir.string()},
        {"NOTIFY_SOCKET", notifyPath},
        {"KOVA_TEST_RECONNECT_MS", "200"},
        {"KOVA_TEST_DB_PROBE_MS", "200"}};
    return children.launch(programPath(), {}, env);
  }

  std::string serviceLog() const { return ChildProcess::readFolder(logDir); }
  // The waits are generous: one that is met returns at once, and a loaded
  // machine may take long to get there.
  bool logShows(const std::string& text, int times = 1) {
    return testsupport::waitFor([&] { return countOf(serviceLog(), text) >= times; }, kPatience);
  }

  // The summary of 13:minute (UTC), sent once.
  void publishSummary(int minute) {
    char when[40];
    std::snprintf(when, sizeof when, "2024-03-13T13:%02d:00.000Z", minute);
    std::string payload;
    for (const auto& line : summary(kSerial, when)) payload += line + "\r\n";
    probe->publish("/IoT/" + std::string(kSerial) + "/RESUMO", payload);
  }
  // As a collector sends: summaries of minutes first .. first + n - 1 in
  // order, each sent again every second until it is acknowledged. False when
  // one is not acknowledged within the time-out.
  bool deliver(int n, int first = 0, std::chrono::milliseconds timeout = kPatience) {
    for (int minute = first; minute < first + n; ++minute) {
      const std::size_t acked = probe->count(kAckTopic);
      const bool done = testsupport::waitFor(
          [&] {
            if (probe->count(kAckTopic) > acked) return true;
            publishSummary(minute);
            return false;
          },
          timeout, 1s);
      if (!done) return false;
    }
    return true;
  }
  bool stored(int n) {
    return testsupport::waitFor([&] { return reader->count("resumo") == n; }, kPatience);
  }
  int lockWaiters(const std::string& queryLike = "%") {
    return reader->count(std::string("pg_stat_activity where datname = current_database() and ") +
                         kServerWaitingForALock + " and query like '" + queryLike + "'");
  }

  // SIGTERM while the server's sessions wait for a lock the test holds
  // throughout: only their cancellation lets the stop end, with status 0.
  void stopWhileLocked(ChildProcess& service) {
    service.signal(SIGTERM);
    const auto status = service.waitExit(kPatience);
    ASSERT_TRUE(status.has_value()) << "the stop waited for the lock\n" << serviceLog();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "status " << *status;
    EXPECT_EQ(lockWaiters(), 0);
  }

  testsupport::TempDir appdata;
  testsupport::TempDir root;
  fs::path logDir;
  std::string notifyPath;
  testsupport::PrivateBroker broker;
  std::unique_ptr<testsupport::TestDatabase> database;
  std::unique_ptr<DbReader> reader;
  std::unique_ptr<MqttProbe> probe;
  ChildLauncher children{root.path()};
};

}  // namespace

TEST_F(RecoveryProcessTest, database_down_at_start_is_probed_until_it_comes_up) {
  testsupport::TcpProxy pg(testsupport::pgServer().host, testsupport::pgServer().port);
  pg.cut();
  configure(pg.port());
  NotifyListener systemd(notifyPath);
  auto service = launch();
  ASSERT_EQ(systemd.receiveState(20), "READY=1") << service->err();
  const std::string waiting = "Waiting for the database at " + testsupport::pgServer().host + ":" +
                              std::to_string(pg.port()) + " (retrying every 200 ms)";
  ASSERT_TRUE(systemd.awaitStatus(waiting)) << serviceLog();
  // Down for a good number of probes, then up.
  ASSERT_TRUE(logShows("Cannot reconnect to database. Tyring again in 10 seconds...", 5))
      << serviceLog();
  pg.restore();
  ASSERT_TRUE(logShows("[INFO] Database alive. Restarting service.")) << serviceLog();
  ASSERT_TRUE(systemd.awaitStatus("Running")) << serviceLog();
  ASSERT_TRUE(deliver(1)) << serviceLog();
  EXPECT_TRUE(stored(1)) << serviceLog();

  service->signal(SIGTERM);
  EXPECT_EQ(service->exitCode(), 0) << service->err();
  EXPECT_EQ(systemd.receiveState(5), "STOPPING=1");
  EXPECT_EQ(countOf(serviceLog(), "[ERROR] Thread raise db error!"), 1) << serviceLog();
}

TEST_F(RecoveryProcessTest, wrong_password_is_probed_until_conf_json_holds_the_right_one) {
  configure(0, "wrong-password");
  NotifyListener systemd(notifyPath);
  auto service = launch();
  ASSERT_EQ(systemd.receiveState(20), "READY=1") << service->err();
  ASSERT_TRUE(systemd.awaitStatus("Waiting for the database at ")) << serviceLog();
  ASSERT_TRUE(logShows("Cannot reconnect to database. Tyring again in 10 seconds...", 3))
      << serviceLog();

  configure();  // the operator corrects the password
  ASSERT_TRUE(logShows("[INFO] Database alive. Restarting service.")) << serviceLog();
  ASSERT_TRUE(systemd.awaitStatus("Running")) << serviceLog();
  ASSERT_TRUE(deliver(1)) << serviceLog();
  EXPECT_TRUE(stored(1)) << serviceLog();
  const std::string log = serviceLog();
  EXPECT_EQ(countOf(log, "The configuration file changed: its settings are used from now on."), 1)
      << log;
  EXPECT_EQ(countOf(log, "wrong-password"), 0) << "a password reached the log";

  service->signal(SIGTERM);
  EXPECT_EQ(service->exitCode(), 0) << service->err();
}

TEST_F(RecoveryProcessTest, damaged_conf_json_ends_the_process_with_a_failure_and_a_message) {
  const fs::path file = platform::dataFolder(false) / "conf.json";
  configure();
  const std::string whole = ChildProcess::readFile(file);
  for (const std::string& text : {std::string(), whole.substr(0, whole.size() / 2)}) {
    SCOPED_TRACE("conf.json of " + std::to_string(text.size()) + " bytes");
    std::ofstream(file, std::ios::trunc) << text;
    NotifyListener systemd(notifyPath);
    auto service = launch();
    EXPECT_EQ(service->exitCode(), 1) << service->err();
    EXPECT_NE(service->err().find("conf.json is empty or not valid JSON"), std::string::npos)
        << service->err();
    EXPECT_EQ(systemd.receiveState(1), "") << "a failed start is never reported ready";
    EXPECT_TRUE(systemd.awaitStatus("Start failed", 1));
  }
}

TEST_F(RecoveryProcessTest, sigterm_while_a_statement_waits_for_a_lock_ends_at_once_and_keeps_it) {
  configure();
  NotifyListener systemd(notifyPath);
  auto service = launch();
  ASSERT_EQ(systemd.receiveState(20), "READY=1") << service->err();
  ASSERT_TRUE(systemd.awaitStatus("Running")) << serviceLog();
  ASSERT_TRUE(deliver(1)) << serviceLog();
  ASSERT_TRUE(stored(1)) << serviceLog();

  db::Connection locker = connect(*database);
  locker.begin();
  locker.exec("lock table resumo in share mode");
  ASSERT_TRUE(deliver(1, 1)) << serviceLog();
  ASSERT_TRUE(testsupport::waitFor([&] { return lockWaiters() == 1; }, kPatience)) << serviceLog();

  stopWhileLocked(*service);
  locker.rollback();
  EXPECT_EQ(reader->count("resumo"), 1);

  // The summary in hand was kept: the next start stores it, once.
  auto again = launch();
  EXPECT_TRUE(stored(2)) << serviceLog();
  EXPECT_EQ(reader->count("(select distinct data from resumo) d"), 2);
  again->signal(SIGTERM);
  EXPECT_EQ(again->exitCode(), 0) << again->err();
}

TEST_F(RecoveryProcessTest, database_lost_mid_stream_recovers_with_a_few_log_lines) {
  testsupport::TcpProxy pg(testsupport::pgServer().host, testsupport::pgServer().port);
  configure(pg.port());
  NotifyListener systemd(notifyPath);
  auto service = launch();
  ASSERT_EQ(systemd.receiveState(20), "READY=1") << service->err();
  ASSERT_TRUE(systemd.awaitStatus("Running")) << serviceLog();
  ASSERT_TRUE(deliver(5)) << serviceLog();
  ASSERT_TRUE(stored(5)) << serviceLog();

  // The collector goes on sending while the database is away.
  pg.cut();
  bool delivered = false;
  std::thread collector([&] { delivered = deliver(10, 5); });
  const bool probing = systemd.awaitStatus("Waiting for the database at ") &&
                       logShows("Cannot reconnect to database. Tyring again in 10 seconds...", 3);
  pg.restore();
  collector.join();
  ASSERT_TRUE(probing) << serviceLog();
  ASSERT_TRUE(delivered) << serviceLog();
  ASSERT_TRUE(logShows("[INFO] Database alive. Restarting service.")) << serviceLog();
  ASSERT_TRUE(testsupport::waitFor(
      [&] { return reader->count("(select distinct data from resumo) d") == 15; }, kPatience))
      << serviceLog();

  // One notice for the outage, however many workers saw it.
  EXPECT_EQ(countOf(serviceLog(), "[ERROR] Thread raise db error!"), 1) << serviceLog();
  service->signal(SIGTERM);
  EXPECT_EQ(service->exitCode(), 0) << service->err();
}

TEST_F(RecoveryProcessTest, database_crashed_mid_cycle_and_mid_stream_is_served_again_by_itself) {
  testsupport::PrivatePostgres pg;
  // Six machines with a day of summaries to consolidate, and the collector's.
  const util::DateTime hour = util::startOfHour(util::now());
  std::string seed = fixtures::sqlTagsPadrao() + "insert into tsensor (tsensor_id) values ('" +
                     std::string(kSerial) + "');";
  for (const char* serial : {"M1", "M2", "M3", "M4", "M5", "M6"})
    seed += fixtures::sqlMaquina(serial, 180) +
            fixtures::sqlResumos(serial, hour - 26h, hour - 2h, 60min);
  pg.exec(seed);
  const auto lockWaitersThere = [&] {
    return pg.scalar(std::string("select count(*) from pg_stat_activity where ") +
                     kServerWaitingForALock);
  };
  const auto errorLines = [&] {
    const std::string log = serviceLog();
    return countOf(log, "[ERROR]") - countOf(log, "Cannot reconnect to database.");
  };
  writeConfig(pg.params(), broker.host(), broker.port());

  // The cycle at start: both machines allowed at a time wait at their first
  // write when PostgreSQL stops at once.
  db::Connection locker(pg.params());
  locker.open();
  locker.begin();
  locker.exec("lock table consolidadohora in share mode");
  NotifyListener systemd(notifyPath);
  auto service = launch();
  ASSERT_EQ(systemd.receiveState(20), "READY=1") << service->err();
  ASSERT_TRUE(
      testsupport::waitFor([&] { return std::stoi(lockWaitersThere()) >= 2; }, kPatience, 100ms))
      << serviceLog()
      << pg.scalar(
             "select string_agg(concat_ws(' ', application_name, state, wait_event_type, "
             "wait_event, query), E'\\n') from pg_stat_activity");
  pg.stopImmediately();
  ASSERT_TRUE(logShows("Cannot reconnect to database. Tyring again in 10 seconds...", 3))
      << serviceLog();
  // A few lines for the outage, not one per machine and hour.
  EXPECT_LE(errorLines(), 6) << serviceLog();
  EXPECT_EQ(countOf(serviceLog(), "[ERROR] Thread raise db error!"), 1);
  // The scheduler has been stopped: the cut cycle's end line, if any, is in.
  const int cycles = countOf(serviceLog(), "[INFO] [ThConsolidador] Fim da consolidação. ");
  pg.start();
  ASSERT_TRUE(logShows("[INFO] Database alive. Restarting service.")) << serviceLog();
  ASSERT_TRUE(logShows("[INFO] [ThConsolidador] Fim da consolidação. ", cycles + 1))
      << serviceLog();
  EXPECT_EQ(pg.scalar("select count(distinct sensorid) from consolidadohora"), "6");
  // The pass cut short was done again whole: every hour once.
  EXPECT_EQ(pg.scalar("select count(*) from consolidadohora"),
            pg.scalar("select count(distinct (sensorid, data)) from consolidadohora"));

  // Mid-stream: the collector goes on sending while PostgreSQL is away.
  const auto storedThere = [&] {
    return pg.scalar("select count(distinct data) from resumo where sensorid = '" +
                     std::string(kSerial) + "'");
  };
  ASSERT_TRUE(deliver(5)) << serviceLog();
  ASSERT_TRUE(testsupport::waitFor([&] { return storedThere() == "5"; }, kPatience))
      << serviceLog();
  const int errorsBefore = errorLines();
  pg.stopImmediately();
  bool delivered = false;
  std::thread collector([&] { delivered = deliver(10, 5); });
  const bool probing = logShows("Cannot reconnect to database. Tyring again in 10 seconds...",
                                countOf(serviceLog(), "Cannot reconnect to database.") + 3);
  pg.start();
  collector.join();
  ASSERT_TRUE(probing) << serviceLog();
  ASSERT_TRUE(delivered) << serviceLog();
  ASSERT_TRUE(testsupport::waitFor([&] { return storedThere() == "15"; }, kPatience))
      << serviceLog();
  EXPECT_LE(errorLines() - errorsBefore, 6) << serviceLog();
  EXPECT_EQ(countOf(serviceLog(), "[INFO] Database alive. Restarting service."), 2);

  service->signal(SIGTERM);
  EXPECT_EQ(service->exitCode(), 0) << service->err();
}

TEST_F(RecoveryProcessTest,
       sigterm_during_a_consolidation_pass_ends_at_once_and_the_next_start_redoes_it) {
  const util::DateTime hour = util::startOfHour(util::now());
  std::string seed = fixtures::sqlTagsPadrao();
  for (const char* serial : {"M1", "M2", "M3"})
    seed += fixtures::sqlMaquina(serial, 180) +
            fixtures::sqlResumos(serial, hour - 26h, hour - 2h, 60min);
  database->exec(seed);
  configure();
  db::Connection locker = connect(*database);
  locker.begin();
  locker.exec("lock table consolidadohora in share mode");
  NotifyListener systemd(notifyPath);
  auto service = launch();
  ASSERT_EQ(systemd.receiveState(20), "READY=1") << service->err();
  // Both machines allowed at a time wait for the lock at their first write.
  // (The persistence thread's start may wait too: preparing its delete of
  // consolidated hours takes the same table's lock.)
  ASSERT_TRUE(testsupport::waitFor(
      [&] { return lockWaiters("%delete from consolidadohora where data = %") == 2; }, kPatience))
      << serviceLog();

  stopWhileLocked(*service);
  locker.rollback();
  EXPECT_EQ(reader->count("consolidadohora"), 0);

  const int cycles = countOf(serviceLog(), "[INFO] [ThConsolidador] Fim da consolidação. ");
  auto again = launch();
  ASSERT_TRUE(logShows("[INFO] [ThConsolidador] Fim da consolidação. ", cycles + 1))
      << serviceLog();
  EXPECT_EQ(reader->count("(select distinct sensorid from consolidadohora) m"), 3);
  EXPECT_EQ(reader->count("consolidadohora"),
            reader->count("(select distinct sensorid, data from consolidadohora) h"));
  again->signal(SIGTERM);
  EXPECT_EQ(again->exitCode(), 0) << again->err();
}
