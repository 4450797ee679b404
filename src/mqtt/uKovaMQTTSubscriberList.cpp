/*
 * Holds the subscribers in insertion order and uses them in two ways: getSubscriptionInstructions
 * lists the filters to request from the broker, and handle walks the list to find who takes a
 * message. Recognition is left to matchesTopic, which tries the pattern before plain equality.
 * Subscribers live on the heap, so growing the list does not move them.
 */
#include "mqtt/uKovaMQTTSubscriberList.h"

#include <stdexcept>

namespace mqtt {

void TKovaSubscriber::setTopic(std::string topic) {
  topic_ = std::move(topic);
  if (topic_.empty()) enabled_ = false;
}

void TKovaSubscriber::setMatchPattern(const std::string& pattern) {
  std::optional<util::Regex> compiled;
  if (!pattern.empty()) compiled.emplace(pattern);  // throws before anything changes
  regex_ = std::move(compiled);
  matchPattern_ = pattern;
  // Groups found with the old pattern must not outlive it.
  match_ = util::RegexMatch();
}

bool TKovaSubscriber::matchesTopic(const std::string& incomingTopic) {
  if (regex_) {
    match_ = regex_->search(incomingTopic);
    if (match_.success()) return true;
  }
  return topic_ == incomingTopic;
}

std::string TKovaSubscriber::displayName() const {
  return topic_.empty() ? std::string("TKovaSubscriber") : topic_;
}

TKovaSubscriber& TKovaMQTTSubscriberList::Add() {
  items_.push_back(std::make_unique<TKovaSubscriber>());
  return *items_.back();
}

TKovaSubscriber& TKovaMQTTSubscriberList::Add(const std::string& topic, ProcOnHandle handler,
                                              const std::string& matchPattern, mqtt::QoS qos) {
  // Fully configured before it joins the list, so a pattern that does not compile leaves the list
  // unchanged.
  auto item = std::make_unique<TKovaSubscriber>();
  item->setTopic(topic);
  item->setMatchPattern(matchPattern);
  item->setQos(qos);
  item->onHandle = std::move(handler);
  items_.push_back(std::move(item));
  return *items_.back();
}

void TKovaMQTTSubscriberList::Delete(std::size_t index) {
  if (index >= items_.size()) throw std::out_of_range("subscriber index out of range");
  items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(index));
}

RSubsInstructions TKovaMQTTSubscriberList::getSubscriptionInstructions() const {
  RSubsInstructions instructions;
  for (const auto& item : items_) {
    if (!item->enabled() || item->topic().empty()) continue;
    instructions.topics.push_back(item->topic());
    instructions.qos.push_back(item->qos());
  }
  instructions.count = static_cast<int>(instructions.topics.size());
  return instructions;
}

bool TKovaMQTTSubscriberList::handle(const std::string& topic, const mqtt::Bytes& payload) {
  // Shared by all handlers of one message and not reset between them: if the first sets it to true
  // and the second leaves it alone, a third match runs too.
  bool continue_ = false;
  bool result = false;
  // By index: a handler may add subscribers while the message is dispatched.
  for (std::size_t i = 0; i < items_.size(); ++i) {
    TKovaSubscriber& item = *items_[i];
    if (item.onHandle && item.enabled() && item.matchesTopic(topic)) {
      result = true;
      item.onHandle(item, topic, payload, continue_);
    }
    if (result && !continue_) break;
  }
  return result;
}

}  // namespace mqtt
