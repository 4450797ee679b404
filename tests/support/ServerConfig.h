#pragma once
// conf.json for a server the test starts: the test PostgreSQL server's
// database and the given broker. Links with kova_config.

#include <string>

#include "config/uCompoundFormData.h"
#include "config/uConsolidacaoCfgFormData.h"
#include "config/uDBCfgFormData.h"
#include "config/uMQTTCfgFormData.h"
#include "platform/Paths.h"
#include "support/TestServers.h"

namespace testsupport {

// dbPort 0: the test server's own port (another one reaches it through a
// proxy, say).
inline void writeServerConfig(const TestDatabase& database, int dbPort, const std::string& mqttHost,
                              int mqttPort, const std::string& clientId = {}) {
  const auto& pg = pgServer();
  config::TDBCfgFormData dbCfg;
  dbCfg.fill(pg.host, database.name(), pg.user, pg.password, dbPort ? dbPort : pg.port);
  config::TMQTTCfgFormData mqttCfg;
  mqttCfg.fill(mqttHost, "", "", clientId, mqttPort, 10, true, false);
  config::TConsolidacaoCfgFormData consCfg;
  consCfg.fill(2);
  config::TCompoundFormData file;
  file.collection = {{"database", &dbCfg}, {"mqtt", &mqttCfg}, {"consolidacao", &consCfg}};
  file.saveToFile(platform::dataFolder(false) / "conf.json");
}

}  // namespace testsupport
