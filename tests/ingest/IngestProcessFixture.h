#pragma once
// The server as a process of its own, for tests that kill or stop it while
// summaries wait.
//
// The process is the test program started again with the environment
// variable KOVA_INGEST_SERVE set: it then runs only
// IngestServerProcess.DISABLED_ServeUntilStopped, which serves until
// SIGTERM (disabled, so that it never runs in an ordinary test run). Every
// test program that includes this header holds that test.

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <asio/signal_set.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "ingest/IngestTestSupport.h"
#include "ingest/MqttProbe.h"
#include "ingest/PendingFilesSupport.h"
#include "ingest/uIngestSrvDataModule.h"
#include "log/uRegisterLog.h"
#include "platform/EventLoop.h"
#include "support/PrivateBroker.h"
#include "support/ScopedTimeZone.h"
#include "support/TestServers.h"

namespace ingesttest {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kServeVariable = "KOVA_INGEST_SERVE";

TEST(IngestServerProcess, DISABLED_ServeUntilStopped) {
  if (!std::getenv(kServeVariable)) GTEST_SKIP() << "only in a server process of the tests";
  logging::TRegisterLog::SetProperties(nullptr, platform::dataFolder(false) / "Log", "server", 10);
  platform::EventLoop loop;
  bool stopRequested = false;
  asio::signal_set signals(loop.context(), SIGTERM, SIGINT);
  signals.async_wait([&](const asio::error_code& ec, int) { stopRequested = !ec; });
  {
    core::TSrvDataModule::Options options;
    options.dbReconnectInterval = 100ms;
    options.mqttReconnectInterval = 150ms;
    ingest::TIngestSrvDataModule::TIngestOptions ingest;
    ingest.persistence.pollInterval = 50ms;
    ingest.persistence.reportInterval = 100ms;
    ingest::TIngestSrvDataModule core(loop, options, ingest);
    core.start();
    while (!stopRequested) loop.runUntil([&] { return stopRequested; }, 1h);
  }
  // The end of the process: the queue writes out what still waits.
  ingest::TResumoList::releaseInstance();
  logging::TRegisterLog::myFree();
}

class IngestProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KOVA_REQUIRE_PG();
    KOVA_REQUIRE_MQTT();
    ::setenv("KOVA_COMMON_APPDATA", appdata.path().c_str(), 1);
    database = std::make_unique<testsupport::TestDatabase>();
    database->exec("insert into tsensor (tsensor_id) values ('S00123')");
    reader = std::make_unique<DbReader>(*database);
    broker.start();
    writeConfig(*database, 0, broker.host(), broker.port());
    probe = std::make_unique<MqttProbe>(broker.host(), broker.port());
    probe->subscribe("/IoT/+/RESUMOACK");
  }
  void TearDown() override {
    if (server > 0) {
      ::kill(server, SIGKILL);
      ::waitpid(server, nullptr, 0);
    }
  }

  // Starts a server process and waits until it stores summaries (its
  // persistence thread is idle and has prepared its statements).
  void startServer() {
    launchServer();
    waitServerReady();
  }
  void waitServerReady() {
    ASSERT_TRUE(testsupport::waitFor(
        [&] { return serverLog().find("Resumos: 0") != std::string::npos; }, 60s))
        << serverLog() << output();
  }
  // Starts a server process without waiting for it.
  void launchServer() {
    const std::string logs = (platform::dataFolder(false) / "Log").string();
    std::error_code ec;
    fs::remove_all(logs, ec);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    env.push_back(std::string(kServeVariable) + "=1");
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string self = fs::read_symlink("/proc/self/exe").string();
    std::string all = "--gtest_also_run_disabled_tests";
    std::string filter = "--gtest_filter=IngestServerProcess.DISABLED_ServeUntilStopped";
    char* argv[] = {self.data(), all.data(), filter.data(), nullptr};
    const std::string out = (appdata.path() / "server.out").string();
    server = ::fork();
    ASSERT_GE(server, 0);
    if (server == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlive the test
      const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      if (fd >= 0) {
        ::dup2(fd, 1);
        ::dup2(fd, 2);
      }
      ::execve(argv[0], argv, envp.data());
      ::_exit(127);
    }
  }

  std::string serverLog() const {
    std::string all;
    const fs::path logs = appdata.path() / "Kova" / "tornixsrv" / "Log";
    std::error_code ec;
    for (const auto& item : fs::directory_iterator(logs, ec)) {
      std::ifstream in(item.path(), std::ios::binary);
      std::ostringstream text;
      text << in.rdbuf();
      all += text.str();
    }
    return all;
  }
  std::string output() const {
    std::ifstream in(appdata.path() / "server.out", std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // Exit status of the server once it ended, -1 on a time-out.
  int waitServerEnd(std::chrono::seconds timeout) {
    int status = 0;
    const bool ended = testsupport::waitFor(
        [&] { return ::waitpid(server, &status, WNOHANG) == server; }, timeout);
    if (!ended) return -1;
    server = -1;
    return status;
  }

  fs::path pendingFolder() const {
    return appdata.path() / "Kova" / "tornixsrv" / "rc" / "resumos";
  }
  std::set<std::string> pendingFiles() const {
    std::set<std::string> names;
    std::error_code ec;
    for (const auto& item : fs::directory_iterator(pendingFolder(), ec))
      names.insert(item.path().filename().string());
    return names;
  }

  // serial's summaries at minutes first .. first + n - 1 (13:mm UTC).
  void publishSummaries(int n, int first = 0, const std::string& serial = "S00123") {
    for (int i = first; i < first + n; ++i) {
      char when[40];
      std::snprintf(when, sizeof when, "2024-03-13T13:%02d:00.000Z", i);
      std::string payload;
      for (const auto& line : summary(serial, when)) payload += line + "\r\n";
      probe->publish("/IoT/" + serial + "/RESUMO", payload);
    }
  }
  bool waitAcks(std::size_t n, const std::string& serial = "S00123") {
    return testsupport::waitFor([&] { return probe->count("/IoT/" + serial + "/RESUMOACK") >= n; },
                                30s);
  }
  // Ends the waits of the server's connections on the locked table.
  void dropLockedSessions() {
    database->exec("select pg_terminate_backend(pid) from pg_stat_activity where datname = '" +
                   database->name() + "' and wait_event_type = 'Lock'");
  }

  testsupport::ScopedTimeZone zone{kUtcMinus3};
  testsupport::TempDir appdata;
  std::unique_ptr<testsupport::TestDatabase> database;
  std::unique_ptr<DbReader> reader;
  testsupport::PrivateBroker broker;
  std::unique_ptr<MqttProbe> probe;
  pid_t server = -1;
};

}  // namespace ingesttest
