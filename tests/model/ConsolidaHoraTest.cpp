// The hour aggregator against stored summaries: the hour's window, the order
// of its tables, and failures that raise with their cause.

#include "model/ConsolidaHora.Consolidador.h"

#include <gtest/gtest.h>

#include <exception>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "support/ResumoFixtures.h"
#include "support/TestServers.h"
#include "util/DateTime.h"

using namespace model;

namespace {

using fixtures::igual;
using fixtures::mudou;
using fixtures::sqlResumo;

const std::string kSerial = "S100";

util::DateTime at(int hh, int nn) { return util::makeDateTime(2024, 3, 11, hh, nn); }
// Takes "10:10" and gives "2024-03-11 10:10:00", the same day that at() uses, so stored rows and
// requests fall together.
std::string day(const std::string& hhmm) { return "2024-03-11 " + hhmm + ":00"; }

// (tagid, valor, seconds) of every row of every table, in order.
using Flat = std::vector<std::tuple<std::string, std::string, int>>;
// Joining the tables into one list checks the order of tables and of rows in one comparison. The
// identifier in each row still tells which table it came from.
Flat flatten(const ConsolidaHora::TListaConsolidadoHora& lista) {
  Flat flat;
  for (const auto& tabela : lista)
    for (const auto& r : tabela.rows()) flat.emplace_back(r.tagid, r.valor, r.acumulado);
  return flat;
}

class HourAggregator : public ::testing::Test {
 protected:
  // Runs before each test of the fixture, so each one starts with a database holding the four tags
  // and no summaries from another test.
  void SetUp() override {
    KOVA_REQUIRE_PG();
    tdb.emplace();
    tdb->exec(fixtures::sqlTag("1", "estado") + fixtures::sqlTag("2", "modo") +
              fixtures::sqlTag("3", "programa") + fixtures::sqlTag("4", "alarme"));
  }
  // Optional so that the database is created in SetUp, after the PostgreSQL requirement, and not
  // when the fixture object is built.
  std::optional<testsupport::TestDatabase> tdb;
};

// Tag 1 starts as IDLE and changes at 10:20, 10:30 and 10:50: IDLE gets 1200 + 1200 = 2400 seconds
// and RUN 600 + 600 = 1200. Tag 3 changes at 10:10, which gives P1 600 and P2 the remaining 3000.
// The times follow from the moments of the summaries, not from the last argument of mudou: the 99
// and 50 appear nowhere in the result.
TEST_F(HourAggregator, hour_of_the_reference_day_sets_the_window_and_folds_each_tag) {
  tdb->exec(
      sqlResumo(kSerial, day("09:00"), {igual("4", "NONE"), igual("2", "AUTO")}) +
      sqlResumo(kSerial, day("10:10"), {igual("2", "AUTO"), mudou("3", "P1", "P2", 99)}) +
      sqlResumo(kSerial, day("10:20"),
                {mudou("1", "IDLE", "RUN", 50), igual("2", "AUTO"), igual("3", "P2")}) +
      sqlResumo(kSerial, day("10:30"), {mudou("1", "RUN", "IDLE", 600), igual("2", "AUTO")}) +
      sqlResumo(kSerial, day("10:50"), {mudou("1", "IDLE", "RUN", 1200), igual("2", "AUTO")}));
  auto conn = fixtures::conectar(*tdb);
  ConsolidaHora::TConsolidador consolidador(conn);

  ConsolidaHora::TListaConsolidadoHora lista;
  // The first date supplies only the day; the hour comes from the last argument, so 17:45 with
  // hour 10 means 10:00 to 11:00.
  ASSERT_NO_THROW(lista = consolidador.get(kSerial, at(17, 45), 10));
  EXPECT_EQ(consolidador.dtInicial(), at(10, 0));
  EXPECT_EQ(consolidador.dtFinal(), at(11, 0));
  // Changed tags in order of first occurrence, then the unchanged one, then
  // the one known only from before the hour.
  EXPECT_EQ(flatten(lista), (Flat{{"3", "P1", 600},
                                  {"3", "P2", 3000},
                                  {"1", "IDLE", 2400},
                                  {"1", "RUN", 1200},
                                  {"2", "AUTO", 3600},
                                  {"4", "NONE", 3600}}));
  // The values of a tag share out the whole window, so each table adds up to 3600, including tag
  // 4, whose only summary is from 09:00.
  for (const auto& tabela : lista) EXPECT_EQ(tabela.totalAcumulado(), 3600);
  // Index 1 is the table of tag 1, because tag 3 changed earlier in the hour and comes first.
  EXPECT_EQ(lista[1].rows().front().tag, "tag1");
}

TEST_F(HourAggregator, an_hour_without_summaries_gives_an_empty_list) {
  // This summary lies after the requested hour. A value is carried forward from before the window,
  // as for tag 4 above, but not backwards from after it.
  tdb->exec(sqlResumo(kSerial, day("12:00"), {igual("1", "LATER")}));
  auto conn = fixtures::conectar(*tdb);
  ConsolidaHora::TConsolidador consolidador(conn);

  ConsolidaHora::TListaConsolidadoHora lista;
  ASSERT_NO_THROW(lista = consolidador.get(kSerial, at(0, 0), 10));
  EXPECT_TRUE(lista.empty());
}

TEST_F(HourAggregator, one_tag_and_explicit_window_forms) {
  tdb->exec(sqlResumo(kSerial, day("10:15"), {mudou("1", "A", "B", 10), mudou("2", "X", "Y", 10)}));
  auto conn = fixtures::conectar(*tdb);
  ConsolidaHora::TConsolidador consolidador(conn);

  ConsolidaHora::TListaConsolidadoHora lista;
  // Restricted to tag 2, which changes at 10:15: 900 seconds before the change and 3600 - 900 =
  // 2700 after it.
  ASSERT_NO_THROW(lista = consolidador.get(kSerial, "2", at(10, 59), 10));
  EXPECT_EQ(flatten(lista), (Flat{{"2", "X", 900}, {"2", "Y", 2700}}));

  // With explicit bounds the last value runs to the end of the window, not of the hour: from 10:15
  // to 10:30 are 900 seconds.
  ASSERT_NO_THROW(lista = consolidador.get(kSerial, at(10, 0), at(10, 30)));
  EXPECT_EQ(flatten(lista),
            (Flat{{"1", "A", 900}, {"1", "B", 900}, {"2", "X", 900}, {"2", "Y", 900}}));

  // The bounds are given in reverse and yield the same figures as the ordered window. Equal bounds
  // are an error, tested further down.
  ASSERT_NO_THROW(lista = consolidador.get(kSerial, "1", at(10, 30), at(10, 0)));
  EXPECT_EQ(flatten(lista), (Flat{{"1", "A", 900}, {"1", "B", 900}}));
}

// The message of a failed request, or "" when it did not raise.
template <class F>
std::string falha(F&& pedido) {
  try {
    pedido();
  } catch (const std::exception& e) {
    return e.what();
  }
  // An empty message means that nothing was raised, which fails both checks that use this helper.
  return "";
}

TEST_F(HourAggregator, failed_requests_raise_with_their_cause) {
  auto conn = fixtures::conectar(*tdb);
  ConsolidaHora::TConsolidador consolidador(conn);
  // The connection is already open, so the failure comes from the query itself, not from
  // connecting.
  tdb->exec("drop table resumodetalhes cascade;");

  const std::string semTabela = falha([&] { consolidador.get(kSerial, at(10, 0), 10); });
  EXPECT_NE(semTabela.find("resumodetalhes"), std::string::npos) << semTabela;

  // The generator's window error reaches the caller the same way.
  EXPECT_EQ(falha([&] { consolidador.get(kSerial, at(10, 0), at(10, 0)); }),
            "[Gerador resumo] Data inicial não pode ser igual à data final");
}

TEST(HourAggregatorWindow, an_hour_outside_the_day_is_the_callers_error) {
  // Plain TEST without the fixture, as no server is needed. The braces matter: with parentheses
  // after ConnectionParams this line would declare a function.
  db::Connection closed(db::ConnectionParams{});
  ConsolidaHora::TConsolidador consolidador(closed);
  // 24 is the first value past the valid hours 0 to 23. Both the form for all tags and the form
  // for one tag have to refuse it.
  EXPECT_THROW(consolidador.get(kSerial, at(0, 0), 24), std::out_of_range);
  EXPECT_THROW(consolidador.get(kSerial, "1", at(0, 0), 99), std::out_of_range);
}

}  // namespace
