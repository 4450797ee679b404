// Status texts, CONNACK codes and the client's settings, without a broker.

#include <gtest/gtest.h>

#include <stdexcept>

#include "MqttTestHelpers.h"

namespace {

using namespace mqtttest;

struct TextCase {
  CS status;
  std::string text;
};

class StatusTextTable : public ::testing::TestWithParam<TextCase> {};

// Calls the text function without a retry interval, so these are the plain texts with no
// reconnection notice.
TEST_P(StatusTextTable, NamesEveryState) {
  EXPECT_EQ(mqtt::connectionStatusText(GetParam().status), GetParam().text);
}

// The rows have no name field, so caseName cannot be used here and GoogleTest numbers the cases.
INSTANTIATE_TEST_SUITE_P(
    States, StatusTextTable,
    ::testing::Values(
        TextCase{CS::csNotConnected, "Não conectado"},
        TextCase{CS::csConnectionRejected_InvalidProtocolVersion, "Versão inválida de protocólo"},
        TextCase{CS::csConnectionRejected_InvalidIdentifier, "Identificador (ID) inválido"},
        TextCase{CS::csConnectionRejected_ServerUnavailable, "Servidor não disponível"},
        TextCase{CS::csConnectionRejected_InvalidCredentials, "Credenciais inválidas"},
        TextCase{CS::csConnectionRejected_ClientNotAuthorized, "Cliente não autorizado"},
        TextCase{CS::csConnectionLost, "Conexão interrompida"},
        TextCase{CS::csConnecting, "Conectando"}, TextCase{CS::csReconnecting, "Reconectando"},
        TextCase{CS::csConnected, "Conectado"}));

// The optional second argument is the retry interval in seconds. It is appended only for
// csNotConnected: 10 gives "Reconectando em 10 segundos" there, while a lost connection or a
// rejection ignores it.
TEST(StatusText, AnnouncesTheReconnectionOnlyWhenNotConnected) {
  EXPECT_EQ(mqtt::connectionStatusText(CS::csNotConnected, 10u),
            "Não conectado. Reconectando em 10 segundos");
  EXPECT_EQ(mqtt::connectionStatusText(CS::csConnectionLost, 10u), "Conexão interrompida");
  EXPECT_EQ(mqtt::connectionStatusText(CS::csConnectionRejected_ServerUnavailable, 10u),
            "Servidor não disponível");
}

// Code 0 means accepted and 1 to 5 each have a rejection of their own. 6 is the first code past
// them and 255 the largest a byte can hold; both fall back to csNotConnected.
TEST(ConnackCode, MapsToTheRejections) {
  EXPECT_EQ(mqtt::statusForConnackCode(0), CS::csConnected);
  EXPECT_EQ(mqtt::statusForConnackCode(1), CS::csConnectionRejected_InvalidProtocolVersion);
  EXPECT_EQ(mqtt::statusForConnackCode(2), CS::csConnectionRejected_InvalidIdentifier);
  EXPECT_EQ(mqtt::statusForConnackCode(3), CS::csConnectionRejected_ServerUnavailable);
  EXPECT_EQ(mqtt::statusForConnackCode(4), CS::csConnectionRejected_InvalidCredentials);
  EXPECT_EQ(mqtt::statusForConnackCode(5), CS::csConnectionRejected_ClientNotAuthorized);
  EXPECT_EQ(mqtt::statusForConnackCode(6), CS::csNotConnected);
  EXPECT_EQ(mqtt::statusForConnackCode(255), CS::csNotConnected);
}

TEST(KovaClient, StartsWithTheClassDefaults) {
  platform::EventLoop loop;
  mqtt::TKovaMQTTClient client(loop);
  EXPECT_FALSE(client.AutoReconnect());
  EXPECT_EQ(client.AutoReconnectInterval(), 10);
  EXPECT_FALSE(client.CleanSessionOnReconnect());
  EXPECT_FALSE(client.autoHandlePublishs());
  EXPECT_FALSE(client.willReconnect());
  // The text starts empty although the state is already csNotConnected, so it cannot be used to
  // tell the state of a client that has not tried to connect.
  EXPECT_EQ(client.connectionStatusStr(), "");
  EXPECT_EQ(client.subscribers().Count(), 0u);
  EXPECT_EQ(client.BrokerPort(), 1883);
  // No id exists yet; the client has one once it has connected.
  EXPECT_EQ(client.ClientID(), "");
  EXPECT_EQ(client.ConnectionStatus(), CS::csNotConnected);
}

// Zero is ignored without an error by both setters, in seconds and in milliseconds, so a retry
// never ends up with no wait through them.
TEST(KovaClient, ZeroIntervalKeepsThePreviousOne) {
  platform::EventLoop loop;
  mqtt::TKovaMQTTClient client(loop);
  client.setAutoReconnectInterval(5);
  client.setAutoReconnectInterval(0);
  EXPECT_EQ(client.AutoReconnectInterval(), 5);
  // Both pairs of accessors share one value: 5 set in whole seconds reads back here as 5s.
  EXPECT_EQ(client.reconnectInterval(), 5s);
  client.setReconnectInterval(250ms);
  client.setReconnectInterval(0ms);
  EXPECT_EQ(client.reconnectInterval(), 250ms);
}

// The missing host is reported to the caller by exception, before the state moves to csConnecting.
// The recorder is attached first, so even an OnConnecting event fired ahead of the throw would be
// noticed.
TEST(KovaClient, ConnectWithoutHostThrowsAndChangesNothing) {
  platform::EventLoop loop;
  mqtt::TKovaMQTTClient client(loop);
  EventRecorder rec;
  rec.attach(client);
  EXPECT_THROW(client.Connect(true), std::invalid_argument);
  EXPECT_EQ(client.ConnectionStatus(), CS::csNotConnected);
  EXPECT_TRUE(rec.events.empty());
}

// Without a connection both calls report failure by returning false and do not throw, so callers
// must check the result.
TEST(KovaClient, PublishAndSubscribeNeedAConnection) {
  platform::EventLoop loop;
  mqtt::TKovaMQTTClient client(loop);
  EXPECT_FALSE(client.Publish("/t", "x"));
  EXPECT_FALSE(client.Subscribe("/t", mqtt::QoS::AtMostOnce));
}

// Disconnecting a client that never connected must fire no event, not even OnConnectionChanged,
// and must not schedule a retry.
TEST(KovaClient, DisconnectWhenIdleDoesNothing) {
  platform::EventLoop loop;
  mqtt::TKovaMQTTClient client(loop);
  EventRecorder rec;
  rec.attach(client);
  client.Disconnect();
  EXPECT_TRUE(rec.events.empty());
  EXPECT_FALSE(client.willReconnect());
}

}  // namespace
