// The program's metrics and health endpoints, read as Prometheus and a
// service manager read them: the program runs as it is installed, against the
// test PostgreSQL server and a broker of the test's own; /metrics goes
// through promtool's checks and the Prometheus client's text-format parser,
// and its figures are compared with what the test sent and with the database.

#include <signal.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "host/ChildProcess.h"
#include "ingest/IngestTestSupport.h"
#include "ingest/MqttProbe.h"
#include "support/PrivateBroker.h"
#include "support/ScopedTimeZone.h"
#include "support/TcpProxy.h"
#include "support/TestServers.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Resolves the running test's own executable and goes up two levels, so the test binary must sit
// one directory below the one that holds kovatornixrc. The working directory plays no part.
fs::path buildDir() { return fs::canonical("/proc/self/exe").parent_path().parent_path(); }

// Status 0 cannot be mistaken for an HTTP status, so a caller can poll a server that is not
// listening yet and simply see a value that differs from the one it waits for.
struct Answer {
  int status = 0;  // 0: no answer
  std::string body;
};

// A sample's value by "name" or "name{label="value",...}" (labels sorted).
using Samples = std::map<std::string, double>;

// SetUp prepares the database, the broker, the configuration and the probe but starts no server.
// Each test starts its own, which leaves it room to rewrite the configuration or change the
// environment first.
class MetricsProcessTest : public ::testing::Test {
 protected:
  // The table of expected figures in the first test holds 50, 51 and 52 as plain numbers derived
  // from 5 * 10, so a change here or to kBatchesEach must be carried over there.
  static constexpr int kMachines = 5;
  static constexpr int kBatchesEach = 10;

  void SetUp() override {
    KOVA_REQUIRE_PG();
    ::setenv("KOVA_COMMON_APPDATA", appdata.path().c_str(), 1);
    database = std::make_unique<testsupport::TestDatabase>();
    // The machines (UTC-3: a bias of 180 minutes) and the tags of their
    // summaries, so that the start-up cycle consolidates their hours.
    std::string sql =
        "insert into ttagmtconnect (ttagmtconnect_id, ttagmtconnect_nome, "
        "ttagmtconnect_gerarnovoregistro) values ('99', 'Estado', 1), ('97', 'Pulsos', 1);";
    for (int m = 1; m <= kMachines; ++m)
      sql += "insert into tsensor (tsensor_id, tzbias) values ('" + serial(m) + "', 180);";
    database->exec(sql);
    broker.start();
    ingesttest::writeConfig(*database, 0, broker.host(), broker.port());
    probe = std::make_unique<ingesttest::MqttProbe>(broker.host(), broker.port());
    // Subscribed before any server starts, because a broker does not hand earlier unretained
    // messages to a late subscriber and acks() counts from the first one. The + matches one topic
    // level, the serial.
    probe->subscribe("/IoT/+/RESUMOACK");
  }

  // Machine 1 gives S00001. The same text is the tsensor_id, the topic level and the serial inside
  // the summary, so the three agree only while they all come from here.
  static std::string serial(int machine) { return "S0000" + std::to_string(machine); }

  // What the servers of this test logged so far.
  std::string serverLog() const {
    std::string all;
    std::error_code ec;
    // With the error_code overload a log directory that does not exist yet gives an empty text
    // instead of an exception. The files come in no particular order, so search for text within
    // one line.
    for (const auto& item : fs::directory_iterator(appdata.path() / "log", ec))
      all += ChildProcess::readFile(item.path());
    return all;
  }

  std::unique_ptr<ChildProcess> startServer() {
    // The second start in a test uses the same port and log directory as the first, so the earlier
    // process must have ended. The 4096-byte limit is what the oversized batch of the first test
    // exceeds.
    return children.launch(
        buildDir() / "kovatornixrc", {},
        std::map<std::string, std::string>{{"KOVA_COMMON_APPDATA", appdata.path().string()},
                                           {"KOVA_LOG_DIR", (appdata.path() / "log").string()},
                                           {"KOVA_METRICS_PORT", std::to_string(port.port())},
                                           {"KOVA_MAX_PAYLOAD_BYTES", "4096"},
                                           {"KOVA_TEST_RECONNECT_MS", "200"},
                                           {"KOVA_TEST_DB_PROBE_MS", "200"}});
  }

  Answer get(const std::string& path) const {
    httplib::Client client("127.0.0.1", port.port());
    client.set_connection_timeout(5s);
    client.set_read_timeout(30s);
    const auto result = client.Get(path.c_str());
    // A refused connection and a time-out both end here and give status 0 with an empty body.
    if (!result) return {};
    return {result->status, result->body};
  }

  bool waitStatus(const std::string& path, int status, std::chrono::seconds timeout = 60s) const {
    return testsupport::waitFor([&] { return get(path).status == status; }, timeout, 50ms);
  }

  // Runs a program to its end; its exit code, its output in out.
  int run(const fs::path& program, const std::vector<std::string>& args, std::string& out) {
    // The counter gives each run a directory of its own, so the output of one tool does not
    // overwrite that of another.
    const fs::path dir = appdata.path() / ("tool" + std::to_string(runs++));
    fs::create_directories(dir);
    ChildProcess child(program, args, {}, dir);
    // Waits for the end before the output is read below, since a running program could still be
    // writing.
    const int code = child.exitCode(60s);
    out = child.out() + child.err();
    return code;
  }

  fs::path saveMetrics() {
    const Answer answer = get("/metrics");
    // This does not stop the caller, but any answer other than 200 marks the test as failed, even
    // inside a polling loop. Wait for the server to answer before polling sample() or samples().
    EXPECT_EQ(answer.status, 200);
    const fs::path file = appdata.path() / ("metrics" + std::to_string(runs++) + ".txt");
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // another program opens it.
    std::ofstream(file, std::ios::binary) << answer.body;
    return file;
  }

  // /metrics read by the Prometheus client's parser.
  Samples samples() {
    const fs::path file = saveMetrics();
    std::string out;
    Samples values;
    const int code = run("/usr/bin/python3", {KOVA_METRICS_PARSER, file.string()}, out);
    EXPECT_EQ(code, 0) << out;
    // A failed parse gives an empty map, which sample() then reports as -1.
    if (code != 0) return values;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
      // Split at the last space, because label values may contain spaces themselves. The line
      // kova_mqtt_connected 1 becomes the key kova_mqtt_connected with the value 1.0.
      const auto space = line.rfind(' ');
      if (space != std::string::npos)
        values[line.substr(0, space)] = std::stod(line.substr(space + 1));
    }
    return values;
  }

  // promtool's checks of the exposition format and the naming conventions.
  void expectPromtoolAccepts() {
    const fs::path file = saveMetrics();
    std::string out;
    // The shell is there for the redirection, as promtool reads the metrics from standard input.
    // The file name arrives as $0, outside the script text, so it needs no escaping.
    EXPECT_EQ(run("/bin/sh", {"-c", "promtool check metrics < \"$0\"", file.string()}, out), 0)
        << out;
  }

  // Returns -1 for a missing sample, which keeps it apart from a real 0. Each call fetches
  // /metrics anew, so figures that must belong together should come from one samples() map.
  double sample(const std::string& name) {
    const Samples values = samples();
    const auto it = values.find(name);
    return it == values.end() ? -1 : it->second;
  }

  int scalar(const std::string& sql) { return std::stoi(database->scalar(sql)); }

  // One batch of one summary of machine m at minute `minute` of the hour
  // that began two hours before the test (UTC).
  std::string batch(int machine, int minute) const {
    char when[40];
    std::tm utc{};
    // If the test starts at 14:37 UTC, hourStart is 12:00 and minute 7 gives 12:07:00.000Z. The
    // conversion below uses gmtime_r because the process itself runs in the UTC-3 zone.
    const std::time_t at = hourStart + minute * 60;
    ::gmtime_r(&at, &utc);
    std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:00.000Z", &utc);
    std::string payload;
    for (const auto& line : ingesttest::summary(serial(machine), when)) payload += line + "\r\n";
    return payload;
  }

  void publish(int machine, const std::string& payload) {
    probe->publish("/IoT/" + serial(machine) + "/RESUMO", payload);
  }

  // The count runs from the subscription on and is not reset, so callers wait for running totals,
  // not for the acknowledgements of one round.
  std::size_t acks() const {
    std::size_t n = 0;
    for (int m = 1; m <= kMachines; ++m) n += probe->count("/IoT/" + serial(m) + "/RESUMOACK");
    return n;
  }

  testsupport::ScopedTimeZone zone{ingesttest::kUtcMinus3};
  // Members are built in this order and destroyed in reverse: appdata must stay above children,
  // which takes its path, and broker above probe, which is connected to it.
  testsupport::TempDir appdata;
  testsupport::ReservedPort port;
  std::unique_ptr<testsupport::TestDatabase> database;
  testsupport::PrivateBroker broker;
  std::unique_ptr<ingesttest::MqttProbe> probe;
  int runs = 0;
  ChildLauncher children{appdata.path()};
  // The integer division cuts to the full hour: 1000000 becomes 997200, and two hours less is
  // 990000. Being fixed once per test, it keeps all batches in one hour that is already over, even
  // if the clock passes a full hour meanwhile.
  const std::time_t hourStart = std::time(nullptr) / 3600 * 3600 - 2 * 3600;
};

TEST_F(MetricsProcessTest, figures_of_a_known_run_and_of_the_next_start_cycle) {
  auto server = startServer();
  ASSERT_TRUE(waitStatus("/readyz", 200)) << get("/readyz").body << server->err();
  EXPECT_EQ(get("/livez").status, 200);
  EXPECT_NE(serverLog().find("Metrics at http://127.0.0.1:" + std::to_string(port.port()) +
                             "/metrics (health: /livez, /readyz)"),
            std::string::npos);

  // The start-up cycle ends before any summary comes: the hours it would
  // consolidate of summaries stored meanwhile would be missing from the
  // next start's figures compared below.
  ASSERT_TRUE(testsupport::waitFor(
      [&] { return sample("kova_consolidation_cycle_duration_seconds_count") >= 1; }, 120s, 200ms))
      << get("/metrics").body << server->err();

  // 50 batches of one summary each, one at a time per machine as
  // collectors send them; then the last one again, and one over the limit.
  for (int i = 0; i < kBatchesEach; ++i) {
    // One batch for each machine, then a wait for all of them: the total must reach 5 after the
    // first round and 50 after the tenth.
    for (int m = 1; m <= kMachines; ++m) publish(m, batch(m, i));
    ASSERT_TRUE(testsupport::waitFor(
        [&] { return acks() == static_cast<std::size_t>(kMachines * (i + 1)); }, 30s))
        << acks() << server->err();
  }
  // Minute 9 of machine 5 was the last batch sent. Its repeat is acknowledged, making 51, but adds
  // no stored summary.
  publish(kMachines, batch(kMachines, kBatchesEach - 1));
  ASSERT_TRUE(testsupport::waitFor([&] { return acks() == kMachines * kBatchesEach + 1; }, 30s));
  // Minute 50 was not used before, so this batch is refused for its size and not as a duplicate.
  // No acknowledgement comes for it, hence the wait below on the server's own counters.
  publish(1, batch(1, 50) + std::string(5000, 'x'));
  ASSERT_TRUE(testsupport::waitFor(
      [&] {
        return sample("kova_batches_received_total") == kMachines * kBatchesEach + 2 &&
               sample("kova_summaries_stored_total") == kMachines * kBatchesEach;
      },
      60s, 500ms))
      << get("/metrics").body;

  expectPromtoolAccepts();
  const Samples values = samples();
  // Received is 50 + 1 repeat + 1 oversized = 52. The oversized one is not acknowledged, which
  // leaves 51, and the repeat opens no store transaction, which leaves 50.
  const std::map<std::string, double> expected{
      {"kova_batches_received_total", 52},
      {"kova_batches_acknowledged_total", 51},
      {"kova_batches_duplicate_total", 1},
      {"kova_batches_refused_total{reason=\"too_large\"}", 1},
      {"kova_batches_refused_total{reason=\"write_failed\"}", 0},
      {"kova_summaries_stored_total", 50},
      {"kova_summaries_dropped_total{reason=\"invalid\"}", 0},
      {"kova_summaries_waiting", 0},
      {"kova_summaries_waiting_bytes", 0},
      {"kova_batch_acknowledgement_duration_seconds_count", 51},
      {"kova_store_transaction_duration_seconds_count", 50},
      {"kova_mqtt_connected", 1},
      {"kova_database_up", 1},
      {"kova_mqtt_reconnections_total", 0},
  };
  for (const auto& [name, value] : expected) {
    const auto it = values.find(name);
    // Figures expected to be 0 must be present too; a missing series is an error here, not a zero.
    ASSERT_NE(it, values.end()) << name;
    EXPECT_EQ(it->second, value) << name;
  }
  EXPECT_EQ(scalar("select count(*) from resumo"), kMachines * kBatchesEach);

  // The next start's cycle consolidates the hours of those summaries.
  server->signal(SIGTERM);
  // The first server must be gone before the next start, which listens on the same port.
  ASSERT_EQ(server->exitCode(60s), 0) << server->err();
  auto again = startServer();
  ASSERT_TRUE(waitStatus("/livez", 200)) << again->err();
  ASSERT_TRUE(testsupport::waitFor(
      [&] { return sample("kova_consolidation_cycle_duration_seconds_count") >= 1; }, 120s, 500ms))
      << get("/metrics").body << again->err();
  const Samples cycle = samples();
  const double hours = cycle.at("kova_consolidated_hour_rows_total");
  EXPECT_GT(hours, 0);
  // The counter covers this process alone and the table covers both starts. They agree because the
  // first cycle ended before any summary was stored and so added no rows.
  EXPECT_EQ(hours, scalar("select count(*) from consolidadohora"));
  EXPECT_GT(cycle.at("kova_consolidation_last_complete_cycle_timestamp_seconds"),
            static_cast<double>(std::time(nullptr) - 600));
  for (const char* level : {"hour", "day", "week", "month"})
    EXPECT_EQ(cycle.at(std::string("kova_consolidation_pass_duration_seconds_count{level=\"") +
                       level + "\"}"),
              1)
        << level;
  EXPECT_EQ(cycle.at("kova_batches_received_total"), 0) << "a new process counts from 0";
  again->signal(SIGTERM);
  EXPECT_EQ(again->exitCode(60s), 0) << again->err();
}

TEST_F(MetricsProcessTest, readiness_follows_the_broker_while_the_loop_stays_live) {
  auto server = startServer();
  ASSERT_TRUE(waitStatus("/readyz", 200)) << get("/readyz").body << server->err();
  EXPECT_EQ(get("/readyz").body, "ready\n");

  broker.stop();
  ASSERT_TRUE(waitStatus("/readyz", 503)) << get("/readyz").body;
  // One answer is kept so that all the reasons below are checked against the same moment.
  const std::string reasons = get("/readyz").body;
  EXPECT_NE(reasons.find("mqtt: not connected to 127.0.0.1:" + std::to_string(broker.port())),
            std::string::npos)
      << reasons;
  EXPECT_NE(reasons.find("server: waiting for the MQTT broker"), std::string::npos) << reasons;
  EXPECT_NE(reasons.find("workers: persisResumo not running"), std::string::npos) << reasons;
  // The broker's loss must not be reported as a database fault as well.
  EXPECT_EQ(reasons.find("database"), std::string::npos) << reasons;
  EXPECT_EQ(get("/livez").status, 200);
  EXPECT_EQ(sample("kova_mqtt_connected"), 0);

  // The configuration is not written again, so the server can find the broker only at its former
  // host and port.
  broker.start();
  ASSERT_TRUE(waitStatus("/readyz", 200)) << get("/readyz").body << server->err();
  EXPECT_EQ(sample("kova_mqtt_connected"), 1);
  // The first connection does not count: the figure was 0 in the run without an interruption and
  // is 1 after this single one.
  EXPECT_EQ(sample("kova_mqtt_reconnections_total"), 1);

  server->signal(SIGTERM);
  EXPECT_EQ(server->exitCode(60s), 0) << server->err();
}

TEST_F(MetricsProcessTest, readiness_follows_the_database) {
  const auto& pg = testsupport::pgServer();
  testsupport::TcpProxy proxy(pg.host.empty() ? "127.0.0.1" : pg.host, pg.port);
  // Replaces the configuration from SetUp and must come before the start, so that the server
  // reaches PostgreSQL through the proxy and the test can cut that link.
  ingesttest::writeConfig(*database, proxy.port(), broker.host(), broker.port());
  auto server = startServer();
  ASSERT_TRUE(waitStatus("/readyz", 200)) << get("/readyz").body << server->err();

  proxy.cut();
  ASSERT_TRUE(waitStatus("/readyz", 503)) << get("/readyz").body;
  EXPECT_NE(get("/readyz").body.find("database: not reachable"), std::string::npos);
  EXPECT_EQ(get("/livez").status, 200);
  EXPECT_EQ(sample("kova_database_up"), 0);

  proxy.restore();
  ASSERT_TRUE(waitStatus("/readyz", 200)) << get("/readyz").body << server->err();
  EXPECT_EQ(sample("kova_database_up"), 1);

  server->signal(SIGTERM);
  EXPECT_EQ(server->exitCode(60s), 0) << server->err();
}

TEST_F(MetricsProcessTest, a_port_of_0_serves_nothing_and_a_wrong_one_fails_the_start) {
  // A ChildProcess gets KOVA_METRICS_PORT=0 unless told otherwise.
  const fs::path out = appdata.path() / "off";
  fs::create_directories(out);
  ChildProcess off(buildDir() / "kovatornixrc", {},
                   {{"KOVA_COMMON_APPDATA", appdata.path().string()},
                    {"KOVA_LOG_DIR", (appdata.path() / "log").string()}},
                   out);
  // There is no endpoint to ask, so the start is recognised by the sessions open on the test
  // database. Without this wait the log check below could pass merely because nothing had been
  // logged yet.
  ASSERT_TRUE(testsupport::waitFor(
      [&] {
        return scalar("select count(*) from pg_stat_activity where datname = '" + database->name() +
                      "'") >= 2;
      },
      60s))
      << off.err();
  EXPECT_EQ(serverLog().find("Metrics at"), std::string::npos) << serverLog();
  off.signal(SIGTERM);
  EXPECT_EQ(off.exitCode(60s), 0) << off.err();

  const fs::path wrongOut = appdata.path() / "wrong";
  fs::create_directories(wrongOut);
  // 70000 is above 65535, the highest port. The process must end by itself with code 1 and name
  // the value on its error output.
  ChildProcess wrong(buildDir() / "kovatornixrc", {},
                     {{"KOVA_COMMON_APPDATA", appdata.path().string()},
                      {"KOVA_LOG_DIR", (appdata.path() / "log").string()},
                      {"KOVA_METRICS_PORT", "70000"}},
                     wrongOut);
  EXPECT_EQ(wrong.exitCode(60s), 1);
  EXPECT_NE(wrong.err().find("KOVA_METRICS_PORT is not a port number: 70000"), std::string::npos)
      << wrong.err();
}

}  // namespace
