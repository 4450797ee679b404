#pragma once
// A libmosquitto subscriber of the tests' own, independent of the client
// under test: collects what the broker delivers on a topic filter.

#include <mosquitto.h>

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

namespace consolidacao {

struct ReceivedMessage {
  std::string topic;
  std::string payload;
  bool retained = false;
};

class TopicCollector {
 public:
  TopicCollector(const std::string& host, int port, const std::string& filter);
  ~TopicCollector();
  TopicCollector(const TopicCollector&) = delete;
  TopicCollector& operator=(const TopicCollector&) = delete;

  bool waitForCount(size_t count,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  std::vector<ReceivedMessage> messages() const;

 private:
  static void onMessage(mosquitto*, void* self, const mosquitto_message* msg);
  static void onConnect(mosquitto*, void* self, int rc);

  std::string filter_;
  mosquitto* mosq_ = nullptr;
  mutable std::mutex mutex_;
  std::vector<ReceivedMessage> messages_;
};

}  // namespace consolidacao
