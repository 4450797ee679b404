#pragma once
// A persistence thread over a queue of its own and a fresh test database
// (machines S00123 and S00456 in tsensor), with the waits and row queries
// its tests share.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/LogCapture.h"
#include "ingest/IngestTestSupport.h"
#include "ingest/uResumoList.h"
#include "ingest/uThPersisteResumo.h"
#include "platform/EventLoop.h"
#include "support/ScopedTimeZone.h"
#include "support/TestServers.h"

namespace ingesttest {

using namespace std::chrono_literals;

class PersisteResumoFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    KOVA_REQUIRE_PG();
    log = LogCapture::install();
    database = std::make_unique<testsupport::TestDatabase>();
    database->exec("insert into tsensor (tsensor_id) values ('S00123'), ('S00456')");
  }
  void TearDown() override {
    thread.reset();
    logging::TRegisterLog::myFree();
  }

  void startThread(ingest::TThPersisteResumo::TOptions options = {}, int port = 0) {
    if (!options.queue) options.queue = queue;
    thread = core::TTornixBaseThread::create<ingest::TThPersisteResumo>(
        loop, [this](bool critical) { notices.push_back(critical); },
        settingsFor(database->name(), port), options);
  }
  // Options with short waits; a pause, when one must not happen, stalls.
  static ingest::TThPersisteResumo::TOptions quick() {
    ingest::TThPersisteResumo::TOptions o;
    o.pollInterval = 50ms;
    return o;
  }
  static ingest::TThPersisteResumo::TOptions withoutPause() {
    ingest::TThPersisteResumo::TOptions o;
    o.pollInterval = 1h;
    return o;
  }

  bool waitRows(const std::string& fromWhere, int expected) {
    return testsupport::waitFor([&] { return count(*database, fromWhere) == expected; }, 20s);
  }
  bool waitQueueEmpty() {
    return testsupport::waitFor([&] { return queue->count() == 0; }, 20s);
  }
  // Stored summaries' files are removed by a worker of their own, shortly after.
  bool waitFilesRemoved() {
    return testsupport::waitFor([&] { return std::filesystem::is_empty(queue->folder()); }, 20s);
  }
  std::string scalar(const std::string& sql) { return database->scalar(sql); }

  // Hour, day, week and month rows of serial around Wednesday 13 March 2024
  // (its week began on Monday 11 March), ids h1.., d1.., w1.., m1.. + serial.
  static constexpr const char* kSeededPeriods = "h1,h2,h3,d1,d2,w1,w2,m1,m2";
  void seedPeriods(const std::string& s) {
    database->exec(
        "insert into consolidadohora (id, sensorid, data) values "
        "('h1" +
        s + "', '" + s + "', '2024-03-13 09:00'), ('h2" + s + "', '" + s +
        "', '2024-03-13 10:00'), ('h3" + s + "', '" + s +
        "', '2024-03-13 11:00');"
        "insert into consolidadodia (id, sensorid, data) values "
        "('d1" +
        s + "', '" + s + "', '2024-03-12'), ('d2" + s + "', '" + s +
        "', '2024-03-13');"
        "insert into consolidadosemana (id, sensorid, data) values "
        "('w1" +
        s + "', '" + s + "', '2024-03-04'), ('w2" + s + "', '" + s +
        "', '2024-03-11');"
        "insert into consolidadomes (id, sensorid, data) values "
        "('m1" +
        s + "', '" + s + "', '2024-02-01'), ('m2" + s + "', '" + s + "', '2024-03-01');");
  }
  // The ids' first two characters of serial's period rows, hours first.
  std::string periods(const std::string& serial) {
    return scalar(
        "select string_agg(left(id, 2), ',' order by n, id) from ("
        "select id, 1 n from consolidadohora where sensorid = '" +
        serial +
        "' union all "
        "select id, 2 from consolidadodia where sensorid = '" +
        serial +
        "' union all "
        "select id, 3 from consolidadosemana where sensorid = '" +
        serial +
        "' union all "
        "select id, 4 from consolidadomes where sensorid = '" +
        serial + "') q");
  }

  // Declared first: the zone is set before any thread starts and restored
  // after every thread has ended.
  testsupport::ScopedTimeZone zone{kUtcMinus3};
  testsupport::TempDir dir;
  std::shared_ptr<ingest::TResumoList> queue =
      std::make_shared<ingest::TResumoList>(dir.path() / "resumos");
  platform::EventLoop loop;
  std::vector<bool> notices;
  std::shared_ptr<LogCapture> log;
  std::unique_ptr<testsupport::TestDatabase> database;
  std::unique_ptr<ingest::TThPersisteResumo> thread;
};

}  // namespace ingesttest
