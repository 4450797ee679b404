// The month consolidator: calendar months, the current month left alone, and
// its log texts.

#include "consolidation/uConsolidador.Mes.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "consolidation/ConsolidacaoTestSupport.h"
#include "platform/Event.h"
#include "support/ScopedTimeZone.h"

using namespace consolidation;

namespace {

using consolidacao::figuras;
using consolidacao::Gravada;
using consolidacao::periodos;
using fixtures::sqlDia;

// The year is fixed at 2024, a leap year, so 29 February is a valid last day of the month here.
util::DateTime dia(int m, int d, int hh = 0) { return util::makeDateTime(2024, m, d, hh); }

using ConsolidadorMesTest = consolidacao::ConsolidadorNivelTest<TConsolidadorMes>;

TEST_F(ConsolidadorMesTest, writes_the_months_of_the_range_that_ended_before_this_month) {
  const fixtures::Figura run{"exec", "99", "RUN", 100};
  // The days sit on the month edges, where a wrong boundary would move a figure into the
  // neighbouring month.
  tdb->exec(sqlDia("S1", dia(1, 31), {run}) + sqlDia("S1", dia(2, 1), {run}) +
            sqlDia("S1", dia(2, 29), {run}) + sqlDia("S1", dia(3, 1), {run}));
  // The clock stands at 15 March, so March is still open and is left out although the range
  // reaches it.
  consolidar(dia(1, 31, 10), dia(3, 1, 5), dia(3, 15, 12));

  EXPECT_EQ(periodos(*conn, "consolidadomes", "S1"),
            (std::vector<std::string>{"2024-01-01 00:00", "2024-02-01 00:00"}));
  // 200 is 100 from 1 February plus 100 from 29 February; 31 January and 1 March must not add to
  // it.
  EXPECT_EQ(figuras(*conn, "mes", "S1", dia(2, 1)),
            (std::vector<Gravada>{{"", "exec", "99", "RUN", 200}}));
  EXPECT_EQ(
      consolidacao::escalar(*conn, "select mes || '/' || ano from consolidadomes where data = :d",
                            {{"d", dia(2, 1)}}),
      "2/2024");
}

TEST_F(ConsolidadorMesTest, logs_its_start_and_why_a_month_was_not_written) {
  consolidacao::LogComAvisos log;
  // The constraint makes the database refuse the one value February holds, so that month is read
  // but cannot be stored.
  tdb->exec(sqlDia("S1", dia(2, 12), {{"exec", "99", "REJEITADO", 1}}) +
            "alter table consolidadomesvalor add constraint rejeita check (valor <> "
            "'REJEITADO');");
  // January has no days, which gives the notice. February's only day, the 12th, lies after the
  // range's end on the 11th but still counts, because months are taken whole.
  consolidar(dia(1, 4), dia(2, 11), dia(3, 20));
  EXPECT_TRUE(log->contains("[NOTICE] [ConsolidadorMes] Consolidador o mês 01/2024 do serial S1"))
      << log->dump();
  EXPECT_TRUE(log->contains("[NOTICE] [ConsolidadorMes] Nenhum dia consolidado em mês"));
  EXPECT_TRUE(
      log->contains("[ERROR] [ConsolidadorMes] Erro ao persistir consolidado mês do serial S1 no "
                    "banco de dados"));
  EXPECT_TRUE(periodos(*conn, "consolidadomes", "S1").empty());

  // With the source table renamed, the read fails instead of the write, which gives a different
  // error text.
  tdb->exec("alter table consolidadodiavalor rename to outro;");
  consolidar(dia(2, 11), dia(2, 11), dia(3, 20));
  EXPECT_TRUE(log->contains(
      "[ERROR] [ConsolidadorMes] Erro ao consolidar dias do mês 02/24 do serial S1 em meses: "))
      << log->dump();
}

}  // namespace
