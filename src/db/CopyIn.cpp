#include "db/CopyIn.h"

#include <libpq-fe.h>

#include <mutex>

#include "db/Connection.h"
#include "db/ConnectionImpl.h"
#include "db/SqlText.h"

namespace db {

namespace {

// Encoded rows are handed to the client library in pieces of about this size.
constexpr std::size_t kFlushAt = std::size_t{64} * 1024;

// COPY's text form: tab between values, newline after the row, \N for NULL;
// a backslash, tab, newline or carriage return inside a text is escaped, so
// that no text can end a value, a row or the data.
void appendText(std::string& out, const std::string& text) {
  for (const char c : text) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\0':
        throw DbError("a text value for COPY holds a NUL character");
      default:
        out += c;
    }
  }
}

Connection::Impl& implOf(const std::shared_ptr<Connection::Impl>& impl) {
  if (!impl) throw DbError("connection object is empty (moved from)");
  return *impl;
}

}  // namespace

CopyIn::CopyIn(Connection& conn, std::string_view table, const std::vector<std::string>& columns)
    : conn_(conn), columns_(columns.size()) {
  // Names go into the statement text, so only plain identifiers are allowed.
  if (!isPlainTableName(table)) throw DbError("invalid table name \"" + std::string(table) + "\"");
  if (columns.empty()) throw DbError("a copy needs at least one column");
  std::string sql = "COPY " + std::string(table) + " (";
  for (std::size_t c = 0; c < columns.size(); ++c) {
    if (!isPlainIdentifier(columns[c])) throw DbError("invalid column name \"" + columns[c] + "\"");
    sql += (c ? ", " : "") + columns[c];
  }
  sql += ") FROM STDIN";

  auto& impl = implOf(conn_.impl_);
  std::lock_guard lock(impl.mutex);
  impl.requireOpenLocked();
  if (PQsendQueryParams(impl.conn, sql.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0) != 1)
    impl.checked(nullptr);
  PGresult* res = impl.answerLocked();
  if (res != nullptr && PQresultStatus(res) == PGRES_COPY_IN) {
    PQclear(res);
    open_ = true;
    return;
  }
  impl.checked(res);  // owns it; raises the server's refusal
  throw DbError("the server did not start the copy into " + std::string(table));
}

CopyIn::~CopyIn() { abandon(); }

void CopyIn::row(const std::vector<Value>& values) {
  if (!open_) throw DbError("the copy has ended");
  if (values.size() != columns_)
    throw DbError("a row for this copy needs " + std::to_string(columns_) + " values, got " +
                  std::to_string(values.size()));
  const std::size_t before = pending_.size();
  try {
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (i) pending_ += '\t';
      const Value& v = values[i];
      if (std::holds_alternative<std::monostate>(v))
        pending_ += "\\N";
      else if (const auto* s = std::get_if<std::string>(&v))
        appendText(pending_, *s);
      else
        pending_ += detail::scalarText(v);  // digits, signs, dots, dashes, colons, blanks
    }
  } catch (...) {
    pending_.resize(before);  // the copy goes on without the refused row
    throw;
  }
  pending_ += '\n';
  ++rows_;
  if (pending_.size() >= kFlushAt) flush();
}

void CopyIn::flush() {
  if (pending_.empty()) return;
  auto& impl = implOf(conn_.impl_);
  std::lock_guard lock(impl.mutex);
  if (PQputCopyData(impl.conn, pending_.data(), static_cast<int>(pending_.size())) == 1) {
    pending_.clear();
    return;
  }
  // The link broke, or the server ended the copy with an error of its own:
  // that error is the one to raise.
  open_ = false;
  if (PQstatus(impl.conn) == CONNECTION_BAD) impl.throwFailure(nullptr);
  impl.checked(impl.answerLocked());
  throw DbError("the copy ended early");
}

int64_t CopyIn::finish() {
  if (!open_) throw DbError("the copy has ended");
  flush();
  auto& impl = implOf(conn_.impl_);
  std::lock_guard lock(impl.mutex);
  open_ = false;
  if (PQputCopyEnd(impl.conn, nullptr) != 1) impl.throwFailure(nullptr);
  const detail::PgResultPtr res = impl.checked(impl.answerLocked());
  const char* count = PQcmdTuples(res.get());
  return count && *count ? std::stoll(count) : static_cast<int64_t>(rows_);
}

void CopyIn::abandon() noexcept {
  if (!open_) return;
  open_ = false;
  const auto& implPtr = conn_.impl_;
  if (!implPtr) return;
  auto& impl = *implPtr;
  std::lock_guard lock(impl.mutex);
  if (!impl.conn || PQstatus(impl.conn) != CONNECTION_OK) return;
  // The server drops every row of the copy and reports the failure, which
  // is read here so that the connection can take the next statement.
  if (PQputCopyEnd(impl.conn, "copy abandoned by the client") == 1) PQclear(impl.answerLocked());
}

}  // namespace db
