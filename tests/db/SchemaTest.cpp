// The database schema: ownership by cascading deletes, tag ordering, 64-bit
// day figures, one row per machine and period, and a harmless second run.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "DbTestUtil.h"
#include "db/Database.h"
#include "support/TestServers.h"

namespace {

using dbtest::makeDateTime;
using dbtest::openConnection;
using testsupport::TestDatabase;

// Writes one resumo row and its detail rows under ids derived from the summary's: id "R1" with
// tags = 3 gives R1d0, R1d1 and R1d2, with tagmtconnectid 97, 98 and 99. The summary has to go in
// first, because a detail row whose resumoid has no match is rejected.
void insertSummary(db::Connection& conn, const std::string& id, int tags) {
  const auto at = makeDateTime(2024, 3, 11, 10, 5);
  conn.execCommand(
      "insert into resumo (id, data, ano, mes, semana, dia, sensorid) "
      "values (:id, :data, 2024, 3, 11, 11, $$S00123$$)",
      {{"id", id}, {"data", at}});
  db::InsertBuffer details("resumodetalhes",
                           {"resumoid", "id", "tagmtconnectid", "valor", "sensor_id", "datahora"});
  for (int t = 0; t < tags; ++t)
    details.append({id, id + "d" + std::to_string(t), std::to_string(97 + t), std::string("1"),
                    std::string("S00123"), at});
  details.apply(conn);
}

// A period of a family with one tag of two values.
void insertPeriod(db::Connection& conn, const std::string& family, const std::string& id,
                  util::DateTime data, db::Value tempo) {
  // Table and key column names are built from the family: "consolidadohora" gives
  // consolidadohoratag, linked by consolidadohoraid, and consolidadohoravalor, linked by
  // consolidadohoratagid.
  db::InsertBuffer period(family, {"id", "sensorid", "data"});
  period.append({id, std::string("S00123"), data});
  db::InsertBuffer tag(family + "tag", {"id", family + "id", "tag", "tagmtconnectid"});
  tag.append({id + "t", id, std::string("execution"), std::string("99")});
  db::InsertBuffer value(family + "valor", {family + "tagid", "valor", "tempo"});
  value.append({id + "t", std::string("ACTIVE"), tempo});
  // The second value is fixed at 60, so the tempo sum of a period is the caller's tempo plus 60.
  value.append({id + "t", std::string("STOPPED"), int32_t{60}});
  // Parents are applied before children within one transaction. If an apply throws, commit is not
  // reached.
  db::Transaction tx(conn);
  period.apply(conn);
  tag.apply(conn);
  value.apply(conn);
  tx.commit();
}

TEST(Schema, DeletingASummaryRemovesItsDetails) {
  KOVA_REQUIRE_PG();
  TestDatabase tdb;
  auto conn = openConnection(tdb);
  insertSummary(conn, "R1", 3);
  insertSummary(conn, "R2", 2);
  // The expected count is 1 although three detail rows go too: PostgreSQL does not count cascaded
  // deletes in the command's result.
  EXPECT_EQ(conn.execCommand("delete from resumo where id = :id", {{"id", std::string("R1")}}), 1);
  EXPECT_EQ(tdb.scalar("select count(*) from resumodetalhes where resumoid = 'R1'"), "0");
  EXPECT_EQ(tdb.scalar("select count(*) from resumodetalhes"), "2");
}

TEST(Schema, DetailsNeedTheirSummary) {
  KOVA_REQUIRE_PG();
  TestDatabase tdb;
  auto conn = openConnection(tdb);
  try {
    conn.execCommand("insert into resumodetalhes (resumoid, id) values ('nope', 'd1')");
    // FAIL returns from the test rather than throwing, so the handler below sees only database
    // errors.
    FAIL() << "expected DbError";
  } catch (const db::DbError& e) {
    EXPECT_EQ(e.sqlState(), "23503");  // foreign key violation
  }
}

// The parameter is the family's period table name, which is also the prefix of its tag and value
// tables.
class PeriodFamily : public ::testing::TestWithParam<const char*> {};

TEST_P(PeriodFamily, DeletingAPeriodRemovesItsTagAndValueRows) {
  KOVA_REQUIRE_PG();
  TestDatabase tdb;
  auto conn = openConnection(tdb);
  const std::string family = GetParam();
  insertPeriod(conn, family, "P1", makeDateTime(2024, 3, 11, 10), int32_t{3000});
  insertPeriod(conn, family, "P2", makeDateTime(2024, 3, 11, 11), int32_t{3000});
  // Both periods belong to the same machine and differ only in the hour, so a count of 1 shows
  // that the start time alone picks out P1.
  EXPECT_EQ(
      conn.execCommand("delete from " + family + " where data = :data and sensorid = :s",
                       {{"data", makeDateTime(2024, 3, 11, 10)}, {"s", std::string("S00123")}}),
      1);
  EXPECT_EQ(tdb.scalar("select count(*) from " + family + "tag where " + family + "id = 'P1'"),
            "0");
  EXPECT_EQ(
      tdb.scalar("select count(*) from " + family + "valor where " + family + "tagid = 'P1t'"),
      "0");
  EXPECT_EQ(tdb.scalar("select count(*) from " + family + "valor"), "2");  // P2's stay
}

TEST_P(PeriodFamily, HoldsOneRowPerMachineAndPeriodStart) {
  KOVA_REQUIRE_PG();
  TestDatabase tdb;
  auto conn = openConnection(tdb);
  const std::string family = GetParam();
  insertPeriod(conn, family, "P1", makeDateTime(2024, 3, 11), int32_t{1});
  try {
    // The ids differ at every level, so only the shared sensorid and data can collide.
    insertPeriod(conn, family, "P2", makeDateTime(2024, 3, 11), int32_t{1});
    FAIL() << "expected DbError";
  } catch (const db::DbError& e) {
    EXPECT_EQ(e.sqlState(), "23505");  // unique violation
  }
}

INSTANTIATE_TEST_SUITE_P(Families, PeriodFamily,
                         ::testing::Values("consolidadohora", "consolidadodia", "consolidadosemana",
                                           "consolidadomes"));

TEST(Schema, AnHourIsFoundByItsLocalStartWhateverTheSessionZone) {
  KOVA_REQUIRE_PG();
  TestDatabase tdb;
  auto conn = openConnection(tdb);
  insertPeriod(conn, "consolidadohora", "H1", makeDateTime(2024, 3, 11, 10), int32_t{1});
  // The row was written before the zone change and is looked up after it, so the same local 10:00
  // must match under both settings.
  conn.exec("set timezone = 'Asia/Kolkata'");
  EXPECT_EQ(
      conn.execCommand("delete from consolidadohora where data = :data and sensorid = :s",
                       {{"data", makeDateTime(2024, 3, 11, 10)}, {"s", std::string("S00123")}}),
      1);
}

TEST(Schema, DayTempoHoldsA64BitValue) {
  KOVA_REQUIRE_PG();
  TestDatabase tdb;
  auto conn = openConnection(tdb);
  // 2^40 is 1099511627776, far above the 32-bit maximum of 2147483647, so a 32-bit tempo column
  // could not hold it.
  const int64_t big = int64_t{1} << 40;
  insertPeriod(conn, "consolidadodia", "D1", makeDateTime(2024, 3, 11), big);
  const auto r =
      conn.exec("select sum(tempo) as total, max(tempo) as top from consolidadodiavalor");
  EXPECT_EQ(r.getInt64(0, "top"), big);
  // The extra 60 is the second value row that insertPeriod adds.
  EXPECT_EQ(r.getInt64(0, "total"), big + 60);
}

TEST(Schema, RunningTheScriptAgainIsHarmless) {
  KOVA_REQUIRE_PG();
  const std::string file = testsupport::pgServer().schemaFile;
  ASSERT_FALSE(file.empty());
  std::ifstream in(file);
  ASSERT_TRUE(in) << file;
  std::stringstream script;
  script << in.rdbuf();
  TestDatabase tdb;
  auto conn = openConnection(tdb);
  // This insert works before the script is run here, so the tables already exist and the run below
  // is a repeat. The two detail rows must survive it, which rules out dropping and recreating the
  // tables.
  insertSummary(conn, "R1", 2);
  EXPECT_NO_THROW(tdb.exec(script.str()));
  EXPECT_EQ(tdb.scalar("select count(*) from resumodetalhes"), "2");
}

}  // namespace
