// The server as a process of its own, killed or stopped while summaries
// wait: what was acknowledged is stored after the next start, once.

#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "ingest/IngestProcessFixture.h"

using namespace std::chrono_literals;
using namespace ingesttest;

namespace {

TEST_F(IngestProcessTest, AcknowledgedSummariesSurviveAKillAndAreStoredOnce) {
  startServer();
  db::Connection locker = connect(*database);
  locker.begin();
  locker.exec("lock table resumo in share mode");
  constexpr int kSummaries = 20;
  publishSummaries(kSummaries);
  ASSERT_TRUE(waitAcks(kSummaries)) << serverLog();
  ::kill(server, SIGKILL);
  ASSERT_NE(waitServerEnd(30s), -1);
  // Each one on disk, in its file or still only in the journal: a start
  // finds them all.
  EXPECT_EQ(pendingtest::summariesAfterACrash(pendingFolder(), appdata.path() / "crash").size(),
            static_cast<std::size_t>(kSummaries));
  locker.rollback();

  startServer();
  ASSERT_TRUE(testsupport::waitFor(
      [&] { return reader->count("resumo") == kSummaries && pendingFiles().empty(); }, 60s))
      << serverLog();
  EXPECT_EQ(reader->count("(select distinct data from resumo) d"), kSummaries);
  EXPECT_EQ(reader->count("resumodetalhes"), 2 * kSummaries);
}

TEST_F(IngestProcessTest, OrderlyStopWritesWaitingSummariesAndTheNextStartStoresThemInOrder) {
  startServer();
  // Two stored first, so that the waiting ones have numbers above 0.
  publishSummaries(2);
  ASSERT_TRUE(testsupport::waitFor([&] { return reader->count("resumo") == 2; }, 30s));
  db::Connection locker = connect(*database);
  locker.begin();
  locker.exec("lock table resumo in share mode");
  publishSummaries(3, 2);
  ASSERT_TRUE(waitAcks(5));
  // Their files follow their acknowledgements.
  EXPECT_TRUE(testsupport::waitFor([&] {
    return pendingFiles() == std::set<std::string>{"resumo2.txt", "resumo3.txt", "resumo4.txt"};
  })) << testing::PrintToString(pendingFiles());
  ::kill(server, SIGTERM);
  // The summary in hand waits for the lock; its connection is ended so that
  // the worker can stop (it keeps the summary).
  int status = -1;
  ASSERT_TRUE(testsupport::waitFor(
      [&] {
        dropLockedSessions();
        return ::waitpid(server, &status, WNOHANG) == server;
      },
      60s))
      << serverLog() << output();
  server = -1;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output();
  EXPECT_EQ(pendingFiles(), (std::set<std::string>{"resumo0.txt", "resumo1.txt", "resumo2.txt"}));
  locker.rollback();

  startServer();
  ASSERT_TRUE(testsupport::waitFor(
      [&] { return reader->count("resumo") == 5 && pendingFiles().empty(); }, 60s))
      << serverLog();
  // Row identifiers grow with time: stored in the order they came.
  EXPECT_EQ(reader->text("select string_agg(to_char(data, 'MI'), ',' order by id) from resumo"),
            "00,01,02,03,04");
}

}  // namespace
