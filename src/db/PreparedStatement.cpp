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
  if (impl->session == state_->session) impl->deallocateLocked(state_->name);
}

PreparedStatement::PreparedStatement(PreparedStatement&&) noexcept = default;

PreparedStatement& PreparedStatement::operator=(PreparedStatement&& other) noexcept {
  if (this != &other) {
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
  auto impl = state_->conn.lock();
  if (!impl) throw ConnectionLost("the prepared statement's connection no longer exists", "08003");
  const auto values = detail::valuesByName(state_->sql.names, params);
  const detail::BoundParams bound(values);
  std::lock_guard lock(impl->mutex);
  impl->requireOpenLocked();
  if (state_->session != impl->session) state_->prepareLocked(*impl);
  if (PQsendQueryPrepared(impl->conn, state_->name.c_str(), bound.count(), bound.values(), nullptr,
                          nullptr, 0) != 1)
    return Result(impl->checked(nullptr));
  return Result(impl->checked(impl->answerLocked()));
}

int64_t PreparedStatement::execCommand(const Params& params) { return exec(params).affectedRows(); }

}  // namespace db
