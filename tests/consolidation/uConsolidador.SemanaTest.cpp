// The week consolidator: Monday-to-Sunday weeks, their number and year, and
// its log texts.

#include "consolidation/uConsolidador.Semana.h"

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

// The year is a parameter because one of the tests uses weeks that cross a year's end.
util::DateTime dia(int y, int m, int d, int hh = 0) { return util::makeDateTime(y, m, d, hh); }

using ConsolidadorSemanaTest = consolidacao::ConsolidadorNivelTest<TConsolidadorSemana>;

TEST_F(ConsolidadorSemanaTest, writes_the_weeks_of_the_range_that_ended_before_this_week) {
  const fixtures::Figura run{"exec", "99", "RUN", 100};
  // Tuesday 5 and Sunday 10 March share the week of Monday the 4th; the 12th falls in the week of
  // the 11th, and the 19th in a week the range never touches.
  tdb->exec(sqlDia("S1", dia(2024, 3, 5), {run}) + sqlDia("S1", dia(2024, 3, 10), {run}) +
            sqlDia("S1", dia(2024, 3, 12), {run}) + sqlDia("S1", dia(2024, 3, 19), {run}));
  struct Caso {
    util::DateTime relogio;
    std::vector<std::string> semanas;
  };
  // On Wednesday the 13th the week of the 11th is still running, so only the week before is
  // written. By the 20th it has ended and both are.
  for (const Caso& caso : {Caso{dia(2024, 3, 13, 8), {"2024-03-04 00:00"}},
                           Caso{dia(2024, 3, 20, 8), {"2024-03-04 00:00", "2024-03-11 00:00"}}}) {
    SCOPED_TRACE(util::toSqlText(caso.relogio));
    // Emptied for each clock, so the list read below comes from this run alone.
    tdb->exec("delete from consolidadosemana;");
    // From a Sunday to the Monday after it.
    consolidar(dia(2024, 3, 10, 15), dia(2024, 3, 11, 2), caso.relogio);
    EXPECT_EQ(periodos(*conn, "consolidadosemana", "S1"), caso.semanas);
  }
  // The 200 includes Sunday the 10th: a Sunday closes the week of the Monday before it.
  EXPECT_EQ(figuras(*conn, "semana", "S1", dia(2024, 3, 4)),
            (std::vector<Gravada>{{"", "exec", "99", "RUN", 200}}));
}

TEST_F(ConsolidadorSemanaTest, a_week_carries_the_iso_number_and_the_calendar_year_of_its_monday) {
  const fixtures::Figura run{"exec", "99", "RUN", 100};
  // Each pair of days straddles a new year but shares one week: Monday 30 December 2024 for the
  // first, Monday 28 December 2020 for the second.
  tdb->exec(sqlDia("S1", dia(2024, 12, 31), {run}) + sqlDia("S1", dia(2025, 1, 2), {run}) +
            sqlDia("S1", dia(2020, 12, 28), {run}) + sqlDia("S1", dia(2021, 1, 1), {run}));
  consolidar(dia(2020, 12, 28), dia(2021, 1, 3), dia(2025, 2, 1));
  // A range of one day, 1 January, still takes in 31 December, since the whole week is read.
  consolidar(dia(2025, 1, 1), dia(2025, 1, 1), dia(2025, 2, 1));

  const db::Result r = conn->exec("select semana, ano, data from consolidadosemana order by data");
  ASSERT_EQ(r.rowCount(), 2);
  EXPECT_EQ(r.getInt(0, 0), 53);
  EXPECT_EQ(r.getInt(0, 1), 2020);
  EXPECT_EQ(r.getDateTime(0, 2), dia(2020, 12, 28));
  // ISO counts this as week 1 of 2025, but the year stored is that of its Monday, 2024. Number and
  // year together therefore do not identify a week; its date does.
  EXPECT_EQ(r.getInt(1, 0), 1);
  EXPECT_EQ(r.getInt(1, 1), 2024);
  EXPECT_EQ(r.getDateTime(1, 2), dia(2024, 12, 30));
  EXPECT_EQ(figuras(*conn, "semana", "S1", dia(2024, 12, 30)),
            (std::vector<Gravada>{{"", "exec", "99", "RUN", 200}}));
}

TEST_F(ConsolidadorSemanaTest, logs_its_start_and_why_a_week_was_not_written) {
  consolidacao::LogComAvisos log;
  // Only week 11 holds the refused value, so its write fails while week 10 is merely empty.
  tdb->exec(sqlDia("S1", dia(2024, 3, 12), {{"exec", "99", "REJEITADO", 1}}) +
            "alter table consolidadosemanavalor add constraint rejeita check (valor <> "
            "'REJEITADO');");
  consolidar(dia(2024, 3, 4), dia(2024, 3, 11), dia(2024, 3, 20));
  EXPECT_TRUE(log->contains("[NOTICE] [ConsolidadorSemana] Consolidado semana 10 do serial S1"))
      << log->dump();
  EXPECT_TRUE(log->contains("[NOTICE] [ConsolidadorSemana] Nenhum dia consolidado em semana"));
  EXPECT_TRUE(
      log->contains("[ERROR] [ConsolidadorSemana] Erro ao persistir consolidado de S1 da "
                    "semana 11 no banco de dados."));
  EXPECT_TRUE(periodos(*conn, "consolidadosemana", "S1").empty());

  // Renaming the source table moves the failure from storing the week to reading its days.
  tdb->exec("alter table consolidadodiavalor rename to outro;");
  consolidar(dia(2024, 3, 11), dia(2024, 3, 11), dia(2024, 3, 20));
  EXPECT_TRUE(
      log->contains("[ERROR] [ConsolidadorSemana] Erro ao consolidar a semana 11 do serial S1: "))
      << log->dump();
}

}  // namespace
