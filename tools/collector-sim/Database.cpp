/*
 * Prepares and checks the simulator's rows, and writes counter readings in the background. The
 * plain functions each open a connection of their own for the length of the call, while
 * CounterWriter keeps one on its thread and replaces it after a failure. Readings pass from add
 * through a locked queue to work, which stores them in batches, one transaction each. Instants
 * travel as UTC text or epoch milliseconds and are converted in SQL, because the tables hold local
 * time without a zone.
 */
#include "Database.h"

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <optional>
#include <sstream>
#include <stdexcept>

#include "Simulator.h"
#include "db/Connection.h"
#include "db/Result.h"

namespace collectorsim {

namespace {

// How long the writer waits after a failed batch before it tries again.
constexpr std::chrono::seconds kCounterRetryPause{1};

}  // namespace

// Words are split at white space and quotes have no meaning, so a value can't contain a blank.
// Keys left out keep the defaults of ConnectionParams, and a repeated key takes its last value.
db::ConnectionParams parseConninfo(const std::string& conninfo) {
  db::ConnectionParams params;
  std::istringstream words(conninfo);
  std::string word;
  while (words >> word) {
    const std::size_t eq = word.find('=');
    if (eq == std::string::npos)
      throw std::invalid_argument("--db: \"" + word + "\" is not key=value");
    // Only the first '=' separates, so "user=a=b" gives the user "a=b".
    const std::string key = word.substr(0, eq), value = word.substr(eq + 1);
    if (key == "host")
      params.host = value;
    else if (key == "port")
      params.port = std::stoi(value);
    else if (key == "dbname")
      params.database = value;
    else if (key == "user")
      params.user = value;
    else if (key == "password")
      throw std::invalid_argument("--db: give the password in PGPASSWORD, not on the command line");
    else
      throw std::invalid_argument("--db: unknown key \"" + key + "\"");
  }
  if (const char* password = std::getenv("PGPASSWORD")) params.password = password;
  return params;
}

namespace {

struct TagDefinition {
  const char* id;
  const char* name;
  bool consolidated;
};
// The ids and names match those that Machine puts in its summary lines; change both together. The
// last field becomes 1 or 0 in ttagmtconnect_gerarnovoregistro.
constexpr TagDefinition kTags[] = {{"99", "Estado", true},
                                   {"12", "Programa", true},
                                   {"13", "Modo", true},
                                   {"97", "Contador", false},
                                   {"98", "Horimetro", false}};

}  // namespace

int localTzBias() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  // tm_gmtoff counts seconds east of UTC, so the sign is turned: UTC-3 is -10800 and gives 180,
  // UTC+2 is 7200 and gives -120. Daylight saving counts as it applies now.
  return static_cast<int>(-local.tm_gmtoff / 60);
}

// Can be run again on the same database: existing tags are left alone, and a machine with a stored
// bias of 180 keeps it when 120 is passed. A stored 0 is a bias too, and only null is replaced.
void registerMachines(const std::string& conninfo, const std::vector<std::string>& serials,
                      int tzbias) {
  db::Connection connection(parseConninfo(conninfo));
  connection.open();
  // The tags the machines report, where the product has not defined them: the
  // state tags take part in the consolidation, the counters' figures come
  // from their readings.
  for (const auto& [id, name, consolidated] : kTags)
    connection.execCommand(
        "insert into ttagmtconnect (ttagmtconnect_id, ttagmtconnect_nome, "
        "ttagmtconnect_gerarnovoregistro) values (:id, :name, :flag) on conflict do nothing",
        {{"id", std::string(id)}, {"name", std::string(name)}, {"flag", consolidated ? 1 : 0}});
  // A machine without a bias is never consolidated; one that has a bias keeps it.
  for (const std::string& serial : serials)
    connection.execCommand(
        "insert into tsensor (tsensor_id, tzbias) values (:serial, :tzbias) on conflict "
        "(tsensor_id) do update set tzbias = coalesce(tsensor.tzbias, excluded.tzbias)",
        {{"serial", serial}, {"tzbias", tzbias}});
}

std::map<std::string, Instant> latestStored(const std::string& conninfo,
                                            const std::vector<std::string>& serials) {
  db::Connection connection(parseConninfo(conninfo));
  connection.open();
  std::map<std::string, Instant> latest;
  // resumo.data is the server's local time, which is this session's zone.
  for (const std::string& serial : serials) {
    const db::Result r = connection.exec(
        "select (extract(epoch from max(data)::timestamptz) * 1000)::bigint as ms from resumo "
        "where sensorid = :serial",
        {{"serial", serial}});
    // max() over no rows still returns one row, holding null, so the null test is what finds a
    // machine without summaries. Such a machine is left out of the map.
    if (!r.empty() && !r.isNull(0, 0))
      latest[serial] = Instant(std::chrono::milliseconds(r.getInt64(0, "ms")));
  }
  return latest;
}

// thread_ is the last member, so the queue, mutex and condition exist before work starts to use
// them. A malformed conninfo throws here, in the caller, before the thread exists.
CounterWriter::CounterWriter(const std::string& conninfo)
    : params_(parseConninfo(conninfo)),
      thread_([this](const std::stop_token& stop) { work(stop); }) {}

// Only asks for the end. The wait for it happens when thread_ is destroyed, which comes before the
// members that work still uses.
CounterWriter::~CounterWriter() {
  thread_.request_stop();
  wake_.notify_all();
}

void CounterWriter::add(const std::string& serial, const CounterReading& reading) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back({serial, reading});
  }
  wake_.notify_all();
}

// Holds one batch in items and takes new readings only once that batch is stored. A failed batch
// is thus tried again ahead of newer readings, and the order of arrival is kept.
void CounterWriter::work(const std::stop_token& stop) {
  std::optional<db::Connection> connection;
  std::vector<Item> items;
  for (;;) {
    if (items.empty()) {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, stop, [&] { return !queue_.empty(); });
      // items is empty here, so the swap takes the whole queue and leaves an empty one. The lock
      // ends with this block, so add never waits for the database.
      items.swap(queue_);
      // A stop alone doesn't end the loop: readings still queued are written first, and the next
      // round finds nothing and returns.
      if (items.empty() && stop.stop_requested()) return;
    }
    try {
      // Opened on the first batch and again after each failure, since the handler below drops the
      // connection.
      if (!connection) {
        connection.emplace(params_);
        connection->open();
      }
      // The tables hold the server's local time, as the summaries do.
      connection->begin();
      // Both tables are filled in one transaction, so a failure halfway leaves neither half behind
      // and the whole batch can be repeated.
      for (const Item& item : items) {
        const db::Params row{{"sensor", item.serial},
                             {"at", isoUtc(item.reading.at)},
                             {"pulses", item.reading.pulses},
                             {"minutes", item.reading.hourMeterMinutes}};
        connection->execCommand(
            "insert into c1 (sensor, data, valor) values (:sensor, "
            "cast(:at as timestamptz)::timestamp, :pulses)",
            row);
        connection->execCommand(
            "insert into horimetro (sensor, data, valor) values (:sensor, "
            "cast(:at as timestamptz)::timestamp, :minutes)",
            row);
      }
      connection->commit();
      // Cleared only after the commit; until then the readings exist nowhere but here.
      items.clear();
    } catch (const std::exception& e) {
      // The database went away (restarted, say): the readings are written
      // again once it answers; at the end they are given up.
      connection.reset();
      if (stop.stop_requested()) {
        std::cerr << "collector-sim: " << items.size()
                  << " counter readings not written: " << e.what() << "\n";
        return;
      }
      std::unique_lock lock(mutex_);
      // The condition is never true, so a notify from add doesn't shorten the pause. A stop does,
      // and the batch then gets one last attempt.
      wake_.wait_for(lock, stop, kCounterRetryPause, [] { return false; });
    }
  }
}

// Returns one text for each machine whose rows don't match, so an empty result means that
// everything agrees. Counts are compared, not single instants, and a machine's acknowledged
// instants must be distinct.
std::vector<std::string> verifyStored(const std::string& conninfo,
                                      const std::vector<Acknowledged>& acknowledged) {
  db::Connection connection(parseConninfo(conninfo));
  connection.open();
  std::vector<std::string> problems;
  for (const Acknowledged& machine : acknowledged) {
    // Without instants there is no first or last to dereference below.
    if (machine.instants.empty()) continue;
    const auto [first, last] =
        std::minmax_element(machine.instants.begin(), machine.instants.end());
    const db::Result r = connection.exec(
        "select count(*) as stored, count(*) filter (where n > 1) as doubled from ("
        " select data, count(*) as n from resumo where sensorid = :serial"
        " and data between cast(:first as timestamptz)::timestamp"
        " and cast(:last as timestamptz)::timestamp group by data) d",
        {{"serial", machine.serial}, {"first", isoUtc(*first)}, {"last", isoUtc(*last)}});
    // Counts distinct times, not rows. Rows at t1, t1, t2 and t3 give 3 stored and 1 doubled, so
    // three acknowledged instants match in number but are still reported. Rows outside first to
    // last, such as those of an earlier run, don't count.
    const auto stored = static_cast<std::size_t>(r.getInt64(0, "stored"));
    const int64_t doubled = r.getInt64(0, "doubled");
    if (stored != machine.instants.size() || doubled != 0)
      problems.push_back(machine.serial + ": " + std::to_string(machine.instants.size()) +
                         " acknowledged, " + std::to_string(stored) + " stored, " +
                         std::to_string(doubled) + " stored more than once");
  }
  return problems;
}

}  // namespace collectorsim
