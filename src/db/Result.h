#pragma once
// A statement's rows.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "util/DateTime.h"

struct pg_result;

namespace db {

// A statement's rows, fetched whole. Rows and columns count from 0. Typed
// reads of a NULL give "" / 0 / 0.0 / DateTime{}; test isNull() when it
// matters. A value that does not convert raises DbError.
class Result {
 public:
  Result();  // no rows, no columns
  int rowCount() const;
  int columnCount() const;
  bool empty() const { return rowCount() == 0; }
  // Index of a column by name (case-insensitive); DbError when absent.
  int column(std::string_view name) const;
  bool hasColumn(std::string_view name) const;
  std::string columnName(int col) const;
  // Rows touched by an INSERT/UPDATE/DELETE (0 for other statements).
  int64_t affectedRows() const;

  bool isNull(int row, int col) const;
  std::string getString(int row, int col) const;
  int32_t getInt(int row, int col) const;
  int64_t getInt64(int row, int col) const;
  // getInt64, but an integer beyond the 64-bit range (a sum of figures each
  // held at the largest bigint) comes back as the nearest bound.
  int64_t getSaturatedInt64(int row, int col) const;
  double getDouble(int row, int col) const;
  // timestamp / timestamptz (shown in the session zone, i.e. local) / date.
  util::DateTime getDateTime(int row, int col) const;

  bool isNull(int row, std::string_view col) const { return isNull(row, column(col)); }
  std::string getString(int row, std::string_view col) const { return getString(row, column(col)); }
  int32_t getInt(int row, std::string_view col) const { return getInt(row, column(col)); }
  int64_t getInt64(int row, std::string_view col) const { return getInt64(row, column(col)); }
  int64_t getSaturatedInt64(int row, std::string_view col) const {
    return getSaturatedInt64(row, column(col));
  }
  double getDouble(int row, std::string_view col) const { return getDouble(row, column(col)); }
  util::DateTime getDateTime(int row, std::string_view col) const {
    return getDateTime(row, column(col));
  }

 private:
  friend class Connection;
  friend class PreparedStatement;
  friend class PendingResult;
  explicit Result(std::shared_ptr<pg_result> res);
  const char* cell(int row, int col) const;
  std::shared_ptr<pg_result> res_;
};

}  // namespace db
