#pragma once
// A transaction scope on a connection.

namespace db {

class Connection;

// Run inside a transaction: its commit does not wait for the database's
// disk. A later commit that waits brings it there too, as the log is
// written in order; a crash before then loses it whole, never in part.
inline constexpr const char* kDeferCommitFlush =
    "select set_config('synchronous_commit', 'off', true)";

// A record in the database's log that makes its transaction's commit wait
// for the disk, and so bring every commit before it there too. A commit
// that wrote nothing would not wait. Run on its own, it is a transaction of
// its own that does just that.
inline constexpr const char* kFlushCommits =
    "select pg_logical_emit_message(true, 'kovatornixrc', 'flush')";

// The lock every change of a machine's stored data is made under: a
// summary stored (with a late one's removals) or consolidated periods
// replaced. Called first in the transaction, held until it ends; the
// statement around it is the caller's.
inline constexpr const char* kLockMachineCall =
    "pg_advisory_xact_lock(hashtextextended(:sensorid, 0))";

// Begins in the constructor; rolls back in the destructor unless committed.
class Transaction {
 public:
  explicit Transaction(Connection& conn);
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  void commit();
  void rollback();
  bool active() const { return active_; }

 private:
  Connection& conn_;
  bool active_ = false;
};

}  // namespace db
