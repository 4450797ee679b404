#pragma once
// Helpers shared by the MQTT client tests: an event recorder, unique topics,
// and waits that drive the main loop.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fstream>
#include <sstream>

#include "log/uRegisterLog.h"
#include "mqtt/uKovaMQTTClient.h"
#include "platform/EventLoop.h"
#include "support/TestServers.h"

namespace mqtttest {

using namespace std::chrono_literals;
using CS = mqtt::TMQTTConnectionStatus;

struct Event {
  std::string name;
  std::string msg;
  CS status;
  std::thread::id thread;
};

// Records the five connection events of a client, in order.
class EventRecorder {
 public:
  void attach(mqtt::TKovaMQTTClient& client) {
    const auto bind = [this](const char* name) {
      return [this, name](mqtt::TKovaMQTTClient& sender, const std::string& msg) {
        events.push_back({name, msg, sender.ConnectionStatus(), std::this_thread::get_id()});
      };
    };
    client.OnConnected = bind("OnConnected");
    client.OnConnecting = bind("OnConnecting");
    client.OnReconnecting = bind("OnReconnecting");
    client.OnDisconnected = bind("OnDisconnected");
    client.OnConnectionChanged = bind("OnConnectionChanged");
  }

  std::size_t count(const std::string& name) const {
    std::size_t n = 0;
    for (const auto& e : events) n += e.name == name;
    return n;
  }
  std::size_t count(const std::string& name, const std::string& msg) const {
    std::size_t n = 0;
    for (const auto& e : events) n += e.name == name && e.msg == msg;
    return n;
  }
  // "name:msg" of every event from index `from` on.
  std::vector<std::string> describe(std::size_t from = 0) const {
    std::vector<std::string> out;
    for (std::size_t i = from; i < events.size(); ++i)
      out.push_back(events[i].name + ":" + events[i].msg);
    return out;
  }

  std::vector<Event> events;
};

// Holds a client's reconnection waits instead of letting time pass: each
// requested interval is recorded and the wait lasts until release().
class HeldReconnectWaits {
 public:
  explicit HeldReconnectWaits(platform::EventLoop& loop) : loop_(loop) {}

  void attach(mqtt::TKovaMQTTClient& client) {
    client.setReconnectWait(
        [this](std::chrono::milliseconds interval, std::function<void()> resume) {
          requested.push_back(interval);
          held_.push_back(std::move(resume));
        });
  }
  std::size_t held() const { return held_.size(); }
  // Ends the oldest held wait, on the loop as a timer would.
  void release() {
    ASSERT_FALSE(held_.empty());
    loop_.post(std::move(held_.front()));
    held_.pop_front();
  }

  std::vector<std::chrono::milliseconds> requested;

 private:
  platform::EventLoop& loop_;
  std::deque<std::function<void()>> held_;
};

// Sends the log register's lines to a temporary folder while it lives.
class CapturedLog {
 public:
  CapturedLog() { logging::TRegisterLog::SetProperties(nullptr, dir_.path(), "mqtt-test", 5); }
  // The destructor's body runs before the members are destroyed, so the register lets go of the
  // folder before dir_ goes away.
  ~CapturedLog() { logging::TRegisterLog::myFree(); }
  // Joins the contents of all files in the folder. The directory order is not specified, so
  // callers should look for single lines and not rely on the order between files.
  std::string text() const {
    std::string all;
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
      std::ifstream in(entry.path());
      std::stringstream content;
      content << in.rdbuf();
      all += content.str();
    }
    return all;
  }

 private:
  testsupport::TempDir dir_;
};

// The process id separates test runs going on at once, the counter separates calls within a run,
// and the random part covers a process id that is used again. A result looks like
// "/kova-test/tls/4711-0-52".
inline std::string uniqueTopic(const std::string& what) {
  static std::atomic<int> counter{0};
  std::random_device rd;
  return "/kova-test/" + what + "/" + std::to_string(::getpid()) + "-" + std::to_string(counter++) +
         "-" + std::to_string(rd() % 1000000);
}

inline void useBroker(mqtt::PlatformClient& client, const std::string& host, int port) {
  client.setBrokerHostName(host);
  client.setBrokerPort(port);
}

inline void useSharedBroker(mqtt::PlatformClient& client) {
  useBroker(client, testsupport::mqttServer().host, testsupport::mqttServer().port);
}

// Returns false when the time runs out, so the caller has to check it. The handshake advances only
// while the loop runs, which is why Connect alone is not enough.
inline bool connectAndWait(platform::EventLoop& loop, mqtt::TKovaMQTTClient& client,
                           std::chrono::milliseconds timeout = 10s) {
  client.Connect(true);
  return loop.runUntil([&] { return client.IsConnected(); }, timeout);
}

// Publishes `payload` on `topic` every 100 ms until received() holds (the
// subscription may not be active yet right after connecting).
inline bool publishUntil(platform::EventLoop& loop, mqtt::PlatformClient& publisher,
                         const std::string& topic, const std::string& payload,
                         const std::function<bool()>& received,
                         std::chrono::milliseconds timeout = 10s) {
  // The limit covers all rounds together, on a clock that changes of the system time do not move.
  // The condition is tested before the deadline, so a message that arrives in the last round still
  // counts. If it holds from the start, nothing is published, and slow delivery can bring the same
  // payload several times.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!received()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    publisher.Publish(topic, payload);
    // Returns as soon as the message is there, so the 100 ms are spent in full only when another
    // copy has to be sent.
    loop.runUntil(received, 100ms);
  }
  return true;
}

// Copies the bytes as they are, zeros and invalid UTF-8 included, so damaged payloads can be
// compared exactly.
inline std::string text(const mqtt::Bytes& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

}  // namespace mqtttest
