// Insert buffers: rows land whole and in append order, split into
// statements below the protocol's parameter limit.

#include <gtest/gtest.h>

#include <string>

#include "DbTestUtil.h"
#include "db/Database.h"
#include "support/TestServers.h"

namespace {

using dbtest::makeDateTime;
using dbtest::openConnection;
using testsupport::TestDatabase;

// Fills db::InsertBuffer objects, applies them through a connection and compares what reached the
// table with what was appended. filledBuffer makes predictable rows, so a test can work out what
// any row must hold. The tests that reach the server first create their own database with this
// table, and count its rows through tdb afterwards. The test of shapes and names works on the
// buffer alone.
const char* kTable =
    "create table buffered (n bigserial primary key, seq integer not null, label text, "
    "at timestamp, big bigint)";

// Row i gets seq i and a time i seconds after the start. Its label holds quotes, `:x` and `$$`,
// which would be misread if the text were pasted into the statement unescaped.
db::InsertBuffer filledBuffer(int rows) {
  db::InsertBuffer buffer("buffered", {"seq", "label", "at", "big"});
  const auto start = makeDateTime(2024, 3, 11);
  for (int i = 0; i < rows; ++i) {
    // 32- and 64-bit values mixed in one column, quotes in text.
    std::vector<db::Value> row{int32_t{i}, "row '" + std::to_string(i) + "' :x $$",
                               start + std::chrono::seconds(i), int32_t{i}};
    // Odd rows exceed 32 bits and even rows do not: row 3 holds 5000000003, row 2 holds 2.
    if (i % 2) row[3] = int64_t{5'000'000'000} + i;
    buffer.append(std::move(row));
  }
  return buffer;
}

TEST(InsertBuffers, SplitBelowTheParameterLimitAndKeepAppendOrder) {
  KOVA_REQUIRE_PG();
  TestDatabase tdb;
  tdb.exec(kTable);
  auto conn = openConnection(tdb);
  const int rows = 17'600;  // 70400 parameters: more than one statement carries
  auto buffer = filledBuffer(rows);
  ASSERT_GT(rows * buffer.columns().size(), db::InsertBuffer::kMaxParams);
  // A row is not split between statements, so the limit is divided by four columns and rounded
  // down.
  EXPECT_EQ(buffer.rowsPerStatement(), db::InsertBuffer::kMaxParams / 4);
  buffer.apply(conn);
  EXPECT_EQ(buffer.size(), 0u);

  EXPECT_EQ(tdb.scalar("select count(*) from buffered"), std::to_string(rows));
  // Insertion order (serial n) follows append order (seq).
  EXPECT_EQ(tdb.scalar("select count(*) from (select seq, row_number() over (order by n) - 1 as "
                       "pos from buffered) x where seq <> pos"),
            "0");
  // Row 17599 belongs to the last statement. Its index is odd, so big is the 64-bit variant, and
  // its time is 04:53:19.
  const auto r =
      conn.exec("select label, at, big from buffered where seq = :s", {{"s", int32_t{rows - 1}}});
  EXPECT_EQ(r.getString(0, "label"), "row '" + std::to_string(rows - 1) + "' :x $$");
  EXPECT_EQ(r.getDateTime(0, "at"), makeDateTime(2024, 3, 11) + std::chrono::seconds(rows - 1));
  EXPECT_EQ(r.getInt64(0, "big"), int64_t{5'000'000'000} + rows - 1);
}

TEST(InsertBuffers, AFailingRowLeavesNothingAndKeepsTheRowsPending) {
  KOVA_REQUIRE_PG();
  TestDatabase tdb;
  tdb.exec(kTable);
  auto conn = openConnection(tdb);
  auto buffer = filledBuffer(20'000);  // two statements
  // The null seq violates the table's constraint. As the row comes last, the first statement has
  // already succeeded when the second fails, so the count of 0 below shows that both are undone
  // together.
  buffer.append({std::monostate{}, std::string("bad"), std::monostate{}, std::monostate{}});
  try {
    buffer.apply(conn);
    FAIL() << "expected DbError";
  } catch (const db::DbError& e) {
    EXPECT_EQ(e.sqlState(), "23502");  // not-null violation
    // Row numbers in the message count from 1: the first statement took rows 1 to 16383.
    EXPECT_NE(std::string(e.what()).find("rows 16384-20001"), std::string::npos) << e.what();
  }
  EXPECT_EQ(buffer.size(), 20'001u);
  EXPECT_FALSE(conn.inTransaction());
  EXPECT_EQ(tdb.scalar("select count(*) from buffered"), "0");
}

TEST(InsertBuffers, RunInsideTheCallersTransaction) {
  KOVA_REQUIRE_PG();
  TestDatabase tdb;
  tdb.exec(kTable);
  auto conn = openConnection(tdb);
  {
    db::Transaction tx(conn);
    auto buffer = filledBuffer(3);
    buffer.apply(conn);
    // Inside an open transaction apply leaves the commit to the caller, so conn sees the rows
    // until tx is destroyed without one.
    EXPECT_TRUE(conn.inTransaction());
    EXPECT_EQ(conn.exec("select count(*) from buffered").getInt(0, 0), 3);
  }  // rolled back
  EXPECT_EQ(tdb.scalar("select count(*) from buffered"), "0");
}

TEST(InsertBuffers, RefuseBadShapesAndNames) {
  EXPECT_THROW(db::InsertBuffer("t; drop table x", {"a"}), db::DbError);
  EXPECT_THROW(db::InsertBuffer("t", {"a", "b c"}), db::DbError);
  EXPECT_THROW(db::InsertBuffer("t", {}), db::DbError);
  EXPECT_NO_THROW(db::InsertBuffer("public.t", {"a_1"}));
  db::InsertBuffer buffer("t", {"a", "b"});
  EXPECT_THROW(buffer.append({int32_t{1}}), db::DbError);
  buffer.append({int32_t{1}, int32_t{2}});
  buffer.clear();
  EXPECT_TRUE(buffer.empty());
}

TEST(InsertBuffers, AnEmptyBufferAppliesNothing) {
  KOVA_REQUIRE_PG();
  TestDatabase tdb;
  tdb.exec(kTable);
  auto conn = openConnection(tdb);
  db::InsertBuffer buffer("buffered", {"seq"});
  buffer.apply(conn);
  EXPECT_EQ(tdb.scalar("select count(*) from buffered"), "0");
}

}  // namespace
