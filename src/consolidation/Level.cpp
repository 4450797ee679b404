/*
 * Describes the four consolidation levels as constant tables of names, functions and log texts,
 * and builds each level's SQL from those names. Hours are made from summaries, days from hours,
 * and weeks and months both from days, so a level's source is the table of another level, except
 * for hours. The functions start and next delimit the periods, read and rangeSql give their
 * figures, and periodRow gives the row to store. Table names are spliced into the SQL, while
 * serials and dates stay named parameters for the caller to bind.
 */
#include "consolidation/Level.h"

#include <chrono>
#include <cstdint>
#include <utility>

#include "consolidation/uConsolidador.Hora.h"
#include "consolidation/uConsolidador.Periodo.h"
#include "model/ConsolidaDia.Consolidador.h"
#include "model/ConsolidaHora.Consolidador.h"
#include "model/ConsolidadoSemana.h"
#include "model/uConsolidadoMes.h"

namespace consolidation {

namespace {

// Each instance has exactly the signature of createWriter, so its address can be stored in a level
// as a plain function pointer.
template <class TEscritor>
std::unique_ptr<TConsolidadorTemplate> criar(db::Connection& conn, platform::Event& parada,
                                             Level::TRelogio relogio) {
  return TConsolidadorTemplate::Create<TEscritor>(conn, parada, std::move(relogio));
}

// One figure per row of a day, week or month table: one value each.
template <class TTabela>
std::vector<TFigura> figurasDe(const TTabela& tabela) {
  std::vector<TFigura> figuras;
  figuras.reserve(tabela.size());
  for (const auto& linha : tabela.rows()) {
    // Chosen at compile time by the row type's spelling: rows with tagid keep their seconds in
    // tempo, the others use tagID and tempoAcumulado. A row type that mixes the two does not
    // compile.
    if constexpr (requires { linha.tagid; })
      figuras.push_back({linha.tag, linha.tagid, {{linha.valor, linha.tempo}}});
    else
      figuras.push_back({linha.tag, linha.tagID, {{linha.valor, linha.tempoAcumulado}}});
  }
  return figuras;
}

// For log texts only: 5 March gives 05/03, without the year.
std::string diaMes(util::DateTime inicio) { return util::formatDateTime("dd/mm", inicio); }
std::string semana(util::DateTime inicio) { return std::to_string(util::isoWeek(inicio)); }

}  // namespace

// The only level without a truncUnit: its figures come one period at a time through read, so
// rangeSql must not be used with it. Its next function also differs from plain clock arithmetic,
// because a local day can lack an hour.
const Level nivelHora{
    .code = 'H',
    .name = "horas",
    .table = "consolidadohora",
    .columns = "id, sensorid, hora, dia, mes, ano, data",
    .source = "resumo",
    .onlyWithSummaries = false,
    .start = &util::startOfHour,
    // Local hours the clocks skip have no row.
    .next = &util::nextLocalHour,
    .createWriter = &criar<TConsolidadorHora>,
    .read =
        [](db::Connection& conn, const std::string& serial, util::DateTime inicio) {
          // The hour is passed beside the period start: a start of 14:00 gives 14.
          return figurasDaHora(model::ConsolidaHora::TConsolidador(conn).get(
              serial, inicio, static_cast<uint16_t>(util::hourOf(inicio))));
        },
    .truncUnit = "",
    .periodRow =
        [](const std::string& id, const std::string& serial, util::DateTime inicio) {
          const util::DateParts p = util::parts(inicio);
          // The values must follow the order of columns: 5 March 2024 14:00 gives hour 14, day 5,
          // month 3, year 2024, then the start itself.
          return std::vector<db::Value>{id, serial, p.hour, p.day, p.month, p.year, inicio};
        },
    .consolidatingText =
        [](const std::string& serial, util::DateTime inicio) {
          return "[ConsolidadorHora] Consolidando hora " + std::to_string(util::hourOf(inicio)) +
                 " do dia " + util::formatDateTime("dd/mm/yyyy", inicio) + " de " + serial;
        },
    .readErrorText =
        [](const std::string& serial, util::DateTime) {
          return "[TConsolidadoHora] Erro ao consolidar resumos de " + serial;
        },
    .emptyText = "[ConsolidadorHora] Nenhum resumo consolidado",
    .saveErrorText =
        [](const std::string& serial, util::DateTime) {
          return "[ConsolidadorHora] Erro ao salvar consolidado hora de " + serial +
                 " no banco de dados";
        },
    .threadErrorPrefix = "[ThConsolidadorHoraHora] Serial: ",
    .threadTimingPrefix = "[ThConsolidadorHora] Fim da consolidação. Em: ",
    .timingNamesRange = true,
};

// The writer template takes this very object as its argument, which works inside the object's own
// initializer because only its identity is needed there, not its contents.
const Level nivelDia{
    .code = 'D',
    .name = "dias",
    .table = "consolidadodia",
    .columns = "id, sensorid, dia, mes, ano, data",
    .source = "consolidadohora",
    .onlyWithSummaries = true,
    .start = &util::startOfDay,
    .next = [](util::DateTime e) { return e + std::chrono::days(1); },
    .createWriter = &criar<TConsolidadorDe<nivelDia>>,
    .read =
        [](db::Connection& conn, const std::string& serial, util::DateTime inicio) {
          return figurasDe(model::ConsolidaDia::TConsolidador(conn).get(serial, inicio));
        },
    .truncUnit = "day",
    .periodRow =
        [](const std::string& id, const std::string& serial, util::DateTime inicio) {
          const util::DateParts p = util::parts(inicio);
          return std::vector<db::Value>{id, serial, p.day, p.month, p.year, inicio};
        },
    .consolidatingText =
        [](const std::string& serial, util::DateTime inicio) {
          return "[ConsolidadorDia] Consolidado dia " + diaMes(inicio) + " do serial " + serial;
        },
    .readErrorText =
        [](const std::string& serial, util::DateTime) {
          return "[ConsolidadorDia] Erro ao consolidar os dias de " + serial;
        },
    .emptyText = "[ConsolidadorDia] Nenhuma hora consolidada",
    .saveErrorText =
        [](const std::string& serial, util::DateTime inicio) {
          return "[ConsolidadorDia] Erro ao salvar o consolidado do dia " + diaMes(inicio) +
                 " do serial " + serial + " no banco.";
        },
    .threadErrorPrefix = "[ThConsolidadorDia] Serial: ",
    .threadTimingPrefix = "[ThConsolidadorDia] Fim da consolidação. Em: ",
    .timingNamesRange = true,
};

// Steps seven days from one week start to the next, so every later period keeps the alignment that
// start gave the first.
const Level nivelSemana{
    .code = 'S',
    .name = "semanas",
    .table = "consolidadosemana",
    .columns = "id, sensorid, semana, ano, data",
    .source = "consolidadodia",
    .onlyWithSummaries = true,
    .start = &util::startOfWeek,
    .next = [](util::DateTime e) { return e + std::chrono::days(7); },
    .createWriter = &criar<TConsolidadorDe<nivelSemana>>,
    .read =
        [](db::Connection& conn, const std::string& serial, util::DateTime inicio) {
          // The temporary table lives until figurasDe returns; the figures own their strings, so
          // nothing points back into it.
          return figurasDe(model::TConsolidadoSemana(serial, inicio, conn));
        },
    .truncUnit = "week",
    .periodRow =
        [](const std::string& id, const std::string& serial, util::DateTime inicio) {
          return std::vector<db::Value>{id, serial, util::isoWeek(inicio), util::yearOf(inicio),
                                        inicio};
        },
    .consolidatingText =
        [](const std::string& serial, util::DateTime inicio) {
          return "[ConsolidadorSemana] Consolidado semana " + semana(inicio) + " do serial " +
                 serial;
        },
    .readErrorText =
        [](const std::string& serial, util::DateTime inicio) {
          return "[ConsolidadorSemana] Erro ao consolidar a semana " + semana(inicio) +
                 " do serial " + serial;
        },
    .emptyText = "[ConsolidadorSemana] Nenhum dia consolidado em semana",
    .saveErrorText =
        [](const std::string& serial, util::DateTime inicio) {
          return "[ConsolidadorSemana] Erro ao persistir consolidado de " + serial + " da semana " +
                 semana(inicio) + " no banco de dados.";
        },
    .threadErrorPrefix = "[ThConsolidadorSemana] Serial: ",
    .threadTimingPrefix = "[ThConsolidadorSemana] Fim da consolidação. Em: ",
    .timingNamesRange = false,
};

// Made from days rather than weeks, as a week can straddle two months. Month lengths vary, so next
// uses addMonths: 1 January leads to 1 February, then to 1 March.
const Level nivelMes{
    .code = 'M',
    .name = "meses",
    .table = "consolidadomes",
    .columns = "id, sensorid, mes, ano, data",
    .source = "consolidadodia",
    .onlyWithSummaries = true,
    .start = &util::startOfMonth,
    .next = [](util::DateTime e) { return util::addMonths(e, 1); },
    .createWriter = &criar<TConsolidadorDe<nivelMes>>,
    .read =
        [](db::Connection& conn, const std::string& serial, util::DateTime inicio) {
          return figurasDe(model::TConsolidadoMes(serial, inicio, conn));
        },
    .truncUnit = "month",
    .periodRow =
        [](const std::string& id, const std::string& serial, util::DateTime inicio) {
          const util::DateParts p = util::parts(inicio);
          return std::vector<db::Value>{id, serial, p.month, p.year, inicio};
        },
    .consolidatingText =
        [](const std::string& serial, util::DateTime inicio) {
          return "[ConsolidadorMes] Consolidador o mês " + util::formatDateTime("mm/yyyy", inicio) +
                 " do serial " + serial;
        },
    .readErrorText =
        [](const std::string& serial, util::DateTime inicio) {
          return "[ConsolidadorMes] Erro ao consolidar dias do mês " +
                 util::formatDateTime("mm/yy", inicio) + " do serial " + serial + " em meses";
        },
    .emptyText = "[ConsolidadorMes] Nenhum dia consolidado em mês",
    .saveErrorText =
        [](const std::string& serial, util::DateTime) {
          return "[ConsolidadorMes] Erro ao persistir consolidado mês do serial " + serial +
                 " no banco de dados";
        },
    .threadErrorPrefix = "[ThConsolidadorMes] Serial: ",
    .threadTimingPrefix = "[ThConsolidadorMes] Fim da consolidação. Em: ",
    .timingNamesRange = false,
};

std::string Level::rangeSql() const {
  // Only the constant names of the level go into the text; it has no values.
  const std::string s(source), u(truncUnit);
  // For months, days of 3 and 4 May holding the same tag and value for 600 and 900 seconds come
  // out as one row: periodo 1 May, tempo 1500. The inner joins drop rows without tags or values,
  // so a period without figures is absent from the result.
  return "select date_trunc('" + u + "', p.data) as periodo, t.tag, t.tagmtconnectid, v.valor, " +
         "sum(v.tempo) as tempo from " + s + " p join " + s + "tag t on (t." + s +
         "id = p.id) join " + s + "valor v on (v." + s +
         "tagid = t.id) where p.sensorid = :serial and p.data >= :inicio and p.data < :fim " +
         "group by 1, 2, 3, 4 order by 1, 3;";
}

std::string Level::storedSql() const {
  // Only the constant names of the level go into the text; the rest are
  // parameters.
  const std::string t(table);
  // The left joins keep period and tag rows that have nothing under them. Column comvalor tests
  // the join key, which is set in every matched value row, so a stored null valor is not mistaken
  // for a missing row.
  return "select c.data as periodo, g.id as linha, g.tag, g.tagmtconnectid, v." + t +
         "tagid is not null as comvalor, v.valor, v.tempo from " + t + " c left join " + t +
         "tag g on (g." + t + "id = c.id) left join " + t + "valor v on (v." + t +
         "tagid = g.id) where c.sensorid = :serial and c.data = any(:datas::timestamp[])";
}

std::string Level::uncoveredSql() const {
  // Only the constant names of the levels go into the text; the serial is a
  // parameter.
  const bool deHoras = source == nivelHora.table;
  // The interval is the length of one source row: after a last hour row of 13:00 the search starts
  // at 14:00, after a last day row of 4 May at 5 May. Without source rows max is null, the sum is
  // null too, and coalesce falls back to -infinity, so all the machine's lines count.
  return "select min(d.datahora) as data from resumodetalhes d where d.sensor_id = :serial and "
         "d.datahora >= coalesce((select max(f.data) from " +
         std::string(source) + " f where f.sensorid = :serial) + interval '" +
         (deHoras ? "1 hour" : "1 day") +
         "', '-infinity'::timestamp) and d.tagmtconnectid in (select ttagmtconnect_id from "
         "ttagmtconnect where ttagmtconnect_gerarnovoregistro = 1)";
}

// The count alone would miss one row removed and another added; the hash sum shows it, and does
// not depend on row order. Only identifiers are hashed, not figures. An empty range gives 0 and 0,
// as coalesce replaces the null sum.
std::string Level::fingerprintSql() const {
  // Only the constant names of the level go into the text; the rest are
  // parameters.
  return "select :desde::timestamp as desde, count(*) as linhas, "
         "coalesce(sum(hashtextextended(id, 0)), 0) as soma from " +
         std::string(source) + " where sensorid = :serial and data between :desde and :ate";
}

// The argument is pasted in as SQL, so it must be a placeholder or column such as :serial or
// s.tsensor_id, not a serial's text. The parentheses make the result usable as a single value in a
// select list.
std::string Level::firstRowOf(std::string_view sensor) const {
  return "(select min(b.data) from " + std::string(source) +
         " b where b.sensorid = " + std::string(sensor) + ")";
}

// With no from clause the query returns exactly one row, so reconsolidarCom can test row 0 for
// null without checking the row count.
std::string Level::firstRowSql() const {
  // Only the constant names of the level go into the text; the serial is a
  // parameter.
  return "select " + firstRowOf(":serial") + " as primeiro";
}

// The scheduler reads these columns by name. A null ultimo makes it start at primeiro; otherwise
// it starts at next(ultimo), so a last stored day of 4 May resumes at 5 May.
std::string Level::selectionSql() const {
  // Only the constant names of the level go into the text; it has no values.
  // Each figure is looked up per active machine on its (sensorid, data)
  // index, so a pass with nothing to do does not read the whole tables.
  std::string sql = "select s.tsensor_id, " + firstRowOf("s.tsensor_id") +
                    " as primeiro, (select max(u.data) from " + std::string(table) +
                    " u where u.sensorid = s.tsensor_id) as ultimo, tzbias from tsensor s "
                    "where (s.expirar is null or s.expirar >= current_date)";
  // Appended to the where clause, whose expiry test is in parentheses so that this condition binds
  // to both of its halves. Hours skip it: a machine without summaries then has a null primeiro and
  // is left out by the scheduler.
  if (onlyWithSummaries)
    sql += " and exists (select 1 from resumo r where r.sensorid = s.tsensor_id)";
  // The semicolon ends the statement, so further conditions must be added above.
  sql += " order by s.tsensor_id;";
  return sql;
}

}  // namespace consolidation
