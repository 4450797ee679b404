#include "webapi/webapi.dao.pgConsolidatedDao.h"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <string>
#include <string_view>

#include "db/Transaction.h"

namespace webapi {
namespace {

using namespace std::chrono;

// Consolidated value rows of one family. The family's table names replace
// __CTABLE__ (a fixed name, never outside input); __MACHINES__ and __ACCESS__
// become the joins and conditions of who may read the rows; __FSP__ and
// __FTP__ the machine and tag filters, whose values are bound parameters.
constexpr std::string_view kConsolidatedTemplate =
    "select sensorid, data, tagmtconnectid, ttagmtconnect_nome, valor, tempo, tequipamento_nome "
    "from __CTABLE__ c inner join __CTABLE__tag ct on c.id = ct.__CTABLE__id "
    "inner join __CTABLE__valor cv on ct.id = cv.__CTABLE__tagid "
    "inner join ttagmtconnect mt on tagmtconnectid = ttagmtconnect_id "
    "__MACHINES__ "
    "where __ACCESS__data between :start_time and :end_time __FSP__ __FTP__ "
    "order by sensorid, data asc, tagmtconnectid::integer asc;";

// An API user reads the machines linked to an integration whose user key and
// API key match.
constexpr std::string_view kApiUserMachines =
    "inner join tequipamento e on c.sensorid = e.tsensor_id "
    "inner join tapiintegraitem ai on ai.tequipamento_id = e.tequipamento_id "
    "inner join tapiintegra a on a.tapiintegra_id = ai.tapiintegra_id "
    "inner join tusuario u on u.tusuario_id = a.tusuario_id";
// Ends in "and " because the template puts its date condition directly after the placeholder. The
// operator's replacement is empty, which leaves the date condition first.
constexpr std::string_view kApiUserAccess =
    "tusuario_key = :user_key and tapiintegra_codigo = :api_key and ";
// The operator reads every machine, named or not.
constexpr std::string_view kOperatorMachines =
    "left join lateral (select tequipamento_nome from tequipamento "
    "where tsensor_id = c.sensorid order by tequipamento_id limit 1) e on true";

// Every machine of tsensor (__FILTER__: nothing, or the one of :serial) with
// its name, its latest summary's instant and the activity tag's value in it.
constexpr std::string_view kMachineStatesSql = R"SQL(
select s.tsensor_id as serial,
       coalesce((select e.tequipamento_nome from tequipamento e
                  where e.tsensor_id = s.tsensor_id
                  order by e.tequipamento_id limit 1), $$$$) as nome,
       r.data as ultimo,
       (select d.valor from resumodetalhes d
         where d.resumoid = r.id and d.tagmtconnectid = $$99$$
         order by d.id limit 1) as estado
  from tsensor s
  left join lateral (select id, data from resumo
                      where sensorid = s.tsensor_id
                      order by data desc, id desc limit 1) r on true
 __FILTER__
 order by s.tsensor_id
)SQL";

// Tags that have at least one hourly row for the machine; the left join keeps those without an
// entry in ttagmtconnect. The ids are text, so they are ordered by length first: "9" comes before
// "10", which plain text order would reverse.
constexpr const char* kMachineTagsSql = R"SQL(
select ct.tagmtconnectid, coalesce(mt.ttagmtconnect_nome, $$$$) as nome
  from consolidadohora c
 inner join consolidadohoratag ct on c.id = ct.consolidadohoraid
  left join ttagmtconnect mt on mt.ttagmtconnect_id = ct.tagmtconnectid
 where c.sensorid = :serial
 group by ct.tagmtconnectid, mt.ttagmtconnect_nome
 order by length(ct.tagmtconnectid), ct.tagmtconnectid
)SQL";

// Seconds of the activity tag "99" in "ACTIVE" for one machine over eight
// periods, one row per period ordered by idx. current_date and
// current_timestamp are the database's clock.
constexpr const char* kOverallActiveSql = R"SQL(
with hora as (
  select c.data, cv.tempo
    from consolidadohora c
   inner join consolidadohoratag ct on c.id = ct.consolidadohoraid
   inner join consolidadohoravalor cv on ct.id = cv.consolidadohoratagid
   where c.sensorid = :sensorid and ct.tagmtconnectid = $$99$$ and cv.valor = $$ACTIVE$$
), dia as (
  select c.data, cv.tempo
    from consolidadodia c
   inner join consolidadodiatag ct on c.id = ct.consolidadodiaid
   inner join consolidadodiavalor cv on ct.id = cv.consolidadodiatagid
   where c.sensorid = :sensorid and ct.tagmtconnectid = $$99$$ and cv.valor = $$ACTIVE$$
)
select 0 as idx, $$today$$ as query, coalesce(sum(tempo), 0) as total_active
  from hora where data::date = current_date
union all
select 1, $$yesterday$$, coalesce(sum(tempo), 0)
  from dia where data::date = current_date - 1
union all
select 2, $$last24hours$$, coalesce(sum(tempo), 0)
  from hora where data between current_timestamp - interval '24 hours' and current_timestamp
union all
select 3, $$past24hours$$, coalesce(sum(tempo), 0)
  from hora where data between current_timestamp - interval '48 hours'
                           and current_timestamp - interval '24 hours'
union all
select 4, $$last7days$$, coalesce(sum(tempo), 0)
  from dia where data between current_date - 7 and current_date - 1
union all
select 5, $$past7days$$, coalesce(sum(tempo), 0)
  from dia where data between current_date - 14 and current_date - 8
union all
select 6, $$last28days$$, coalesce(sum(tempo), 0)
  from dia where data between current_date - 28 and current_date - 1
union all
select 7, $$past28days$$, coalesce(sum(tempo), 0)
  from dia where data between current_date - 56 and current_date - 29
order by idx
)SQL";

// Increases of the pulse counter tag "97" for one machine over ten periods,
// in one row. :lastHour is the start of the previous hour by the server's
// clock and :pastHour the start of the hour before the one :lastHour reads;
// the other periods follow the database's clock. The day windows
// span eight and 29 day rows (yesterday included in both). Each period is
// read on the (sensorid, data) index: the hours and days are not gathered
// whole first (not materialized), which for a machine with a year of hours
// cost a join of every one of them on every publication.
constexpr const char* kTotalPulsesSql = R"SQL(
with hora as not materialized (
  select c.data, cv.tempo
    from consolidadohora c
   inner join consolidadohoratag ct on c.id = ct.consolidadohoraid
   inner join consolidadohoravalor cv on ct.id = cv.consolidadohoratagid
   where c.sensorid = :sensorId and ct.tagmtconnectid = $$97$$
), dia as not materialized (
  select c.data, cv.tempo
    from consolidadodia c
   inner join consolidadodiatag ct on c.id = ct.consolidadodiaid
   inner join consolidadodiavalor cv on ct.id = cv.consolidadodiatagid
   where c.sensorid = :sensorId and ct.tagmtconnectid = $$97$$
)
select
  coalesce((select tempo from hora where data <= :lastHour
             order by data desc limit 1), 0) as lastHour,
  coalesce((select tempo from hora where data <= :pastHour
             order by data desc limit 1), 0) as pastHour,
  coalesce((select sum(tempo) from hora
             where data >= current_date and data < current_date + 1), 0) as today,
  coalesce((select sum(tempo) from hora
             where data >= current_date - 1 and data < current_date), 0) as yesterday,
  coalesce((select sum(tempo) from hora
             where data between current_timestamp - interval '25 hours'
                            and current_timestamp), 0) as last24hours,
  coalesce((select sum(tempo) from hora
             where data between current_timestamp - interval '49 hours'
                            and current_timestamp - interval '25 hours'), 0) as past24hours,
  coalesce((select sum(tempo) from dia
             where data between current_date - 8 and current_date - 1), 0) as last7days,
  coalesce((select sum(tempo) from dia
             where data between current_date - 16 and current_date - 9), 0) as past7days,
  coalesce((select sum(tempo) from dia
             where data between current_date - 29 and current_date - 1), 0) as last28days,
  coalesce((select sum(tempo) from dia
             where data between current_date - 58 and current_date - 30), 0) as past28days
)SQL";

// The search resumes behind the inserted text, so a replacement that itself contains the searched
// text is not expanded again and the loop ends. The searched text must not be empty, since that is
// found at every position. Placeholders inside longer names are replaced too: with
// consolidadohora, __CTABLE__tagid becomes consolidadohoratagid.
void replaceAll(std::string& text, std::string_view from, std::string_view to) {
  for (auto pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size()))
    text.replace(pos, from.size(), to);
}

// " and <column> in (:<prefix>0, :<prefix>1, ...)" with one bound parameter
// per value; "" without values.
std::string inListFilter(std::string_view column, std::string_view prefix,
                         const std::vector<std::string>& values, db::Params& params) {
  // No values means no restriction, not an empty result; "in ()" would be a syntax error in
  // PostgreSQL.
  if (values.empty()) return {};
  std::string sql = " and " + std::string(column) + " in (";
  for (size_t i = 0; i < values.size(); ++i) {
    const std::string name = std::string(prefix) + std::to_string(i);
    // Two serials with the prefix fsp_serial give " and sensorid in (:fsp_serial0, :fsp_serial1)".
    // Only generated names enter the SQL text. Lists that share one set of parameters need
    // different prefixes, or their names would collide.
    sql += (i ? ", :" : ":") + name;
    params.set(name, values[i]);
  }
  return sql + ")";
}

// Saturates instead of wrapping: 3,000,000,000 becomes 2,147,483,647, where a bare cast would give
// a negative number.
int32_t toInt32(int64_t v) {
  return static_cast<int32_t>(std::clamp<int64_t>(v, std::numeric_limits<int32_t>::min(),
                                                  std::numeric_limits<int32_t>::max()));
}

// Saturates at both ends: -1 becomes 0 rather than 4,294,967,295, and 5,000,000,000 becomes
// 4,294,967,295.
uint32_t toUInt32(int64_t v) {
  return static_cast<uint32_t>(std::clamp<int64_t>(v, 0, std::numeric_limits<uint32_t>::max()));
}

// Case matters, and an empty serial does not qualify. GetTotalPulses reports only the machines
// that pass this test.
bool beginsWithCapitalS(const std::string& serial) { return !serial.empty() && serial[0] == 'S'; }

// The start of the hour before the one whose row "data <= lastHour" reads.
// When the clocks skipped lastHour (03:05 on a day they jump from 02:00 to
// 03:00 gives 02:00), no row holds it and the hour read is the last that
// exists before it; the hour before that one is the one before the gap.
util::DateTime hourBeforeTheOneRead(util::DateTime lastHour) {
  util::DateTime read = lastHour;
  // No zone skips more than a few hours at once.
  for (int i = 0; i < 4 && !util::hourHasLocalTime(read); ++i) read -= hours{1};
  return read - hours{1};
}

// Seconds from today 00:00 to the start of the current hour.
int64_t secondsOfFullHoursToday(util::DateTime now) {
  // At 14:37 this is 14 * 3600 = 50,400; from 00:00 to 00:59 it is 0, which a caller must not
  // divide by.
  return duration_cast<seconds>(util::startOfHour(now) - util::startOfDay(now)).count();
}

}  // namespace

TPgConsolidatedDao::TPgConsolidatedDao(const db::ConnectionParams& database, TNowFunc now,
                                       std::stop_token stop)
    : TPgDao(database, std::move(now), std::move(stop)) {}

// The bounds go through as given, unlike in the day, week and month queries. From 08:30 to 11:00,
// a row stamped 08:00 is left out and one stamped 11:00 is included, because "between" takes both
// ends.
TConsolidatedList TPgConsolidatedDao::GetHourlyConsolidated(const TRequestInfo& request) {
  return getConsolidated("consolidadohora", &request, request.FilterSerials(), request.FilterTag(),
                         request.StartTime(), request.EndTime());
}

// Both bounds move back to midnight. A request from 11 March 15:00 to 12 March 10:00 then takes
// rows stamped 00:00 on either day; with the raw start, the row of 11 March would be missed. The
// last day is included even when only part of it is asked for.
TConsolidatedList TPgConsolidatedDao::GetDailyConsolidated(const TRequestInfo& request) {
  return getConsolidated("consolidadodia", &request, request.FilterSerials(), request.FilterTag(),
                         util::startOfDay(request.StartTime()),
                         util::startOfDay(request.EndTime()));
}

// Bounds move back to Monday 00:00: Wednesday 13 March 2024 becomes 11 March, so the weeks holding
// the start and the end are both included.
TConsolidatedList TPgConsolidatedDao::GetWeeklyConsolidated(const TRequestInfo& request) {
  return getConsolidated("consolidadosemana", &request, request.FilterSerials(),
                         request.FilterTag(), util::startOfWeek(request.StartTime()),
                         util::startOfWeek(request.EndTime()));
}

// From 15 January to 10 March the bounds become 1 January and 1 March, and rows stamped at either
// are included.
TConsolidatedList TPgConsolidatedDao::GetMonthlyConsolidated(const TRequestInfo& request) {
  return getConsolidated("consolidadomes", &request, request.FilterSerials(), request.FilterTag(),
                         util::startOfMonth(request.StartTime()),
                         util::startOfMonth(request.EndTime()));
}

// Reads one tag of one machine; the null request makes getConsolidated use the operator's joins.
// The bounds are not aligned to the level here: with ctDay, a start of 11 March 15:00 leaves out a
// row stamped at that day's midnight, so a caller who wants it must pass the start of the period.
TConsolidatedList TPgConsolidatedDao::GetMachineConsolidated(TConsolidatedType level,
                                                             const std::string& serial,
                                                             const std::string& tagId,
                                                             util::DateTime startTime,
                                                             util::DateTime endTime) {
  const char* table = nullptr;
  switch (level) {
    case TConsolidatedType::ctHour:
      table = "consolidadohora";
      break;
    case TConsolidatedType::ctDay:
      table = "consolidadodia";
      break;
    case TConsolidatedType::ctWeek:
      table = "consolidadosemana";
      break;
    case TConsolidatedType::ctMonth:
      table = "consolidadomes";
      break;
    // Throwing here keeps a null table name from reaching the template; each of the other levels
    // sets one.
    case TConsolidatedType::ctUnknown:
      throw std::invalid_argument("GetMachineConsolidated: no consolidation level");
  }
  // One-element lists produce a filter even for an empty serial or tag, so such a value narrows
  // the result and does not lift the restriction.
  return getConsolidated(table, nullptr, {serial}, {tagId}, startTime, endTime);
}

// A null apiUser selects the operator's reading; otherwise the request's two keys limit the rows
// to the machines of the matching integration. Each returned entry is one value of one tag in one
// period, so a tag with several values in a period gives several entries. Both variants of the
// machine join supply tequipamento_nome under the alias e, which lets one select list serve them.
TConsolidatedList TPgConsolidatedDao::getConsolidated(
    const char* table, const TRequestInfo* apiUser, const std::vector<std::string>& serials,
    const std::vector<std::string>& tags, util::DateTime startTime, util::DateTime endTime) {
  db::Params params{{"start_time", startTime}, {"end_time", endTime}};
  std::string sql(kConsolidatedTemplate);
  // A table name cannot be a bound parameter, so it is written into the text and must come from
  // the fixed names in the callers.
  replaceAll(sql, "__CTABLE__", table);
  if (apiUser) {
    // Bound only in this branch, since the operator's text has neither :user_key nor :api_key.
    params.set("user_key", apiUser->UserKey());
    params.set("api_key", apiUser->ApiKey());
    replaceAll(sql, "__MACHINES__", kApiUserMachines);
    replaceAll(sql, "__ACCESS__", kApiUserAccess);
  } else {
    replaceAll(sql, "__MACHINES__", kOperatorMachines);
    replaceAll(sql, "__ACCESS__", "");
  }
  // These calls add parameters as well as text, so both must run before the query is executed.
  replaceAll(sql, "__FSP__", inListFilter("sensorid", "fsp_serial", serials, params));
  replaceAll(sql, "__FTP__", inListFilter("tagmtconnectid", "ftp_tag", tags, params));

  const db::Result r = connection().exec(sql, params);
  // Looking the columns up by name once keeps the loop free of name searches and lets the select
  // list be reordered.
  const int cSerial = r.column("sensorid"), cData = r.column("data"),
            cTagId = r.column("tagmtconnectid"), cTag = r.column("ttagmtconnect_nome"),
            cValue = r.column("valor"), cTempo = r.column("tempo"),
            cMachine = r.column("tequipamento_nome");
  TConsolidatedList list;
  list.reserve(r.rowCount());
  for (int row = 0; row < r.rowCount(); ++row) {
    TConsolidated c;
    c.Serial = r.getString(row, cSerial);
    c.MachineName = r.getString(row, cMachine);
    c.Timestamp = r.getDateTime(row, cData);
    c.TagMTConnectId = r.getString(row, cTagId);
    c.TagMTConnect = r.getString(row, cTag);
    c.Value = r.getString(row, cValue);
    c.ElapsedTime = toUInt32(r.getInt64(row, cTempo));
    list.push_back(std::move(c));
  }
  return list;
}

// Without a serial every machine of tsensor is listed, including those that have no summary yet; a
// serial that tsensor does not hold gives an empty list.
TMachineStateList TPgConsolidatedDao::GetMachineStates(const std::optional<std::string>& serial) {
  db::Params params;
  std::string sql(kMachineStatesSql);
  if (serial) {
    params.set("serial", *serial);
    replaceAll(sql, "__FILTER__", "where s.tsensor_id = :serial");
  } else {
    replaceAll(sql, "__FILTER__", "");
  }
  const db::Result r = connection().exec(sql, params);
  const int cSerial = r.column("serial"), cName = r.column("nome"), cLast = r.column("ultimo"),
            cState = r.column("estado");
  TMachineStateList list;
  list.reserve(r.rowCount());
  for (int row = 0; row < r.rowCount(); ++row) {
    TMachineState m;
    m.Serial = r.getString(row, cSerial);
    m.Name = r.getString(row, cName);
    // The left join returns null in both columns for a machine without a summary, and the fields
    // then keep their defaults. A summary without tag 99 leaves only State unset.
    if (!r.isNull(row, cLast)) m.LastSummary = r.getDateTime(row, cLast);
    if (!r.isNull(row, cState)) m.State = r.getString(row, cState);
    list.push_back(std::move(m));
  }
  return list;
}

TMachineTagList TPgConsolidatedDao::GetMachineTags(const std::string& serial) {
  const db::Result r = connection().exec(kMachineTagsSql, {{"serial", serial}});
  TMachineTagList list;
  list.reserve(r.rowCount());
  // Columns are read by position, 0 for the id and 1 for the name, so the select list must keep
  // its order.
  for (int row = 0; row < r.rowCount(); ++row)
    list.push_back({r.getString(row, 0), r.getString(row, 1)});
  return list;
}

TOverallActiveStatusList TPgConsolidatedDao::GetOverralActive(const TRequestInfo& /*request*/,
                                                              const TMachineList& machines) {
  constexpr double kDay = 86400, kWeek = 604800, kFourWeeks = 2419200;
  TOverallActiveStatusList list;
  if (machines.empty()) return list;
  db::PreparedStatement stmt = connection().prepare(kOverallActiveSql);
  for (const auto& machine : machines) {
    const db::Result r = stmt.exec({{"sensorid", machine.Serial}});
    const int cTotal = r.column("total_active");
    auto total = [&](int idx) { return static_cast<double>(r.getSaturatedInt64(idx, cTotal)); };
    auto percent = [](double active, double divisor) {
      return static_cast<float>(active / divisor * 100.0);
    };

    TOverallActiveStatus s;
    s.Serial = machine.Serial;
    s.MachineName = machine.Name;
    // During the first hour of the day no full hour has passed: the divisor
    // is 0 and there can be no active time yet, so Today reports 0.
    const double todayDivisor = static_cast<double>(secondsOfFullHoursToday(serverNow()));
    s.Today = todayDivisor > 0 ? percent(total(0), todayDivisor) : 0.0f;
    s.Yesterday = percent(total(1), kDay);
    s.Last24Hours = percent(total(2), kDay);
    s.Past24Hours = percent(total(3), kDay);
    s.Last7Days = percent(total(4), kWeek);
    s.Past7Days = percent(total(5), kWeek);
    s.Last28Days = percent(total(6), kFourWeeks);
    s.Past28Days = percent(total(7), kFourWeeks);
    list.push_back(std::move(s));
  }
  return list;
}

TTotalPulsesList TPgConsolidatedDao::GetTotalPulses(const TRequestInfo& /*request*/,
                                                    const TMachineList& machines) {
  TTotalPulsesList list;
  if (std::none_of(machines.begin(), machines.end(),
                   [](const TMachineInfo& m) { return beginsWithCapitalS(m.Serial); }))
    return list;

  const util::DateTime now = serverNow();
  const util::DateTime lastHour = util::startOfHour(now) - minutes(60);
  const util::DateTime pastHour = hourBeforeTheOneRead(lastHour);
  // Right after a new installation's first cycle the hour and day tables are
  // large but not yet analysed: a plan made then would scan a whole tag table
  // for every machine. Without sequential scans the reads stay on the indexes.
  db::Transaction readOnIndexes(connection());
  connection().exec("set local enable_seqscan = off");
  db::PreparedStatement stmt = connection().prepare(kTotalPulsesSql);
  for (const auto& machine : machines) {
    if (!beginsWithCapitalS(machine.Serial)) continue;
    const db::Result r =
        stmt.exec({{"sensorId", machine.Serial}, {"lastHour", lastHour}, {"pastHour", pastHour}});
    auto column = [&](int col) {
      return r.rowCount() > 0 ? toInt32(r.getSaturatedInt64(0, col)) : 0;
    };
    TTotalPulses t;
    t.machineSerial = machine.Serial;
    t.machineName = machine.Name;
    t.lastHour = column(0);
    t.pastHour = column(1);
    t.today = column(2);
    t.yesterday = column(3);
    t.last24hours = column(4);
    t.past24hours = column(5);
    t.last7days = column(6);
    t.past7days = column(7);
    t.last28days = column(8);
    t.past28days = column(9);
    list.push_back(std::move(t));
  }
  readOnIndexes.commit();
  return list;
}

}  // namespace webapi
