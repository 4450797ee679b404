#pragma once
// Rows streamed into one table with COPY.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "db/Params.h"

namespace db {

class Connection;

// One `COPY table (columns) FROM STDIN` on a connection, from the
// constructor to finish(). Values go in COPY's text form, escaped so that
// every text arrives exactly as given; each is read by the server as its
// column's type, as a bound parameter of unknown type would be. Integers,
// doubles and date-times travel in the text form statements bind them in.
//
// Nothing is stored until finish() returns: a failure (a rejected row, a
// lost connection) or a CopyIn destroyed before finish() leaves none of its
// rows, and aborts the caller's transaction when it runs inside one.
// The connection takes no other statement meanwhile.
//
// Table and column names must be plain SQL identifiers (the table may be
// schema-qualified); DbError otherwise.
class CopyIn {
 public:
  CopyIn(Connection& conn, std::string_view table, const std::vector<std::string>& columns);
  ~CopyIn();
  CopyIn(const CopyIn&) = delete;
  CopyIn& operator=(const CopyIn&) = delete;

  // One value per column, in column order; DbError otherwise, or for a text
  // holding a NUL character (no text column can store one).
  void row(const std::vector<Value>& values);
  // Ends the copy: its rows land, or DbError (ConnectionLost when the link
  // went) and none do. Returns the number of rows stored.
  int64_t finish();

  std::size_t rows() const { return rows_; }

 private:
  void flush();
  void abandon() noexcept;

  Connection& conn_;
  std::size_t columns_;
  std::string pending_;  // encoded rows not yet handed to the client library
  std::size_t rows_ = 0;
  bool open_ = false;
};

}  // namespace db
