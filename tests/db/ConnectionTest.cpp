// Statements, values, results, transactions and lost connections against the
// real server.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <functional>
#include <future>
#include <limits>
#include <optional>
#include <ostream>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "DbTestUtil.h"
#include "db/Database.h"
#include "support/SilentListener.h"
#include "support/TcpProxy.h"
#include "support/TestServers.h"

namespace {

using dbtest::makeDateTime;
using dbtest::openConnection;
using dbtest::ScopedTz;
using dbtest::terminateBackendOf;
using testsupport::TestDatabase;

// Holds what would change meaning if the text were pasted into a statement: both kinds of quote,
// dollar quoting, something shaped like a :name parameter, backslashes, comment marks and a second
// statement. The last word adds letters outside ASCII.
const std::string kAwkwardText =
    "it's \"quoted\" $$ :name $tag$ \\ backslash \\' E'x' -- not /* a */ comment; "
    "DROP TABLE resumo; ação";

TEST(Statements, StoreAndReadBackAwkwardTextLiterally) {
  KOVA_REQUIRE_PG();
  TestDatabase tdb;
  auto conn = openConnection(tdb);
  conn.execCommand("insert into tsensor (tsensor_id, tsensor_mac) values (:id, :mac)",
                   {{"id", kAwkwardText}, {"mac", std::string("E'\\x'")}});
  // The text is used in a comparison and also sent straight back as probe. Its own ":name" must
  // not be taken for a parameter, since no value is given for one.
  const auto r = conn.exec(
      "select tsensor_id, tsensor_mac, :probe as probe from tsensor "
      "where tsensor_id = :id",
      {{"id", kAwkwardText}, {"probe", kAwkwardText}});
  ASSERT_EQ(r.rowCount(), 1);
  EXPECT_EQ(r.getString(0, "tsensor_id"), kAwkwardText);
  // The column is asked for in upper case although the query names it in lower case: the lookup by
  // name ignores case.
  EXPECT_EQ(r.getString(0, "TSENSOR_MAC"), "E'\\x'");
  EXPECT_EQ(r.getString(0, "probe"), kAwkwardText);
  EXPECT_EQ(tdb.scalar("select count(*) from resumo"), "0");  // still there
}

// The search for :name parameters has to pass over casts, quoted strings and dollar-quoted bodies.
// Only :x in the sum and :y before its cast are parameters here; the :x inside $q$ is text, and so
// is the $$ next to it.
TEST(Statements, RunCastsAndDollarLiteralsUnchanged) {
  KOVA_REQUIRE_PG();
  TestDatabase tdb;
  auto conn = openConnection(tdb);
  const auto r = conn.exec(
      "select $$97$$::integer as n, '9'::integer + :x as m, $$a:b$$ as s, "
      "$q$ :x $$ $q$ as t, 'c::d' as u, :y::text as v",
      {{"x", int32_t{1}}, {"y", std::string("y")}});
  EXPECT_EQ(r.getInt(0, "n"), 97);
  // '9'::integer + 1, with the 1 bound as :x.
  EXPECT_EQ(r.getInt(0, "m"), 10);
  EXPECT_EQ(r.getString(0, "s"), "a:b");
  EXPECT_EQ(r.getString(0, "t"), " :x $$ ");
  EXPECT_EQ(r.getString(0, "u"), "c::d");
  EXPECT_EQ(r.getString(0, "v"), "y");
}

// Sends 32-bit and 64-bit integers, a double, a timestamp with milliseconds, a null and a text,
// then reads each back through the getter of its type. std::monostate is how a null is bound.
TEST(Statements, BindEveryKindOfValueAndReadItBackTyped) {
  KOVA_REQUIRE_PG();
  TestDatabase tdb;
  auto conn = openConnection(tdb);
  const auto when = makeDateTime(2024, 3, 11, 8, 5, 9, 42);
  const int64_t big = 5'000'000'000;
  const auto r = conn.exec(
      "select :i as i, :i64 as i64, :d as d, :t as t, :n as n, :s as s, "
      ":n::text is null as isnull, 2.5::numeric as half, 3.5::float8 as half2",
      {{"i", std::numeric_limits<int32_t>::min()},
       {"i64", big},
       {"d", 0.1},
       {"t", when},
       {"n", std::monostate{}},
       {"s", std::string("texto")}});
  EXPECT_EQ(r.getInt(0, "i"), std::numeric_limits<int32_t>::min());
  EXPECT_EQ(r.getInt64(0, "i64"), big);
  EXPECT_THROW(r.getInt(0, "i64"), db::DbError);  // does not fit 32 bits
  EXPECT_DOUBLE_EQ(r.getDouble(0, "d"), 0.1);
  EXPECT_EQ(r.getDateTime(0, "t"), when);
  EXPECT_TRUE(r.isNull(0, "n"));
  // A null reads as zero or as an empty DateTime without an error, so a caller that must tell null
  // from 0 has to ask isNull.
  EXPECT_EQ(r.getInt(0, "n"), 0);
  EXPECT_EQ(r.getDateTime(0, "n"), util::DateTime{});
  EXPECT_EQ(r.getString(0, "s"), "texto");
  // A boolean column reads as 1 through getInt.
  EXPECT_EQ(r.getInt(0, "isnull"), 1);
  // Together with the next line this pins the rounding: 2.5 goes down to 2 and 3.5 goes up to 4.
  // Rounding halves up would give 3 for the first, and cutting off the fraction would give 3 for
  // the second.
  EXPECT_EQ(r.getInt(0, "half"), 2);  // half to even
  EXPECT_EQ(r.getInt(0, "half2"), 4);
  // Text that is no number or date raises an error instead of reading as zero.
  EXPECT_THROW(r.getInt(0, "s"), db::DbError);
  EXPECT_THROW(r.getDateTime(0, "s"), db::DbError);
  EXPECT_THROW(r.column("nope"), db::DbError);
  // Rows count from 0, so row 1 is already past the end of this one-row result.
  EXPECT_THROW(r.getString(1, 0), db::DbError);
}

// A sum of bigints (numeric on the server) past the 64-bit range reads as
// the nearest bound where asked; anything else reads as getInt64 does.
TEST(Statements, ASumBeyond64BitsReadsAsTheNearestBoundWhereAsked) {
  KOVA_REQUIRE_PG();
  TestDatabase tdb;
  auto conn = openConnection(tdb);
  // The first sum is 40 above the largest bigint. The second is -9223372036854775809, one below
  // the smallest. The third, 5000000002, fits, and the last row is null.
  const auto r = conn.exec(
      "select sum(v) as over from (values (9223372036854775807::bigint), (40)) t(v) "
      "union all select sum(v) from (values (-9223372036854775807::bigint), (-2)) t(v) "
      "union all select sum(v) from (values (5000000000::bigint), (2)) t(v) "
      "union all select null");
  const int64_t top = std::numeric_limits<int64_t>::max();
  const int64_t bottom = std::numeric_limits<int64_t>::min();
  EXPECT_EQ(r.getSaturatedInt64(0, "over"), top);
  EXPECT_EQ(r.getSaturatedInt64(1, "over"), bottom);
  EXPECT_EQ(r.getSaturatedInt64(2, "over"), 5000000002);
  EXPECT_EQ(r.getSaturatedInt64(3, "over"), 0);
  // The plain getter does not clamp: the same cell that saturates above is an error here.
  EXPECT_THROW(r.getInt64(0, "over"), db::DbError);
  // The digits after the x would be out of range as a number, but the text as a whole is not one,
  // so it must raise an error and not become the bound. The 2.5 rounds to even, as in the other
  // getters.
  const auto text = conn.exec("select 'x9223372036854775808' as s, 2.5::numeric as half");
  EXPECT_THROW(text.getSaturatedInt64(0, "s"), db::DbError);
  EXPECT_EQ(text.getSaturatedInt64(0, "half"), 2);
}

// Only :a is given. The error has to name :b so that the faulty call can be found, and must not
// look like a lost connection, which would send a caller off to reconnect for nothing.
TEST(Statements, ReportAMissingParameterByName) {
  KOVA_REQUIRE_PG();
  TestDatabase tdb;
  auto conn = openConnection(tdb);
  try {
    conn.exec("select :a::int + :b::int", {{"a", int32_t{1}}});
    FAIL() << "expected DbError";
  } catch (const db::DbError& e) {
    EXPECT_NE(std::string(e.what()).find(":b"), std::string::npos) << e.what();
    EXPECT_FALSE(e.connectionLost());
  }
}

TEST(Statements, RefuseTextHoldingNul) {
  KOVA_REQUIRE_PG();
  TestDatabase tdb;
  auto conn = openConnection(tdb);
  // The length 3 is passed because a string built from the literal alone would end at the NUL.
  // PostgreSQL text cannot hold that character, and handing the value on as a C string would
  // shorten it to "a" unnoticed.
  EXPECT_THROW(conn.exec("select :s", {{"s", std::string("a\0b", 3)}}), db::DbError);
}

// 42P01 is the server's code for an undefined table. Callers can branch on the code, while the
// message, which names the table, is kept for people.
TEST(Statements, CarryTheServersMessageAndSqlState) {
  KOVA_REQUIRE_PG();
  TestDatabase tdb;
  auto conn = openConnection(tdb);
  try {
    conn.exec("select * from no_such_table");
    FAIL() << "expected DbError";
  } catch (const db::DbError& e) {
    EXPECT_EQ(e.sqlState(), "42P01");
    EXPECT_FALSE(e.connectionLost());
    EXPECT_NE(std::string(e.what()).find("no_such_table"), std::string::npos);
    EXPECT_EQ(std::string(e.what()).find('\n'), std::string::npos);  // one log line
  }
  EXPECT_TRUE(conn.ping());  // the connection survives a statement error
}

TEST(Statements, MatchAnyOfABoundListOfTexts) {
  KOVA_REQUIRE_PG();
  TestDatabase tdb;
  auto conn = openConnection(tdb);
  // Quotes, commas, braces and backslashes are syntax inside an array literal, an empty element
  // needs quotes to exist at all, and an unquoted NULL would turn into a null element. Each text
  // must match its own row.
  const std::vector<std::string> ids{"S1", "a \"quoted\", {braced} \\ one", "", "NULL"};
  for (const auto& id : ids)
    conn.execCommand("insert into tsensor (tsensor_id) values (:id)", {{"id", id}});
  // A row outside the list: four rows below, and not five, show that the condition filters.
  conn.execCommand("insert into tsensor (tsensor_id) values ('other')");
  const auto r = conn.exec(
      "select tsensor_id from tsensor where tsensor_id = any(:ids::text[]) "
      "order by tsensor_id",
      {{"ids", db::textArrayValue(ids)}});
  ASSERT_EQ(r.rowCount(), 4);
  std::vector<std::string> got;
  for (int i = 0; i < r.rowCount(); ++i) got.push_back(r.getString(i, 0));
  std::vector<std::string> expected = ids;
  // std::sort compares bytes, which puts NULL and S1 before the text starting with a small a. The
  // comparison relies on the server's collation giving the same order.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(got, expected);
  // An empty list must become an array without elements, not an array holding one empty text.
  EXPECT_EQ(
      conn.exec("select cardinality(:ids::text[])", {{"ids", db::textArrayValue({})}}).getInt(0, 0),
      0);
}

TEST(Statements, CountAffectedRows) {
  KOVA_REQUIRE_PG();
  TestDatabase tdb;
  auto conn = openConnection(tdb);
  for (const char* id : {"S1", "S2", "X3"})
    conn.execCommand("insert into tsensor (tsensor_id) values (:id)", {{"id", std::string(id)}});
  // The pattern matches S1 and S2 but not X3, so the count returned is that of the rows deleted.
  EXPECT_EQ(conn.execCommand("delete from tsensor where tsensor_id like $$S%$$"), 2);
}

// pg_prepared_statements lists what the current session has prepared, which makes it possible to
// count from outside how often a statement was really prepared and whether it was released.
TEST(PreparedStatements, ArePreparedOnceAndReused) {
  KOVA_REQUIRE_PG();
  TestDatabase tdb;
  auto conn = openConnection(tdb);
  {
    // The inner block ends the life of both statement objects while the connection stays open, for
    // the last check of the test.
    auto insert = conn.prepare("insert into tsensor (tsensor_id, tzbias) values (:id, :bias)");
    // The names come in the order in which they appear in the text.
    EXPECT_EQ(insert.parameterNames(), (std::vector<std::string>{"id", "bias"}));
    // Stores the biases 0, -180 and -360 for S0, S1 and S2; the select below reads the last of
    // them.
    for (int i = 0; i < 3; ++i)
      EXPECT_EQ(insert.execCommand({{"id", "S" + std::to_string(i)}, {"bias", int32_t{-180 * i}}}),
                1);
    // Three runs left a single entry. The counting query goes through exec and adds none of its
    // own.
    EXPECT_EQ(conn.exec("select count(*) from pg_prepared_statements").getInt(0, 0), 1);
    auto select = conn.prepare("select tzbias from tsensor where tsensor_id = :id");
    EXPECT_EQ(select.exec({{"id", std::string("S2")}}).getInt(0, 0), -360);
    EXPECT_THROW(select.exec(), db::DbError);  // missing :id
  }
  // Destroying the statement objects also released them on the server; otherwise a long-lived
  // session would pile them up.
  EXPECT_EQ(conn.exec("select count(*) from pg_prepared_statements").getInt(0, 0), 0);
}

TEST(PreparedStatements, SentAheadAnswerWhenTakenAndHoldTheConnectionUntilThen) {
  KOVA_REQUIRE_PG();
  TestDatabase tdb;
  auto conn = openConnection(tdb);
  auto series = conn.prepare("select n from generate_series(1, :n) n");
  auto ratio = conn.prepare("select 10 / :d");

  // send returns without the answer, and take waits for it. In between, the connection belongs to
  // this answer, so another statement is refused rather than mixed into it.
  db::PendingResult pending = series.send({{"n", int32_t{3}}});
  EXPECT_TRUE(pending.pending());
  EXPECT_THROW(conn.exec("select 1"), db::DbError) << "the connection is busy until taken";
  const db::Result rows = pending.take();
  EXPECT_FALSE(pending.pending());
  ASSERT_EQ(rows.rowCount(), 3);
  EXPECT_EQ(rows.getInt(2, 0), 3);
  EXPECT_THROW(pending.take(), db::DbError) << "an answer is taken once";

  // A failure comes with the answer, as exec raises it; the connection goes on.
  db::PendingResult failing = ratio.send({{"d", int32_t{0}}});
  // The division by zero is raised by take and not by send, which has not seen the server's answer
  // yet.
  EXPECT_THROW(failing.take(), db::DbError);
  EXPECT_EQ(ratio.exec({{"d", int32_t{5}}}).getInt(0, 0), 2);

  // An answer nobody takes is read and dropped with its PendingResult.
  { db::PendingResult dropped = series.send({{"n", int32_t{1000}}}); }
  // This works only if all 1000 rows were read off the connection when the untaken answer was
  // destroyed.
  EXPECT_EQ(conn.exec("select 7").getInt(0, 0), 7);
}

TEST(PreparedStatements, SentAheadAcrossAReopenedConnectionFailAsLost) {
  KOVA_REQUIRE_PG();
  TestDatabase tdb;
  auto conn = openConnection(tdb);
  // The short sleep makes it likely that the answer is still outstanding when the connection is
  // closed.
  auto slow = conn.prepare("select pg_sleep(0.05)");
  db::PendingResult pending = slow.send();
  conn.close();
  conn.open();
  // The answer belonged to the session that close ended. The new session must not be asked for it,
  // even though the Connection object is the same and is open again.
  EXPECT_THROW(pending.take(), db::ConnectionLost);
  EXPECT_EQ(slow.exec().rowCount(), 1) << "prepared again on the new session";
}

TEST(Transactions, RolledBackLeavesNothing) {
  KOVA_REQUIRE_PG();
  TestDatabase tdb;
  auto conn = openConnection(tdb);
  {
    // The transaction object is never committed, so leaving the block rolls it back. The explicit
    // begin and rollback further down must have the same effect.
    db::Transaction tx(conn);
    EXPECT_TRUE(conn.inTransaction());
    conn.execCommand("insert into tsensor (tsensor_id) values ($$S1$$)");
  }  // not committed
  EXPECT_FALSE(conn.inTransaction());
  conn.begin();
  conn.execCommand("insert into tsensor (tsensor_id) values ($$S2$$)");
  conn.rollback();
  EXPECT_EQ(tdb.scalar("select count(*) from tsensor"), "0");

  db::Transaction tx(conn);
  conn.execCommand("insert into tsensor (tsensor_id) values ($$S3$$)");
  tx.commit();
  // S1 and S2 were discarded by the two ways of rolling back; only the committed S3 is left.
  EXPECT_EQ(tdb.scalar("select string_agg(tsensor_id, ',') from tsensor"), "S3");
}

TEST(Transactions, CommitOfAnAbortedTransactionFailsAndStoresNothing) {
  KOVA_REQUIRE_PG();
  TestDatabase tdb;
  auto conn = openConnection(tdb);
  db::Transaction tx(conn);
  conn.execCommand("insert into tsensor (tsensor_id) values ($$S1$$)");
  // An error inside a transaction aborts it. PostgreSQL answers a COMMIT of such a transaction
  // with a rollback and no error, so commit itself has to raise one, or the caller would take S1
  // for stored.
  EXPECT_THROW(conn.exec("select 1/0"), db::DbError);
  EXPECT_TRUE(conn.ping());  // alive, even inside the aborted transaction
  try {
    tx.commit();
    FAIL() << "expected DbError";
  } catch (const db::DbError& e) {
    EXPECT_EQ(e.sqlState(), "25P02");
  }
  // The failed commit still ends the transaction, leaving the connection free for the next one.
  EXPECT_FALSE(conn.inTransaction());
  EXPECT_EQ(tdb.scalar("select count(*) from tsensor"), "0");
}

TEST(Transactions, NestedBeginIsRefused) {
  KOVA_REQUIRE_PG();
  TestDatabase tdb;
  auto conn = openConnection(tdb);
  db::Transaction tx(conn);
  // The server would only warn about a BEGIN inside a transaction, so the refusal has to come from
  // the connection.
  EXPECT_THROW(conn.begin(), db::DbError);
}

// Statements sent together between BEGIN and COMMIT in one round trip.
class PipelinedTransactions : public ::testing::Test {
 protected:
  // The database, the connection and the statements are set up here, after the check for a server,
  // which is why the first two are optionals.
  void SetUp() override {
    KOVA_REQUIRE_PG();
    tdb.emplace();
    conn.emplace(openConnection(*tdb));
    insert = conn->prepare("insert into tsensor (tsensor_id, tzbias) values (:id, :bias)");
    // Adds to the stored value instead of setting it, so the tests can see the order of the
    // statements and can force an overflow.
    update = conn->prepare("update tsensor set tzbias = tzbias + :d where tsensor_id = :id");
  }
  // Builds one step: the shared insert with its own values. Nothing is sent until the step is
  // passed to one of the pipelining calls.
  db::PipelineStep inserting(const std::string& id, int32_t bias) {
    return {insert, {{"id", id}, {"bias", bias}}};
  }
  // Puts the whole table into one text such as "S1=11,S2=2", sorted by id. The coalesce turns the
  // null of an empty table into an empty text.
  std::string stored() {
    return tdb->scalar(
        "select coalesce(string_agg(tsensor_id || '=' || tzbias, ',' order by tsensor_id), '') "
        "from tsensor");
  }

  // The order of declaration matters: members are destroyed in reverse, so the statements go
  // before their connection and the connection before its database.
  std::optional<TestDatabase> tdb;
  std::optional<db::Connection> conn;
  db::PreparedStatement insert, update;
};

TEST_F(PipelinedTransactions, CommitEveryStatementInOrder) {
  conn->commitPipelined(
      {inserting("S1", 1), inserting("S2", 2), {update, {{"id", "S1"}, {"d", int32_t{10}}}}});
  EXPECT_EQ(stored(), "S1=11,S2=2");
  EXPECT_FALSE(conn->inTransaction());
  conn->commitPipelined({});  // nothing to run: an empty transaction
  EXPECT_EQ(conn->exec("select 1").getInt(0, 0), 1);
}

TEST_F(PipelinedTransactions, AFailingStatementStoresNothingAndLeavesTheConnectionUsable) {
  struct Case {
    const char* what;
    std::vector<db::PipelineStep> steps;
    std::string sqlState;
  };
  std::vector<Case> cases;
  // The failure is placed at the end and then in the middle, because in the second case further
  // statements already sent have to be skipped and their answers cleared away.
  cases.push_back({"duplicate key last", {inserting("S1", 1), inserting("S1", 2)}, "23505"});
  cases.push_back({"duplicate key in the middle",
                   {inserting("S1", 1), inserting("S1", 2), inserting("S2", 3)},
                   "23505"});
  // 1 + 2147483647 is one past the largest 32-bit integer, so the update fails after its insert
  // has succeeded, and the insert must be undone.
  cases.push_back({"value out of range",
                   {inserting("S3", 1), {update, {{"id", "S3"}, {"d", int32_t{2147483647}}}}},
                   "22003"});
  // The cases share one connection, so each also checks that the failure before it left the
  // connection in order.
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      conn->commitPipelined(c.steps);
      FAIL() << "expected DbError";
    } catch (const db::DbError& e) {
      EXPECT_EQ(e.sqlState(), c.sqlState) << e.what();
      EXPECT_FALSE(e.connectionLost());
    }
    EXPECT_FALSE(conn->inTransaction());
    EXPECT_EQ(stored(), "");
  }
  conn->commitPipelined({inserting("S4", 4)});
  EXPECT_EQ(stored(), "S4=4");
}

// Each inner list is a transaction of its own. Those before the failing one stay committed, the
// failing one is undone as a whole, and those after it are not run, even where they would have
// succeeded.
TEST_F(PipelinedTransactions, SeveralInOnePipelineStopAtTheFirstFailingOne) {
  using State = db::PipelinedOutcome::State;
  struct Case {
    const char* what;
    std::vector<std::vector<db::PipelineStep>> transactions;
    std::vector<State> states;
    std::string failedState;  // SQLSTATE of the failed one
    std::string stored;
  };
  std::vector<Case> cases;
  cases.push_back({"all good",
                   {{inserting("A1", 1)}, {inserting("A2", 2), inserting("A3", 3)}},
                   {State::Committed, State::Committed},
                   "",
                   "A1=1,A2=2,A3=3"});
  // B1 is committed before the duplicate B2 fails. B3 has nothing wrong with it but comes later,
  // so it is reported as NotRun and the caller may send it again.
  cases.push_back(
      {"a failing one in the middle",
       {{inserting("B1", 1)}, {inserting("B2", 2), inserting("B2", 3)}, {inserting("B3", 4)}},
       {State::Committed, State::Failed, State::NotRun},
       "23505",
       "B1=1"});
  cases.push_back({"the first failing",
                   {{inserting("C1", 1), {update, {{"id", "C1"}, {"d", int32_t{2147483647}}}}},
                    {inserting("C2", 2)}},
                   {State::Failed, State::NotRun},
                   "22003",
                   ""});
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Committed rows outlast their case, so the table is emptied before each one.
    tdb->exec("delete from tsensor");
    const auto outcomes = conn->commitEachPipelined(c.transactions);
    // There is one outcome for each transaction, in the order given, including those that did not
    // run. The assertion also guards the indexing below.
    ASSERT_EQ(outcomes.size(), c.states.size());
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
      EXPECT_EQ(outcomes[i].state, c.states[i]) << i;
      // Only a failed transaction carries an error; one that did not run has none to report.
      EXPECT_EQ(outcomes[i].error != nullptr, c.states[i] == State::Failed) << i;
      if (!outcomes[i].error) continue;
      try {
        // The error travels as an exception_ptr, so it has to be thrown again before its SQLSTATE
        // can be read.
        std::rethrow_exception(outcomes[i].error);
      } catch (const db::DbError& e) {
        EXPECT_EQ(e.sqlState(), c.failedState) << e.what();
      }
    }
    EXPECT_FALSE(conn->inTransaction());
    EXPECT_EQ(stored(), c.stored);
  }
}

TEST_F(PipelinedTransactions, AreRefusedInsideATransactionAndWithAMissingParameter) {
  {
    db::Transaction tx(*conn);
    EXPECT_THROW(conn->commitPipelined({inserting("S1", 1)}), db::DbError);
  }
  // The step gives :id but leaves out :bias.
  EXPECT_THROW(conn->commitPipelined({{insert, {{"id", "S1"}}}}), db::DbError);
  auto other = openConnection(*tdb);
  // A prepared statement exists only in the session that prepared it, so one belonging to another
  // connection is refused.
  auto foreign = other.prepare("select 1");
  EXPECT_THROW(conn->commitPipelined({{foreign, {}}}), db::DbError);
  EXPECT_EQ(stored(), "");
}

TEST_F(PipelinedTransactions, AfterALostConnectionFailAsLostAndRunAgainOnceReopened) {
  // Read while the session still lives; afterwards it could no longer be asked for its own pid.
  const int32_t pid = conn->exec("select pg_backend_pid()").getInt(0, 0);
  auto admin = openConnection(*tdb);
  admin.exec("select pg_terminate_backend(:pid)", {{"pid", pid}});
  // pg_terminate_backend only signals the backend and returns before it has ended. Without this
  // wait the pipeline could still reach a living session and succeed.
  ASSERT_TRUE(testsupport::waitFor([&] {
    return admin.exec("select count(*) from pg_stat_activity where pid = :pid", {{"pid", pid}})
               .getInt(0, 0) == 0;
  }));
  try {
    conn->commitPipelined({inserting("S1", 1)});
    FAIL() << "expected DbError";
  } catch (const db::DbError& e) {
    EXPECT_TRUE(e.connectionLost()) << e.what() << " " << e.sqlState();
  }
  // The connection closes itself on the loss, so open can be called without a close before it.
  EXPECT_FALSE(conn->isOpen());
  conn->open();
  conn->commitPipelined({inserting("S1", 1)});  // the statement is prepared again
  EXPECT_EQ(stored(), "S1=1");
}

TEST(LostConnections, TerminatedBackendFailsTheNextStatementAsLost) {
  KOVA_REQUIRE_PG();
  TestDatabase tdb;
  auto conn = openConnection(tdb);
  // Prepared on the session that is about to end, to be used once more after the reconnection at
  // the end.
  auto prepared = conn.prepare("select :x::int + 1");
  const int32_t pid = conn.exec("select pg_backend_pid()").getInt(0, 0);

  auto admin = openConnection(tdb);
  // The function returns a boolean, whose text form is "t".
  EXPECT_TRUE(admin.exec("select pg_terminate_backend(:pid)", {{"pid", pid}}).getString(0, 0) ==
              "t");
  ASSERT_TRUE(testsupport::waitFor([&] {
    return admin.exec("select count(*) from pg_stat_activity where pid = :pid", {{"pid", pid}})
               .getInt(0, 0) == 0;
  }));

  try {
    conn.exec("select 1");
    FAIL() << "expected DbError";
  } catch (const db::DbError& e) {
    EXPECT_TRUE(e.connectionLost()) << e.what() << " " << e.sqlState();
  }
  EXPECT_FALSE(conn.isOpen());
  // ping reports the loss as false and does not throw.
  EXPECT_FALSE(conn.ping());
  EXPECT_FALSE(conn.inTransaction());
  try {
    // A second statement on the closed connection fails as lost too. It does not reconnect by
    // itself; that takes the explicit open below.
    conn.exec("select 1");
    FAIL() << "expected DbError";
  } catch (const db::DbError& e) {
    EXPECT_TRUE(e.connectionLost());
  }

  conn.open();  // reconnects
  EXPECT_TRUE(conn.ping());
  EXPECT_EQ(prepared.exec({{"x", int32_t{41}}}).getInt(0, 0), 42);  // prepared again
}

TEST(LostConnections, OpeningAnUnreachableServerIsALostConnection) {
  // Nothing listens on the chosen port, so this test needs no database server. The password is
  // there to be looked for in the error message.
  db::Connection conn(
      db::ConnectionParams{"127.0.0.1", testsupport::freeTcpPort(), "x", "u", "pw-secret"});
  try {
    conn.open();
    FAIL() << "expected DbError";
  } catch (const db::DbError& e) {
    EXPECT_TRUE(e.connectionLost());
    EXPECT_EQ(std::string(e.what()).find("pw-secret"), std::string::npos);
  }
  EXPECT_FALSE(conn.isOpen());
  EXPECT_FALSE(conn.ping());
}

// How a failure reached the caller: as the typed lost-connection error, as
// a plain database error, or not at all.
enum class Failure { None, ConnectionLost, DbError };

// Lets a failed comparison print the name of the failure instead of a bare number.
std::ostream& operator<<(std::ostream& os, Failure f) {
  return os << (f == Failure::None             ? "none"
                : f == Failure::ConnectionLost ? "ConnectionLost"
                                               : "DbError");
}

// Runs the action and sorts its outcome. ConnectionLost is itself a DbError, so it has to be
// caught first, or each loss would be counted as a plain error. Exceptions of other types pass
// through and fail the test.
Failure failureOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const db::ConnectionLost& e) {
    EXPECT_TRUE(e.connectionLost());  // callers still reading the flag see it
    EXPECT_FALSE(e.sqlState().empty());
    return Failure::ConnectionLost;
  } catch (const db::DbError& e) {
    EXPECT_FALSE(e.connectionLost()) << e.what();
    return Failure::DbError;
  }
  return Failure::None;
}

TEST(LostConnections, AreTypedAndRefusedStatementsAreNot) {
  KOVA_REQUIRE_PG();
  TestDatabase tdb;
  {
    auto setup = openConnection(tdb);
    // The primary key and the not-null column each provide a way for the server to refuse a row
    // over a healthy connection.
    setup.exec("create table typed_err (id int primary key, v int not null)");
    setup.exec("insert into typed_err values (1, 1)");
  }
  struct Case {
    const char* name;
    bool killBackend;
    std::function<void(db::Connection&)> action;
    Failure expected;
  };
  const auto insertRow = [](int32_t id, db::Value v) {
    // Captures by value, because the action is kept in the table of cases and runs long after
    // insertRow has returned.
    return [id, v](db::Connection& c) {
      db::InsertBuffer buffer("typed_err", {"id", "v"});
      buffer.append({id, v});
      buffer.apply(c);
    };
  };
  const std::vector<Case> cases = {
      {"statement after a terminated backend", true, [](db::Connection& c) { c.exec("select 1"); },
       Failure::ConnectionLost},
      {"prepared statement after a terminated backend", true,
       [](db::Connection& c) {
         c.prepare("select :x::int").exec({{"x", int32_t{1}}});
       },
       Failure::ConnectionLost},
      {"insert buffer after a terminated backend", true, insertRow(2, int32_t{2}),
       Failure::ConnectionLost},
      {"transaction after a terminated backend", true,
       [](db::Connection& c) { db::Transaction t(c); }, Failure::ConnectionLost},
      {"unique violation", false,
       [](db::Connection& c) { c.exec("insert into typed_err values (1, 2)"); }, Failure::DbError},
      {"not-null violation through an insert buffer", false, insertRow(3, std::monostate{}),
       Failure::DbError},
      {"syntax error", false, [](db::Connection& c) { c.exec("selec 1"); }, Failure::DbError},
      {"a statement that succeeds", false, insertRow(4, int32_t{4}), Failure::None},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a new connection, since one whose backend was terminated stays closed.
    auto conn = openConnection(tdb);
    if (c.killBackend) terminateBackendOf(conn, tdb);
    EXPECT_EQ(failureOf([&] { c.action(conn); }), c.expected);
    // A refused statement leaves the connection open; only a loss closes it.
    EXPECT_EQ(conn.isOpen(), c.expected != Failure::ConnectionLost);
  }
  db::Connection neverOpened(dbtest::paramsFor(tdb));
  // A connection that was never opened counts as lost and is not opened on demand.
  EXPECT_EQ(failureOf([&] { neverOpened.exec("select 1"); }), Failure::ConnectionLost);
  db::Connection unreachable(
      db::ConnectionParams{"127.0.0.1", testsupport::freeTcpPort(), "x", "u", "pw"});
  EXPECT_EQ(failureOf([&] { unreachable.open(); }), Failure::ConnectionLost);
}

TEST(LostConnections, WrongPasswordIsReportedWithoutThePassword) {
  KOVA_REQUIRE_PG();
  TestDatabase tdb;
  auto params = dbtest::paramsFor(tdb);
  // The server has to check passwords for this test to work: if it let the connection in without
  // one, open would succeed and FAIL would report it.
  params.password = "secret-that-must-not-show";
  db::Connection conn(params);
  try {
    conn.open();
    FAIL() << "expected DbError";
  } catch (const db::DbError& e) {
    EXPECT_EQ(std::string(e.what()).find(params.password), std::string::npos);
    // The message must still say that the password was the trouble, only without showing its
    // value.
    EXPECT_NE(std::string(e.what()).find("password"), std::string::npos) << e.what();
  }
}

// ---------------------------------------------------------------- time zones

struct ZoneCase {
  // Goes into TZ exactly as written, so it can be a zone name, a path, an offset rule or nonsense.
  const char* tz;
};

// GoogleTest calls this to describe the parameter, so a failure shows the zone and not the bytes
// of the struct.
void PrintTo(const ZoneCase& c, std::ostream* os) { *os << "TZ=" << c.tz; }

class SessionTimeZone : public ::testing::TestWithParam<ZoneCase> {};

TEST_P(SessionTimeZone, TimestampsReadBackUnchangedWhateverTheZone) {
  KOVA_REQUIRE_PG();
  TestDatabase tdb;
  // Set before connecting, because the session's zone is taken from the process when the
  // connection opens.
  ScopedTz tz(std::string(GetParam().tz));
  auto conn = openConnection(tdb);
  // A temporary table lives only as long as its session, so the loop below changes the zone on
  // this connection and does not reconnect.
  conn.exec("create temp table t (k integer, at timestamp)");
  // A column without a zone must return the wall-clock time it was given. Times that a zone skips
  // or repeats would come back shifted if they passed through a conversion to that zone on the
  // way.
  const util::DateTime values[] = {
      makeDateTime(2024, 3, 11, 10, 0, 0, 123),
      makeDateTime(2018, 11, 4, 0, 30),   // skipped by a spring-forward in Sao Paulo
      makeDateTime(2024, 10, 27, 1, 30),  // repeated by a fall-back in Lisbon
      makeDateTime(2021, 1, 1),
  };
  for (int k = 0; k < 4; ++k)
    conn.execCommand("insert into t values (:k, :at)", {{"k", k}, {"at", values[k]}});
  // The empty entry keeps the zone chosen at opening; the others replace it. The false given to
  // set_config makes the change last for the session rather than for a transaction.
  for (const char* session : {"", "UTC", "Pacific/Kiritimati", "America/Sao_Paulo", "UTC+11"}) {
    if (*session)
      conn.exec("select set_config('TimeZone', :z, false)", {{"z", std::string(session)}});
    for (int k = 0; k < 4; ++k) {
      // The value is compared on the server and also read back. The row is found only if binding
      // left the value unchanged, and the second check covers the way back.
      const auto r = conn.exec("select at from t where at = :at", {{"at", values[k]}});
      ASSERT_EQ(r.rowCount(), 1) << session << " " << k;
      EXPECT_EQ(r.getDateTime(0, 0), values[k]) << session << " " << k;
    }
  }
}

TEST_P(SessionTimeZone, CurrentTimeAgreesWithTheLocalClock) {
  KOVA_REQUIRE_PG();
  TestDatabase tdb;
  // The database's own default is a zone far from any tested one.
  tdb.exec("alter database " + tdb.name() + " set timezone = 'Pacific/Kiritimati'");
  // A database's setting applies to sessions that start later, so the connection is opened after
  // it. A session that kept the default would run at UTC+14 and miss the local clock by hours.
  ScopedTz tz(std::string(GetParam().tz));
  auto conn = openConnection(tdb);
  const auto before = dbtest::localNow();
  const auto r = conn.exec(
      "select current_timestamp::timestamp as ts, current_timestamp as tstz, "
      "current_date as d");
  const auto after = dbtest::localNow();
  using std::chrono::seconds;
  // The two local readings enclose the query, and five seconds on either side allow for clocks
  // that differ a little between the server and this process.
  EXPECT_GE(r.getDateTime(0, "ts"), before - seconds(5));
  EXPECT_LE(r.getDateTime(0, "ts"), after + seconds(5));
  EXPECT_GE(r.getDateTime(0, "tstz"), before - seconds(5));
  EXPECT_LE(r.getDateTime(0, "tstz"), after + seconds(5));
  const auto day = r.getDateTime(0, "d");
  // Midnight may pass between the two readings, so the date of either one is accepted.
  EXPECT_TRUE(day == std::chrono::floor<std::chrono::days>(before) ||
              day == std::chrono::floor<std::chrono::days>(after));
  EXPECT_FALSE(conn.sessionTimeZone().empty());
}

// Covers plain names, a name with the leading colon TZ allows, a path into the zone files, offset
// rules and a name that does not exist. In the offset rules the sign counts westward: UTC+3 is
// three hours behind UTC, and <+0545>-5:45 is ahead of it.
INSTANTIATE_TEST_SUITE_P(Zones, SessionTimeZone,
                         ::testing::Values(ZoneCase{"UTC"}, ZoneCase{"Asia/Tokyo"},
                                           ZoneCase{":America/Sao_Paulo"},
                                           ZoneCase{"/usr/share/zoneinfo/Pacific/Chatham"},
                                           ZoneCase{"UTC+3"}, ZoneCase{"<+0545>-5:45"},
                                           ZoneCase{"Not/A_Zone_Anywhere"}));

TEST(SessionTimeZoneName, IsTheProcessZoneWhenTheServerKnowsIt) {
  KOVA_REQUIRE_PG();
  TestDatabase tdb;
  {
    // The colon belongs to the syntax of TZ and is no part of the zone's name, so it must be gone
    // from what the server is told.
    ScopedTz tz(std::string(":Asia/Tokyo"));
    auto conn = openConnection(tdb);
    EXPECT_EQ(conn.sessionTimeZone(), "Asia/Tokyo");
    EXPECT_EQ(conn.exec("show timezone").getString(0, 0), "Asia/Tokyo");
  }
  {
    ScopedTz tz(std::string("UTC+3"));
    auto conn = openConnection(tdb);
    EXPECT_EQ(conn.exec("show timezone").getString(0, 0), "UTC+3");
  }
  {
    // Unknown to the server: the process's current offset, fixed.
    ScopedTz tz(std::string("Not/A_Zone_Anywhere"));
    auto conn = openConnection(tdb);
    // The expected offset is worked out from the process's zone at this moment, so the comparison
    // has to stay inside the scope of tz.
    EXPECT_EQ(conn.sessionTimeZone(), db::detail::processFixedOffsetZone());
  }
}

}  // namespace

// --- stop requests -------------------------------------------------------------

namespace {

// A statement of each kind that waits for the lock a test's other connection
// holds on tsensor.
struct BlockedCase {
  const char* name;
  std::function<void(db::Connection&)> run;
};

const BlockedCase kBlockedCases[] = {
    {"plain statement",
     [](db::Connection& c) { c.execCommand("insert into tsensor (tsensor_id) values ('S1')"); }},
    {"prepared statement",
     [](db::Connection& c) {
       // The wait may already begin in prepare, since parsing an insert needs the table's lock.
       // The stop has to be able to end it there as well.
       c.prepare("insert into tsensor (tsensor_id) values (:id)").execCommand({{"id", "S1"}});
     }},
    {"pipelined transaction",
     [](db::Connection& c) {
       auto insert = c.prepare("insert into tsensor (tsensor_id) values (:id)");
       c.commitPipelined({{insert, {{"id", "S1"}}}, {insert, {{"id", "S2"}}}});
     }},
    {"statement in a transaction",
     [](db::Connection& c) {
       // When the insert is interrupted, the transaction object is destroyed while the exception
       // is on its way. Its rollback then meets a closed connection and must not throw, as that
       // would end the process.
       db::Transaction t(c);
       c.execCommand("insert into tsensor (tsensor_id) values ('S1')");
       t.commit();
     }},
};

// Backends of the database that wait for a lock.
int lockWaiters(TestDatabase& tdb) {
  // Counts in the current database only, so sessions of other databases on the same server do not
  // disturb the result.
  return std::stoi(
      tdb.scalar("select count(*) from pg_stat_activity where datname = current_database() "
                 "and wait_event_type = 'Lock'"));
}

}  // namespace

TEST(StopRequests, CancelAStatementBlockedByALockAndRefuseWhatFollows) {
  KOVA_REQUIRE_PG();
  for (const auto& c : kBlockedCases) {
    SCOPED_TRACE(c.name);
    // A stopped connection stays unusable, and each case has to begin with an empty table, so
    // nothing is shared between cases.
    TestDatabase tdb;
    db::Connection holder = openConnection(tdb);
    holder.begin();
    // Exclusive mode conflicts with the lock an insert takes but still lets others read the table.
    holder.exec("lock table tsensor in exclusive mode");

    std::stop_source stop;
    db::Connection worker(dbtest::paramsFor(tdb));
    // The token is handed over before open, so the stop covers connecting as well as the
    // statements that follow.
    worker.watch(stop.get_token());
    worker.open();
    std::exception_ptr failure;
    std::thread running([&] {
      try {
        c.run(worker);
      } catch (...) {
        // An exception leaving the thread's function would end the process, so it is carried out
        // in failure. The main thread reads it only after join, which makes a lock unnecessary.
        failure = std::current_exception();
      }
    });
    // The stop is asked for only once the server shows the worker waiting; earlier, it might be
    // refused before it reached the lock.
    ASSERT_TRUE(testsupport::waitFor([&] { return lockWaiters(tdb) == 1; }));
    stop.request_stop();
    running.join();

    ASSERT_TRUE(failure);
    EXPECT_THROW(std::rethrow_exception(failure), db::Interrupted);
    try {
      std::rethrow_exception(failure);
    } catch (const db::DbError& e) {
      // An interruption also counts as a lost connection, so callers that look only at the flag
      // stop using the connection. 57014 is the server's code for a cancelled query.
      EXPECT_TRUE(e.connectionLost());
      EXPECT_EQ(e.sqlState(), "57014");
    }
    // The server no longer waits on its behalf, and nothing was stored.
    EXPECT_EQ(lockWaiters(tdb), 0);
    holder.rollback();
    EXPECT_EQ(tdb.scalar("select count(*) from tsensor"), "0");
    // The connection takes no further work, not even a reopening.
    EXPECT_FALSE(worker.isOpen());
    EXPECT_FALSE(worker.ping());
    EXPECT_THROW(worker.exec("select 1"), db::Interrupted);
    EXPECT_THROW(worker.open(), db::Interrupted);
    worker.close();
  }
}

// The caller goes by the outcomes: a transaction that committed before the
// one the stop cancelled is stored, and must not be sent again as if not.
TEST(StopRequests, APipelineCutByAStopReportsWhatCommittedBeforeIt) {
  KOVA_REQUIRE_PG();
  using State = db::PipelinedOutcome::State;
  TestDatabase tdb;
  std::stop_source stop;
  db::Connection worker(dbtest::paramsFor(tdb));
  worker.watch(stop.get_token());
  worker.open();
  // The parameter :id appears twice in the statement and is given once. These inserts go to a
  // table nobody locks, unlike the one for tsensor.
  auto tag = worker.prepare(
      "insert into ttagmtconnect (ttagmtconnect_id, ttagmtconnect_nome, "
      "ttagmtconnect_gerarnovoregistro) values (:id, :id, 1)");
  auto machine = worker.prepare("insert into tsensor (tsensor_id) values (:id)");
  // Prepared first: preparing the insert waits for the lock too.
  db::Connection holder = openConnection(tdb);
  holder.begin();
  holder.exec("lock table tsensor in exclusive mode");
  std::vector<db::PipelinedOutcome> outcomes;
  std::exception_ptr thrown;
  std::thread running([&] {
    try {
      // T1 commits at once, S1 waits for the locked table and T2 is queued behind it. The stop
      // therefore arrives with one transaction finished, one blocked and one not begun.
      outcomes = worker.commitEachPipelined(
          {{{tag, {{"id", "T1"}}}}, {{machine, {{"id", "S1"}}}}, {{tag, {{"id", "T2"}}}}});
    } catch (...) {
      thrown = std::current_exception();
    }
  });
  ASSERT_TRUE(testsupport::waitFor([&] { return lockWaiters(tdb) == 1; }));
  stop.request_stop();
  running.join();
  holder.rollback();

  // An exception from the call would have taken the news of T1's commit with it, so the
  // interruption must come back inside the outcome of S1.
  ASSERT_FALSE(thrown) << "the outcomes were lost";
  ASSERT_EQ(outcomes.size(), 3u);
  EXPECT_EQ(outcomes[0].state, State::Committed);
  EXPECT_EQ(outcomes[1].state, State::Failed);
  EXPECT_THROW(std::rethrow_exception(outcomes[1].error), db::Interrupted);
  EXPECT_EQ(outcomes[2].state, State::NotRun);
  EXPECT_EQ(tdb.scalar("select string_agg(ttagmtconnect_id, ',') from ttagmtconnect where "
                       "ttagmtconnect_id like 'T%'"),
            "T1");
  EXPECT_EQ(tdb.scalar("select count(*) from tsensor"), "0");
  EXPECT_EQ(lockWaiters(tdb), 0);
  EXPECT_FALSE(worker.isOpen());
}

TEST(StopRequests, AStopAskedBeforeTheStartRefusesTheConnection) {
  KOVA_REQUIRE_PG();
  TestDatabase tdb;
  std::stop_source stop;
  // The request is made before watch is called, so no later signal will come: the connection has
  // to notice that the token is already stopped.
  stop.request_stop();
  db::Connection conn(dbtest::paramsFor(tdb));
  conn.watch(stop.get_token());
  EXPECT_THROW(conn.open(), db::Interrupted);
  EXPECT_FALSE(conn.isOpen());
}

namespace {

// A server that takes the link and never answers: the proxy holds every
// byte, so the attempt waits for the server's first reply.
db::ConnectionParams throughProxy(const TestDatabase& tdb, const testsupport::TcpProxy& proxy) {
  // Only the host and port change; the database and the login stay those of the test database.
  db::ConnectionParams params = dbtest::paramsFor(tdb);
  params.host = "127.0.0.1";
  params.port = proxy.port();
  return params;
}

}  // namespace

// The database host gone quiet answers neither a ping nor a statement nor
// a statement's cancellation (the proxy holds the cancellation's own link
// too): the stop still ends the wait, as on a lost link.
TEST(StopRequests, AStopEndsAWaitOnALinkThatCarriesNothing) {
  KOVA_REQUIRE_PG();
  struct Case {
    const char* what;
    // Gives the result as text, so that ping, which returns false, and a statement, which throws,
    // can share one table of cases.
    std::function<std::string(db::Connection&)> run;  // what became of it
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {"ping", [](db::Connection& c) { return c.ping() ? "answered" : "not answered"; },
       "not answered"},
      {"statement",
       [](db::Connection& c) -> std::string {
         try {
           c.exec("select 1");
           return "answered";
         } catch (const db::Interrupted&) {
           return "interrupted";
         }
       },
       "interrupted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestDatabase tdb;
    testsupport::TcpProxy proxy(testsupport::pgServer().host, testsupport::pgServer().port);
    std::stop_source stop;
    db::Connection conn(throughProxy(tdb, proxy));
    conn.watch(stop.get_token());
    conn.open();
    // Stalled only after open, so that connecting goes through and just the traffic of the case is
    // held back.
    proxy.stall();
    // The stop may come before the call has begun to wait or while it is waiting; both must end in
    // the same outcome, so no synchronisation is needed here.
    auto waiting = std::async(std::launch::async, [&] { return c.run(conn); });
    stop.request_stop();
    // The guard only keeps a fault from hanging the run.
    const bool ended = waiting.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    // Done before get: if the stop failed to end the wait, the released bytes let the call finish,
    // and the test reports the failure instead of hanging.
    proxy.resume();
    EXPECT_TRUE(ended) << "the wait went on after the stop";
    EXPECT_EQ(waiting.get(), c.outcome);
    EXPECT_FALSE(conn.isOpen());
  }
}

// A watched connection still tries the next address when the first one never
// answers, as an unwatched one does (a name whose IPv6 address is dropped by
// a firewall, say).
TEST(StopRequests, AWatchedConnectionGoesOnToTheNextAddressOfTheHost) {
  KOVA_REQUIRE_PG();
  TestDatabase tdb;
  // The test server listens on 127.0.0.1 only; the first address of the
  // list takes the same port and never answers.
  testsupport::SilentListener silent("127.0.0.2", testsupport::pgServer().port);
  db::ConnectionParams params = dbtest::paramsFor(tdb);
  params.host = "127.0.0.2," + testsupport::pgServer().host;
  // libpq applies the timeout to each address in turn, so the silent one costs about two seconds
  // before the real server is tried.
  params.connectTimeoutSeconds = 2;
  std::stop_source stop;
  db::Connection conn(params);
  conn.watch(stop.get_token());
  ASSERT_NO_THROW(conn.open());
  EXPECT_TRUE(conn.ping());
}

// Being watched must change neither results nor errors while no stop is asked for: a division by
// zero stays a plain error with the server's code 22012, and the connection remains usable.
TEST(StopRequests, AStatementOfAWatchedConnectionRunsAsUsualWithoutAStop) {
  KOVA_REQUIRE_PG();
  TestDatabase tdb;
  std::stop_source stop;
  db::Connection conn(dbtest::paramsFor(tdb));
  conn.watch(stop.get_token());
  conn.open();
  EXPECT_EQ(conn.exec("select 2 + 3").getInt(0, 0), 5);
  auto failing = conn.prepare("select 1 / :n");
  try {
    failing.exec({{"n", int32_t{0}}});
    // Unlike FAIL, this does not leave the test, so the ping at the end is still checked.
    ADD_FAILURE() << "a division by zero passed";
  } catch (const db::DbError& e) {
    EXPECT_FALSE(e.connectionLost());
    EXPECT_EQ(e.sqlState(), "22012");
  }
  EXPECT_TRUE(conn.ping());
}
