#pragma once
// A minimal MQTT 3.1.1 server for tests that need answers a real broker will
// not give: it answers every CONNECT with a chosen CONNACK return code
// (closing the connection after a refusal, as brokers do), records each
// CONNECT it receives, answers SUBSCRIBE (granting, or refusing chosen
// filters) and PINGREQ, ignores the rest, and
// can drop its clients on request to simulate a lost connection.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

class FakeBroker {
 public:
  struct ConnectPacket {
    std::string protocolName;
    int protocolLevel = 0;
    std::uint8_t flags = 0;
    int keepAlive = 0;
    std::string clientId;
    bool cleanSession() const { return (flags & 0x02) != 0; }
    bool hasUsername() const { return (flags & 0x80) != 0; }
  };

  explicit FakeBroker(std::uint8_t connackCode);
  ~FakeBroker();
  FakeBroker(const FakeBroker&) = delete;
  FakeBroker& operator=(const FakeBroker&) = delete;

  std::string host() const { return "127.0.0.1"; }
  int port() const { return port_; }

  // CONNACK return code for the CONNECTs that follow.
  void setConnackCode(std::uint8_t code) { code_ = code; }
  std::vector<ConnectPacket> connects() const;
  std::size_t connectCount() const;
  // Topic filters of each SUBSCRIBE received, in order.
  std::vector<std::vector<std::string>> subscribes() const;
  // Closes every open client connection.
  void dropClients();
  // SUBSCRIBEs to this filter are answered 0x80 (refused), as a broker's
  // access control plugin does.
  void refuseSubscriptionsTo(const std::string& filter);

 private:
  struct Client {
    int fd = -1;
    std::string input;
  };

  void run();
  void wake();
  // Handles the complete packets in client.input; false when the connection
  // must close.
  bool serve(Client& client);

  std::atomic<std::uint8_t> code_;
  int listenFd_ = -1;
  int wakeFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> dropRequested_{false};
  mutable std::mutex lock_;
  std::vector<ConnectPacket> connects_;
  std::vector<std::vector<std::string>> subscribes_;
  std::vector<std::string> refused_;
  std::thread thread_;
};

}  // namespace testsupport
