/*
 * Gathers rows and lands them in one table, either as INSERTs with numbered parameters or as a
 * single COPY. apply and copy each hand landAll a sending step and a function that words the
 * failure; landAll puts the transaction around them and clears the rows only after success. Names
 * are checked in the constructor because they are joined into the SQL text unquoted, while INSERT
 * values travel as parameters.
 */
#include <algorithm>
#include <functional>
#include <mutex>
#include <string>

#include "db/InsertBuffer.h"

#include "db/Connection.h"
#include "db/ConnectionImpl.h"
#include "db/CopyIn.h"
#include "db/SqlText.h"

namespace db {
namespace {

// Numbering runs on across rows to match the flat value list built in apply: two columns and two
// rows end in VALUES ($1,$2),($3,$4).
std::string insertText(const std::string& table, const std::vector<std::string>& columns,
                       std::size_t rows) {
  std::string sql = "INSERT INTO " + table + " (";
  for (std::size_t c = 0; c < columns.size(); ++c) sql += (c ? ", " : "") + columns[c];
  sql += ") VALUES ";
  std::size_t n = 0;
  for (std::size_t r = 0; r < rows; ++r) {
    sql += r ? ",(" : "(";
    for (std::size_t c = 0; c < columns.size(); ++c) {
      sql += c ? ",$" : "$";
      sql += std::to_string(++n);
    }
    sql += ')';
  }
  return sql;
}

}  // namespace

InsertBuffer::InsertBuffer(std::string table, std::vector<std::string> columns)
    : table_(std::move(table)), columns_(std::move(columns)) {
  if (!isPlainTableName(table_)) throw DbError("invalid table name \"" + table_ + "\"");
  if (columns_.empty() || columns_.size() > kMaxParams)
    throw DbError("an insert buffer needs between 1 and 65535 columns");
  for (const auto& c : columns_)
    if (!isPlainIdentifier(c)) throw DbError("invalid column name \"" + c + "\"");
}

// first is zero-based and the text counts from 1: with 3 columns, 50000 rows and first at 21845 it
// names rows 21846-43690. Once first has passed the last row, every INSERT went through and the
// commit is what failed.
std::string InsertBuffer::failedPart(std::size_t first) const {
  const std::string total = std::to_string(rows_.size());
  if (first >= rows_.size()) return "committing " + total + " rows into " + table_;
  const std::size_t last = std::min(first + rowsPerStatement(), rows_.size());
  return "inserting rows " + std::to_string(first + 1) + "-" + std::to_string(last) + " of " +
         total + " into " + table_;
}

// The constructor keeps the column count between 1 and kMaxParams, so this is at least 1 and the
// loop in apply advances.
std::size_t InsertBuffer::rowsPerStatement() const { return kMaxParams / columns_.size(); }

void InsertBuffer::append(std::vector<Value> row) {
  if (row.size() != columns_.size())
    throw DbError("a row for " + table_ + " needs " + std::to_string(columns_.size()) +
                  " values, got " + std::to_string(row.size()));
  rows_.push_back(std::move(row));
}

void InsertBuffer::apply(Connection& conn) {
  if (rows_.empty()) return;
  const std::size_t perStatement = rowsPerStatement();
  // Declared outside both lambdas: the sending loop advances it and failedPart reads where it
  // stopped.
  std::size_t first = 0;
  landAll(
      conn,
      [&] {
        // The full-size text is long (up to the parameter limit): build it only when a chunk
        // needs it.
        const std::string fullText = rows_.size() >= perStatement
                                         ? insertText(table_, columns_, perStatement)
                                         : std::string();
        for (; first < rows_.size(); first += perStatement) {
          const std::size_t count = std::min(perStatement, rows_.size() - first);
          // Points into rows_ instead of copying; rows_ is not changed until landAll clears it
          // after sending.
          std::vector<const Value*> values;
          values.reserve(count * columns_.size());
          for (std::size_t r = first; r < first + count; ++r)
            for (const auto& v : rows_[r]) values.push_back(&v);
          auto& impl = *conn.impl_;
          std::lock_guard lock(impl.mutex);
          impl.execLocked(count == perStatement ? fullText : insertText(table_, columns_, count),
                          values);
        }
      },
      [&] { return failedPart(first); });
}

void InsertBuffer::copy(Connection& conn) {
  if (rows_.empty()) return;
  bool copied = false;
  landAll(
      conn,
      [&] {
        CopyIn in(conn, table_, columns_);
        for (const auto& row : rows_) in.row(row);
        in.finish();
        // Set only after finish returned, so a later failure is reported as the commit's.
        copied = true;
      },
      [&] {
        const std::string total = std::to_string(rows_.size());
        return (copied ? "committing " : "copying ") + total + " rows into " + table_;
      });
}

void InsertBuffer::landAll(Connection& conn, const std::function<void()>& send,
                           const std::function<std::string()>& failedPart) {
  if (!conn.impl_) throw DbError("connection object is empty (moved from)");
  const bool ownTransaction = !conn.inTransaction();
  // Stands outside the try: if begin fails, no transaction of ours is open and no row is to blame.
  if (ownTransaction) conn.begin();
  try {
    send();
    if (ownTransaction) conn.commit();
  } catch (const DbError& e) {
    // Inside the caller's transaction the rollback is left to the caller.
    if (ownTransaction) {
      try {
        conn.rollback();
      } catch (const DbError&) {
        // The connection is gone; the transaction went with it.
      }
    }
    throwDbError(std::string(e.what()) + " (" + failedPart() + ")", e.sqlState(),
                 e.connectionLost());
  }
  // With the caller's transaction this runs before the caller commits, so a later rollback there
  // does not bring the rows back.
  rows_.clear();
}

}  // namespace db
