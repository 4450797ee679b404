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
