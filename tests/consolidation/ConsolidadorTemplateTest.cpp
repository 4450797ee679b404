// The consolidator frame every level shares: construction through the
// level's own overrides, the per-period buffers, one transaction per period,
// and the walk that stops on request and skips the current period.

#include "consolidation/uConsolidador.Template.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/Event.h"
#include "support/CaseName.h"
#include "support/ResumoFixtures.h"
#include "support/TestServers.h"
#include "util/DateTime.h"

using namespace consolidation;

namespace {

// Drives the shared consolidation frame through a small test level and checks the walk over the
// hours, the insert buffers and the replacement of a stored hour. The test level cuts its bounds
// to whole hours, hands them to the base's walk, records each hour it is given and then runs an
// action set by the test. The first tests need no database; the parameterised one needs
// PostgreSQL, and its action appends new rows and applies them together with a delete. The clock
// is injected, so the test decides which hour counts as the current one.
util::DateTime at(int hh, int nn = 0) { return util::makeDateTime(2024, 3, 11, hh, nn); }

// A level that writes hand-made rows into the hour tables.
class TNivelTeste : public TConsolidadorTemplate {
 public:
  using Acao = std::function<void(TNivelTeste&, util::DateTime)>;

  // Both bounds and the clock are cut to the hour before the walk, so 09:59 starts at the 09:00
  // period and a clock of 12:30 makes 12:00 the current one. The end bound is included: from 10:00
  // to 10:00 runs one period.
  void consolidar(const std::string& serial, util::DateTime dtO, util::DateTime dtF) override {
    percorrerPeriodos(serial, util::startOfHour(dtO), util::startOfHour(dtF),
                      util::startOfHour(agora()),
                      [](util::DateTime e) { return e + std::chrono::hours(1); });
  }

  TBufferInsercao& consolidado() { return qryConsolidado; }
  TBufferInsercao& tag() { return qryTag; }
  TBufferInsercao& valor() { return qryValor; }
  void aplicar(const std::vector<TComandoSQL>& comandos) { aplicarInsercoes(comandos); }

  std::vector<util::DateTime> periodos;
  // Holds the value buffer's text as it was when criarQueriesAuxiliares ran, which shows that
  // prepararSQL came before it.
  std::string sqlAoCriarAuxiliares;
  Acao aoConsolidar;

 protected:
  using TConsolidadorTemplate::TConsolidadorTemplate;

  // preencherSQL turns each column list and table into a select with limit 0, from which the
  // buffer reads its table and columns. The column order given here is the order in which the
  // values passed to Append must come.
  void prepararSQL() override {
    TConsolidadorTemplate::prepararSQL();
    preencherSQL(qryConsolidado, "id, sensorid, hora, dia, mes, ano, data", "consolidadohora");
    preencherSQL(qryTag, "id, consolidadohoraid, tag, tagmtconnectid", "consolidadohoratag");
    preencherSQL(qryValor, "consolidadohoratagid, valor, tempo", "consolidadohoravalor");
  }
  void criarQueriesAuxiliares() override { sqlAoCriarAuxiliares = qryValor.SQL(); }
  // The period is recorded before the action runs, so one whose action throws still counts as
  // visited.
  void consolidarPeriodo(const std::string&, util::DateTime inicioPeriodo) override {
    periodos.push_back(inicioPeriodo);
    if (aoConsolidar) aoConsolidar(*this, inicioPeriodo);
  }
};

// The default clock of 23:00 lies after the hours the tests walk, so none of them is skipped as
// current unless a test passes its own clock.
std::unique_ptr<TNivelTeste> criar(db::Connection& conn, platform::Event& stop,
                                   util::DateTime relogio = at(23)) {
  return TConsolidadorTemplate::Create<TNivelTeste>(conn, stop, [relogio] { return relogio; });
}

// A virtual call made from a C++ base constructor does not reach the derived override, so Create
// has to run these steps once the object is complete.
TEST(TConsolidadorTemplate, construction_runs_the_levels_own_sql_and_auxiliary_steps) {
  db::Connection never(db::ConnectionParams{});
  platform::Event stop(true);
  auto nivel = criar(never, stop);

  EXPECT_EQ(nivel->consolidado().SQL(),
            "select id, sensorid, hora, dia, mes, ano, data from consolidadohora limit 0");
  EXPECT_EQ(nivel->tag().tabela(), "consolidadohoratag");
  EXPECT_EQ(nivel->tag().colunas(),
            (std::vector<std::string>{"id", "consolidadohoraid", "tag", "tagmtconnectid"}));
  EXPECT_EQ(nivel->sqlAoCriarAuxiliares,
            "select consolidadohoratagid, valor, tempo from consolidadohoravalor limit 0");
}

TEST(TConsolidadorTemplate, walk_skips_the_current_period_and_stops_when_asked) {
  db::Connection never(db::ConnectionParams{});
  platform::Event stop(true);
  auto nivel = criar(never, stop, at(12, 30));

  // The bounds become 09:00 and 14:00 and the clock 12:00, which leaves 9, 10 and 11: the current
  // hour and those after it are not visited.
  nivel->consolidar("S1", at(9, 59), at(14, 10));
  EXPECT_EQ(nivel->periodos, (std::vector<util::DateTime>{at(9), at(10), at(11)}));

  nivel->periodos.clear();
  // The event is set while 10:00 is being handled. That period is still completed, and the walk
  // stops before 11:00.
  nivel->aoConsolidar = [&stop](TNivelTeste&, util::DateTime e) {
    if (e == at(10)) stop.set();
  };
  nivel->consolidar("S1", at(9), at(11));
  EXPECT_EQ(nivel->periodos, (std::vector<util::DateTime>{at(9), at(10)}));
  EXPECT_TRUE(stop.isSet()) << "the walk only tests the event";

  nivel->periodos.clear();
  nivel->consolidar("S1", at(9), at(11));
  EXPECT_TRUE(nivel->periodos.empty()) << "an event set before the walk stops it at once";

  // The event is still set from the step above. Without the reset, the empty result below would
  // come from the event and not from the reversed bounds.
  stop.reset();
  nivel->consolidar("S1", at(11), at(9));
  EXPECT_TRUE(nivel->periodos.empty()) << "dtO after dtF";
}

TEST(TConsolidadorTemplate, buffers_are_open_only_during_a_period_and_closed_after_a_failure) {
  db::Connection never(db::ConnectionParams{});
  platform::Event stop(true);
  auto nivel = criar(never, stop);

  // No period is running yet, so the buffer is closed and refuses even a complete row.
  EXPECT_THROW(nivel->valor().Append({std::string("T"), std::string("v"), 1}), std::logic_error);

  nivel->aoConsolidar = [](TNivelTeste& n, util::DateTime) {
    EXPECT_TRUE(n.consolidado().active());
    // The short row is refused and its exception caught here, so the action goes on with the
    // buffer still open.
    EXPECT_THROW(n.valor().Append({std::string("T"), std::string("v")}), db::DbError)
        << "a row holds one value per column";
    // Leaves one row waiting when the exception is thrown, so the zero count at the end proves
    // that the failure discards pending rows.
    n.valor().Append({std::string("T"), std::string("v"), 1});
    throw std::runtime_error("falhou");
  };
  EXPECT_THROW(nivel->consolidar("S1", at(9), at(11)), std::runtime_error);
  EXPECT_EQ(nivel->periodos.size(), 1u) << "an unhandled failure ends the walk";
  EXPECT_FALSE(nivel->valor().active());
  EXPECT_EQ(nivel->valor().pendentes(), 0u);
}

TEST(TBufferInsercao, text_must_name_a_table_and_its_columns) {
  db::Connection never(db::ConnectionParams{});
  TBufferInsercao qry(never);
  // setSQL accepts this text; the refusal comes only at Open.
  qry.setSQL("select COLUMNS from TABLE limit 0");
  EXPECT_THROW(qry.Open(), std::logic_error);
  // Blanks around the column names are dropped, and the schema prefix stays part of the table
  // name.
  qry.setSQL("select a,b ,  c from schema1.tabela limit 0");
  EXPECT_EQ(qry.tabela(), "schema1.tabela");
  EXPECT_EQ(qry.colunas(), (std::vector<std::string>{"a", "b", "c"}));
}

// --- storing a period, against the database -----------------------------------

struct StoreCase {
  std::string name;
  std::string deleteSql;  // the statement run before the inserts
  std::string tagParent;  // consolidadohoraid of the new tag row
  std::vector<std::string> valores;
  bool succeeds;
};

// GoogleTest finds this by its name and argument type and prints the case's name instead of the
// object's raw bytes.
void PrintTo(const StoreCase& c, std::ostream* os) { *os << c.name; }

class StorePeriod : public ::testing::TestWithParam<StoreCase> {};

// The database starts with one stored hour, OLD, with its tag and value rows. A period that
// succeeds must leave just the new rows, and one that fails at any of the tested points must leave
// the old ones as they were.
TEST_P(StorePeriod, replaces_the_period_all_or_nothing) {
  KOVA_REQUIRE_PG();
  const auto& c = GetParam();
  testsupport::TestDatabase tdb;
  tdb.exec(
      "alter table consolidadohoravalor add constraint sem_ruim check (valor <> 'RUIM');"
      "insert into consolidadohora values ('OLD', 'S1', 10, 11, 3, 2024, '2024-03-11 10:00');"
      "insert into consolidadohoratag values ('OLDT', 'OLD', 'estado', '1');"
      "insert into consolidadohoravalor values ('OLDT', 'RUN', 3600);");
  auto conn = fixtures::conectar(tdb);
  platform::Event stop(true);
  auto nivel = criar(conn, stop);
  nivel->aoConsolidar = [&c](TNivelTeste& n, util::DateTime e) {
    n.consolidado().Append({std::string("NEW"), std::string("S1"), 10, 11, 3, 2024, e});
    n.tag().Append({std::string("NEWT"), c.tagParent, std::string("estado"), std::string("1")});
    int tempo = 0;
    // The first value gets tempo 1, the next 2 and so on, so the stored figure tells the position
    // in which the row was appended.
    for (const auto& v : c.valores) n.valor().Append({std::string("NEWT"), v, ++tempo});
    n.aplicar({TComandoSQL{c.deleteSql, db::Params{{"data", e}, {"sensorid", std::string("S1")}}}});
  };

  if (c.succeeds) {
    nivel->consolidar("S1", at(10), at(10));
    EXPECT_EQ(tdb.scalar("select string_agg(id, ',') from consolidadohora"), "NEW");
    // The delete names only consolidadohora, yet the old value row must be gone as well.
    EXPECT_EQ(tdb.scalar("select string_agg(consolidadohoratagid, ',') from consolidadohoravalor"),
              "NEWT,NEWT,NEWT");
    // C, A, B is not alphabetical, so a store that sorted its rows would show up here. Ordering by
    // ctid reads them by physical position.
    EXPECT_EQ(tdb.scalar("select string_agg(valor || ':' || tempo, ',' order by ctid) from "
                         "consolidadohoravalor"),
              "C:1,A:2,B:3")
        << "rows go in in append order";
  } else {
    EXPECT_THROW(nivel->consolidar("S1", at(10), at(10)), db::DbError);
    EXPECT_EQ(tdb.scalar("select string_agg(id, ',') from consolidadohora"), "OLD");
    EXPECT_EQ(tdb.scalar("select count(*) from consolidadohoratag"), "1");
    EXPECT_EQ(tdb.scalar("select valor || ':' || tempo from consolidadohoravalor"), "RUN:3600");
  }
  EXPECT_FALSE(conn.inTransaction());
  // PostgreSQL refuses further statements in a failed transaction until it is rolled back, so this
  // query succeeds only if the failure was cleaned up.
  EXPECT_EQ(conn.exec("select 1 as um").getInt(0, "um"), 1) << "the connection is usable again";
}

// The parameter names must match those bound in the test's action, data and sensorid.
const std::string kDelete =
    "delete from consolidadohora where data = :data and sensorid = :sensorid";

// The failures strike at different points: at a value row after a good one, at the tag row, and at
// the delete itself before any insert.
INSTANTIATE_TEST_SUITE_P(
    OneTransaction, StorePeriod,
    ::testing::Values(
        StoreCase{"old_rows_are_replaced", kDelete, "NEW", {"C", "A", "B"}, true},
        StoreCase{
            "a_rejected_value_row_keeps_the_old_rows", kDelete, "NEW", {"C", "RUIM", "B"}, false},
        StoreCase{"a_tag_row_without_parent_keeps_the_old_rows", kDelete, "MISSING", {"C"}, false},
        StoreCase{"a_failing_statement_keeps_the_old_rows",
                  "delete from consolidadohora where nope = :data and sensorid = :sensorid",
                  "NEW",
                  {"C"},
                  false}),
    testsupport::caseName);

}  // namespace
