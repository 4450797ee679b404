#pragma once
// The network side of the MQTT platform client: a thread of its own that
// opens and closes broker connections on request and reports, in order,
// what happens on them (CONNACK, end of a connection, incoming publishes).
// PlatformClient keeps the connection state machine and sees the network
// only through this interface, so the machine can run against a network
// that a test plays by hand.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace mqtt {

using Bytes = std::vector<std::uint8_t>;

enum class QoS : std::uint8_t { AtMostOnce = 0, AtLeastOnce = 1, ExactlyOnce = 2 };

struct TMQTTCredentials {
  std::string Username;
  std::string Password;
};

// What one connection attempt uses, copied from the client's settings.
struct ConnectSettings {
  std::string host;
  int port = 0;
  std::string clientId;
  bool cleanSession = true;
  bool useSSL = false;
  std::string caFile;
  TMQTTCredentials credentials;
  std::chrono::milliseconds connectTimeout{0};
  int keepAliveSeconds = 0;
};

// What the network reports. `epoch` is the one of the connect request the
// event belongs to.
struct NetEvent {
  // SubscriptionRefused: the broker refused the subscription to `topic`.
  enum class Kind { Connack, Closed, Message, SubscriptionRefused };
  Kind kind = Kind::Closed;
  std::uint64_t epoch = 0;
  int code = 0;      // CONNACK return code
  std::string text;  // why the connection closed
  bool tls = false;  // closed by a TLS failure
  std::uint16_t mid = 0;
  std::string topic;
  Bytes payload;
};

class Network {
 public:
  // Receives every event, on the network's own thread, in order.
  using Sink = std::function<void(NetEvent)>;

  virtual ~Network() = default;

  // Both replace the current connection (closed gracefully when accepted);
  // connect then opens a new one and reports its outcome under `epoch`.
  // Neither waits for the network.
  virtual void connect(std::uint64_t epoch, ConnectSettings settings) = 0;
  virtual void disconnect() = 0;
  // Safe from any thread; false when there is no connection or the request
  // is refused.
  virtual bool publish(const std::string& topic, std::string_view payload, QoS qos,
                       bool retain) = 0;
  virtual bool subscribe(const std::vector<std::string>& topics, QoS qos) = 0;
};

// Builds the network a client uses, handing it the client's sink.
using NetworkFactory = std::function<std::unique_ptr<Network>(Network::Sink sink)>;

// The real network: libmosquitto on a thread of its own. Destroying it
// closes the connection and joins the thread.
std::unique_ptr<Network> makeMosquittoNetwork(Network::Sink sink);

}  // namespace mqtt
