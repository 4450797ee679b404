// The client against the suite's real mosquitto: connection events, routing
// of publishes, publishing from many threads, damaged payloads, TLS.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <set>
#include <stdexcept>
#include <thread>

#include "MqttTestHelpers.h"
#include "support/SilentListener.h"

namespace {

using namespace mqtttest;

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override { KOVA_REQUIRE_MQTT(); }

  // The client is tied to the fixture's loop and pointed at the shared broker, but not connected,
  // so a test can still set options and handlers first.
  std::unique_ptr<mqtt::TKovaMQTTClient> newClient() {
    auto client = std::make_unique<mqtt::TKovaMQTTClient>(loop);
    useSharedBroker(*client);
    return client;
  }

  // One loop serves all clients of a test. It is a member of the fixture, so it outlives the
  // clients, which are locals of the test body.
  platform::EventLoop loop;
};

TEST_F(ClientTest, ConnectsSubscribesTheCollectionAndReceivesOnTheLoopThread) {
  auto client = newClient();
  client->setAutoReconnect(true);
  client->setAutoHandlePublishs(true);
  const std::string topic = uniqueTopic("receive");
  std::vector<std::string> received;
  std::thread::id handlerThread;
  // Added before connecting: the client itself has to send the subscription once the connection
  // stands, as the test never calls Subscribe.
  client->subscribers().Add(
      topic, [&](mqtt::TKovaSubscriber&, const std::string& t, const mqtt::Bytes& payload, bool&) {
        handlerThread = std::this_thread::get_id();
        received.push_back(t + "=" + text(payload));
      });
  EventRecorder rec;
  // Attached before Connect, otherwise the two connecting events would be missed.
  rec.attach(*client);

  ASSERT_TRUE(connectAndWait(loop, *client));
  // Each change of state raises its own event first and the general OnConnectionChanged after it,
  // with the same text.
  EXPECT_EQ(rec.describe(),
            (std::vector<std::string>{"OnConnecting:Conectando", "OnConnectionChanged:Conectando",
                                      "OnConnected:Conectado", "OnConnectionChanged:Conectado"}));
  EXPECT_EQ(client->connectionStatusStr(), "Conectado");
  for (const auto& e : rec.events) EXPECT_EQ(e.thread, std::this_thread::get_id());

  auto publisher = newClient();
  ASSERT_TRUE(connectAndWait(loop, *publisher));
  ASSERT_TRUE(publishUntil(loop, *publisher, topic, "hello", [&] { return !received.empty(); }));
  EXPECT_EQ(received.front(), topic + "=hello");
  EXPECT_EQ(handlerThread, std::this_thread::get_id());
}

TEST_F(ClientTest, UserDisconnectReportsNotConnectedAloneAndDoesNotReconnect) {
  auto client = newClient();
  client->setAutoReconnect(true);
  // Collects the waits the client asks for before reconnecting, so the test can show that none was
  // requested without letting time pass.
  HeldReconnectWaits waits{loop};
  waits.attach(*client);
  EventRecorder rec;
  rec.attach(*client);
  ASSERT_TRUE(connectAndWait(loop, *client));
  const std::size_t before = rec.events.size();

  // The events are compared straight after this call, with no run of the loop between, so
  // Disconnect has to raise them before it returns. The index before leaves out those of the
  // connection phase.
  client->Disconnect();
  EXPECT_EQ(rec.describe(before), (std::vector<std::string>{"OnDisconnected:Não conectado",
                                                            "OnConnectionChanged:Não conectado"}));
  EXPECT_EQ(client->ConnectionStatus(), CS::csNotConnected);
  EXPECT_FALSE(client->willReconnect());
  EXPECT_FALSE(client->reconnectPending());
  // No wait asked for, so no attempt can follow; what is queued changes nothing.
  loop.poll();
  EXPECT_TRUE(waits.requested.empty());
  EXPECT_EQ(rec.events.size(), before + 2);
}

TEST_F(ClientTest, GeneratesAClientIdOnceAndKeepsIt) {
  auto client = newClient();
  ASSERT_TRUE(connectAndWait(loop, *client));
  const std::string id = client->ClientID();
  // 23 letters and digits is the longest client id that every MQTT 3.1.1 broker has to accept.
  ASSERT_EQ(id.size(), 23u);
  EXPECT_TRUE(std::all_of(id.begin(), id.end(), [](char c) { return std::isalnum(c); }));
  client->Disconnect();
  ASSERT_TRUE(connectAndWait(loop, *client));
  EXPECT_EQ(client->ClientID(), id);
  EXPECT_NE(newClient()->ClientID(), id);
}

TEST_F(ClientTest, UnroutedPublishesGoToThePlatformEvent) {
  auto client = newClient();
  const std::string routed = uniqueTopic("routed");
  const std::string other = uniqueTopic("other");
  int routedCalls = 0;
  std::vector<std::string> platformEvents;
  client->subscribers().Add(routed, [&](auto&, auto&, auto&, bool&) { ++routedCalls; });
  client->OnPublishReceived = [&](const std::string& t, const mqtt::Bytes&) {
    platformEvents.push_back(t);
  };
  ASSERT_TRUE(connectAndWait(loop, *client));
  // This topic has no entry in the subscriber collection, so it needs its own subscription, made
  // once the connection stands.
  ASSERT_TRUE(client->Subscribe(other, mqtt::QoS::AtMostOnce));
  auto publisher = newClient();
  ASSERT_TRUE(connectAndWait(loop, *publisher));

  // Routing off: even the subscriber's own topic goes to the platform event.
  ASSERT_TRUE(publishUntil(loop, *publisher, routed, "1", [&] { return !platformEvents.empty(); }));
  EXPECT_EQ(routedCalls, 0);

  // From here on the collection is consulted first: a topic with a handler goes to it, and only
  // the rest still reaches the platform event. The list is cleared so that the entries from the
  // first part do not satisfy the next wait.
  client->setAutoHandlePublishs(true);
  platformEvents.clear();
  ASSERT_TRUE(publishUntil(loop, *publisher, other, "2", [&] { return !platformEvents.empty(); }));
  EXPECT_EQ(platformEvents.front(), other);
  ASSERT_TRUE(publishUntil(loop, *publisher, routed, "3", [&] { return routedCalls > 0; }));
}

TEST_F(ClientTest, TenThousandPublishesFromFourThreadsAllArrive) {
  auto subscriber = newClient();
  auto publisher = newClient();
  subscriber->setAutoHandlePublishs(true);
  const std::string topic = uniqueTopic("flood");
  // At-least-once delivery may bring a message twice. A set counts each distinct payload once, so
  // repeats cannot hide a loss.
  std::set<std::string> payloads;
  bool probed = false;
  subscriber->subscribers().Add(
      topic,
      [&](auto&, auto&, const mqtt::Bytes& p, bool&) {
        const std::string s = text(p);
        if (s == "probe")
          probed = true;
        else
          payloads.insert(s);
      },
      {}, mqtt::QoS::AtLeastOnce);
  ASSERT_TRUE(connectAndWait(loop, *subscriber));
  ASSERT_TRUE(connectAndWait(loop, *publisher));
  // Waits until a message really gets through. A broker does not keep messages for a subscription
  // it does not have yet, so the flood must not begin before.
  ASSERT_TRUE(publishUntil(loop, *publisher, topic, "probe", [&] { return probed; }));

  constexpr int kThreads = 4, kEach = 2500;
  std::atomic<int> refused{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      // The payload is thread and number, from "0:0" to "3:2499", which makes all 10000 different.
      for (int i = 0; i < kEach; ++i)
        if (!publisher->Publish(topic, std::to_string(t) + ":" + std::to_string(i),
                                mqtt::QoS::AtLeastOnce))
          ++refused;
    });
  // The loop runs while the threads are still publishing. The outcome is kept in a variable rather
  // than asserted here, because an early return would destroy threads not yet joined and end the
  // process.
  const bool all = loop.runUntil(
      [&] { return payloads.size() == static_cast<std::size_t>(kThreads * kEach); }, 60s);
  for (auto& t : threads) t.join();
  EXPECT_EQ(refused.load(), 0);
  EXPECT_TRUE(all) << payloads.size() << " of " << kThreads * kEach;
}

TEST_F(ClientTest, DamagedAndHugePayloadsReachTheHandlerAndTheLoopGoesOn) {
  CapturedLog log;
  auto client = newClient();
  client->setAutoHandlePublishs(true);
  const std::string topic = uniqueTopic("damaged");
  std::vector<std::string> received;
  client->subscribers().Add(topic, [&](auto&, auto&, const mqtt::Bytes& p, bool&) {
    // Recorded before the throw, so the message whose handler fails still counts among the five.
    received.push_back(text(p));
    if (text(p) == "throw") throw std::runtime_error("handler failure");
  });
  ASSERT_TRUE(connectAndWait(loop, *client));
  auto publisher = newClient();
  ASSERT_TRUE(connectAndWait(loop, *publisher));
  ASSERT_TRUE(publishUntil(loop, *publisher, topic, "probe", [&] { return !received.empty(); }));
  // Drops the probe, so that the indexes below match the order of publishing.
  received.clear();

  // FF and FE never occur in UTF-8, and C3 at the end lacks its second byte. The payload must
  // arrive byte for byte all the same.
  const std::string invalidUtf8 = "S1|\xFF\xFE|\xC3";
  const std::string huge(8 * 1024 * 1024, 'x');
  for (const std::string& p :
       {invalidUtf8, std::string(), std::string("throw"), huge, std::string("after")})
    ASSERT_TRUE(publisher->Publish(topic, p));
  // The fifth message comes after the one that throws and the one of 8 MiB, so its arrival shows
  // that neither stopped the loop or the connection.
  ASSERT_TRUE(loop.runUntil([&] { return received.size() == 5; }, 30s)) << received.size();
  EXPECT_EQ(received[0], invalidUtf8);
  EXPECT_EQ(received[1], "");
  // Only the size is compared, which keeps a failure from printing megabytes.
  EXPECT_EQ(received[3].size(), huge.size());
  EXPECT_EQ(received[4], "after");
  EXPECT_TRUE(client->IsConnected());
  EXPECT_NE(log.text().find("[ERROR] [MQTT] Message on " + topic + " dropped: handler failure"),
            std::string::npos)
      << log.text();
}

TEST_F(ClientTest, NoEventOnceDestructionHasBegun) {
  auto client = newClient();
  client->setAutoReconnect(true);
  int events = 0;
  ASSERT_TRUE(connectAndWait(loop, *client));
  const auto count = [&](mqtt::TKovaMQTTClient&, const std::string&) { ++events; };
  // Set after connecting, so the counter starts at zero and sees only what the destruction raises.
  client->OnDisconnected = count;
  client->OnConnectionChanged = count;
  client->OnStatusChanged = [&](bool, CS) { ++events; };
  client.reset();
  // The condition is never true, so this runs the loop for the full 300 ms and gives anything
  // still queued the chance to call a handler.
  loop.runUntil([] { return false; }, 300ms);
  EXPECT_EQ(events, 0);
}

using testsupport::SilentListener;

TEST_F(ClientTest, ABrokerThatNeverAnswersFailsTheAttemptAfterTheConnectTimeout) {
  SilentListener silent;
  mqtt::TKovaMQTTClient client(loop);
  useBroker(client, "127.0.0.1", silent.port());
  // Far below the 10 s the test waits, so it is the client's own timeout that ends the attempt.
  client.setConnectTimeout(300ms);
  EventRecorder rec;
  rec.attach(client);
  client.Connect(true);
  ASSERT_TRUE(loop.runUntil([&] { return rec.count("OnDisconnected") > 0; }, 10s));
  EXPECT_EQ(rec.describe(),
            (std::vector<std::string>{"OnConnecting:Conectando", "OnConnectionChanged:Conectando",
                                      "OnDisconnected:Servidor não disponível",
                                      "OnConnectionChanged:Servidor não disponível"}));
  EXPECT_NE(client.LastErrorText().find("no answer from the broker"), std::string::npos)
      << client.LastErrorText();
}

// --- TLS ---

class TlsTest : public ClientTest {
 protected:
  // A port of 0 means the broker has no TLS listener. Elsewhere the tests are skipped, but under
  // CI they fail, so that TLS cannot drop out of the run unnoticed.
  void SetUp() override {
    ClientTest::SetUp();
    if (testsupport::mqttServer().tlsPort == 0) {
      if (testsupport::inCI()) FAIL() << "the test broker has no TLS listener under CI";
      GTEST_SKIP() << "no TLS listener";
    }
  }
  // Sets no certificate authority; each test decides which one the client trusts.
  std::unique_ptr<mqtt::TKovaMQTTClient> newTlsClient() {
    auto client = std::make_unique<mqtt::TKovaMQTTClient>(loop);
    useBroker(*client, testsupport::mqttServer().host, testsupport::mqttServer().tlsPort);
    client->setUseSSL(true);
    return client;
  }
};

TEST_F(TlsTest, ConnectsAndExchangesMessagesWithTheCertificateAuthorityFile) {
  auto client = newTlsClient();
  client->setCAFile(testsupport::mqttServer().caFile);
  client->setAutoHandlePublishs(true);
  const std::string topic = uniqueTopic("tls");
  std::string got;
  client->subscribers().Add(topic,
                            [&](auto&, auto&, const mqtt::Bytes& p, bool&) { got = text(p); });
  ASSERT_TRUE(connectAndWait(loop, *client)) << client->LastErrorText();
  // One client both publishes and receives, so the message crosses the encrypted connection in
  // both directions.
  ASSERT_TRUE(publishUntil(loop, *client, topic, "secret", [&] { return !got.empty(); }));
  EXPECT_EQ(got, "secret");
}

TEST_F(TlsTest, FailsWhenTheCertificateDoesNotVerify) {
  // Without the test CA the system's trust store does not know the broker.
  CapturedLog log;
  auto client = newTlsClient();
  EventRecorder rec;
  rec.attach(*client);
  client->Connect(true);
  ASSERT_TRUE(loop.runUntil([&] { return rec.count("OnDisconnected") > 0; }, 10s));
  const std::string line = "[ERROR] [MQTT] TLS connection to " + testsupport::mqttServer().host +
                           ":" + std::to_string(testsupport::mqttServer().tlsPort) + " failed: ";
  EXPECT_NE(log.text().find(line), std::string::npos) << log.text();
  EXPECT_NE(log.text().find("certificate verify failed"), std::string::npos) << log.text();
  // A rejected certificate gives the same status and text as an unreachable broker; only the log
  // line and LastErrorText tell the reason.
  EXPECT_EQ(client->ConnectionStatus(), CS::csConnectionRejected_ServerUnavailable);
  EXPECT_EQ(rec.events.back().msg, "Servidor não disponível");
  EXPECT_NE(client->LastErrorText().find("certificate verify failed"), std::string::npos)
      << client->LastErrorText();
}

TEST_F(TlsTest, AMissingCertificateAuthorityFileFailsInsteadOfFallingBackToPlainText) {
  auto client = newTlsClient();
  client->setCAFile("/nonexistent/ca.crt");
  client->Connect(true);
  // Returns at the first status other than connecting, so it works only if Connect sets that
  // status before it returns; otherwise the initial status would end the wait and fail the next
  // check.
  ASSERT_TRUE(loop.runUntil([&] { return client->ConnectionStatus() != CS::csConnecting; }, 10s));
  EXPECT_EQ(client->ConnectionStatus(), CS::csConnectionRejected_ServerUnavailable);
  EXPECT_NE(client->LastErrorText().find("/nonexistent/ca.crt"), std::string::npos);
}

TEST_F(TlsTest, TlsAgainstAPlainListenerFails) {
  auto client = newClient();
  client->setUseSSL(true);
  // The authority file is the right one, so the failure comes from the plain listener not
  // answering the handshake and not from a missing file.
  client->setCAFile(testsupport::mqttServer().caFile);
  client->Connect(true);
  ASSERT_TRUE(loop.runUntil([&] { return client->ConnectionStatus() != CS::csConnecting; }, 10s));
  EXPECT_EQ(client->ConnectionStatus(), CS::csConnectionRejected_ServerUnavailable);
}

TEST_F(TlsTest, NothingListeningFailsTheAttemptAndTheNextOneFollows) {
  auto client = newTlsClient();
  client->setBrokerPort(testsupport::freeTcpPort());
  client->setCAFile(testsupport::mqttServer().caFile);
  client->setAutoReconnect(true);
  client->setReconnectInterval(200ms);
  EventRecorder rec;
  rec.attach(*client);
  client->Connect(true);
  // A second OnConnecting proves that the client tried again by itself after the first failure.
  ASSERT_TRUE(loop.runUntil([&] { return rec.count("OnConnecting") >= 2; }, 10s))
      << ::testing::PrintToString(rec.describe());
  const std::vector<std::string> attempt = {
      "OnConnecting:Conectando", "OnConnectionChanged:Conectando",
      "OnDisconnected:Servidor não disponível", "OnConnectionChanged:Servidor não disponível",
      "OnConnecting:Conectando"};
  const auto events = rec.describe();
  ASSERT_GE(events.size(), attempt.size());
  // Only the first five are compared: the four events of the failed attempt and the start of the
  // next. More may already have been recorded when the wait ends.
  EXPECT_EQ(std::vector<std::string>(events.begin(), events.begin() + 5), attempt);
  // Ends the retries while the recorder still exists; it is declared after the client and is
  // therefore destroyed first.
  client->Disconnect();
}

}  // namespace
