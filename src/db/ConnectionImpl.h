#pragma once
// Inside of db::Connection, shared by the sources of this folder only.

#include <libpq-fe.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "db/Connection.h"
#include "db/DbError.h"
#include "db/Params.h"
#include "db/PreparedStatement.h"
#include "db/SqlText.h"
#include "util/Text.h"

namespace db {

namespace detail {

using PgResultPtr = std::shared_ptr<pg_result>;

using util::equalsNoCase;

// The text form an integer, double or date-time value is bound in.
std::string scalarText(const Value& v);

// Parameter values in libpq's shape; owns the texts the pointers point to.
class BoundParams {
 public:
  explicit BoundParams(const std::vector<const Value*>& values);
  int count() const { return static_cast<int>(values_.size()); }
  const Oid* types() const { return types_.data(); }
  const char* const* values() const { return values_.data(); }

 private:
  std::vector<std::string> texts_;
  std::vector<Oid> types_;
  std::vector<const char*> values_;
};

// The values of `names` taken from `params`; DbError for a missing one.
std::vector<const Value*> valuesByName(const std::vector<std::string>& names, const Params& params);

// One transaction of a pipeline: its prepared statements' names and values
// (bound in place: the texts must not move once their pointers are taken).
struct PipelinedTransaction {
  std::vector<const std::string*> names;
  std::deque<BoundParams> bound;
};

}  // namespace detail

struct Connection::Impl {
  explicit Impl(ConnectionParams p) : params(std::move(p)) {}
  ~Impl();

  ConnectionParams params;
  // One call at a time, whichever thread makes it.
  mutable std::mutex mutex;
  PGconn* conn = nullptr;
  // Bumped at every successful open: prepared statements of an earlier
  // session must be prepared again.
  uint64_t session = 0;
  uint64_t nextStatementId = 0;
  std::string timeZone;
  std::vector<std::string> pendingDeallocate;
  // The owner's stop request (Connection::watch), and how often a wait for
  // the server looks at it.
  std::stop_token stop;
  static constexpr std::chrono::milliseconds kStopCheck{100};
  // A statement was cancelled on the server for the stop.
  bool cancelSent = false;
  // A cancellation's thread has not come back yet.
  std::shared_ptr<std::atomic<bool>> cancelInFlight = std::make_shared<std::atomic<bool>>(false);
  // A statement was cancelled for the stop: no further work is taken.
  bool interrupted = false;

  // All below expect `mutex` held.
  void openLocked();
  void closeLocked();
  bool isOpenLocked() const;
  void requireOpenLocked() const;
  bool inTransactionLocked() const;
  detail::PgResultPtr execLocked(const std::string& sql, const std::vector<const Value*>& values);
  // Waits until the answer to what was sent can be read without blocking;
  // a stop request cancels a statement still unanswered a moment later.
  void awaitAnswerLocked();
  // What one wait for the server's input gave.
  enum class Input { read, none, broken };
  // Waits at most `wait` for input from the server and reads what came
  // (read; also when a signal ended the wait early): none when nothing
  // came, broken when the link failed.
  Input awaitInputLocked(std::chrono::milliseconds wait);
  // The answer to one statement sent with PQsend*: the last result, as
  // PQexec gives it.
  PGresult* answerLocked();
  // The result when it succeeded; else the failure raised (Interrupted for
  // a statement cancelled for the stop).
  detail::PgResultPtr checked(PGresult* res);
  [[noreturn]] void throwFailure(PGresult* res);
  void deallocateLocked(const std::string& statementName);
  void flushDeallocationsLocked();
  // Each transaction's BEGIN, prepared statements and COMMIT, one sync
  // after the last, then every answer read.
  std::vector<PipelinedOutcome> pipelinedTransactionsLocked(
      const std::vector<detail::PipelinedTransaction>& transactions);

 private:
  void applySessionSettingsLocked();
  bool trySessionTimeZoneLocked(const std::string& zone);
};

namespace detail {

// libpq's pipeline mode for as long as it lives. exit() leaves it once
// every answer has been read; left any other way (an exception, a broken
// link) the connection is closed, its state being unknown.
class PipelineMode {
 public:
  explicit PipelineMode(Connection::Impl& impl);
  ~PipelineMode();
  PipelineMode(const PipelineMode&) = delete;
  PipelineMode& operator=(const PipelineMode&) = delete;
  void exit();

 private:
  Connection::Impl& impl_;
  bool active_ = true;
};

}  // namespace detail

struct PreparedStatement::State {
  std::weak_ptr<Connection::Impl> conn;
  TranslatedSql sql;
  std::string name;
  uint64_t session = 0;

  // The statement's connection; ConnectionLost once it no longer exists.
  std::shared_ptr<Connection::Impl> connection() const {
    auto impl = conn.lock();
    if (!impl)
      throw ConnectionLost("the prepared statement's connection no longer exists", "08003");
    return impl;
  }

  // Sends the statement with its parameters (prepared again on a new
  // session); the caller, holding the connection's lock, takes the answer.
  void sendLocked(Connection::Impl& impl, const Params& params) {
    const auto values = detail::valuesByName(sql.names, params);
    const detail::BoundParams bound(values);
    impl.requireOpenLocked();
    if (session != impl.session) prepareLocked(impl);
    if (PQsendQueryPrepared(impl.conn, name.c_str(), bound.count(), bound.values(), nullptr,
                            nullptr, 0) != 1)
      impl.checked(nullptr);
  }

  void prepareLocked(Connection::Impl& impl) {
    impl.requireOpenLocked();
    if (PQsendPrepare(impl.conn, name.c_str(), sql.text.c_str(), static_cast<int>(sql.names.size()),
                      nullptr) != 1)
      impl.checked(nullptr);
    impl.checked(impl.answerLocked());
    session = impl.session;
  }
};

}  // namespace db
