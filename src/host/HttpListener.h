#pragma once
// Our HTTP servers: the library's server held to bounds of ours, the thread
// it answers on, and its orderly end.

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace host {

struct HttpLimits {
  // Connections being served or waiting for a worker; one more is closed
  // at once, unread, instead of holding a descriptor in the queue.
  std::size_t maxConnections = 64;
  // A request that declares a longer body is answered 413 without reading
  // it; a body without a declared length is cut off (400) past it (a
  // chunked one past what its framing may add, up to six times as much).
  std::size_t maxBodyBytes = 0;
  // The request line and headers together: past it the request is answered
  // 400 and the connection closed (the library bounds each line, not their
  // number).
  std::size_t maxHeadBytes = std::size_t{64} * 1024;
  // How long a kept-alive connection may wait for its next request.
  std::chrono::seconds keepAlive{2};
};

// The library's server with our limits, SO_REUSEADDR alone on its port, and
// a record of the connections it serves, so that a stop can end them.
class HttpServer : public httplib::Server {
 public:
  explicit HttpServer(HttpLimits limits);

  // Ends every connection: their reads return at once (an answer being
  // written still goes out), and none is served from now on. For the stop,
  // after Server::stop().
  void endConnections();

 private:
  class SocketStream;

  // One connection, recorded while it is served. The library's own version
  // is private to it and its stream is not in its header, so the loop of
  // requests is ours, over a stream of ours that holds the body to its
  // limit (the library would read a body past it to discard it).
  bool process_and_close_socket(socket_t sock) override;
  bool serve(socket_t sock);

  const HttpLimits limits_;
  std::mutex lock_;
  std::set<socket_t> open_;  // guarded by lock_: shut down only while recorded
  bool ending_ = false;      // guarded by lock_
};

class HttpListener {
 public:
  HttpListener() = default;
  // Stops the server and waits for its thread.
  ~HttpListener();
  HttpListener(const HttpListener&) = delete;
  HttpListener& operator=(const HttpListener&) = delete;

  // Answers on server's bound socket from a thread of its own.
  void start(HttpServer& server);
  // Ends the answering thread and the connections it serves, however early
  // after start(). A stop that comes before the thread has begun listening
  // does nothing in the library, so it is repeated until the thread is gone.
  void stop();
  bool started() const { return thread_.joinable(); }

 private:
  HttpServer* server_ = nullptr;  // not owned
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
