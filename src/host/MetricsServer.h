#pragma once
// The service's metrics and health endpoints, on 127.0.0.1 only:
//   GET /metrics  the process's metrics in the Prometheus text format
//   GET /livez    200 when the main loop answers, 503 when it does not
//   GET /readyz   200 when MQTT is connected, the database answers and the
//                 worker threads run; 503 otherwise, one reason a line
// The requests are served on the HTTP library's own threads. What belongs to
// the loop (the MQTT state, the workers) is read there by a task posted to
// it; a loop that does not take it within the time-out is an answer too.
// The database is asked over a connection of this server's own.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "core/uSrvDataModule.h"
#include "platform/EventLoop.h"

namespace host {

inline constexpr int kDefaultMetricsPort = 9765;

// KOVA_METRICS_PORT: the port on 127.0.0.1 (default kDefaultMetricsPort; 0:
// no metrics server). Throws std::invalid_argument for a value that is not a
// port number.
int metricsPortFromEnvironment();

class TMetricsServer {
 public:
  struct Options {
    // How long a request waits for the loop to answer.
    std::chrono::milliseconds loopTimeout{std::chrono::seconds(2)};
    // How long the database's round trip may take before it counts as
    // down; opening a connection again takes at most the same, rounded up
    // to whole seconds and at least 2 (libpq's least).
    std::chrono::milliseconds databaseTimeout{std::chrono::seconds(2)};
    // Connections served or waiting at once; more are closed unread.
    std::size_t maxConnections = 64;
  };

  // Listens on 127.0.0.1:port (0: any free port); throws std::runtime_error
  // when it cannot. core must outlive this server.
  TMetricsServer(platform::EventLoop& loop, core::TSrvDataModule& core, int port);
  TMetricsServer(platform::EventLoop& loop, core::TSrvDataModule& core, int port, Options options);
  // Stops listening and waits for the requests in progress.
  ~TMetricsServer();
  TMetricsServer(const TMetricsServer&) = delete;
  TMetricsServer& operator=(const TMetricsServer&) = delete;

  int port() const;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace host
