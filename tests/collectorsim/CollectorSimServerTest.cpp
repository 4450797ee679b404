// The simulator against the real server: twenty machines send a day of
// summaries; every one acknowledged is stored once, and the next start's
// cycle consolidates every complete hour.

#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>

#include "host/ChildProcess.h"
#include "support/PrivateBroker.h"
#include "support/ServerConfig.h"
#include "support/TestServers.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Runs the built server and simulator as child processes against a test database and a private
// broker, and judges the result by querying the tables. The fixture sets up the database, the
// broker and the configuration before a process starts. The test runs the simulator twice against
// one server, stops that server, then starts a second one and waits for the hourly rows. Programs
// are looked up from the parent of the directory that holds the test executable.
fs::path buildDir() { return fs::canonical("/proc/self/exe").parent_path().parent_path(); }

class CollectorSimServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KOVA_REQUIRE_PG();
    ::setenv("KOVA_COMMON_APPDATA", appdata.path().c_str(), 1);
    database = std::make_unique<testsupport::TestDatabase>();
    broker.start();
    testsupport::writeServerConfig(*database, 0, broker.host(), broker.port());
  }

  // Both server starts go through here, so the second one gets the same data directory and log
  // directory as the first.
  std::unique_ptr<ChildProcess> startServer() {
    return launch(buildDir() / "kovatornixrc", {},
                  {{"KOVA_COMMON_APPDATA", appdata.path().string()},
                   {"KOVA_LOG_DIR", (appdata.path() / "log").string()}});
  }

  std::unique_ptr<ChildProcess> launch(const fs::path& program,
                                       const std::vector<std::string>& args,
                                       const std::map<std::string, std::string>& env) {
    return children.launch(program, args, env);
  }

  // Fits only queries that yield one whole number: std::stoi throws on text that does not begin
  // with a number.
  int scalar(const std::string& sql) { return std::stoi(database->scalar(sql)); }

  testsupport::TempDir appdata;
  std::unique_ptr<testsupport::TestDatabase> database;
  testsupport::PrivateBroker broker;
  // Declared last because its initialiser uses appdata, and members are built in declaration
  // order. They are destroyed in reverse, so the launcher goes before the broker, the database and
  // the directory.
  ChildLauncher children{appdata.path()};
};

TEST_F(CollectorSimServerTest, ADayOfTwentyMachinesIsStoredOnceAndConsolidated) {
  const auto& pg = testsupport::pgServer();
  auto server = startServer();
  // The password is left out of this text and handed over as PGPASSWORD, since the simulator's
  // connection parser refuses a password given here.
  const std::string conninfo = "host=" + (pg.host.empty() ? std::string("127.0.0.1") : pg.host) +
                               " port=" + std::to_string(pg.port) + " dbname=" + database->name() +
                               " user=" + pg.user;
  const std::vector<std::string> simArgs{"--port",
                                         std::to_string(broker.port()),
                                         "--machines",
                                         "20",
                                         "--backfill-days",
                                         "1",
                                         "--interval",
                                         "600",
                                         "--quiet",
                                         "--verify",
                                         "--verify-wait",
                                         "240",
                                         "--db",
                                         conninfo};
  const fs::path simProgram = buildDir() / "tools" / "collector-sim" / "collector-sim";
  auto sim = launch(simProgram, simArgs, {{"PGPASSWORD", pg.password}});
  // An assertion that ends the test, because the row counts below mean nothing if the simulator
  // did not finish.
  ASSERT_EQ(sim->exitCode(420s), 0) << sim->out() << sim->err() << server->err();
  EXPECT_NE(sim->out().find("every acknowledged summary is stored once"), std::string::npos)
      << sim->out();
  // The leading space matters: without it a count such as "10 not" would match too.
  EXPECT_NE(sim->out().find(" 0 not"), std::string::npos) << sim->out();

  // A day every ten minutes: 145 summaries a machine (both ends included).
  EXPECT_EQ(scalar("select count(*) from resumo"), 20 * 145);
  // The plain count alone would miss a duplicate row that makes up for a lost one; equal distinct
  // pairs rule that out.
  EXPECT_EQ(scalar("select count(distinct (sensorid, data)) from resumo"), 20 * 145);
  EXPECT_EQ(scalar("select count(distinct sensorid) from resumo"), 20);
  EXPECT_GT(scalar("select count(*) from c1"), 0) << "counter readings of the S machines";

  // Run again, each machine goes on after its latest stored summary: nothing
  // is sent twice (at most the one summary of an interval that began since).
  auto rerun = launch(simProgram, simArgs, {{"PGPASSWORD", pg.password}});
  ASSERT_EQ(rerun->exitCode(420s), 0) << rerun->out() << rerun->err();
  const int stored = scalar("select count(*) from resumo");
  EXPECT_GE(stored, 20 * 145);
  EXPECT_LE(stored, 20 * 146);
  EXPECT_EQ(scalar("select count(distinct (sensorid, data)) from resumo"), stored);

  // The first server must have ended before the second starts on the same database and
  // configuration.
  server->signal(SIGTERM);
  ASSERT_EQ(server->exitCode(60s), 0) << server->err();

  // The next start's cycle: every hour between a machine's first and last
  // summary has its row.
  const std::string missingHours =
      "select count(*) from (select sensorid, generate_series(date_trunc('hour', min(data)) + "
      "interval '1 hour', date_trunc('hour', max(data)) - interval '1 hour', interval '1 hour') "
      "as h from resumo group by sensorid) want where not exists (select 1 from consolidadohora "
      "c where c.sensorid = want.sensorid and c.data = want.h)";
  auto again = startServer();
  EXPECT_TRUE(testsupport::waitFor([&] { return scalar(missingHours) == 0; }, 300s, 1s))
      << scalar(missingHours) << " hours not consolidated\n"
      << again->err();
  // A day of summaries from 10:20 to 10:20 asks for the hours 11:00 to 09:00, which is 23 rows a
  // machine, so 22 leaves one to spare.
  EXPECT_GE(scalar("select count(*) from consolidadohora"), 20 * 22);
  again->signal(SIGTERM);
  EXPECT_EQ(again->exitCode(60s), 0) << again->err();
}

}  // namespace
