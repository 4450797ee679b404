// The intake on its own seams: the queue is real (files on disk), the
// client is replaced by the publish and connection hooks it uses.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/LogCapture.h"
#include "ingest/DelegatingQueue.h"
#include "ingest/IngestTestSupport.h"
#include "ingest/PendingFilesSupport.h"
#include "ingest/uResumoIntake.h"
#include "metrics/Metrics.h"
#include "mqtt/uKovaMQTTTopics.h"
#include "platform/EventLoop.h"
#include "support/TestServers.h"
#include "util/Digest.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

mqtt::Bytes bytes(const std::string& text) { return mqtt::Bytes(text.begin(), text.end()); }

class ResumoIntakeTest : public ::testing::Test {
 protected:
  void SetUp() override { log = LogCapture::install(); }
  // The hooks capture this, so the intake goes first, while the log, the queue and the other
  // members they use still exist.
  void TearDown() override {
    intake.reset();
    logging::TRegisterLog::myFree();
  }

  void makeIntake() {
    ingest::TResumoIntake::THooks hooks;
    hooks.doNotStartThreads = [this] { return doNotStartThreads; };
    hooks.connected = [this] { return connected.load(); };
    hooks.publish = [this](const std::string& topic, const std::string& payload) {
      std::lock_guard lock(mutex);
      // What the folder holds when the acknowledgement goes out.
      if (!clientTakes) return false;
      published.push_back(topic + " " + payload + " files=" +
                          std::to_string(std::distance(fs::directory_iterator(queue->folder()),
                                                       fs::directory_iterator())));
      afterACrashAtAck.push_back(pendingtest::summariesAfterACrash(
          queue->folder(), dir.path() / ("crash" + std::to_string(published.size()))));
      return true;
    };
    hooks.scheduler = [this] {
      ingest::TResumoIntake::TReconsolidar r;
      if (schedulerRuns)
        r = [this](const std::string& serial, const mqtt::ReconsolidationInstruction& i) {
          handed.push_back(serial + " " + i.nivel);
        };
      return r;
    };
    hooks.clock = [this] { return now; };
    hooks.maxPayloadBytes = maxPayloadBytes;
    intake = std::make_unique<ingest::TResumoIntake>(loop, resumosRecebidos, queue, hooks);
  }
  std::vector<std::string> acks() {
    intake->flush();
    std::lock_guard lock(mutex);
    return published;
  }

  testsupport::TempDir dir;
  std::shared_ptr<ingest::TResumoList> queue =
      std::make_shared<ingest::TResumoList>(dir.path() / "pending");
  platform::EventLoop loop;
  std::shared_ptr<LogCapture> log;
  std::map<std::string, std::string> resumosRecebidos;
  bool doNotStartThreads = false;
  std::atomic<bool> connected{true};
  // The client takes what it is given; false: as when its link just went.
  std::atomic<bool> clientTakes{true};
  bool schedulerRuns = true;
  util::DateTime now = util::makeDateTime(2024, 3, 10, 12, 0);
  std::size_t maxPayloadBytes = 0;  // 0: from the environment
  std::mutex mutex;
  std::vector<std::string> published;
  // What a start would have found at each acknowledgement.
  std::vector<std::vector<ingest::ResumoLines>> afterACrashAtAck;
  std::vector<std::string> handed;
  std::unique_ptr<ingest::TResumoIntake> intake;
};

// A batch's text whose summary no journal slot holds: written as a file
// before it is acknowledged.
std::string tooLargeForTheJournal(const std::string& serial) {
  return pendingtest::tooLargeForTheJournal(serial).front();
}

TEST_F(ResumoIntakeTest, AcknowledgesInArrivalOrderOnceTheSummariesAreOnDisk) {
  makeIntake();
  const std::string a = "S1|x\r\n***\r\nS1|y", b = "S2|z";
  intake->receiveBatch("S1", "/IoT/S1/RESUMO", bytes(a));
  intake->receiveBatch("S1", "/IoT/S1/RESUMO", bytes(a));  // duplicate: no file
  intake->receiveBatch("S2", "/IoT/S2/RESUMO", bytes(b));
  const auto sent = acks();
  ASSERT_EQ(sent.size(), 3u);
  const std::string ackA = "/IoT/S1/RESUMOACK " + util::sha1Hex(a) + " ";
  const std::string ackB = "/IoT/S2/RESUMOACK " + util::sha1Hex(b) + " ";
  EXPECT_EQ(sent[0].substr(0, ackA.size()), ackA);
  EXPECT_EQ(sent[1].substr(0, ackA.size()), ackA);
  EXPECT_EQ(sent[2].substr(0, ackB.size()), ackB);
  // Each acknowledgement goes out with its own and the earlier batches'
  // summaries on disk: a start at that moment finds them (and perhaps
  // later ones, written in the same group).
  const std::vector<ingest::ResumoLines> all = {{"S1|x"}, {"S1|y"}, {"S2|z"}};
  const std::size_t atLeast[] = {2, 2, 3};
  std::lock_guard lock(mutex);
  ASSERT_EQ(afterACrashAtAck.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    const auto& found = afterACrashAtAck[i];
    EXPECT_GE(found.size(), atLeast[i]) << i;
    EXPECT_TRUE(found.size() <= all.size() && std::equal(found.begin(), found.end(), all.begin()))
        << i;
  }
  EXPECT_EQ(queue->count(), 3u);
  EXPECT_EQ(resumosRecebidos, (std::map<std::string, std::string>{{"S1", util::sha1Hex(a)},
                                                                  {"S2", util::sha1Hex(b)}}));
}

// A queue whose summaries never get queued, as while a failing disk holds
// their files up.
class QueueHeldByTheDisk : public ingesttest::DelegatingQueue {
 public:
  using DelegatingQueue::DelegatingQueue;
  ~QueueHeldByTheDisk() override { release(); }
  void flush() override { whenReleased_.wait(); }
  void release() {
    if (!done_.exchange(true)) released_.set_value();
  }

 private:
  std::promise<void> released_;
  std::shared_future<void> whenReleased_ = released_.get_future().share();
  std::atomic<bool> done_{false};
};

TEST_F(ResumoIntakeTest, EndsOnceItsBatchesAreReportedWithoutWaitingForTheDisk) {
  auto held = std::make_shared<QueueHeldByTheDisk>(queue);
  ingest::TResumoIntake::THooks hooks;
  hooks.connected = [] { return true; };
  hooks.publish = [this](const std::string& topic, const std::string&) {
    std::lock_guard lock(mutex);
    published.push_back(topic);
    return true;
  };
  hooks.clock = [this] { return now; };
  intake = std::make_unique<ingest::TResumoIntake>(loop, resumosRecebidos, held, hooks);
  intake->receiveBatch("S1", "/IoT/S1/RESUMO", bytes("S1|x"));
  auto ended = std::async(std::launch::async, [&] { intake.reset(); });
  EXPECT_EQ(ended.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  held->release();
  ended.get();
  std::lock_guard lock(mutex);
  EXPECT_EQ(published, std::vector<std::string>{"/IoT/S1/RESUMOACK"});
}

// Losing the connection only holds back the acknowledgement: the summary is still queued and its
// digest still remembered.
TEST_F(ResumoIntakeTest, BatchIsNotAcknowledgedWhileTheClientIsDisconnected) {
  makeIntake();
  connected = false;
  intake->receiveBatch("S1", "/IoT/S1/RESUMO", bytes("S1|x"));
  EXPECT_TRUE(acks().empty());
  EXPECT_EQ(queue->count(), 1u);
  EXPECT_EQ(resumosRecebidos.count("S1"), 1u);
}

TEST_F(ResumoIntakeTest, AnAcknowledgementTheClientRefusesIsNotCountedAsSent) {
  makeIntake();
  prometheus::Counter& acknowledged = metrics::get().batchesAcknowledged;
  const double before = acknowledged.Value();
  clientTakes = false;  // connected a moment ago, its link gone since
  intake->receiveBatch("S1", "/IoT/S1/RESUMO", bytes("S1|x"));
  EXPECT_TRUE(acks().empty());
  EXPECT_EQ(acknowledged.Value(), before);
  // The collector sends the batch again once connected: acknowledged then.
  clientTakes = true;
  intake->receiveBatch("S1", "/IoT/S1/RESUMO", bytes("S1|x"));
  EXPECT_EQ(acks().size(), 1u);
  EXPECT_EQ(acknowledged.Value(), before + 1);
  EXPECT_EQ(queue->count(), 1u);
}

TEST_F(ResumoIntakeTest, BatchThatCannotBeWrittenIsNotAcknowledgedAndQueuedWhenSentAgain) {
  makeIntake();
  fs::create_directory(queue->folder() / "resumo0.tmp");  // the first file cannot be made
  const std::string a = tooLargeForTheJournal("S1");
  intake->receiveBatch("S1", "/IoT/S1/RESUMO", bytes(a));
  EXPECT_TRUE(acks().empty());
  EXPECT_TRUE(log->contains("[ResumoIntake] Batch from S1 not acknowledged: ")) << log->dump();
  // Sent again before the main loop forgot its digest: taken for a
  // duplicate, so not acknowledged either.
  intake->receiveBatch("S1", "/IoT/S1/RESUMO", bytes(a));
  EXPECT_TRUE(acks().empty());
  ASSERT_TRUE(loop.runUntil([&] { return resumosRecebidos.empty(); }, 10s));
  // The next resend is queued and acknowledged.
  intake->receiveBatch("S1", "/IoT/S1/RESUMO", bytes(a));
  EXPECT_EQ(acks(), (std::vector<std::string>{"/IoT/S1/RESUMOACK " + util::sha1Hex(a) +
                                              " files=2"}));  // resumo1.txt and the blocker
  EXPECT_EQ(queue->count(), 1u);
}

TEST_F(ResumoIntakeTest, IgnoresBatchesAndCommandsWhileThreadsAreNotToStart) {
  makeIntake();
  doNotStartThreads = true;
  intake->receiveBatch("S1", "/IoT/S1/RESUMO", bytes("S1|x"));
  intake->receiveCommand(bytes("S00123|H|2024-03-01T10:00:00.000Z"));
  EXPECT_TRUE(acks().empty());
  EXPECT_TRUE(resumosRecebidos.empty());
  EXPECT_TRUE(handed.empty());
}

// Each kind of refusal has its own allowance: the 100 oversized batches don't silence the first
// foreign serial. Of 100 refusals one is logged and 99 are counted.
TEST_F(ResumoIntakeTest, AFloodOfRefusalsGivesOneLineAMinutePerKindWithACount) {
  // Must come before makeIntake(), which copies it. The 65-byte payload is one over the limit,
  // while the VICTIM ones are short enough to be refused for their serial alone.
  maxPayloadBytes = 64;
  makeIntake();
  const struct {
    const char* name;
    std::string serial;
    std::function<std::string(int)> payload;  // of the i-th batch
    std::string line;
  } kinds[] = {
      {"oversized", "S1", [](int) { return std::string(65, 'x'); },
       "[ResumoIntake] Batch from S1 refused: 65 bytes, over the limit of 64."},
      {"foreign serial", "S2", [](int i) { return "VICTIM|" + std::to_string(i); },
       "[ResumoIntake] Resumo for VICTIM received on the topic of S2. Ignoring."},
  };
  for (const auto& kind : kinds) {
    SCOPED_TRACE(kind.name);
    const std::string topic = "/IoT/" + kind.serial + "/RESUMO";
    for (int i = 0; i < 100; ++i) intake->receiveBatch(kind.serial, topic, bytes(kind.payload(i)));
    EXPECT_EQ(log->count(kind.line), 1) << log->dump();
  }
  // A minute later the next refusal of each kind is logged with the count.
  now += std::chrono::seconds(60);
  for (const auto& kind : kinds) {
    SCOPED_TRACE(kind.name);
    intake->receiveBatch(kind.serial, "/IoT/" + kind.serial + "/RESUMO", bytes(kind.payload(100)));
    // The new line begins with the same text and adds the count, so it matches too: one from the
    // flood and one now.
    EXPECT_EQ(log->count(kind.line), 2) << log->dump();
    EXPECT_TRUE(log->contains(kind.line + " (99 more like it not logged)")) << log->dump();
  }
  EXPECT_EQ(queue->count(), 0u);
}

TEST_F(ResumoIntakeTest, BatchesThatCannotBeWrittenGiveOneLineAMinutePerCauseWithACount) {
  makeIntake();
  // Every batch's file cannot be made: its temporary name is a folder.
  for (int n = 0; n < 60; ++n)
    fs::create_directory(queue->folder() / ("resumo" + std::to_string(n) + ".tmp"));
  const std::string line = "[ResumoIntake] Batch from ";
  const std::string cause = " not acknowledged: creating resumo";
  for (int i = 0; i < 50; ++i) {
    const std::string serial = "S" + std::to_string(i % 5);
    intake->receiveBatch(serial, "/IoT/" + serial + "/RESUMO",
                         bytes(tooLargeForTheJournal(serial) + std::to_string(i)));
  }
  EXPECT_TRUE(acks().empty());
  EXPECT_EQ(log->count(cause), 1) << log->dump();
  EXPECT_TRUE(log->contains(line + "S0" + cause + "0.tmp: Is a directory")) << log->dump();

  // A minute later: the next one, with the count of those left out.
  now += std::chrono::seconds(60);
  intake->receiveBatch("S9", "/IoT/S9/RESUMO", bytes(tooLargeForTheJournal("S9")));
  EXPECT_TRUE(acks().empty());
  EXPECT_EQ(log->count(cause), 2) << log->dump();
  EXPECT_TRUE(
      log->contains(line + "S9" + cause + "50.tmp: Is a directory (49 more like it not logged)"))
      << log->dump();
  EXPECT_EQ(queue->count(), 0u);
}

// Only a whole positive number is taken. Unset, empty, zero, negative or followed by other
// characters, the value falls back to 16 << 20 = 16777216 bytes.
TEST(ResumoIntakePayloadLimit, ComesFromTheEnvironmentOrIs16MiB) {
  const struct {
    const char* value;  // null: unset
    std::size_t limit;
  } cases[] = {
      {nullptr, std::size_t{16} << 20},
      {"", std::size_t{16} << 20},
      {"1024", 1024},
      {"0", std::size_t{16} << 20},
      {"12x", std::size_t{16} << 20},
      {"-5", std::size_t{16} << 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "unset");
    if (c.value)
      ::setenv("KOVA_MAX_PAYLOAD_BYTES", c.value, 1);
    else
      ::unsetenv("KOVA_MAX_PAYLOAD_BYTES");
    EXPECT_EQ(ingest::TResumoIntake::maxPayloadFromEnvironment(), c.limit);
  }
  ::unsetenv("KOVA_MAX_PAYLOAD_BYTES");
}

// The scheduler is asked for before the command is parsed: month 13 passes unnoticed without one
// and throws to the caller with one.
TEST_F(ResumoIntakeTest, CommandsNeedARunningScheduler) {
  makeIntake();
  schedulerRuns = false;
  // Without a scheduler nothing is read, so not even a bad date fails.
  EXPECT_NO_THROW(intake->receiveCommand(bytes("S00123|H|2024-13-01T10:00:00.000Z")));
  EXPECT_NO_THROW(intake->receiveCommand(bytes("S00123|H|2024-03-01T10:00:00.000Z")));
  EXPECT_TRUE(handed.empty());
  schedulerRuns = true;
  EXPECT_THROW(intake->receiveCommand(bytes("S00123|H|2024-13-01T10:00:00.000Z")),
               std::invalid_argument);
  intake->receiveCommand(bytes("S00123|S|2024-03-01T10:00:00.000Z"));
  intake->receiveCommand(bytes("S00123|S|2024-03-01T10:00:00.000"));  // no Z: ignored
  // Holds only the S command: the valid H one sent while no scheduler ran was dropped, not kept
  // for later.
  EXPECT_EQ(handed, std::vector<std::string>{"S00123 S"});
}

}  // namespace
