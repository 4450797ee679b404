// Named connection definitions: read back by parameter name, open
// connections from them, close them all.

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "DbTestUtil.h"
#include "db/Database.h"
#include "support/TestServers.h"

namespace {

using testsupport::TestDatabase;

// Gives the definition as "Name=Value" lines, the form that add() splits into parameters.
std::vector<std::string> definitionFor(const TestDatabase& tdb) {
  const auto& s = testsupport::pgServer();
  return {"Server=" + s.host,    "Port=" + std::to_string(s.port), "Database=" + tdb.name(),
          "User_Name=" + s.user, "Password=" + s.password,         "DriverID=PG",
          "Pooled=true"};
}

TEST(ConnectionDefinitions, ReadParametersBackByName) {
  db::ConnectionDefs defs;
  defs.add("KovaIOT_DB_CONN",
           std::vector<std::string>{"Server=db.local", "Port=5433", "Database=kova", "User_Name=u",
                                    "Password=a=b", "DriverID=PG"});
  EXPECT_TRUE(defs.has("KovaIOT_DB_CONN"));
  // Each line is split at its first "=", so "Password=a=b" gives the value "a=b". Parameter names
  // match in either case, as "port" shows.
  EXPECT_EQ(defs.param("KovaIOT_DB_CONN", "Server"), "db.local");
  EXPECT_EQ(defs.param("KovaIOT_DB_CONN", "port"), "5433");
  EXPECT_EQ(defs.param("KovaIOT_DB_CONN", "Password"), "a=b");
  // A parameter that isn't set reads as empty text, while an unknown definition throws, as the
  // last check shows.
  EXPECT_EQ(defs.param("KovaIOT_DB_CONN", "Pooled"), "");
  EXPECT_EQ(defs.params("KovaIOT_DB_CONN").front().first, "Server");  // order kept
  const auto p = defs.connectionParams("KovaIOT_DB_CONN");
  EXPECT_EQ(p.host, "db.local");
  EXPECT_EQ(p.port, 5433);
  EXPECT_EQ(p.database, "kova");
  EXPECT_EQ(p.user, "u");
  EXPECT_EQ(p.password, "a=b");
  EXPECT_THROW(defs.param("Other", "Server"), db::DbError);
}

TEST(ConnectionDefinitions, AddingTwiceFailsSoTheCallerReplaces) {
  db::ConnectionDefs defs;
  defs.add("D", db::ConnectionDefs::ParamList{{"Server", "a"}});
  EXPECT_THROW(defs.add("D", db::ConnectionDefs::ParamList{{"Server", "b"}}), db::DbError);
  // remove() tells whether there was something to remove: true the first time, false the second.
  // It also shows that the refused add left the name defined.
  EXPECT_TRUE(defs.remove("D"));
  EXPECT_FALSE(defs.remove("D"));
  defs.add("D", db::ConnectionDefs::ParamList{{"Server", "b"}});
  EXPECT_EQ(defs.param("D", "Server"), "b");
  defs.replace("D", std::vector<std::string>{"Server=c"});
  EXPECT_EQ(defs.param("D", "Server"), "c");
}

TEST(ConnectionDefinitions, RefuseABadPortOrAnotherDriver) {
  db::ConnectionDefs defs;
  // add() accepts both definitions as they are; the errors come only when connection parameters
  // are made from them. "54x" must not pass as port 54.
  defs.add("BadPort", std::vector<std::string>{"Port=54x"});
  defs.add("Mssql", std::vector<std::string>{"DriverID=MSSQL"});
  EXPECT_THROW(defs.connectionParams("BadPort"), db::DbError);
  EXPECT_THROW(defs.connectionParams("Mssql"), db::DbError);
}

TEST(ConnectionDefinitions, OpenConnectionsThatCloseAllCloses) {
  KOVA_REQUIRE_PG();
  TestDatabase tdb;
  db::ConnectionDefs defs;
  defs.add("KovaIOT_DB_CONN", definitionFor(tdb));
  auto first = defs.openConnection("KovaIOT_DB_CONN");
  auto second = defs.openConnection("KovaIOT_DB_CONN");
  EXPECT_TRUE(first.ping());
  // Built directly from parameters, so the definitions don't know it and closeAll() must leave it
  // open.
  db::Connection standalone(dbtest::paramsFor(tdb));
  standalone.open();

  std::thread other([&] { defs.closeAll(); });  // from another thread, as a manager would
  other.join();

  EXPECT_FALSE(first.isOpen());
  EXPECT_FALSE(second.ping());
  EXPECT_TRUE(standalone.ping());  // not made from a definition
  try {
    first.exec("select 1");
    FAIL() << "expected DbError";
  } catch (const db::DbError& e) {
    // Using a connection that closeAll() closed fails in the same way as one the server dropped,
    // so callers can handle both by reopening.
    EXPECT_TRUE(e.connectionLost());
  }
  // closeAll() ends sessions but leaves the connection objects usable. Once reopened, this one is
  // still among those the next closeAll() closes.
  first.open();
  EXPECT_TRUE(first.ping());
  defs.closeAll();
  EXPECT_FALSE(first.isOpen());
}

}  // namespace
