#pragma once
// MQTT broker section of conf.json (key "mqtt").

#include <string>

#include "config/uFormData.h"

namespace config {

class TMQTTCfgFormData : public TFormData {
 public:
  // Environment variable holding the installation's default broker password.
  static constexpr const char* defaultPasswordVariable = "KOVA_DEFAULT_MQTT_PASSWORD";

  TMQTTCfgFormData();

  std::string brokerHostname;
  std::string username;
  std::string password;  // plain in memory, protected in the file (see TUnopenedPassword)
  std::string clientID;
  int port = 0;
  int autoReconnectInterval = 0;  // seconds
  bool autoReconnect = false;
  bool useSSL = false;
  // Certificate-authority file for TLS; empty: the system's trust store.
  // Written to the file (key "ca_file") only when not empty.
  std::string caFile;

  // Sets every field but caFile.
  void fill(const std::string& pBrokerHostname, const std::string& pUsername,
            const std::string& pPassword, const std::string& pClientID, int pPort,
            int pAutoReconnectInterval, bool pAutoReconnect, bool pUseSSL);

  TJsonObject toJsonObj() const override;
  std::vector<std::string> passwordKeys() const override { return {"password"}; }
  void reset() override;
  using TFormData::loadFromJson;
  // Reads the keys in order, assigning each field as it goes; the first
  // missing or unreadable key (a port outside 1..65535) raises, leaving the
  // later fields unchanged.
  // A missing or non-Boolean "use_ssl" means true; a missing "ca_file"
  // means none.
  void loadFromJson(const TJsonObject& obj) override;

  // $KOVA_DEFAULT_MQTT_PASSWORD, or empty.
  static std::string defaultPassword();

 private:
  void setDefaults();

  TUnopenedPassword unopenedPassword_;
};

}  // namespace config
