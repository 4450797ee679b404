/*
 * Wraps a libmosquitto client whose network thread collects incoming messages while the test
 * thread publishes and queries. Callbacks append to a list under a mutex, and readers get copies,
 * so results stay valid as more messages arrive. Subscribe before triggering the traffic to be
 * observed.
 */
#pragma once
// A plain MQTT client for the tests (libmosquitto, own network thread): it
// plays the collectors and watches what the server publishes.

#include <mosquitto.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace ingesttest {

class MqttProbe {
 public:
  struct Message {
    std::string topic;
    std::string payload;
    std::chrono::steady_clock::time_point at;
  };

  MqttProbe(const std::string& host, int port) {
    // A function-local static makes the library's global initialisation run once, however many
    // probes are created.
    static const int init = mosquitto_lib_init();
    (void)init;
    // No client id is given, so probes do not clash. The address of this object goes to the
    // callbacks, which is why copying is deleted.
    mosq_ = mosquitto_new(nullptr, true, this);
    if (!mosq_) throw std::runtime_error("mosquitto_new failed");
    mosquitto_message_callback_set(mosq_, &MqttProbe::onMessage);
    mosquitto_subscribe_callback_set(mosq_, &MqttProbe::onSubscribe);
    // Bursts in the tests outrun the default in-flight window.
    mosquitto_int_option(mosq_, MOSQ_OPT_SEND_MAXIMUM, 65535);
    // Small publishes go out at once, as the server's do.
    mosquitto_int_option(mosq_, MOSQ_OPT_TCP_NODELAY, 1);
    if (mosquitto_connect(mosq_, host.c_str(), port, 60) != MOSQ_ERR_SUCCESS)
      throw std::runtime_error("test MQTT client cannot connect");
    if (mosquitto_loop_start(mosq_) != MOSQ_ERR_SUCCESS)
      throw std::runtime_error("mosquitto_loop_start failed");
  }
  ~MqttProbe() {
    // The network thread must be stopped before the client is destroyed, and before the members
    // its callbacks use go away.
    mosquitto_disconnect(mosq_);
    mosquitto_loop_stop(mosq_, true);
    mosquitto_destroy(mosq_);
  }
  MqttProbe(const MqttProbe&) = delete;
  MqttProbe& operator=(const MqttProbe&) = delete;

  // Subscribes and waits for the broker's answer.
  void subscribe(const std::string& filter) {
    // Read before sending, so an answer that arrives at once is still noticed. Calls must not
    // overlap, as the counter does not tell filters apart.
    const int before = subacks_.load();
    if (mosquitto_subscribe(mosq_, nullptr, filter.c_str(), 0) != MOSQ_ERR_SUCCESS)
      throw std::runtime_error("subscribe failed");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (subacks_.load() == before) {
      if (std::chrono::steady_clock::now() > deadline)
        throw std::runtime_error("no SUBACK for " + filter);
      std::this_thread::yield();
    }
  }

  // Success means the library accepted the message, not that the server has handled it; tests wait
  // for an effect instead.
  void publish(const std::string& topic, const std::string& payload, int qos = 0) {
    const int rc = mosquitto_publish(mosq_, nullptr, topic.c_str(),
                                     static_cast<int>(payload.size()), payload.data(), qos, false);
    if (rc != MOSQ_ERR_SUCCESS) throw std::runtime_error("publish failed: " + std::to_string(rc));
  }

  std::vector<Message> messages() const {
    std::lock_guard lock(mutex_);
    return messages_;
  }
  std::vector<std::string> payloads(const std::string& topic) const {
    std::vector<std::string> out;
    std::lock_guard lock(mutex_);
    for (const auto& m : messages_)
      if (m.topic == topic) out.push_back(m.payload);
    return out;
  }
  // Takes the mutex through payloads(), so it must not be called with the mutex held.
  std::size_t count(const std::string& topic) const { return payloads(topic).size(); }
  std::size_t total() const {
    std::lock_guard lock(mutex_);
    return messages_.size();
  }

 private:
  static void onMessage(mosquitto*, void* self, const mosquitto_message* m) {
    auto* probe = static_cast<MqttProbe*>(self);
    std::lock_guard lock(probe->mutex_);
    // The library frees the message after the callback, so both parts are copied. The explicit
    // length keeps NUL bytes.
    probe->messages_.push_back(
        {m->topic,
         std::string(static_cast<const char*>(m->payload), static_cast<std::size_t>(m->payloadlen)),
         std::chrono::steady_clock::now()});
  }
  static void onSubscribe(mosquitto*, void* self, int, int, const int*) {
    ++static_cast<MqttProbe*>(self)->subacks_;
  }

  mosquitto* mosq_ = nullptr;
  std::atomic<int> subacks_{0};
  mutable std::mutex mutex_;
  std::vector<Message> messages_;
};

}  // namespace ingesttest
