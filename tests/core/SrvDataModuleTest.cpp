/*
 * Drives the server core through start, stop, loss of the broker or the database, changed settings
 * and destruction, mostly against real servers. The fixture writes conf.json to a temporary folder
 * and builds a core with short retry intervals and two test workers; the file has to be there
 * before the core is made, because the constructor loads it. Workers run on their own threads and
 * share atomics with the test, while the core's events are handled when the test runs the loop.
 * Most checks therefore wait on a condition in runUntil, then compare status, counters and
 * captured log lines.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "core/LogCapture.h"
#include "core/uSrvDataModule.h"
#include "mqtt/uKovaMQTTTopics.h"
#include "platform/EventLoop.h"
#include "platform/Paths.h"
#include "support/PrivateBroker.h"
#include "support/TcpProxy.h"
#include "support/TestServers.h"

using namespace std::chrono_literals;
using S = core::TCmsStatus;

namespace {

// Short so that several probes fit in a test. The core's log lines about the database still say 10
// seconds, whatever interval is set.
constexpr auto kProbeInterval = 100ms;
constexpr auto kMqttRetry = 150ms;

// What the test workers share with the test.
struct WorkerProbe {
  // Written on the worker threads and read by the test without a lock, hence atomics. created and
  // connected only grow, so after a restart they include the earlier workers; running goes down
  // again as workers end.
  std::atomic<int> created{0};
  std::atomic<int> connected{0};
  std::atomic<int> running{0};
  // Raising it makes every worker created before report one non-critical
  // error; reported counts them.
  std::atomic<int> reportGeneration{0};
  // Counts only the errors asked for through reportGeneration, not those caused by a lost
  // connection.
  std::atomic<int> reported{0};
  // Log a line while ending.
  std::atomic<bool> logWhileEnding{false};
  // Log without pause while running.
  std::atomic<bool> logHeavily{false};
  // Holds what the latest worker was given when it was made; -1 means no worker has been made yet.
  std::atomic<int> qtdeThreadsSeen{-1};
};

// A worker made the way the server's workers are: connect first, then work
// on its own connection, reporting a lost connection as non-critical.
class TestWorker : public core::TTornixBaseThread {
 public:
  // Remembers the generation at its creation. A worker made at 0 reports once the value becomes 1,
  // but its replacement starts at 1 and stays quiet, so one raise cannot cause endless restarts.
  TestWorker(const core::TSrvDataModule::TWorkerContext& context, WorkerProbe& probe)
      : core::TTornixBaseThread(context.loop, context.onDBError),
        database_(context.database),
        probe_(probe),
        generation_(probe.reportGeneration.load()) {
    ++probe_.created;
    probe_.qtdeThreadsSeen = context.qtdeThreads;
  }

 protected:
  // Passes true, unlike the two calls in execute: failing to connect at all is reported as
  // critical.
  void onConnectError() override { notifyMainThreadOnDbError(true); }

  void execute() override {
    // A worker that cannot connect leaves before touching the counters, so connected and running
    // count only those with a database connection.
    if (!connectDb("KovaIOT_DB_CONN", database_)) return;
    ++probe_.connected;
    ++probe_.running;
    // Limits each worker to one report, whichever cause comes first. It keeps looping after that,
    // since ending it is the core's job.
    bool reported = false;
    while (!terminated()) {
      try {
        dbConn->exec("SELECT 1");
      } catch (const db::DbError& e) {
        // Errors that leave the connection alive are ignored, and the query is simply tried again
        // on the next round.
        if (e.connectionLost() && !reported) {
          reported = true;
          LogError("[TestWorker] " + std::string(e.what()));
          notifyMainThreadOnDbError(false);
        }
      }
      if (!reported && probe_.reportGeneration.load() > generation_) {
        reported = true;
        notifyMainThreadOnDbError(false);
        // Raised after the notice is handed over, so a test that sees the count knows the notice
        // is already on its way.
        ++probe_.reported;
      }
      if (probe_.logHeavily) {
        // Termination is tested before each line, so a stop need not wait for the rest of the
        // batch. The continue then skips the sleep.
        for (int n = 0; n < 100 && !terminated(); ++n) LogInfo("[TestWorker] busy");
        continue;
      }
      sleepUnlessTerminated(20ms);
    }
    // Logged before running is lowered, so a running count of 0 means the line has already been
    // handed to the log.
    if (probe_.logWhileEnding) LogInfo("[TestWorker] ending");
    --probe_.running;
  }

 private:
  db::ConnectionParams database_;
  // Refers to the fixture's probe, which must outlive the worker; the connection parameters are
  // held by value.
  WorkerProbe& probe_;
  const int generation_;
};

// Gives an empty string when the file cannot be opened.
std::string readText(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The temporary stream is closed at the end of the statement, so a read that follows sees the
// whole text.
void writeText(const std::filesystem::path& file, const std::string& text) {
  std::ofstream(file, std::ios::binary) << text;
}

// Where a test sends the core for its database. The user is not part of it: writeConfig takes that
// from the test server.
struct DbTarget {
  std::string host;
  int port;
  std::string database;
  std::string password;
};

class SrvDataModuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("KOVA_COMMON_APPDATA", appdata_.path().c_str(), 1);
    // Installed before any core exists, because the constructor already logs whether a
    // configuration was found.
    log = LogCapture::install();
  }
  void TearDown() override { logging::TRegisterLog::myFree(); }

  // Replaces the whole conf.json, and can also be called while a core is running to change the
  // settings under it.
  void writeConfig(const DbTarget& db, const std::string& mqttHost, int mqttPort,
                   bool useSSL = false, const std::string& caFile = {}) {
    config::TDBCfgFormData dbCfg;
    dbCfg.fill(db.host, db.database, testsupport::pgServer().user, db.password, db.port);
    config::TMQTTCfgFormData mqttCfg;
    mqttCfg.fill(mqttHost, "", "", "", mqttPort, 10, true, useSSL);
    mqttCfg.caFile = caFile;
    config::TConsolidacaoCfgFormData consCfg;
    // This 3 is the thread count the workers later see in qtdeThreads.
    consCfg.fill(3);
    config::TCompoundFormData file;
    // The collection holds pointers to the local sections, so the file has to be saved before they
    // go out of scope.
    file.collection = {{"database", &dbCfg}, {"mqtt", &mqttCfg}, {"consolidacao", &consCfg}};
    file.saveToFile(platform::dataFolder(false) / "conf.json");
  }

  DbTarget realDb(const testsupport::TestDatabase& database) const {
    const auto& pg = testsupport::pgServer();
    return {pg.host, pg.port, database.name(), pg.password};
  }

  // Registers the workers before any start, under two keys; each start that reaches the started
  // state therefore makes two. The factory captures the fixture, so the core must not outlive it.
  std::unique_ptr<core::TSrvDataModule> makeCore() {
    core::TSrvDataModule::Options options;
    options.dbReconnectInterval = kProbeInterval;
    options.mqttReconnectInterval = kMqttRetry;
    auto core = std::make_unique<core::TSrvDataModule>(loop, options);
    for (const char* key : {"persisResumo", "consoRes"})
      core->registerWorker(key, [this](const core::TSrvDataModule::TWorkerContext& context) {
        return core::TTornixBaseThread::create<TestWorker>(context, workers);
      });
    return core;
  }

  // A core on the real servers with both workers running, its screen lines
  // posted to the loop.
  std::unique_ptr<core::TSrvDataModule> startWithScreenOnLoop(
      const testsupport::TestDatabase& database) {
    writeConfig(realDb(database), testsupport::mqttServer().host, testsupport::mqttServer().port);
    auto core = makeCore();
    // Replaces the capture made in SetUp. From here on, lines appear only while the loop runs, and
    // those logged by the constructor stay in the old capture.
    log = LogCapture::install(&loop);
    core->start();
    // The result is not checked here, so the callers assert the running count themselves.
    runUntil([&] { return workers.running.load() == 2; });
    return core;
  }

  // Runs the loop on the test's own thread until the condition holds, and gives false when the
  // time runs out.
  bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = 15s) {
    return loop.runUntil(done, timeout);
  }
  // Runs the loop for a while, for checks that something does not happen.
  void runFor(std::chrono::milliseconds period) {
    // The condition is never true, so the full period always passes.
    loop.runUntil([] { return false; }, period);
  }

  // Cores are locals of the tests, so they are destroyed before the loop and the worker probe
  // declared here.
  testsupport::TempDir appdata_;
  platform::EventLoop loop;
  std::shared_ptr<LogCapture> log;
  WorkerProbe workers;
};

}  // namespace

TEST_F(SrvDataModuleTest, workers_connect_where_the_database_section_points) {
  auto core = makeCore();
  struct {
    int port;
    int expectedPort;
  } cases[] = {{5433, 5433}, {0, db::ConnectionParams::kDefaultPort}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.port);
    // No start is needed: the parameters are built straight from the section. Port 0 becomes the
    // default port, and the equals sign in the password must come through unchanged.
    core->dbCfg.fill("dbhost", "kova", "user", "p=w", c.port);
    const db::ConnectionParams p = core->dbConnectionParams();
    EXPECT_EQ(p.host, "dbhost");
    EXPECT_EQ(p.port, c.expectedPort);
    EXPECT_EQ(p.database, "kova");
    EXPECT_EQ(p.user, "user");
    EXPECT_EQ(p.password, "p=w");
  }
}

TEST_F(SrvDataModuleTest, missing_configuration_refuses_a_start_with_notification) {
  auto core = makeCore();
  EXPECT_FALSE(core->confExists());
  EXPECT_TRUE(log->contains("[INFO] You have to configure this server."));
  int notified = 0;
  // Passing a callback is what makes the start refuse when nothing is configured. The refusal goes
  // to the log alone: the callback is not called, and the MQTT client is left without a
  // reconnection.
  core->start([&] { ++notified; });
  EXPECT_TRUE(log->contains("[INFO] You have to configure this server before starting it."));
  EXPECT_FALSE(core->mqttCli.willReconnect());
  EXPECT_EQ(core->status(), S::ssNaoConectado);
  EXPECT_EQ(notified, 0);
}

TEST_F(SrvDataModuleTest, missing_configuration_start_without_notification_uses_the_defaults) {
  auto core = makeCore();
  // Without a callback the same missing file does not stop the start, which goes on with the
  // default broker, port and TLS.
  core->start();
  EXPECT_EQ(core->mqttCli.BrokerHostName(), "localhost");
  EXPECT_EQ(core->mqttCli.BrokerPort(), 8883);
  EXPECT_TRUE(core->mqttCli.UseSSL());
  EXPECT_TRUE(core->mqttCli.willReconnect());
  EXPECT_TRUE(runUntil([&] { return core->status() == S::ssErroMQTT; }));
}

TEST_F(SrvDataModuleTest, start_connects_and_creates_the_registered_workers) {
  KOVA_REQUIRE_PG();
  KOVA_REQUIRE_MQTT();
  testsupport::TestDatabase database;
  const auto& mq = testsupport::mqttServer();
  writeConfig(realDb(database), mq.host, mq.port);
  auto core = makeCore();
  EXPECT_TRUE(core->confExists());
  EXPECT_TRUE(log->contains("[INFO] Ready to start ;)"));

  int notified = 0;
  core->start([&] { ++notified; });
  ASSERT_TRUE(runUntil([&] { return core->status() == S::ssIniciado; })) << log->dump();
  EXPECT_TRUE(log->contains("[INFO] MQTT connected at " + mq.host + ":" + std::to_string(mq.port) +
                            " (SSL 0), id " + core->mqttCli.ClientID()))
      << log->dump();
  // 23 characters is the longest client id that MQTT 3.1 allows.
  EXPECT_EQ(core->mqttCli.ClientID().size(), 23u);
  EXPECT_EQ(core->threadCount(), 2u);
  EXPECT_NE(core->thread("persisResumo"), nullptr);
  EXPECT_NE(core->thread("consoRes"), nullptr);
  EXPECT_EQ(workers.qtdeThreadsSeen.load(), 3);
  // The started status does not wait for the workers' database connections, which are made on
  // their own threads.
  EXPECT_TRUE(runUntil([&] { return workers.connected.load() == 2; }));
  EXPECT_GE(notified, 1);

  core->stop(true);
  // Stopping a connected core ends in ssNaoConectado, reached once the loop has handled the
  // disconnection. A core that is already disconnected ends in ssParado instead.
  EXPECT_TRUE(runUntil([&] { return core->status() == S::ssNaoConectado; }));
  EXPECT_EQ(core->threadCount(), 0u);
  EXPECT_EQ(workers.running.load(), 0);
  EXPECT_TRUE(log->contains("[INFO] MQTT Stopped"));
}

TEST_F(SrvDataModuleTest, a_clear_password_is_protected_at_load_and_still_connects) {
  KOVA_REQUIRE_PG();
  KOVA_REQUIRE_MQTT();
  testsupport::TestDatabase database;
  const auto& mq = testsupport::mqttServer();
  const std::string password = testsupport::pgServer().password;
  // An empty password would be found in any text, so the checks for its absence below would mean
  // nothing.
  ASSERT_FALSE(password.empty());
  writeConfig(realDb(database), mq.host, mq.port);
  // The database password written in the clear, as an operator would.
  const std::filesystem::path confFile = platform::dataFolder(false) / "conf.json";
  // Only the password is changed; the other settings stay as writeConfig saved them.
  auto text = config::TJsonObject::parse(readText(confFile));
  text["database"]["password"] = password;
  writeText(confFile, text.dump());

  makeCore();  // loads conf.json once
  const std::string stored = readText(confFile);
  EXPECT_EQ(stored.find(password), std::string::npos) << stored;
  EXPECT_TRUE(log->contains("1 password was in the clear and is now protected")) << log->dump();
  EXPECT_FALSE(log->contains(password));

  // A server started on the protected file reaches the database with it.
  auto core = makeCore();
  EXPECT_EQ(core->dbConnectionParams().password, password);
  core->start();
  EXPECT_TRUE(runUntil([&] { return workers.connected.load() == 2; })) << log->dump();
  // A password that is already protected is left as it is, so loading the file again does not
  // rewrite it.
  EXPECT_EQ(readText(confFile), stored);
  core->stop(true);
  EXPECT_TRUE(runUntil([&] { return core->status() == S::ssNaoConectado; }));
}

TEST_F(SrvDataModuleTest, tls_connection_is_logged_with_the_ssl_flag_on) {
  KOVA_REQUIRE_PG();
  KOVA_REQUIRE_MQTT();
  testsupport::TestDatabase database;
  const auto& mq = testsupport::mqttServer();
  writeConfig(realDb(database), "localhost", mq.tlsPort, true, mq.caFile);
  auto core = makeCore();
  core->start();
  ASSERT_TRUE(runUntil([&] { return core->status() == S::ssIniciado; })) << log->dump();
  // The flag is printed as a number, with true as -1 and false as 0.
  EXPECT_TRUE(log->contains("MQTT connected at localhost:" + std::to_string(mq.tlsPort) +
                            " (SSL -1), id " + core->mqttCli.ClientID()));
}

TEST_F(SrvDataModuleTest, broker_down_at_start_gives_mqtt_error_with_the_status_text) {
  KOVA_REQUIRE_PG();
  testsupport::TestDatabase database;
  // Nothing listens on a port that was just found free, so the connection fails.
  writeConfig(realDb(database), "127.0.0.1", testsupport::freeTcpPort());
  // The production interval: the line names 10 seconds.
  auto core = std::make_unique<core::TSrvDataModule>(loop);
  core->start();
  ASSERT_TRUE(runUntil([&] { return core->status() == S::ssErroMQTT; }));
  EXPECT_TRUE(log->contains(
      "[ERROR] MQTT disconnected: Servidor não disponível. Trying to reconnect in 10 seconds"))
      << log->dump();
  EXPECT_EQ(core->threadCount(), 0u);
}

TEST_F(SrvDataModuleTest, broker_lost_stops_the_workers_and_its_return_restarts_them) {
  KOVA_REQUIRE_PG();
  testsupport::TestDatabase database;
  testsupport::PrivateBroker broker;
  broker.start();
  writeConfig(realDb(database), broker.host(), broker.port());
  auto core = makeCore();
  core->start();
  ASSERT_TRUE(runUntil([&] { return core->status() == S::ssIniciado; })) << log->dump();

  broker.stop();
  ASSERT_TRUE(runUntil([&] { return core->status() == S::ssErroMQTT; })) << log->dump();
  // The seconds come from the client itself, because the fixture's retry interval is given in
  // milliseconds.
  EXPECT_TRUE(
      log->contains("[ERROR] MQTT disconnected: Conexão interrompida. Trying to reconnect in " +
                    std::to_string(core->mqttCli.AutoReconnectInterval()) + " seconds"))
      << log->dump();
  // The workers are ended even though their database is still reachable.
  EXPECT_EQ(core->threadCount(), 0u);
  EXPECT_EQ(workers.running.load(), 0);
  // Losing the broker must not set off the database probe.
  EXPECT_FALSE(log->contains("Reconnecting to database..."));

  broker.start();
  ASSERT_TRUE(runUntil([&] { return core->status() == S::ssIniciado; })) << log->dump();
  EXPECT_EQ(core->threadCount(), 2u);
  // Two from the first start and two from the restart: workers are made anew, not reused.
  EXPECT_EQ(workers.created.load(), 4);
}

TEST_F(SrvDataModuleTest, two_simultaneous_db_errors_give_one_notice_and_one_probe) {
  KOVA_REQUIRE_PG();
  KOVA_REQUIRE_MQTT();
  testsupport::TestDatabase database;
  const auto& mq = testsupport::mqttServer();
  writeConfig(realDb(database), mq.host, mq.port);
  auto core = makeCore();
  std::vector<S> seen;
  core->start([&] { seen.push_back(core->status()); });
  // Waits for the workers rather than the status, since they answer reportGeneration only after
  // connecting.
  ASSERT_TRUE(runUntil([&] { return workers.connected.load() == 2; })) << log->dump();

  // Both notices are queued before the loop handles the first.
  ++workers.reportGeneration;
  // waitFor is used because runUntil would run the loop and let the first notice be handled before
  // the second was sent.
  ASSERT_TRUE(testsupport::waitFor([&] { return workers.reported.load() == 2; }));
  ASSERT_TRUE(runUntil([&] { return log->contains("Database alive. Restarting service."); }))
      << log->dump();
  // The status alone is not enough, as the new workers may still be connecting when it changes.
  ASSERT_TRUE(runUntil([&] { return core->status() == S::ssIniciado && workers.running == 2; }));
  // The second notice finds the core already dealing with the first, so it adds no line and no
  // second probe.
  EXPECT_EQ(log->count("[ERROR] Thread raise db error!"), 1) << log->dump();
  EXPECT_EQ(log->count("[INFO] Trying to reconnect to database in 10 seconds."), 1);
  EXPECT_EQ(log->count("[INFO] Reconnecting to database..."), 1);
  EXPECT_LT(log->indexOf("Thread raise db error!"), log->indexOf("Reconnecting to database..."));
  // The start after the probe keeps the notification: every step was seen.
  EXPECT_NE(std::find(seen.begin(), seen.end(), S::ssErroDB), seen.end());
  EXPECT_EQ(seen.back(), S::ssIniciado);
}

TEST_F(SrvDataModuleTest, database_lost_probes_every_interval_and_restarts_when_it_is_back) {
  KOVA_REQUIRE_PG();
  KOVA_REQUIRE_MQTT();
  testsupport::TestDatabase database;
  const auto& pg = testsupport::pgServer();
  testsupport::TcpProxy proxy(pg.host, pg.port);
  const auto& mq = testsupport::mqttServer();
  // The database is reached through the proxy, so it can be cut off while the broker stays up.
  writeConfig({"127.0.0.1", proxy.port(), database.name(), pg.password}, mq.host, mq.port);
  auto core = makeCore();
  core->start();
  ASSERT_TRUE(runUntil([&] { return workers.connected.load() == 2; })) << log->dump();

  proxy.cut();
  // The workers notice the cut on their next query, which they send about every 20 ms.
  ASSERT_TRUE(runUntil([&] { return core->status() == S::ssErroDB; })) << log->dump();
  EXPECT_EQ(core->threadCount(), 0u);
  // Three failures show that the probe repeats rather than giving up after the first.
  ASSERT_TRUE(runUntil([&] {
    return log->count("[ERROR] Cannot reconnect to database. Tyring again in 10 seconds...") >= 3;
  })) << log->dump();
  EXPECT_EQ(core->status(), S::ssErroDB);

  proxy.restore();
  ASSERT_TRUE(runUntil([&] { return log->contains("[INFO] Database alive. Restarting service."); }))
      << log->dump();
  ASSERT_TRUE(runUntil([&] { return core->status() == S::ssIniciado; })) << log->dump();
  EXPECT_TRUE(runUntil([&] { return workers.running.load() == 2; }));
  // Both workers lost their connection, yet the error is logged once for the whole outage.
  EXPECT_EQ(log->count("[ERROR] Thread raise db error!"), 1);

  // The probe ended with the restart: no more attempts.
  EXPECT_TRUE(runUntil([&] { return !core->probing(); }));
}

TEST_F(SrvDataModuleTest, stop_while_probing_ends_the_probe_and_no_restart_follows) {
  KOVA_REQUIRE_PG();
  KOVA_REQUIRE_MQTT();
  testsupport::TestDatabase database;
  const auto& pg = testsupport::pgServer();
  testsupport::TcpProxy proxy(pg.host, pg.port);
  const auto& mq = testsupport::mqttServer();
  writeConfig({"127.0.0.1", proxy.port(), database.name(), pg.password}, mq.host, mq.port);
  auto core = makeCore();
  core->start();
  ASSERT_TRUE(runUntil([&] { return workers.connected.load() == 2; })) << log->dump();
  proxy.cut();
  ASSERT_TRUE(runUntil([&] { return log->contains("Cannot reconnect to database."); }));

  core->stop(true);
  // No loop run is needed: the workers were already gone, so the status changes within stop
  // itself.
  EXPECT_EQ(core->status(), S::ssParado);
  // The database is made reachable again, so a probe that survived the stop would succeed and show
  // up in the log.
  proxy.restore();
  // The probe's timer ends: no attempt can follow.
  EXPECT_TRUE(runUntil([&] { return !core->probing(); }));
  EXPECT_EQ(core->status(), S::ssParado);
  EXPECT_FALSE(log->contains("Database alive."));
}

TEST_F(SrvDataModuleTest, workers_that_cannot_connect_make_it_probe_until_conf_json_is_corrected) {
  KOVA_REQUIRE_PG();
  KOVA_REQUIRE_MQTT();
  testsupport::TestDatabase database;
  const auto& pg = testsupport::pgServer();
  const auto& mq = testsupport::mqttServer();
  writeConfig({pg.host, pg.port, database.name(), "wrong-password"}, mq.host, mq.port);
  auto core = makeCore();
  std::vector<std::string> statusTexts;
  // Set before the start so that no status text is missed.
  core->statusReporter = [&](const std::string& text) { statusTexts.push_back(text); };
  core->start();
  ASSERT_TRUE(runUntil([&] { return log->contains("Thread raise db error!"); })) << log->dump();
  ASSERT_TRUE(runUntil([&] {
    return log->count("[ERROR] Cannot reconnect to database. Tyring again in 10 seconds...") >= 2;
  })) << log->dump();
  EXPECT_EQ(log->count("[ERROR] Thread raise db error!"), 1);
  // One line from each of the two workers, though the core raises the alarm once. The failed
  // probes add no such line.
  EXPECT_EQ(log->count("[TTornixBaseThread] defName:KovaIOT_DB_CONN Erro : "), 2);
  EXPECT_LT(log->indexOf("[TTornixBaseThread] defName:"), log->indexOf("Thread raise db error!"));
  EXPECT_FALSE(log->contains("wrong-password")) << log->dump();
  EXPECT_EQ(core->status(), S::ssErroDB);
  EXPECT_EQ(core->threadCount(), 0u);
  ASSERT_FALSE(statusTexts.empty());
  // The status text gives the interval really in use, 100 ms, while the log lines keep saying 10
  // seconds.
  EXPECT_EQ(statusTexts.back(), "Waiting for the database at " + pg.host + ":" +
                                    std::to_string(pg.port) + " (retrying every 100 ms)");

  // The operator corrects the password: the next probe reads it.
  writeConfig(realDb(database), mq.host, mq.port);
  ASSERT_TRUE(runUntil([&] { return log->contains("[INFO] Database alive. Restarting service."); }))
      << log->dump();
  ASSERT_TRUE(runUntil([&] { return core->status() == S::ssIniciado && workers.running == 2; }))
      << log->dump();
  // Logged once, for the one change to the file, and not again by the restart.
  EXPECT_EQ(log->count("The configuration file changed: its settings are used from now on."), 1);
  EXPECT_EQ(statusTexts.back(), "Running");
}

TEST_F(SrvDataModuleTest, forced_stop_while_reconnecting_mqtt_cancels_the_reconnection) {
  KOVA_REQUIRE_PG();
  testsupport::TestDatabase database;
  testsupport::PrivateBroker broker;  // never started
  writeConfig(realDb(database), broker.host(), broker.port());
  auto core = makeCore();
  int connecting = 0;
  core->mqttCli.OnConnecting = [&](mqtt::TKovaMQTTClient&, const std::string&) { ++connecting; };
  core->start();
  // Between two attempts: the client waits for the next one.
  ASSERT_TRUE(runUntil([&] {
    // All three are needed: a pending reconnection places the stop in the gap between attempts,
    // and the second attempt proves that retries were under way.
    return core->status() == S::ssErroMQTT && connecting >= 2 && core->mqttCli.reconnectPending();
  }));

  core->stop(true);
  EXPECT_EQ(core->status(), S::ssParado);
  EXPECT_EQ(log->count("[INFO] Stopped."), 1);
  EXPECT_FALSE(core->mqttCli.reconnectPending());
  const int attempts = connecting;
  // Five retry intervals, 750 ms: a timer left alive would have raised the count several times.
  runFor(kMqttRetry * 5);
  EXPECT_EQ(connecting, attempts);
  EXPECT_EQ(core->status(), S::ssParado);
}

TEST_F(SrvDataModuleTest, saving_configuration_while_running_asks_for_a_restart) {
  KOVA_REQUIRE_PG();
  KOVA_REQUIRE_MQTT();
  testsupport::TestDatabase database;
  const auto& mq = testsupport::mqttServer();
  writeConfig(realDb(database), mq.host, mq.port);
  auto core = makeCore();
  core->start();
  ASSERT_TRUE(runUntil([&] { return core->status() == S::ssIniciado; }));

  // fill changes only the values in memory. Saving writes them to the file, and loadConfig then
  // reads them back into the running core.
  core->consolidacaoCfg.fill(7);
  core->cfg.saveToFile();
  core->loadConfig();
  EXPECT_TRUE(log->contains(
      "[INFO] Done. Reestart the server to make use of new configuration (There's no need to "
      "reestart server to apply log configs)"));
  EXPECT_EQ(core->status(), S::ssIniciado);
  EXPECT_TRUE(core->mqttCli.IsConnected());
  // The value is noted when a worker is made, so 3 also shows that the reload did not replace the
  // running workers.
  EXPECT_EQ(workers.qtdeThreadsSeen.load(), 3);

  // A stop and start use the new values.
  core->stop(true);
  ASSERT_TRUE(runUntil([&] { return core->status() == S::ssNaoConectado; }));
  core->start();
  ASSERT_TRUE(runUntil([&] { return core->status() == S::ssIniciado; }));
  EXPECT_EQ(workers.qtdeThreadsSeen.load(), 7);
}

TEST_F(SrvDataModuleTest, destroying_a_stopped_core_does_not_stop_it_again) {
  KOVA_REQUIRE_PG();
  testsupport::TestDatabase database;
  writeConfig(realDb(database), "127.0.0.1", testsupport::freeTcpPort());
  auto core = makeCore();
  int notified = 0;
  core->start([&] { ++notified; });
  ASSERT_TRUE(runUntil([&] { return core->status() == S::ssErroMQTT; }));
  core->stop(true);
  ASSERT_EQ(core->status(), S::ssParado);
  const int notifiedBefore = notified;
  // The destructor of a stopped core must neither log a second stop nor call the callback given to
  // start.
  core.reset();
  EXPECT_EQ(log->count("[INFO] Stopped."), 1);
  EXPECT_EQ(notified, notifiedBefore);
}

TEST_F(SrvDataModuleTest, destroying_a_running_core_stops_workers_and_disconnects) {
  KOVA_REQUIRE_PG();
  KOVA_REQUIRE_MQTT();
  testsupport::TestDatabase database;
  const auto& mq = testsupport::mqttServer();
  writeConfig(realDb(database), mq.host, mq.port);
  auto core = makeCore();
  core->start();
  ASSERT_TRUE(runUntil([&] { return workers.running.load() == 2; }));
  core.reset();
  // Checked with no loop run in between, so the destructor itself has to wait for the worker
  // threads to end.
  EXPECT_EQ(workers.running.load(), 0);
}

TEST_F(SrvDataModuleTest, destroying_a_core_while_it_probes_the_database_ends_the_probe) {
  KOVA_REQUIRE_PG();
  KOVA_REQUIRE_MQTT();
  testsupport::TestDatabase database;
  const auto& pg = testsupport::pgServer();
  testsupport::TcpProxy proxy(pg.host, pg.port);
  const auto& mq = testsupport::mqttServer();
  writeConfig({"127.0.0.1", proxy.port(), database.name(), pg.password}, mq.host, mq.port);
  auto core = makeCore();
  core->start();
  ASSERT_TRUE(runUntil([&] { return workers.connected.load() == 2; }));
  proxy.cut();
  // A second attempt shows that the timer is repeating before the core is destroyed.
  ASSERT_TRUE(runUntil([&] { return log->count("Reconnecting to database...") >= 2; }));
  core.reset();
  const int probes = log->count("Reconnecting to database...");
  // The loop outlives the core, so a timer left behind would still fire within these four
  // intervals.
  runFor(kProbeInterval * 4);
  EXPECT_EQ(log->count("Reconnecting to database..."), probes);
}

TEST_F(SrvDataModuleTest, stop_never_waits_for_the_loop_while_workers_log_on_screen_as_they_end) {
  KOVA_REQUIRE_PG();
  KOVA_REQUIRE_MQTT();
  testsupport::TestDatabase database;
  auto core = startWithScreenOnLoop(database);
  ASSERT_EQ(workers.running.load(), 2);
  workers.logWhileEnding = true;

  // From a handler of the running loop, as the console's button does.
  bool stopped = false;
  // While this handler runs, the loop can show no lines. A stop that waited for the workers' last
  // lines to appear would therefore never return.
  loop.post([&] {
    core->stop(true);
    stopped = true;
  });
  ASSERT_TRUE(runUntil([&] { return stopped && log->count("[TestWorker] ending") >= 2; }, 20s));
  EXPECT_EQ(log->count("[TestWorker] ending"), 2);
  ASSERT_TRUE(runUntil([&] { return core->status() == S::ssNaoConectado; }));

  // And from outside the loop, as the service's shutdown does.
  core->start();
  ASSERT_TRUE(runUntil([&] { return workers.running.load() == 2; }));
  // Here the loop is not running at all, so the destructor cannot count on it to take the workers'
  // lines. They are shown by the run that follows, after the core is gone.
  core.reset();
  ASSERT_TRUE(runUntil([&] { return log->count("[TestWorker] ending") >= 4; }));
  // Two lines from each of the two stops; none is lost and none is repeated.
  EXPECT_EQ(log->count("[TestWorker] ending"), 4);
}

TEST_F(SrvDataModuleTest, stop_from_the_loop_ends_workers_that_log_without_pause) {
  KOVA_REQUIRE_PG();
  KOVA_REQUIRE_MQTT();
  testsupport::TestDatabase database;
  auto core = startWithScreenOnLoop(database);
  ASSERT_EQ(workers.running.load(), 2);
  workers.logHeavily = true;
  // Makes sure the flood is well under way before the stop is asked for.
  ASSERT_TRUE(runUntil([&] { return log->count("[TestWorker] busy") >= 1000; }));

  // The handler stops the core while nobody else runs the loop.
  bool stopped = false;
  // The queue of lines is not emptied while stop runs here, yet the workers must still see the
  // termination and end.
  loop.post([&] {
    core->stop(true);
    stopped = true;
  });
  ASSERT_TRUE(runUntil([&] { return stopped; }, 60s));
  EXPECT_EQ(workers.running.load(), 0);
  ASSERT_TRUE(runUntil([&] { return core->status() == S::ssNaoConectado; }));
}

TEST_F(SrvDataModuleTest, do_not_start_threads_connects_without_workers) {
  KOVA_REQUIRE_PG();
  KOVA_REQUIRE_MQTT();
  testsupport::TestDatabase database;
  const auto& mq = testsupport::mqttServer();
  writeConfig(realDb(database), mq.host, mq.port);
  auto core = makeCore();
  // Has to be set before the start, which is when it takes effect.
  core->doNotStartThreads = true;
  core->start();
  // Waits for the connection itself, since without workers the status never becomes ssIniciado.
  ASSERT_TRUE(runUntil([&] { return core->mqttCli.IsConnected(); }));
  runFor(200ms);
  // The status stays at ssNaoConectado even though the broker is connected.
  EXPECT_EQ(core->status(), S::ssNaoConectado);
  EXPECT_EQ(core->threadCount(), 0u);
  EXPECT_TRUE(log->contains("MQTT connected at "));
}

TEST_F(SrvDataModuleTest, keep_alive_probe_is_answered_with_computer_name_and_client_id) {
  KOVA_REQUIRE_PG();
  testsupport::TestDatabase database;
  testsupport::PrivateBroker broker;
  broker.start();
  writeConfig(realDb(database), broker.host(), broker.port());
  auto core = makeCore();
  core->start();
  ASSERT_TRUE(runUntil([&] { return core->status() == S::ssIniciado; }));

  mqtt::TKovaMQTTClient observer(loop);
  observer.setBrokerHostName(broker.host());
  observer.setBrokerPort(broker.port());
  std::vector<std::string> replies;
  observer.setAutoHandlePublishs(true);
  // The reply topic is registered before connecting. Its handler runs on the shared loop, so
  // replies needs no lock.
  observer.subscribers().Add(std::string(mqtt::kTopicIsAliveReply),
                             [&](mqtt::TKovaSubscriber&, const std::string&, const mqtt::Bytes& p,
                                 bool&) { replies.emplace_back(p.begin(), p.end()); });
  observer.Connect(true);
  ASSERT_TRUE(runUntil([&] { return observer.IsConnected(); }));
  // Probe until the observer's subscription is in place at the broker.
  for (int i = 0; i < 50 && replies.empty(); ++i) {
    // A probe sent before the subscription is in place brings no reply here, so it is repeated up
    // to 50 times at 200 ms, about 10 seconds in all.
    observer.Publish(std::string(mqtt::kTopicIsAlive), "?");
    runUntil([&] { return !replies.empty(); }, 200ms);
  }
  ASSERT_FALSE(replies.empty());
  // More than one probe may have been answered, so only the first reply is compared.
  EXPECT_EQ(replies[0], mqtt::computerName() + ":" + core->mqttCli.ClientID());
  observer.Disconnect();
}

TEST(CmsStatus, names_are_the_values_names) {
  EXPECT_EQ(core::cmsStatusName(S::ssNaoConectado), "ssNaoConectado");
  EXPECT_EQ(core::cmsStatusName(S::ssIniciado), "ssIniciado");
  EXPECT_EQ(core::cmsStatusName(S::ssParado), "ssParado");
  EXPECT_EQ(core::cmsStatusName(S::ssErroDB), "ssErroDB");
  EXPECT_EQ(core::cmsStatusName(S::ssErroMQTT), "ssErroMQTT");
  // Fixes the size at one byte and the last listed value at 4, so inserting a status before it
  // would fail here.
  EXPECT_EQ(sizeof(core::TCmsStatus), 1u);
  EXPECT_EQ(static_cast<int>(S::ssErroMQTT), 4);
}
