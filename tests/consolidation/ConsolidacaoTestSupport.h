#pragma once
// Shared by the day, week and month consolidator tests, the per-machine
// thread tests and the scheduler tests: settings for a test database, a
// settable clock, logging with notices switched on, and reads of the
// consolidation tables.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "consolidation/uConsolidador.Template.h"
#include "core/LogCapture.h"
#include "db/Database.h"
#include "db/Transaction.h"
#include "log/uRegisterLog.h"
#include "platform/Event.h"
#include "support/ConsolidadoFixtures.h"
#include "support/ScopedTimeZone.h"
#include "support/TestServers.h"
#include "util/DateTime.h"

namespace consolidacao {

using namespace ::consolidation;

inline db::ConnectionParams settingsFor(const testsupport::TestDatabase& tdb,
                                        const std::string& senha = "") {
  return testsupport::databaseParams(tdb.name(), senha);
}

// A clock the test sets; safe to read from any thread.
class Relogio {
 public:
  explicit Relogio(util::DateTime t) : ms_(t.time_since_epoch().count()) {}
  void set(util::DateTime t) { ms_.store(t.time_since_epoch().count()); }
  util::DateTime operator()() const {
    return util::DateTime(std::chrono::milliseconds(ms_.load()));
  }
  std::function<util::DateTime()> funcao() const {
    return [this] { return (*this)(); };
  }

 private:
  std::atomic<int64_t> ms_;
};

// Captures the log with NOTICE lines switched on, for the life of the object.
class LogComAvisos {
 public:
  LogComAvisos() : anteriores_(activeLogLevels.load()), captura_(LogCapture::install()) {
    activeLogLevels = logLevelInfo | logLevelNotice | logLevelError;
  }
  ~LogComAvisos() {
    activeLogLevels = anteriores_;
    logging::TRegisterLog::myFree();
  }
  LogCapture& operator*() const { return *captura_; }
  LogCapture* operator->() const { return captura_.get(); }

 private:
  uint16_t anteriores_;
  std::shared_ptr<LogCapture> captura_;
};

// The period starts stored for a machine in a period table, oldest first.
inline std::vector<std::string> periodos(db::Connection& conn, const std::string& tabela,
                                         const std::string& serial) {
  const db::Result r =
      conn.exec("select data from " + tabela + " where sensorid = :serial order by data",
                {{"serial", serial}});
  std::vector<std::string> datas;
  for (int i = 0; i < r.rowCount(); ++i)
    datas.push_back(util::formatDateTime("yyyy-mm-dd hh:nn", r.getDateTime(i, 0)));
  return datas;
}

// One value row of a stored period with its tag row.
struct Gravada {
  std::string tagRow;  // the tag row's id
  std::string tag, tagId, valor;
  int64_t tempo = 0;
  bool operator==(const Gravada& o) const {
    return std::tie(tag, tagId, valor, tempo) == std::tie(o.tag, o.tagId, o.valor, o.tempo);
  }
};
inline std::ostream& operator<<(std::ostream& os, const Gravada& f) {
  return os << "(" << f.tag << "/" << f.tagId << " " << f.valor << " " << f.tempo << ")";
}

// The figures of one period of a family ("hora", "dia", "semana", "mes"),
// ordered by tag identifier, tag and value.
inline std::vector<Gravada> figuras(db::Connection& conn, const std::string& familia,
                                    const std::string& serial, util::DateTime data) {
  const std::string p = "consolidado" + familia;
  const db::Result r =
      conn.exec("select t.id, t.tag, t.tagmtconnectid, v.valor, v.tempo from " + p + " c join " +
                    p + "tag t on t." + p + "id = c.id join " + p + "valor v on v." + p +
                    "tagid = t.id where c.sensorid = :serial and c.data = :data order by "
                    "t.tagmtconnectid, t.tag, v.valor",
                {{"serial", serial}, {"data", data}});
  std::vector<Gravada> f;
  for (int i = 0; i < r.rowCount(); ++i)
    f.push_back({r.getString(i, 0), r.getString(i, 1), r.getString(i, 2), r.getString(i, 3),
                 r.getInt64(i, 4)});
  return f;
}

// How many stored days, weeks and months differ, in any tag and value, from
// the sum of their hours (days) or days (weeks, months): 0 when all agree.
inline std::string sqlPeriodosQueNaoSomam() {
  return R"(
    with h as (select ch.sensorid, date_trunc('day', ch.data) as dia, t.tag, t.tagmtconnectid, v.valor, sum(v.tempo) as s
               from consolidadohora ch join consolidadohoratag t on t.consolidadohoraid = ch.id
               join consolidadohoravalor v on v.consolidadohoratagid = t.id group by 1, 2, 3, 4, 5),
         d as (select cd.sensorid, cd.data as dia, t.tag, t.tagmtconnectid, v.valor, sum(v.tempo) as s
               from consolidadodia cd join consolidadodiatag t on t.consolidadodiaid = cd.id
               join consolidadodiavalor v on v.consolidadodiatagid = t.id group by 1, 2, 3, 4, 5),
         w as (select cs.sensorid, cs.data as semana, t.tag, t.tagmtconnectid, v.valor, sum(v.tempo) as s
               from consolidadosemana cs join consolidadosemanatag t on t.consolidadosemanaid = cs.id
               join consolidadosemanavalor v on v.consolidadosemanatagid = t.id group by 1, 2, 3, 4, 5),
         m as (select cm.sensorid, cm.data as mes, t.tag, t.tagmtconnectid, v.valor, sum(v.tempo) as s
               from consolidadomes cm join consolidadomestag t on t.consolidadomesid = cm.id
               join consolidadomesvalor v on v.consolidadomestagid = t.id group by 1, 2, 3, 4, 5),
         hd as (select * from h where (sensorid, dia) in (select sensorid, data from consolidadodia)),
         dw as (select sensorid, date_trunc('week', dia) as semana, tag, tagmtconnectid, valor, sum(s) as s
                from d group by 1, 2, 3, 4, 5),
         dm as (select sensorid, date_trunc('month', dia) as mes, tag, tagmtconnectid, valor, sum(s) as s
                from d group by 1, 2, 3, 4, 5)
    select (select count(*) from d full join hd using (sensorid, dia, tag, tagmtconnectid, valor)
            where d.s is distinct from hd.s)
         + (select count(*) from w full join (select * from dw where (sensorid, semana) in
            (select sensorid, data from consolidadosemana)) x using (sensorid, semana, tag, tagmtconnectid, valor)
            where w.s is distinct from x.s)
         + (select count(*) from m full join (select * from dm where (sensorid, mes) in
            (select sensorid, data from consolidadomes)) x using (sensorid, mes, tag, tagmtconnectid, valor)
            where m.s is distinct from x.s))";
}

inline std::string escalar(db::Connection& conn, const std::string& sql,
                           const db::Params& params = {}) {
  const db::Result r = conn.exec(sql, params);
  return r.empty() || r.isNull(0, 0) ? std::string() : r.getString(0, 0);
}

// Seconds stored for a machine in a family of period tables ("hora", "dia",
// "semana", "mes"); none when the machine has no period there.
inline std::optional<int64_t> segundosGravados(db::Connection& conn, const std::string& familia,
                                               const std::string& serial) {
  const std::string p = "consolidado" + familia;
  const db::Params porSerial{{"serial", serial}};
  if (escalar(conn, "select count(*) from " + p + " where sensorid = :serial", porSerial) == "0")
    return std::nullopt;
  return std::stoll(escalar(conn,
                            "select coalesce(sum(v.tempo), 0) from " + p + " c join " + p +
                                "tag t on t." + p + "id = c.id join " + p + "valor v on v." + p +
                                "tagid = t.id where c.sensorid = :serial",
                            porSerial));
}

// Holds serial's lock in a session of its own, as the persistence thread
// holds it while it stores a summary, and runs start; once a session of the
// database waits for the lock (a write of the machine), runs sobATrava on
// the holding session and lets go. False when nothing came to wait.
inline bool enquantoAMaquinaEspera(const testsupport::TestDatabase& tdb, const std::string& serial,
                                   const std::function<void()>& start,
                                   const std::function<void(db::Connection&)>& sobATrava) {
  auto holder = fixtures::conectar(tdb);
  db::Transaction trava(holder);
  holder.exec(std::string("select ") + db::kLockMachineCall, {{"sensorid", serial}});
  start();
  const std::string waiting =
      "select count(*) from pg_locks where locktype = 'advisory' and not granted and database = "
      "(select oid from pg_database where datname = current_database())";
  const bool waited =
      testsupport::waitFor([&] { return tdb.scalar(waiting) != "0"; }, std::chrono::seconds(30));
  sobATrava(holder);
  trava.commit();
  return waited;
}

// Stores a late summary (fixtures::sqlResumoAtrasado) on conn in one statement.
inline void gravarAtrasado(db::Connection& conn, const std::string& sql) {
  conn.execCommand("do $late$ begin " + sql + " end $late$");
}

// Machines that the scheduler's cycles leave alone (no bias), so that only a
// reconsolidation request touches their periods, and periods stored with
// marked figures that show whether a request recomputed them. All in March
// 2024.

// A machine without a bias, with summaries every 5 minutes on 4 March.
inline std::string maquinaSemBias(const std::string& serial) {
  return fixtures::sqlMaquina(serial, std::nullopt) +
         fixtures::sqlResumos(serial, util::makeDateTime(2024, 3, 4),
                              util::makeDateTime(2024, 3, 4, 23, 55));
}

// The hours of days de to ate marked SEMEADO (7 s each).
inline std::string horasMarcadas(const std::string& serial, int de, int ate) {
  std::string sql;
  for (int d = de; d <= ate; ++d)
    for (int h = 0; h < 24; ++h)
      sql += fixtures::sqlHora(serial, util::makeDateTime(2024, 3, d, h),
                               {{"exec", "99", "SEMEADO", 7}});
  return sql;
}

// Stored days marked DIA (11 s each).
inline std::string diasMarcados(const std::string& serial, int de, int ate) {
  std::string sql;
  for (int d = de; d <= ate; ++d)
    sql += fixtures::sqlDia(serial, util::makeDateTime(2024, 3, d), {{"exec", "99", "DIA", 11}});
  return sql;
}

// A level consolidator (day, week or month) over a test database of its own,
// run by the test at a clock of its choosing; `stop` stays set, as it is
// outside termination, unless a test resets it.
template <class TNivel>
class ConsolidadorNivelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KOVA_REQUIRE_PG();
    tdb.emplace();
    conn.emplace(fixtures::conectar(*tdb));
  }
  void consolidar(util::DateTime de, util::DateTime ate, util::DateTime relogio) {
    auto c = TConsolidadorTemplate::Create<TNivel>(*conn, stop, [relogio] { return relogio; });
    c->consolidar("S1", de, ate);
  }

  testsupport::ScopedTimeZone tz{"America/Sao_Paulo"};
  std::optional<testsupport::TestDatabase> tdb;
  std::optional<db::Connection> conn;
  platform::Event stop{true};
};

}  // namespace consolidacao
