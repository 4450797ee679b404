// The metrics server in the test's own process: what it answers depends on
// whether the main loop runs, and it ends with requests still waiting for a
// loop that does not.

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "config/uCompoundFormData.h"
#include "config/uDBCfgFormData.h"
#include "core/uSrvDataModule.h"
#include "host/MetricsServer.h"
#include "host/RawConnection.h"
#include "platform/EventLoop.h"
#include "platform/Paths.h"
#include "support/TcpProxy.h"
#include "support/TestServers.h"

namespace {

using namespace std::chrono_literals;

struct Answer {
  int status = 0;
  std::string body;
};

Answer get(int port, const std::string& path) {
  httplib::Client client("127.0.0.1", port);
  client.set_connection_timeout(5s);
  client.set_read_timeout(30s);
  const auto result = client.Get(path.c_str());
  if (!result) return {};
  return {result->status, result->body};
}

std::size_t openDescriptors() {
  return static_cast<std::size_t>(std::distance(
      std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator()));
}

class MetricsServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // No conf.json: default settings, a database nobody serves.
    ::setenv("KOVA_COMMON_APPDATA", appdata.path().c_str(), 1);
    core = std::make_unique<core::TSrvDataModule>(loop);
    options.loopTimeout = 200ms;
  }

  // The answer to path, asked from another thread while this one runs the
  // loop (runLoop) or leaves it idle.
  Answer ask(host::TMetricsServer& server, const std::string& path, bool runLoop) {
    auto answer = std::async(std::launch::async, [&] { return get(server.port(), path); });
    if (runLoop)
      loop.runUntil([&] { return answer.wait_for(0s) == std::future_status::ready; }, 30s);
    return answer.get();
  }

  testsupport::TempDir appdata;
  platform::EventLoop loop;
  std::unique_ptr<core::TSrvDataModule> core;
  host::TMetricsServer::Options options;
};

TEST_F(MetricsServerTest, livez_answers_by_whether_the_loop_runs) {
  host::TMetricsServer server(loop, *core, 0, options);
  const Answer idle = ask(server, "/livez", false);
  EXPECT_EQ(idle.status, 503);
  EXPECT_EQ(idle.body, "loop: no answer within 200 ms\n");
  const Answer running = ask(server, "/livez", true);
  EXPECT_EQ(running.status, 200);
  EXPECT_EQ(running.body, "ok\n");
}

TEST_F(MetricsServerTest, readyz_names_every_reason_of_a_server_not_started) {
  core->mqttCli.setBrokerHostName("broker.test");
  core->mqttCli.setBrokerPort(18830);
  core->registerWorker("persisResumo", [](const auto&) { return nullptr; });
  core->registerWorker("consoRes", [](const auto&) { return nullptr; });
  host::TMetricsServer server(loop, *core, 0, options);
  const Answer notStarted = ask(server, "/readyz", true);
  EXPECT_EQ(notStarted.status, 503);
  EXPECT_EQ(notStarted.body,
            "mqtt: not connected to broker.test:18830\n"
            "server: not started\n"
            "workers: persisResumo not running\n"
            "workers: consoRes not running\n"
            "database: not reachable\n");
  const Answer idle = ask(server, "/readyz", false);
  EXPECT_EQ(idle.status, 503);
  EXPECT_EQ(idle.body, "loop: no answer within 200 ms\ndatabase: not reachable\n");
}

// A database whose link holds but carries nothing (a network fault that
// drops packets) shows as down within the probe's deadline, not after the
// link's own time-outs, and as up again once it answers.
TEST_F(MetricsServerTest, a_database_that_stops_answering_shows_as_down_within_the_deadline) {
  KOVA_REQUIRE_PG();
  testsupport::TestDatabase database;
  const auto& pg = testsupport::pgServer();
  testsupport::TcpProxy proxy(pg.host, pg.port);
  config::TDBCfgFormData dbCfg;
  dbCfg.fill("127.0.0.1", database.name(), pg.user, pg.password, proxy.port());
  config::TCompoundFormData file;
  file.collection = {{"database", &dbCfg}};
  file.saveToFile(platform::dataFolder(false) / "conf.json");
  core = std::make_unique<core::TSrvDataModule>(loop);
  options.databaseTimeout = 300ms;
  host::TMetricsServer server(loop, *core, 0, options);
  const std::string up = "\nkova_database_up 1\n", down = "\nkova_database_up 0\n";

  EXPECT_NE(ask(server, "/metrics", true).body.find(up), std::string::npos);
  proxy.stall();
  const Answer stalled = ask(server, "/metrics", true);
  EXPECT_EQ(stalled.status, 200);
  EXPECT_NE(stalled.body.find(down), std::string::npos) << stalled.body;
  proxy.resume();
  EXPECT_NE(ask(server, "/metrics", true).body.find(up), std::string::npos);
}

TEST_F(MetricsServerTest, metrics_are_served_in_the_text_format_and_a_wrong_port_is_refused) {
  host::TMetricsServer server(loop, *core, 0, options);
  httplib::Client client("127.0.0.1", server.port());
  const auto result = client.Get("/metrics");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 200);
  EXPECT_EQ(result->get_header_value("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_NE(result->body.find("\nkova_database_up 0\n"), std::string::npos) << result->body;
  EXPECT_EQ(get(server.port(), "/other").status, 404);

  // The same port twice: the second server is refused, not let in beside it.
  EXPECT_THROW({ host::TMetricsServer second(loop, *core, server.port(), options); },
               std::runtime_error);

  const struct {
    const char* value;
    int port;  // -1: refused
  } cases[] = {{"", host::kDefaultMetricsPort},
               {"0", 0},
               {"9100", 9100},
               {"65535", 65535},
               {"65536", -1},
               {"-1", -1},
               {"91a", -1},
               {" 91", -1}};
  for (const auto& c : cases) {
    ::setenv("KOVA_METRICS_PORT", c.value, 1);
    if (c.port < 0)
      EXPECT_THROW(host::metricsPortFromEnvironment(), std::invalid_argument) << c.value;
    else
      EXPECT_EQ(host::metricsPortFromEnvironment(), c.port) << c.value;
  }
  ::unsetenv("KOVA_METRICS_PORT");
  EXPECT_EQ(host::metricsPortFromEnvironment(), host::kDefaultMetricsPort);
}

TEST_F(MetricsServerTest, a_request_naming_another_host_is_refused) {
  // A page of another site that reached the port through DNS rebinding sends
  // its own name: nothing is answered to it, on any path.
  host::TMetricsServer server(loop, *core, 0, options);
  const std::string port = std::to_string(server.port());
  const struct {
    std::string host;
    bool served;
  } cases[] = {{"127.0.0.1:" + port, true},
               {"localhost:" + port, true},
               {"[::1]:" + port, true},
               {"LocalHost:" + port, true},
               {"localhost:19464", true},  // a tunnel's own port
               {"127.0.0.1", true},
               {"attacker.example:" + port, false},
               {"attacker.example", false},
               {"localhost.attacker.example:" + port, false},
               {"127.0.0.1.attacker.example", false},
               {"", false}};
  for (const auto& c : cases) {
    for (const char* path : {"/metrics", "/livez", "/readyz"}) {
      SCOPED_TRACE(c.host + path);
      auto answer = std::async(std::launch::async, [&] {
        httplib::Client client("127.0.0.1", server.port());
        client.set_read_timeout(30s);
        return client.Get(path, {{"Host", c.host}});
      });
      loop.runUntil([&] { return answer.wait_for(0s) == std::future_status::ready; }, 30s);
      const auto result = answer.get();
      ASSERT_TRUE(result);
      if (!c.served) {
        EXPECT_EQ(result->status, 421);
        EXPECT_EQ(result->body, "Misdirected request: unknown Host.\n");
        continue;
      }
      // /readyz of a server not started answers 503, but to us it answers.
      EXPECT_NE(result->status, 421) << result->body;
      if (std::string(path) == "/metrics") {
        EXPECT_NE(result->body.find("kova_database_up"), std::string::npos) << result->body;
      }
    }
  }
}

// No request here has a body: one that declares a length is answered 413
// without waiting for it, and one that comes without a length is cut off,
// as is a head that never ends; either way the server stops reading (the
// client's sending fails long before all of it went).
TEST_F(MetricsServerTest, a_request_body_or_head_past_its_limit_is_refused_unread) {
  host::TMetricsServer server(loop, *core, 0, options);
  const std::string post = "POST /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  const std::size_t streamed = std::size_t{64} << 20;
  const std::string bodyBlock(std::size_t{64} << 10, 'x');
  std::string headerLines;  // short lines: the library bounds each one, not their number
  while (headerLines.size() < bodyBlock.size())
    headerLines += "X-Filler: " + std::string(88, 'x') + "\r\n";
  const struct {
    const char* name;
    std::string head;
    std::size_t bodyBytes;  // sent after the head, until the server stops reading
    const std::string& block;
    int status;
  } cases[] = {
      {"4 GiB declared, none sent", post + "Content-Length: 4294967296\r\n\r\n", 0, bodyBlock, 413},
      {"4 GiB declared and sent", post + "Content-Length: 4294967296\r\n\r\n", streamed, bodyBlock,
       413},
      {"chunked", post + "Transfer-Encoding: chunked\r\n\r\n4000000\r\n", streamed, bodyBlock, 400},
      {"headers that never end", "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n", streamed,
       headerLines, 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    hosttest::RawConnection connection(server.port());
    ASSERT_TRUE(connection.send(c.head));
    const std::string& block = c.block;
    std::size_t sent = 0;
    while (sent < c.bodyBytes && connection.send(block)) sent += block.size();
    EXPECT_LE(sent, c.bodyBytes / 2);
    EXPECT_EQ(connection.answerStatus(30s), c.status);
  }
}

// More connections than the bound: the ones over it are closed at once,
// none holds a descriptor while it waits for a worker, and once they are
// gone a request is answered again.
TEST_F(MetricsServerTest, connections_over_the_bound_are_closed_at_once) {
  options.maxConnections = 16;
  host::TMetricsServer server(loop, *core, 0, options);
  const std::size_t clients = options.maxConnections * 4;
  const std::size_t before = openDescriptors();
  // Ours, the server's and one it is closing.
  const std::size_t allowed = before + clients + options.maxConnections + 4;
  std::size_t most = 0;
  std::vector<std::unique_ptr<hosttest::RawConnection>> connections;
  for (std::size_t i = 0; i < clients; ++i) {
    connections.push_back(std::make_unique<hosttest::RawConnection>(server.port()));
    ASSERT_TRUE(connections.back()->connected());
    most = std::max(most, openDescriptors());
  }
  EXPECT_TRUE(testsupport::waitFor(
      [&] {
        most = std::max(most, openDescriptors());
        return std::count_if(connections.begin(), connections.end(), [](auto& connection) {
                 return connection->closedWithin(0ms);
               }) >= static_cast<long>(clients - options.maxConnections);
      },
      60s));
  EXPECT_LE(most, allowed) << "descriptors before: " << before;
  connections.clear();
  EXPECT_TRUE(
      testsupport::waitFor([&] { return get(server.port(), "/metrics").status == 200; }, 30s));
}

}  // namespace
