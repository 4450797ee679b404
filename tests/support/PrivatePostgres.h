#pragma once
// A PostgreSQL 15 cluster of a test's own, for tests that stop the server
// the hard way and start it again (the suite's shared cluster must stay up).
// Made with scripts/lib.sh as scripts/test-servers makes the shared one: a
// free loopback port, password logins for user "kova", the schema loaded
// into the database "kova". Created running; destroyed stopped and removed.

#include <string>

#include "db/ConnectionParams.h"

namespace testsupport {

class PrivatePostgres {
 public:
  // Throws std::runtime_error (with the scripts' output) when the cluster
  // cannot be made or started.
  PrivatePostgres();
  ~PrivatePostgres();
  PrivatePostgres(const PrivatePostgres&) = delete;
  PrivatePostgres& operator=(const PrivatePostgres&) = delete;

  // Where the database "kova" (or another of the cluster) is.
  db::ConnectionParams params(const std::string& database = "kova") const;
  int port() const { return port_; }
  // Runs SQL (several statements allowed) on "kova" (or database) over a
  // connection of its own; throws on error.
  void exec(const std::string& sql, const std::string& database = "kova") const;
  // First column of the first row, or "" when there is none / it is null;
  // on database when given.
  std::string scalar(const std::string& sql, const std::string& database = "kova") const;

  // pg_ctl stop -m immediate: every backend ends at once, no shutdown
  // checkpoint, as when the server crashes.
  void stopImmediately();
  // Starts the cluster again on its port and waits until it answers.
  void start();

 private:
  // Runs a shell command with scripts/lib.sh loaded and DIR, PW and PORT
  // set; its standard output (its errors go to the test's). Throws when it
  // fails.
  std::string shell(const std::string& command) const;

  std::string dir_;
  std::string password_;
  int port_ = 0;
};

}  // namespace testsupport
