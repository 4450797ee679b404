/*
 * Sends service states to a listener opened by the test and checks what arrives and what is
 * returned. The target comes from NOTIFY_SOCKET, so each test opens its listener first, then sets
 * the variable, then sends.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include "host/NotifyListener.h"
#include "host/SystemdNotify.h"
#include "support/TestServers.h"

namespace {

// Sets the variable for one scope and removes it at the end, so no test inherits the socket of
// another.
struct NotifySocketEnv {
  explicit NotifySocketEnv(const std::string& value) {
    ::setenv("NOTIFY_SOCKET", value.c_str(), 1);
  }
  ~NotifySocketEnv() { ::unsetenv("NOTIFY_SOCKET"); }
};

}  // namespace

TEST(SystemdNotify, sends_the_state_to_a_socket_path) {
  testsupport::TempDir dir;
  const std::string path = (dir.path() / "notify").string();
  NotifyListener listener(path);
  NotifySocketEnv env(path);
  EXPECT_TRUE(host::systemdNotify("READY=1"));
  EXPECT_EQ(listener.receive(), "READY=1");
  EXPECT_TRUE(host::systemdNotify("STOPPING=1"));
  EXPECT_EQ(listener.receive(), "STOPPING=1");
}

TEST(SystemdNotify, sends_the_state_to_an_abstract_socket) {
  // Abstract names are not tied to a folder but shared by the whole network namespace; the process
  // id and a random number keep parallel runs apart.
  const std::string name = "@kova-notify-test-" + std::to_string(::getpid()) + "-" +
                           std::to_string(std::random_device{}());
  NotifyListener listener(name);
  NotifySocketEnv env(name);
  EXPECT_TRUE(host::systemdNotify("READY=1"));
  EXPECT_EQ(listener.receive(), "READY=1");
}

TEST(SystemdNotify, does_nothing_without_systemd) {
  ::unsetenv("NOTIFY_SOCKET");
  EXPECT_FALSE(host::systemdNotify("READY=1"));
  NotifySocketEnv relative("notify");  // neither a path nor an abstract name
  EXPECT_FALSE(host::systemdNotify("READY=1"));
}

TEST(SystemdNotify, unreachable_socket_is_reported_not_thrown) {
  testsupport::TempDir dir;
  NotifySocketEnv env((dir.path() / "nobody-listens").string());
  EXPECT_FALSE(host::systemdNotify("READY=1"));
}
