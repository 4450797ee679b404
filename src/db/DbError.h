#pragma once
// Failures of the database layer.

#include <stdexcept>
#include <string>

namespace db {

// A failure of the database layer. what() carries the server's message (or
// the client library's when the server never answered).
class DbError : public std::runtime_error {
 public:
  explicit DbError(const std::string& message, std::string sqlState = {},
                   bool connectionLost = false);
  // Five-character SQLSTATE; empty for errors raised by this layer itself
  // (bad usage, missing parameter, conversion failure).
  const std::string& sqlState() const { return sqlState_; }
  // The connection is gone: the caller must reopen before going on. True
  // exactly when the error is a ConnectionLost.
  bool connectionLost() const { return connectionLost_; }

 private:
  std::string sqlState_;
  bool connectionLost_;
};

// The connection is gone (never opened, broken, or ended by the server); the
// caller must reopen before going on. A statement the server refused on a
// living connection (a constraint violation, a syntax error) is a plain
// DbError.
class ConnectionLost : public DbError {
 public:
  explicit ConnectionLost(const std::string& message, std::string sqlState = "08006");
};

// A statement ended, or refused, because the owner of the connection asked
// it to stop (see Connection::watch). The connection is of no further use:
// like a lost one, it must be reopened by a new owner.
class Interrupted : public ConnectionLost {
 public:
  explicit Interrupted(const std::string& message = "the statement was cancelled: stop requested");
};

// Throws ConnectionLost when connectionLost is set, else DbError.
[[noreturn]] void throwDbError(const std::string& message, std::string sqlState,
                               bool connectionLost);

}  // namespace db
