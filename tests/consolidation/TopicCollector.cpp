/*
 * Gathers MQTT messages on libmosquitto's own network thread while a test polls for them from
 * another. The constructor starts that thread, the connect callback subscribes, and the message
 * callback appends to the list. Writer and readers meet at the mutex, and messages() hands out a
 * copy, so a caller can walk it while more arrive.
 */
#include "consolidation/TopicCollector.h"

#include <stdexcept>

#include "support/TestServers.h"
#include "webapi/WebapiTestData.h"

namespace consolidacao {

TopicCollector::TopicCollector(const std::string& host, int port, const std::string& filter)
    : filter_(filter) {
  static const int init = mosquitto_lib_init();
  (void)init;
  mosq_ = mosquitto_new(("collector-" + webapitest::uniqueSuffix()).c_str(), true, this);
  if (!mosq_) throw std::runtime_error("mosquitto_new failed");
  mosquitto_connect_callback_set(mosq_, &TopicCollector::onConnect);
  mosquitto_message_callback_set(mosq_, &TopicCollector::onMessage);
  // Success here does not mean subscribed: the broker's answer arrives later on the loop thread.
  if (mosquitto_connect(mosq_, host.c_str(), port, 30) != MOSQ_ERR_SUCCESS ||
      mosquitto_loop_start(mosq_) != MOSQ_ERR_SUCCESS) {
    mosquitto_destroy(mosq_);
    throw std::runtime_error("collector could not connect to the broker");
  }
}

TopicCollector::~TopicCollector() {
  mosquitto_disconnect(mosq_);
  // Without force this joins the thread, which ends because of the disconnect before it.
  mosquitto_loop_stop(mosq_, false);
  mosquitto_destroy(mosq_);
}

void TopicCollector::onConnect(mosquitto* mosq, void* self, int rc) {
  // The session is a clean one, so subscribing on each connect restores the filter after a
  // reconnect.
  if (rc == 0)
    mosquitto_subscribe(mosq, nullptr, static_cast<TopicCollector*>(self)->filter_.c_str(), 0);
}

void TopicCollector::onMessage(mosquitto*, void* self, const mosquitto_message* msg) {
  auto* collector = static_cast<TopicCollector*>(self);
  std::lock_guard lock(collector->mutex_);
  collector->messages_.push_back(
      {msg->topic, std::string(static_cast<const char*>(msg->payload), msg->payloadlen),
       msg->retain});
}

bool TopicCollector::waitForCount(size_t count, std::chrono::milliseconds timeout) const {
  return testsupport::waitFor(
      [&] {
        std::lock_guard lock(mutex_);
        return messages_.size() >= count;
      },
      timeout);
}

std::vector<ReceivedMessage> TopicCollector::messages() const {
  std::lock_guard lock(mutex_);
  return messages_;
}

}  // namespace consolidacao
