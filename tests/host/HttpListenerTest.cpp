// The answering thread of our HTTP servers ends however soon after its
// start it is stopped: a stop before the library has begun listening used
// to be lost, and the process hung in its shutdown.

#include <gtest/gtest.h>
#include <httplib.h>

#include <future>

#include "host/HttpListener.h"

using namespace std::chrono_literals;

TEST(HttpListener, StopsAtOnceAfterStartAndAfterServing) {
  for (int i = 0; i < 200; ++i) {
    SCOPED_TRACE(i);
    httplib::Server server;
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
