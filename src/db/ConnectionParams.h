#pragma once
// Where a connection goes: the one typed form of the database settings.

#include <string>

namespace db {

struct ConnectionParams {
  static constexpr int kDefaultPort = 5432;
  // port when one is set (above 0), else kDefaultPort.
  static constexpr int portOrDefault(int port) { return port > 0 ? port : kDefaultPort; }

  std::string host;  // empty: libpq's default (local socket)
  int port = kDefaultPort;
  std::string database, user, password;
  // How long opening may take before it fails (libpq's connect_timeout;
  // it takes 2 for anything less).
  int connectTimeoutSeconds = 10;
};

}  // namespace db
