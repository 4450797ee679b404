// Refused connections (real broker with a password file, and a fake broker
// that answers any CONNACK code) and what the client puts on the wire.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "MqttTestHelpers.h"
#include "core/LogCapture.h"
#include "mqtt/uKovaMQTTTopics.h"
#include "support/CaseName.h"
#include "support/FakeBroker.h"
#include "support/PrivateBroker.h"

namespace {

using namespace mqtttest;
using testsupport::FakeBroker;

struct RefusalCase {
  const char* name;
  std::uint8_t code;
  // Also the expected value of reconnectPending() after the refusal, so code 3 with true must
  // leave a retry waiting even though its text does not mention one.
  bool autoReconnect;
  CS status;
  std::string text;
};

class ConnackRefusal : public ::testing::TestWithParam<RefusalCase> {};

// Runs one refused connection from Connect(true) to the first OnDisconnected, then compares the
// state, the full event list and the pending retry with the row.
TEST_P(ConnackRefusal, GivesTheStateAndTextOfTheCode) {
  const auto& c = GetParam();
  FakeBroker broker(c.code);
  platform::EventLoop loop;
  mqtt::TKovaMQTTClient client(loop);
  useBroker(client, broker.host(), broker.port());
  client.setAutoReconnect(c.autoReconnect);
  // Three seconds is the figure quoted in the Code7Reconnecting text. It is also long enough that
  // no second attempt gets into the recorded events, because the loop stops at the first
  // OnDisconnected.
  client.setAutoReconnectInterval(3);
  EventRecorder rec;
  rec.attach(client);

  client.Connect(true);
  ASSERT_TRUE(loop.runUntil([&] { return rec.count("OnDisconnected") > 0; }, 10s));
  EXPECT_EQ(client.ConnectionStatus(), c.status);
  // The whole list is compared, so a missing, extra or reordered event fails. Each change of state
  // gives its own event first and then OnConnectionChanged with the same text.
  EXPECT_EQ(rec.describe(), (std::vector<std::string>{
                                "OnConnecting:Conectando", "OnConnectionChanged:Conectando",
                                "OnDisconnected:" + c.text, "OnConnectionChanged:" + c.text}));
  EXPECT_EQ(client.reconnectPending(), c.autoReconnect);
}

// Codes 1 to 5 have states of their own; 7 stands for a code outside that range and falls back to
// csNotConnected. Only that state announces the retry: code 3 with autoReconnect on keeps its
// plain text, while code 7 gains "Reconectando em 3 segundos". The name field becomes the test
// name, so it must be unique and hold only letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Codes, ConnackRefusal,
    ::testing::Values(RefusalCase{"Code1", 1, false,
                                  CS::csConnectionRejected_InvalidProtocolVersion,
                                  "Versão inválida de protocólo"},
                      RefusalCase{"Code2", 2, false, CS::csConnectionRejected_InvalidIdentifier,
                                  "Identificador (ID) inválido"},
                      RefusalCase{"Code3", 3, true, CS::csConnectionRejected_ServerUnavailable,
                                  "Servidor não disponível"},
                      RefusalCase{"Code4", 4, false, CS::csConnectionRejected_InvalidCredentials,
                                  "Credenciais inválidas"},
                      RefusalCase{"Code5", 5, false, CS::csConnectionRejected_ClientNotAuthorized,
                                  "Cliente não autorizado"},
                      RefusalCase{"Code7", 7, false, CS::csNotConnected, "Não conectado"},
                      RefusalCase{"Code7Reconnecting", 7, true, CS::csNotConnected,
                                  "Não conectado. Reconectando em 3 segundos"}),
    testsupport::caseName);

TEST(Refusal, Code7WithAutoReconnectTriesAgainAfterTheInterval) {
  FakeBroker broker(7);
  platform::EventLoop loop;
  // Declared before the client it is attached to, so it is destroyed after it. The retry stays
  // held until release(), which lets the test look at the time in between without racing a real
  // timer.
  HeldReconnectWaits waits(loop);
  mqtt::TKovaMQTTClient client(loop);
  useBroker(client, broker.host(), broker.port());
  client.setAutoReconnect(true);
  client.setReconnectInterval(300ms);
  waits.attach(client);
  EventRecorder rec;
  rec.attach(client);
  client.Connect(true);
  ASSERT_TRUE(loop.runUntil([&] { return rec.count("OnDisconnected") > 0; }, 10s));
  // One wait of the interval, and no attempt before it is over.
  EXPECT_EQ(waits.requested, std::vector<std::chrono::milliseconds>{300ms});
  // A negative check: the loop runs for 200 ms and the condition must stay false. It watches both
  // ends, the client's OnConnecting event and the broker's count of connections, so an attempt
  // seen by just one of them is caught too.
  EXPECT_FALSE(loop.runUntil(
      [&] { return rec.count("OnConnecting") > 1 || broker.connectCount() > 1; }, 200ms));
  waits.release();
  // The first wait proves the retry reached the broker, the next that it was refused again. Both
  // use >= because auto-reconnect stays on and the count may pass 2.
  ASSERT_TRUE(loop.runUntil([&] { return broker.connectCount() >= 2; }, 10s));
  ASSERT_TRUE(loop.runUntil([&] { return rec.count("OnDisconnected") >= 2; }, 10s));
}

TEST(Refusal, WrongPasswordIsRefusedByTheBroker) {
  KOVA_REQUIRE_MQTT();
  testsupport::PrivateBroker broker({"kova", "right-password"});
  broker.start();
  platform::EventLoop loop;

  // One login attempt and whether the broker, which knows only kova with right-password, should
  // let it in.
  struct Login {
    std::string user, password;
    bool accepted;
  };
  // Each login gets a new client on the same broker and loop. The right password comes last, so it
  // also shows that the earlier refusals do not keep a later good login out.
  for (const Login& login : {Login{"kova", "wrong", false}, Login{"", "", false},
                             Login{"kova", "right-password", true}}) {
    mqtt::TKovaMQTTClient client(loop);
    useBroker(client, broker.host(), broker.port());
    client.Credentials() = {login.user, login.password};
    client.Connect(true);
    // Waiting for the state to leave csConnecting serves accepted and refused logins alike. It
    // relies on Connect(true) entering csConnecting before it returns; otherwise the condition
    // would hold at once and the checks below would read the state too early.
    ASSERT_TRUE(loop.runUntil([&] { return client.ConnectionStatus() != CS::csConnecting; }, 10s));
    if (login.accepted) {
      EXPECT_EQ(client.connectionStatusStr(), "Conectado");
    } else {
      // mosquitto answers a failed MQTT 3.1.1 login with return code 5.
      EXPECT_EQ(client.ConnectionStatus(), CS::csConnectionRejected_ClientNotAuthorized);
      EXPECT_EQ(client.connectionStatusStr(), "Cliente não autorizado");
    }
  }
}

// The server's three topics, and one disabled that is never subscribed.
void addTheServersSubscribers(mqtt::TKovaMQTTClient& client) {
  // A handler that does nothing, since these tests look at the subscriptions and not at messages
  // received.
  const auto none = [](auto&, auto&, auto&, bool&) {};
  client.subscribers().Add(std::string(mqtt::kTopicIsAlive), none);
  // This topic holds a + wildcard, and it is the one entry that is given a pattern as well.
  client.subscribers().Add(std::string(mqtt::kTopicResumo), none,
                           std::string(mqtt::kPatternResumo));
  // Placed between enabled entries on purpose: the topic after it must still be subscribed, which
  // shows that a disabled entry is skipped and does not end the list.
  client.subscribers().Add("/disabled", none).setEnabled(false);
  client.subscribers().Add(std::string(mqtt::kTopicReconsolidar), none);
}

// A subscription the broker refuses (SUBACK 0x80, as an access control
// plugin answers) leaves the client connected and deaf to that topic.
TEST(Refusal, ASubscriptionTheBrokerRefusesIsLoggedWithItsTopic) {
  FakeBroker broker(0);
  // Must be set before connecting, because the client subscribes its collection as soon as the
  // connection is up.
  broker.refuseSubscriptionsTo(std::string(mqtt::kTopicResumo));
  const auto log = LogCapture::install();
  platform::EventLoop loop;
  mqtt::TKovaMQTTClient client(loop);
  useBroker(client, broker.host(), broker.port());
  addTheServersSubscribers(client);
  ASSERT_TRUE(connectAndWait(loop, client));
  const std::string refused = "[MQTT] The broker refused the subscription to ";
  // The SUBACK can arrive after connectAndWait has returned, so the loop has to keep running until
  // the message is logged.
  EXPECT_TRUE(loop.runUntil([&] { return log->contains(refused); }, 10s)) << log->dump();
  // The semicolon marks the end of the topic, so a longer topic with the same beginning would not
  // match. With the next check it proves there is exactly one refusal message and that it names
  // the refused topic, not one of the accepted ones.
  EXPECT_EQ(log->count(refused + std::string(mqtt::kTopicResumo) + ";"), 1) << log->dump();
  EXPECT_EQ(log->count(refused), 1) << log->dump();
  logging::TRegisterLog::myFree();
}

TEST(Wire, ConnectIsMqtt311WithKeepAlive120AndTheGeneratedClientId) {
  FakeBroker broker(0);
  platform::EventLoop loop;
  mqtt::TKovaMQTTClient client(loop);
  useBroker(client, broker.host(), broker.port());
  ASSERT_TRUE(connectAndWait(loop, client));
  const auto connects = broker.connects();
  ASSERT_EQ(connects.size(), 1u);
  EXPECT_EQ(connects[0].protocolName, "MQTT");
  // Protocol level 4 is how MQTT 3.1.1 identifies itself in the CONNECT packet.
  EXPECT_EQ(connects[0].protocolLevel, 4);
  EXPECT_EQ(connects[0].keepAlive, 120);
  EXPECT_TRUE(connects[0].cleanSession());
  EXPECT_FALSE(connects[0].hasUsername());
  // ClientID() is empty on a new client, so this compares the id generated for the connection with
  // the one sent. Its 23 characters are the longest id that every MQTT 3.1.1 server has to accept.
  EXPECT_EQ(connects[0].clientId, client.ClientID());
  EXPECT_EQ(connects[0].clientId.size(), 23u);
}

struct SessionCase {
  const char* name;
  bool cleanSessionOnReconnect;
};

class ReconnectSession : public ::testing::TestWithParam<SessionCase> {};

// Connects, has the broker drop the connection, waits for the automatic retry and compares the two
// CONNECT packets the broker received.
TEST_P(ReconnectSession, ALostConnectionReconnectsWithTheConfiguredCleanSessionFlag) {
  FakeBroker broker(0);
  platform::EventLoop loop;
  mqtt::TKovaMQTTClient client(loop);
  useBroker(client, broker.host(), broker.port());
  client.setAutoReconnect(true);
  client.setReconnectInterval(200ms);
  client.setCleanSessionOnReconnect(GetParam().cleanSessionOnReconnect);
  EventRecorder rec;
  rec.attach(client);
  ASSERT_TRUE(connectAndWait(loop, client));

  broker.dropClients();
  ASSERT_TRUE(loop.runUntil([&] { return rec.count("OnDisconnected") > 0; }, 10s));
  // OnDisconnected is followed by OnConnectionChanged, so the second entry from the end is the
  // disconnection itself. This holds as long as the retry, 200 ms later, has not added events yet.
  EXPECT_EQ(rec.events[rec.events.size() - 2].msg, "Conexão interrompida");
  ASSERT_TRUE(loop.runUntil([&] { return client.IsConnected(); }, 10s));

  const auto connects = broker.connects();
  ASSERT_EQ(connects.size(), 2u);
  // The first connection asks for a clean session in both cases; the setting affects only the
  // reconnection.
  EXPECT_TRUE(connects[0].cleanSession());
  EXPECT_EQ(connects[1].cleanSession(), GetParam().cleanSessionOnReconnect);
  // A broker finds a kept session by client id, so resuming one works only if the id stays the
  // same across the reconnection.
  EXPECT_EQ(connects[1].clientId, connects[0].clientId);
}

INSTANTIATE_TEST_SUITE_P(Flags, ReconnectSession,
                         ::testing::Values(SessionCase{"Off", false}, SessionCase{"On", true}),
                         testsupport::caseName);

TEST(Wire, TheCollectionIsSubscribedInOneRequestAfterOnConnected) {
  FakeBroker broker(0);
  platform::EventLoop loop;
  mqtt::TKovaMQTTClient client(loop);
  useBroker(client, broker.host(), broker.port());
  addTheServersSubscribers(client);
  // Sends a subscription of its own from the event. Its place in the broker's list shows whether
  // the collection goes out before or after OnConnected.
  client.OnConnected = [](mqtt::TKovaMQTTClient& c, const std::string&) {
    c.Subscribe(std::string(mqtt::kTopicIsAlive), mqtt::QoS::AtMostOnce);
  };
  ASSERT_TRUE(connectAndWait(loop, client));
  // Waits on the broker's record, since the client can count as connected before the broker has
  // read both requests.
  ASSERT_TRUE(testsupport::waitFor([&] { return broker.subscribes().size() >= 2; }));
  // Each inner list is one SUBSCRIBE request. The handler's request comes first, then the enabled
  // collection entries together in the order they were added. "/disabled" is absent, and the topic
  // the handler already subscribed is sent again, not filtered out.
  const std::vector<std::vector<std::string>> expected = {
      {"/IoT/SRV/ISALIVE"}, {"/IoT/SRV/ISALIVE", "/IoT/+/RESUMO", "/IoT/RC/RECONSOLIDAR"}};
  EXPECT_EQ(broker.subscribes(), expected);
}

}  // namespace
