// The summary generator against stored summaries: which tags get a table,
// and how each table's times cover the window 2024-03-11 10:00 to 11:00.

#include "model/Resumo.Gerador.h"

#include <gtest/gtest.h>

#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/CaseName.h"
#include "support/ResumoFixtures.h"
#include "support/TestServers.h"
#include "util/DateTime.h"

using namespace model;

namespace {

using fixtures::igual;
using fixtures::mudou;
using fixtures::sqlResumo;

// The fixtures store summaries under this serial, and tablesOf checks it on every summary that
// comes back, so a summary of another machine such as "S999" cannot slip in unnoticed.
const std::string kSerial = "S100";

util::DateTime at(int hh, int nn, int ss = 0) {
  return util::makeDateTime(2024, 3, 11, hh, nn, ss);
}
// Takes "hh:mm" with both parts in two digits and builds the timestamp text the SQL fixtures
// expect, on the same date that at() uses. If the two dates drifted apart, the stored summaries
// would fall outside the windows asked for.
std::string day(const std::string& hhmm) { return "2024-03-11 " + hhmm + ":00"; }

// One change row reduced to what the tests compare. The defaulted equality checks all four fields,
// so a right time with a wrong previous value still fails.
struct Row {
  std::string hora;  // hh:nn:ss of data
  std::string valor;
  std::string valorAnterior;
  // Seconds for which valorAnterior held before the change at hora. In a window from 10:00, a
  // change from A to B at 10:15 carries 900, the time spent in A and not in B.
  int tempo;
  bool operator==(const Row&) const = default;
};
struct Table {
  std::string tagId;
  std::vector<Row> rows;
  bool operator==(const Table&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Row& r) {
  return os << "(" << r.hora << " " << r.valorAnterior << "->" << r.valor << " " << r.tempo << ")";
}
std::ostream& operator<<(std::ostream& os, const Table& t) {
  os << "tag " << t.tagId << ":";
  for (const auto& r : t.rows) os << " " << r;
  return os;
}

// Turns the generator's result into plain values that compare and print well. The serial is
// checked with EXPECT_EQ because the ASSERT macros return without a value and so do not compile in
// a function that returns one.
std::vector<Table> tablesOf(const TListaResumo& lista) {
  std::vector<Table> tables;
  for (const auto& resumo : lista) {
    EXPECT_EQ(resumo.sensorID(), kSerial);
    // The tag id is read from the first row, so every summary in the list must have at least one
    // row. A tag without data has to be absent from the list, not present with an empty table.
    Table t{resumo.rows().front().tagmtconnectid, {}};
    for (const auto& r : resumo.rows())
      t.rows.push_back(Row{util::formatDateTime("hh:nn:ss", r.data), r.valor, r.valoranterior,
                           r.tempoantacumuladoseg});
    tables.push_back(std::move(t));
  }
  return tables;
}

// Tags 1 to 3 are set apart from tag 50, whose extra false argument leaves it unflagged. The form
// of Get for all tags skips tag 50, while the form for one tag still returns it when asked by id.
std::string tagsFlagged() {
  return fixtures::sqlTag("1", "estado") + fixtures::sqlTag("2", "modo") +
         fixtures::sqlTag("3", "programa") + fixtures::sqlTag("50", "livre", false);
}

// 21 summaries from 08:00 to 08:20: tag 3 only in the oldest; tags 1 and 2 in
// the other twenty, tag 2 ending with "Y".
std::string twentyOneSummaries() {
  std::string sql = sqlResumo(kSerial, day("08:00"), {igual("3", "OLD")});
  // The minute is padded by hand, so 9 gives "08:09" and 10 gives "08:10". Only the last summary
  // says "Y", which shows that the newest value in the history wins. Going back twenty summaries
  // from 08:20 ends at 08:01, so tag 3 at 08:00 stays out of reach.
  for (int m = 1; m <= 20; ++m) {
    const std::string hhmm = "08:" + std::string(m < 10 ? "0" : "") + std::to_string(m);
    sql += sqlResumo(kSerial, day(hhmm), {igual("1", "H"), igual("2", m == 20 ? "Y" : "X")});
  }
  return sql;
}

struct GenerationCase {
  // Serves both as the test's name through caseName and as its printed form.
  std::string name;
  std::string fixture;
  // Compared as a vector, so the order of the tables counts too. The cases list them by ascending
  // tag id, even where the fixture stores tag 2 before tag 1.
  std::vector<Table> expected;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name in place of the raw
// bytes of the struct.
void PrintTo(const GenerationCase& c, std::ostream* os) { *os << c.name; }

class AllTags : public ::testing::TestWithParam<GenerationCase> {};

// Each case gets its own database, so rows of one case cannot reach another. The tables are
// compared exactly first, and then each table's times are added up.
TEST_P(AllTags, gives_one_table_per_known_tag_covering_the_window) {
  KOVA_REQUIRE_PG();
  testsupport::TestDatabase tdb;
  tdb.exec(tagsFlagged() + GetParam().fixture);
  auto conn = fixtures::conectar(tdb);
  TGeradorResumo gerador(conn);

  const auto tables = tablesOf(gerador.Get(kSerial, at(10, 0), at(11, 0)));

  EXPECT_EQ(tables, GetParam().expected);
  for (const auto& t : tables) {
    // This holds the rule that a tag's times fill the window without gap or overlap, whatever the
    // expected rows say. In the first case 900 + 1500 + 1200 gives the 3600 seconds of the hour. A
    // case with no tables passes here without a check.
    int total = 0;
    for (const auto& r : t.rows) total += r.tempo;
    EXPECT_EQ(total, 3600) << t;
  }
}

// The first change is timed from the window start, whatever time was stored with it: 2700 at 10:15
// becomes 900, and 100 at 10:30 becomes 1800. After the last change a closing row at 11:00 repeats
// the value on both sides and takes the rest, so a change at 10:40 leaves 1200. A change exactly
// at 11:00 takes that place itself, and one exactly at 10:00 gets 0. A tag without changes has the
// closing row alone, with the full 3600.
INSTANTIATE_TEST_SUITE_P(
    Window10To11, AllTags,
    ::testing::Values(
        GenerationCase{"two_changes_get_their_times_and_a_closing_row",
                       sqlResumo(kSerial, day("09:50"), {igual("1", "A")}) +
                           sqlResumo(kSerial, day("10:15"), {mudou("1", "A", "B", 2700)}) +
                           sqlResumo(kSerial, day("10:40"), {mudou("1", "B", "C", 1500)}),
                       {{"1",
                         {{"10:15:00", "B", "A", 900},
                          {"10:40:00", "C", "B", 1500},
                          {"11:00:00", "C", "C", 1200}}}}},
        GenerationCase{"changes_at_both_window_ends",
                       sqlResumo(kSerial, day("10:00"), {mudou("1", "X", "A", 500)}) +
                           sqlResumo(kSerial, day("11:00"), {mudou("1", "A", "B", 3600)}),
                       {{"1", {{"10:00:00", "A", "X", 0}, {"11:00:00", "B", "A", 3600}}}}},
        GenerationCase{"no_summary_in_the_window_takes_the_last_one_before",
                       sqlResumo(kSerial, day("09:30"), {igual("1", "OLDER"), igual("3", "P1")}) +
                           sqlResumo(kSerial, day("09:58"),
                                     {mudou("1", "IDLE", "RUN", 60), igual("2", "OFF")}),
                       {{"1", {{"11:00:00", "RUN", "RUN", 3600}}},
                        {"2", {{"11:00:00", "OFF", "OFF", 3600}}},
                        {"3", {{"11:00:00", "P1", "P1", 3600}}}}},
        GenerationCase{"no_summary_in_or_before_the_window", "", {}},
        GenerationCase{
            "history_reaches_back_twenty_summaries",
            twentyOneSummaries() + sqlResumo(kSerial, day("10:10"), {mudou("1", "H", "A", 4000)}),
            {{"1", {{"10:10:00", "A", "H", 600}, {"11:00:00", "A", "A", 3000}}},
             {"2", {{"11:00:00", "Y", "Y", 3600}}}}},
        GenerationCase{
            "unchanged_tag_beside_a_changed_one_keeps_its_first_value",
            sqlResumo(kSerial, day("10:05"), {igual("2", "ON"), igual("1", "A")}) +
                sqlResumo(kSerial, day("10:20"), {mudou("1", "A", "B", 1500), igual("2", "ON2")}),
            {{"1", {{"10:20:00", "B", "A", 1200}, {"11:00:00", "B", "B", 2400}}},
             {"2", {{"11:00:00", "ON", "ON", 3600}}}}},
        GenerationCase{
            "without_changes_only_the_last_summary_counts",
            sqlResumo(kSerial, day("09:00"), {igual("3", "H3"), igual("2", "H2")}) +
                sqlResumo(kSerial, day("10:05"), {igual("1", "A"), igual("3", "Z")}) +
                sqlResumo(kSerial, day("10:30"), {igual("1", "A")}),
            {{"1", {{"11:00:00", "A", "A", 3600}}}, {"2", {{"11:00:00", "H2", "H2", 3600}}}}},
        GenerationCase{"unflagged_tags_are_left_out",
                       sqlResumo(kSerial, day("10:30"),
                                 {mudou("50", "A", "B", 100), mudou("1", "A", "B", 100)}) +
                           sqlResumo(kSerial, day("09:00"), {igual("50", "H")}),
                       {{"1", {{"10:30:00", "B", "A", 1800}, {"11:00:00", "B", "B", 1800}}}}},
        GenerationCase{"other_machines_do_not_count",
                       sqlResumo("S999", day("10:30"), {mudou("1", "A", "B", 100)}) +
                           sqlResumo(kSerial, day("09:00"), {igual("1", "MINE")}),
                       {{"1", {{"11:00:00", "MINE", "MINE", 3600}}}}}),
    testsupport::caseName);

// The one-tag form goes by the id alone, so the flag plays no part. The 09:30 summary holds only
// tag 1, which puts the older value of tag 2 from 09:00 out of reach for a window starting at
// 10:00.
TEST(TGeradorResumo, one_tag_form_returns_that_tag_even_unflagged_and_skips_history) {
  KOVA_REQUIRE_PG();
  testsupport::TestDatabase tdb;
  tdb.exec(tagsFlagged() + sqlResumo(kSerial, day("09:00"), {igual("2", "OLD")}) +
           sqlResumo(kSerial, day("09:30"), {igual("1", "P")}) +
           sqlResumo(kSerial, day("10:30"), {mudou("50", "A", "B", 100), igual("1", "Q")}));
  auto conn = fixtures::conectar(tdb);
  TGeradorResumo gerador(conn);

  EXPECT_EQ(
      tablesOf(gerador.Get(kSerial, "50", at(10, 0), at(11, 0))),
      (std::vector<Table>{{"50", {{"10:30:00", "B", "A", 1800}, {"11:00:00", "B", "B", 1800}}}}));
  // Tag 2 is missing from the last summary before the window and only known
  // from an older one: the one-tag form has no history.
  EXPECT_TRUE(gerador.Get(kSerial, "2", at(10, 0), at(11, 0)).empty());
  // Without summaries in the window, the last one before holds the value.
  EXPECT_EQ(tablesOf(gerador.Get(kSerial, "2", at(9, 30), at(10, 0))),
            (std::vector<Table>{{"2", {{"10:00:00", "OLD", "OLD", 1800}}}}));
}

// The change at 10:15 splits the hour into 900 and 2700 seconds, and each way of asking must give
// that same split. A single instant stands for the hour that begins there, and two instants in the
// wrong order are swapped.
TEST(TGeradorResumo, pivot_form_and_reversed_instants_give_the_same_hour) {
  KOVA_REQUIRE_PG();
  testsupport::TestDatabase tdb;
  tdb.exec(tagsFlagged() + sqlResumo(kSerial, day("10:15"), {mudou("1", "A", "B", 2700)}));
  auto conn = fixtures::conectar(tdb);
  TGeradorResumo gerador(conn);

  const std::vector<Table> expected{
      {"1", {{"10:15:00", "B", "A", 900}, {"11:00:00", "B", "B", 2700}}}};
  EXPECT_EQ(tablesOf(gerador.Get(kSerial, at(10, 0))), expected);
  EXPECT_EQ(tablesOf(gerador.Get(kSerial, at(11, 0), at(10, 0))), expected);
  // The two bounds are state left by the latest Get call. They are read straight after the
  // reversed call, so they show that the generator keeps the instants already in order.
  EXPECT_EQ(gerador.dtInicial(), at(10, 0));
  EXPECT_EQ(gerador.dtFinal(), at(11, 0));
  EXPECT_EQ(tablesOf(gerador.Get(kSerial, "1", at(10, 0))), expected);
}

TEST(TGeradorResumo, equal_instants_are_refused_before_any_statement) {
  // A connection that was never opened: any statement would raise DbError.
  db::Connection closed(db::ConnectionParams{});
  TGeradorResumo gerador(closed);
  // Caught by hand because the message is checked as well as the type. A database error is not an
  // std::invalid_argument, so it would leave the try block and fail the test.
  try {
    gerador.Get(kSerial, at(10, 0), at(10, 0));
    FAIL() << "no error raised";
  } catch (const std::invalid_argument& e) {
    // The comparison is byte by byte, so the accented letters must have the same encoding in this
    // source and in the generator's.
    EXPECT_STREQ(e.what(), "[Gerador resumo] Data inicial não pode ser igual à data final");
  }
  // The one-tag form has to refuse equal instants as well, again on the connection that is not
  // open.
  EXPECT_THROW(gerador.Get(kSerial, "1", at(10, 0), at(10, 0)), std::invalid_argument);
}

// The instants 10:00:00.100 and 10:00:00.900 differ, so they are not refused as equal. Both bounds
// then lose their milliseconds and become 10:00:00, where rounding would have moved the second one
// to 10:00:01. What remains is a window of no length, whose closing row carries 0 seconds.
TEST(TGeradorResumo, instants_differing_in_milliseconds_give_an_empty_window) {
  KOVA_REQUIRE_PG();
  testsupport::TestDatabase tdb;
  tdb.exec(tagsFlagged() + sqlResumo(kSerial, day("09:00"), {igual("1", "A")}));
  auto conn = fixtures::conectar(tdb);
  TGeradorResumo gerador(conn);

  const auto lista = gerador.Get(kSerial, util::makeDateTime(2024, 3, 11, 10, 0, 0, 100),
                                 util::makeDateTime(2024, 3, 11, 10, 0, 0, 900));
  EXPECT_EQ(gerador.dtInicial(), at(10, 0));
  EXPECT_EQ(gerador.dtFinal(), at(10, 0));
  EXPECT_EQ(tablesOf(lista), (std::vector<Table>{{"1", {{"10:00:00", "A", "A", 0}}}}));
}

// With the table gone, Get has to raise DbError. An empty list would look the same as a machine
// that has no summaries.
TEST(TGeradorResumo, database_failures_reach_the_caller) {
  KOVA_REQUIRE_PG();
  testsupport::TestDatabase tdb;
  tdb.exec("drop table resumodetalhes cascade;");
  auto conn = fixtures::conectar(tdb);
  TGeradorResumo gerador(conn);
  EXPECT_THROW(gerador.Get(kSerial, at(10, 0), at(11, 0)), db::DbError);
}

}  // namespace
