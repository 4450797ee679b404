#pragma once
// Statements prepared once on a connection's server session.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "db/Params.h"
#include "db/Result.h"

namespace db {

class Connection;

// The answer to a statement sent with PreparedStatement::send, taken later:
// the thread goes on with other work while the server runs the statement.
// Until it is taken the connection runs nothing else (a statement sent
// meanwhile fails). Dropped untaken, the answer is read and discarded.
class PendingResult {
 public:
  PendingResult();
  ~PendingResult();
  PendingResult(PendingResult&&) noexcept;
  PendingResult& operator=(PendingResult&&) noexcept;
  PendingResult(const PendingResult&) = delete;
  PendingResult& operator=(const PendingResult&) = delete;

  // Waits for the answer: the result, or the failure raised as exec raises
  // it. ConnectionLost when the connection was closed or reopened since.
  Result take();
  // Sent and not yet taken.
  bool pending() const { return waiting_ != nullptr; }

 private:
  friend class PreparedStatement;
  struct Waiting;
  explicit PendingResult(std::unique_ptr<Waiting> waiting);
  std::unique_ptr<Waiting> waiting_;
};

// A statement prepared once on its connection's server session and executed
// many times. Re-prepared transparently after the connection was reopened.
// Must not outlive use on its connection's thread; executing it after its
// connection was destroyed raises ConnectionLost.
class PreparedStatement {
 public:
  PreparedStatement();
  ~PreparedStatement();
  PreparedStatement(PreparedStatement&&) noexcept;
  PreparedStatement& operator=(PreparedStatement&&) noexcept;
  PreparedStatement(const PreparedStatement&) = delete;
  PreparedStatement& operator=(const PreparedStatement&) = delete;

  Result exec(const Params& params = {});
  int64_t execCommand(const Params& params = {});
  // Sends the statement and returns at once; the answer is taken from the
  // PendingResult.
  PendingResult send(const Params& params = {});
  // Names of the statement's parameters in `$n` order.
  const std::vector<std::string>& parameterNames() const;

 private:
  friend class Connection;
  struct State;
  explicit PreparedStatement(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// One statement of a pipelined transaction with its parameters.
struct PipelineStep {
  std::reference_wrapper<PreparedStatement> statement;
  Params params;
};

}  // namespace db
