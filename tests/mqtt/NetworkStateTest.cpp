// The client's connection state machine against a network the test plays by
// hand: the broker's answers and the ends of connections are events the
// test hands to the client, in the order the network thread would. No
// socket, no broker; the tests against the real mosquitto cover the network.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "MqttTestHelpers.h"
#include "mqtt/MQTTNetwork.h"

namespace {

using namespace mqtttest;

// What the client asked of the network, and the way back to the client.
struct FakeNetworkState {
  mqtt::Network::Sink sink;
  std::vector<std::uint64_t> epochs;  // one per connect
  std::vector<mqtt::ConnectSettings> connects;
  int disconnects = 0;
  std::vector<std::vector<std::string>> subscriptions;
  bool connected = false;  // between an accepting CONNACK and the end of that connection
};

class FakeNetwork final : public mqtt::Network {
 public:
  explicit FakeNetwork(FakeNetworkState& state) : state_(state) {}

  void connect(std::uint64_t epoch, mqtt::ConnectSettings settings) override {
    state_.connected = false;
    state_.epochs.push_back(epoch);
    state_.connects.push_back(std::move(settings));
  }
  void disconnect() override {
    state_.connected = false;
    ++state_.disconnects;
  }
  bool publish(const std::string&, std::string_view, mqtt::QoS, bool) override {
    return state_.connected;
  }
  bool subscribe(const std::vector<std::string>& topics, mqtt::QoS) override {
    if (!state_.connected) return false;
    state_.subscriptions.push_back(topics);
    return true;
  }

 private:
  FakeNetworkState& state_;
};

class NetworkStateTest : public ::testing::Test {
 protected:
  NetworkStateTest() { newClient(); }

  void newClient() {
    client.reset();
    net = FakeNetworkState{};
    rec = EventRecorder{};
    client = std::make_unique<mqtt::TKovaMQTTClient>(loop, [this](mqtt::Network::Sink sink) {
      net.sink = std::move(sink);
      return std::make_unique<FakeNetwork>(net);
    });
    client->setBrokerHostName("broker.test");
    client->setBrokerPort(18830);
    client->setAutoHandlePublishs(true);
    rec.attach(*client);
    waits.attach(*client);
  }

  // The network's reports for the latest connect request (or `epoch`), as
  // its thread sends them; each returns once the loop has handled it.
  void connack(int code) {
    net.connected = code == 0;
    mqtt::NetEvent event;
    event.kind = mqtt::NetEvent::Kind::Connack;
    event.epoch = net.epochs.back();
    event.code = code;
    send(std::move(event));
  }
  void closed(const std::string& why, bool tls = false) { closedOf(net.epochs.back(), why, tls); }
  void closedOf(std::uint64_t epoch, const std::string& why, bool tls = false) {
    net.connected = false;
    mqtt::NetEvent event;
    event.kind = mqtt::NetEvent::Kind::Closed;
    event.epoch = epoch;
    event.text = why;
    event.tls = tls;
    send(std::move(event));
  }
  void message(std::uint64_t epoch, const std::string& topic, const std::string& payload) {
    mqtt::NetEvent event;
    event.kind = mqtt::NetEvent::Kind::Message;
    event.epoch = epoch;
    event.topic = topic;
    event.payload.assign(payload.begin(), payload.end());
    send(std::move(event));
  }
  void send(mqtt::NetEvent event) {
    net.sink(std::move(event));
    loop.poll();
  }

  void connectAndAccept() {
    client->Connect(true);
    connack(0);
    ASSERT_TRUE(client->IsConnected());
  }

  // After a failure: one wait of the configured interval, no attempt while
  // it lasts, the next attempt once it is over.
  void triesAgainOnceTheWaitIsOver() {
    const std::size_t connects = net.connects.size();
    ASSERT_EQ(waits.held(), 1u);
    EXPECT_EQ(waits.requested.back(), kReconnectInterval);
    loop.poll();
    EXPECT_EQ(net.connects.size(), connects);
    EXPECT_TRUE(client->reconnectPending());
    waits.release();
    loop.poll();
    ASSERT_EQ(net.connects.size(), connects + 1);
  }

  static constexpr std::chrono::milliseconds kReconnectInterval = 1500ms;
  platform::EventLoop loop;
  HeldReconnectWaits waits{loop};
  FakeNetworkState net;
  EventRecorder rec;
  std::unique_ptr<mqtt::TKovaMQTTClient> client;
};

TEST_F(NetworkStateTest, AcceptedConnectReportsConnectingThenConnectedAndSubscribes) {
  client->setConnectTimeout(1500ms);
  client->Credentials() = {"user", "secret"};
  std::vector<std::string> received;
  client->subscribers().Add(
      "t/one", [&](auto&, auto&, const mqtt::Bytes& p, bool&) { received.push_back(text(p)); });
  client->subscribers().Add("t/two", nullptr, {}, mqtt::QoS::AtMostOnce);

  client->Connect(true);
  EXPECT_EQ(client->ConnectionStatus(), CS::csConnecting);
  ASSERT_EQ(net.connects.size(), 1u);
  const mqtt::ConnectSettings& asked = net.connects[0];
  EXPECT_EQ(asked.host, "broker.test");
  EXPECT_EQ(asked.port, 18830);
  EXPECT_EQ(asked.clientId, client->ClientID());
  EXPECT_TRUE(asked.cleanSession);
  EXPECT_EQ(asked.credentials.Username, "user");
  EXPECT_EQ(asked.credentials.Password, "secret");
  EXPECT_EQ(asked.connectTimeout, 1500ms);
  EXPECT_EQ(asked.keepAliveSeconds, mqtt::PlatformClient::kKeepAliveSeconds);
  // Connecting again while connecting asks nothing more.
  client->Connect(true);
  EXPECT_EQ(net.connects.size(), 1u);

  connack(0);
  EXPECT_EQ(client->ConnectionStatus(), CS::csConnected);
  EXPECT_EQ(rec.describe(),
            (std::vector<std::string>{"OnConnecting:Conectando", "OnConnectionChanged:Conectando",
                                      "OnConnected:Conectado", "OnConnectionChanged:Conectado"}));
  EXPECT_EQ(net.subscriptions, (std::vector<std::vector<std::string>>{{"t/one", "t/two"}}));

  message(net.epochs.back(), "t/one", "payload");
  EXPECT_EQ(received, std::vector<std::string>{"payload"});
}

TEST_F(NetworkStateTest, RefusedConnectEndsInTheRefusalsState) {
  struct Case {
    const char* what;
    int connackCode;  // -1: the connection ends before any CONNACK
    bool tls;
    CS status;
    std::string statusText;
    std::string lastError;
  };
  const std::vector<Case> cases = {
      {"protocol version", 1, false, CS::csConnectionRejected_InvalidProtocolVersion,
       "Versão inválida de protocólo", "refused by the broker (return code 1)"},
      {"identifier", 2, false, CS::csConnectionRejected_InvalidIdentifier,
       "Identificador (ID) inválido", "refused by the broker (return code 2)"},
      {"server unavailable", 3, false, CS::csConnectionRejected_ServerUnavailable,
       "Servidor não disponível", "refused by the broker (return code 3)"},
      {"credentials", 4, false, CS::csConnectionRejected_InvalidCredentials,
       "Credenciais inválidas", "refused by the broker (return code 4)"},
      {"not authorized", 5, false, CS::csConnectionRejected_ClientNotAuthorized,
       "Cliente não autorizado", "refused by the broker (return code 5)"},
      {"unknown code", 9, false, CS::csNotConnected, "Não conectado",
       "refused by the broker (return code 9)"},
      {"socket refused", -1, false, CS::csConnectionRejected_ServerUnavailable,
       "Servidor não disponível", "Connection refused"},
      {"TLS handshake", -1, true, CS::csConnectionRejected_ServerUnavailable,
       "Servidor não disponível", "TLS handshake failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    newClient();
    client->Connect(true);
    if (c.connackCode >= 0)
      connack(c.connackCode);
    else
      closed(c.lastError, c.tls);
    EXPECT_EQ(client->ConnectionStatus(), c.status);
    EXPECT_EQ(client->connectionStatusStr(), c.statusText);
    EXPECT_EQ(client->LastErrorText(), c.lastError);
    EXPECT_EQ(rec.describe(2), (std::vector<std::string>{"OnDisconnected:" + c.statusText,
                                                         "OnConnectionChanged:" + c.statusText}));
    // Without automatic reconnection a refusal is final.
    EXPECT_FALSE(client->reconnectPending());
    EXPECT_TRUE(waits.requested.empty());
    EXPECT_TRUE(net.subscriptions.empty());
  }
}

TEST_F(NetworkStateTest, LostConnectionIsTriedAgainOnceTheIntervalIsOver) {
  client->setAutoReconnect(true);
  client->setCleanSessionOnReconnect(false);
  client->setReconnectInterval(kReconnectInterval);
  client->subscribers().Add("t/one", [](auto&, auto&, auto&, bool&) {});
  connectAndAccept();
  const std::uint64_t first = net.epochs.back();
  const std::size_t before = rec.events.size();

  closed("connection reset by peer");
  EXPECT_EQ(client->ConnectionStatus(), CS::csConnectionLost);
  EXPECT_EQ(client->LastErrorText(), "connection reset by peer");
  EXPECT_EQ(rec.describe(before),
            (std::vector<std::string>{"OnDisconnected:Conexão interrompida",
                                      "OnConnectionChanged:Conexão interrompida"}));
  // The next attempt waits for the interval.
  EXPECT_EQ(net.connects.size(), 1u);
  ASSERT_NO_FATAL_FAILURE(triesAgainOnceTheWaitIsOver());
  EXPECT_FALSE(client->reconnectPending());
  EXPECT_EQ(client->ConnectionStatus(), CS::csConnecting);
  EXPECT_FALSE(net.connects[1].cleanSession);  // CleanSessionOnReconnect
  EXPECT_GT(net.epochs.back(), first);

  // The old connection's late reports change nothing.
  closedOf(first, "late");
  message(first, "t/one", "late");
  EXPECT_EQ(client->ConnectionStatus(), CS::csConnecting);

  connack(0);
  EXPECT_TRUE(client->IsConnected());
  EXPECT_EQ(rec.count("OnConnected"), 2u);
  EXPECT_EQ(net.subscriptions.size(), 2u);  // subscribed again on the new connection
}

TEST_F(NetworkStateTest, FailedReconnectionWaitsAgainAndDisconnectEndsTheAttempts) {
  client->setAutoReconnect(true);
  client->setReconnectInterval(kReconnectInterval);
  connectAndAccept();
  closed("gone");
  ASSERT_NO_FATAL_FAILURE(triesAgainOnceTheWaitIsOver());

  closed("Connection refused");
  EXPECT_EQ(client->ConnectionStatus(), CS::csConnectionRejected_ServerUnavailable);
  ASSERT_NO_FATAL_FAILURE(triesAgainOnceTheWaitIsOver());

  closed("Connection refused");
  ASSERT_TRUE(client->reconnectPending());
  client->Disconnect();
  EXPECT_FALSE(client->reconnectPending());
  EXPECT_FALSE(client->willReconnect());
  EXPECT_EQ(net.disconnects, 0);  // nothing was connecting or connected
  EXPECT_EQ(client->connectionStatusStr(), "Servidor não disponível");
  // The wait that was under way ends without an attempt.
  waits.release();
  loop.poll();
  EXPECT_EQ(net.connects.size(), 3u);
  EXPECT_EQ(waits.requested, std::vector<std::chrono::milliseconds>(3, kReconnectInterval));
}

TEST_F(NetworkStateTest, DisconnectOnRequestReportsNotConnectedAndIgnoresTheOldConnection) {
  client->setAutoReconnect(true);
  client->setReconnectInterval(kReconnectInterval);
  int handled = 0;
  client->subscribers().Add("t/one", [&](auto&, auto&, auto&, bool&) { ++handled; });
  connectAndAccept();
  const std::uint64_t epoch = net.epochs.back();
  const std::size_t before = rec.events.size();

  client->Disconnect();
  EXPECT_EQ(net.disconnects, 1);
  EXPECT_EQ(client->ConnectionStatus(), CS::csNotConnected);
  EXPECT_EQ(rec.describe(before), (std::vector<std::string>{"OnDisconnected:Não conectado",
                                                            "OnConnectionChanged:Não conectado"}));
  EXPECT_FALSE(client->willReconnect());
  EXPECT_FALSE(client->reconnectPending());
  EXPECT_FALSE(client->Publish("t/one", "x"));

  // What the closed connection still reports is stale.
  message(epoch, "t/one", "late");
  closedOf(epoch, "closed");
  EXPECT_EQ(handled, 0);
  EXPECT_EQ(rec.events.size(), before + 2);
  EXPECT_EQ(net.connects.size(), 1u);

  // Disconnecting while only connecting also goes to the network.
  client->Connect(true);
  client->Disconnect();
  EXPECT_EQ(net.disconnects, 2);
  EXPECT_EQ(client->ConnectionStatus(), CS::csNotConnected);
  loop.poll();
  EXPECT_TRUE(waits.requested.empty()) << "a disconnect on request waits for no reconnection";
}

}  // namespace
