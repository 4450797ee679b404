#pragma once
// conf.json for a server the test starts: the test PostgreSQL server's
// database and the given broker. Links with kova_config.

#include <string>

#include "config/uCompoundFormData.h"
#include "config/uConsolidacaoCfgFormData.h"
#include "config/uDBCfgFormData.h"
#include "config/uMQTTCfgFormData.h"
#include "db/ConnectionParams.h"
#include "platform/Paths.h"
#include "support/TestServers.h"

namespace testsupport {

inline void writeServerConfig(const db::ConnectionParams& where, const std::string& mqttHost,
                              int mqttPort, const std::string& clientId = {}) {
  config::TDBCfgFormData dbCfg;
  dbCfg.fill(where.host, where.database, where.user, where.password, where.port);
  config::TMQTTCfgFormData mqttCfg;
  mqttCfg.fill(mqttHost, "", "", clientId, mqttPort, 10, true, false);
  config::TConsolidacaoCfgFormData consCfg;
  consCfg.fill(2);
  config::TCompoundFormData file;
  file.collection = {{"database", &dbCfg}, {"mqtt", &mqttCfg}, {"consolidacao", &consCfg}};
  file.saveToFile(platform::dataFolder(false) / "conf.json");
}

// The test database at dbPort (0: the server's own port, another one reaches
// it through a proxy, say); password, when given, replaces the server's.
inline void writeServerConfig(const TestDatabase& database, int dbPort, const std::string& mqttHost,
                              int mqttPort, const std::string& clientId = {},
                              const std::string& password = {}) {
  const auto& pg = pgServer();
  writeServerConfig(db::ConnectionParams{pg.host, dbPort ? dbPort : pg.port, database.name(),
                                         pg.user, password.empty() ? pg.password : password},
                    mqttHost, mqttPort, clientId);
}

}  // namespace testsupport
