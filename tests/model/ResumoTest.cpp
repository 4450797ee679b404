// The summary table on its own: order by time, and how its change rows are
// fitted to a window so a tag's times add up to the window's length.

#include "model/Resumo.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "model/DataSetUtils.h"
#include "support/CaseName.h"
#include "util/DateTime.h"

using namespace model;

namespace {

util::DateTime at(int hh, int nn, int ss = 0) {
  return util::makeDateTime(2024, 3, 11, hh, nn, ss);
}

// The parameters read from old value to new, while the row stores the new value first, so para
// goes in ahead of de. The final 1 lands in alterouestado and marks a stored change, as opposed to
// a row added later.
TResumoLinha change(util::DateTime data, const std::string& de, const std::string& para,
                    int tempo) {
  return TResumoLinha{"R", data, "estado", "1", para, de, tempo, 1};
}

// The new value of a row is not compared directly. It shows up as the previous value of the row
// after it, and the last row's new value stays unchecked.
struct ExpectedRow {
  util::DateTime data;
  std::string valorAnterior;
  int tempo;
};

struct CalcLimitsCase {
  std::string name;
  // The rows before fitting, each with the time stored for it. Several of these times disagree
  // with the window on purpose of the case, such as 90 seconds where 1200 are expected.
  std::vector<TResumoLinha> changes;
  std::vector<ExpectedRow> expected;
};

void PrintTo(const CalcLimitsCase& c, std::ostream* os) { *os << c.name; }

class CalcLimits : public ::testing::TestWithParam<CalcLimitsCase> {};

// calcLimits works on the summary's own rows: it can drop some, rewrite their times and append a
// closing row. The rows are therefore read only after the call.
TEST_P(CalcLimits, fits_the_changes_to_the_window) {
  const auto& c = GetParam();
  TResumo resumo("S1", c.changes);
  resumo.calcLimits(at(10, 0), at(11, 0));

  // A wrong number of rows must stop the test here, because the loop indexes rows() by the
  // expected count and would otherwise read past the end.
  ASSERT_EQ(resumo.size(), c.expected.size());
  for (std::size_t i = 0; i < c.expected.size(); ++i) {
    // Adds the row's index to failure messages, since the checks themselves do not say which row
    // they look at.
    SCOPED_TRACE(i);
    EXPECT_EQ(resumo.rows()[i].data, c.expected[i].data);
    EXPECT_EQ(resumo.rows()[i].valoranterior, c.expected[i].valorAnterior);
    EXPECT_EQ(resumo.rows()[i].tempoantacumuladoseg, c.expected[i].tempo);
  }
}

// The first row kept is measured from 10:00: 7200 seconds at 10:10 would reach back to 08:10 and
// are cut to 600. A leading change with 0 seconds goes when another follows, so the one at 10:20
// then covers the whole 1200 from the window start. A lone change with 0 seconds stays, because
// dropping it would leave nothing to divide the hour into 1800 and 1800.
INSTANTIATE_TEST_SUITE_P(
    Window10To11, CalcLimits,
    ::testing::Values(
        CalcLimitsCase{"two_changes_and_a_closing_row",
                       {change(at(10, 15), "A", "B", 2700), change(at(10, 40), "B", "C", 1500)},
                       {{at(10, 15), "A", 900}, {at(10, 40), "B", 1500}, {at(11, 0), "C", 1200}}},
        CalcLimitsCase{"change_at_the_window_start_gets_no_time",
                       {change(at(10, 0), "A", "B", 500), change(at(10, 30), "B", "C", 1800)},
                       {{at(10, 0), "A", 0}, {at(10, 30), "B", 1800}, {at(11, 0), "C", 1800}}},
        CalcLimitsCase{"change_at_the_window_end_needs_no_closing_row",
                       {change(at(10, 20), "A", "B", 90), change(at(11, 0), "B", "C", 2400)},
                       {{at(10, 20), "A", 1200}, {at(11, 0), "B", 2400}}},
        CalcLimitsCase{"leading_changes_without_time_are_dropped",
                       {change(at(10, 5), "X", "A", 0), change(at(10, 20), "A", "B", 300)},
                       {{at(10, 20), "A", 1200}, {at(11, 0), "B", 2400}}},
        CalcLimitsCase{"a_single_change_without_time_is_kept",
                       {change(at(10, 30), "A", "B", 0)},
                       {{at(10, 30), "A", 1800}, {at(11, 0), "B", 1800}}},
        CalcLimitsCase{"first_change_reaching_before_the_window_is_clipped",
                       {change(at(10, 10), "A", "B", 7200)},
                       {{at(10, 10), "A", 600}, {at(11, 0), "B", 3000}}}),
    testsupport::caseName);

// The constructor gets 10:40 before 10:15 and has to sort them. The rows added later must also
// land in their place by time, one between the two and one after them.
TEST(TResumo, keeps_rows_in_time_order_and_marks_added_rows) {
  TResumo resumo("S1", {change(at(10, 40), "B", "C", 10), change(at(10, 15), "A", "B", 20)});
  resumo.AddRecord("estado", "1", "Z", "C", at(10, 20), 5, "ROW1");
  resumo.InsertRecord("estado", "1", "Z", "C", at(10, 50), 7);

  ASSERT_EQ(resumo.size(), 4u);
  EXPECT_EQ(resumo.rows()[0].data, at(10, 15));
  EXPECT_EQ(resumo.rows()[1].data, at(10, 20));
  EXPECT_EQ(resumo.rows()[1].id, "ROW1");
  EXPECT_EQ(resumo.rows()[1].alterouestado, TResumo::linhaAdicionada);
  EXPECT_EQ(resumo.rows()[2].data, at(10, 40));
  EXPECT_EQ(resumo.rows()[2].alterouestado, 1);
  EXPECT_EQ(resumo.rows()[3].data, at(10, 50));
  EXPECT_FALSE(resumo.rows()[3].id.empty());  // the clock stands in for a missing rowID
  // The total covers the given rows and the added ones alike: 20 + 5 + 10 + 7 in time order.
  EXPECT_EQ(resumo.TempoAcumuladoTotal(), 42);
  EXPECT_EQ(resumo.sensorID(), "S1");
}

// The times 1, 2 and 3 serve as labels for the order in which the rows were given. An unstable
// sort could put B to C ahead of A to B and break the chain of values.
TEST(TResumo, rows_at_the_same_instant_keep_their_given_order) {
  TResumo resumo("S1", {change(at(10, 15), "A", "B", 1), change(at(10, 15), "B", "C", 2)});
  resumo.AddRecord("estado", "1", "D", "C", at(10, 15), 3);
  ASSERT_EQ(resumo.size(), 3u);
  EXPECT_EQ(resumo.rows()[0].tempoantacumuladoseg, 1);
  EXPECT_EQ(resumo.rows()[1].tempoantacumuladoseg, 2);
  EXPECT_EQ(resumo.rows()[2].tempoantacumuladoseg, 3);
}

// The gap is 59.999 seconds, and the result is 59 and not 60. Swapping the arguments gives the
// same positive number, so callers need not put the instants in order first.
TEST(SegundosEntre, drops_the_remaining_milliseconds_either_way) {
  const auto a = util::makeDateTime(2024, 3, 11, 10, 0, 0, 0);
  const auto b = util::makeDateTime(2024, 3, 11, 10, 0, 59, 999);
  EXPECT_EQ(segundosEntre(a, b), 59);
  EXPECT_EQ(segundosEntre(b, a), 59);
}

// The input is in neither numeric nor text order, so a sorted result would fail. Tag "1" comes
// last, after "10": a search for part of a text would take it as already seen and lose it.
TEST(TDataSetUtils, distinct_values_come_in_order_of_first_occurrence) {
  std::vector<TResumoLinha> rows;
  for (const char* tag : {"10", "9", "10", "97", "9", "1"})
    rows.push_back(TResumoLinha{"R", at(10, 0), "t", tag, "v", "v", 0, 1});
  // The pointer to member picks the column to read, so the same function serves tag ids here and
  // values below.
  EXPECT_EQ(TDataSetUtils::distinctValues(rows, &TResumoLinha::tagmtconnectid),
            (std::vector<std::string>{"10", "9", "97", "1"}));
  EXPECT_TRUE(
      TDataSetUtils::distinctValues(std::vector<TResumoLinha>{}, &TResumoLinha::valor).empty());
}

}  // namespace
