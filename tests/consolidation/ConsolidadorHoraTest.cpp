// The hour consolidator against a real database: which hours it writes, the
// rows of one hour, the counter tags, replacement and failures.

#include "consolidation/uConsolidador.Hora.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "log/uRegisterLog.h"
#include "platform/Event.h"
#include "support/CaseName.h"
#include "support/ResumoFixtures.h"
#include "support/TestServers.h"
#include "util/DateTime.h"

using namespace consolidation;

namespace {

using fixtures::igual;
using fixtures::mudou;
using fixtures::sqlLeitura;
using fixtures::sqlResumo;

// The tests here work on this one calendar day, so an hour number alone identifies a stored hour;
// horas() relies on that when it keys its rows by "HH24".
util::DateTime at(int hh, int nn = 0) { return util::makeDateTime(2024, 3, 11, hh, nn); }
// The same day as at(), as SQL text. Takes "hh:mm" and adds the seconds, so day("10:00") and
// at(10) are the same local moment.
std::string day(const std::string& hhmm) { return "2024-03-11 " + hhmm + ":00"; }

// Log lines, as the screen view receives them.
class LogLines : public logging::ILogScreenView {
 public:
  // Takes the same lock as has() and count(), so a test can search the lines while the logger may
  // still be appending. The flag is ignored: the tests match on text alone.
  void appendLine(const std::string& line, bool) override {
    std::lock_guard lock(mutex_);
    lines_.push_back(line);
  }
  // Plain substring search, so a test can give just the stable part of a message and leave out
  // what the database adds to it.
  bool has(const std::string& text) const {
    std::lock_guard lock(mutex_);
    for (const auto& l : lines_)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
  // Counts lines, not occurrences: a line that holds the text twice adds one. The failure tests
  // use it to tell one failed hour from two.
  int count(const std::string& text) const {
    std::lock_guard lock(mutex_);
    int n = 0;
    for (const auto& l : lines_)
      if (l.find(text) != std::string::npos) ++n;
    return n;
  }

 private:
  // Mutable because has() and count() are const and still have to lock.
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// One value row of a stored hour, with its tag row.
struct Valor {
  // Kept as text, as the query returns it; horas() casts the column to integer only for sorting.
  std::string tagId;
  std::string tag;
  std::string valor;
  // Seconds for a state tag, the increase for a counter tag. It must hold 64 bits: the wide cases
  // expect figures such as 4000000000.
  long tempo;
  // Compares all four fields, which lets whole Horas maps be compared with one EXPECT_EQ.
  bool operator==(const Valor&) const = default;
};
// Lets gtest print the rows inside a failed map or vector comparison in readable form.
std::ostream& operator<<(std::ostream& os, const Valor& v) {
  return os << "(" << v.tagId << " " << v.tag << " " << v.valor << " " << v.tempo << ")";
}
// Stored hours of a machine: "hh" -> its value rows (by tag id, then value).
using Horas = std::map<std::string, std::vector<Valor>>;

// Gives each test its own database, connection and log. A test stores summaries and readings as
// SQL, runs consolidar() over a range of hours and reads the result back through horas() or
// scalar().
class HourConsolidator : public ::testing::Test {
 protected:
  void SetUp() override {
    KOVA_REQUIRE_PG();
    // The database and the connection are optionals so that they are built here, after
    // KOVA_REQUIRE_PG, and not together with the fixture object.
    tdb.emplace();
    // Tag 1 is registered as "estado", yet the expected rows call it "tag1": the stored name of a
    // state tag is not the one given here. The counter rows for 97 and 98 do carry these names.
    tdb->exec(fixtures::sqlTag("1", "estado") + fixtures::sqlTag("2", "modo") +
              fixtures::sqlTag("97", "pulsos", false) + fixtures::sqlTag("98", "horimetro", false));
    conn.emplace(fixtures::conectar(*tdb));
    logging::TRegisterLog::SetProperties(log, "", "teste", 0);
  }
  // gtest runs TearDown even when SetUp returned early, so myFree can be called without a
  // SetProperties before it.
  void TearDown() override { logging::TRegisterLog::myFree(); }

  // Consolidates with the server's clock at `relogio`.
  void consolidar(const std::string& serial, util::DateTime dtO, util::DateTime dtF,
                  util::DateTime relogio = at(23)) {
    // A new consolidator for each call, so a second run in the same test finds only what the first
    // left in the database. The clock is captured by value and stands still during the run.
    auto consolidador = TConsolidadorTemplate::Create<TConsolidadorHora>(
        *conn, stop, [relogio] { return relogio; });
    consolidador->consolidar(serial, dtO, dtF);
  }

  Horas horas(const std::string& serial) {
    // The inner joins leave out an hour row without tags or values, which is why tests that expect
    // no hour count consolidadohora directly. Sorting the tag id as an integer keeps the order
    // numeric, and the expected lists depend on it.
    const auto res = conn->exec(
        "select to_char(h.data, 'HH24') as hh, t.tagmtconnectid, t.tag, v.valor, v.tempo "
        "from consolidadohora h join consolidadohoratag t on t.consolidadohoraid = h.id "
        "join consolidadohoravalor v on v.consolidadohoratagid = t.id where h.sensorid = :s "
        "order by h.data, t.tagmtconnectid::integer, v.valor",
        {{"s", serial}});
    Horas result;
    // If an hour were stored twice, both sets of rows would land under one key, so a duplicate
    // shows up as extra rows in the comparison.
    for (int r = 0; r < res.rowCount(); ++r)
      result[res.getString(r, "hh")].push_back(
          Valor{res.getString(r, "tagmtconnectid"), res.getString(r, "tag"),
                res.getString(r, "valor"), static_cast<long>(res.getInt64(r, "tempo"))});
    return result;
  }

  std::string scalar(const std::string& sql) { return tdb->scalar(sql); }

  // Declared before conn: members are destroyed in reverse order, so the connection closes while
  // its database still exists.
  std::optional<testsupport::TestDatabase> tdb;
  std::optional<db::Connection> conn;
  platform::Event stop{true};
  std::shared_ptr<LogLines> log = std::make_shared<LogLines>();
};

// --- which hours --------------------------------------------------------------

struct ClockCase {
  std::string name;
  util::DateTime relogio;
  // The "hh" keys expected in the table, in rising order, as the map in horas() yields them.
  std::vector<std::string> hours;
};

// gtest finds this by argument type and shows the case name instead of the raw bytes of the
// struct.
void PrintTo(const ClockCase& c, std::ostream* os) { *os << c.name; }

// The fixture already derives from ::testing::Test, so the parameter comes in through
// WithParamInterface; TestWithParam would bring in a second Test base.
class HourRange : public HourConsolidator, public ::testing::WithParamInterface<ClockCase> {};

TEST_P(HourRange, writes_only_hours_begun_before_the_current_hour) {
  // One summary before the range is enough: its value holds until a change, so hours 10, 11 and 12
  // would each get RUN for 3600 seconds. Only the clock decides which of them are written.
  tdb->exec(sqlResumo("X1", day("09:00"), {igual("1", "RUN")}));
  consolidar("X1", at(10, 0), at(12, 59), GetParam().relogio);

  std::vector<std::string> written;
  for (const auto& [hh, valores] : horas("X1")) {
    written.push_back(hh);
    EXPECT_EQ(valores, (std::vector<Valor>{{"1", "tag1", "RUN", 3600}}));
  }
  EXPECT_EQ(written, GetParam().hours);
}

// The hour the clock stands in is left out even when it has just begun: at 12:00 hour 11 is
// complete and hour 12 is current, the same result as at 12:30. At 10:59 hour 10 is still running,
// so nothing is written.
INSTANTIATE_TEST_SUITE_P(Range10To1259, HourRange,
                         ::testing::Values(ClockCase{"at_12_30", at(12, 30), {"10", "11"}},
                                           ClockCase{"at_13_20", at(13, 20), {"10", "11", "12"}},
                                           ClockCase{"at_12_00", at(12, 0), {"10", "11"}},
                                           ClockCase{"at_10_59", at(10, 59), {}}),
                         testsupport::caseName);

// --- the rows of one hour --------------------------------------------------------

TEST_F(HourConsolidator, an_hour_gets_one_period_row_one_tag_row_per_tag_and_its_value_rows) {
  // IDLE is carried in from 09:50 and counts from 10:00 to 10:15, 900 seconds, although the change
  // reports 1500 since 09:50. Then RUN has 1500 until 10:40, IDLE 600 until 10:50 and RUN the last
  // 600. Together that is 3600.
  tdb->exec(sqlResumo("X1", day("09:50"), {igual("1", "IDLE"), igual("2", "AUTO")}) +
            sqlResumo("X1", day("10:15"), {mudou("1", "IDLE", "RUN", 1500), igual("2", "AUTO")}) +
            sqlResumo("X1", day("10:40"), {mudou("1", "RUN", "IDLE", 1500), igual("2", "AUTO")}) +
            sqlResumo("X1", day("10:50"), {mudou("1", "IDLE", "RUN", 600), igual("2", "AUTO")}));
  consolidar("X1", at(10), at(10));

  EXPECT_EQ(horas("X1"), (Horas{{"10",
                                 {{"1", "tag1", "IDLE", 900 + 600},
                                  {"1", "tag1", "RUN", 1500 + 600},
                                  {"2", "tag2", "AUTO", 3600}}}}));
  // The separate hour, day, month and year columns must agree with the timestamp in data, which is
  // the start of the hour.
  EXPECT_EQ(scalar("select sensorid || ' ' || hora || ' ' || dia || ' ' || mes || ' ' || ano || "
                   "' ' || data from consolidadohora"),
            "X1 10 11 3 2024 2024-03-11 10:00:00");
  // Two tags and no counter rows, since X1 is not a counter machine.
  EXPECT_EQ(scalar("select count(*) from consolidadohoratag"), "2");
  EXPECT_EQ(scalar("select min(length(id)) from consolidadohoratag"), "15");
}

// --- counter tags -------------------------------------------------------------------

struct CounterCase {
  std::string name;
  std::string serial;
  std::string fixture;  // readings and tag changes on top of a summary at 09:00
  Horas expected;
};

void PrintTo(const CounterCase& c, std::ostream* os) { *os << c.name; }

class Counters : public HourConsolidator, public ::testing::WithParamInterface<CounterCase> {};

TEST_P(Counters, add_the_increase_within_each_hour) {
  const auto& c = GetParam();
  // The 09:00 summary is needed even though the case is about counters: readings alone do not make
  // an hour, as a later test shows.
  tdb->exec(sqlResumo(c.serial, day("09:00"), {igual("1", "RUN")}) + c.fixture);
  consolidar(c.serial, at(10), at(11));
  EXPECT_EQ(horas(c.serial), c.expected);
}

// What the 09:00 summary gives an hour in which tag 1 does not change.
const Valor kRun{"1", "tag1", "RUN", 3600};

// An increase is taken between readings of the same machine inside the hour: 1000 to 1100 gives
// 100, and the readings of S99999 do not enter. An hour without readings still gets a row with 0.
// A reading at 11:00 closes hour 10 (500 to 600, 100) and opens hour 11 (600 to 625, 25); if it
// belonged to one hour only, part of the rise would be lost.
INSTANTIATE_TEST_SUITE_P(
    PulsesAndHourMeter, Counters,
    ::testing::Values(
        CounterCase{
            "pulse_counter_of_an_S_machine",
            "S12345",
            sqlLeitura("c1", "S12345", day("10:05"), "1000") +
                sqlLeitura("c1", "S12345", day("10:30"), "1040") +
                sqlLeitura("c1", "S12345", day("10:55"), "1100") +
                sqlLeitura("c1", "S99999", day("10:30"), "5000") +
                sqlLeitura("c1", "S99999", day("10:31"), "9000"),
            {{"10", {kRun, {"97", "pulsos", "pulsos", 100}, {"98", "horimetro", "horimetro", 0}}},
             {"11", {kRun, {"97", "pulsos", "pulsos", 0}, {"98", "horimetro", "horimetro", 0}}}}},
        CounterCase{"other_machines_get_no_counters",
                    "X12345",
                    sqlLeitura("c1", "X12345", day("10:05"), "1000") +
                        sqlLeitura("c1", "X12345", day("10:55"), "1100"),
                    {{"10", {kRun}}, {"11", {kRun}}}},
        CounterCase{"lower_case_s_is_not_a_counter_machine",
                    "s12345",
                    sqlLeitura("c1", "s12345", day("10:05"), "1000") +
                        sqlLeitura("c1", "s12345", day("10:55"), "1100"),
                    {{"10", {kRun}}, {"11", {kRun}}}},
        CounterCase{
            "a_reading_at_the_full_hour_counts_in_both_hours",
            "M1",
            sqlLeitura("c1", "M1", day("10:00"), "500") +
                sqlLeitura("c1", "M1", day("10:20"), "520") +
                sqlLeitura("c1", "M1", day("11:00"), "600") +
                sqlLeitura("c1", "M1", day("11:59"), "625") +
                sqlLeitura("horimetro", "M1", day("10:10"), "70") +
                sqlLeitura("horimetro", "M1", day("11:00"), "71") +
                sqlLeitura("horimetro", "M1", day("11:10"), "73"),
            {{"10", {kRun, {"97", "pulsos", "pulsos", 100}, {"98", "horimetro", "horimetro", 1}}},
             {"11", {kRun, {"97", "pulsos", "pulsos", 25}, {"98", "horimetro", "horimetro", 2}}}}},
        CounterCase{"a_counter_tag_missing_from_ttagmtconnect_is_not_written",
                    "P7",
                    "delete from ttagmtconnect where ttagmtconnect_id = '98';" +
                        sqlLeitura("c1", "P7", day("10:05"), "10") +
                        sqlLeitura("c1", "P7", day("10:06"), "17") +
                        sqlLeitura("horimetro", "P7", day("10:10"), "70") +
                        sqlLeitura("horimetro", "P7", day("10:50"), "72"),
                    {{"10", {kRun, {"97", "pulsos", "pulsos", 7}}},
                     {"11", {kRun, {"97", "pulsos", "pulsos", 0}}}}},
        CounterCase{"without_counter_tags_only_the_summaries_are_written",
                    "S5",
                    "delete from ttagmtconnect where ttagmtconnect_id in ('97', '98');" +
                        sqlLeitura("c1", "S5", day("10:05"), "10") +
                        sqlLeitura("c1", "S5", day("10:06"), "17"),
                    {{"10", {kRun}}, {"11", {kRun}}}}),
    testsupport::caseName);

// --- figures beyond 32 bits and counter resets ---------------------------------------

// Hours 10 to 12 of a machine; `fixture` goes on top of a summary at 09:00.
struct WideCase {
  std::string name;
  std::string serial;
  std::string fixture;
  Horas expected;  // hours "10", "11" and "12"
};

void PrintTo(const WideCase& c, std::ostream* os) { *os << c.name; }

class WideFigures : public HourConsolidator, public ::testing::WithParamInterface<WideCase> {};

Valor pulsos(long tempo) { return {"97", "pulsos", "pulsos", tempo}; }
const Valor kHorimetro0{"98", "horimetro", "horimetro", 0};

// Runs the same range twice with a later clock, so one test covers both storing large figures and
// replacing them in the next cycle.
TEST_P(WideFigures, are_stored_whole_and_the_next_cycle_goes_on) {
  const auto& c = GetParam();
  tdb->exec(sqlResumo(c.serial, day("09:00"), {igual("1", "RUN")}) + c.fixture);

  // At 12:30 hours 10 and 11 are due; an hour that failed would throw here.
  consolidar(c.serial, at(10), at(12), at(12, 30));
  // At 12:30 hour 12 is still the current hour, so the first run must leave it out.
  Horas first = c.expected;
  first.erase("12");
  EXPECT_EQ(horas(c.serial), first);

  // The next cycle redoes them and goes on to hour 12.
  consolidar(c.serial, at(10), at(12), at(13, 30));
  EXPECT_EQ(horas(c.serial), c.expected);
  // Hours 10 and 11 were written twice; three rows in all show that the second run replaced them
  // and did not add to them.
  EXPECT_EQ(scalar("select count(*) from consolidadohora"), "3");
}

// One such figure still fits in 32 signed bits, but the sum of two, 4000000000, does not, so the
// case tests the addition as well as the column.
constexpr long k2e9 = 2000000000L;
constexpr long k2p31 = 2147483648L;  // 2^31

// Changes after the first in an hour count with the seconds they report, hence STOP at 2 * k2e9.
// After a reset only the rise that follows counts: 3000000000, 7, 57 gives 50, and the 1000 gained
// before it is dropped. A reset as the last reading gives 0. The rise of 10^20 is cut to the
// largest bigint, while hour 12 still gives exactly 3, so the difference is taken before the
// figure is narrowed.
INSTANTIATE_TEST_SUITE_P(
    SecondsAndCounters, WideFigures,
    ::testing::Values(
        WideCase{"two_changes_of_2000000000_s_in_one_hour",
                 "X1",
                 sqlResumo("X1", day("10:10"), {mudou("1", "RUN", "STOP", 600)}) +
                     sqlResumo("X1", day("10:20"), {mudou("1", "STOP", "RUN", k2e9)}) +
                     sqlResumo("X1", day("10:30"), {mudou("1", "RUN", "STOP", 600)}) +
                     sqlResumo("X1", day("10:40"), {mudou("1", "STOP", "RUN", k2e9)}),
                 {{"10", {{"1", "tag1", "RUN", 600 + 600 + 1200}, {"1", "tag1", "STOP", 2 * k2e9}}},
                  {"11", {kRun}},
                  {"12", {kRun}}}},
        WideCase{"a_counter_crossing_2_to_the_31",
                 "S1",
                 sqlLeitura("c1", "S1", day("10:05"), "5") +
                     sqlLeitura("c1", "S1", day("10:55"), std::to_string(k2p31 + 5)) +
                     sqlLeitura("c1", "S1", day("11:30"), std::to_string(k2p31 + 90)) +
                     sqlLeitura("c1", "S1", day("11:59"), std::to_string(2 * k2p31 + 90)) +
                     sqlLeitura("c1", "S1", day("12:10"), std::to_string(2 * k2p31 + 100)) +
                     sqlLeitura("c1", "S1", day("12:20"), std::to_string(2 * k2p31 + 130)),
                 {{"10", {kRun, pulsos(k2p31), kHorimetro0}},
                  {"11", {kRun, pulsos(k2p31), kHorimetro0}},
                  {"12", {kRun, pulsos(30), kHorimetro0}}}},
        WideCase{"a_reset_from_3000000000_to_7_counts_the_increase_after_it",
                 "S2",
                 sqlLeitura("c1", "S2", day("10:05"), "2999999000") +
                     sqlLeitura("c1", "S2", day("10:20"), "3000000000") +
                     sqlLeitura("c1", "S2", day("10:30"), "7") +
                     sqlLeitura("c1", "S2", day("10:55"), "57") +
                     sqlLeitura("c1", "S2", day("11:10"), "60") +
                     sqlLeitura("c1", "S2", day("11:50"), "100") +
                     sqlLeitura("c1", "S2", day("12:10"), "100"),
                 {{"10", {kRun, pulsos(57 - 7), kHorimetro0}},
                  {"11", {kRun, pulsos(100 - 60), kHorimetro0}},
                  {"12", {kRun, pulsos(0), kHorimetro0}}}},
        WideCase{"a_reset_as_the_last_reading_gives_no_negative_figure",
                 "M3",
                 sqlLeitura("c1", "M3", day("10:05"), "3000000000") +
                     sqlLeitura("c1", "M3", day("10:50"), "7") +
                     sqlLeitura("horimetro", "M3", day("10:05"), "1000") +
                     sqlLeitura("horimetro", "M3", day("10:40"), "1040") +
                     sqlLeitura("horimetro", "M3", day("10:45"), "5") +
                     sqlLeitura("horimetro", "M3", day("10:50"), "50") +
                     sqlLeitura("c1", "M3", day("12:10"), "9") +
                     sqlLeitura("c1", "M3", day("12:20"), "19"),
                 {{"10", {kRun, pulsos(0), {"98", "horimetro", "horimetro", 50 - 5}}},
                  {"11", {kRun, pulsos(0), kHorimetro0}},
                  {"12", {kRun, pulsos(19 - 9), kHorimetro0}}}},
        WideCase{"an_increase_beyond_64_bits_is_held_at_the_largest_bigint",
                 "P4",
                 sqlLeitura("c1", "P4", day("10:05"), "0") +
                     sqlLeitura("c1", "P4", day("10:55"), "100000000000000000000") +
                     sqlLeitura("c1", "P4", day("12:10"), "100000000000000000000") +
                     sqlLeitura("c1", "P4", day("12:20"), "100000000000000000003"),
                 {{"10", {kRun, pulsos(std::numeric_limits<int64_t>::max()), kHorimetro0}},
                  {"11", {kRun, pulsos(0), kHorimetro0}},
                  {"12", {kRun, pulsos(3), kHorimetro0}}}}),
    testsupport::caseName);

TEST_F(HourConsolidator, an_hour_without_summaries_writes_nothing_and_keeps_earlier_rows) {
  // The counter rises from 10 to 17 in hour 10, but there is no summary. Were readings enough to
  // make an hour, the old rows would be replaced and a row with 7 would appear.
  tdb->exec(
      "insert into consolidadohora values ('OLD', 'S1', 10, 11, 3, 2024, '2024-03-11 10:00');"
      "insert into consolidadohoratag values ('OLDT', 'OLD', 'tag1', '1');"
      "insert into consolidadohoravalor values ('OLDT', 'RUN', 3600);" +
      sqlLeitura("c1", "S1", day("10:05"), "10") + sqlLeitura("c1", "S1", day("10:06"), "17"));
  consolidar("S1", at(10), at(11));

  EXPECT_EQ(horas("S1"), (Horas{{"10", {{"1", "tag1", "RUN", 3600}}}}));
  // The old identifier shows that the hour was left untouched, not rewritten with equal values.
  EXPECT_EQ(scalar("select string_agg(id, ',') from consolidadohora"), "OLD");
}

// --- replacement and failures ----------------------------------------------------------

TEST_F(HourConsolidator, consolidating_an_hour_again_replaces_it_with_new_identifiers) {
  tdb->exec(sqlResumo("S1", day("10:30"), {mudou("1", "A", "B", 100)}));
  consolidar("S1", at(10), at(10));
  const std::string first = scalar("select id from consolidadohora");
  // The tag identifiers are joined into one text so that scalar() can return them; the query below
  // splits it again and looks for survivors.
  const std::string firstTags =
      scalar("select string_agg(id, ',' order by id) from consolidadohoratag");

  consolidar("S1", at(10), at(10));

  EXPECT_EQ(scalar("select count(*) from consolidadohora"), "1");
  EXPECT_NE(scalar("select id from consolidadohora"), first);
  EXPECT_EQ(scalar("select count(*) from consolidadohoratag where id = any(string_to_array('" +
                   firstTags + "', ','))"),
            "0");
  EXPECT_EQ(scalar("select count(*) from consolidadohoratag"), "3");  // 1, 97, 98
  // A gets the 1800 seconds from 10:00 to 10:30 although the change reports only 100: the first
  // change in an hour is measured from the start of the hour. A sorts before B, so it is the front
  // row.
  EXPECT_EQ(horas("S1")["10"].front(), (Valor{"1", "tag1", "A", 1800}));
}

TEST_F(HourConsolidator, a_rejected_row_keeps_the_old_hour_and_the_next_hour_goes_on) {
  // The constraint makes the database refuse a value row of hour 10 only: that hour contains RUIM
  // from 10:20 to 10:40, while hour 11 is OK throughout.
  tdb->exec(
      "alter table consolidadohoravalor add constraint sem_ruim check (valor <> 'RUIM');"
      "insert into consolidadohora values ('OLD', 'S1', 10, 11, 3, 2024, '2024-03-11 10:00');"
      "insert into consolidadohoratag values ('OLDT', 'OLD', 'tag1', '1');"
      "insert into consolidadohoravalor values ('OLDT', 'RUN', 3600);" +
      sqlResumo("S1", day("10:20"), {mudou("1", "OK", "RUIM", 100)}) +
      sqlResumo("S1", day("10:40"), {mudou("1", "RUIM", "OK", 1200)}));
  consolidar("S1", at(10), at(11));

  const Horas stored = horas("S1");
  EXPECT_EQ(stored.at("10"), (std::vector<Valor>{{"1", "tag1", "RUN", 3600}}));
  // With the old identifier still there, the removal of the old hour and the insertion of the new
  // one must succeed or fail together.
  EXPECT_EQ(scalar("select id from consolidadohora where hora = 10"), "OLD");
  // The front row is the state tag; S1 is a counter machine, so rows for 97 and 98 follow it.
  EXPECT_EQ(stored.at("11").front(), (Valor{"1", "tag1", "OK", 3600}));
  EXPECT_EQ(log->count("[ERROR] [ConsolidadorHora] Erro ao salvar consolidado hora de S1 no banco "
                       "de dados"),
            1);
}

TEST_F(HourConsolidator, a_failed_aggregation_is_logged_and_skips_the_hour) {
  // The summary is stored first because it needs the table that is then dropped. From there on,
  // reading the summaries fails for each hour.
  tdb->exec(sqlResumo("S1", day("10:20"), {mudou("1", "OK", "RUIM", 100)}) +
            "drop table resumodetalhes cascade;");
  consolidar("S1", at(10), at(11));

  EXPECT_EQ(scalar("select count(*) from consolidadohora"), "0");
  // One line for each of hours 10 and 11: the error is caught per hour and the run goes on.
  EXPECT_EQ(log->count("[ERROR] [TConsolidadoHora] Erro ao consolidar resumos de S1: "), 2);
  EXPECT_TRUE(log->has("resumodetalhes")) << "the database's message follows";
}

TEST_F(HourConsolidator, a_failing_counter_query_ends_the_run) {
  tdb->exec(sqlResumo("S1", day("09:00"), {igual("1", "RUN")}) + "drop table c1;");
  // Unlike a failed aggregation, this error is not caught per hour but leaves consolidar().
  EXPECT_THROW(consolidar("S1", at(10), at(11)), db::DbError);
  // The summaries of hour 10 were readable, yet the hour is not stored without its counters.
  EXPECT_EQ(scalar("select count(*) from consolidadohora"), "0");
}

TEST_F(HourConsolidator, nothing_is_consolidated_when_stopped_or_when_the_range_is_reversed) {
  tdb->exec(sqlResumo("S1", day("09:00"), {igual("1", "RUN")}));
  // Set before the run starts, so not even the first hour is written.
  stop.set();
  consolidar("S1", at(10), at(11));
  EXPECT_EQ(scalar("select count(*) from consolidadohora"), "0");

  stop.reset();
  consolidar("S1", at(11), at(10));
  EXPECT_EQ(scalar("select count(*) from consolidadohora"), "0");

  // Equal bounds mean one hour, since both ends are included. The run also shows that the data was
  // fit to be consolidated, so the zeros above come from the stop and the reversed range.
  consolidar("S1", at(11), at(11));
  EXPECT_EQ(scalar("select count(*) from consolidadohora"), "1");
}

}  // namespace
