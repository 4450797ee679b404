/*
 * Holds the database settings and converts them to and from their JSON section. The password
 * passes through unopenedPassword_ on loading, filling and saving, so that a protected text that
 * could not be decrypted is not lost.
 */
#include "config/uDBCfgFormData.h"

#include <stdexcept>

namespace config {

TDBCfgFormData::TDBCfgFormData() { setDefaults(); }

void TDBCfgFormData::setDefaults() {
  server = "localhost";
  database = "my_database";
  username = "admin";
  password.clear();
  unopenedPassword_.clear();
  port = 8080;
}

void TDBCfgFormData::reset() { setDefaults(); }

void TDBCfgFormData::fill(const std::string& pServer, const std::string& pDatabase,
                          const std::string& pUsername, const std::string& pPassword, int pPort) {
  server = pServer;
  database = pDatabase;
  username = pUsername;
  // An empty pPassword leaves the kept protected text in place, so saving writes that text back.
  unopenedPassword_.given(pPassword);
  password = pPassword;
  port = pPort;
}

TJsonObject TDBCfgFormData::toJsonObj() const {
  TJsonObject obj = TJsonObject::object();
  obj["server"] = jsonString(server);
  obj["database"] = jsonString(database);
  obj["username"] = jsonString(username);
  obj["password"] = jsonString(unopenedPassword_.stored(password));
  obj["port"] = jsonNumber(port);
  return obj;
}

void TDBCfgFormData::loadFromJson(const TJsonObject& obj) {
  using namespace formdata;
  try {
    server = asText(member(obj, "server"), "server");
    database = asText(member(obj, "database"), "database");
    username = asText(member(obj, "username"), "username");
    const std::string stored = asText(member(obj, "password"), "password");
    port = asIntegerIn(member(obj, "port"), "port", 1, 65535);
    // Opened last, so a section with a bad port is refused before any decryption is tried.
    password = unopenedPassword_.open(stored);
  } catch (const std::exception& e) {
    // Fields are assigned as they are read: a port of 70000 fails after server, database and
    // username have changed. Resetting avoids a mix of old and new values.
    setDefaults();
    throw std::runtime_error(std::string(e.what()) + "; database settings reset to their defaults");
  }
}

}  // namespace config
