#pragma once
// Where a connection goes: the one typed form of the database settings.

#include <string>

namespace db {

struct ConnectionParams {
  static constexpr int kDefaultPort = 5432;

  std::string host;  // empty: libpq's default (local socket)
  int port = kDefaultPort;
  std::string database, user, password;
};

}  // namespace db
