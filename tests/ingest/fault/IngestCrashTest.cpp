// The server killed at the worst moments while collectors stream summaries
// of several machines (half of them not in tsensor): every acknowledged
// summary is stored exactly once after the restart, the ones the collectors
// send again included.

#include <signal.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ingest/IngestProcessFixture.h"

using namespace std::chrono_literals;
using namespace ingesttest;

namespace {

class IngestCrashTest : public IngestProcessTest {
 protected:
  // S00123 is in tsensor (set up by the fixture); S00124 too; the X ones not.
  const std::vector<std::string> machines{"S00123", "S00124", "X00201", "X00202"};

  // Each collector sends its summaries at minutes first .. first + n - 1,
  // in order, and waits for their acknowledgements (acks in all so far).
  void stream(int first, int n, std::size_t acks) {
    for (const auto& m : machines) publishSummaries(n, first, m);
    for (const auto& m : machines) ASSERT_TRUE(waitAcks(acks, m)) << m << serverLog();
  }
  int waitingForLock() {
    return reader->count(
        "pg_stat_activity where datname = current_database() and wait_event_type = 'Lock'");
  }
  void killServer() {
    ::kill(server, SIGKILL);
    ASSERT_NE(waitServerEnd(30s), -1);
  }
};

TEST_F(IngestCrashTest, AcknowledgedSummariesAreStoredOnceAcrossKillsAndResends) {
  database->exec("insert into tsensor (tsensor_id) values ('S00124')");
  const int perMachine = 8;
  // Every summary there, at least once.
  const auto storedAll = [&] {
    return reader->count("(select distinct sensorid, data from resumo) d") ==
           perMachine * static_cast<int>(machines.size());
  };
  startServer();

  // Minutes 0-3 stored; the server is killed right after the last
  // acknowledgements, which the collectors do not see.
  stream(0, 4, 4);
  ASSERT_TRUE(testsupport::waitFor([&] { return reader->count("resumo") == 16; }, 60s))
      << serverLog();
  killServer();
  startServer();
  stream(3, 1, 5);  // minute 3 again

  // Minutes 4-7 acknowledged while their inserts wait for a lock; killed
  // there. The collectors miss those acknowledgements and send them again.
  db::Connection locker = connect(*database);
  locker.begin();
  locker.exec("lock table resumo in share mode");
  stream(4, 4, 9);
  ASSERT_TRUE(testsupport::waitFor([&] { return waitingForLock() == 1; }, 30s));
  killServer();
  // The killed server's transaction still waits; so does the next server
  // until the lock goes.
  launchServer();
  ASSERT_TRUE(testsupport::waitFor([&] { return waitingForLock() == 2; }, 30s)) << output();
  locker.rollback();
  waitServerReady();
  stream(4, 4, 13);

  ASSERT_TRUE(testsupport::waitFor([&] { return storedAll() && pendingFiles().empty(); }, 60s))
      << serverLog();
  for (const auto& m : machines) {
    SCOPED_TRACE(m);
    const std::string of = "where sensorid = '" + m + "'";
    EXPECT_EQ(reader->count("resumo " + of), perMachine);
    EXPECT_EQ(reader->count("(select distinct data from resumo " + of + ") d"), perMachine);
    EXPECT_EQ(reader->count("resumodetalhes where sensor_id = '" + m + "'"), 2 * perMachine);
  }
}

}  // namespace
