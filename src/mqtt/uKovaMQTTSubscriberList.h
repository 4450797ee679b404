#pragma once
// The ordered collection of topic subscribers an MQTT client owns: it tells
// the client which filters to subscribe after each connection and routes
// each incoming publish to the handler of the first subscriber that
// recognises its topic.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mqtt/MQTTPlatformClient.h"
#include "util/Regex.h"

namespace mqtt {

class TKovaSubscriber;

// Handler of a subscriber: the subscriber that took the message, its topic,
// its payload bytes, and continue_ (set it to true to let further
// recognising subscribers have the message too).
using ProcOnHandle = std::function<void(TKovaSubscriber& subscriber, const std::string& topic,
                                        const mqtt::Bytes& payload, bool& continue_)>;

class TKovaSubscriber {
 public:
  TKovaSubscriber() = default;

  // Topic filter to subscribe; also compared with incoming topics (exact,
  // case-sensitive; MQTT wildcards have no meaning there). Setting an empty
  // topic disables the subscriber; setting a non-empty one does not enable it.
  const std::string& topic() const { return topic_; }
  void setTopic(std::string topic);

  mqtt::QoS qos() const { return qos_; }
  void setQos(mqtt::QoS qos) { qos_ = qos; }

  // A disabled subscriber is neither subscribed nor dispatched to.
  bool enabled() const { return enabled_; }
  void setEnabled(bool enabled) { enabled_ = enabled; }

  // PCRE pattern searched in incoming topics (not anchored unless it says
  // so). Throws std::invalid_argument when it does not compile; an empty
  // pattern removes it.
  const std::string& matchPattern() const { return matchPattern_; }
  void setMatchPattern(const std::string& pattern);

  ProcOnHandle onHandle;

  // Result of this subscriber's last pattern search, with its groups; valid
  // during the handler call that follows the search.
  const util::RegexMatch& match() const { return match_; }

  // Whether this subscriber recognises the topic: by its pattern, else by
  // equality with topic(). Replaces match() when there is a pattern.
  bool matchesTopic(const std::string& incomingTopic);

  // topic(), or the class name while it is empty.
  std::string displayName() const;

 private:
  std::string topic_;
  mqtt::QoS qos_ = mqtt::QoS::AtMostOnce;
  bool enabled_ = true;
  std::string matchPattern_;
  std::optional<util::Regex> regex_;
  util::RegexMatch match_;
};

// What to subscribe: topics and their QoS levels, same length, in collection
// order.
struct RSubsInstructions {
  std::vector<std::string> topics;
  std::vector<mqtt::QoS> qos;
  int count = 0;
};

class TKovaMQTTSubscriberList {
 public:
  TKovaMQTTSubscriberList() = default;
  TKovaMQTTSubscriberList(const TKovaMQTTSubscriberList&) = delete;
  TKovaMQTTSubscriberList& operator=(const TKovaMQTTSubscriberList&) = delete;

  // Appends a new subscriber (defaults: enabled, QoS 0) and returns it; the
  // reference stays valid until the subscriber is deleted.
  TKovaSubscriber& Add();
  // Appends one configured subscriber.
  TKovaSubscriber& Add(const std::string& topic, ProcOnHandle handler,
                       const std::string& matchPattern = {}, mqtt::QoS qos = mqtt::QoS::AtMostOnce);

  std::size_t Count() const { return items_.size(); }
  TKovaSubscriber& operator[](std::size_t index) { return *items_.at(index); }
  const TKovaSubscriber& operator[](std::size_t index) const { return *items_.at(index); }
  void Delete(std::size_t index);
  void Clear() { items_.clear(); }

  // Enabled subscribers with a non-empty topic, in collection order.
  RSubsInstructions getSubscriptionInstructions() const;

  // Dispatches one incoming publish; true when at least one handler ran.
  bool handle(const std::string& topic, const mqtt::Bytes& payload);

 private:
  std::vector<std::unique_ptr<TKovaSubscriber>> items_;
};

}  // namespace mqtt
