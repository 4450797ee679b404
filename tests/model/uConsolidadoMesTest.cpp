// The monthly figures: a machine's calendar month as the sums of its stored
// days.

#include "model/uConsolidadoMes.h"

#include <gtest/gtest.h>

#include <algorithm>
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

// A comparable copy of one monthly row. The stream operator below lets GoogleTest print its fields
// when a comparison fails.
struct Linha {
  std::string tag, tagID, valor;
  int64_t tempo;
  bool operator==(const Linha&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Linha& l) {
  return os << "(" << l.tag << "/" << l.tagID << " " << l.valor << " " << l.tempo << ")";
}

std::vector<Linha> linhas(const TConsolidadoMes& m) {
  std::vector<Linha> r;
  for (const auto& l : m.rows()) r.push_back({l.tag, l.tagID, l.valor, l.tempoAcumulado});
  return r;
}

// Midnight of a day in 2024, a leap year, so 29 February is a real last day of the month.
util::DateTime dia(int m, int d) { return util::makeDateTime(2024, m, d); }

// RUN is stored for S1 on five days, but 31 January and 1 March lie just outside the month. The
// three days inside give 3 * 100 = 300, IDLE keeps its single 7, and the day of S2 adds nothing.
TEST(TConsolidadoMes, sums_the_stored_days_of_the_calendar_month) {
  KOVA_REQUIRE_PG();
  // Set before the dates and the connection are made, so both are created under the same zone.
  testsupport::ScopedTimeZone tz("America/Sao_Paulo");
  testsupport::TestDatabase tdb;
  const Figura run{"exec", "99", "RUN", 100};
  const Figura idle{"exec", "99", "IDLE", 7};
  tdb.exec(sqlDia("S1", dia(1, 31), {run}) + sqlDia("S1", dia(2, 1), {run, idle}) +
           sqlDia("S1", dia(2, 17), {run}) + sqlDia("S1", dia(2, 29), {run}) +
           sqlDia("S1", dia(3, 1), {run}) + sqlDia("S2", dia(2, 5), {run}));
  db::Connection conn = fixtures::conectar(tdb);

  // An instant in the middle of the month, with a time of day, must still select the whole month.
  auto r = linhas(TConsolidadoMes("S1", util::makeDateTime(2024, 2, 17, 13, 30), conn));
  // The order of the rows is not part of what is tested, so they are sorted by value before
  // comparing.
  std::sort(r.begin(), r.end(), [](const Linha& a, const Linha& b) { return a.valor < b.valor; });
  EXPECT_EQ(r, (std::vector<Linha>{{"exec", "99", "IDLE", 7}, {"exec", "99", "RUN", 300}}));

  // A month without stored days gives an empty result and no error.
  EXPECT_TRUE(TConsolidadoMes("S1", util::makeDateTime(2024, 4, 1), conn).empty());
}

}  // namespace
