/*
 * Runs a prepared statement in one go with exec, or split into send and PendingResult::take. Both
 * handles hold the connection weakly and remember the session they belong to, so they do not keep
 * it alive and can tell when it was reopened. send releases the connection's mutex before the
 * answer is read, which leaves the answer outstanding until take.
 */
#include "db/PreparedStatement.h"

#include <libpq-fe.h>

#include <utility>

#include "db/ConnectionImpl.h"

namespace db {

PreparedStatement::PreparedStatement() = default;

PreparedStatement::PreparedStatement(std::unique_ptr<State> state) : state_(std::move(state)) {}

PreparedStatement::~PreparedStatement() {
  if (!state_) return;
  auto impl = state_->conn.lock();
  if (!impl) return;
  std::lock_guard lock(impl->mutex);
  // A prepared name lives only in its own server session, so after a reopen there is nothing left
  // to free.
  if (impl->session == state_->session) impl->deallocateLocked(state_->name);
}

PreparedStatement::PreparedStatement(PreparedStatement&&) noexcept = default;

PreparedStatement& PreparedStatement::operator=(PreparedStatement&& other) noexcept {
  if (this != &other) {
    // The old state moves into a local whose destructor deallocates the statement on the server;
    // assigning state_ directly would skip that step.
    PreparedStatement old(std::move(*this));
    state_ = std::move(other.state_);
  }
  return *this;
}

const std::vector<std::string>& PreparedStatement::parameterNames() const {
  static const std::vector<std::string> none;
  return state_ ? state_->sql.names : none;
}

Result PreparedStatement::exec(const Params& params) {
  if (!state_) throw DbError("prepared statement is empty");
  const auto impl = state_->connection();
  std::lock_guard lock(impl->mutex);
  // The mutex stays held from sending to reading, so no other holder of it can get between the
  // statement and its answer.
  state_->sendLocked(*impl, params);
  return Result(impl->checked(impl->answerLocked()));
}

int64_t PreparedStatement::execCommand(const Params& params) { return exec(params).affectedRows(); }

PendingResult PreparedStatement::send(const Params& params) {
  if (!state_) throw DbError("prepared statement is empty");
  const auto impl = state_->connection();
  std::lock_guard lock(impl->mutex);
  state_->sendLocked(*impl, params);
  return PendingResult(std::make_unique<PendingResult::Waiting>(impl, impl->session));
}

// --- PendingResult ------------------------------------------------------------------

struct PendingResult::Waiting {
  std::weak_ptr<Connection::Impl> conn;
  uint64_t session;
  Waiting(const std::shared_ptr<Connection::Impl>& impl, uint64_t s) : conn(impl), session(s) {}
};

PendingResult::PendingResult() = default;

PendingResult::PendingResult(std::unique_ptr<Waiting> waiting) : waiting_(std::move(waiting)) {}

PendingResult::~PendingResult() {
  if (!waiting_) return;
  try {
    // Reads the answer off the connection so that it can run further statements; a failure is
    // swallowed because a destructor must not throw.
    take();
  } catch (const std::exception&) {  // nobody wanted the answer
  }
}

PendingResult::PendingResult(PendingResult&&) noexcept = default;

PendingResult& PendingResult::operator=(PendingResult&& other) noexcept {
  if (this != &other) {
    // The local's destructor reads and discards the answer being replaced, if one is still
    // waiting.
    PendingResult old(std::move(*this));
    waiting_ = std::move(other.waiting_);
  }
  return *this;
}

Result PendingResult::take() {
  if (!waiting_) throw DbError("no statement is waiting for its answer");
  // Emptied before anything can fail, so a take that throws is not repeated by the destructor.
  const std::unique_ptr<Waiting> waiting = std::move(waiting_);
  auto impl = waiting->conn.lock();
  if (!impl) throw ConnectionLost("the statement's connection no longer exists", "08003");
  std::lock_guard lock(impl->mutex);
  // A reopened connection has another session number, and an answer read there would not belong to
  // this statement.
  if (impl->session != waiting->session || !impl->isOpenLocked())
    throw ConnectionLost("the connection was closed before the statement's answer was read",
                         "08003");
  return Result(impl->checked(impl->answerLocked()));
}

}  // namespace db
