/*
 * Checks that a database worker reports connection trouble through the event loop and that its
 * work starts only once the object is complete. ProbeWorker connects and queries on its own
 * thread; what it reports is queued and reaches Notices only when the test runs the loop with
 * poll() or runUntil(). A finished worker therefore says nothing yet about its notices. The loop
 * and the Notices are declared before the workers that refer to them, so they are destroyed after
 * them.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "core/LogCapture.h"
#include "core/uTornixBaseThread.h"
#include "platform/EventLoop.h"
#include "support/TestServers.h"

using namespace std::chrono_literals;

namespace {

// The connection, as a worker gets it.
using Settings = db::ConnectionParams;

Settings settingsFor(const std::string& database, const std::string& password) {
  return testsupport::databaseParams(database, password);
}

// A worker as the server's workers are written: connect, then work until
// terminated, reporting a lost connection as a non-critical notice.
class ProbeWorker : public core::TTornixBaseThread {
 public:
  ProbeWorker(platform::EventLoop& loop, core::TDbErrorEvent onError, Settings settings)
      : core::TTornixBaseThread(loop, std::move(onError)), settings_(std::move(settings)) {}

  // Written on the worker's thread and read by the test while it runs, hence atomic.
  std::atomic<bool> connected{false};
  std::atomic<int> queries{0};
  std::atomic<bool> reportedLoss{false};

 protected:
  // The value true marks the notice as critical: without a connection the worker has nothing to go
  // on with.
  void onConnectError() override { notifyMainThreadOnDbError(true); }

  void execute() override {
    // Returns without a notice of its own, because onConnectError() has queued it; a second one
    // here would break the test that expects exactly one.
    if (!connectDb("KovaIOT_DB_CONN", settings_)) return;
    connected = true;
    while (!terminated()) {
      try {
        dbConn->exec("SELECT 1");
        ++queries;
      } catch (const db::DbError& e) {
        // exchange() returns the old value, so only the first loss is reported although later
        // queries keep failing. The flag is touched only for a lost connection; other database
        // errors are dropped and the loop goes on.
        if (e.connectionLost() && !reportedLoss.exchange(true)) notifyMainThreadOnDbError(false);
      }
      // Reached after a failed query as well, so a dead connection is tried about every 20 ms and
      // not in a tight loop.
      sleepUnlessTerminated(20ms);
    }
  }

 private:
  Settings settings_;
};

struct Notices {
  std::vector<bool> critical;
  std::vector<std::thread::id> threads;
  // The handler captures this, so the Notices must outlive whoever can still call it. It takes no
  // lock and relies on running on the loop's thread; both lists grow together, so one index fits
  // both.
  core::TDbErrorEvent handler() {
    return [this](bool isCritical) {
      critical.push_back(isCritical);
      threads.push_back(std::this_thread::get_id());
    };
  }
};

}  // namespace

TEST(TornixBaseThread, connects_with_the_settings_and_works_on_its_own_connection) {
  KOVA_REQUIRE_PG();
  testsupport::TestDatabase database;
  platform::EventLoop loop;
  Notices notices;
  auto worker = core::TTornixBaseThread::create<ProbeWorker>(
      loop, notices.handler(), settingsFor(database.name(), testsupport::pgServer().password));
  ASSERT_TRUE(testsupport::waitFor([&] { return worker->queries.load() >= 2; }));
  worker->terminate();
  worker->waitFor();
  // Delivers whatever was queued; without it the list would be empty even if the worker had
  // reported an error.
  loop.poll();
  EXPECT_TRUE(notices.critical.empty());
}

TEST(TornixBaseThread, wrong_password_logs_the_error_line_and_queues_one_critical_notice) {
  KOVA_REQUIRE_PG();
  auto log = LogCapture::install();
  testsupport::TestDatabase database;
  platform::EventLoop loop;
  Notices notices;
  auto worker = core::TTornixBaseThread::create<ProbeWorker>(loop, notices.handler(),
                                                             settingsFor(database.name(), "wrong"));
  ASSERT_TRUE(testsupport::waitFor([&] { return worker->finished(); }));
  EXPECT_FALSE(worker->connected.load());
  ASSERT_TRUE(loop.runUntil([&] { return !notices.critical.empty(); }, 5s));
  // runUntil() stops at the first notice, so this runs any that are left, and a duplicate would
  // make the size 2.
  loop.poll();
  ASSERT_EQ(notices.critical.size(), 1u);
  EXPECT_TRUE(notices.critical[0]);
  EXPECT_EQ(notices.threads[0], std::this_thread::get_id()) << "notices run on the loop";

  const int line = log->indexOf("[ERROR] [TTornixBaseThread] defName:KovaIOT_DB_CONN Erro : ");
  // The line number is used as an index below, so a missing line must end the test here.
  ASSERT_GE(line, 0) << log->dump();
  const std::string text = log->lines()[line];
  // The text " Erro : " is 8 characters long, so the line must go on for at least one character
  // after it.
  EXPECT_GT(text.size(), text.find(" Erro : ") + 8) << "the driver's message follows";
  EXPECT_EQ(text.find("wrong"), std::string::npos) << "the password never reaches the log";
  EXPECT_NE(text.back(), '\n');
  logging::TRegisterLog::myFree();
}

TEST(TornixBaseThread, every_failing_worker_queues_its_own_notice) {
  KOVA_REQUIRE_PG();
  auto log = LogCapture::install();
  testsupport::TestDatabase database;
  platform::EventLoop loop;
  Notices notices;
  std::vector<std::unique_ptr<ProbeWorker>> workers;
  for (int i = 0; i < 3; ++i)
    workers.push_back(core::TTornixBaseThread::create<ProbeWorker>(
        loop, notices.handler(), settingsFor(database.name(), "wrong")));
  EXPECT_TRUE(loop.runUntil([&] { return notices.critical.size() == 3; }, 10s));
  EXPECT_EQ(log->count("[TTornixBaseThread] defName:KovaIOT_DB_CONN Erro : "), 3);
  logging::TRegisterLog::myFree();
}

TEST(TornixBaseThread, worker_without_callback_logs_and_ends_silently) {
  KOVA_REQUIRE_PG();
  auto log = LogCapture::install();
  testsupport::TestDatabase database;
  platform::EventLoop loop;
  auto worker = core::TTornixBaseThread::create<ProbeWorker>(loop, core::TDbErrorEvent{},
                                                             settingsFor(database.name(), "wrong"));
  ASSERT_TRUE(testsupport::waitFor([&] { return worker->finished(); }));
  EXPECT_TRUE(log->contains("[TTornixBaseThread] defName:KovaIOT_DB_CONN Erro : "));
  // Reporting a failure to an empty callback must not end the thread with an exception.
  EXPECT_EQ(worker->fatalException(), nullptr);
  logging::TRegisterLog::myFree();
}

TEST(TornixBaseThread, notice_of_a_destroyed_worker_never_runs) {
  KOVA_REQUIRE_PG();
  testsupport::TestDatabase database;
  platform::EventLoop loop;
  Notices notices;
  auto worker = core::TTornixBaseThread::create<ProbeWorker>(loop, notices.handler(),
                                                             settingsFor(database.name(), "wrong"));
  ASSERT_TRUE(testsupport::waitFor([&] { return worker->finished(); }));
  worker.reset();  // its notice is still queued: the loop has not run
  // The condition is never true, so the loop runs for the full 200 ms and the queued notice gets
  // its chance to appear.
  loop.runUntil([] { return false; }, 200ms);
  EXPECT_TRUE(notices.critical.empty());
}

TEST(TornixBaseThread, connection_lost_during_work_queues_a_non_critical_notice) {
  KOVA_REQUIRE_PG();
  testsupport::TestDatabase database;
  platform::EventLoop loop;
  Notices notices;
  auto worker = core::TTornixBaseThread::create<ProbeWorker>(
      loop, notices.handler(), settingsFor(database.name(), testsupport::pgServer().password));
  // The worker must be past connecting, or ending its session could count as a failed connect and
  // give a critical notice instead.
  ASSERT_TRUE(testsupport::waitFor([&] { return worker->queries.load() >= 1; }));
  // Ends every session of this database except the one that runs the statement, so the worker's
  // next query finds its connection gone.
  database.exec(
      "SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
      "WHERE datname = current_database() AND pid <> pg_backend_pid()");
  ASSERT_TRUE(loop.runUntil([&] { return !notices.critical.empty(); }, 10s));
  EXPECT_FALSE(notices.critical[0]);
}

namespace {

// Records what each construction step could see.
class OrderWorker : public core::TTornixBaseThread {
 public:
  OrderWorker(platform::EventLoop& loop, std::vector<std::string>& trace)
      : core::TTornixBaseThread(loop, {}), trace_(trace) {
    trace_.push_back("derived constructor");
    // Set in the constructor body, after the default of 0, so an execute() that began too early
    // could see 0 instead of 42.
    field_ = 42;
  }
  std::atomic<int> seenField{0};
  std::atomic<bool> seenInitialized{false};

 protected:
  void initialize() override {
    // A virtual call made from the base constructor wouldn't reach this override, so this entry
    // shows that it was called after construction.
    trace_.push_back("initialize");
    initialized_ = true;
  }
  void onConnectError() override {}
  void execute() override {
    // Copies the plain fields into atomics for the test to read. trace_ has no lock, and execute()
    // leaves it alone.
    seenField = field_;
    seenInitialized = initialized_;
  }

 private:
  std::vector<std::string>& trace_;
  int field_ = 0;
  bool initialized_ = false;
};

}  // namespace

TEST(TornixBaseThread, execute_begins_after_the_constructors_and_the_most_derived_initialize) {
  platform::EventLoop loop;
  std::vector<std::string> trace;
  auto worker = core::TTornixBaseThread::create<OrderWorker>(loop, trace);
  ASSERT_TRUE(testsupport::waitFor([&] { return worker->finished(); }));
  EXPECT_EQ(trace, (std::vector<std::string>{"derived constructor", "initialize"}));
  EXPECT_EQ(worker->seenField.load(), 42);
  EXPECT_TRUE(worker->seenInitialized.load());
}
