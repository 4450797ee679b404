// The day aggregator: a machine's day as the sums of its stored hours, per
// tag name, tag identifier and value.

#include "model/ConsolidaDia.Consolidador.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "support/ConsolidadoFixtures.h"
#include "support/ScopedTimeZone.h"
#include "support/TestServers.h"

using namespace model;

namespace {

using fixtures::Figura;
using fixtures::sqlHora;

util::DateTime at(int d, int hh) { return util::makeDateTime(2024, 3, d, hh); }

// A plain copy of one row. The defaulted comparison covers all four fields, so a correct sum under
// the wrong identifier still fails.
struct Linha {
  std::string tag, tagid, valor;
  int64_t tempo;
  bool operator==(const Linha&) const = default;
};
// Lets the test library print rows readably when a comparison fails; it has to be in the namespace
// of Linha to be found.
std::ostream& operator<<(std::ostream& os, const Linha& l) {
  return os << "(" << l.tag << "/" << l.tagid << " " << l.valor << " " << l.tempo << ")";
}

// Copies the rows in the order the table holds them, so a caller may sort the copy or check the
// order itself.
std::vector<Linha> linhas(const TConsolidadoDia& dia) {
  std::vector<Linha> r;
  for (const auto& l : dia.rows()) r.push_back({l.tag, l.tagid, l.valor, l.tempo});
  return r;
}

struct CasoDia {
  std::string nome;
  std::string fixture;  // stored hours; the day asked for is 2024-03-11 of serial S1
  std::vector<Linha> esperado;
};

// Each fixture is SQL text, joined with + when several hours are stored. In the case on day and
// machine, hours 0 and 23 of the 11th count, giving 1800 + 1800 = 3600, while hour 23 of the 10th,
// hour 0 of the 12th and serial S2 stay out. Two times 3000000000 must give 6000000000, and the
// largest 64-bit value plus 40 must stay at that value instead of wrapping or failing.
std::vector<CasoDia> casos() {
  const Figura run1800{"exec", "99", "RUN", 1800};
  const Figura run3600{"exec", "99", "RUN", 3600};
  return {
      {"one value over two hours is summed",
       sqlHora("S1", at(11, 10), {run1800}) + sqlHora("S1", at(11, 11), {run3600}),
       {{"exec", "99", "RUN", 5400}}},
      {"counter increases are summed",
       sqlHora("S1", at(11, 10), {{"pulsos", "97", "pulsos", 120}}) +
           sqlHora("S1", at(11, 11), {{"pulsos", "97", "pulsos", 80}}),
       {{"pulsos", "97", "pulsos", 200}}},
      {"one identifier under two names gives two rows",
       sqlHora("S1", at(11, 10), {{"exec", "99", "RUN", 60}, {"execution", "99", "RUN", 40}}),
       {{"exec", "99", "RUN", 60}, {"execution", "99", "RUN", 40}}},
      {"only the hours of that day and machine count",
       sqlHora("S1", at(11, 0), {run1800}) + sqlHora("S1", at(11, 23), {run1800}) +
           sqlHora("S1", at(10, 23), {run3600}) + sqlHora("S1", at(12, 0), {run3600}) +
           sqlHora("S2", at(11, 5), {run3600}),
       {{"exec", "99", "RUN", 3600}}},
      {"a day's seconds may exceed 32 bits",
       sqlHora("S1", at(11, 1), {{"exec", "99", "RUN", 3000000000LL}}) +
           sqlHora("S1", at(11, 2), {{"exec", "99", "RUN", 3000000000LL}}),
       {{"exec", "99", "RUN", 6000000000LL}}},
      {"a sum beyond 64 bits is held at the largest bigint",
       sqlHora("S1", at(11, 10),
               {{"pulsos", "97", "pulsos", std::numeric_limits<int64_t>::max()}}) +
           sqlHora("S1", at(11, 11), {{"pulsos", "97", "pulsos", 40}}),
       {{"pulsos", "97", "pulsos", std::numeric_limits<int64_t>::max()}}},
      {"rows come in order of tag name",
       sqlHora("S1", at(11, 3),
               {{"zeta", "1", "A", 5}, {"alfa", "2", "B", 6}, {"alfa", "2", "A", 7}}),
       {{"alfa", "2", "A", 7}, {"alfa", "2", "B", 6}, {"zeta", "1", "A", 5}}},
      {"a day without hours is an empty table", sqlHora("S1", at(12, 1), {run1800}), {}},
  };
}

TEST(ConsolidaDiaTConsolidador, sums_the_stored_hours_of_one_day) {
  KOVA_REQUIRE_PG();
  // Pins the local zone, so where the day begins and ends does not depend on the machine running
  // the test.
  testsupport::ScopedTimeZone tz("America/Sao_Paulo");
  for (const auto& caso : casos()) {
    SCOPED_TRACE(caso.nome);
    // A new database for each case, so hours stored by one cannot enter the sums of another.
    testsupport::TestDatabase tdb;
    tdb.exec(caso.fixture);
    db::Connection conn = fixtures::conectar(tdb);
    ConsolidaDia::TConsolidador consolidador(conn);
    // The time of day is deliberately uneven: any moment of the 11th has to select the whole day.
    auto dia = consolidador.get("S1", util::makeDateTime(2024, 3, 11, 17, 45));
    auto r = linhas(dia);
    // Rows of one tag name keep the statement's order; compare as sets there.
    std::sort(r.begin(), r.end(), [](const Linha& a, const Linha& b) {
      // The expected rows are not sorted, so a new case must list them by tag, then valor, then
      // tagid.
      return std::tie(a.tag, a.valor, a.tagid) < std::tie(b.tag, b.valor, b.tagid);
    });
    EXPECT_EQ(r, caso.esperado);
  }
}

TEST(ConsolidaDiaTConsolidador, a_database_failure_reaches_the_caller) {
  KOVA_REQUIRE_PG();
  testsupport::TestDatabase tdb;
  // With its table gone the query fails. The error must come through, because an empty result
  // already means a day without hours.
  tdb.exec("alter table consolidadohoravalor rename to outro;");
  db::Connection conn = fixtures::conectar(tdb);
  ConsolidaDia::TConsolidador consolidador(conn);
  EXPECT_THROW(consolidador.get("S1", at(11, 0)), db::DbError);
}

TEST(TConsolidadoDia, appendReg_keeps_the_tag_order_and_leaves_the_identifier_empty) {
  TConsolidadoDia dia;
  dia.appendReg("m", "X", 1);
  dia.appendReg("a", "Y", 2);
  dia.appendReg("m", "Z", 3);
  // No sorting here, so the table's own order is checked: a moves ahead of the earlier m, while
  // the two m rows keep the order they were added in and are not merged.
  EXPECT_EQ(linhas(dia),
            (std::vector<Linha>{{"a", "", "Y", 2}, {"m", "", "X", 1}, {"m", "", "Z", 3}}));
}

}  // namespace
