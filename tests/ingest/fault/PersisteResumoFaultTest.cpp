// Faults of the database while summaries are stored, injected for real:
// lock time-outs, cancelled statements, constraint violations, and the
// summaries that come again after a crash (a pending file replayed, a batch
// re-sent because its acknowledgement was lost).

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "ingest/PersisteResumoFixture.h"

using namespace std::chrono_literals;
using namespace ingesttest;

namespace {

class PersisteResumoFaultTest : public PersisteResumoFixture {
 protected:
  // Options whose pauses are recorded and kept short, so that the doubling
  // rule shows without waiting for it.
  ingest::TThPersisteResumo::TOptions recordingPauses() {
    auto o = quick();
    o.reportInterval = 50ms;
    o.pause = [this](std::chrono::milliseconds d) {
      {
        std::lock_guard lock(pausesLock);
        pauses.push_back(d.count());
      }
      std::this_thread::sleep_for(5ms);
    };
    return o;
  }
  std::vector<long long> recordedPauses() {
    std::lock_guard lock(pausesLock);
    return pauses;
  }
  // The backends of this database waiting for a lock.
  int waitingForLock() {
    return count(*database,
                 "pg_stat_activity where datname = current_database() and "
                 "wait_event_type = 'Lock'");
  }

  std::mutex pausesLock;
  std::vector<long long> pauses;
};

const char* const kRefused = "; keeping it queued and trying again.";
const char* const kTakesAgain = "[ThreadPersisteResumo] The database takes resumos again after ";

TEST_F(PersisteResumoFaultTest, PassingRefusalsKeepTheSummaryAndDataRefusalsDropIt) {
  struct Case {
    const char* name;
    // Run before the thread connects.
    std::string setup;
    // A lock on resumo that writers wait for, held once the thread has
    // loaded what it needs.
    bool lockResumo;
    // Drives the fault once the summaries are queued, then clears it.
    std::function<void(db::Connection& locker)> during;
    bool kept;
  };
  const Case cases[] = {
      {"lock timeout", "alter database :db set lock_timeout = '50ms'", true,
       [&](db::Connection& locker) {
         // Enough refusals for the pause to reach its ceiling.
         ASSERT_TRUE(testsupport::waitFor([&] { return recordedPauses().size() >= 9; }, 60s))
             << log->dump();
         EXPECT_EQ(count(*database, "resumo"), 0);  // the head blocks the queue
         locker.rollback();
       },
       true},
      {"cancelled insert", "", true,
       [&](db::Connection& locker) {
         for (std::size_t i = 1; i <= 3; ++i) {
           ASSERT_TRUE(testsupport::waitFor([&] { return waitingForLock() == 1; }, 20s))
               << log->dump();
           database->exec(
               "select pg_cancel_backend(pid) from pg_stat_activity where datname = "
               "current_database() and wait_event_type = 'Lock'");
           ASSERT_TRUE(testsupport::waitFor([&] { return recordedPauses().size() >= i; }, 20s))
               << log->dump();
         }
         EXPECT_EQ(count(*database, "resumo"), 0);
         locker.rollback();
       },
       true},
      {"check violation",
       "alter table resumodetalhes add constraint valor_accepted check (valor <> 'BAD')", false,
       [&](db::Connection&) {}, false},
      // What an index row too large for its index raises (a serial of
      // thousands of characters, say), raised here for the value BAD.
      {"program limit exceeded",
       "create function refuse_bad() returns trigger language plpgsql as $$ begin "
       "if new.valor = 'BAD' then raise exception 'index row too large' using errcode = "
       "'program_limit_exceeded'; end if; return new; end $$; "
       "create trigger refuse_bad before insert on resumodetalhes for each row "
       "execute function refuse_bad()",
       false, [&](db::Connection&) {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    thread.reset();
    database = std::make_unique<testsupport::TestDatabase>();
    database->exec("insert into tsensor (tsensor_id) values ('S00123'), ('S00456')");
    log = LogCapture::install();
    pauses.clear();
    if (!c.setup.empty())
      database->exec(std::regex_replace(c.setup, std::regex(":db"), database->name()));
    startThread(recordingPauses());
    // Loaded and prepared (preparing an insert takes a lock writers take).
    ASSERT_TRUE(testsupport::waitFor([&] { return log->contains("Resumos: 0"); }, 20s))
        << log->dump();
    db::Connection locker = connect(*database);
    if (c.lockResumo) {
      locker.begin();
      locker.exec("lock table resumo in share mode");
    }
    queue->add({summary("S00123", "2024-03-13T13:00:00.000Z", "BAD")});
    queue->add({summary("S00456", "2024-03-13T13:00:00.000Z")});
    c.during(locker);
    ASSERT_TRUE(waitQueueEmpty()) << log->dump();
    ASSERT_TRUE(waitRows("resumo where sensorid = 'S00456'", 1)) << log->dump();
    thread.reset();

    EXPECT_EQ(count(*database, "resumo where sensorid = 'S00123'"), c.kept ? 1 : 0);
    EXPECT_EQ(count(*database, "resumodetalhes where sensor_id = 'S00123'"), c.kept ? 2 : 0);
    // One line when storing starts failing, one when it works again.
    EXPECT_EQ(log->count(kRefused), c.kept ? 1 : 0) << log->dump();
    EXPECT_EQ(log->count(kTakesAgain), c.kept ? 1 : 0) << log->dump();
    EXPECT_EQ(log->count("[ThreadPersisteResumo] Unable to persist resumo from S00123: "), 1)
        << log->dump();
    const auto waits = recordedPauses();
    if (c.kept) {
      ASSERT_FALSE(waits.empty());
      EXPECT_TRUE(log->contains(kTakesAgain + std::to_string(waits.size()) + " refused tries."))
          << log->dump();
    }
    // Every pause doubles the one before, from half a second up to 30 s.
    long long expected = 500;
    for (const long long w : waits) {
      EXPECT_EQ(w, expected);
      expected = std::min(expected * 2, 30000LL);
    }
  }
}

// Summaries of several machines queued together share pipelines. In them,
// one the database refuses for its data is dropped, one whose machine's
// lock stays taken past the lock time-out is kept and tried again until the
// lock is let go, and every other one is stored once, in the order queued.
TEST_F(PersisteResumoFaultTest, PipelinedSummariesFailOneByOneAndKeepTheirOrder) {
  database->exec("alter database " + database->name() + " set lock_timeout = '50ms'");
  database->exec("alter table resumodetalhes add constraint valor_accepted check (valor <> 'BAD')");
  db::Connection locker = connect(*database);
  locker.exec("select pg_advisory_lock(hashtextextended('S00789', 0))");
  struct Queued {
    std::string serial, when, valor;
    bool stored;
  };
  const Queued queued[] = {
      {"S00111", "13:00", "ACTIVE", true}, {"S00456", "13:00", "BAD", false},
      {"S00222", "13:00", "ACTIVE", true}, {"S00789", "13:00", "ACTIVE", true},
      {"S00333", "13:00", "ACTIVE", true}, {"S00111", "13:05", "ACTIVE", true},
      {"S00789", "13:05", "ACTIVE", true}, {"S00222", "13:05", "ACTIVE", true},
      {"S00456", "13:05", "ACTIVE", true},
  };
  std::string expected;
  for (const auto& q : queued) {
    queue->add({summary(q.serial, "2024-03-13T" + q.when + ":00.000Z", q.valor)});
    if (q.stored) expected += (expected.empty() ? "" : ",") + q.serial + " " + q.when;
  }
  auto options = recordingPauses();
  options.pipelineDepth = 8;
  startThread(options);
  ASSERT_TRUE(testsupport::waitFor([&] { return recordedPauses().size() >= 2; }, 20s))
      << log->dump();
  EXPECT_EQ(count(*database, "resumo where sensorid = 'S00789'"), 0);
  locker.exec("select pg_advisory_unlock_all()");
  ASSERT_TRUE(waitQueueEmpty()) << log->dump();
  thread.reset();

  // Transaction ids grow in the order the transactions stored their rows.
  EXPECT_EQ(scalar("select string_agg(sensorid || ' ' || to_char(data + interval '3 hours', "
                   "'HH24:MI'), ',' order by xmin::text::bigint) from resumo"),
            expected);
  EXPECT_EQ(count(*database, "resumodetalhes"), 2 * 8);
  EXPECT_EQ(log->count("[ThreadPersisteResumo] Unable to persist resumo from S00456: "), 1)
      << log->dump();
  EXPECT_EQ(log->count("[ThreadPersisteResumo] Unable to persist resumo from S00789: "), 1)
      << log->dump();
  EXPECT_EQ(log->count(kRefused), 1) << log->dump();
  EXPECT_TRUE(
      log->contains(kTakesAgain + std::to_string(recordedPauses().size()) + " refused tries."))
      << log->dump();
}

// Each machine's summaries at 10:00 and 10:05 (local) are stored and its
// periods consolidated; then the first is replayed from a pending file left
// by a crash and both come again in a re-sent batch, to a new thread as
// after a restart. Nothing changes. A really different late summary then
// still removes what follows it.
TEST_F(PersisteResumoFaultTest, ReplayedAndResentSummariesAreStoredOnce) {
  for (const std::string serial : {"S00123", "X00777"}) {  // in tsensor, and not
    SCOPED_TRACE(serial);
    seedPeriods(serial);
    const auto first = summary(serial, "2024-03-13T13:00:00.000Z");
    const auto second = summary(serial, "2024-03-13T13:05:00.000Z");
    const std::string ofSerial = "where sensorid = '" + serial + "'";
    const auto rows = [&] { return count(*database, "resumo " + ofSerial); };
    const auto distinctRows = [&] {
      return count(*database, "(select distinct sensorid, data from resumo " + ofSerial + ") q");
    };
    const auto details = [&] {
      return count(*database, "resumodetalhes where sensor_id = '" + serial + "'");
    };

    queue->add({first, second});
    startThread(quick());
    ASSERT_TRUE(waitQueueEmpty()) << log->dump();
    ASSERT_TRUE(waitRows("resumo " + ofSerial, 2)) << log->dump();
    thread.reset();

    // The crash left the first one's pending file behind.
    const auto folder = dir.path() / ("crashed-" + serial);
    std::filesystem::create_directories(folder);
    {
      ingest::TResumoList before(folder);
      before.add({first});
    }
    queue = std::make_shared<ingest::TResumoList>(folder);
    ASSERT_EQ(queue->count(), 1u);
    queue->add({first, second});  // the batch whose acknowledgement was lost
    const int ignoredBefore = log->count("is already stored. Ignoring.");
    startThread(quick());
    ASSERT_TRUE(waitQueueEmpty()) << log->dump();
    EXPECT_EQ(rows(), 2);
    EXPECT_EQ(distinctRows(), rows());
    EXPECT_EQ(details(), 4);
    EXPECT_EQ(periods(serial), kSeededPeriods);
    EXPECT_EQ(log->count("is already stored. Ignoring."), ignoredBefore + 3) << log->dump();

    // A different summary at 10:02:30 is late for this thread too.
    queue->add({summary(serial, "2024-03-13T13:02:30.000Z", "IDLE")});
    ASSERT_TRUE(testsupport::waitFor(
        [&] {
          return count(*database, "resumo " + ofSerial + " and data = '2024-03-13 10:02:30'") == 1;
        },
        20s))
        << log->dump();
    EXPECT_EQ(rows(), 2);  // 10:05 went
    EXPECT_EQ(distinctRows(), rows());
    EXPECT_EQ(periods(serial), "h1,d1,w1,m1");
    thread.reset();
  }
}

}  // namespace
