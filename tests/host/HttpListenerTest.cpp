// The answering thread of our HTTP servers ends however soon after its
// start it is stopped: a stop before the library has begun listening used
// to be lost, and the process hung in its shutdown. Nor does a client that
// is served hold the stop.

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "host/HttpListener.h"
#include "host/RawConnection.h"
#include "support/TestServers.h"

using namespace std::chrono_literals;

TEST(HttpListener, StopsAtOnceAfterStartAndAfterServing) {
  for (int i = 0; i < 200; ++i) {
    SCOPED_TRACE(i);
    host::HttpServer server(host::HttpLimits{});
    server.Get("/", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("ok", "text/plain");
    });
    const int port = server.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port, 0);
    host::HttpListener listener;
    listener.start(server);
    if (i % 20 == 0) {  // now and then a request first
      httplib::Client client("127.0.0.1", port);
      const auto res = client.Get("/");
      ASSERT_TRUE(res);
      EXPECT_EQ(res->body, "ok");
    }
    auto stopped = std::async(std::launch::async, [&] { listener.stop(); });
    ASSERT_EQ(stopped.wait_for(10s), std::future_status::ready) << "the listener did not end";
    EXPECT_FALSE(listener.started());
  }
}

// A client that sends its headers a line at a time, each well within the
// read time-out, and never their end: the stop ends its connection instead
// of waiting for the client to give up.
TEST(HttpListener, StopEndsAConnectionThatNeverFinishesItsRequest) {
  auto server = std::make_unique<host::HttpServer>(host::HttpLimits{});
  server->Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("ok", "text/plain");
  });
  const int port = server->bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  auto listener = std::make_unique<host::HttpListener>();
  listener->start(*server);

  std::atomic<bool> serverGone{false};
  std::atomic<bool> closedByServer{false};
  std::atomic<int> linesSent{0};
  std::thread client([&] {
    hosttest::RawConnection connection(port);
    if (!connection.send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n")) return;
    while (!serverGone) {
      if (connection.closedWithin(300ms) || !connection.send("X-Slow: 1\r\n")) {
        closedByServer = !serverGone;
        return;
      }
      ++linesSent;
    }
  });
  ASSERT_TRUE(testsupport::waitFor([&] { return linesSent >= 3; }));
  listener.reset();
  server.reset();
  // The client goes on until this flag; the server must have ended it by now.
  EXPECT_TRUE(testsupport::waitFor([&] { return closedByServer.load(); }, 30s));
  serverGone = true;
  client.join();
}

// A body within the limit is taken whole however it is sent: a chunked one
// also carries its framing, which does not count against the limit.
TEST(HttpListener, ABodyWithinTheLimitIsTakenAlsoInChunks) {
  host::HttpServer server(host::HttpLimits{.maxBodyBytes = 1000});
  server.Post("/", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(std::to_string(req.body.size()), "text/plain");
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  host::HttpListener listener;
  listener.start(server);
  std::string oneByteChunks;
  for (int i = 0; i < 1000; ++i) oneByteChunks += "1\r\nx\r\n";
  const struct {
    const char* name;
    std::string request;
    int status;
  } cases[] = {
      {"length at the limit",
       "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1000\r\n\r\n" +
           std::string(1000, 'x'),
       200},
      {"one chunk at the limit",
       "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n3e8\r\n" +
           std::string(1000, 'x') + "\r\n0\r\n\r\n",
       200},
      {"chunks of one byte",
       "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: Chunked\r\n\r\n" + oneByteChunks +
           "0\r\n\r\n",
       200},
      {"length over the limit",
       "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1001\r\n\r\n" +
           std::string(1001, 'x'),
       413},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    hosttest::RawConnection connection(port);
    ASSERT_TRUE(connection.send(c.request));
    EXPECT_EQ(connection.answerStatus(30s), c.status);
  }
}

TEST(HttpListener, LoopbackHostsAreNamedAsBrowsersSendThem) {
  struct Case {
    int port;
    std::vector<std::string> hosts;
  };
  const std::vector<Case> cases = {
      {8765, {"localhost:8765", "127.0.0.1:8765", "[::1]:8765"}},
      // Port 80 is left out of the Host and Origin a browser sends.
      {80, {"localhost:80", "localhost", "127.0.0.1:80", "127.0.0.1", "[::1]:80", "[::1]"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.port);
    auto hosts = host::loopbackHosts(c.port);
    auto expected = c.hosts;
    std::sort(hosts.begin(), hosts.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(hosts, expected);
  }
}
