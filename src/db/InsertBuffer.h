#pragma once
// Rows gathered in memory and inserted together.

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "db/Params.h"

namespace db {

class Connection;

// Rows waiting to be inserted into one table, applied in append order as
// multi-row INSERTs of at most kMaxParams parameters each. Table and column
// names must be plain SQL identifiers (table may be schema-qualified).
class InsertBuffer {
 public:
  static constexpr std::size_t kMaxParams = 65535;  // the protocol's limit per statement

  InsertBuffer(std::string table, std::vector<std::string> columns);
  // A row holds one value per column, in column order; DbError otherwise.
  void append(std::vector<Value> row);
  std::size_t size() const { return rows_.size(); }
  bool empty() const { return rows_.empty(); }
  void clear() { rows_.clear(); }
  // Inserts every pending row and then clears the buffer. Runs inside the
  // caller's transaction when there is one, else in a transaction of its
  // own, so the rows land all or none. On failure the rows stay pending and
  // DbError (ConnectionLost when the connection went) names the rows of the
  // statement that failed.
  void apply(Connection& conn);
  // The same with one COPY for all the rows instead of INSERT statements:
  // cheaper for the server, the same all-or-none landing. Each value is read
  // as its column's type (see CopyIn).
  void copy(Connection& conn);

  const std::string& table() const { return table_; }
  const std::vector<std::string>& columns() const { return columns_; }
  std::size_t rowsPerStatement() const;

 private:
  std::string failedPart(std::size_t firstRow) const;
  // Runs send inside the caller's transaction or one of its own, then empties
  // the buffer; a failure rolls its own transaction back and is raised again
  // naming failedPart().
  void landAll(Connection& conn, const std::function<void()>& send,
               const std::function<std::string()>& failedPart);

  std::string table_;
  std::vector<std::string> columns_;
  std::vector<std::vector<Value>> rows_;
};

}  // namespace db
