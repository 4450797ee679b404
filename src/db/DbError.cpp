/*
 * ConnectionLost sets the flag in its base and Interrupted inherits that with SQLSTATE 57014, so a
 * handler for lost connections also catches a cancelled statement; throwDbError picks the class
 * from the flag.
 */
#include "db/DbError.h"

#include <utility>

namespace db {

DbError::DbError(const std::string& message, std::string sqlState, bool connectionLost)
    : std::runtime_error(message),
      sqlState_(std::move(sqlState)),
      connectionLost_(connectionLost) {}

ConnectionLost::ConnectionLost(const std::string& message, std::string sqlState)
    : DbError(message, std::move(sqlState), true) {}

Interrupted::Interrupted(const std::string& message) : ConnectionLost(message, "57014") {}

void throwDbError(const std::string& message, std::string sqlState, bool connectionLost) {
  if (connectionLost) throw ConnectionLost(message, std::move(sqlState));
  throw DbError(message, std::move(sqlState));
}

}  // namespace db
