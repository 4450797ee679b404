/*
 * Forwards loopback TCP connections to one target, with a thread that accepts and a further thread
 * for each connection. The acceptor connects to the target for every client it takes, wraps both
 * sockets in a Pipe and stores it under mutex_; the pipe's thread then copies bytes until either
 * end closes. Cutting and destroying both stop and join the acceptor before they drop the pipes,
 * so no new pipe can slip in after the list is emptied. The first bind lets the system pick the
 * port, and later ones ask for that same number.
 */
#include "support/TcpProxy.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace testsupport {

struct TcpProxy::Pipe {
  int client = -1;
  int server = -1;
  const std::atomic<bool>* stalled = nullptr;
  std::atomic<bool> done{false};
  std::thread worker;

  // Copies bytes both ways until one side closes or the pipe is dropped.
  void pump() {
    pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
    char buf[16384];
    for (;;) {
      const bool holding = stalled->load();
      // While stalled only a hang-up is noticed; bytes wait in the buffers.
      fds[0].events = fds[1].events = holding ? 0 : POLLIN;
      // The time-out bounds how long a quiet connection goes without rereading the stall flag: 20
      // ms while stalled, 200 ms otherwise.
      const int ready = ::poll(fds, 2, holding ? 20 : 200);
      if (ready < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (ready == 0) continue;
      if (holding) {
        // poll reports these three conditions even when events is 0.
        if ((fds[0].revents | fds[1].revents) & (POLLHUP | POLLERR | POLLNVAL)) break;
        continue;
      }
      bool ok = true;
      for (int i = 0; i < 2 && ok; ++i) {
        if (fds[i].revents == 0) continue;
        const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        if (n <= 0) {
          ok = false;
          break;
        }
        ok = writeAll(fds[1 - i].fd, buf, static_cast<size_t>(n));
      }
      if (!ok) break;
    }
    ::shutdown(client, SHUT_RDWR);
    ::shutdown(server, SHUT_RDWR);
    // The sockets stay open here; close() releases them after the join, so their numbers cannot be
    // reused while this thread still runs.
    done = true;
  }

  static bool writeAll(int fd, const char* data, size_t size) {
    while (size > 0) {
      // MSG_NOSIGNAL turns a write to a closed peer into an error; without it SIGPIPE would end
      // the test process. send may take only part, hence the loop.
      const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      data += n;
      size -= static_cast<size_t>(n);
    }
    return true;
  }

  // The shutdowns wake a worker blocked in poll, read or send, so the join can finish; only then
  // are the descriptors closed.
  void close() {
    ::shutdown(client, SHUT_RDWR);
    ::shutdown(server, SHUT_RDWR);
    if (worker.joinable()) worker.join();
    ::close(client);
    ::close(server);
  }
};

namespace {

int connectTo(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res) != 0) return -1;
  int fd = -1;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) continue;
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) break;
    ::close(fd);
    // Without this reset, a failure on the last address would return a closed descriptor instead
    // of -1.
    fd = -1;
  }
  ::freeaddrinfo(res);
  return fd;
}

}  // namespace

TcpProxy::TcpProxy(std::string targetHost, int targetPort)
    : targetHost_(std::move(targetHost)), targetPort_(targetPort) {
  listen();
}

TcpProxy::~TcpProxy() {
  stopListening();
  dropPipes();
}

void TcpProxy::listen() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("proxy: socket failed");
  // Lets restore() bind the port again while dropped connections still linger in TIME_WAIT.
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port_));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0) {
    ::close(fd);
    throw std::runtime_error("proxy: cannot listen on port " + std::to_string(port_));
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  listenFd_ = fd;
  acceptor_ = std::thread([this, fd] { acceptLoop(fd); });
}

void TcpProxy::acceptLoop(int listenFd) {
  for (;;) {
    const int client = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;  // the listener was shut down
    }
    const int server = connectTo(targetHost_, targetPort_);
    if (server < 0) {
      ::close(client);
      continue;
    }
    auto pipe = std::make_unique<Pipe>();
    pipe->client = client;
    pipe->server = server;
    pipe->stalled = &stalled_;
    // The raw pointer stays valid when the unique_ptr moves into pipes_, since the Pipe itself
    // does not move.
    pipe->worker = std::thread([p = pipe.get()] { p->pump(); });
    std::lock_guard lock(mutex_);
    reapFinished();
    pipes_.push_back(std::move(pipe));
  }
}

// The caller holds mutex_.
void TcpProxy::reapFinished() {
  for (auto it = pipes_.begin(); it != pipes_.end();) {
    if ((*it)->done) {
      (*it)->close();
      it = pipes_.erase(it);
    } else {
      ++it;
    }
  }
}

void TcpProxy::stopListening() {
  if (listenFd_ < 0) return;
  ::shutdown(listenFd_, SHUT_RDWR);
  if (acceptor_.joinable()) acceptor_.join();
  ::close(listenFd_);
  listenFd_ = -1;
}

void TcpProxy::dropPipes() {
  // Taken out under the lock and closed outside it, so the joins do not hold mutex_.
  std::vector<std::unique_ptr<Pipe>> pipes;
  {
    std::lock_guard lock(mutex_);
    pipes.swap(pipes_);
  }
  for (auto& p : pipes) p->close();
}

void TcpProxy::cut() {
  if (cut_.exchange(true)) return;
  stopListening();
  dropPipes();
}

void TcpProxy::restore() {
  if (!cut_.load()) return;
  listen();
  // Cleared only once listen() has succeeded; if it throws, the proxy still counts as cut and
  // restore() can be tried again.
  cut_ = false;
}

}  // namespace testsupport
