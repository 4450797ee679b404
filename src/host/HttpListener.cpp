#include "host/HttpListener.h"

#include <httplib.h>

#include <chrono>

#include "platform/StopSignals.h"

namespace host {

std::vector<std::string> loopbackHosts(int port) {
  std::vector<std::string> hosts;
  for (const char* name : {"127.0.0.1", "localhost", "[::1]"})
    hosts.push_back(std::string(name) + ":" + std::to_string(port));
  return hosts;
}

HttpListener::~HttpListener() { stop(); }

void HttpListener::start(httplib::Server& server) {
  server_ = &server;
  ended_ = false;
  thread_ = platform::startThread([this] {
    server_->listen_after_bind();
    ended_ = true;
  });
}

void HttpListener::stop() {
  if (!thread_.joinable()) return;
  while (!ended_) {
    server_->stop();
    if (!ended_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  thread_.join();
}

}  // namespace host
