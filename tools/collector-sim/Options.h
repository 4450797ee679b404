#pragma once
// The simulator's command line.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace collectorsim {

struct Options {
  std::string host = "127.0.0.1";
  int port = 1883;
  int machines = 5;
  // Serials to play; empty: generated ("S" with counters, "X" without, one in
  // three machines without).
  std::vector<std::string> serials;
  // Of those, the ones --db leaves out of tsensor (machines nobody
  // registered; the server stores their summaries all the same).
  std::vector<std::string> unregistered;
  std::chrono::seconds interval{300};  // between two summaries of a machine
  int backfillDays = 0;                // summaries dated in the past, sent as fast as acknowledged
  std::chrono::seconds live{0};        // how long to go on in real time after the back-fill
  bool forever = false;                // live until Ctrl-C
  int summariesPerBatch = 12;          // at most, while catching up
  double rate = 0;                     // batches per second in all, 0: as fast as acknowledged
  std::chrono::milliseconds ackTimeout{10000};  // re-send a batch not acknowledged by then
  std::uint64_t seed = 1;
  // Database (libpq keywords host, port, dbname, user; the password from
  // PGPASSWORD): registers the machines, writes their counter readings, and
  // with `verify` checks at the end that every acknowledged summary is stored
  // once.
  std::string database;
  std::optional<int> tzbias;  // of the machines registered; default: this host's zone
  bool verify = false;
  std::chrono::seconds verifyWait{120};  // for the server to store what it acknowledged
  bool quiet = false;                    // no refreshing progress line
};

// Parses argv; throws std::invalid_argument with a message for the user.
Options parseOptions(const std::vector<std::string>& args);
std::string usage();

}  // namespace collectorsim
