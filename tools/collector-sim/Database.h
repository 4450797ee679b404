#pragma once
// The simulator's own use of the database: what the rest of the product
// would have written (the machines, their counter readings) and the check
// that what was acknowledged is stored.

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Machine.h"
#include "db/ConnectionParams.h"

namespace collectorsim {

// libpq keywords host, port, dbname and user; the password comes from
// PGPASSWORD, never from the command line. Throws std::invalid_argument.
db::ConnectionParams parseConninfo(const std::string& conninfo);

// Minutes to add to this host's local time for UTC, now.
int localTzBias();

// Puts the machines in tsensor with the given time-zone bias.
void registerMachines(const std::string& conninfo, const std::vector<std::string>& serials,
                      int tzbias);

// The instant of each machine's latest stored summary, for those that have one.
std::map<std::string, Instant> latestStored(const std::string& conninfo,
                                            const std::vector<std::string>& serials);

// Writes counter readings to c1 and horimetro on a thread of its own, so the
// simulator's loop never waits for the database.
class CounterWriter {
 public:
  explicit CounterWriter(const std::string& conninfo);
  ~CounterWriter();  // writes what is queued, then ends
  CounterWriter(const CounterWriter&) = delete;
  CounterWriter& operator=(const CounterWriter&) = delete;

  void add(const std::string& serial, const CounterReading& reading);

 private:
  struct Item {
    std::string serial;
    CounterReading reading;
  };
  void work(const std::stop_token& stop);

  db::ConnectionParams params_;
  std::mutex mutex_;
  std::condition_variable_any wake_;
  std::vector<Item> queue_;
  std::jthread thread_;
};

}  // namespace collectorsim
