// The settings record that data access objects and the consolidation
// workers are built with, and its one conversion to connection parameters.

#include <gtest/gtest.h>

#include "webapi/webapi.ds.apiSettings.h"

namespace {

using webapi::TApiSettings;

// Fill takes several neighbouring arguments of one type, so a swapped pair would still compile. A
// different value for each member makes such a swap visible. The checks before the first Fill pin
// the empty and zero defaults.
TEST(ApiSettings, fill_operations_take_their_members_in_order) {
  TApiSettings s;
  EXPECT_EQ(s.Database.Port, 0);
  EXPECT_TRUE(s.Database.Hostname.empty());
  EXPECT_FALSE(s.Mqtt.UseSSL);
  EXPECT_EQ(s.http.port, 0);

  s.Database.Fill("host", "db", "user", "pw", 5433, "PG");
  EXPECT_EQ(s.Database.Hostname, "host");
  EXPECT_EQ(s.Database.Database, "db");
  EXPECT_EQ(s.Database.Username, "user");
  EXPECT_EQ(s.Database.Password, "pw");
  EXPECT_EQ(s.Database.Port, 5433);
  EXPECT_EQ(s.Database.DriverID, "PG");

  s.Mqtt.Fill("broker", "mu", "mp", "cid", 1883, true);
  EXPECT_EQ(s.Mqtt.Hostname, "broker");
  EXPECT_EQ(s.Mqtt.Username, "mu");
  EXPECT_EQ(s.Mqtt.Password, "mp");
  EXPECT_EQ(s.Mqtt.ClientId, "cid");
  EXPECT_EQ(s.Mqtt.Port, 1883);
  EXPECT_TRUE(s.Mqtt.UseSSL);

  // The certificate paths have a Fill of their own, separate from the port and the switch.
  s.http.Fill(8080, true);
  s.http.ssl.Fill("cert", "key", "root");
  EXPECT_EQ(s.http.port, 8080);
  EXPECT_TRUE(s.http.useSSL);
  EXPECT_EQ(s.http.ssl.certPath, "cert");
  EXPECT_EQ(s.http.ssl.keyPath, "key");
  EXPECT_EQ(s.http.ssl.rootPath, "root");

  const TApiSettings copy = s;  // handed by value: each thread keeps its own
  s.Database.Password = "changed";
  EXPECT_EQ(copy.Database.Password, "pw");
}

// A port of zero or below means that none was set and becomes the default on the way to connection
// parameters, while 1 is already a valid port and stays.
TEST(ApiSettings, database_part_converts_to_connection_parameters_and_back) {
  struct {
    int port;
    int expectedPort;
  } cases[] = {{5433, 5433}, {1, 1}, {0, db::ConnectionParams::kDefaultPort}, {-1, 5432}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.port);
    TApiSettings s;
    s.Database.Fill("host", "db", "user", "pw", c.port, "PG");
    const db::ConnectionParams p = s.Database.connectionParams();
    EXPECT_EQ(p.host, "host");
    EXPECT_EQ(p.database, "db");
    EXPECT_EQ(p.user, "user");
    EXPECT_EQ(p.password, "pw");
    EXPECT_EQ(p.port, c.expectedPort);

    // The way back starts from the converted parameters, so a port of -1 returns as 5432 and not
    // as -1. The driver comes back as "PG", and the broker part keeps its empty default.
    const TApiSettings back = TApiSettings::forDatabase(p);
    EXPECT_EQ(back.Database.Hostname, "host");
    EXPECT_EQ(back.Database.Database, "db");
    EXPECT_EQ(back.Database.Username, "user");
    EXPECT_EQ(back.Database.Password, "pw");
    EXPECT_EQ(back.Database.Port, c.expectedPort);
    EXPECT_EQ(back.Database.DriverID, "PG");
    EXPECT_TRUE(back.Mqtt.Hostname.empty());
  }
}

}  // namespace
