#pragma once
// The thread an HTTP server of ours answers on, and its orderly end.

#include <atomic>
#include <thread>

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

}  // namespace host
