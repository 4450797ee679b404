#pragma once
// The MQTT 3.1.1 client the server builds on: it keeps the connection's
// state and reports every state change and every incoming publish on the
// main loop, in the order they happened. Its network side (MQTTNetwork.h:
// libmosquitto on a thread of its own, with the keep-alive pings and TLS)
// carries out the connects and disconnects it asks for. It never reconnects
// by itself; TKovaMQTTClient adds that.
//
// Threads: Connect, Disconnect, Subscribe, the settings and destruction
// belong to the main loop's thread (or to a thread that runs no loop while
// none does). Publish is safe from any thread.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "log/LogRateLimit.h"
#include "mqtt/MQTTNetwork.h"
#include "platform/EventLoop.h"

namespace mqtt {

// Connection states, in this order (the CONNACK return codes 1 to 5 map to
// the five rejections).
enum class TMQTTConnectionStatus : std::uint8_t {
  csNotConnected,
  csConnectionRejected_InvalidProtocolVersion,
  csConnectionRejected_InvalidIdentifier,
  csConnectionRejected_ServerUnavailable,
  csConnectionRejected_InvalidCredentials,
  csConnectionRejected_ClientNotAuthorized,
  csConnectionLost,
  csConnecting,
  csReconnecting,
  csConnected,
};

// The state a CONNACK return code leads to: 0 connected, 1..5 the
// rejections, anything else not connected.
TMQTTConnectionStatus statusForConnackCode(int returnCode);

class PlatformClient {
 public:
  static constexpr int kDefaultPort = 1883;
  static constexpr int kKeepAliveSeconds = 120;
  static constexpr std::size_t kClientIdLength = 23;
  static constexpr std::chrono::seconds kDefaultConnectTimeout{30};

  using StatusChangedProc = std::function<void(bool connected, TMQTTConnectionStatus status)>;
  using PublishReceivedProc = std::function<void(const std::string& topic, const Bytes& payload)>;

  // network: builds the network side; empty: libmosquitto's
  // (makeMosquittoNetwork). Tests hand in one they drive themselves.
  explicit PlatformClient(platform::EventLoop& loop, NetworkFactory network = {});
  virtual ~PlatformClient();
  PlatformClient(const PlatformClient&) = delete;
  PlatformClient& operator=(const PlatformClient&) = delete;

  // Settings, read by each Connect.
  // Empty at the first Connect: 23 random characters of [0-9a-zA-Z], kept
  // for the life of the client.
  const std::string& ClientID() const { return clientId_; }
  void setClientID(std::string id) { clientId_ = std::move(id); }
  const std::string& BrokerHostName() const { return brokerHostName_; }
  void setBrokerHostName(std::string host) { brokerHostName_ = std::move(host); }
  int BrokerPort() const { return brokerPort_; }
  void setBrokerPort(int port) { brokerPort_ = port; }
  // TLS on the socket; the broker's certificate is always verified, against
  // CAFile when set, else against the system's trust store.
  bool UseSSL() const { return useSSL_; }
  void setUseSSL(bool on) { useSSL_ = on; }
  const std::string& CAFile() const { return caFile_; }
  void setCAFile(std::string path) { caFile_ = std::move(path); }
  // How long an attempt may wait for the broker's CONNACK (TCP connect and
  // TLS handshake included) before it counts as failed.
  std::chrono::milliseconds ConnectTimeout() const { return connectTimeout_; }
  void setConnectTimeout(std::chrono::milliseconds timeout) { connectTimeout_ = timeout; }
  TMQTTCredentials& Credentials() { return credentials_; }
  const TMQTTCredentials& Credentials() const { return credentials_; }

  // Starts connecting and returns at once (state csConnecting); the outcome
  // arrives as a state change. Does nothing while connecting or connected.
  // Throws std::invalid_argument when BrokerHostName is empty.
  virtual void Connect(bool cleanSession);
  // While connecting or connected: sends DISCONNECT, closes the socket and
  // reports csNotConnected before returning. Otherwise does nothing.
  virtual void Disconnect();

  // Need a connected client; false when the request could not be queued.
  bool Subscribe(const std::string& topic, QoS qos);
  // One SUBSCRIBE for all topics of the same QoS level (libmosquitto sends a
  // single QoS per request), so topics that share one level go in one packet.
  bool Subscribe(const std::vector<std::string>& topics, const std::vector<QoS>& qos);
  // Safe from any thread. Queues the publish for the network thread; false
  // when not connected or the request is refused (bad topic, payload too
  // large).
  bool Publish(const std::string& topic, std::string_view payload, QoS qos = QoS::AtMostOnce,
               bool retain = false);

  bool IsConnected() const { return ConnectionStatus() == TMQTTConnectionStatus::csConnected; }
  TMQTTConnectionStatus ConnectionStatus() const { return status_.load(); }
  // Why the last attempt failed or the last connection ended ("" if none).
  const std::string& LastErrorText() const { return lastError_; }

  // The platform's own notifications, fired by the default Do* slots.
  StatusChangedProc OnStatusChanged;
  PublishReceivedProc OnPublishReceived;

 protected:
  // Called on the main loop whenever ConnectionStatus takes a new value.
  virtual void DoConnectionStatusChanged(bool connected, TMQTTConnectionStatus status);
  // Called on the main loop for every publish received while connected.
  virtual void DoPublishReceived(std::uint16_t packetId, const std::string& topic,
                                 const Bytes& payload);

  platform::EventLoop& loop() { return loop_; }

 private:
  void onNetEvent(const NetEvent& event);
  void setStatus(TMQTTConnectionStatus status);
  void notifyStatus(TMQTTConnectionStatus status);

  platform::EventLoop& loop_;
  platform::NoticeSender notices_;
  std::string clientId_;
  std::string brokerHostName_;
  int brokerPort_ = kDefaultPort;
  bool useSSL_ = false;
  std::string caFile_;
  TMQTTCredentials credentials_;
  std::chrono::milliseconds connectTimeout_ = kDefaultConnectTimeout;

  std::atomic<TMQTTConnectionStatus> status_{TMQTTConnectionStatus::csNotConnected};
  std::uint64_t epoch_ = 0;  // one per connection attempt; events of older ones are stale
  std::string lastError_;
  // Messages whose handler failed: a line per topic and minute at most.
  logging::LogRateLimit droppedMessages_;
  // State changes raised while another one is being reported wait here, so
  // that handlers see them one at a time and in order.
  bool notifying_ = false;
  std::vector<TMQTTConnectionStatus> pendingNotices_;
  std::unique_ptr<Network> net_;
};

}  // namespace mqtt
