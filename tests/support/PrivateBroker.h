#pragma once
// A mosquitto broker of a test's own, on a loopback port reserved for it, for tests that
// stop and start the broker or need a configuration of their own (a password
// file). The binary is $KOVA_TEST_MOSQUITTO (else /usr/sbin/mosquitto).
// Created stopped; destroyed stopped.

#include <sys/types.h>

#include <string>

#include "support/TestServers.h"

namespace testsupport {

class PrivateBroker {
 public:
  struct Options {
    // When set, the broker refuses anonymous clients and knows this one user
    // (password file made with mosquitto_passwd).
    std::string username;
    std::string password;
  };

  PrivateBroker();
  explicit PrivateBroker(Options options);
  ~PrivateBroker();
  PrivateBroker(const PrivateBroker&) = delete;
  PrivateBroker& operator=(const PrivateBroker&) = delete;

  std::string host() const { return "127.0.0.1"; }
  int port() const { return port_.port(); }

  // Starts the broker and waits until it accepts connections; throws
  // std::runtime_error (with the broker's output) when it does not.
  void start();
  // Stops the broker (SIGTERM, then SIGKILL after 5 s) and waits for it.
  void stop();
  // SIGKILL, as when the broker crashes: no clean close of any connection.
  void kill();
  // stop() then start(), on the same port.
  void restart();
  bool running() const { return pid_ > 0; }
  // What the broker wrote so far.
  std::string output() const;

 private:
  void writeConfig();

  Options options_;
  TempDir dir_;
  ReservedPort port_;
  pid_t pid_ = -1;
};

}  // namespace testsupport
