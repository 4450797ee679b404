#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <ostream>
#include <regex>
#include <string>
#include <system_error>
#include <vector>

#include "ingest/DelegatingQueue.h"
#include "ingest/PersisteResumoFixture.h"
#include "support/CaseName.h"
#include "support/TcpProxy.h"

using namespace std::chrono_literals;
using namespace ingesttest;
namespace fs = std::filesystem;

namespace {

class PersisteResumoTest : public PersisteResumoFixture {
 protected:
  // Whether a session of the test database comes to wait for a lock.
  bool waitForALockWait() {
    return testsupport::waitFor(
        [&] {
          return count(*database,
                       "pg_stat_activity where datname = current_database() and "
                       "wait_event_type = 'Lock'") == 1;
        },
        20s);
  }
};

// The queue as a thread uses it, recording in order when it reads the head
// ("read"), removes it ("del") and makes removals durable ("sync").
class RecordingQueue : public DelegatingQueue {
 public:
  using DelegatingQueue::DelegatingQueue;
  std::vector<std::string> calls() const {
    std::lock_guard lock(lock_);
    return calls_;
  }

  using DelegatingQueue::get;
  using DelegatingQueue::peek;
  std::shared_ptr<const ingest::ResumoLines> get(const TStop& stop) override {
    record("read");
    return DelegatingQueue::get(stop);
  }
  std::vector<std::shared_ptr<const ingest::ResumoLines>> peek(std::size_t n,
                                                               const TStop& stop) override {
    record("read");
    return DelegatingQueue::peek(n, stop);
  }
  void del() override {
    record("del");
    DelegatingQueue::del();
  }
  void syncRemovals() override {
    record("sync");
    DelegatingQueue::syncRemovals();
  }

 protected:
  void record(const char* call) {
    std::lock_guard lock(lock_);
    calls_.emplace_back(call);
  }

 private:
  mutable std::mutex lock_;
  std::vector<std::string> calls_;
};

TEST_F(PersisteResumoTest, StoresASummaryRowAndOneDetailRowPerLineInLocalTime) {
  Line estado{"S00123", "2024-03-11T13:45:10.999Z"};
  Line horimetro{"S00123", "2024-03-11T13:45:10.999Z", "Horas", "98", "7", "360000", "0", "6"};
  queue->add({{estado.text(), horimetro.text()}});
  startThread(quick());
  ASSERT_TRUE(waitRows("resumodetalhes", 2)) << log->dump();

  EXPECT_EQ(scalar("select concat_ws(';', data, ano, mes, semana, dia, sensorid, length(id)) "
                   "from resumo"),
            "2024-03-11 10:45:10;2024;3;11;11;S00123;15");
  EXPECT_EQ(scalar("select string_agg(concat_ws(';', dadostag, tagmtconnectid, valor, "
                   "alterouestado, valoranterior, tempoantacumuladoseg, tempoantacumuladostr, "
                   "sensor_id, datahora, length(d.id), d.resumoid = r.id), '|' order by dadostag) "
                   "from resumodetalhes d join resumo r on true"),
            "Estado;99;ACTIVE;1;IDLE;600;00:10:00;S00123;2024-03-11 10:45:10;15;t|"
            "Horas;98;7;0;6;360000;100:00:00;S00123;2024-03-11 10:45:10;15;t");
  EXPECT_TRUE(waitQueueEmpty());
  EXPECT_TRUE(waitFilesRemoved());
}

TEST_F(PersisteResumoTest, StoresTheIsoWeekWithoutAdjustingTheYear) {
  const struct {
    const char* utc;
    const char* row;
  } cases[] = {
      {"2021-01-01T15:00:00.000Z", "2021-01-01 12:00:00;2021;1;53;1"},
      {"2024-12-30T15:00:00.000Z", "2024-12-30 12:00:00;2024;12;1;30"},
      // Just after midnight UTC is still the day before at UTC-3.
      {"2024-03-01T01:30:00.000Z", "2024-02-29 22:30:00;2024;2;9;29"},
  };
  // One machine each: in one machine's order some would be late.
  int machine = 0;
  for (const auto& c : cases) queue->add({summary("W" + std::to_string(++machine), c.utc)});
  startThread(quick());
  ASSERT_TRUE(waitRows("resumo", 3)) << log->dump();
  for (const auto& c : cases)
    EXPECT_EQ(count(*database, "resumo where concat_ws(';', data, ano, mes, semana, dia) = '" +
                                   std::string(c.row) + "'"),
              1)
        << c.utc;
}

TEST_F(PersisteResumoTest, LateSummaryRemovesWhatItInvalidatesThenIsStored) {
  // Wednesday 13 March 2024; its week began on Monday 11 March.
  for (const char* serial : {"S00123", "S00456"}) seedPeriods(serial);
  const auto stored = [&] {
    return scalar("select string_agg(to_char(data, 'HH24:MI:SS'), ',' order by data) from resumo");
  };

  startThread(quick());
  queue->add({summary("S00123", "2024-03-13T13:00:00.000Z")});
  queue->add({summary("S00123", "2024-03-13T13:05:00.000Z")});
  ASSERT_TRUE(waitRows("resumo", 2)) << log->dump();
  EXPECT_EQ(periods("S00123"), "h1,h2,h3,d1,d2,w1,w2,m1,m2");  // in order: nothing deleted

  queue->add({summary("S00123", "2024-03-13T13:02:30.000Z")});
  ASSERT_TRUE(testsupport::waitFor([&] { return stored() == "10:00:00,10:02:30"; }, 20s))
      << stored() << log->dump();
  EXPECT_EQ(periods("S00123"), "h1,d1,w1,m1");
  EXPECT_EQ(periods("S00456"), kSeededPeriods);
  EXPECT_EQ(count(*database, "resumodetalhes"), 4);  // the 10:05 details went with it

  // The same date-time again replaces the stored summary.
  queue->add({summary("S00123", "2024-03-13T13:02:30.000Z", "IDLE")});
  ASSERT_TRUE(testsupport::waitFor(
      [&] { return count(*database, "resumodetalhes where valor = 'IDLE'") == 1; }, 20s));
  EXPECT_EQ(stored(), "10:00:00,10:02:30");
  EXPECT_EQ(count(*database, "resumodetalhes"), 4);
}

TEST_F(PersisteResumoTest, SummariesOfTheHourTheClocksRepeatAreNotLate) {
  // Every 10 real minutes from an hour before the clocks go back to two
  // hours after: the local times of the second pass come again, yet none of
  // these summaries is earlier than the one before it.
  const struct {
    const char* zone;
    std::chrono::sys_seconds change;
  } cases[] = {
      {"Europe/Lisbon", std::chrono::sys_days{std::chrono::year{2024} / 10 / 27} + 1h},
      {"America/Sao_Paulo", std::chrono::sys_days{std::chrono::year{2019} / 2 / 17} + 2h},
      {"Australia/Sydney", std::chrono::sys_days{std::chrono::year{2024} / 4 / 6} + 16h},
  };
  int machine = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.zone);
    testsupport::ScopedTimeZone zoneOfCase(c.zone);
    const std::string serial = "F" + std::to_string(++machine);
    startThread(quick());
    int sent = 0;
    for (auto t = c.change - 1h; t < c.change + 2h; t += 10min, ++sent)
      queue->add({summary(serial, util::toIso8601Utc(t))});
    ASSERT_EQ(sent, 18);
    ASSERT_TRUE(waitQueueEmpty()) << log->dump();
    EXPECT_EQ(count(*database, "resumo where sensorid = '" + serial + "'"), sent);
    EXPECT_EQ(count(*database, "resumodetalhes where sensor_id = '" + serial + "'"), 2 * sent);
    // The second pass's local times are each stored twice.
    EXPECT_EQ(count(*database, "(select data from resumo where sensorid = '" + serial +
                                   "' group by data having count(*) = 2) q"),
              6);
    thread.reset();
  }
}

TEST_F(PersisteResumoTest, LatestStoredSummariesAreKnownFromTheStart) {
  database->exec(
      "insert into tsensor (tsensor_id) values ('S00888');"
      "insert into resumo (id, data, sensorid) values ('r1', '2024-03-13 12:00', 'S00123');"
      // S00888 has no summary yet, but a consolidated hour after its first one.
      "insert into consolidadohora (id, sensorid, data) values ('h1', 'S00888', "
      "'2024-03-13 15:00')");
  queue->add({summary("S00123", "2024-03-13T14:00:00.000Z")});  // 11:00, before 12:00
  queue->add({summary("S00888", "2024-03-13T14:00:00.000Z")});
  startThread(quick());
  ASSERT_TRUE(waitQueueEmpty());
  ASSERT_TRUE(waitRows("resumo where sensorid = 'S00888'", 1)) << log->dump();
  EXPECT_EQ(scalar("select string_agg(data::text, ',') from resumo where sensorid = 'S00123'"),
            "2024-03-13 11:00:00");
  EXPECT_EQ(count(*database, "consolidadohora where sensorid = 'S00888'"), 1);
}

TEST_F(PersisteResumoTest, UnreadableFirstLineIsDroppedAndTheNextOneStoredWithoutPause) {
  queue->add({{"S00123"}, {"S00123|yesterday|a|1|v|0|0|p"}, {}});
  queue->add({summary("S00123", "2024-03-13T13:00:00.000Z")});
  // A pause of an hour would stall this.
  startThread(withoutPause());
  ASSERT_TRUE(waitRows("resumo", 1)) << log->dump();
  EXPECT_TRUE(waitQueueEmpty());
  EXPECT_FALSE(log->contains("Erro de execução")) << log->dump();
  EXPECT_TRUE(waitFilesRemoved());
}

TEST_F(PersisteResumoTest, MalformedLinesDropTheirSummaryWithAnErrorLine) {
  const std::string head = Line{"S00123", "2024-03-13T13:00:00.000Z"}.text();
  queue->add({
      {head, "S00123|2024-03-13T13:00:00.000Z|Estado|99|ACTIVE|600|1"},            // 7 fields
      {head, "S00123|2024-03-13T13:00:00.000Z|Estado|99|ACTIVE|6OO|1|IDLE"},       // not a number
      {head, "S00123|2024-03-13T25:00:00.000Z|Estado|99|ACTIVE|600|1|IDLE"},       // not a date
      {Line{"S00123", "2024-03-13T13:00:00.000Z", "E", "99", "A", "1e3"}.text()},  // first line
      summary("S00123", "2024-03-13T13:10:00.000Z"),
  });
  startThread(quick());
  ASSERT_TRUE(waitRows("resumo", 1)) << log->dump();
  EXPECT_TRUE(waitQueueEmpty());
  EXPECT_EQ(log->count("[ThreadPersisteResumo] Erro de execução: "), 4) << log->dump();
  EXPECT_TRUE(log->contains("7 fields")) << log->dump();
  EXPECT_EQ(scalar("select to_char(data, 'HH24:MI') from resumo"), "10:10");
}

TEST_F(PersisteResumoTest, DatabaseRejectionDropsTheSummaryAndKeepsTheLatestKnown) {
  Line bad{"S00123", "2024-03-13T13:10:00.000Z"};
  bad.alterou = "x";  // alterouestado is an integer column
  Line nul{"S00123", "2024-03-13T13:20:00.000Z"};
  nul.valor = std::string("A\0B", 3);
  queue->add({summary("S00123", "2024-03-13T13:00:00.000Z")});
  queue->add({{bad.text()}, {nul.text()}});
  // Not late: the failed 10:10 and 10:20 did not move the latest known.
  queue->add({summary("S00123", "2024-03-13T13:05:00.000Z")});
  startThread(quick());
  ASSERT_TRUE(waitQueueEmpty());
  ASSERT_TRUE(waitRows("resumo", 2)) << log->dump();
  EXPECT_EQ(log->count("[ThreadPersisteResumo] Unable to persist resumo from S00123: "), 2)
      << log->dump();
  EXPECT_EQ(scalar("select string_agg(to_char(data, 'HH24:MI'), ',' order by data) from resumo"),
            "10:00,10:05");
  EXPECT_EQ(count(*database, "resumodetalhes"), 4);  // nothing of the failed ones
}

TEST_F(PersisteResumoTest, ReplacementCharactersAndLargeSummariesAreStored) {
  Line odd{"S00123", "2024-03-13T13:00:00.000Z"};
  odd.valor =
      "\xEF\xBF\xBD"
      "bad\xEF\xBF\xBD";
  ingest::ResumoLines big;
  for (int i = 0; big.size() < 12000; ++i) {
    Line l{"S00123", "2024-03-13T13:05:00.000Z", "tag" + std::to_string(i), std::to_string(i),
           std::string(60, 'v')};
    big.push_back(l.text());
  }
  queue->add({{odd.text()}, big, summary("S00456", "2024-03-13T13:00:00.000Z")});
  startThread(quick());
  ASSERT_TRUE(waitRows("resumo", 3)) << log->dump();
  EXPECT_EQ(count(*database,
                  "resumodetalhes where valor = '\xEF\xBF\xBD"
                  "bad\xEF\xBF\xBD'"),
            1);
  EXPECT_EQ(count(*database, "resumodetalhes where datahora = '2024-03-13 10:05'"), 12000);
}

TEST_F(PersisteResumoTest, ReportsThroughputAtTheInterval) {
  auto options = quick();
  options.reportInterval = 100ms;
  Line bad{"S00123", "2024-03-13T13:10:00.000Z"};
  bad.alterou = "x";
  startThread(options);
  ASSERT_TRUE(testsupport::waitFor(
      [&] { return log->contains("[ThreadPersisteResumo] Resumos: 0 Executados: 0"); }, 20s));
  // Counted: stored or not once the store was tried; not counted: unreadable.
  queue->add({summary("S00123", "2024-03-13T13:00:00.000Z"),
              {bad.text()},
              {"S00123"},
              summary("S00456", "2024-03-13T13:00:00.000Z")});
  const std::regex report(R"(\[ThreadPersisteResumo\] Resumos: (\d+) Executados: (\d+))");
  const auto executed = [&] {
    int total = 0;
    for (const auto& line : log->lines()) {
      std::smatch m;
      if (std::regex_search(line, m, report)) total += std::stoi(m[2]);
    }
    return total;
  };
  ASSERT_TRUE(testsupport::waitFor([&] { return executed() == 3; }, 20s)) << log->dump();
  ASSERT_TRUE(waitRows("resumo", 2));
  // Each line ends with the interval's pace and, while summaries wait, the
  // time they need at it.
  const std::regex figures(
      R"(Resumos: (\d+) Executados: \d+ Por segundo: \d+\.\d( Esvazia em: (\?|\d+ s))?$)");
  for (const auto& line : log->lines()) {
    std::smatch m;
    if (!std::regex_search(line, m, report)) continue;
    ASSERT_TRUE(std::regex_search(line, m, figures)) << line;
    EXPECT_EQ(m[1] != "0", m[2].matched) << line;
  }
}

// A stop asked while the thread waits for the database (loading, or
// storing a summary) cancels the statement; that is no database error, and
// the summary stays for the next thread.
TEST_F(PersisteResumoTest, AStopWhileWaitingForTheDatabaseIsNoDatabaseError) {
  auto options = quick();
  options.reportInterval = 50ms;
  for (const bool loaded : {false, true}) {
    SCOPED_TRACE(loaded ? "storing" : "loading");
    const int errors = log->count("[ERROR]"), reports = log->count("Resumos: 0");
    const std::size_t noticesBefore = notices.size();
    db::Connection locker = connect(*database);
    locker.begin();
    // Readers pass; writers, and preparing their statements, wait.
    if (!loaded) locker.exec("lock table resumo in share mode");
    startThread(options);
    if (loaded) {
      ASSERT_TRUE(testsupport::waitFor([&] { return log->count("Resumos: 0") > reports; }, 20s));
      locker.exec("lock table resumo in share mode");
      queue->add({summary("S00123", "2024-03-13T13:00:00.000Z")});
    }
    ASSERT_TRUE(waitForALockWait());
    thread->terminate();
    ASSERT_TRUE(testsupport::waitFor([&] { return thread->finished(); }, 20s)) << log->dump();
    loop.poll();
    EXPECT_EQ(log->count("[ERROR]"), errors) << log->dump();
    EXPECT_EQ(notices.size(), noticesBefore) << log->dump();
    EXPECT_EQ(queue->count(), loaded ? 1u : 0u);
    locker.rollback();
  }
}

TEST_F(PersisteResumoTest, SummaryStaysQueuedWhenTheConnectionGoesDuringItsStore) {
  testsupport::TcpProxy proxy(testsupport::pgServer().host, testsupport::pgServer().port);
  auto options = quick();
  options.reportInterval = 50ms;
  startThread(options, proxy.port());
  // Idle (loaded and prepared): the throughput line comes while the queue
  // is empty.
  ASSERT_TRUE(testsupport::waitFor([&] { return log->contains("Resumos: 0"); }, 20s));
  db::Connection locker = connect(*database);
  locker.begin();
  // Readers pass, writers wait.
  locker.exec("lock table resumo in share mode");
  queue->add({summary("S00123", "2024-03-13T13:00:00.000Z")});
  // The insert waits for the lock; then the connection goes.
  ASSERT_TRUE(waitForALockWait());
  proxy.cut();
  ASSERT_TRUE(testsupport::waitFor([&] { return thread->finished(); }, 20s)) << log->dump();
  EXPECT_TRUE(log->contains(
      "[ThreadPersisteResumo] Unable to persist resumo from S00123: database disconnected."))
      << log->dump();
  EXPECT_TRUE(log->contains("[ThreadPersisteResumo] There is no connection to database."));
  ASSERT_TRUE(loop.runUntil([&] { return notices.size() >= 1; }, 10s));
  loop.poll();
  EXPECT_EQ(notices, std::vector<bool>(notices.size(), false));
  EXPECT_EQ(queue->count(), 1u);
  EXPECT_EQ(std::distance(fs::directory_iterator(queue->folder()), fs::directory_iterator()), 1);

  // The server core starts a new thread once the database is back.
  locker.rollback();
  proxy.restore();
  startThread(quick(), proxy.port());
  ASSERT_TRUE(waitQueueEmpty()) << log->dump();
  ASSERT_TRUE(waitRows("resumo", 1));
  EXPECT_EQ(count(*database, "resumodetalhes"), 2);
}

// A thread ended by a lost link may leave removals unsynced, and the next
// one cannot know of which machines: it makes them durable before it reads
// a summary, so that a late summary's deletes never precede them.
TEST_F(PersisteResumoTest, ANewThreadMakesEarlierRemovalsDurableBeforeItReadsASummary) {
  queue->add({summary("S00123", "2024-03-13T13:00:00.000Z")});
  auto recording = std::make_shared<RecordingQueue>(queue);
  auto options = quick();
  options.queue = recording;
  startThread(options);
  ASSERT_TRUE(waitRows("resumo", 1)) << log->dump();
  const auto calls = recording->calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.front(), "sync");
}

// A late summary removes its machine's later rows: every file of the
// machine taken off the queue before it must be gone for good by then, or a
// power loss brings one back that is no longer late and is stored after
// all. Here the second summary, late itself, is taken off without being
// stored, after the removals before it were synced.
struct RemovalCase {
  const char* name;
  std::vector<std::string> second;
};
void PrintTo(const RemovalCase& c, std::ostream* os) { *os << c.name; }

class RemovalsBeforeALateSummary : public PersisteResumoFixture,
                                   public ::testing::WithParamInterface<RemovalCase> {};

TEST_P(RemovalsBeforeALateSummary, AreSyncedWhateverBecameOfTheSummariesRemoved) {
  queue->add({summary("S00123", "2024-03-13T13:05:00.000Z")});
  queue->add({GetParam().second});
  queue->add({summary("S00123", "2024-03-13T13:02:00.000Z")});
  auto recording = std::make_shared<RecordingQueue>(queue);
  auto options = quick();
  options.queue = recording;
  startThread(options);
  ASSERT_TRUE(waitQueueEmpty()) << log->dump();
  ASSERT_TRUE(waitRows("resumo where to_char(data, 'HH24:MI') = '10:02'", 1)) << log->dump();
  thread.reset();

  std::string order;
  for (const auto& call : recording->calls())
    if (call != "read") order += call + " ";
  // The third summary is stored between the second "del" and the third.
  const std::regex syncedBeforeTheThird("^(sync )*del (sync )*del (sync )+del ");
  EXPECT_TRUE(std::regex_search(order, syncedBeforeTheThird)) << order << log->dump();
}

std::vector<std::string> refusedByTheDatabase() {
  Line line{"S00123", "2024-03-13T13:04:00.000Z"};
  line.alterou = "x";  // alterouestado is an integer column
  return {line.text()};
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RemovalsBeforeALateSummary,
    ::testing::Values(RemovalCase{"FoundStored", summary("S00123", "2024-03-13T13:05:00.000Z")},
                      RemovalCase{"RefusedForItsContent", refusedByTheDatabase()}),
    testsupport::caseName);

// The removals cannot be made durable before a late summary (the disk
// fails the folder's sync): the late summary waits in the queue, tried
// again after the refusal pause, and is stored only after a sync that
// succeeded.
TEST_F(PersisteResumoTest, ALateSummaryWaitsForTheRemovalsToBeDurable) {
  // The two syncs after the first summary's removal fail.
  class FailingSyncs : public RecordingQueue {
   public:
    using RecordingQueue::RecordingQueue;
    void del() override {
      if (!armed_.exchange(true)) failuresLeft = 2;
      RecordingQueue::del();
    }
    void syncRemovals() override {
      if (failuresLeft > 0) {
        --failuresLeft;
        record("sync-failed");
        throw std::system_error(EIO, std::generic_category(), "syncing the folder");
      }
      RecordingQueue::syncRemovals();
    }

   private:
    std::atomic<bool> armed_{false};
    std::atomic<int> failuresLeft{0};
  };
  auto failing = std::make_shared<FailingSyncs>(queue);
  std::vector<std::chrono::milliseconds> pauses;
  auto options = quick();
  options.queue = failing;
  options.pause = [&](std::chrono::milliseconds pause) { pauses.push_back(pause); };
  queue->add({summary("S00123", "2024-03-13T13:05:00.000Z")});
  queue->add({summary("S00123", "2024-03-13T13:02:00.000Z")});
  startThread(options);
  ASSERT_TRUE(waitRows("resumo where to_char(data, 'HH24:MI') = '10:02'", 1)) << log->dump();
  ASSERT_TRUE(waitQueueEmpty());
  thread.reset();

  std::string order;
  for (const auto& call : failing->calls())
    if (call != "read") order += call + " ";
  EXPECT_TRUE(std::regex_search(order, std::regex("del (sync )*sync-failed sync-failed sync del ")))
      << order;
  EXPECT_EQ(pauses,
            (std::vector<std::chrono::milliseconds>{options.retryPause, options.retryPause * 2}));
  EXPECT_EQ(log->count("[ThreadPersisteResumo] Erro de execução: syncing the folder"), 2)
      << log->dump();
}

// The queue's materialiser cannot make a group durable (a folder stands
// where its file goes) and waits to try again: the thread waits for that
// group, and a stop (the core's, after a lost broker or database) must not
// wait for the disk with it. The summary stays for the next thread.
TEST_F(PersisteResumoTest, AThreadWaitingForAGroupTheDiskHoldsUpEndsWhenTerminated) {
  std::promise<void> retry;
  const auto retried = retry.get_future().share();
  auto stalled = std::make_shared<ingest::TResumoList>(
      dir.path() / "stalled", [&](std::chrono::milliseconds) { retried.wait(); });
  const fs::path obstacle = stalled->folder() / "resumo0.txt.tmp";
  std::promise<void> reported;
  stalled->addAsync({summary("S00123", "2024-03-13T13:00:00.000Z")}, [&](std::exception_ptr e) {
    EXPECT_FALSE(e);
    fs::remove(stalled->folder() / "resumo0.txt");
    fs::create_directory(obstacle);
    reported.set_value();
  });
  reported.get_future().wait();
  auto recording = std::make_shared<RecordingQueue>(stalled);
  auto options = withoutPause();
  options.queue = recording;
  startThread(options);
  ASSERT_TRUE(testsupport::waitFor([&] {
    const auto calls = recording->calls();
    return std::find(calls.begin(), calls.end(), "read") != calls.end();
  })) << log->dump();

  thread->terminate();
  EXPECT_TRUE(testsupport::waitFor([&] { return thread->finished(); }));
  fs::remove(obstacle);
  retry.set_value();
  thread.reset();
  EXPECT_EQ(stalled->count(), 1u);
  EXPECT_EQ(count(*database, "resumo"), 0);
}

// A pending file that cannot be read for a while (a folder in its place
// here) holds the queue: read again after the refusal pause, it is stored
// in its place, before the summary its machine sent after it.
TEST_F(PersisteResumoTest, AnUnreadableHeadIsReadAgainAfterAPauseAndStoredInItsPlace) {
  queue->add({summary("S00123", "2024-03-13T13:00:00.000Z")});
  queue->add({summary("S00123", "2024-03-13T13:05:00.000Z")});
  const fs::path file = queue->folder() / "resumo0.txt", away = queue->folder() / "resumo0.away";
  fs::rename(file, away);
  fs::create_directory(file);
  std::vector<std::chrono::milliseconds> pauses;
  auto options = quick();
  options.pause = [&](std::chrono::milliseconds pause) {
    pauses.push_back(pause);
    if (pauses.size() == 2) {
      fs::remove(file);
      fs::rename(away, file);
    }
  };
  startThread(options);
  ASSERT_TRUE(waitRows("resumo", 2)) << log->dump();
  ASSERT_TRUE(waitQueueEmpty());
  thread.reset();
  EXPECT_EQ(scalar("select string_agg(to_char(data, 'HH24:MI'), ',' order by id) from resumo"),
            "10:00,10:05");
  EXPECT_EQ(pauses,
            (std::vector<std::chrono::milliseconds>{options.retryPause, options.retryPause * 2}));
  EXPECT_EQ(log->count("[ThreadPersisteResumo] Unable to read a pending resumo: "), 1)
      << log->dump();
  EXPECT_EQ(log->count("[ThreadPersisteResumo] The pending resumo was read after 2 failed tries."),
            1)
      << log->dump();
}

TEST_F(PersisteResumoTest, PingFailureEndsTheThreadBeforeTakingTheSummary) {
  testsupport::TcpProxy proxy(testsupport::pgServer().host, testsupport::pgServer().port);
  auto options = quick();
  options.reportInterval = 50ms;
  startThread(options, proxy.port());
  // Idle: the throughput line comes while the queue is empty.
  ASSERT_TRUE(testsupport::waitFor([&] { return log->contains("Resumos: 0"); }, 20s));
  proxy.cut();
  queue->add({summary("S00123", "2024-03-13T13:00:00.000Z")});
  ASSERT_TRUE(testsupport::waitFor([&] { return thread->finished(); }, 20s)) << log->dump();
  EXPECT_EQ(log->count("[ThreadPersisteResumo] There is no connection to database."), 1);
  ASSERT_TRUE(loop.runUntil([&] { return !notices.empty(); }, 10s));
  EXPECT_EQ(notices, std::vector<bool>{false});
  EXPECT_EQ(queue->count(), 1u);
}

TEST_F(PersisteResumoTest, ConnectionThatCannotOpenEndsTheThreadWithACriticalNotice) {
  queue->add({summary("S00123", "2024-03-13T13:00:00.000Z")});
  startThread(quick(), testsupport::freeTcpPort());
  ASSERT_TRUE(testsupport::waitFor([&] { return thread->finished(); }, 20s));
  EXPECT_TRUE(log->contains("[TTornixBaseThread] defName:KovaIOT_DB_CONN Erro : ")) << log->dump();
  ASSERT_TRUE(loop.runUntil([&] { return !notices.empty(); }, 10s));
  EXPECT_EQ(notices, std::vector<bool>{true});
  EXPECT_EQ(queue->count(), 1u);
}

TEST_F(PersisteResumoTest, LoadingFailureEndsTheThreadWithANonCriticalNotice) {
  database->exec("drop table resumo cascade");
  startThread(quick());
  ASSERT_TRUE(testsupport::waitFor([&] { return thread->finished(); }, 20s));
  EXPECT_TRUE(log->contains("[ThreadPersisteResumo] Erro: ")) << log->dump();
  ASSERT_TRUE(loop.runUntil([&] { return !notices.empty(); }, 10s));
  EXPECT_EQ(notices, std::vector<bool>{false});
}

TEST_F(PersisteResumoTest, TerminationEndsAnIdleThreadPromptly) {
  startThread(withoutPause());
  ASSERT_TRUE(testsupport::waitFor([&] { return thread->started(); }));
  thread->terminate();
  // The hour-long wait for summaries is cut short.
  EXPECT_TRUE(thread->waitFor(20s));
}

}  // namespace
