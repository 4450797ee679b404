// The answering thread of our HTTP servers ends however soon after its
// start it is stopped: a stop before the library has begun listening used
// to be lost, and the process hung in its shutdown.

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <future>
#include <string>
#include <vector>

#include "host/HttpListener.h"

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
