#include "host/HttpListener.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iterator>
#include <limits>
#include <memory>
#include <string>
#include <utility>

#include "platform/StopSignals.h"
#include "util/Text.h"

namespace host {

namespace {

constexpr std::string_view kLoopbackNames[] = {"127.0.0.1", "localhost", "[::1]"};

// Set on the accepting thread while it closes a connection over the bound.
thread_local bool refusing = false;

// The library's pool behind a bound: a connection over it is closed at once
// on the accepting thread rather than queued, descriptor and all.
class BoundedQueue final : public httplib::TaskQueue {
 public:
  BoundedQueue(std::size_t workers, std::size_t bound) : pool_(workers), bound_(bound) {}

  // Called by the accepting thread alone.
  void enqueue(std::function<void()> fn) override {
    if (taken_ >= bound_) {
      refusing = true;
      fn();
      refusing = false;
      return;
    }
    ++taken_;
    pool_.enqueue([this, fn = std::move(fn)] {
      fn();
      --taken_;  // the socket is closed by now
    });
  }
  void shutdown() override { pool_.shutdown(); }

 private:
  httplib::ThreadPool pool_;
  const std::size_t bound_;
  std::atomic<std::size_t> taken_{0};
};

// Whether sock becomes ready for events within timeout.
bool ready(socket_t sock, short events, std::chrono::milliseconds timeout) {
  pollfd fd{sock, events, 0};
  int n = 0;
  do {
    n = ::poll(&fd, 1, static_cast<int>(timeout.count()));
  } while (n < 0 && errno == EINTR);
  return n > 0;
}

std::chrono::milliseconds millis(time_t sec, time_t usec) {
  return std::chrono::seconds(sec) +
         std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::microseconds(usec));
}

// The numeric address and port of one end of sock, as getpeername or
// getsockname names it; left as they are when it cannot be told.
void numericAddress(int (*end)(int, sockaddr*, socklen_t*), socket_t sock, std::string& ip,
                    int& port) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (end(sock, reinterpret_cast<sockaddr*>(&address), &length) != 0) return;
  std::array<char, NI_MAXHOST> host{};
  std::array<char, NI_MAXSERV> service{};
  if (::getnameinfo(reinterpret_cast<const sockaddr*>(&address), length, host.data(), host.size(),
                    service.data(), service.size(), NI_NUMERICHOST | NI_NUMERICSERV) != 0)
    return;
  ip = host.data();
  port = std::atoi(service.data());
}

// As the library reads it: chunked when the header says so, in any case.
bool sentInChunks(const httplib::Request& req) {
  return util::equalsNoCase(req.get_header_value("Transfer-Encoding"), "chunked");
}

// What a body of at most limit bytes may take on the wire: a chunked one
// also carries its framing, six bytes a chunk of one byte at worst, and the
// last chunk and trailers.
std::size_t bodyBudget(std::size_t limit, bool chunked) {
  if (!chunked || limit == 0) return limit;
  constexpr std::size_t kMostFramingPerByte = 6, kLastChunk = 1024;
  if (limit > (std::numeric_limits<std::size_t>::max() - kLastChunk) / kMostFramingPerByte)
    return std::numeric_limits<std::size_t>::max();
  return limit * kMostFramingPerByte + kLastChunk;
}

}  // namespace

// The library's socket stream as it reads and writes, with a budget for the
// request's head, then for its body: past it a read fails, and the
// connection is closed unread.
class HttpServer::SocketStream final : public httplib::Stream {
 public:
  SocketStream(socket_t sock, std::chrono::milliseconds readTimeout,
               std::chrono::milliseconds writeTimeout)
      : sock_(sock), readTimeout_(readTimeout), writeTimeout_(writeTimeout) {}

  // Whether a request comes within timeout (or the peer closed).
  bool awaitRequest(std::chrono::milliseconds timeout) const {
    return start_ < end_ || ready(sock_, POLLIN, timeout);
  }
  // Reads from here on are held to bytes.
  void limitTo(std::size_t bytes) { budget_ = bytes; }
  // Whether a read went past the budget: the rest of the body is unread.
  bool overran() const { return overran_; }

  bool is_readable() const override { return start_ < end_ || ready(sock_, POLLIN, readTimeout_); }
  bool is_writable() const override { return ready(sock_, POLLOUT, writeTimeout_); }

  ssize_t read(char* ptr, std::size_t size) override {
    if (budget_ == 0) {
      overran_ = true;
      return -1;
    }
    if (start_ == end_) {
      if (!ready(sock_, POLLIN, readTimeout_)) return -1;
      ssize_t n = 0;
      do {
        n = ::recv(sock_, buffer_.data(), buffer_.size(), 0);
      } while (n < 0 && errno == EINTR);
      if (n <= 0) return n;
      start_ = 0;
      end_ = static_cast<std::size_t>(n);
    }
    const std::size_t count = std::min({size, end_ - start_, budget_});
    std::memcpy(ptr, buffer_.data() + start_, count);
    start_ += count;
    budget_ -= count;
    return static_cast<ssize_t>(count);
  }

  ssize_t write(const char* ptr, std::size_t size) override {
    if (!is_writable()) return -1;
    ssize_t n = 0;
    do {
      n = ::send(sock_, ptr, size, MSG_NOSIGNAL);  // a closed peer is an error, not a signal
    } while (n < 0 && errno == EINTR);
    return n;
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    numericAddress(::getpeername, sock_, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    numericAddress(::getsockname, sock_, ip, port);
  }
  socket_t socket() const override { return sock_; }

 private:
  const socket_t sock_;
  const std::chrono::milliseconds readTimeout_;
  const std::chrono::milliseconds writeTimeout_;
  std::array<char, CPPHTTPLIB_RECV_BUFSIZ> buffer_{};
  std::size_t start_ = 0;
  std::size_t end_ = 0;
  std::size_t budget_ = std::numeric_limits<std::size_t>::max();
  bool overran_ = false;
};

HttpServer::HttpServer(HttpLimits limits) : limits_(limits) {
  // SO_REUSEADDR only: with SO_REUSEPORT (the library's default) a second
  // server could bind our port and take our requests.
  set_socket_options([](socket_t sock) {
    const int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  set_payload_max_length(limits_.maxBodyBytes);
  set_keep_alive_timeout(limits_.keepAlive.count());
  new_task_queue = [this]() -> httplib::TaskQueue* {
    const std::size_t workers =
        std::min<std::size_t>(CPPHTTPLIB_THREAD_POOL_COUNT, limits_.maxConnections);
    // The library takes the queue and deletes it.
    return std::make_unique<BoundedQueue>(std::max<std::size_t>(workers, 1), limits_.maxConnections)
        .release();
  };
}

void HttpServer::endConnections() {
  const std::lock_guard lock(lock_);
  ending_ = true;
  // The reading side only: every read ends at once, and an answer being
  // written still goes out (the one to the request that asked for the stop,
  // say); writing it is held to the write time-out.
  for (const socket_t sock : open_) ::shutdown(sock, SHUT_RD);
}

bool HttpServer::process_and_close_socket(socket_t sock) {
  bool served = false;
  bool recorded = false;
  {
    const std::lock_guard lock(lock_);
    if (!refusing && !ending_) recorded = open_.insert(sock).second;
  }
  if (recorded) {
    served = serve(sock);
    // Forgotten before it is closed: a number shut down by endConnections
    // is never one reused by then.
    const std::lock_guard lock(lock_);
    open_.erase(sock);
  }
  ::shutdown(sock, SHUT_RDWR);
  ::close(sock);
  return served;
}

bool HttpServer::serve(socket_t sock) {
  SocketStream stream(sock, millis(read_timeout_sec_, read_timeout_usec_),
                      millis(write_timeout_sec_, write_timeout_usec_));
  const auto setUp = [this, &stream](httplib::Request& req) {
    const bool tooLong =
        req.has_header("Content-Length") &&
        req.get_header_value<std::uint64_t>("Content-Length") > limits_.maxBodyBytes;
    stream.limitTo(tooLong ? 0 : bodyBudget(limits_.maxBodyBytes, sentInChunks(req)));
  };
  bool served = false;
  for (std::size_t left = keep_alive_max_count_; left > 0 && svr_sock_ != INVALID_SOCKET; --left) {
    if (!stream.awaitRequest(std::chrono::seconds(keep_alive_timeout_sec_))) break;
    stream.limitTo(limits_.maxHeadBytes);
    bool closed = false;
    served = process_request(stream, left == 1, closed, setUp);
    if (!served || closed || stream.overran()) break;
  }
  return served;
}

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
  return std::any_of(std::begin(kLoopbackNames), std::end(kLoopbackNames),
                     [host](std::string_view name) { return util::equalsNoCase(host, name); });
}

HttpListener::~HttpListener() { stop(); }

void HttpListener::start(HttpServer& server) {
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
    // The workers' reads would wait for their clients, however slow.
    server_->endConnections();
    if (!ended_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  thread_.join();
}

}  // namespace host
