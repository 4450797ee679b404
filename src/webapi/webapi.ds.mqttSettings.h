#pragma once
// MQTT settings of the settings record. This server never fills them (its
// broker settings live in its own configuration).

#include <string>
#include <utility>

namespace webapi {

struct TMQTTSettings {
  std::string Hostname;
  std::string Username;
  std::string Password;
  int Port = 0;
  bool UseSSL = false;
  std::string ClientId;

  void Fill(std::string aHostname, std::string aUsername, std::string aPassword,
            std::string aClientId, int aPort, bool aUseSSL) {
    Hostname = std::move(aHostname);
    Username = std::move(aUsername);
    Password = std::move(aPassword);
    ClientId = std::move(aClientId);
    Port = aPort;
    UseSSL = aUseSSL;
  }
};

}  // namespace webapi
