#pragma once
// The server core's configuration set-up, and a data folder and log folder of
// its own, for the configuration tests.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "config/uCompoundFormData.h"
#include "config/uConsolidacaoCfgFormData.h"
#include "config/uDBCfgFormData.h"
#include "config/uMQTTCfgFormData.h"
#include "log/uRegisterLog.h"
#include "platform/Paths.h"
#include "support/TestServers.h"

namespace configtest {

using namespace config;

inline std::string readFile(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void writeFile(const std::filesystem::path& file, const std::string& bytes) {
  std::ofstream(file, std::ios::binary) << bytes;
}

// The three sections bound to their keys, as the server core binds them.
struct Config {
  TDBCfgFormData db;
  TMQTTCfgFormData mqtt;
  TConsolidacaoCfgFormData consolidacao;
  TCompoundFormData cfg;

  Config() {
    cfg.collection.push_back({"database", &db});
    cfg.collection.push_back({"mqtt", &mqtt});
    cfg.collection.push_back({"consolidacao", &consolidacao});
  }
};

// Data folder in a TempDir (KOVA_COMMON_APPDATA), no default broker password
// from the environment, log lines collected in a file of the TempDir.
class ConfigFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("KOVA_COMMON_APPDATA", dir_.path().c_str(), 1);
    unsetenv(TMQTTCfgFormData::defaultPasswordVariable);
    logging::TRegisterLog::SetProperties(nullptr, dir_.path() / "Log", "test", 30);
    confFile_ = platform::dataFolder() / "conf.json";
  }
  void TearDown() override {
    logging::TRegisterLog::myFree();
    unsetenv("KOVA_COMMON_APPDATA");
  }

  std::string logText() const {
    std::string all;
    for (const auto& f :
         logging::TRegisterLog::LoadDirectorySorted(dir_.path() / "Log", "test*.log"))
      all += readFile(f.Name);
    return all;
  }

  testsupport::TempDir dir_;
  std::filesystem::path confFile_;
};

}  // namespace configtest
