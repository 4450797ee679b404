// The day consolidator: which days of a range it writes, the rows of a day,
// and what it does when the figures or the storing fail.

#include "consolidation/uConsolidador.Dia.h"

#include <gtest/gtest.h>

#include <limits>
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
using fixtures::sqlHora;

// Fixes the year and month, so at(9, 15) is 15:00 on 9 March 2024 and at(10) is midnight at the
// start of the 10th.
util::DateTime at(int d, int hh = 0, int nn = 0) { return util::makeDateTime(2024, 3, d, hh, nn); }

using ConsolidadorDiaTest = consolidacao::ConsolidadorNivelTest<TConsolidadorDia>;

// The times of day in the range do not cut its first day: the range starts at 15:00 on the 9th,
// yet the hour stored at 10:00 that day still counts. The 12th lies in the range and has an hour
// of its own, but the third argument puts the present at 09:30 on the 12th, so that day is
// unfinished and stays out.
TEST_F(ConsolidadorDiaTest, writes_the_complete_days_of_the_range_and_not_today) {
  const fixtures::Figura run{"exec", "99", "RUN", 600};
  tdb->exec(sqlHora("S1", at(9, 10), {run}) + sqlHora("S1", at(10, 3), {run}) +
            sqlHora("S1", at(11, 23), {run}) + sqlHora("S1", at(12, 1), {run}));
  consolidar(at(9, 15), at(12, 2), at(12, 9, 30));

  EXPECT_EQ(periodos(*conn, "consolidadodia", "S1"),
            (std::vector<std::string>{"2024-03-09 00:00", "2024-03-10 00:00", "2024-03-11 00:00"}));
  // The day, month and year columns are stored beside the date and hold plain numbers, hence
  // 10/3/2024 without leading zeros.
  EXPECT_EQ(consolidacao::escalar(*conn,
                                  "select dia || '/' || mes || '/' || ano from consolidadodia "
                                  "where data = :d",
                                  {{"d", at(10)}}),
            "10/3/2024");
}

// The two ACTIVE hours add up to 2000000000 + 2500000000 = 4500000000, more than 32 bits can hold,
// so a narrower sum anywhere on the way would show here.
TEST_F(ConsolidadorDiaTest, each_value_gets_a_tag_row_of_its_own_and_64_bit_seconds_are_kept) {
  tdb->exec(sqlHora("S1", at(10, 8),
                    {{"exec", "99", "ACTIVE", 2000000000LL}, {"exec", "99", "IDLE", 100}}) +
            sqlHora("S1", at(10, 9), {{"exec", "99", "ACTIVE", 2500000000LL}}) +
            sqlHora("S1", at(10, 10), {{"pulsos", "97", "pulsos", 42}}));
  consolidar(at(10), at(10), at(11, 1));

  const auto f = figuras(*conn, "dia", "S1", at(10));
  EXPECT_EQ(f, (std::vector<Gravada>{{"", "pulsos", "97", "pulsos", 42},
                                     {"", "exec", "99", "ACTIVE", 4500000000LL},
                                     {"", "exec", "99", "IDLE", 100}}));
  // Stops the test before f[1] and f[2] are read from a shorter vector. The tag rows need this
  // separate check because the expected rows above give no tagRow.
  ASSERT_EQ(f.size(), 3u);
  EXPECT_NE(f[1].tagRow, f[2].tagRow) << "a tag with two values has two tag rows";
}

// An hour's counter increase is held at the largest bigint; a day holding
// such an hour and more pulses is held there too, not skipped for good.
TEST_F(ConsolidadorDiaTest, a_sum_beyond_64_bits_is_held_at_the_largest_bigint) {
  // One hour already holds the maximum, so adding the 40 of the next hour would overflow. The RUN
  // seconds show that the rest of the day is written all the same.
  const int64_t top = std::numeric_limits<int64_t>::max();
  tdb->exec(sqlHora("S1", at(10, 10), {{"pulsos", "97", "pulsos", top}}) +
            sqlHora("S1", at(10, 11), {{"pulsos", "97", "pulsos", 40}, {"exec", "99", "RUN", 60}}));
  consolidar(at(10), at(10), at(11, 1));

  EXPECT_EQ(
      figuras(*conn, "dia", "S1", at(10)),
      (std::vector<Gravada>{{"", "pulsos", "97", "pulsos", top}, {"", "exec", "99", "RUN", 60}}));
}

// The second run sums the hours again from the start: 60 + 40 = 100. Adding to the stored figure
// would give 160.
TEST_F(ConsolidadorDiaTest, running_a_day_again_replaces_its_rows) {
  tdb->exec(sqlHora("S1", at(10, 8), {{"exec", "99", "RUN", 60}}));
  consolidar(at(10), at(10), at(11, 1));
  // Keeps the first row's id. A different id after the second run shows that the row was replaced
  // and not updated in place.
  const std::string primeiro = consolidacao::escalar(*conn, "select id from consolidadodia");
  tdb->exec(sqlHora("S1", at(10, 9), {{"exec", "99", "RUN", 40}}));
  consolidar(at(10), at(10), at(11, 1));

  EXPECT_EQ(consolidacao::escalar(*conn, "select count(*) from consolidadodia"), "1");
  EXPECT_NE(consolidacao::escalar(*conn, "select id from consolidadodia"), primeiro);
  EXPECT_EQ(figuras(*conn, "dia", "S1", at(10)),
            (std::vector<Gravada>{{"", "exec", "99", "RUN", 100}}));
  // The tag rows of the first run must go with their day, or two would be left here.
  EXPECT_EQ(consolidacao::escalar(*conn, "select count(*) from consolidadodiatag"), "1");
}

TEST_F(ConsolidadorDiaTest, a_day_without_hours_writes_nothing_and_keeps_its_old_rows) {
  consolidacao::LogComAvisos log;
  // OLD has no hour behind it, so it can only be found afterwards if the run left the stored day
  // alone.
  tdb->exec(fixtures::sqlDia("S1", at(10), {{"exec", "99", "OLD", 5}}));
  consolidar(at(10), at(10), at(11, 1));

  EXPECT_EQ(figuras(*conn, "dia", "S1", at(10)),
            (std::vector<Gravada>{{"", "exec", "99", "OLD", 5}}));
  EXPECT_TRUE(log->contains("[NOTICE] [ConsolidadorDia] Consolidado dia 10/03 do serial S1"))
      << log->dump();
  EXPECT_TRUE(log->contains("[NOTICE] [ConsolidadorDia] Nenhuma hora consolidada"));
}

TEST_F(ConsolidadorDiaTest, a_day_that_cannot_be_stored_keeps_its_old_rows_and_the_next_goes_on) {
  consolidacao::LogComAvisos log;
  // The constraint refuses just the value REJEITADO, so storing the 9th fails part of the way and
  // the 10th passes. OLD survives only if removing the old rows and writing the new ones succeed
  // or fail together.
  tdb->exec(fixtures::sqlDia("S1", at(9), {{"exec", "99", "OLD", 5}}) +
            sqlHora("S1", at(9, 1), {{"exec", "99", "REJEITADO", 60}}) +
            sqlHora("S1", at(10, 1), {{"exec", "99", "RUN", 60}}) +
            "alter table consolidadodiavalor add constraint rejeita check (valor <> 'REJEITADO');");
  consolidar(at(9), at(10), at(11, 1));

  EXPECT_EQ(figuras(*conn, "dia", "S1", at(9)),
            (std::vector<Gravada>{{"", "exec", "99", "OLD", 5}}));
  EXPECT_EQ(figuras(*conn, "dia", "S1", at(10)),
            (std::vector<Gravada>{{"", "exec", "99", "RUN", 60}}));
  EXPECT_EQ(log->count("[ERROR] [ConsolidadorDia] Erro ao salvar o consolidado do dia 09/03 do "
                       "serial S1 no banco."),
            1)
      << log->dump();
}

TEST_F(ConsolidadorDiaTest, failing_figures_are_logged_and_skip_the_day) {
  consolidacao::LogComAvisos log;
  // Renaming the table of hour values makes the query for the figures fail on the server, while
  // the tables of the day stay intact and can still be read for the check.
  tdb->exec(fixtures::sqlDia("S1", at(9), {{"exec", "99", "OLD", 5}}) +
            "alter table consolidadohoravalor rename to outro;");
  consolidar(at(9), at(9), at(11, 1));

  EXPECT_EQ(figuras(*conn, "dia", "S1", at(9)),
            (std::vector<Gravada>{{"", "exec", "99", "OLD", 5}}));
  EXPECT_TRUE(log->contains("[ERROR] [ConsolidadorDia] Erro ao consolidar os dias de S1: "))
      << log->dump();
  EXPECT_TRUE(log->contains("consolidadohoravalor")) << "the error's own message follows";
}

TEST_F(ConsolidadorDiaTest, a_set_stop_event_consolidates_nothing) {
  // The 10th has an hour to consolidate, so an empty result comes from the stop event and not from
  // a lack of input.
  tdb->exec(sqlHora("S1", at(10, 8), {{"exec", "99", "RUN", 60}}));
  stop.set();
  consolidar(at(9), at(10), at(11, 1));
  EXPECT_TRUE(periodos(*conn, "consolidadodia", "S1").empty());
}

}  // namespace
