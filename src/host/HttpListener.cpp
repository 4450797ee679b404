#include "host/HttpListener.h"

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <iterator>
#include <string>

#include "platform/StopSignals.h"

namespace host {

namespace {

constexpr std::string_view kLoopbackNames[] = {"127.0.0.1", "localhost", "[::1]"};

}  // namespace

std::vector<std::string> loopbackHosts(int port) {
  std::vector<std::string> hosts;
  for (const std::string_view name : kLoopbackNames) {
    hosts.push_back(std::string(name) + ":" + std::to_string(port));
    // A browser leaves the default port out of Host and Origin.
    if (port == 80) hosts.emplace_back(name);
  }
  return hosts;
}

bool namesLoopback(std::string_view host) {
  // The name ends at the port's colon; an IPv6 address keeps its brackets.
  const std::size_t colon = host.rfind(':');
  if (colon != std::string_view::npos && host.find(']', colon) == std::string_view::npos)
    host = host.substr(0, colon);
  std::string name(host);
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return std::find(std::begin(kLoopbackNames), std::end(kLoopbackNames), name) !=
         std::end(kLoopbackNames);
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
