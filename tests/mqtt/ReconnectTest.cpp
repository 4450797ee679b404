// Automatic reconnection against a private broker that the tests stop and
// start.

#include <gtest/gtest.h>

#include <memory>

#include "MqttTestHelpers.h"
#include "support/PrivateBroker.h"

namespace {

using namespace mqtttest;

class ReconnectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KOVA_REQUIRE_MQTT();  // the mosquitto binary comes with the harness
    broker = std::make_unique<testsupport::PrivateBroker>();
    client = std::make_unique<mqtt::TKovaMQTTClient>(loop);
    useBroker(*client, broker->host(), broker->port());
    client->setAutoReconnect(true);
    client->setAutoHandlePublishs(true);
    topic = uniqueTopic("reconnect");
    client->subscribers().Add(
        topic, [this](auto&, auto&, const mqtt::Bytes& p, bool&) { received.push_back(text(p)); });
    rec.attach(*client);
  }

  // Another client of the private broker publishes until the subscriber of
  // `topic` gets the payload.
  bool reachesTheHandler(const std::string& payload) {
    mqtt::TKovaMQTTClient publisher(loop);
    useBroker(publisher, broker->host(), broker->port());
    if (!connectAndWait(loop, publisher)) return false;
    return publishUntil(loop, publisher, topic, payload, [&] {
      return std::find(received.begin(), received.end(), payload) != received.end();
    });
  }

  platform::EventLoop loop;
  HeldReconnectWaits waits{loop};
  std::unique_ptr<testsupport::PrivateBroker> broker;
  std::unique_ptr<mqtt::TKovaMQTTClient> client;
  std::string topic;
  std::vector<std::string> received;
  EventRecorder rec;
};

TEST_F(ReconnectTest, KeepsTryingOneIntervalApartUntilTheBrokerStarts) {
  client->setAutoReconnectInterval(1);
  waits.attach(*client);
  client->Connect(true);
  // Every failure asks for one wait of the full interval, and the next
  // attempt comes only once it is over.
  for (std::size_t failed = 1; failed <= 3; ++failed) {
    ASSERT_TRUE(loop.runUntil([&] { return rec.count("OnDisconnected") >= failed; }, 10s));
    EXPECT_EQ(waits.requested, std::vector<std::chrono::milliseconds>(failed, 1s));
    EXPECT_FALSE(loop.runUntil([&] { return rec.count("OnConnecting") > failed; }, 200ms));
    if (failed == 3) break;
    waits.release();
    ASSERT_TRUE(loop.runUntil([&] { return rec.count("OnConnecting") > failed; }, 10s));
  }

  // Every attempt: connecting, then the server is unavailable.
  const std::vector<std::string> attempt = {
      "OnConnecting:Conectando", "OnConnectionChanged:Conectando",
      "OnDisconnected:Servidor não disponível", "OnConnectionChanged:Servidor não disponível"};
  const auto events = rec.describe();
  for (std::size_t i = 0; i + 4 <= 12; i += 4)
    EXPECT_EQ(std::vector<std::string>(events.begin() + i, events.begin() + i + 4), attempt);
  EXPECT_TRUE(client->willReconnect());
  EXPECT_TRUE(client->reconnectPending());

  broker->start();
  waits.release();
  ASSERT_TRUE(loop.runUntil([&] { return client->IsConnected(); }, 10s));
  EXPECT_EQ(rec.events.back().msg, "Conectado");
  EXPECT_EQ(rec.count("OnConnected"), 1u);
  EXPECT_TRUE(reachesTheHandler("after start"));
}

TEST_F(ReconnectTest, ReconnectsAfterTheBrokerWentAwayWhileConnected) {
  client->setReconnectInterval(300ms);
  broker->start();
  ASSERT_TRUE(connectAndWait(loop, *client));
  ASSERT_TRUE(reachesTheHandler("before"));
  const std::size_t before = rec.events.size();

  broker->stop();
  ASSERT_TRUE(loop.runUntil([&] { return rec.count("OnDisconnected") > 0; }, 10s));
  EXPECT_EQ(rec.describe(before).at(0), "OnDisconnected:Conexão interrompida");
  EXPECT_EQ(rec.describe(before).at(1), "OnConnectionChanged:Conexão interrompida");
  // While it is away, the attempts fail.
  ASSERT_TRUE(loop.runUntil(
      [&] { return rec.count("OnDisconnected", "Servidor não disponível") > 0; }, 10s));

  broker->start();
  ASSERT_TRUE(loop.runUntil([&] { return client->IsConnected(); }, 10s));
  EXPECT_TRUE(reachesTheHandler("after restart"));
}

TEST_F(ReconnectTest, DisconnectDuringTheWaitStopsTheAttempts) {
  client->setReconnectInterval(300ms);
  client->Connect(true);
  ASSERT_TRUE(loop.runUntil([&] { return rec.count("OnDisconnected") == 1; }, 10s));
  ASSERT_TRUE(client->reconnectPending());
  const std::size_t before = rec.events.size();

  client->Disconnect();
  EXPECT_FALSE(client->reconnectPending());
  EXPECT_FALSE(client->willReconnect());
  // Not connecting or connected: nothing to report either.
  EXPECT_EQ(rec.events.size(), before);
  EXPECT_FALSE(loop.runUntil([&] { return rec.events.size() > before; }, 1500ms));

  // A later Connect works as usual.
  broker->start();
  ASSERT_TRUE(connectAndWait(loop, *client));
  EXPECT_TRUE(reachesTheHandler("later"));
}

// A wait Disconnect cancelled may still end later (a timer's completion
// already queued): that end starts no attempt, even once a new Connect
// wants to be connected again.
TEST_F(ReconnectTest, AWaitCancelledByDisconnectStartsNoAttemptWhenItEndsLate) {
  waits.attach(*client);
  const auto failOnce = [&] {
    const std::size_t failures = rec.count("OnDisconnected");
    client->Connect(true);
    ASSERT_TRUE(loop.runUntil([&] { return rec.count("OnDisconnected") > failures; }, 10s));
  };
  const auto noAttemptAfterRelease = [&] {
    const std::size_t attempts = rec.count("OnConnecting");
    waits.release();
    EXPECT_FALSE(loop.runUntil([&] { return rec.count("OnConnecting") > attempts; }, 200ms));
  };

  failOnce();
  client->Disconnect();
  failOnce();
  ASSERT_EQ(waits.held(), 2u);
  ASSERT_TRUE(client->reconnectPending());
  noAttemptAfterRelease();  // the first, superseded wait
  EXPECT_TRUE(client->reconnectPending());

  client->Disconnect();
  noAttemptAfterRelease();  // the second, cancelled wait
  EXPECT_FALSE(client->reconnectPending());

  // Destroyed during a wait: its late end touches nothing.
  failOnce();
  client.reset();
  waits.release();
  loop.poll();
}

TEST_F(ReconnectTest, WithoutAutoReconnectAFailureIsFinal) {
  client->setAutoReconnect(false);
  client->setReconnectInterval(200ms);
  client->Connect(true);
  ASSERT_TRUE(loop.runUntil([&] { return rec.count("OnDisconnected") == 1; }, 10s));
  EXPECT_FALSE(client->reconnectPending());
  EXPECT_FALSE(loop.runUntil([&] { return rec.count("OnConnecting") > 1; }, 1s));
  EXPECT_TRUE(client->willReconnect());
}

}  // namespace
