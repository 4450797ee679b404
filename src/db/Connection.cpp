/*
 * Guards one libpq link with the mutex in Impl: methods that touch the link lock it and then call
 * Impl's "Locked" methods, which count on it being held. Methods built on another public one, such
 * as execCommand, leave the locking to that one. Statements don't connect on demand: without an
 * earlier open() they fail with ConnectionLost. Whether a transaction is active is asked of libpq,
 * not tracked here. Prepared statements refer to Impl weakly, and the session number raised by
 * each successful open tells which of them must be prepared again.
 */
#include "db/Connection.h"

#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <exception>
#include <string>
#include <utility>

#include "db/ConnectionImpl.h"

namespace db {

namespace {

// A ping without a deadline waits as long as the server takes (a century
// keeps the deadline arithmetic clear of overflow).
constexpr std::chrono::milliseconds kAnswerAwaitedForever = std::chrono::hours(24 * 365 * 100);

// Turns use of a moved-from object into a DbError instead of a null dereference. isOpen, ping,
// linkAlive and inTransaction test impl_ themselves, because they answer false in that case.
Connection::Impl& implOf(const std::shared_ptr<Connection::Impl>& impl) {
  if (!impl) throw DbError("connection object is empty (moved from)");
  return *impl;
}

}  // namespace

Connection::Connection(ConnectionParams params)
    : impl_(std::make_shared<Impl>(std::move(params))) {}

Connection::~Connection() {
  if (!impl_) return;
  std::lock_guard lock(impl_->mutex);
  impl_->closeLocked();
}

Connection::Connection(Connection&&) noexcept = default;

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    // This block ends, and unlocks, before impl_ is replaced: dropping the last reference destroys
    // Impl together with its mutex, which must not be locked at that moment.
    if (impl_) {
      std::lock_guard lock(impl_->mutex);
      impl_->closeLocked();
    }
    impl_ = std::move(other.impl_);
  }
  return *this;
}

void Connection::watch(std::stop_token stop) {
  auto& impl = implOf(impl_);
  std::lock_guard lock(impl.mutex);
  impl.stop = std::move(stop);
}

void Connection::open() {
  auto& impl = implOf(impl_);
  std::lock_guard lock(impl.mutex);
  impl.openLocked();
}

void Connection::close() {
  auto& impl = implOf(impl_);
  std::lock_guard lock(impl.mutex);
  impl.closeLocked();
}

bool Connection::isOpen() const {
  if (!impl_) return false;
  std::lock_guard lock(impl_->mutex);
  return impl_->isOpenLocked();
}

bool Connection::ping() { return ping(kAnswerAwaitedForever); }

bool Connection::ping(std::chrono::milliseconds deadline) {
  if (!impl_) return false;
  std::lock_guard lock(impl_->mutex);
  if (!impl_->isOpenLocked()) return false;
  PGconn* conn = impl_->conn;
  // An empty query is a round trip that even an aborted transaction accepts.
  if (PQsendQuery(conn, "") != 1) return false;
  const auto until = std::chrono::steady_clock::now() + deadline;
  // A watched connection looks at its owner's stop while it waits: a link
  // that carries nothing does not hold up the stop.
  const bool watched = impl_->stop.stop_possible();
  while (PQisBusy(conn) == 1) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    // The time left is cut to whole milliseconds, so 0.4 ms counts as 0 and gives up. A deadline
    // of 0 therefore closes the connection unless libpq already holds the answer.
    const bool given = left.count() <= 0 || (watched && impl_->stop.stop_requested());
    // Unwatched, one poll may use all the time left; watched, it lasts at most kStopCheck so that
    // the stop is looked at again. A wait that ends without input just goes round the loop.
    const auto wait = watched ? std::min(left, Impl::kStopCheck) : left;
    if (given || impl_->awaitInputLocked(wait) == Impl::Input::broken) {
      // No answer in time, a stop or a broken link: the query is still out,
      // so the connection cannot serve again.
      impl_->closeLocked();
      return false;
    }
  }
  bool alive = false;
  // libpq takes no new command until PQgetResult has returned null, so the results are drained
  // even once the answer is known. An error result leaves alive false.
  while (PGresult* res = PQgetResult(conn)) {
    alive = alive || PQresultStatus(res) == PGRES_EMPTY_QUERY;
    PQclear(res);
  }
  return alive && impl_->isOpenLocked();
}

bool Connection::linkAlive() {
  if (!impl_) return false;
  std::lock_guard lock(impl_->mutex);
  if (!impl_->isOpenLocked()) return false;
  // A server that ended the session has sent its reason and closed the
  // socket: both show as input ready now.
  pollfd ready{PQsocket(impl_->conn), POLLIN, 0};
  // The return value can be ignored: if reading finds the link closed, libpq marks the connection
  // bad and isOpenLocked reports that.
  if (ready.fd >= 0 && ::poll(&ready, 1, 0) > 0) PQconsumeInput(impl_->conn);
  return impl_->isOpenLocked();
}

Result Connection::exec(std::string_view sql, const Params& params) {
  auto& impl = implOf(impl_);
  const TranslatedSql t = translateNamedParams(sql);
  // Binding comes before the lock, so a missing value raises DbError with nothing sent. The result
  // holds pointers into params, not copies.
  const auto values = detail::valuesByName(t.names, params);
  std::lock_guard lock(impl.mutex);
  return Result(impl.execLocked(t.text, values));
}

int64_t Connection::execCommand(std::string_view sql, const Params& params) {
  return exec(sql, params).affectedRows();
}

void Connection::begin() {
  auto& impl = implOf(impl_);
  std::lock_guard lock(impl.mutex);
  impl.requireOpenLocked();
  if (impl.inTransactionLocked()) throw DbError("a transaction is already active");
  impl.execLocked("BEGIN", {});
}

void Connection::commit() {
  auto& impl = implOf(impl_);
  std::lock_guard lock(impl.mutex);
  impl.requireOpenLocked();
  const auto st = PQtransactionStatus(impl.conn);
  if (st == PQTRANS_IDLE) throw DbError("no transaction is active");
  if (st == PQTRANS_INERROR) {
    // The server would answer COMMIT with a silent ROLLBACK.
    impl.execLocked("ROLLBACK", {});
    impl.flushDeallocationsLocked();
    throw DbError("the transaction was aborted by an earlier error and has been rolled back",
                  "25P02");
  }
  const auto res = impl.execLocked("COMMIT", {});
  // Runs before the check below because the transaction is over either way, and the throw would
  // skip the DEALLOCATEs held back while it was active.
  impl.flushDeallocationsLocked();
  if (std::string_view(PQcmdStatus(res.get())) == "ROLLBACK")
    throw DbError("the transaction was rolled back by the server", "40000");
}

void Connection::rollback() {
  auto& impl = implOf(impl_);
  std::lock_guard lock(impl.mutex);
  // On a lost or interrupted connection this throws, so a rollback made while handling an error
  // can itself raise; only an open, idle connection returns quietly.
  impl.requireOpenLocked();
  if (PQtransactionStatus(impl.conn) == PQTRANS_IDLE) return;
  impl.execLocked("ROLLBACK", {});
  impl.flushDeallocationsLocked();
}

bool Connection::inTransaction() const {
  if (!impl_) return false;
  std::lock_guard lock(impl_->mutex);
  return impl_->inTransactionLocked();
}

const ConnectionParams& Connection::params() const { return implOf(impl_).params; }

std::string Connection::sessionTimeZone() const {
  auto& impl = implOf(impl_);
  std::lock_guard lock(impl.mutex);
  return impl.timeZone;
}

void Connection::commitPipelined(const std::vector<PipelineStep>& steps) {
  const auto outcomes = commitEachPipelined({steps});
  // One transaction in gives exactly one outcome back, so at(0) exists even when steps is empty.
  if (outcomes.at(0).error) std::rethrow_exception(outcomes[0].error);
}

std::vector<PipelinedOutcome> Connection::commitEachPipelined(
    const std::vector<std::vector<PipelineStep>>& transactions) {
  auto& impl = implOf(impl_);
  std::vector<detail::PipelinedTransaction> bound(transactions.size());
  // This first pass only checks and binds, so a foreign statement or a missing value in the last
  // transaction is raised before the first one is sent.
  for (std::size_t t = 0; t < transactions.size(); ++t)
    for (const auto& step : transactions[t]) {
      const auto& state = step.statement.get().state_;
      if (!state) throw DbError("prepared statement is empty");
      if (state->conn.lock() != impl_)
        throw DbError("the prepared statement belongs to another connection");
      bound[t].bound.emplace_back(detail::valuesByName(state->sql.names, step.params));
    }
  std::lock_guard lock(impl.mutex);
  impl.requireOpenLocked();
  if (impl.inTransactionLocked()) throw DbError("a transaction is already active");
  for (std::size_t t = 0; t < transactions.size(); ++t)
    for (const auto& step : transactions[t]) {
      auto& state = *step.statement.get().state_;
      // A prepared statement lives only in the server session that made it. One prepared in
      // session 1 is prepared again here after a reconnect has made it session 2, before any BEGIN
      // goes out.
      if (state.session != impl.session) state.prepareLocked(impl);
      bound[t].names.push_back(&state.name);
    }
  return impl.pipelinedTransactionsLocked(bound);
}

PreparedStatement Connection::prepare(std::string_view sql) {
  auto& impl = implOf(impl_);
  auto state = std::make_unique<PreparedStatement::State>();
  state->conn = impl_;
  state->sql = translateNamedParams(sql);
  std::lock_guard lock(impl.mutex);
  // The number is taken under the lock, which keeps names distinct on this connection: after
  // kova_stmt_4 comes kova_stmt_5. A failed preparation still uses up its number.
  state->name = "kova_stmt_" + std::to_string(++impl.nextStatementId);
  state->prepareLocked(impl);
  return PreparedStatement(std::move(state));
}

}  // namespace db
