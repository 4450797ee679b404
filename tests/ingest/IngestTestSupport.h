#pragma once
// Shared pieces of the ingestion tests: summary lines, settings for a test
// database, row queries, and the zone every test runs in.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db/Database.h"
#include "platform/Paths.h"
#include "support/ServerConfig.h"
#include "support/TestServers.h"

namespace ingesttest {

// UTC-3 all year (POSIX sign: the hours to add to get UTC).
inline constexpr const char* kUtcMinus3 = "<-03>3";

// One summary line; `when` is the UTC date-time field.
struct Line {
  std::string serial = "S00123";
  std::string when = "2024-03-11T13:45:10.250Z";
  std::string tag = "Estado";
  std::string tagId = "99";
  std::string valor = "ACTIVE";
  std::string tempo = "600";
  std::string alterou = "1";
  std::string anterior = "IDLE";

  std::string text() const {
    return serial + "|" + when + "|" + tag + "|" + tagId + "|" + valor + "|" + tempo + "|" +
           alterou + "|" + anterior;
  }
};

// A two-line summary of serial at when (UTC), the second line a counter.
inline std::vector<std::string> summary(const std::string& serial, const std::string& when,
                                        const std::string& valor = "ACTIVE") {
  Line first{serial, when};
  first.valor = valor;
  Line second{serial, when, "Pulsos", "97", "1342", "3725", "0", "1300"};
  return {first.text(), second.text()};
}

inline db::ConnectionParams settingsFor(const std::string& database, int port = 0) {
  const auto& pg = testsupport::pgServer();
  return db::ConnectionParams{pg.host, port ? port : pg.port, database, pg.user, pg.password};
}

inline db::Connection connect(const testsupport::TestDatabase& database) {
  const auto& pg = testsupport::pgServer();
  db::Connection conn(
      db::ConnectionParams{pg.host, pg.port, database.name(), pg.user, pg.password});
  conn.open();
  return conn;
}

inline int count(const testsupport::TestDatabase& database, const std::string& fromWhere) {
  return std::stoi(database.scalar("select count(*) from " + fromWhere));
}

// conf.json in the data folder (KOVA_COMMON_APPDATA): the database where
// points and a plain broker.
inline void writeConfig(const db::ConnectionParams& where, const std::string& mqttHost,
                        int mqttPort, const std::string& clientId = {}) {
  testsupport::writeServerConfig(where, mqttHost, mqttPort, clientId);
}

// The same for the test database at dbPort (0: the server's own port);
// password, when given, replaces the server's.
inline void writeConfig(const testsupport::TestDatabase& database, int dbPort,
                        const std::string& mqttHost, int mqttPort, const std::string& clientId = {},
                        const std::string& password = {}) {
  testsupport::writeServerConfig(database, dbPort, mqttHost, mqttPort, clientId, password);
}

// Reads a test database over one connection of its own.
class DbReader {
 public:
  explicit DbReader(const testsupport::TestDatabase& database) : conn_(connect(database)) {}
  int count(const std::string& fromWhere) {
    return conn_.exec("select count(*)::int from " + fromWhere).getInt(0, 0);
  }
  // First column of the first row as text; "" when none or null.
  std::string text(const std::string& sql) {
    const db::Result r = conn_.exec(sql);
    return r.rowCount() == 0 || r.isNull(0, 0) ? "" : r.getString(0, 0);
  }

 private:
  db::Connection conn_;
};

}  // namespace ingesttest
