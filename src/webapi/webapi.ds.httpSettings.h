#pragma once
// HTTP settings of the web API host. This server never fills them; they are
// part of the settings record handed to worker threads and data access
// objects.

#include <string>
#include <utility>

namespace webapi {

struct TSSLHttpSettings {
  std::string certPath;
  std::string keyPath;
  std::string rootPath;

  void Fill(std::string aCertPath, std::string aKeyPath, std::string aRootPath) {
    certPath = std::move(aCertPath);
    keyPath = std::move(aKeyPath);
    rootPath = std::move(aRootPath);
  }
};

struct THttpSettings {
  int port = 0;
  bool useSSL = false;
  TSSLHttpSettings ssl;

  void Fill(int aPort, bool aUseSSL) {
    port = aPort;
    useSSL = aUseSSL;
  }
};

}  // namespace webapi
