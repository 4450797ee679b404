/*
 * Runs the ingest data module inside the test process, against a PostgreSQL test database and a
 * private MQTT broker. A probe publishes batches on a machine's topic; the core acknowledges each
 * accepted batch with a digest and queues its summaries, and a persistence thread stores them.
 * Tests watch that path from outside through acknowledgements, rows, the queue and captured log
 * lines. The core shares the test's event loop, so tests wait through the fixture's runUntil
 * rather than sleeping. Where nothing should happen, a later harmless message is often sent as a
 * marker, and the checks are made once its effect is seen.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "core/LogCapture.h"
#include "ingest/IngestTestSupport.h"
#include "ingest/MqttProbe.h"
#include "ingest/uIngestSrvDataModule.h"
#include "mqtt/uKovaMQTTTopics.h"
#include "platform/EventLoop.h"
#include "support/PrivateBroker.h"
#include "support/ScopedTimeZone.h"
#include "support/TcpProxy.h"
#include "support/TestServers.h"
#include "util/Digest.h"

using namespace std::chrono_literals;
using namespace ingesttest;
namespace fs = std::filesystem;

namespace {

// Stands in for the consolidation scheduler in the registry: commands are
// handed to it through the core's hand-off, which the test records.
class IdleWorker : public core::TTornixBaseThread {
 public:
  explicit IdleWorker(const core::TSrvDataModule::TWorkerContext& context)
      : core::TTornixBaseThread(context.loop, context.onDBError) {}
  ~IdleWorker() override {
    // The thread runs this class's execute(), so it must end while the derived object still
    // exists. terminate() comes first because execute() loops until terminated() is true;
    // waitFor() alone would never return.
    terminate();
    waitFor();
  }

 protected:
  void onConnectError() override { notifyMainThreadOnDbError(true); }
  void execute() override {
    while (!terminated()) sleepUnlessTerminated(1h);
  }
};

// One command as the handToScheduler hook in startCore received it, in order of arrival.
struct Handed {
  std::string serial;
  mqtt::ReconsolidationInstruction instruction;
};

// Joins summaries into one payload: each line ends in CRLF and each summary, the last included, is
// closed by a "***" line. An empty list gives an empty payload.
std::string batchOf(const std::vector<std::vector<std::string>>& summaries) {
  std::string text;
  for (const auto& s : summaries) {
    for (const auto& line : s) text += line + "\r\n";
    text += "***\r\n";
  }
  return text;
}

// A UTC date-time on 2024-03-13, counted in minutes from 13:00: minute 65 gives 13 + 1 = 14 and 65
// % 60 = 5, so 14:05. Seconds are not carried over and must stay within 0 to 59; minutes must stay
// below 660, where the hour would reach 24. In the fixture's UTC-3 zone, isoAt(0) is stored as
// 10:00.
std::string isoAt(int minute, int second = 0) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "2024-03-13T%02d:%02d:%02d.000Z", 13 + minute / 60, minute % 60,
                second);
  return buf;
}

// Member order matters here: members are built from top to bottom and destroyed in reverse, so the
// core, declared last, goes before everything it uses.
class IngestServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KOVA_REQUIRE_PG();
    KOVA_REQUIRE_MQTT();
    ::setenv("KOVA_COMMON_APPDATA", appdata.path().c_str(), 1);
    ::setenv("COMPUTERNAME", "SRVTESTE", 1);
    // Installed before a core exists, because startCore waits for a log line of the persistence
    // thread and executed() adds up figures from all lines captured since.
    log = LogCapture::install();
    database = std::make_unique<testsupport::TestDatabase>();
    database->exec("insert into tsensor (tsensor_id) values ('S00123'), ('S00456')");
    reader = std::make_unique<DbReader>(*database);
    broker.start();
    probe = std::make_unique<MqttProbe>(broker.host(), broker.port());
    // Subscribed before the core starts, so that no acknowledgement can be missed. The + stands
    // for one topic level and so covers every serial.
    probe->subscribe("/IoT/+/RESUMOACK");
    probe->subscribe("/IoT/SRV/ISALIVE/RC");
  }
  void TearDown() override {
    // The core goes first, while the loop and queue it was given still exist, and the log is freed
    // after it. googletest also calls TearDown when SetUp ended early; resetting an empty pointer
    // is then harmless.
    core.reset();
    probe.reset();
    logging::TRegisterLog::myFree();
  }

  // Starts the core with the database reached at dbPort (0: directly).
  void startCore(int dbPort = 0, bool doNotStartThreads = false) {
    // The options carry no database or broker address, so the configuration has to be written
    // before the core is built. A test passes the port of a proxy here to be able to cut the
    // core's database connection.
    writeConfig(*database, dbPort, broker.host(), broker.port());
    core::TSrvDataModule::Options options;
    options.dbReconnectInterval = 100ms;
    options.mqttReconnectInterval = 150ms;
    ingest::TIngestSrvDataModule::TIngestOptions ingest;
    // The core works on the fixture's own queue, which lets tests read its count. Its folder lies
    // in this test's temporary folder, apart from other tests.
    ingest.queue = queue;
    ingest.persistence.pollInterval = 50ms;
    ingest.persistence.reportInterval = 50ms;
    // Counts each pause and still sleeps for the interval, so the thread's timing stays real. It
    // runs on the persistence thread while the test reads the count, hence the atomic.
    ingest.persistence.pause = [this](std::chrono::milliseconds interval) {
      ++pauses;
      std::this_thread::sleep_for(interval);
    };
    // Only records the command; the worker that would receive it is ignored, so IdleWorker never
    // has to understand one.
    ingest.handToScheduler = [this](core::TTornixBaseThread&, const std::string& serial,
                                    const mqtt::ReconsolidationInstruction& instruction) {
      handed.push_back({serial, instruction});
    };
    // A fixed time, because a reconsolidation command without an end date takes the current time
    // as its end, and a test compares that value exactly.
    ingest.clock = [] { return util::makeDateTime(2024, 3, 13, 9, 30); };
    core = std::make_unique<ingest::TIngestSrvDataModule>(loop, options, ingest);
    core->registerWorker(ingest::TIngestSrvDataModule::kSchedulerKey, [](const auto& context) {
      return core::TTornixBaseThread::create<IdleWorker>(context);
    });
    // Has to be set before start(), as does the scheduler registration above.
    core->doNotStartThreads = doNotStartThreads;
    core->start();
    ASSERT_TRUE(runUntil([&] { return core->mqttCli.IsConnected(); })) << log->dump();
    // The "Resumos: 0" report shows that the persistence thread is up and idle. Without threads
    // nobody writes it, so waiting for it would only time out.
    if (!doNotStartThreads) {
      ASSERT_TRUE(runUntil([&] {
        return core->status() == core::TCmsStatus::ssIniciado && log->contains("Resumos: 0");
      })) << log->dump();
    }
  }

  // Drives the core's event loop on the test's thread until done() holds or the time is up. A
  // plain sleep would leave work posted to the loop undone.
  bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = 30s) {
    return loop.runUntil(done, timeout);
  }
  // n is the total since the test began, not the number of new acknowledgements: after waiting for
  // 2, a test that sends two more batches waits for 4.
  bool waitAcks(const std::string& serial, std::size_t n) {
    return runUntil([&] { return probe->count(ackTopic(serial)) >= n; });
  }
  static std::string ackTopic(const std::string& serial) { return "/IoT/" + serial + "/RESUMOACK"; }
  // Publishes a file's content with the mosquitto_pub tool; its exit status.
  int mosquittoPub(const std::string& topic, const fs::path& file) {
    const std::string port = std::to_string(broker.port());
    const pid_t pid = ::fork();
    // The child reports a failed exec, such as a missing tool, as status 127. It leaves through
    // _exit so that it does not run the test program's exit handlers or flush its copied output
    // buffers.
    if (pid == 0) {
      ::execlp("mosquitto_pub", "mosquitto_pub", "-h", broker.host().c_str(), "-p", port.c_str(),
               "-t", topic.c_str(), "-f", file.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    int status = 0;
    // A failed fork must be caught before waitpid, where -1 would mean any child of this process.
    // Death by a signal also gives -1, so 0 means only that the tool ended normally with success.
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
  }
  void publishBatch(const std::string& serial, const std::string& payload) {
    probe->publish("/IoT/" + serial + "/RESUMO", payload);
  }
  // Summaries that reached the store, from the throughput lines.
  int executed() const {
    // The figures of all report lines are added, each line counting what was executed since the
    // one before: lines with 2 and then 1 give 3. The total covers the whole test and is never
    // reset.
    static const std::regex report(R"(Resumos: \d+ Executados: (\d+))");
    int total = 0;
    for (const auto& line : log->lines()) {
      std::smatch m;
      if (std::regex_search(line, m, report)) total += std::stoi(m[1]);
    }
    return total;
  }
  bool waitExecuted(int n) {
    // An empty queue alone proves little, since it is also empty before the batch arrives; the
    // executed total shows that the work was done. That total appears only with the next report
    // line, so it can lag behind the rows.
    return runUntil([&] { return queue->count() == 0 && executed() >= n; });
  }

  // Declared first: set before the core's threads start, restored after.
  testsupport::ScopedTimeZone zone{kUtcMinus3};
  testsupport::TempDir appdata;
  // Needs appdata above it: the folder's path is read while this member is initialized.
  std::shared_ptr<ingest::TResumoList> queue =
      std::make_shared<ingest::TResumoList>(appdata.path() / "pending");
  platform::EventLoop loop;
  std::shared_ptr<LogCapture> log;
  std::unique_ptr<testsupport::TestDatabase> database;
  std::unique_ptr<DbReader> reader;
  testsupport::PrivateBroker broker;
  std::unique_ptr<MqttProbe> probe;
  std::vector<Handed> handed;
  // Pauses the persistence thread took after an error.
  std::atomic<int> pauses{0};
  std::unique_ptr<ingest::TIngestSrvDataModule> core;
};

TEST_F(IngestServerTest, BatchIsAcknowledgedWithItsDigestAndStored) {
  startCore();
  EXPECT_NE(dynamic_cast<ingest::TThPersisteResumo*>(core->thread("persisResumo")), nullptr);
  Line estado{"S00123", "2024-03-11T13:45:10.999Z"};
  Line pulsos{"S00123", "2024-03-11T13:45:10.999Z", "Pulsos", "97", "1342", "3725", "0", "1300"};
  const std::string payload =
      estado.text() + "\r\n" + pulsos.text() + "\r\n***\r\n" +
      Line{"S00123", "2024-03-11T13:50:10.000Z", "Estado", "99", "IDLE", "300", "1", "ACTIVE"}
          .text();
  // Sent the way a plant's IT team would try it by hand.
  const fs::path file = appdata.path() / "batch.txt";
  // The last summary has neither a line end nor a closing "***"; the end of the payload must close
  // it too.
  std::ofstream(file, std::ios::binary) << payload;
  ASSERT_EQ(mosquittoPub("/IoT/S00123/RESUMO", file), 0);
  ASSERT_TRUE(waitAcks("S00123", 1)) << log->dump();
  const std::string ack = probe->payloads(ackTopic("S00123")).front();
  // The digest covers the whole payload, separators and line ends included. The pattern below
  // fixes its form, 40 lower-case hex digits, without relying on sha1Hex.
  EXPECT_EQ(ack, util::sha1Hex(payload));
  EXPECT_TRUE(std::regex_match(ack, std::regex("[0-9a-f]{40}")));

  // Three detail rows: two lines from the first summary and one from the second.
  ASSERT_TRUE(runUntil([&] { return reader->count("resumodetalhes") == 3; })) << log->dump();
  // 13:45:10.999 UTC becomes 10:45:10 at UTC-3: the milliseconds are cut off, as rounding would
  // give 10:45:11. The day, a Monday, lies in ISO week 11.
  EXPECT_EQ(reader->text("select string_agg(concat_ws(';', data, ano, mes, semana, dia), ',' "
                         "order by data) from resumo where sensorid = 'S00123'"),
            "2024-03-11 10:45:10;2024;3;11;11,2024-03-11 10:50:10;2024;3;11;11");
  // 3725 seconds are 3600 + 120 + 5, so 01:02:05.
  EXPECT_EQ(reader->text("select tempoantacumuladostr from resumodetalhes where valor = '1342'"),
            "01:02:05");
}

TEST_F(IngestServerTest, RepeatedBatchIsStoredOnceAndAcknowledgedEachTime) {
  startCore();
  const std::string a = batchOf({summary("S00123", isoAt(0))});
  const std::string b = batchOf({summary("S00123", isoAt(5))});
  publishBatch("S00123", a);
  publishBatch("S00123", a);
  ASSERT_TRUE(waitAcks("S00123", 2));
  EXPECT_EQ(probe->payloads(ackTopic("S00123")),
            (std::vector<std::string>{util::sha1Hex(a), util::sha1Hex(a)}));
  ASSERT_TRUE(waitExecuted(1));
  EXPECT_EQ(reader->count("resumo"), 1);

  // A, B, A: the repeat of an older batch is queued again. Its summary is
  // the one stored: late, yet it neither replaces the first A nor removes B.
  const std::string firstA = reader->text("select id from resumo");
  publishBatch("S00123", b);
  publishBatch("S00123", a);
  ASSERT_TRUE(waitAcks("S00123", 4));
  ASSERT_TRUE(waitExecuted(3)) << log->dump();
  // Exactly A, B and A again. Had the immediate repeat of the first A been queued as well, the
  // total would be 4.
  EXPECT_EQ(executed(), 3);
  EXPECT_EQ(reader->count("resumo"), 2);
  EXPECT_EQ(reader->text("select id from resumo order by data limit 1"), firstA);
  EXPECT_EQ(log->count("[ThreadPersisteResumo] Resumo from S00123 at "), 1) << log->dump();
  EXPECT_TRUE(log->contains("Resumos: ")) << log->dump();
}

TEST_F(IngestServerTest, SameTextFromTwoMachinesIsQueuedForBoth) {
  startCore();
  const std::string text = batchOf({summary("S00123", isoAt(0)), summary("S00456", isoAt(0))});
  publishBatch("S00123", text);
  publishBatch("S00456", text);
  ASSERT_TRUE(waitAcks("S00123", 1));
  ASSERT_TRUE(waitAcks("S00456", 1));
  // Each topic's batch is queued; of it, only the summary of the topic's own
  // machine (a collector writes only for its machine).
  ASSERT_TRUE(waitExecuted(2)) << log->dump();
  EXPECT_EQ(log->count("[ResumoIntake] Resumo for S00456 received on the topic of S00123."), 1);
  EXPECT_EQ(log->count("[ResumoIntake] Resumo for S00123 received on the topic of S00456."), 1);
  EXPECT_EQ(probe->payloads(ackTopic("S00123")), probe->payloads(ackTopic("S00456")));
  // One entry for each serial. If batches were recognized by digest alone, the second would count
  // as a repeat of the first and S00456 would get no row.
  EXPECT_EQ(core->resumosRecebidos.size(), 2u);
  EXPECT_EQ(reader->count("resumo"), 2);
}

TEST_F(IngestServerTest, EmptyBatchIsAcknowledgedAndStoresNothing) {
  startCore();
  publishBatch("S00123", "");
  // Only separators and blanks, with mixed line ends. The good batch that follows is the marker:
  // once it is executed, a total of 1 shows that no blank piece was queued as a summary.
  publishBatch("S00123", "\r\n***\n  \t\r***\r\n");
  publishBatch("S00123", batchOf({summary("S00123", isoAt(0))}));
  ASSERT_TRUE(waitAcks("S00123", 3));
  const auto acks = probe->payloads(ackTopic("S00123"));
  EXPECT_EQ(acks[0], "da39a3ee5e6b4b0d3255bfef95601890afd80709");  // SHA-1 of ""
  EXPECT_EQ(acks[1], util::sha1Hex("\r\n***\n  \t\r***\r\n"));
  ASSERT_TRUE(waitExecuted(1));
  EXPECT_EQ(executed(), 1);
  EXPECT_EQ(reader->count("resumo"), 1);
}

TEST_F(IngestServerTest, DamagedBatchesEndWithoutHarmToOthers) {
  startCore();
  // Not UTF-8: acknowledged with the digest of the decoded text.
  Line odd{"S00123", isoAt(0)};
  odd.valor = "A\xFF\xFE";
  const std::string notUtf8 = odd.text();
  // Each byte that starts no character is one U+FFFD.
  Line asDecoded = odd;
  asDecoded.valor = "A\xEF\xBF\xBD\xEF\xBF\xBD";
  // About 1 MB: 50 summaries of 20 long lines.
  std::vector<std::vector<std::string>> many;
  // 50 summaries of 20 lines with 1000-byte values exceed 1,000,000 bytes. s stays below 60, so
  // the minute is always 0 and the seconds 0 to 49 keep the date-times distinct.
  for (int s = 0; s < 50; ++s) {
    std::vector<std::string> lines;
    for (int t = 0; t < 20; ++t)
      lines.push_back(Line{"S00456", isoAt(s / 60, s % 60), "tag" + std::to_string(t),
                           std::to_string(t), std::string(1000, 'v')}
                          .text());
    many.push_back(lines);
  }
  const std::string big = batchOf(many);
  ASSERT_GT(big.size(), 1'000'000u);
  // Three summaries: one whose first line has no date, one whose second line has 7 fields, and a
  // good one. Only the last may be stored, so an error must not take its neighbours in the batch
  // with it.
  const std::string malformed = "S00123\r\n***\r\n" + Line{"S00123", isoAt(1)}.text() +
                                "\r\nS00123|" + isoAt(1) + "|x|1|v|0|0\r\n***\r\n" +
                                batchOf({summary("S00123", isoAt(2))});
  publishBatch("S00123", notUtf8);
  publishBatch("S00456", big);
  publishBatch("S00123", malformed);
  ASSERT_TRUE(waitAcks("S00123", 2));
  ASSERT_TRUE(waitAcks("S00456", 1));
  EXPECT_EQ(probe->payloads(ackTopic("S00123"))[0], util::sha1Hex(asDecoded.text()));
  ASSERT_TRUE(runUntil([&] { return queue->count() == 0; }, 120s));
  // 52 is the one with replaced bytes, the 50 big ones and the good end of the malformed batch.
  ASSERT_TRUE(runUntil([&] { return reader->count("resumo") == 52; }, 60s)) << log->dump();
  EXPECT_EQ(reader->count("resumodetalhes where valor = 'A\xEF\xBF\xBD\xEF\xBF\xBD'"), 1);
  EXPECT_EQ(reader->count("resumodetalhes where sensor_id = 'S00456'"), 50 * 20);
  // Only the 7-field line ends in this error; the summary without a date is dropped with a
  // different message.
  EXPECT_EQ(log->count("Erro de execução"), 1) << log->dump();
  EXPECT_EQ(core->status(), core::TCmsStatus::ssIniciado);
}

// Hostile or broken batches from one collector: each is dropped (or
// refused) on its own with one readable log line, and a good summary of
// another machine sent right after it is stored, the persistence thread
// taking no pause for it.
TEST_F(IngestServerTest, BadSummariesAreDroppedAtNoCostToOtherMachines) {
  ::unsetenv("KOVA_MAX_PAYLOAD_BYTES");
  startCore();
  // An unreadable first line gives a warning, a level the configuration
  // leaves off; shown here so that the test sees every line.
  const uint16_t levels = activeLogLevels.fetch_or(logLevelWarning);
  // Restored by a destructor because a failed ASSERT returns from the middle of the test, and the
  // levels are global to the test program.
  struct RestoreLevels {
    uint16_t levels;
    ~RestoreLevels() { activeLogLevels = levels; }
  } restore{levels};
  // Starts from a valid line and applies one change, so that a case fails for that reason alone.
  const auto line = [](auto&& change) {
    Line l{"S00123", "2024-03-13T15:00:00.000Z"};
    change(l);
    return l.text();
  };
  // One byte over the default limit, the smallest payload that must be refused.
  const std::string oversized(ingest::TResumoIntake::kDefaultMaxPayloadBytes + 1, 'x');
  const struct {
    const char* name;
    std::string payload;
    // A running total, as all cases share one database: it stays 0 until the invalid UTF-8 case
    // makes it 1 and the year 9999 case makes it 2.
    int stored;  // rows of S00123 in resumo after it
    bool acknowledged;
    std::string logged;  // the one line it gives ("" for none)
  } cases[] = {
      {"serial of another machine",
       line([](Line& l) { l.serial = "VICTIM38"; }) + "\r\n" + line([](Line& l) {
         l.serial = "VICTIM38";
         l.tag = "Pulsos";
       }),
       0, true, "[ResumoIntake] Resumo for VICTIM38 received on the topic of S00123. Ignoring."},
      {"NUL byte", line([](Line& l) { l.valor = std::string("A\0B", 3); }), 0, true,
       "[ThreadPersisteResumo] Unable to persist resumo from S00123: NUL byte in line 1."},
      {"NUL byte in the serial", line([](Line& l) {
         // The literal is split because "\0123" would be read as the octal escape \012 followed by
         // 3. The length 7 is given since a plain C string would end at the NUL.
         l.serial = std::string(
             "S00\0"
             "123",
             7);
       }),
       0, true, "[ResumoIntake] Resumo for S00\\x00123 received on the topic of S00123. Ignoring."},
      {"year 0001", line([](Line& l) { l.when = "0001-01-01T00:00:00.000Z"; }), 0, true,
       "Inválid resumo. Ignoring."},
      {"seconds beyond 2^31-1", line([](Line& l) { l.tempo = "2147483648"; }), 0, true,
       "[ThreadPersisteResumo] Erro de execução: integer out of range: \"2147483648\""},
      {"seven fields",
       line([](Line&) {}) + "\r\nS00123|2024-03-13T15:00:00.000Z|Pulsos|97|1342|3725|0", 0, true,
       "[ThreadPersisteResumo] Erro de execução: summary line with 7 fields, 8 expected"},
      {"first line without a date", "S00123\r\n" + line([](Line&) {}), 0, true,
       "Inválid resumo. Ignoring."},
      {"a terminal escape in a date-time",
       line([](Line&) {}) + "\r\n" + line([](Line& l) { l.when = "2024-03-13T15:00\x1b[2J"; }), 0,
       true,
       "[ThreadPersisteResumo] Erro de execução: not a date-time: \"2024-03-13T15:00\\x1B[2J\""},
      {"oversized payload", oversized, 0, false,
       "[ResumoIntake] Batch from S00123 refused: " + std::to_string(oversized.size()) +
           " bytes, over the limit of " +
           std::to_string(ingest::TResumoIntake::kDefaultMaxPayloadBytes) + "."},
      {"invalid UTF-8", line([](Line& l) { l.valor = "A\xFF"; }), 1, true, ""},
      // Last: every later summary of S00123 would be late and remove it.
      {"year 9999", line([](Line& l) { l.when = "9999-12-31T23:59:59.000Z"; }), 2, true, ""},
  };
  int minute = 0;
  std::size_t acks = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t logged = log->lines().size();
    publishBatch("S00123", c.payload);
    // Each good summary is a minute later than the last, so none is late for S00456. After the
    // increment, minute also equals the number of good batches sent, which the wait below uses.
    const std::string good = isoAt(minute++);
    publishBatch("S00456", batchOf({summary("S00456", good)}));
    ASSERT_TRUE(waitAcks("S00456", minute)) << log->dump();
    // isoAt's 13:mm UTC is 10:mm here.
    const std::string where =
        "resumo where sensorid = 'S00456' and data = '2024-03-13 10" + good.substr(13, 6) + "'";
    // The good summary was sent after the bad payload, so once its row is there the bad one has
    // been dealt with and its rows, acknowledgement and log lines can be checked.
    ASSERT_TRUE(runUntil([&] { return reader->count(where) == 1; })) << where << log->dump();

    EXPECT_EQ(reader->count("resumo where sensorid = 'S00123'"), c.stored);
    EXPECT_EQ(reader->count("resumo where sensorid <> 'S00123' and sensorid <> 'S00456'"), 0);
    if (c.acknowledged) ++acks;
    // A refused payload gets no acknowledgement, so the expected total stays where it was.
    ASSERT_EQ(probe->count(ackTopic("S00123")), acks);
    if (c.acknowledged) {
      // The one byte that is not UTF-8 here, \xFF, decodes to U+FFFD.
      std::string decoded = c.payload;
      // Continues 3 bytes further on, past the replacement just written.
      for (std::size_t at = decoded.find('\xFF'); at != std::string::npos;
           at = decoded.find('\xFF', at + 3))
        decoded.replace(at, 1, "\xEF\xBF\xBD");
      EXPECT_EQ(probe->payloads(ackTopic("S00123")).back(), util::sha1Hex(decoded));
    }
    const auto lines = log->lines();
    std::vector<std::string> errors;
    for (std::size_t i = logged; i < lines.size(); ++i) {
      const auto& l = lines[i];
      // The cast matters: where char is signed, the bytes of accented letters are negative and
      // would count as control characters. The escape byte in one case must therefore appear as
      // the text \x1B.
      EXPECT_EQ(std::find_if(l.begin(), l.end(),
                             [](char ch) { return static_cast<unsigned char>(ch) < 32; }),
                l.end())
          << l;
      for (const char* kind : {"Inválid resumo", "[ResumoIntake]", "[ThreadPersisteResumo] Erro",
                               "[ThreadPersisteResumo] Unable", "Critical error"})
        if (l.find(kind) != std::string::npos) {
          errors.push_back(l);
          // A line that matches several kinds is counted once.
          break;
        }
    }
    if (c.logged.empty()) {
      EXPECT_TRUE(errors.empty()) << log->dump();
    } else {
      ASSERT_EQ(errors.size(), 1u) << log->dump();
      EXPECT_NE(errors.front().find(c.logged), std::string::npos) << errors.front();
    }
    EXPECT_EQ(pauses, 0);
  }
  EXPECT_EQ(reader->text("select valor from resumodetalhes where sensor_id = 'S00123' and "
                         "valor <> 'ACTIVE' and tagmtconnectid = '99'"),
            "A\xEF\xBF\xBD");
  // 23:59:59 UTC less three hours, so the date stays within year 9999.
  EXPECT_EQ(reader->text("select max(data)::text from resumo where sensorid = 'S00123'"),
            "9999-12-31 20:59:59");
  EXPECT_EQ(core->status(), core::TCmsStatus::ssIniciado);
}

TEST_F(IngestServerTest, KeepAliveProbeGetsExactlyOneReply) {
  startCore();
  probe->publish("/IoT/SRV/ISALIVE", "anything");
  probe->publish("/IoT/SRV/ISALIVE", "");
  // A batch after the probes: its acknowledgement comes after their replies.
  publishBatch("S00123", "");
  ASSERT_TRUE(waitAcks("S00123", 1));
  ASSERT_TRUE(runUntil([&] { return probe->count("/IoT/SRV/ISALIVE/RC") >= 2; }));
  // The name comes from COMPUTERNAME, set in SetUp. The probe's payload plays no part in the
  // reply.
  const std::string reply = "SRVTESTE:" + core->mqttCli.ClientID();
  EXPECT_EQ(probe->payloads("/IoT/SRV/ISALIVE/RC"), (std::vector<std::string>{reply, reply}));
}

TEST_F(IngestServerTest, MatchingReconsolidationCommandsReachTheScheduler) {
  startCore();
  for (const char* command : {
           "S00123|D|2024-03-01T00:00:00.000Z|2024-03-05T00:00:00.000Z",
           "S0012|D|2024-03-01T00:00:00.000Z",   // five-character serial
           "S00123|X|2024-03-01T00:00:00.000Z",  // no such level
           "S00123|H|2024-03-01T00:00:00Z",      // no milliseconds
           "S00123|M|2024-13-01T00:00:00.000Z",  // matches, but month 13
           "S00123|H|2024-03-01T10:00:00.000Z",
       })
    probe->publish("/IoT/RC/RECONSOLIDAR", command);
  // The last command is valid and serves as the marker. Had a bad one in between been accepted, it
  // would sit at index 1 and fail the checks on 'H' below.
  ASSERT_TRUE(runUntil([&] { return handed.size() == 2; })) << log->dump();
  EXPECT_EQ(handed[0].serial, "S00123");
  EXPECT_EQ(handed[0].instruction.nivel, 'D');
  // The date keeps its digits despite the Z: midnight stays midnight, whereas a summary's
  // date-time is moved by three hours.
  EXPECT_EQ(handed[0].instruction.dtInicial, util::makeDateTime(2024, 3, 1));
  EXPECT_EQ(handed[0].instruction.dtFinal, util::makeDateTime(2024, 3, 5));
  EXPECT_EQ(handed[1].instruction.nivel, 'H');
  EXPECT_EQ(handed[1].instruction.dtInicial, util::makeDateTime(2024, 3, 1, 10));
  // No end date was given, so this is the fixed clock of startCore.
  EXPECT_EQ(handed[1].instruction.dtFinal, util::makeDateTime(2024, 3, 13, 9, 30));
  EXPECT_TRUE(log->contains("/IoT/RC/RECONSOLIDAR dropped")) << log->dump();
}

TEST_F(IngestServerTest, WithoutWorkersBatchesAndCommandsAreIgnoredButProbesAnswered) {
  startCore(0, true);
  publishBatch("S00123", batchOf({summary("S00123", isoAt(0))}));
  probe->publish("/IoT/RC/RECONSOLIDAR", "S00123|H|2024-03-01T10:00:00.000Z");
  probe->publish("/IoT/SRV/ISALIVE", "");
  ASSERT_TRUE(runUntil([&] { return probe->count("/IoT/SRV/ISALIVE/RC") == 1; }));
  // Flushing before the second probe gives the intake its chance to act on the batch; the zero
  // counts are checked only after that probe's reply.
  core->intake().flush();
  probe->publish("/IoT/SRV/ISALIVE", "");
  ASSERT_TRUE(runUntil([&] { return probe->count("/IoT/SRV/ISALIVE/RC") == 2; }));
  EXPECT_EQ(probe->count(ackTopic("S00123")), 0u);
  EXPECT_TRUE(core->resumosRecebidos.empty());
  EXPECT_EQ(queue->count(), 0u);
  EXPECT_TRUE(handed.empty());
  EXPECT_EQ(core->threadCount(), 0u);
}

TEST_F(IngestServerTest, BatchesAreAcknowledgedWhileTheTablesAreLocked) {
  startCore();
  db::Connection locker = connect(*database);
  locker.begin();
  // In PostgreSQL a share lock blocks inserts but not reads, so the worker waits while the reader
  // can still count rows.
  locker.exec("lock table resumo in share mode");
  constexpr int kBatches = 30;
  for (int i = 0; i < kBatches; ++i) publishBatch("S00123", batchOf({summary("S00123", isoAt(i))}));
  ASSERT_TRUE(waitAcks("S00123", kBatches)) << log->dump();
  // One less than the batches sent, as the worker may already have one summary in hand.
  EXPECT_GE(queue->count(), static_cast<std::size_t>(kBatches - 1));
  EXPECT_EQ(reader->count("resumo"), 0);
  locker.rollback();
  ASSERT_TRUE(runUntil([&] { return reader->count("resumo") == kBatches; })) << log->dump();
}

TEST_F(IngestServerTest, SummariesWaitingThroughADatabaseOutageAreStoredOnceAfterIt) {
  testsupport::TcpProxy proxy(testsupport::pgServer().host, testsupport::pgServer().port);
  // Only the core goes through the proxy, so the cut below leaves the lock and the reader's
  // connection in place.
  startCore(proxy.port());
  db::Connection locker = connect(*database);
  locker.begin();
  locker.exec("lock table resumo in share mode");
  constexpr int kBatches = 10;
  for (int i = 0; i < kBatches; ++i) publishBatch("S00123", batchOf({summary("S00123", isoAt(i))}));
  ASSERT_TRUE(waitAcks("S00123", kBatches));

  proxy.cut();
  ASSERT_TRUE(runUntil([&] { return core->status() == core::TCmsStatus::ssErroDB; }))
      << log->dump();
  EXPECT_TRUE(log->contains("database disconnected.")) << log->dump();
  // Released only after the core has noticed the outage. Released earlier, the lock could let the
  // worker store summaries before the connection is gone.
  locker.rollback();
  // All ten, including the one being stored when the connection broke: it must not leave the queue
  // before it is stored.
  EXPECT_EQ(queue->count(), static_cast<std::size_t>(kBatches));

  proxy.restore();
  ASSERT_TRUE(runUntil([&] { return reader->count("resumo") == kBatches && queue->count() == 0; }))
      << log->dump();
  // Ten distinct date-times and, at two lines a summary, 20 detail rows: nothing was lost, and
  // nothing was stored twice by the retry.
  EXPECT_EQ(reader->count("(select distinct data from resumo) d"), kBatches);
  EXPECT_EQ(reader->count("resumodetalhes"), 2 * kBatches);
}

}  // namespace
