#pragma once
// Access to the real PostgreSQL and mosquitto that scripts/test-servers
// starts for the suite. A test that needs one calls KOVA_REQUIRE_PG() or
// KOVA_REQUIRE_MQTT(): outside CI it is skipped when the servers are not
// there; under CI=true it fails.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "db/ConnectionParams.h"

namespace testsupport {

struct PgServer {
  std::string host;
  int port = 0;
  std::string user;
  std::string password;
  std::string templateDb;
  std::string binDir;  // pg_ctl, initdb, psql
  std::string schemaFile;
};

struct MqttServer {
  std::string host;
  int port = 0;
  int tlsPort = 0;
  std::string caFile;
  std::string mosquittoBin;
};

bool inCI();
// Empty optional-like: port == 0 when the harness did not export it.
const PgServer& pgServer();
const MqttServer& mqttServer();

// Where a worker or a data access object connects to reach database on the
// test server; password, when given, replaces the server's.
db::ConnectionParams databaseParams(const std::string& database, const std::string& password = "");
// A connection nothing listens at (a free local port).
db::ConnectionParams unreachableDatabase();

// A database of its own for one test, copied from the schema template and
// dropped when the object goes.
class TestDatabase {
 public:
  TestDatabase();
  ~TestDatabase();
  TestDatabase(const TestDatabase&) = delete;
  TestDatabase& operator=(const TestDatabase&) = delete;
  const std::string& name() const { return name_; }
  // Runs SQL (several statements allowed) on this database; throws on error.
  void exec(const std::string& sql) const;
  // First column of the first row, or "" when there is none / it is null.
  std::string scalar(const std::string& sql) const;

 private:
  std::string name_;
};

// A temporary folder removed with the object.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Polls cond every `step` until it holds or the time-out passes (for threads
// other than the loop's; loop-driven tests use EventLoop::runUntil).
bool waitFor(const std::function<bool()>& cond,
             std::chrono::milliseconds timeout = std::chrono::seconds(10),
             std::chrono::milliseconds step = std::chrono::milliseconds(5));

// A loopback TCP port held bound (SO_REUSEADDR, not listening) while the
// object lives: connections to it are refused, no other process's bind or
// outgoing connection takes it, and a server that binds with SO_REUSEADDR
// (mosquitto, PostgreSQL) can still listen on it. This closes the race
// between picking a free port and a server binding it.
class ReservedPort {
 public:
  ReservedPort();
  ~ReservedPort();
  ReservedPort(const ReservedPort&) = delete;
  ReservedPort& operator=(const ReservedPort&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A loopback port where nothing listens, reserved (as ReservedPort) for the
// rest of the process, for tests that need a server that is not there.
int freeTcpPort();

}  // namespace testsupport

#define KOVA_REQUIRE_PG()                                                            \
  do {                                                                               \
    if (::testsupport::pgServer().port == 0) {                                       \
      if (::testsupport::inCI()) FAIL() << "test PostgreSQL not available under CI"; \
      GTEST_SKIP() << "test PostgreSQL not available (run ./test.sh)";               \
    }                                                                                \
  } while (0)

#define KOVA_REQUIRE_MQTT()                                                         \
  do {                                                                              \
    if (::testsupport::mqttServer().port == 0) {                                    \
      if (::testsupport::inCI()) FAIL() << "test mosquitto not available under CI"; \
      GTEST_SKIP() << "test mosquitto not available (run ./test.sh)";               \
    }                                                                               \
  } while (0)
