/*
 * Sends one datagram to the socket named in the environment, opening a fresh socket for each call,
 * and reports a missing or unusable address as false.
 */
#include "host/SystemdNotify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace host {

bool systemdNotify(const std::string& state) {
  const char* socketName = std::getenv("NOTIFY_SOCKET");
  if (socketName == nullptr) return false;
  const std::string name = socketName;
  if (name.size() < 2 || (name[0] != '/' && name[0] != '@')) return false;

  // Zeroed, so a path copied without its terminator still ends in a null byte. The length below
  // counts that byte for a path only: "/run/n" adds 7 to the offset, "@ab" adds 3.
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (name.size() > sizeof(addr.sun_path)) return false;
  std::memcpy(addr.sun_path, name.data(), name.size());
  if (name[0] == '@') addr.sun_path[0] = '\0';  // abstract name
  // A path is terminated; an abstract name's length is exactly its bytes.
  const socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() +
                                                  (name[0] == '/' ? 1 : 0));
  // A path needs room for its terminator; an abstract name may fill sun_path completely.
  if (name[0] == '/' && name.size() >= sizeof(addr.sun_path)) return false;

  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const ssize_t sent = ::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL,
                                reinterpret_cast<const sockaddr*>(&addr), length);
  ::close(fd);
  return sent == static_cast<ssize_t>(state.size());
}

}  // namespace host
