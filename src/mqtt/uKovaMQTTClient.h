#pragma once
// The server's MQTT client: the platform client plus automatic reconnection
// after a fixed interval, a Portuguese status text for every connection
// state handed to five connection events, and a collection of topic
// subscribers that is subscribed as a whole on every connection and to which
// incoming publishes are routed.
//
// Every event and every subscriber handler runs on the main loop given to
// the constructor, one at a time. Publish is safe from any thread; the rest
// belongs to the loop's thread.

#include <asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "mqtt/MQTTPlatformClient.h"
#include "mqtt/uKovaMQTTSubscriberList.h"

namespace mqtt {

// Status text of a state; for csNotConnected with reconnectSeconds set, the
// text announces the reconnection with that many seconds ("Não conectado.
// Reconectando em 10 segundos" at the default interval). The client passes
// its AutoReconnectInterval(): the interval setting in whole seconds.
std::string connectionStatusText(mqtt::TMQTTConnectionStatus status,
                                 std::optional<unsigned> reconnectSeconds = std::nullopt);

class TKovaMQTTClient : public mqtt::PlatformClient {
 public:
  // (sender, msg): msg is always the current connectionStatusStr().
  using TConnectionChangedProc =
      std::function<void(TKovaMQTTClient& sender, const std::string& msg)>;

  static constexpr std::uint16_t kDefaultReconnectInterval = 10;  // seconds

  // network: see PlatformClient (empty: libmosquitto's).
  explicit TKovaMQTTClient(platform::EventLoop& loop, mqtt::NetworkFactory network = {});
  // Silences every event first, then disconnects.
  ~TKovaMQTTClient() override;

  // Sets willReconnect and connects; reconnection attempts use
  // CleanSessionOnReconnect as the clean-session flag.
  void Connect(bool ACleanSession) override;
  // Clears willReconnect, cancels a pending reconnection wait (no attempt
  // follows), then disconnects.
  void Disconnect() override;

  bool AutoReconnect() const { return autoReconnect_; }
  void setAutoReconnect(bool on) { autoReconnect_ = on; }
  // Whole seconds of the reconnection wait. Writing 0 leaves it unchanged.
  std::uint16_t AutoReconnectInterval() const;
  void setAutoReconnectInterval(std::uint16_t seconds);
  // The same wait with finer resolution (tests use milliseconds). Writing 0
  // leaves it unchanged.
  std::chrono::milliseconds reconnectInterval() const { return reconnectInterval_; }
  void setReconnectInterval(std::chrono::milliseconds interval);
  // For tests: replaces the timer of the reconnection wait, so they hold it
  // instead of sleeping. wait(interval, resume) must call resume on the
  // loop's thread (post it to the loop); a resume of a wait cancelled or
  // superseded since does nothing.
  using TReconnectWait =
      std::function<void(std::chrono::milliseconds interval, std::function<void()> resume)>;
  void setReconnectWait(TReconnectWait wait) { reconnectWait_ = std::move(wait); }

  bool CleanSessionOnReconnect() const { return cleanSessionOnReconnect_; }
  void setCleanSessionOnReconnect(bool on) { cleanSessionOnReconnect_ = on; }
  // Route incoming publishes through subscribers().
  bool autoHandlePublishs() const { return autoHandlePublishs_; }
  void setAutoHandlePublishs(bool on) { autoHandlePublishs_ = on; }

  TKovaMQTTSubscriberList& subscribers() { return subscribers_; }
  // The application wants to be connected: set by Connect, cleared by
  // Disconnect.
  bool willReconnect() const { return willReconnect_; }
  const std::string& connectionStatusStr() const { return connectionStatusStr_; }
  // A reconnection wait is pending.
  bool reconnectPending() const { return reconnectPending_; }

  TConnectionChangedProc OnConnectionChanged;
  TConnectionChangedProc OnConnected;
  TConnectionChangedProc OnConnecting;
  TConnectionChangedProc OnReconnecting;
  TConnectionChangedProc OnDisconnected;

 protected:
  void DoPublishReceived(std::uint16_t packetId, const std::string& topic,
                         const mqtt::Bytes& payload) override;
  void DoConnectionStatusChanged(bool connected, mqtt::TMQTTConnectionStatus status) override;
  virtual void DoConnected();
  virtual void DoDisconnected();
  virtual void DoConnecting();
  virtual void DoReconnecting();

 private:
  void fire(const TConnectionChangedProc& event);
  void reconnect();
  void cancelReconnect();

  bool autoReconnect_ = false;
  std::chrono::milliseconds reconnectInterval_{std::chrono::seconds(kDefaultReconnectInterval)};
  bool cleanSessionOnReconnect_ = false;
  bool autoHandlePublishs_ = false;
  TKovaMQTTSubscriberList subscribers_;
  bool willReconnect_ = false;
  std::string connectionStatusStr_;
  bool destroying_ = false;

  // The reconnection wait: a timer on the loop (or reconnectWait_), at most
  // one pending.
  asio::steady_timer connTryAgainTimer_;
  TReconnectWait reconnectWait_;
  bool reconnectPending_ = false;
  std::uint64_t reconnectGeneration_ = 0;
  std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);
};

}  // namespace mqtt
