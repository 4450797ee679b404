/*
 * Seeds a test's own database through one connection that the constructor opens and the add
 * methods share. A consolidated value sits three levels deep: addValue gets the period row from
 * periodId, hangs a tag row under it through tagId and then stores the value. The ids of period
 * rows and hour tag rows are kept in maps, so later values join rows already inserted through the
 * same object. Rows written directly through conn() are unknown to these maps.
 */
#include "WebapiTestData.h"

#include <unistd.h>

#include <atomic>
#include <random>
#include <stdexcept>

#include "util/RowId.h"

namespace webapitest {
namespace {

// Table and column names of one family, put into the SQL text by concatenation because identifiers
// can't be bound as parameters. parentColumn is the tag table's reference to its period row,
// tagColumn the value table's reference to its tag row. tablesOf fills the fields by position, so
// their order matters.
struct FamilyTables {
  const char* period;
  const char* tag;
  const char* parentColumn;
  const char* value;
  const char* tagColumn;
};

FamilyTables tablesOf(Family family) {
  switch (family) {
    case Family::Hour:
      return {"consolidadohora", "consolidadohoratag", "consolidadohoraid", "consolidadohoravalor",
              "consolidadohoratagid"};
    case Family::Day:
      return {"consolidadodia", "consolidadodiatag", "consolidadodiaid", "consolidadodiavalor",
              "consolidadodiatagid"};
    case Family::Week:
      return {"consolidadosemana", "consolidadosemanatag", "consolidadosemanaid",
              "consolidadosemanavalor", "consolidadosemanatagid"};
    case Family::Month:
      return {"consolidadomes", "consolidadomestag", "consolidadomesid", "consolidadomesvalor",
              "consolidadomestagid"};
  }
  // Reached only by a value outside the four enumerators, since each case returns.
  throw std::logic_error("unknown family");
}

db::ConnectionParams paramsOf(const std::string& database) {
  const auto& pg = testsupport::pgServer();
  return db::ConnectionParams{pg.host, pg.port, database, pg.user, pg.password};
}

// An absent text is bound as SQL null, while an empty string stays an empty string.
db::Value optionalText(const std::optional<std::string>& v) {
  if (v) return *v;
  return std::monostate{};
}

}  // namespace

// The process id tells processes running at the same time apart, the salt one that gets a used id
// again, and the counter the calls within one process. With process id 4711 and salt 82, the third
// call returns "4711x82x2". The counter is atomic, so threads may call this together.
std::string uniqueSuffix() {
  static std::atomic<int> counter{0};
  static const unsigned salt = std::random_device{}() % 100000;
  return std::to_string(::getpid()) + "x" + std::to_string(salt) + "x" + std::to_string(counter++);
}

// db_ is declared before conn_, so the database name exists when the connection parameters are
// built. On destruction the connection goes first, before the database it points to.
SeededDatabase::SeededDatabase() : conn_(paramsOf(db_.name())) { conn_.open(); }

db::ConnectionParams SeededDatabase::settings() const {
  return testsupport::databaseParams(db_.name());
}

// Asked of the server rather than of this host, so that seeded times and the SQL that compares
// against them share one clock and one session time zone.
util::DateTime SeededDatabase::hourStart() {
  return conn_.exec("select date_trunc('hour', localtimestamp)").getDateTime(0, 0);
}

util::DateTime SeededDatabase::today() {
  return conn_.exec("select current_date::timestamp").getDateTime(0, 0);
}

void SeededDatabase::addMachine(const std::string& serial, std::optional<std::string> mac,
                                std::optional<int> expiresInDays) {
  // A null stays null through the date addition, which leaves expirar null. Otherwise 0 gives
  // today and -1 yesterday. The integer cast in the statement fixes the parameter's type, so that
  // the sum means a number of days even for null.
  db::Value days = std::monostate{};
  if (expiresInDays) days = int32_t{*expiresInDays};
  conn_.execCommand(
      "insert into tsensor (tsensor_id, tsensor_mac, expirar, tzbias) values (:serial, :mac, "
      "current_date + :days::integer, 0)",
      {{"serial", serial}, {"mac", optionalText(mac)}, {"days", days}});
}

void SeededDatabase::addSummary(const std::string& serial, util::DateTime taken,
                                const std::vector<std::pair<std::string, std::string>>& tagValues) {
  // The id is made here rather than by the database because every detail row below has to refer to
  // it. An empty tagValues leaves a summary without details.
  const std::string id = util::NewRowId();
  conn_.execCommand("insert into resumo (id, data, sensorid) values (:id, :data, :serial)",
                    {{"id", id}, {"data", taken}, {"serial", serial}});
  for (const auto& [tag, value] : tagValues)
    conn_.execCommand(
        "insert into resumodetalhes (resumoid, id, tagmtconnectid, valor, sensor_id, datahora) "
        "values (:resumo, :id, :tag, :valor, :serial, :data)",
        {{"resumo", id},
         {"id", util::NewRowId()},
         {"tag", tag},
         {"valor", value},
         {"serial", serial},
         {"data", taken}});
}

void SeededDatabase::addTag(const std::string& id, const std::string& name) {
  conn_.execCommand(
      "insert into ttagmtconnect (ttagmtconnect_id, ttagmtconnect_nome) values (:id, :name)",
      {{"id", id}, {"name", name}});
}

std::string SeededDatabase::periodId(Family family, const std::string& serial,
                                     util::DateTime periodStart) {
  // The start is compared as given and not truncated: 10:00 and 10:05 make two hour rows, so
  // callers pass the exact start of the period.
  const auto key = std::make_tuple(family, serial, periodStart);
  if (auto it = periods_.find(key); it != periods_.end()) return it->second;
  const std::string id = util::NewRowId();
  conn_.execCommand(std::string("insert into ") + tablesOf(family).period +
                        " (id, sensorid, data) values (:id, :serial, :data)",
                    {{"id", id}, {"serial", serial}, {"data", periodStart}});
  // Remembered only after the insert, so an insert that throws leaves no id of a row that doesn't
  // exist.
  periods_.emplace(key, id);
  return id;
}

std::string SeededDatabase::tagId(Family family, const std::string& parentId,
                                  const std::string& tagMTConnectId) {
  // The hour family keeps one tag row per tag and hour; the others one tag
  // row per value.
  const auto key = std::make_tuple(family, parentId, tagMTConnectId);
  // Two values for tag 99 in the same hour end up as two value rows under one tag row. In the same
  // day they get two tag rows with one value row each. The parent id is part of the key, so
  // another hour or machine never shares the row.
  if (family == Family::Hour) {
    if (auto it = hourTags_.find(key); it != hourTags_.end()) return it->second;
  }
  const auto t = tablesOf(family);
  const std::string id = util::NewRowId();
  conn_.execCommand(std::string("insert into ") + t.tag + " (id, " + t.parentColumn +
                        ", tag, tagmtconnectid) values (:id, :parent, :tag, :tagid)",
                    {{"id", id},
                     {"parent", parentId},
                     {"tag", "tag " + tagMTConnectId},
                     {"tagid", tagMTConnectId}});
  if (family == Family::Hour) hourTags_.emplace(key, id);
  return id;
}

void SeededDatabase::addValue(Family family, const std::string& serial, util::DateTime periodStart,
                              const std::string& tagMTConnectId, const std::string& valor,
                              int64_t tempo) {
  const auto t = tablesOf(family);
  // The inner call runs first, so the rows are created from the top down: period, tag, value.
  // Repeating a call with equal arguments adds another value row, as values are never looked up.
  const std::string tag = tagId(family, periodId(family, serial, periodStart), tagMTConnectId);
  conn_.execCommand(std::string("insert into ") + t.value + " (" + t.tagColumn +
                        ", valor, tempo) values (:tag, :valor, :tempo)",
                    {{"tag", tag}, {"valor", valor}, {"tempo", tempo}});
}

void SeededDatabase::addUser(const std::string& userId, const std::string& userKey,
                             std::optional<double> offsetHours) {
  db::Value zone = std::monostate{};
  // The zone row goes in before the user that refers to it; user "u1" gets zone "tz-u1". An offset
  // of 0 still makes a row, and only nullopt leaves the user's ttimezone_id null.
  if (offsetHours) {
    zone = "tz-" + userId;
    conn_.execCommand(
        "insert into ttimezone (ttimezone_id, ttimezone_offset) values (:id, :offset)",
        {{"id", zone}, {"offset", *offsetHours}});
  }
  conn_.execCommand(
      "insert into tusuario (tusuario_id, tusuario_key, ttimezone_id) values (:id, :key, :zone)",
      {{"id", userId}, {"key", userKey}, {"zone", zone}});
}

void SeededDatabase::addIntegration(const std::string& integrationId, const std::string& userId,
                                    const std::string& apiKey) {
  // The user id is passed on unchecked: it is the one given to addUser.
  conn_.execCommand(
      "insert into tapiintegra (tapiintegra_id, tusuario_id, tapiintegra_codigo) values (:id, "
      ":user, :key)",
      {{"id", integrationId}, {"user", userId}, {"key", apiKey}});
}

void SeededDatabase::addEquipment(const std::string& equipmentId, const std::string& serial,
                                  const std::string& name) {
  conn_.execCommand(
      "insert into tequipamento (tequipamento_id, tsensor_id, tequipamento_nome) values (:id, "
      ":serial, :name)",
      {{"id", equipmentId}, {"serial", serial}, {"name", name}});
}

// Joins the ids given to addIntegration and addEquipment. A machine is reached from an integration
// through its equipment row, which carries the serial.
void SeededDatabase::link(const std::string& integrationId, const std::string& equipmentId) {
  conn_.execCommand(
      "insert into tapiintegraitem (tapiintegra_id, tequipamento_id) values (:integration, "
      ":equipment)",
      {{"integration", integrationId}, {"equipment", equipmentId}});
}

}  // namespace webapitest
