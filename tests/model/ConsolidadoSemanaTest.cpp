// The weekly figures: a machine's ISO week as the sums of its stored days.

#include "model/ConsolidadoSemana.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "support/ConsolidadoFixtures.h"
#include "support/ScopedTimeZone.h"
#include "support/TestServers.h"

using namespace model;

namespace {

using fixtures::Figura;
using fixtures::sqlDia;

// tempo takes the row's tempoAcumulado and is 64 bits wide, as weekly sums can pass the 32-bit
// range.
struct Linha {
  std::string tag, tagID, valor;
  int64_t tempo;
  bool operator==(const Linha&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Linha& l) {
  return os << "(" << l.tag << "/" << l.tagID << " " << l.valor << " " << l.tempo << ")";
}

std::vector<Linha> linhas(const TConsolidadoSemana& s) {
  std::vector<Linha> r;
  for (const auto& l : s.rows()) r.push_back({l.tag, l.tagID, l.valor, l.tempoAcumulado});
  return r;
}

util::DateTime dia(int y, int m, int d) { return util::makeDateTime(y, m, d); }

// semana may be any day of the week asked for; the first case passes a Wednesday.
struct CasoSemana {
  std::string nome;
  std::string fixture;
  util::DateTime semana;
  std::vector<Linha> esperado;
};

TEST(TConsolidadoSemana, sums_the_stored_days_from_monday_to_sunday) {
  KOVA_REQUIRE_PG();
  testsupport::ScopedTimeZone tz("America/Sao_Paulo");
  // Every day stored with this figure adds 100, so the expected sum tells how many days were
  // counted.
  const Figura run{"exec", "99", "RUN", 100};
  // In the first case 11, 13 and 17 March fall in the week and give 300. The 10th is the Sunday
  // before, the 18th the Monday after, and S2 is another machine. Across the year end, 30 December
  // to 5 January gives 400 and 6 January starts the next week. As text "10" sorts before "9", so
  // the row of "b" comes first.
  const std::vector<CasoSemana> casos = {
      {"a Wednesday takes Monday to Sunday of its week",
       sqlDia("S1", dia(2024, 3, 10), {run}) + sqlDia("S1", dia(2024, 3, 11), {run}) +
           sqlDia("S1", dia(2024, 3, 13), {run}) + sqlDia("S1", dia(2024, 3, 17), {run}) +
           sqlDia("S1", dia(2024, 3, 18), {run}) + sqlDia("S2", dia(2024, 3, 12), {run}),
       dia(2024, 3, 13),
       {{"exec", "99", "RUN", 300}}},
      {"a week across the year end takes its days in both years",
       sqlDia("S1", dia(2024, 12, 30), {run}) + sqlDia("S1", dia(2024, 12, 31), {run}) +
           sqlDia("S1", dia(2025, 1, 1), {run}) + sqlDia("S1", dia(2025, 1, 5), {run}) +
           sqlDia("S1", dia(2025, 1, 6), {run}),
       dia(2024, 12, 30),
       {{"exec", "99", "RUN", 400}}},
      {"rows are ordered by identifier as text",
       sqlDia("S1", dia(2024, 3, 11), {{"a", "9", "X", 1}, {"b", "10", "X", 2}}),
       dia(2024, 3, 11),
       {{"b", "10", "X", 2}, {"a", "9", "X", 1}}},
      {"a week without days is empty", sqlDia("S1", dia(2024, 3, 4), {run}), dia(2024, 3, 11), {}},
  };
  for (const auto& caso : casos) {
    SCOPED_TRACE(caso.nome);
    // One database per case, because the cases reuse serial S1 and some share dates, whose figures
    // would otherwise add up.
    testsupport::TestDatabase tdb;
    tdb.exec(caso.fixture);
    db::Connection conn = fixtures::conectar(tdb);
    // The rows are compared unsorted, so the order in which the table delivers them is part of the
    // test.
    EXPECT_EQ(linhas(TConsolidadoSemana("S1", caso.semana, conn)), caso.esperado);
  }
}

// Each day's 2000000000 still fits a signed 32-bit integer; the sum of 4000000000 does not, nor
// would it as a difference of one bit, since the limit is 2147483647.
TEST(TConsolidadoSemana, a_sum_beyond_32_bits_is_kept_whole_instead_of_being_cut) {
  KOVA_REQUIRE_PG();
  testsupport::TestDatabase tdb;
  tdb.exec(sqlDia("S1", dia(2024, 3, 11), {{"pulsos", "97", "pulsos", 2000000000}}) +
           sqlDia("S1", dia(2024, 3, 12), {{"pulsos", "97", "pulsos", 2000000000}}));
  db::Connection conn = fixtures::conectar(tdb);
  const TConsolidadoSemana semana("S1", dia(2024, 3, 11), conn);
  // Must hold before front() is used, which is undefined on an empty table.
  ASSERT_EQ(semana.size(), 1u);
  // The first operand is made 64-bit so that the expected sum is not itself computed in int and
  // overflowed.
  EXPECT_EQ(semana.rows().front().tempoAcumulado, int64_t{2000000000} + 2000000000);
}

}  // namespace
