#pragma once
// PostgreSQL access over libpq: connections, statements with `:name`
// placeholders, typed results, transactions, prepared statements, insert
// buffers and a registry of named connection definitions.
//
// Every value travels as a bound parameter; statement text is never built
// from values. A Connection belongs to one thread at a time.
//
// Parameter binding: strings and NULL go untyped (the server infers the type
// from the context, as for a quoted literal); integers go as int4/int8,
// doubles as float8 and date-times as `timestamp` (without zone) in the text
// form 'YYYY-MM-DD HH:MM:SS.mmm'. Parameter names are matched without regard
// to case.
//
// Every connection sets its session TimeZone to the process's own zone, so
// `current_date`, `current_timestamp` and `timestamptz` values agree with the
// local wall clock whatever zone the server runs in.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "util/DateTime.h"

struct pg_result;

namespace db {

struct ConnectionParams {
  std::string host;  // empty: libpq's default (local socket)
  int port = 5432;
  std::string database, user, password;
};

// A failure of the database layer. what() carries the server's message (or
// the client library's when the server never answered).
class DbError : public std::runtime_error {
 public:
  explicit DbError(const std::string& message, std::string sqlState = {},
                   bool connectionLost = false);
  // Five-character SQLSTATE; empty for errors raised by this layer itself
  // (bad usage, missing parameter, conversion failure).
  const std::string& sqlState() const { return sqlState_; }
  // The connection is gone: the caller must reopen before going on.
  bool connectionLost() const { return connectionLost_; }

 private:
  std::string sqlState_;
  bool connectionLost_;
};

using Value =
    std::variant<std::monostate /*NULL*/, std::string, int32_t, int64_t, double, util::DateTime>;

// Named parameter values (names without the colon, case-insensitive).
class Params {
 public:
  Params() = default;
  Params(std::initializer_list<std::pair<std::string, Value>> values);
  // Sets or replaces a value; chainable.
  Params& set(const std::string& name, Value v);
  bool has(std::string_view name) const { return find(name) != nullptr; }
  // nullptr when the name has no value.
  const Value* find(std::string_view name) const;
  std::size_t size() const { return values_.size(); }
  bool empty() const { return values_.empty(); }

 private:
  std::vector<std::pair<std::string, Value>> values_;
};

// A statement's text with `:name` placeholders turned into `$n`. Quoted text
// ('...', E'...', "..."), dollar-quoted literals ($$...$$, $tag$...$tag$),
// `::` casts and comments are left as they stand. A name used twice gets the
// same number; names[n-1] is the name of `$n`.
struct TranslatedSql {
  std::string text;
  std::vector<std::string> names;
};
TranslatedSql translateNamedParams(std::string_view sql);

// A list of texts as one PostgreSQL array value, to be bound as a parameter
// and used as `column = any(:list::text[])`.
std::string textArrayValue(const std::vector<std::string>& items);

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
  double getDouble(int row, int col) const;
  // timestamp / timestamptz (shown in the session zone, i.e. local) / date.
  util::DateTime getDateTime(int row, int col) const;

  bool isNull(int row, std::string_view col) const { return isNull(row, column(col)); }
  std::string getString(int row, std::string_view col) const { return getString(row, column(col)); }
  int32_t getInt(int row, std::string_view col) const { return getInt(row, column(col)); }
  int64_t getInt64(int row, std::string_view col) const { return getInt64(row, column(col)); }
  double getDouble(int row, std::string_view col) const { return getDouble(row, column(col)); }
  util::DateTime getDateTime(int row, std::string_view col) const {
    return getDateTime(row, column(col));
  }

 private:
  friend class Connection;
  friend class PreparedStatement;
  explicit Result(std::shared_ptr<pg_result> res);
  const char* cell(int row, int col) const;
  std::shared_ptr<pg_result> res_;
};

class Connection;

// A statement prepared once on its connection's server session and executed
// many times. Re-prepared transparently after the connection was reopened.
// Must not outlive use on its connection's thread; executing it after its
// connection was destroyed raises DbError.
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

// RAII over one libpq connection. Not to be used by two threads at once.
class Connection {
 public:
  explicit Connection(ConnectionParams params);
  ~Connection();
  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Connects (no-op when open; reconnects after a lost connection) and sets
  // the session TimeZone. DbError on failure.
  void open();
  void close();
  // Connected and the link not known to be broken.
  bool isOpen() const;
  // A round trip to the server; false when it does not answer or when the
  // connection is not open. Never opens or reopens.
  bool ping();

  Result exec(std::string_view sql, const Params& params = {});
  int64_t execCommand(std::string_view sql, const Params& params = {});

  void begin();
  // Commits; a transaction aborted by an earlier error is rolled back and
  // reported as DbError instead of passing silently.
  void commit();
  void rollback();
  bool inTransaction() const;
  // BEGIN, the statements in order and COMMIT, sent together and answered
  // in one round trip: all of them land or none. The first failing
  // statement's error is raised as DbError after the transaction has been
  // rolled back. Not inside a transaction of the caller.
  void commitPipelined(const std::vector<PipelineStep>& steps);

  PreparedStatement prepare(std::string_view sql);

  const ConnectionParams& params() const;
  // The zone name the session was given (empty before open()).
  std::string sessionTimeZone() const;

  struct Impl;  // shared with prepared statements and the definitions registry

 private:
  friend class ConnectionDefs;
  friend class InsertBuffer;
  std::shared_ptr<Impl> impl_;
};

// Begins in the constructor; rolls back in the destructor unless committed.
class Transaction {
 public:
  explicit Transaction(Connection& conn);
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  void commit();
  void rollback();
  bool active() const { return active_; }

 private:
  Connection& conn_;
  bool active_ = false;
};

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
  // DbError names the rows of the statement that failed.
  void apply(Connection& conn);

  const std::string& table() const { return table_; }
  const std::vector<std::string>& columns() const { return columns_; }
  std::size_t rowsPerStatement() const;

 private:
  std::string failedPart(std::size_t firstRow) const;

  std::string table_;
  std::vector<std::string> columns_;
  std::vector<std::vector<Value>> rows_;
};

// Named connection definitions: each an ordered list of Name=value
// parameters with FireDAC-like keys (Server, Port, Database, User_Name,
// Password, DriverID, Pooled). Thread-safe.
class ConnectionDefs {
 public:
  using ParamList = std::vector<std::pair<std::string, std::string>>;

  ConnectionDefs();
  ~ConnectionDefs();
  ConnectionDefs(const ConnectionDefs&) = delete;
  ConnectionDefs& operator=(const ConnectionDefs&) = delete;

  // Adds a definition; DbError when the name is already defined.
  void add(const std::string& name, const std::vector<std::string>& nameValueList);
  void add(const std::string& name, const ParamList& params);
  // Adds, or replaces an existing definition of that name.
  void replace(const std::string& name, const std::vector<std::string>& nameValueList);
  void replace(const std::string& name, const ParamList& params);
  bool has(const std::string& name) const;
  // False when there was no such definition.
  bool remove(const std::string& name);
  // A parameter's value ("" when the definition lacks it); DbError when the
  // definition does not exist. Keys are matched without regard to case.
  std::string param(const std::string& defName, const std::string& key) const;
  ParamList params(const std::string& defName) const;
  // The connection parameters a definition stands for (Port must be decimal).
  ConnectionParams connectionParams(const std::string& defName) const;

  // A connection made from the definition, not yet open. closeAll() closes it.
  Connection connection(const std::string& defName);
  // The same, opened.
  Connection openConnection(const std::string& defName);
  // Closes every still-living connection made from a definition, waiting for
  // a statement in progress on it to end. Definitions stay.
  void closeAll();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

namespace detail {
// Text form of a timestamp parameter: 'YYYY-MM-DD HH:MM:SS.mmm'.
std::string formatTimestamp(util::DateTime t);
// Reads 'YYYY-MM-DD[ HH:MM[:SS[.ffffff]]][+-zone]' ignoring any zone part;
// DbError when the text is not a date-time.
util::DateTime parseTimestamp(std::string_view text);
// The zone the process runs in, as a PostgreSQL TimeZone value: TZ (a
// leading ':' dropped, zoneinfo paths reduced to their zone name, POSIX
// strings passed as they are), else /etc/timezone, else the /etc/localtime
// link target, else "UTC".
std::string processTimeZoneName();
// The process zone's current offset as a fixed POSIX spec ("<+0130>-01:30").
std::string processFixedOffsetZone();
}  // namespace detail

}  // namespace db
