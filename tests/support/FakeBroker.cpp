/*
 * Serves MQTT clients on a loopback socket from one background thread. The constructor listens and
 * then starts run(), which polls the wake descriptor, the listener and the clients; bytes received
 * pile up in each client's input until serve() can cut whole packets from them and answer. Test
 * threads steer the loop through atomics, with wake() ending a blocked poll, while the recorded
 * packets and refused filters are shared under lock_. The client list belongs to the loop thread
 * alone and needs no lock.
 */
#include "support/FakeBroker.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <system_error>

namespace testsupport {
namespace {

bool sendAll(int fd, const std::string& data) {
  std::size_t sent = 0;
  while (sent < data.size()) {
    // send may take only part of the data, so the loop goes on from the first unsent byte.
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
    // would end the test process.
    const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

// Reads a packet's remaining length; false while the bytes are incomplete.
bool remainingLength(const std::string& in, std::size_t& length, std::size_t& headerSize) {
  length = 0;
  std::size_t multiplier = 1;
  for (std::size_t i = 1; i < in.size() && i <= 4; ++i) {
    const auto byte = static_cast<unsigned char>(in[i]);
    // Each byte carries seven bits, lowest group first, and its top bit says that another follows:
    // 0xC1 0x02 gives 65 + 2 * 128 = 321, with headerSize 3.
    length += (byte & 0x7F) * multiplier;
    multiplier *= 128;
    if ((byte & 0x80) == 0) {
      headerSize = i + 1;
      return true;
    }
  }
  return false;
}

int readU16(const std::string& body, std::size_t& pos) {
  // The exception is caught in serve(), which then closes the connection; pos moves only after a
  // complete read.
  if (pos + 2 > body.size()) throw std::out_of_range("short packet");
  const int value =
      (static_cast<unsigned char>(body[pos]) << 8) | static_cast<unsigned char>(body[pos + 1]);
  pos += 2;
  return value;
}

std::string readString(const std::string& body, std::size_t& pos) {
  const auto length = static_cast<std::size_t>(readU16(body, pos));
  if (pos + length > body.size()) throw std::out_of_range("short packet");
  std::string text = body.substr(pos, length);
  pos += length;
  return text;
}

}  // namespace

FakeBroker::FakeBroker(std::uint8_t connackCode) : code_(connackCode) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // The zeroed sin_port asks the kernel for a free port, which getsockname reads back below for
  // port().
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listenFd_, 16) != 0)
    throw std::system_error(errno, std::generic_category(), "fake broker listen");
  socklen_t len = sizeof addr;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  wakeFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  // Started last, because run() uses both descriptors at once.
  thread_ = std::thread([this] { run(); });
}

FakeBroker::~FakeBroker() {
  // The flag must be set before the wake, or the loop could wake, find nothing to do and block
  // again. The descriptors are closed only after the join, when the loop no longer polls them.
  stopping_ = true;
  wake();
  thread_.join();
  ::close(wakeFd_);
  ::close(listenFd_);
}

std::vector<FakeBroker::ConnectPacket> FakeBroker::connects() const {
  std::lock_guard lock(lock_);
  return connects_;
}

std::size_t FakeBroker::connectCount() const {
  std::lock_guard lock(lock_);
  return connects_.size();
}

void FakeBroker::refuseSubscriptionsTo(const std::string& filter) {
  std::lock_guard lock(lock_);
  refused_.push_back(filter);
}

std::vector<std::vector<std::string>> FakeBroker::subscribes() const {
  std::lock_guard lock(lock_);
  return subscribes_;
}

void FakeBroker::dropClients() {
  dropRequested_ = true;
  wake();
}

void FakeBroker::wake() {
  const std::uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wakeFd_, &one, sizeof one);
}

void FakeBroker::run() {
  std::vector<Client> clients;
  const auto closeClient = [](Client& c) {
    ::shutdown(c.fd, SHUT_RDWR);
    ::close(c.fd);
    c.fd = -1;
  };
  while (!stopping_) {
    // Rebuilt on each pass so that clients[i] matches fds[i + 2], after the wake descriptor and
    // the listener.
    std::vector<pollfd> fds = {{wakeFd_, POLLIN, 0}, {listenFd_, POLLIN, 0}};
    for (const auto& c : clients) fds.push_back({c.fd, POLLIN, 0});
    if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) break;
    if (fds[0].revents & POLLIN) {
      // One read resets the eventfd counter to zero, however many wakes were added, so the next
      // poll does not return at once.
      std::uint64_t count = 0;
      [[maybe_unused]] ssize_t n = ::read(wakeFd_, &count, sizeof count);
    }
    if (dropRequested_.exchange(false)) {
      for (auto& c : clients) closeClient(c);
      clients.clear();
      // fds still lists the descriptors just closed, so it must be built again before use.
      continue;
    }
    for (std::size_t i = 0; i < clients.size(); ++i) {
      if (!(fds[i + 2].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buffer[4096];
      const ssize_t n = ::recv(clients[i].fd, buffer, sizeof buffer, 0);
      bool keep = n > 0;
      if (keep) {
        clients[i].input.append(buffer, static_cast<std::size_t>(n));
        keep = serve(clients[i]);
      }
      // Only marks the client with fd -1; erasing it here would shift the later clients away from
      // their poll entries. New clients are accepted after this loop for the same reason.
      if (!keep) closeClient(clients[i]);
    }
    std::erase_if(clients, [](const Client& c) { return c.fd < 0; });
    if (fds[1].revents & POLLIN) {
      const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) clients.push_back(Client{fd, {}});
    }
  }
  for (auto& c : clients) closeClient(c);
}

bool FakeBroker::serve(Client& client) {
  for (;;) {
    std::size_t length = 0, headerSize = 0;
    if (client.input.empty() || !remainingLength(client.input, length, headerSize)) return true;
    // The packet is incomplete: its bytes stay in input until the next recv adds more.
    if (client.input.size() < headerSize + length) return true;
    const auto type = static_cast<unsigned char>(client.input[0]) >> 4;
    const std::string body = client.input.substr(headerSize, length);
    client.input.erase(0, headerSize + length);
    try {
      switch (type) {
        case 1: {  // CONNECT
          std::size_t pos = 0;
          ConnectPacket packet;
          packet.protocolName = readString(body, pos);
          if (pos + 1 > body.size()) return false;
          packet.protocolLevel = static_cast<unsigned char>(body[pos++]);
          if (pos + 1 > body.size()) return false;
          packet.flags = static_cast<std::uint8_t>(body[pos++]);
          packet.keepAlive = readU16(body, pos);
          packet.clientId = readString(body, pos);
          {
            std::lock_guard lock(lock_);
            // Recorded before the CONNACK goes out, so a test whose client has its answer already
            // finds the packet in connects().
            connects_.push_back(packet);
          }
          // Read once, so that the code sent and the decision to disconnect agree even if
          // setConnackCode() runs in between.
          const std::uint8_t code = code_;
          const std::string connack = {'\x20', '\x02', '\x00', static_cast<char>(code)};
          if (!sendAll(client.fd, connack)) return false;
          if (code != 0) return false;  // a refused client is disconnected
          break;
        }
        case 8: {  // SUBSCRIBE: grant what was asked
          std::size_t pos = 0;
          const int packetId = readU16(body, pos);
          std::string granted;
          std::vector<std::string> filters;
          // Covers both the lookups in refused_ and the new entry in subscribes_. A packet that
          // turns out too short leaves by return or exception, which releases the lock and records
          // nothing.
          std::lock_guard lock(lock_);
          while (pos < body.size()) {
            filters.push_back(readString(body, pos));
            if (pos >= body.size()) return false;
            const bool refused =
                std::find(refused_.begin(), refused_.end(), filters.back()) != refused_.end();
            // One result byte per filter, in the order asked: a filter requested with QoS 1 gets
            // 0x01, a refused one 0x80.
            granted += static_cast<char>(refused ? 0x80 : body[pos] & 0x03);
            ++pos;
          }
          subscribes_.push_back(filters);
          // The length counts the two packet identifier bytes and the results: one filter with
          // identifier 0x010A and QoS 1 is answered 90 03 01 0A 01.
          std::string suback = {'\x90', static_cast<char>(2 + granted.size()),
                                static_cast<char>(packetId >> 8),
                                static_cast<char>(packetId & 0xFF)};
          suback += granted;
          if (!sendAll(client.fd, suback)) return false;
          break;
        }
        case 12:  // PINGREQ
          if (!sendAll(client.fd, std::string{'\xD0', '\x00'})) return false;
          break;
        case 14:  // DISCONNECT
          return false;
        default:
          break;
      }
    } catch (const std::out_of_range&) {
      return false;
    }
  }
}

}  // namespace testsupport
