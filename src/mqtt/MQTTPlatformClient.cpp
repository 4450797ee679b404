/*
 * Runs one MQTT connection as a state machine on the main loop, with the socket work delegated to
 * a Network object. The public calls change state and hand requests to that object; what it
 * reports comes back through notices_ as a NetEvent and enters onNetEvent, which drops events of
 * older epochs and those that don't fit the current state. Accepted ones go on to setStatus and
 * notifyStatus, or to DoPublishReceived. Network events and the Connect and Disconnect calls share
 * epoch_, status_ and lastError_.
 */
#include "mqtt/MQTTPlatformClient.h"

#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>

#include "log/uRegisterLog.h"
#include "util/Text.h"

namespace mqtt {

using CS = TMQTTConnectionStatus;

TMQTTConnectionStatus statusForConnackCode(int returnCode) {
  switch (returnCode) {
    case 0:
      return CS::csConnected;
    case 1:
      return CS::csConnectionRejected_InvalidProtocolVersion;
    case 2:
      return CS::csConnectionRejected_InvalidIdentifier;
    case 3:
      return CS::csConnectionRejected_ServerUnavailable;
    case 4:
      return CS::csConnectionRejected_InvalidCredentials;
    case 5:
      return CS::csConnectionRejected_ClientNotAuthorized;
    default:
      // Also the result for a code outside the table, such as 6: the attempt ends as
      // csNotConnected, while onNetEvent keeps the number in lastError_.
      return CS::csNotConnected;
  }
}

namespace {

std::string randomClientId() {
  static constexpr std::string_view alphabet =
      "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  std::random_device device;
  // Both bounds are inclusive, hence size() - 1: the 62 characters have the indexes 0 to 61.
  std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
  std::string id;
  for (std::size_t i = 0; i < PlatformClient::kClientIdLength; ++i) id += alphabet[pick(device)];
  return id;
}

}  // namespace

PlatformClient::PlatformClient(platform::EventLoop& loop, NetworkFactory network) : loop_(loop) {
  if (!network) network = makeMosquittoNetwork;
  // The callback only wraps the event and posts it, so that state is touched on the loop alone.
  // Copies of the posted lambda share one event, so a large payload isn't duplicated with them.
  net_ = network([this](NetEvent event) {
    auto shared = std::make_shared<const NetEvent>(std::move(event));
    notices_.post(loop_, [this, shared] { onNetEvent(*shared); });
  });
  // Later methods use net_ without a null check and rely on this throw.
  if (!net_) throw std::invalid_argument("PlatformClient: the network factory built nothing");
}

PlatformClient::~PlatformClient() {
  // Posted notices hold this, so they are withdrawn before anything is torn down. The network side
  // goes next, while notices_, which its callback uses, still exists.
  notices_.withdraw();
  net_.reset();  // closes the connection and joins the network thread
}

void PlatformClient::Connect(bool cleanSession) {
  if (brokerHostName_.empty()) throw std::invalid_argument("MQTT broker host name is empty");
  const CS status = status_.load();
  if (status == CS::csConnecting || status == CS::csConnected) return;
  if (clientId_.empty()) clientId_ = randomClientId();
  // Raised before the request goes out, so that the new attempt's events carry the new number.
  // With epoch_ moving from 4 to 5, a late Closed of attempt 4 no longer matches and can't end
  // attempt 5.
  ++epoch_;
  lastError_.clear();
  net_->connect(epoch_,
                ConnectSettings{brokerHostName_, brokerPort_, clientId_, cleanSession, useSSL_,
                                caFile_, credentials_, connectTimeout_, kKeepAliveSeconds});
  // Comes after the request: if connect throws, the state is unchanged and the early return above
  // doesn't block another try.
  setStatus(CS::csConnecting);
}

void PlatformClient::Disconnect() {
  const CS status = status_.load();
  if (status != CS::csConnecting && status != CS::csConnected) return;
  ++epoch_;  // whatever the old connection still reports is stale now
  net_->disconnect();
  setStatus(CS::csNotConnected);
}

bool PlatformClient::Subscribe(const std::string& topic, QoS qos) {
  return Subscribe(std::vector<std::string>{topic}, std::vector<QoS>{qos});
}

bool PlatformClient::Subscribe(const std::vector<std::string>& topics,
                               const std::vector<QoS>& qos) {
  if (topics.size() != qos.size())
    throw std::invalid_argument("Subscribe: one QoS level per topic expected");
  if (!IsConnected() || topics.empty()) return false;
  bool ok = true;
  // One request per level in use: topics a, b, c with QoS 0, 1, 0 give {a, c} at level 0 and then
  // {b} at level 1.
  for (QoS level : {QoS::AtMostOnce, QoS::AtLeastOnce, QoS::ExactlyOnce}) {
    std::vector<std::string> group;
    for (std::size_t i = 0; i < topics.size(); ++i)
      if (qos[i] == level) group.push_back(topics[i]);
    // The call stands left of &&, so a failed group doesn't keep the later ones from being
    // requested; the result is still false.
    if (!group.empty()) ok = net_->subscribe(group, level) && ok;
  }
  return ok;
}

bool PlatformClient::Publish(const std::string& topic, std::string_view payload, QoS qos,
                             bool retain) {
  // Reads the atomic status_, which the loop's thread may change right afterwards; from then on
  // the result of net_->publish decides.
  if (!IsConnected()) return false;
  return net_->publish(topic, payload, qos, retain);
}

void PlatformClient::DoConnectionStatusChanged(bool connected, TMQTTConnectionStatus status) {
  if (OnStatusChanged) OnStatusChanged(connected, status);
}

void PlatformClient::DoPublishReceived(std::uint16_t, const std::string& topic,
                                       const Bytes& payload) {
  if (OnPublishReceived) OnPublishReceived(topic, payload);
}

void PlatformClient::onNetEvent(const NetEvent& event) {
  if (event.epoch != epoch_) return;
  const CS status = status_.load();
  switch (event.kind) {
    case NetEvent::Kind::Connack:
      // An answer counts only while an attempt is waiting for it. lastError_ is set before
      // setStatus because handlers run inside that call and may read LastErrorText().
      if (status != CS::csConnecting) return;
      if (event.code != 0)
        lastError_ = "refused by the broker (return code " + std::to_string(event.code) + ")";
      setStatus(statusForConnackCode(event.code));
      return;
    case NetEvent::Kind::Closed:
      // The same event means a lost connection after the CONNACK and an unavailable server before
      // it. In the other states it changes nothing, so a close that follows a refusal leaves the
      // refusal's state and text in place.
      if (status == CS::csConnected) {
        lastError_ = event.text;
        setStatus(CS::csConnectionLost);
      } else if (status == CS::csConnecting) {
        lastError_ = event.text;
        if (event.tls)
          LogError("[MQTT] TLS connection to " + brokerHostName_ + ":" +
                   std::to_string(brokerPort_) + " failed: " + event.text);
        setStatus(CS::csConnectionRejected_ServerUnavailable);
      }
      return;
    case NetEvent::Kind::SubscriptionRefused:
      // Connected and subscribed as far as the client knows, yet nothing
      // published there arrives: said at each connection that subscribes.
      if (status == CS::csConnected)
        LogError("[MQTT] The broker refused the subscription to " + util::printable(event.topic) +
                 "; nothing published there reaches this server (see the broker's access "
                 "list).");
      return;
    case NetEvent::Kind::Message:
      if (status != CS::csConnected) return;
      // A handler's exception costs this one message: it is logged here and doesn't unwind into
      // the loop.
      try {
        DoPublishReceived(event.mid, event.topic, event.payload);
      } catch (const std::exception& e) {
        // Topics and handler messages come from the network: control
        // characters are kept out of the log line.
        droppedMessages_.error(event.topic, "[MQTT] Message on " + util::printable(event.topic) +
                                                " dropped: " + util::printable(e.what()));
      } catch (...) {
        droppedMessages_.error(event.topic, "[MQTT] Message on " + util::printable(event.topic) +
                                                " dropped: unknown error");
      }
      return;
  }
}

void PlatformClient::setStatus(TMQTTConnectionStatus status) {
  if (status_.load() == status) return;
  // Stored before reporting, so handlers that ask ConnectionStatus() see the new state.
  status_ = status;
  notifyStatus(status);
}

// Reports queued states until none is left. If the handler for csNotConnected calls Connect, the
// nested call queues csConnecting and returns; the outer loop reports it once that handler is
// done. By then ConnectionStatus() may already be ahead of the state being reported.
void PlatformClient::notifyStatus(TMQTTConnectionStatus status) {
  pendingNotices_.push_back(status);
  if (notifying_) return;  // the running loop below reports it next
  notifying_ = true;
  while (!pendingNotices_.empty()) {
    // Copied and removed before the handler runs, since a handler can append to the vector and
    // invalidate a reference into it.
    const CS next = pendingNotices_.front();
    pendingNotices_.erase(pendingNotices_.begin());
    // Caught per state, so that a throwing handler neither holds back the states queued behind it
    // nor leaves notifying_ set, which would silence later changes.
    try {
      DoConnectionStatusChanged(next == CS::csConnected, next);
    } catch (const std::exception& e) {
      LogError(std::string("[MQTT] Connection event handler failed: ") + e.what());
    } catch (...) {
      LogError("[MQTT] Connection event handler failed: unknown error");
    }
  }
  notifying_ = false;
}

}  // namespace mqtt
