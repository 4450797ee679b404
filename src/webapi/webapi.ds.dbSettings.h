#pragma once
// Database settings: where a worker thread or a data access object opens its
// own connection.

#include <string>
#include <utility>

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
};

}  // namespace webapi
