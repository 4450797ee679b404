#pragma once
// Database connection section of conf.json (key "database").

#include <string>

#include "config/uFormData.h"

namespace config {

class TDBCfgFormData : public TFormData {
 public:
  TDBCfgFormData();

  std::string server;
  std::string database;
  std::string username;
  std::string password;  // plain in memory, protected in the file (see TUnopenedPassword)
  int port = 0;

  void fill(const std::string& pServer, const std::string& pDatabase, const std::string& pUsername,
            const std::string& pPassword, int pPort);

  TJsonObject toJsonObj() const override;
  std::vector<std::string> passwordKeys() const override { return {"password"}; }
  void reset() override;
  using TFormData::loadFromJson;
  // A damaged section (a key missing, the port not an integer in 1..65535)
  // is reset to its defaults and the error is raised.
  void loadFromJson(const TJsonObject& obj) override;

 private:
  void setDefaults();

  TUnopenedPassword unopenedPassword_;
};

}  // namespace config
