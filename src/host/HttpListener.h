#pragma once
// The thread an HTTP server of ours answers on, and its orderly end.

#include <atomic>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace host {

class HttpListener {
 public:
  HttpListener() = default;
  // Stops the server and waits for its thread.
  ~HttpListener();
  HttpListener(const HttpListener&) = delete;
  HttpListener& operator=(const HttpListener&) = delete;

  // Answers on server's bound socket from a thread of its own.
  void start(httplib::Server& server);
  // Ends the answering thread, however early after start(). A stop that
  // comes before the thread has begun listening does nothing in the
  // library, so it is repeated until the thread is gone.
  void stop();
  bool started() const { return thread_.joinable(); }

 private:
  httplib::Server* server_ = nullptr;  // not owned
  std::atomic<bool> ended_{false};
  std::thread thread_;
};

// The Host values a request to our loopback server on port may carry:
// "127.0.0.1:port", "localhost:port" and "[::1]:port". A page of another
// site that reached the port through DNS rebinding names its own host, so a
// request with any other value is refused (421) before it is served.
std::vector<std::string> loopbackHosts(int port);
// Whether a Host value names the loopback address, whatever its port and
// case: what a server reached through a tunnel or a local proxy on another
// port sees, and still never a rebinding site's name.
bool namesLoopback(std::string_view host);

}  // namespace host
