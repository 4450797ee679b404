#pragma once
// A datagram socket standing in for systemd's notification socket.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

// A datagram socket standing in for systemd's notification socket.
class NotifyListener {
 public:
  // name: a path, or "@..." for an abstract name.
  explicit NotifyListener(const std::string& name) : name_(name) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, name.data(), name.size());
    socklen_t length = offsetof(sockaddr_un, sun_path) + name.size();
    if (name[0] == '@') {
      addr.sun_path[0] = '\0';
    } else {
      ++length;
    }
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), length) != 0)
      throw std::runtime_error("bind failed");
    timeval tv{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  NotifyListener(const NotifyListener&) = delete;
  NotifyListener& operator=(const NotifyListener&) = delete;
  ~NotifyListener() {
    ::close(fd_);
    if (name_[0] == '/') ::unlink(name_.c_str());
  }
  // The next state that is not a STATUS= text (READY=1, STOPPING=1), or ""
  // after a time-out of `seconds` without one. The STATUS= texts met on the
  // way are kept in statuses().
  std::string receiveState(int seconds = 5) {
    for (;;) {
      std::string datagram = receive(seconds);
      if (datagram.rfind("STATUS=", 0) != 0) return datagram;
      statuses_.push_back(datagram.substr(7));
    }
  }
  // Waits for a STATUS= text holding `part` (kept in statuses() like the
  // others); false after a time-out of `seconds` without a datagram.
  bool awaitStatus(const std::string& part, int seconds = 20) {
    for (const auto& s : statuses_)
      if (s.find(part) != std::string::npos) return true;
    for (;;) {
      const std::string datagram = receive(seconds);
      if (datagram.empty()) return false;
      if (datagram.rfind("STATUS=", 0) != 0) continue;
      statuses_.push_back(datagram.substr(7));
      if (statuses_.back().find(part) != std::string::npos) return true;
    }
  }
  const std::vector<std::string>& statuses() const { return statuses_; }

  // The next datagram, or "" after a time-out of `seconds`.
  std::string receive(int seconds = 5) {
    timeval tv{seconds, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[512];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  }

 private:
  std::string name_;
  int fd_ = -1;
  std::vector<std::string> statuses_;
};
