#pragma once
// Database settings: where a worker thread or a data access object opens its
// own connection.

#include <string>
#include <utility>

#include "db/ConnectionParams.h"

namespace webapi {

struct TDBSettings {
  std::string Hostname;
  int Port = 0;
  std::string Database;
  std::string Username;
  std::string Password;
  std::string DriverID;

  void Fill(std::string aHostname, std::string aDatabase, std::string aUsername,
            std::string aPassword, int aPort, std::string aDriverID) {
    Hostname = std::move(aHostname);
    Database = std::move(aDatabase);
    Username = std::move(aUsername);
    Password = std::move(aPassword);
    Port = aPort;
    DriverID = std::move(aDriverID);
  }

  // Where the connection goes; a port of 0 (not set) is the server's
  // default port.
  db::ConnectionParams connectionParams() const {
    return db::ConnectionParams{Hostname, db::ConnectionParams::portOrDefault(Port), Database,
                                Username, Password};
  }
  // The settings of a PG connection to params.
  static TDBSettings of(const db::ConnectionParams& params) {
    TDBSettings s;
    s.Fill(params.host, params.database, params.user, params.password, params.port, "PG");
    return s;
  }
};

}  // namespace webapi
