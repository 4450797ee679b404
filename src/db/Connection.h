#pragma once
// RAII over one libpq connection.
//
// Every value travels as a bound parameter; statement text is never built
// from values. A Connection belongs to one thread at a time.
//
// Every connection sets its session TimeZone to the process's own zone, so
// `current_date`, `current_timestamp` and `timestamptz` values agree with the
// local wall clock whatever zone the server runs in.

#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "db/ConnectionParams.h"
#include "db/DbError.h"
#include "db/Params.h"
#include "db/PreparedStatement.h"
#include "db/Result.h"

namespace db {

// What became of one transaction of Connection::commitEachPipelined.
struct PipelinedOutcome {
  enum class State {
    Committed,
    Failed,  // rolled back; error says why (a ConnectionLost when the link went)
    NotRun   // skipped after an earlier one failed: nothing of it happened
  };
  State state = State::NotRun;
  std::exception_ptr error;
};

// RAII over one libpq connection. Not to be used by two threads at once.
// Failures raise DbError; ConnectionLost when the connection is gone.
class Connection {
 public:
  explicit Connection(ConnectionParams params);
  ~Connection();
  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Ties the connection to its owner's stop request. Once a stop is
  // requested, a statement waiting for the server is cancelled on the server
  // and every call (open included) fails with Interrupted; close still works.
  // Set it before open(); the token may be triggered from any thread.
  void watch(std::stop_token stop);

  // Connects (no-op when open; reconnects after a lost connection) and sets
  // the session TimeZone. ConnectionLost when the server cannot be reached.
  void open();
  void close();
  // Connected and the link not known to be broken.
  bool isOpen() const;
  // A round trip to the server; false when it does not answer or when the
  // connection is not open. Never opens or reopens.
  bool ping();
  // The same, waiting at most deadline for the answer; a server that has
  // not answered by then leaves the connection closed (a link that holds
  // but carries nothing would otherwise keep the caller for a minute or
  // more).
  bool ping(std::chrono::milliseconds deadline);
  // Open, and not ended by the server as far as what has already arrived
  // tells: reads it without waiting, no round trip. Never opens or reopens.
  bool linkAlive();

  Result exec(std::string_view sql, const Params& params = {});
  int64_t execCommand(std::string_view sql, const Params& params = {});

  void begin();
  // Commits; a transaction aborted by an earlier error is rolled back and
  // reported as DbError instead of passing silently.
  void commit();
  void rollback();
  bool inTransaction() const;
  // BEGIN, the statements in order and COMMIT, sent together and answered
  // in one round trip: all of them land or none. The first failing
  // statement's error is raised as DbError after the transaction has been
  // rolled back. Not inside a transaction of the caller.
  void commitPipelined(const std::vector<PipelineStep>& steps);
  // Several such transactions, each with its own BEGIN and COMMIT, sent in
  // one pipeline and answered together. Those before the first failing one
  // are committed; it is rolled back; the ones after it are not run at all.
  // One outcome per transaction, in order. Raises only for what stops the
  // pipeline from being sent (bad usage, a connection known to be gone).
  std::vector<PipelinedOutcome> commitEachPipelined(
      const std::vector<std::vector<PipelineStep>>& transactions);

  PreparedStatement prepare(std::string_view sql);

  const ConnectionParams& params() const;
  // The zone name the session was given (empty before open()).
  std::string sessionTimeZone() const;

  struct Impl;  // shared with prepared statements

 private:
  friend class CopyIn;
  friend class InsertBuffer;
  std::shared_ptr<Impl> impl_;
};

}  // namespace db
