/*
 * Keeps the broker settings and converts them to and from their JSON section. The constructor and
 * reset both restore the same defaults, while fill and loadFromJson overwrite them. The plain
 * password and unopenedPassword_ move as a pair: each method here that sets one also updates the
 * other, because saving asks unopenedPassword_ for the text to write.
 */
#include "config/uMQTTCfgFormData.h"

#include <cstdlib>

namespace config {

TMQTTCfgFormData::TMQTTCfgFormData() { setDefaults(); }

std::string TMQTTCfgFormData::defaultPassword() {
  const char* value = std::getenv(defaultPasswordVariable);
  // An unset variable gives a null pointer, which must not reach the std::string constructor; it
  // becomes an empty password instead.
  return value != nullptr ? value : "";
}

void TMQTTCfgFormData::setDefaults() {
  brokerHostname = "localhost";
  username = "kova";
  password = defaultPassword();
  unopenedPassword_.clear();
  clientID.clear();
  port = 8883;
  autoReconnectInterval = 10;
  autoReconnect = true;
  useSSL = true;
  caFile.clear();
}

void TMQTTCfgFormData::reset() { setDefaults(); }

void TMQTTCfgFormData::fill(const std::string& pBrokerHostname, const std::string& pUsername,
                            const std::string& pPassword, const std::string& pClientID, int pPort,
                            int pAutoReconnectInterval, bool pAutoReconnect, bool pUseSSL) {
  brokerHostname = pBrokerHostname;
  username = pUsername;
  unopenedPassword_.given(pPassword);
  password = pPassword;
  clientID = pClientID;
  port = pPort;
  autoReconnectInterval = pAutoReconnectInterval;
  autoReconnect = pAutoReconnect;
  useSSL = pUseSSL;
}

// Keys must keep the spelling loadFromJson looks up; except for use_ssl and ca_file, leaving one
// out makes the next load raise.
TJsonObject TMQTTCfgFormData::toJsonObj() const {
  TJsonObject obj = TJsonObject::object();
  obj["broker_hostname"] = jsonString(brokerHostname);
  obj["port"] = jsonNumber(port);
  obj["username"] = jsonString(username);
  obj["password"] = jsonString(unopenedPassword_.stored(password));
  obj["client_id"] = jsonString(clientID);
  obj["auto_reconnect"] = jsonBool(autoReconnect);
  obj["auto_reconnect_interval"] = jsonNumber(autoReconnectInterval);
  obj["use_ssl"] = jsonBool(useSSL);
  if (!caFile.empty()) obj["ca_file"] = jsonString(caFile);
  return obj;
}

void TMQTTCfgFormData::loadFromJson(const TJsonObject& obj) {
  using namespace formdata;
  brokerHostname = asText(member(obj, "broker_hostname"), "broker_hostname");
  port = asIntegerIn(member(obj, "port"), "port", 1, 65535);
  username = asText(member(obj, "username"), "username");
  password = unopenedPassword_.open(asText(member(obj, "password"), "password"));
  clientID = asText(member(obj, "client_id"), "client_id");
  autoReconnect = asBoolean(member(obj, "auto_reconnect"), "auto_reconnect");
  autoReconnectInterval =
      asInteger(member(obj, "auto_reconnect_interval"), "auto_reconnect_interval");
  const auto ssl = obj.find("use_ssl");
  useSSL = (ssl != obj.end() && ssl->is_boolean()) ? ssl->get<bool>() : true;
  const auto ca = obj.find("ca_file");
  // An absent key clears the path left by an earlier load, so it cannot carry over; a present one
  // must pass asText.
  caFile = ca == obj.end() ? std::string() : asText(*ca, "ca_file");
}

}  // namespace config
