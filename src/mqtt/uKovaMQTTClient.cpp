/*
 * Adds reconnection, status texts and message routing to the platform client by overriding its
 * hooks. A state change enters DoConnectionStatusChanged, which arms the wait if one is due,
 * renews the text and then fires the events; when the wait ends, its resume function calls Connect
 * again, and a failure of that attempt comes back the same way. willReconnect_ separates a wanted
 * connection from one the application closed, and a generation number together with the shared
 * alive_ flag makes outdated resumes harmless.
 */
#include "mqtt/uKovaMQTTClient.h"

#include <stdexcept>

#include "log/uRegisterLog.h"

namespace mqtt {

using CS = TMQTTConnectionStatus;

std::string connectionStatusText(TMQTTConnectionStatus status,
                                 std::optional<unsigned> reconnectSeconds) {
  switch (status) {
    case CS::csNotConnected: {
      std::string text = "Não conectado";
      if (reconnectSeconds)
        text += ". Reconectando em " + std::to_string(*reconnectSeconds) + " segundos";
      return text;
    }
    case CS::csConnectionRejected_InvalidProtocolVersion:
      return "Versão inválida de protocólo";
    case CS::csConnectionRejected_InvalidIdentifier:
      return "Identificador (ID) inválido";
    case CS::csConnectionRejected_ServerUnavailable:
      return "Servidor não disponível";
    case CS::csConnectionRejected_InvalidCredentials:
      return "Credenciais inválidas";
    case CS::csConnectionRejected_ClientNotAuthorized:
      return "Cliente não autorizado";
    case CS::csConnectionLost:
      return "Conexão interrompida";
    case CS::csConnecting:
      return "Conectando";
    case CS::csReconnecting:
      return "Reconectando";
    case CS::csConnected:
      return "Conectado";
  }
  // Reached only by a value outside the enumeration, since each state returns above.
  return "";
}

TKovaMQTTClient::TKovaMQTTClient(platform::EventLoop& loop, mqtt::NetworkFactory network)
    : mqtt::PlatformClient(loop, std::move(network)), connTryAgainTimer_(loop.context()) {}

TKovaMQTTClient::~TKovaMQTTClient() {
  // Set before Disconnect, which reports csNotConnected before it returns; the hooks check this
  // flag and fire nothing.
  destroying_ = true;
  // A resume function still held by a timer or a replaced wait shares this flag and reads it
  // before it touches the client.
  alive_->store(false);
  subscribers_.Clear();
  try {
    Disconnect();
  } catch (...) {
    // Destruction goes on; the platform client closes the socket anyway.
  }
}

void TKovaMQTTClient::Connect(bool ACleanSession) {
  // Set first, because the states reported during the attempt consult it. A pending wait isn't
  // cancelled here; if it ends while this attempt is connecting or connected, its own Connect does
  // nothing.
  willReconnect_ = true;
  mqtt::PlatformClient::Connect(ACleanSession);
}

void TKovaMQTTClient::Disconnect() {
  // Cleared before the platform's Disconnect: the csNotConnected reported there would otherwise
  // start a new wait.
  willReconnect_ = false;
  cancelReconnect();
  mqtt::PlatformClient::Disconnect();
}

std::uint16_t TKovaMQTTClient::AutoReconnectInterval() const {
  // The cast drops fractions: a wait of 1500 ms reads as 1 second.
  return static_cast<std::uint16_t>(
      std::chrono::duration_cast<std::chrono::seconds>(reconnectInterval_).count());
}

void TKovaMQTTClient::setAutoReconnectInterval(std::uint16_t seconds) {
  if (seconds == 0) return;
  reconnectInterval_ = std::chrono::seconds(seconds);
}

void TKovaMQTTClient::setReconnectInterval(std::chrono::milliseconds interval) {
  if (interval <= std::chrono::milliseconds::zero()) return;
  reconnectInterval_ = interval;
}

void TKovaMQTTClient::DoConnectionStatusChanged(bool connected, TMQTTConnectionStatus status) {
  if (destroying_) return;
  const bool wantsReconnection = willReconnect_ && autoReconnect_;
  const bool settled =
      status == CS::csConnecting || status == CS::csReconnecting || status == CS::csConnected;
  // Armed before the events fire, so that a handler calling Disconnect finds the wait and cancels
  // it.
  if (!connected && !settled && wantsReconnection) reconnect();

  // The seconds show up only in the text for csNotConnected. A CONNACK code such as 6 leads there
  // with reconnection wanted and announces it; after Disconnect, willReconnect_ is false and the
  // text is plain.
  connectionStatusStr_ = connectionStatusText(
      status, wantsReconnection ? std::optional<unsigned>(AutoReconnectInterval()) : std::nullopt);

  switch (status) {
    case CS::csConnecting:
      DoConnecting();
      break;
    case CS::csReconnecting:
      DoReconnecting();
      break;
    case CS::csConnected:
      DoConnected();
      break;
    default:
      // Takes the five rejections, a lost connection and csNotConnected.
      DoDisconnected();
      break;
  }
  fire(OnConnectionChanged);
  mqtt::PlatformClient::DoConnectionStatusChanged(connected, status);
}

void TKovaMQTTClient::DoConnected() {
  // Fired before the list is read, so subscribers added by the handler are included in this
  // connection's subscription.
  fire(OnConnected);
  const RSubsInstructions instructions = subscribers_.getSubscriptionInstructions();
  if (instructions.count > 0) Subscribe(instructions.topics, instructions.qos);
}

void TKovaMQTTClient::DoDisconnected() { fire(OnDisconnected); }

void TKovaMQTTClient::DoConnecting() { fire(OnConnecting); }

void TKovaMQTTClient::DoReconnecting() { fire(OnReconnecting); }

void TKovaMQTTClient::DoPublishReceived(std::uint16_t packetId, const std::string& topic,
                                        const mqtt::Bytes& payload) {
  if (destroying_) return;
  // A publish taken by a subscriber ends here; OnPublishReceived gets those no handler ran for, or
  // all of them while routing is off.
  if (autoHandlePublishs_ && subscribers_.handle(topic, payload)) return;
  mqtt::PlatformClient::DoPublishReceived(packetId, topic, payload);
}

void TKovaMQTTClient::fire(const TConnectionChangedProc& event) {
  if (event) event(*this, connectionStatusStr_);
}

void TKovaMQTTClient::reconnect() {
  if (reconnectPending_) return;  // one wait at a time
  reconnectPending_ = true;
  // Each wait carries its own number. If wait 3 is cancelled the counter goes to 4 and the next
  // wait gets 5, so a late resume of wait 3 returns at once. alive is tested first because the
  // generation is read through this.
  auto resume = [this, alive = alive_, generation = ++reconnectGeneration_] {
    if (!alive->load() || generation != reconnectGeneration_) return;
    // The wait is over from here on: a failure of this attempt starts the next.
    reconnectPending_ = false;
    if (!willReconnect_) return;
    // Connect throws on an empty host name, for one; caught here, that doesn't unwind into the
    // loop.
    try {
      Connect(cleanSessionOnReconnect_);
    } catch (const std::exception& e) {
      LogError(std::string("[MQTT] Reconnection attempt failed: ") + e.what());
    }
  };
  if (reconnectWait_) {
    reconnectWait_(reconnectInterval_, std::move(resume));
    return;
  }
  connTryAgainTimer_.expires_after(reconnectInterval_);
  connTryAgainTimer_.async_wait([resume = std::move(resume)](const asio::error_code& ec) {
    // A cancelled timer completes with an error code and must not resume.
    if (!ec) resume();
  });
}

void TKovaMQTTClient::cancelReconnect() {
  if (!reconnectPending_) return;
  // For a replaced wait, which has no cancel call, this number alone stops the resume.
  ++reconnectGeneration_;  // a completion already queued finds itself stale
  connTryAgainTimer_.cancel();
  reconnectPending_ = false;
}

}  // namespace mqtt
