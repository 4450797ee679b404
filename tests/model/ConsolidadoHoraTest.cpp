// Folding a tag's summary table into its hour table: each row's time goes to
// the value the tag had before the row's change.

#include "model/ConsolidadoHora.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "model/ConsolidaHora.Consolidador.h"
#include "support/CaseName.h"
#include "util/DateTime.h"

using namespace model;

namespace {

// (valorAnterior, tempo) rows of a summary table, one minute apart.
TResumo summaryTable(const std::vector<std::pair<std::string, int>>& rows) {
  // The "?" stands in the place of the current value. If the fold used that instead of the
  // previous value, "?" would turn up in the results. The one-minute spacing is unrelated to the
  // seconds in tempo, so times taken from the moments would show as well.
  std::vector<TResumoLinha> linhas;
  int minute = 0;
  for (const auto& [anterior, tempo] : rows)
    linhas.push_back(TResumoLinha{"R", util::makeDateTime(2024, 3, 11, 10, minute++), "estado", "1",
                                  "?", anterior, tempo, 1});
  return TResumo("S1", std::move(linhas));
}

struct FoldCase {
  std::string name;
  std::vector<std::pair<std::string, int>> rows;
  std::vector<std::pair<std::string, int>> expected;
};

// GoogleTest calls this to print the parameter; without it a failure would show the struct as raw
// bytes.
void PrintTo(const FoldCase& c, std::ostream* os) { *os << c.name; }

class Fold : public ::testing::TestWithParam<FoldCase> {};

TEST_P(Fold, sums_each_value_in_order_of_first_occurrence) {
  const auto& c = GetParam();
  // acumular is called on the class itself, so the fold is tested without a connection or a
  // database.
  const TConsolidadoHora hora = ConsolidaHora::TConsolidador::acumular(summaryTable(c.rows));

  std::vector<std::pair<std::string, int>> got;
  int64_t total = 0;
  for (const auto& row : hora.rows()) {
    EXPECT_EQ(row.tag, "estado");
    EXPECT_EQ(row.tagid, "1");
    got.emplace_back(row.valor, row.acumulado);
    total += row.acumulado;
  }
  // Compared as a list, so the order of first occurrence counts as well as the sums.
  EXPECT_EQ(got, c.expected);
  // The table's own total must agree with a sum made independently over its rows.
  EXPECT_EQ(hora.totalAcumulado(), total);
}

// In repeated_values_add_up, A gets 600 + 1200 = 1800 and B the same, each in the place of its
// first row. The last case keeps a row of 0 seconds: a value that was seen is listed even if it
// took no time.
INSTANTIATE_TEST_SUITE_P(
    SummaryTables, Fold,
    ::testing::Values(FoldCase{"three_values",
                               {{"A", 900}, {"B", 1500}, {"C", 1200}},
                               {{"A", 900}, {"B", 1500}, {"C", 1200}}},
                      FoldCase{"repeated_values_add_up",
                               {{"A", 600}, {"B", 600}, {"A", 1200}, {"B", 1200}},
                               {{"A", 1800}, {"B", 1800}}},
                      FoldCase{"unchanged_tag", {{"RUN", 3600}}, {{"RUN", 3600}}},
                      FoldCase{"values_differing_in_case_are_distinct",
                               {{"Run", 1000}, {"RUN", 2600}},
                               {{"Run", 1000}, {"RUN", 2600}}},
                      FoldCase{"a_change_without_time_still_makes_its_row",
                               {{"A", 0}, {"B", 3600}},
                               {{"A", 0}, {"B", 3600}}}),
    testsupport::caseName);

// "RUN" and "RUNNING" share a beginning, so a search by prefix would return the first row instead
// of the second.
TEST(TConsolidadoHora, locates_values_exactly_and_increments_the_row_found) {
  TConsolidadoHora hora;
  EXPECT_EQ(hora.totalAcumulado(), 0);
  hora.AddRecord("estado", "1", "RUN", 10);
  hora.AddRecord("estado", "1", "RUNNING", 20);

  // Case and trailing spaces are significant, in line with the fold, which keeps "Run" and "RUN"
  // apart.
  EXPECT_FALSE(hora.localizarValor("run").has_value());
  EXPECT_FALSE(hora.localizarValor("RUN ").has_value());
  const auto pos = hora.localizarValor("RUNNING");
  // ASSERT stops the test here, since dereferencing an empty optional below would be undefined.
  ASSERT_TRUE(pos.has_value());
  // The position found is that of the second row: 20 + 5 = 25, while "RUN" keeps its 10 and the
  // total follows to 35.
  hora.IncTempo(*pos, 5);
  EXPECT_EQ(hora.rows()[1].acumulado, 25);
  EXPECT_EQ(hora.rows()[0].acumulado, 10);
  EXPECT_EQ(hora.totalAcumulado(), 35);
}

}  // namespace
