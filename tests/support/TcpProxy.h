#pragma once
// A loopback TCP forwarder for tests that must take a server away and bring
// it back without stopping it: clients connect to port(); cut() drops every
// open connection and stops listening (new connections are refused),
// restore() listens again on the same port. stall() keeps the connections
// open but stops carrying bytes (a server that no longer answers) until
// resume().

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

class TcpProxy {
 public:
  TcpProxy(std::string targetHost, int targetPort);
  ~TcpProxy();
  TcpProxy(const TcpProxy&) = delete;
  TcpProxy& operator=(const TcpProxy&) = delete;

  int port() const { return port_; }
  void cut();
  void restore();
  bool isCut() const { return cut_.load(); }
  void stall() { stalled_ = true; }
  void resume() { stalled_ = false; }

 private:
  struct Pipe;
  void listen();
  void acceptLoop(int listenFd);
  void stopListening();
  void dropPipes();
  void reapFinished();

  std::string targetHost_;
  int targetPort_;
  int port_ = 0;
  std::atomic<bool> cut_{false};
  std::atomic<bool> stalled_{false};
  std::mutex mutex_;
  int listenFd_ = -1;
  std::thread acceptor_;
  std::vector<std::unique_ptr<Pipe>> pipes_;
};

}  // namespace testsupport
