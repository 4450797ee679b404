// COPY into a table: values arrive exactly as given, all rows or none.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "DbTestUtil.h"
#include "db/Database.h"
#include "support/TestServers.h"

namespace {

using dbtest::makeDateTime;
using dbtest::openConnection;
using dbtest::terminateBackend;
using dbtest::terminateBackendOf;
using testsupport::TestDatabase;

// The constraints matter as much as the types. A repeated n breaks the primary key (SQLSTATE
// 23505) and a NULL flag breaks not null (23502), which gives the tests two errors that only the
// server can raise. The default on flag lets a copy that leaves the column out succeed.
const char* kTable =
    "create table copied (n integer primary key, label text, at timestamp, big bigint, "
    "ratio double precision, flag integer not null default 0)";

// Each test copies into a table of its own database.
class CopyIn : public ::testing::Test {
 protected:
  // The order is fixed: the database must exist before the table is created in it, and
  // openConnection needs it to connect.
  void SetUp() override {
    KOVA_REQUIRE_PG();
    tdb.emplace();
    tdb->exec(kTable);
    conn.emplace(openConnection(*tdb));
  }
  // Declared before conn so that it is destroyed after it: members go in reverse order, and the
  // connection closes before its database goes away.
  std::optional<TestDatabase> tdb;
  std::optional<db::Connection> conn;
};

TEST_F(CopyIn, AwkwardValuesArriveExactly) {
  struct Case {
    const char* name;
    db::Value label, at, big, ratio;
  };
  // In COPY's text format \N marks NULL, \. ends the data, and tabs and newlines separate fields
  // and rows, so these texts arrive intact only if they are escaped. The big column gets both
  // int32_t and int64_t values, and the extremes of each type are included.
  const std::vector<Case> cases = {
      {"every value NULL", std::monostate{}, std::monostate{}, std::monostate{}, std::monostate{}},
      {"empty text", std::string(), makeDateTime(2024, 2, 29, 23, 59, 59, 999), int32_t{0}, 0.0},
      {"backslashes", std::string("C:\\dir\\\\x\\"), makeDateTime(1999, 12, 31), int32_t{-1}, -0.5},
      {"text that reads as NULL", std::string("\\N"), std::monostate{}, int64_t{1}, 1.0},
      {"text that reads as the end of data", std::string("\\."), std::monostate{}, int64_t{2}, 2.0},
      {"tabs, newlines and carriage returns", std::string("a\tb\nc\r\nd\t"),
       makeDateTime(2026, 3, 29, 2, 30), std::numeric_limits<int64_t>::max(), 1e300},
      {"non-ASCII", std::string("consolidação \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x99\x82"),
       makeDateTime(2024, 10, 27, 1, 0, 0, 1), std::numeric_limits<int64_t>::min(), -1e-300},
      {"quotes and placeholders", std::string("it's \"quoted\" :x $1 $$ %s"),
       makeDateTime(2024, 1, 1), std::numeric_limits<int32_t>::min(), 0.1},
      {"text that reads as a number", std::string("00042"), makeDateTime(2024, 1, 1), int32_t{42},
       3.0},
  };
  {
    db::Transaction tx(*conn);
    db::CopyIn in(*conn, "copied", {"n", "label", "at", "big", "ratio"});
    // The case index becomes n, so "order by n" below returns row i for case i.
    for (std::size_t i = 0; i < cases.size(); ++i)
      in.row({static_cast<int32_t>(i), cases[i].label, cases[i].at, cases[i].big, cases[i].ratio});
    // finish() returns the number of rows stored, here one for each case.
    EXPECT_EQ(in.finish(), static_cast<int64_t>(cases.size()));
    tx.commit();
  }

  const auto r = conn->exec("select n, label, at, big, ratio from copied order by n");
  // An assertion that stops the test, because the loop below reads a row for every case.
  ASSERT_EQ(r.rowCount(), static_cast<int>(cases.size()));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const int row = static_cast<int>(i);
    if (const auto* s = std::get_if<std::string>(&c.label))
      EXPECT_EQ(r.getString(row, "label"), *s);
    else
      EXPECT_TRUE(r.isNull(row, r.column("label")));
    if (const auto* t = std::get_if<util::DateTime>(&c.at))
      EXPECT_EQ(r.getDateTime(row, "at"), *t);
    else
      EXPECT_TRUE(r.isNull(row, r.column("at")));
    // The variant remembers which integer type was given, so both are tried. The column is bigint,
    // so either one is read back with getInt64.
    if (const auto* n = std::get_if<int32_t>(&c.big))
      EXPECT_EQ(r.getInt64(row, "big"), *n);
    else if (const auto* n64 = std::get_if<int64_t>(&c.big))
      EXPECT_EQ(r.getInt64(row, "big"), *n64);
    else
      EXPECT_TRUE(r.isNull(row, r.column("big")));
    if (const auto* d = std::get_if<double>(&c.ratio))
      EXPECT_EQ(r.getDouble(row, "ratio"), *d);
    else
      EXPECT_TRUE(r.isNull(row, r.column("ratio")));
  }
  // The same texts bound as parameters compare equal on the server.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // A NULL label is skipped because "label = NULL" is never true in SQL and the count would be
    // 0.
    if (!std::holds_alternative<std::string>(cases[i].label)) continue;
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(conn->exec("select count(*) from copied where n = :n and label = :label",
                         {{"n", static_cast<int32_t>(i)}, {"label", cases[i].label}})
                  .getInt(0, 0),
              1);
  }
}

// Enough rows that several pieces reach the server before the bad one.
constexpr int kManyRows = 20'000;

// Every n is distinct, from 0 to 20001, so the NULL flag is the only thing the server can reject.
// The error may surface from a later row() or from finish(). It is not caught here, so the CopyIn
// is destroyed during unwinding, before the caller's handler runs.
void copyManyThenABadRow(db::Connection& conn) {
  db::CopyIn in(conn, "copied", {"n", "label", "flag"});
  for (int i = 0; i < kManyRows; ++i)
    in.row({int32_t{i}, "row " + std::to_string(i) + std::string(20, 'x'), int32_t{1}});
  in.row({int32_t{kManyRows}, std::string("bad"), std::monostate{}});  // flag is not null
  in.row({int32_t{kManyRows + 1}, std::string("after"), int32_t{1}});
  in.finish();
}

TEST_F(CopyIn, AFailureMidCopyLeavesNoRowAndTheConnectionUsable) {
  struct Case {
    const char* name;
    bool inTransaction;
  };
  for (const Case c : {Case{"on its own", false}, Case{"inside a transaction", true}}) {
    SCOPED_TRACE(c.name);
    // Left empty for the first case, so the same body runs with and without an enclosing
    // transaction.
    std::optional<db::Transaction> tx;
    if (c.inTransaction) {
      tx.emplace(*conn);
      // The key -1 lies outside the copied range and cannot collide. This row has to vanish too,
      // which is why the count at the end is 0 in both cases.
      conn->exec("insert into copied (n, label) values (-1, 'before')");
    }
    try {
      copyManyThenABadRow(*conn);
      FAIL() << "expected DbError";
    } catch (const db::DbError& e) {
      EXPECT_EQ(e.sqlState(), "23502") << e.what();  // not-null violation
      EXPECT_FALSE(e.connectionLost());
    }
    if (tx) {
      EXPECT_THROW(tx->commit(), db::DbError);  // the failure aborted the transaction
      // Ends the transaction object before the connection is checked and used again.
      tx.reset();
    }
    EXPECT_FALSE(conn->inTransaction());
    EXPECT_EQ(conn->exec("select count(*) from copied").getInt(0, 0), 0);
  }
}

TEST_F(CopyIn, AbandonedBeforeFinishStoresNothing) {
  {
    // The inner scope destroys the CopyIn without finish(), and that alone must discard the 20000
    // rows sent.
    db::CopyIn in(*conn, "copied", {"n", "label"});
    for (int i = 0; i < kManyRows; ++i) in.row({int32_t{i}, std::string(40, 'y')});
  }
  EXPECT_EQ(conn->exec("select count(*) from copied").getInt(0, 0), 0);
  // The connection takes the next copy.
  db::CopyIn again(*conn, "copied", {"n"});
  again.row({int32_t{1}});
  EXPECT_EQ(again.finish(), 1);
  EXPECT_EQ(tdb->scalar("select count(*) from copied"), "1");
}

TEST_F(CopyIn, RefusedRowsNamesAndTablesAreErrors) {
  EXPECT_THROW(db::CopyIn(*conn, "copied; drop table copied", {"n"}), db::DbError);
  EXPECT_THROW(db::CopyIn(*conn, "copied", {"n", "label text"}), db::DbError);
  EXPECT_THROW(db::CopyIn(*conn, "copied", {}), db::DbError);
  try {
    // The constructor itself has to throw, since the next line already counts as failure.
    db::CopyIn in(*conn, "no_such_table", {"n"});
    FAIL() << "expected DbError";
  } catch (const db::DbError& e) {
    EXPECT_EQ(e.sqlState(), "42P01") << e.what();
  }

  // A row of the wrong shape, or with a text no column can hold, is refused
  // alone: the copy goes on with the others.
  db::CopyIn in(*conn, "copied", {"n", "label"});
  EXPECT_THROW(in.row({int32_t{1}}), db::DbError);
  // The explicit length keeps the zero byte in the string. Built from the literal alone, it would
  // stop at "nul ".
  EXPECT_THROW(in.row({int32_t{2}, std::string("nul \0 inside", 13)}), db::DbError);
  in.row({int32_t{3}, std::string("kept")});
  // Refused rows are not counted: three were offered and one was stored.
  EXPECT_EQ(in.finish(), 1);
  // A finished copy accepts nothing more, neither another row nor a second finish().
  EXPECT_THROW(in.row({int32_t{4}, std::string("late")}), db::DbError);
  EXPECT_THROW(in.finish(), db::DbError);
  EXPECT_EQ(tdb->scalar("select string_agg(n || ':' || label, ',') from copied"), "3:kept");
}

TEST_F(CopyIn, ALostConnectionIsReportedAsSuch) {
  terminateBackendOf(*conn, *tdb);
  EXPECT_THROW(db::CopyIn(*conn, "copied", {"n"}), db::ConnectionLost);

  // The old backend is gone, so the connection is reopened and the new backend's pid is fetched
  // before the copy starts.
  conn->open();
  const int32_t pid = conn->exec("select pg_backend_pid()").getInt(0, 0);
  try {
    db::CopyIn in(*conn, "copied", {"n", "label"});
    in.row({int32_t{1}, std::string("lost")});
    terminateBackend(pid, *tdb);
    // The loss may show in any of these calls or only in finish(), so the try block spans them
    // all. An exception of another type would escape and fail the test.
    for (int i = 2; i < kManyRows; ++i) in.row({int32_t{i}, std::string(40, 'z')});
    in.finish();
    FAIL() << "expected ConnectionLost";
  } catch (const db::ConnectionLost&) {
  }
  // Read through tdb, because the backend behind conn has been terminated.
  EXPECT_EQ(tdb->scalar("select count(*) from copied"), "0");
}

// An insert buffer copied instead of inserted: the same rows, the same
// all-or-none landing.
TEST_F(CopyIn, InsertBuffersCopyTheirRowsAllOrNone) {
  db::InsertBuffer buffer("copied", {"n", "label", "at", "big"});
  // i serves as key, label suffix, hour and offset, so row 2 reads "row\t2", 02:00:00 and
  // 5000000002. The big values exceed the int32_t maximum of 2147483647.
  for (int i = 0; i < 3; ++i)
    buffer.append({int32_t{i}, "row\t" + std::to_string(i), makeDateTime(2024, 3, 11, i),
                   int64_t{5'000'000'000} + i});
  buffer.copy(*conn);
  EXPECT_TRUE(buffer.empty());
  EXPECT_EQ(tdb->scalar("select string_agg(label || '|' || at || '|' || big, ',' order by n) "
                        "from copied"),
            "row\t0|2024-03-11 00:00:00|5000000000,row\t1|2024-03-11 01:00:00|5000000001,"
            "row\t2|2024-03-11 02:00:00|5000000002");

  buffer.append({int32_t{10}, std::string("new"), std::monostate{}, std::monostate{}});
  // Key 0 was stored by the first copy. Key 10 is valid on its own but must be dropped with it,
  // leaving the count at 3.
  buffer.append({int32_t{0}, std::string("duplicate key"), std::monostate{}, std::monostate{}});
  try {
    buffer.copy(*conn);
    FAIL() << "expected DbError";
  } catch (const db::DbError& e) {
    EXPECT_EQ(e.sqlState(), "23505") << e.what();  // unique violation
    EXPECT_NE(std::string(e.what()).find("copying 2 rows into copied"), std::string::npos)
        << e.what();
  }
  // A failed copy keeps its rows in the buffer, whereas the successful one above emptied it.
  EXPECT_EQ(buffer.size(), 2u);
  EXPECT_FALSE(conn->inTransaction());
  EXPECT_EQ(tdb->scalar("select count(*) from copied"), "3");
}

}  // namespace
