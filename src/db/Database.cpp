/*
 * Runs SQL on PostgreSQL through libpq: named parameter values become numbered text parameters, a
 * call goes out under the connection's mutex, and the answer comes back as a Result or a DbError.
 * Connection's methods take that mutex and then use Impl's *Locked methods, which expect it held
 * and do not take it again. Impl counts its successful opens in a session number; a prepared
 * statement remembers the number it was prepared under and is prepared again when the two differ.
 * Statements dropped inside a transaction are queued and deallocated once it ends.
 */
#include "db/Database.h"

#include <libpq-fe.h>

#include <cctype>
#include <charconv>
#include <cmath>
#include <ctime>
#include <deque>
#include <limits>
#include <string>
#include <utility>

#include "db/ConnectionImpl.h"

namespace db {

// ---------------------------------------------------------------- DbError

DbError::DbError(const std::string& message, std::string sqlState, bool connectionLost)
    : std::runtime_error(message),
      sqlState_(std::move(sqlState)),
      connectionLost_(connectionLost) {}

// ---------------------------------------------------------------- helpers

namespace detail {

// Compares byte by byte. The casts matter: tolower on a negative char is undefined, and bytes of
// UTF-8 text above 127 are negative where char is signed.
bool equalsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (std::tolower(x) != std::tolower(y)) return false;
  }
  return true;
}

namespace {

constexpr Oid kInt4Oid = 23;
constexpr Oid kInt8Oid = 20;
constexpr Oid kFloat8Oid = 701;
constexpr Oid kTimestampOid = 1114;
// Type 0 leaves the choice to the server, which infers the parameter's type from where it stands
// in the statement.
constexpr Oid kUntyped = 0;

std::string doubleText(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "Infinity" : "-Infinity";
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

}  // namespace

// Fills three parallel arrays, entry i standing for parameter $i+1. Strings are not copied: their
// pointers go into the caller's Values, which must therefore outlive this object and stay
// unchanged.
BoundParams::BoundParams(const std::vector<const Value*>& values) {
  // Sized once up front and never grown: a short string keeps its characters inside the object, so
  // a reallocation would leave the pointers in values_ dangling.
  texts_.resize(values.size());
  types_.resize(values.size(), kUntyped);
  values_.resize(values.size(), nullptr);
  for (std::size_t i = 0; i < values.size(); ++i) {
    const Value& v = *values[i];
    // NULL is a null pointer in values_, already set by the resize; an empty string is a non-null
    // pointer to "", so the two stay distinct.
    if (std::holds_alternative<std::monostate>(v)) continue;
    if (const auto* s = std::get_if<std::string>(&v)) {
      // The server's text types cannot hold NUL; libpq would cut the value.
      if (s->find('\0') != std::string::npos)
        throw DbError("text parameter $" + std::to_string(i + 1) + " holds a NUL character");
      values_[i] = s->c_str();
      continue;
    }
    if (const auto* n = std::get_if<int32_t>(&v)) {
      texts_[i] = std::to_string(*n);
      types_[i] = kInt4Oid;
    } else if (const auto* n64 = std::get_if<int64_t>(&v)) {
      texts_[i] = std::to_string(*n64);
      types_[i] = kInt8Oid;
    } else if (const auto* d = std::get_if<double>(&v)) {
      texts_[i] = doubleText(*d);
      types_[i] = kFloat8Oid;
    } else {
      texts_[i] = formatTimestamp(std::get<util::DateTime>(v));
      types_[i] = kTimestampOid;
    }
    values_[i] = texts_[i].c_str();
  }
}

// Returns the values in the order of `names`, so the first becomes $1. The pointers lead into
// `params`, which must stay alive and unmodified until the statement has been sent.
std::vector<const Value*> valuesByName(const std::vector<std::string>& names,
                                       const Params& params) {
  std::vector<const Value*> values;
  values.reserve(names.size());
  for (const auto& name : names) {
    const Value* v = params.find(name);
    if (!v) throw DbError("no value given for parameter :" + name);
    values.push_back(v);
  }
  return values;
}

}  // namespace detail

// ---------------------------------------------------------------- Params

Params::Params(std::initializer_list<std::pair<std::string, Value>> values) {
  for (const auto& [name, v] : values) set(name, v);
}

// A name is held once, whatever its case, and the last value wins: set("Id", 1) then set("ID", 2)
// leaves one entry, still spelled "Id", with the value 2. Overwriting or adding can invalidate
// pointers that find() returned earlier.
Params& Params::set(const std::string& name, Value v) {
  for (auto& [n, value] : values_) {
    if (detail::equalsNoCase(n, name)) {
      value = std::move(v);
      return *this;
    }
  }
  values_.emplace_back(name, std::move(v));
  return *this;
}

const Value* Params::find(std::string_view name) const {
  for (const auto& [n, value] : values_)
    if (detail::equalsNoCase(n, name)) return &value;
  return nullptr;
}

// ---------------------------------------------------------------- Result

namespace {

// libpq's messages span lines (hints, position markers); log lines do not.
std::string trimmed(std::string s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '\n' || c == '\t' || c == '\r') c = ' ';
    // Line breaks and tabs have just become blanks, so this folds a whole run into one: "a\n  b"
    // becomes "a b".
    if (c == ' ' && !out.empty() && out.back() == ' ') continue;
    out += c;
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

// "ERROR: <message>[ DETAIL: <detail>]" from the server's report.
std::string serverMessage(const PGresult* res) {
  if (!res) return {};
  const char* primary = PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY);
  // A failure libpq raised itself has no separate fields, only the complete message text.
  if (!primary) return trimmed(PQresultErrorMessage(res));
  const char* severity = PQresultErrorField(res, PG_DIAG_SEVERITY);
  const char* detail = PQresultErrorField(res, PG_DIAG_MESSAGE_DETAIL);
  std::string message = std::string(severity ? severity : "ERROR") + ": " + primary;
  if (detail) message += std::string(" DETAIL: ") + detail;
  return trimmed(message);
}

[[noreturn]] void notConvertible(const char* text, const char* what) {
  throw DbError(std::string("value '") + text + "' is not " + what);
}

// Tries the exact integer first, since going through double would lose digits above 2^53. Booleans
// come as "t" and "f". Otherwise the text is read as a floating number and rounded: "2.5" gives 2,
// "3.5" gives 4. The whole text must be consumed, so "12abc" is refused.
int64_t parseInteger(const char* text) {
  const std::string_view s(text);
  int64_t v = 0;
  const auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec == std::errc() && r.ptr == s.data() + s.size()) return v;
  if (s == "t") return 1;
  if (s == "f") return 0;
  // A numeric or floating value read as an integer rounds half to even.
  double d = 0;
  const auto rd = std::from_chars(s.data(), s.data() + s.size(), d);
  if (rd.ec == std::errc() && rd.ptr == s.data() + s.size() && std::isfinite(d)) {
    const double rounded = std::nearbyint(d);
    // The upper bound is 2^63, which is not an int64 itself, hence the strict comparison;
    // converting an out-of-range double would be undefined. "9223372036854775808" overflows the
    // integer parse, arrives here as exactly 2^63 and is refused.
    if (rounded >= -9.2233720368547758e18 && rounded < 9.2233720368547758e18)
      return static_cast<int64_t>(rounded);
  }
  notConvertible(text, "an integer");
}

}  // namespace

Result::Result() = default;

// Copies of a Result share one pg_result, freed with the last of them; the pointers cell() returns
// are valid only that long.
Result::Result(std::shared_ptr<pg_result> res) : res_(std::move(res)) {}

int Result::rowCount() const { return res_ ? PQntuples(res_.get()) : 0; }

int Result::columnCount() const { return res_ ? PQnfields(res_.get()) : 0; }

bool Result::hasColumn(std::string_view name) const {
  for (int c = 0; c < columnCount(); ++c)
    if (detail::equalsNoCase(PQfname(res_.get(), c), name)) return true;
  return false;
}

// An exact match is preferred over one that ignores case: with columns "ID" and "id", column("id")
// gives 1, not 0. Among equal names the leftmost wins.
int Result::column(std::string_view name) const {
  for (int c = 0; c < columnCount(); ++c)
    if (PQfname(res_.get(), c) == name) return c;
  for (int c = 0; c < columnCount(); ++c)
    if (detail::equalsNoCase(PQfname(res_.get(), c), name)) return c;
  throw DbError("result has no column named \"" + std::string(name) + "\"");
}

std::string Result::columnName(int col) const {
  if (col < 0 || col >= columnCount())
    throw DbError("column " + std::to_string(col) + " is out of range");
  return PQfname(res_.get(), col);
}

// Commands that report no count give an empty text here; from_chars then leaves v at 0. For a
// SELECT the count is that of the rows returned.
int64_t Result::affectedRows() const {
  if (!res_) return 0;
  const char* n = PQcmdTuples(res_.get());
  int64_t v = 0;
  std::from_chars(n, n + std::char_traits<char>::length(n), v);
  return v;
}

// The range check that the typed getters depend on. The text is NUL-terminated and owned by the
// result; for a NULL cell libpq returns an empty string, so getString cannot tell NULL from "" and
// callers who care must ask isNull.
const char* Result::cell(int row, int col) const {
  if (row < 0 || row >= rowCount() || col < 0 || col >= columnCount())
    throw DbError("cell (" + std::to_string(row) + ", " + std::to_string(col) +
                  ") is out of range");
  return PQgetvalue(res_.get(), row, col);
}

bool Result::isNull(int row, int col) const {
  // Called for its range check alone; the returned text is not needed.
  cell(row, col);
  return PQgetisnull(res_.get(), row, col) != 0;
}

std::string Result::getString(int row, int col) const { return cell(row, col); }

// NULL reads as 0. The value is parsed at 64 bits and then checked, so 3000000000 raises an error
// instead of wrapping round.
int32_t Result::getInt(int row, int col) const {
  if (isNull(row, col)) return 0;
  const int64_t v = parseInteger(cell(row, col));
  if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max())
    notConvertible(cell(row, col), "a 32-bit integer");
  return static_cast<int32_t>(v);
}

int64_t Result::getInt64(int row, int col) const {
  if (isNull(row, col)) return 0;
  return parseInteger(cell(row, col));
}

double Result::getDouble(int row, int col) const {
  if (isNull(row, col)) return 0.0;
  const std::string_view s(cell(row, col));
  if (s == "NaN") return std::numeric_limits<double>::quiet_NaN();
  if (s == "Infinity") return std::numeric_limits<double>::infinity();
  if (s == "-Infinity") return -std::numeric_limits<double>::infinity();
  double v = 0;
  const auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  // s views a NUL-terminated cell, so its data can be passed on as a C string. A number beyond
  // double's range also ends here.
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) notConvertible(s.data(), "a number");
  return v;
}

util::DateTime Result::getDateTime(int row, int col) const {
  if (isNull(row, col)) return util::DateTime{};
  return detail::parseTimestamp(cell(row, col));
}

// ---------------------------------------------------------------- Connection::Impl

namespace {

// Replaces libpq's default processor, which writes the server's notices to stderr.
void ignoreNotice(void*, const char*) {}

// Class 08 holds the connection exceptions; the 57P codes are the server shutting down, having
// crashed, or not yet accepting connections. The rfind from position 0 is a prefix test, so
// "08006" matches and "40008" does not.
bool isConnectionLostState(const std::string& state) {
  return state.rfind("08", 0) == 0 || state == "57P01" || state == "57P02" || state == "57P03";
}

}  // namespace

Connection::Impl::~Impl() { closeLocked(); }

// Reports what libpq last knew, without a round trip: a link that has dropped unnoticed still
// counts as open until some call fails on it. ping() asks the server.
bool Connection::Impl::isOpenLocked() const { return conn && PQstatus(conn) == CONNECTION_OK; }

// Tells a connection that is not open (08003) from one whose link failed (08006). After a failure
// conn stays non-null until closeLocked() or the next openLocked() releases it.
void Connection::Impl::requireOpenLocked() const {
  if (!conn) throw DbError("the database connection is not open", "08003", true);
  if (PQstatus(conn) != CONNECTION_OK)
    throw DbError("the database connection was lost", "08006", true);
}

bool Connection::Impl::inTransactionLocked() const {
  if (!isOpenLocked()) return false;
  const auto st = PQtransactionStatus(conn);
  // An aborted transaction (INERROR) counts as active too: the server refuses further work in it
  // until it is rolled back.
  return st == PQTRANS_INTRANS || st == PQTRANS_INERROR || st == PQTRANS_ACTIVE;
}

// Does nothing on a healthy connection; a broken one is released first and replaced, so calling it
// again is how to reconnect. It either ends with a configured session or throws with conn null.
void Connection::Impl::openLocked() {
  if (isOpenLocked()) return;
  closeLocked();
  const std::string port = std::to_string(params.port);
  const char* keys[] = {"host",
                        "port",
                        "dbname",
                        "user",
                        "password",
                        "client_encoding",
                        "application_name",
                        "connect_timeout",
                        nullptr};
  const char* values[] = {params.host.c_str(),
                          port.c_str(),
                          params.database.c_str(),
                          params.user.c_str(),
                          params.password.c_str(),
                          "UTF8",
                          "KovaTornixRC",
                          "10",
                          nullptr};
  // The two arrays run in parallel up to their null ends. The final 0 keeps the database name from
  // being expanded as a connection string.
  PGconn* c = PQconnectdbParams(keys, values, 0);
  if (!c) throw DbError("out of memory while connecting to the database", "08001", true);
  if (PQstatus(c) != CONNECTION_OK) {
    // A failed attempt still returns an object that must be finished, and the message belongs to
    // it, so the text is copied out first.
    const std::string message = trimmed(PQerrorMessage(c));
    PQfinish(c);
    throw DbError(message, "08001", true);
  }
  PQsetNoticeProcessor(c, &ignoreNotice, nullptr);
  // Has to be set before the settings are applied, because execLocked works on conn; if they fail,
  // closeLocked releases it again.
  conn = c;
  try {
    applySessionSettingsLocked();
  } catch (...) {
    closeLocked();
    throw;
  }
  // Counted only once the session is fully set up. The first open gives 1, so the 0 a new
  // statement starts with matches no opened session. Queued deallocations are dropped, as prepared
  // statements end with their session.
  ++session;
  pendingDeallocate.clear();
}

// Leaves `session` as it is, so a statement destroyed after the close still matches it;
// deallocateLocked then returns because nothing is open. Closing twice is harmless, conn being
// null the second time.
void Connection::Impl::closeLocked() {
  if (conn) PQfinish(conn);
  conn = nullptr;
  timeZone.clear();
  pendingDeallocate.clear();
}

// ISO dates, and the process's zone so that `current_date`,
// `current_timestamp` and timestamptz text agree with the local clock. A zone
// the server does not know, or one whose offset today differs from the
// process's, gives way to the process's fixed current offset.
void Connection::Impl::applySessionSettingsLocked() {
  // The `false` makes the setting last for the session rather than for the current transaction
  // only.
  execLocked("SELECT set_config('DateStyle', 'ISO, YMD', false)", {});
  const std::string zone = detail::processTimeZoneName();
  if (trySessionTimeZoneLocked(zone)) return;
  const std::string fixed = detail::processFixedOffsetZone();
  if (trySessionTimeZoneLocked(fixed)) return;
  // The last resort is taken without comparing offsets, and a failure here is not caught: it makes
  // the open fail.
  const Value utc{std::string("UTC")};
  execLocked("SELECT set_config('TimeZone', $1, false)", {&utc});
  timeZone = "UTC";
}

// Returns false when the server refuses the zone or its offset differs; timeZone is recorded only
// on a match. A zone rejected for its offset stays set on the server until the caller's next
// set_config replaces it.
bool Connection::Impl::trySessionTimeZoneLocked(const std::string& zone) {
  const Value name{zone};
  try {
    execLocked("SELECT set_config('TimeZone', $1, false)", {&name});
  } catch (const DbError& e) {
    // Another zone cannot help once the link is gone, so this failure ends the open instead of
    // counting as a refusal.
    if (e.connectionLost()) throw;
    return false;
  }
  const auto res = execLocked("SELECT extract(timezone FROM current_timestamp)::bigint", {});
  ::tzset();  // the C library reads a changed TZ only here
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  const char* text = PQgetvalue(res.get(), 0, 0);
  // Both sides are seconds east of UTC: for a zone two hours ahead the server answers 7200 and
  // tm_gmtoff is 7200.
  if (std::stoll(text) != local.tm_gmtoff) return false;
  timeZone = zone;
  return true;
}

// `bound` lives until PQexecParams returns, which keeps the parameter pointers valid while the
// statement is sent. The closing 0 asks for results as text, the form Result's getters parse.
detail::PgResultPtr Connection::Impl::execLocked(const std::string& sql,
                                                 const std::vector<const Value*>& values) {
  requireOpenLocked();
  const detail::BoundParams bound(values);
  return checked(PQexecParams(conn, sql.c_str(), bound.count(), bound.types(), bound.values(),
                              nullptr, nullptr, 0));
}

// Takes ownership of res before anything can throw, so a failed result is freed as well. A null
// res, which libpq returns when it could not send or ran out of memory, is treated as a fatal
// error.
detail::PgResultPtr Connection::Impl::checked(PGresult* res) const {
  detail::PgResultPtr owned(res, &PQclear);
  const auto st = res ? PQresultStatus(res) : PGRES_FATAL_ERROR;
  if (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK || st == PGRES_EMPTY_QUERY) return owned;
  throwFailure(res);
}

void Connection::Impl::throwFailure(PGresult* res) const {
  std::string message = serverMessage(res);
  // Without a server report the cause is in the connection's own message, as after a broken link;
  // the fixed text covers the case where that is empty too.
  if (message.empty()) message = trimmed(PQerrorMessage(conn));
  if (message.empty()) message = "statement failed";
  const char* field = res ? PQresultErrorField(res, PG_DIAG_SQLSTATE) : nullptr;
  std::string state = field ? field : "";
  // Either sign is enough: libpq may have seen the link fail, or the server may have announced its
  // end in the SQLSTATE while the socket still looked usable. Without a state of its own, a lost
  // link gets 08006.
  const bool lost = PQstatus(conn) == CONNECTION_BAD || isConnectionLostState(state);
  if (lost && state.empty()) state = "08006";
  throw DbError(message, state, lost);
}

void Connection::Impl::deallocateLocked(const std::string& statementName) {
  if (!isOpenLocked()) return;
  if (PQtransactionStatus(conn) != PQTRANS_IDLE) {
    // Inside a transaction a failure would abort it; wait for its end.
    pendingDeallocate.push_back(statementName);
    return;
  }
  // The name goes in unquoted, which works because prepare() builds it from lower-case letters,
  // digits and underscores. The outcome is discarded; PQclear accepts a null result.
  PQclear(PQexec(conn, ("DEALLOCATE " + statementName).c_str()));
}

void Connection::Impl::flushDeallocationsLocked() {
  // Moved into a local list because deallocateLocked appends to pendingDeallocate when the session
  // is not idle, which would invalidate the loop's iterators.
  auto names = std::move(pendingDeallocate);
  pendingDeallocate.clear();
  for (const auto& name : names) deallocateLocked(name);
}

// Sends BEGIN, the statements and COMMIT without waiting in between, then reads the answers in the
// same order. names[i] goes with bound[i], and the statements must already be prepared in this
// session. With two statements there are four results, each followed by a null, and then the sync.
void Connection::Impl::pipelinedTransactionLocked(const std::vector<const std::string*>& names,
                                                  const std::deque<detail::BoundParams>& bound) {
  const auto lostOr = [this](const char* what) {
    if (PQstatus(conn) == CONNECTION_BAD) throwFailure(nullptr);
    throw DbError(std::string(what) + ": " + trimmed(PQerrorMessage(conn)));
  };
  if (PQenterPipelineMode(conn) != 1) lostOr("cannot enter pipeline mode");
  bool sent = PQsendQueryParams(conn, "BEGIN", 0, nullptr, nullptr, nullptr, nullptr, 0) == 1;
  for (std::size_t i = 0; sent && i < names.size(); ++i)
    sent = PQsendQueryPrepared(conn, names[i]->c_str(), bound[i].count(), bound[i].values(),
                               nullptr, nullptr, 0) == 1;
  sent = sent && PQsendQueryParams(conn, "COMMIT", 0, nullptr, nullptr, nullptr, nullptr, 0) == 1;
  // The sync ends the pipeline even after a failed send, so that what was
  // sent is answered and the connection stays usable.
  const bool synced = PQpipelineSync(conn) == 1;
  if (!synced && PQstatus(conn) == CONNECTION_BAD) throwFailure(nullptr);

  // Answers: one result per statement, each followed by a null, then the
  // sync. After a failure the rest are reported as aborted.
  detail::PgResultPtr firstError;
  std::string lastCommand;
  int nullsInARow = 0;
  while (synced) {
    PGresult* raw = PQgetResult(conn);
    if (raw == nullptr) {
      // One null merely closes a statement's answer; a second in a row means nothing more is
      // coming although the sync has not been seen. Without this check the loop would spin.
      if (PQstatus(conn) == CONNECTION_BAD || ++nullsInARow > 1) lostOr("pipeline ended early");
      continue;
    }
    nullsInARow = 0;
    detail::PgResultPtr res(raw, &PQclear);
    const auto st = PQresultStatus(raw);
    if (st == PGRES_PIPELINE_SYNC) break;
    if (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK) {
      lastCommand = PQcmdStatus(raw);
    } else if (st != PGRES_PIPELINE_ABORTED && !firstError) {
      firstError = std::move(res);
      if (PQstatus(conn) == CONNECTION_BAD) throwFailure(firstError.get());
    }
  }
  // Must come before the ROLLBACK below, since libpq refuses its synchronous calls in pipeline
  // mode, and after the sync has been read, since it refuses to leave with answers outstanding.
  if (PQexitPipelineMode(conn) != 1) lostOr("cannot leave pipeline mode");
  if (firstError || !sent || !synced) {
    // When a statement failed, the COMMIT behind it was skipped too, so the transaction BEGIN
    // opened is still there and has to be ended before the connection can be used again.
    if (PQtransactionStatus(conn) != PQTRANS_IDLE) execLocked("ROLLBACK", {});
    flushDeallocationsLocked();
    if (firstError) throwFailure(firstError.get());
    lostOr("pipeline not sent");
  }
  flushDeallocationsLocked();
  // The last successful command is COMMIT, and its tag reads "ROLLBACK" if the server ended the
  // transaction that way; the result status alone would look like success.
  if (lastCommand == "ROLLBACK")
    throw DbError("the transaction was rolled back by the server", "40000");
}

// ---------------------------------------------------------------- Connection

namespace {

Connection::Impl& implOf(const std::shared_ptr<Connection::Impl>& impl) {
  if (!impl) throw DbError("connection object is empty (moved from)");
  return *impl;
}

}  // namespace

Connection::Connection(ConnectionParams params)
    : impl_(std::make_shared<Impl>(std::move(params))) {}

// Closes explicitly instead of leaving it to ~Impl: a prepared statement running on another thread
// may briefly share the Impl. Taking the mutex waits for that call to finish.
Connection::~Connection() {
  if (!impl_) return;
  std::lock_guard lock(impl_->mutex);
  impl_->closeLocked();
}

Connection::Connection(Connection&&) noexcept = default;

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    // The guard sits in its own block so that the mutex is released before impl_ is replaced,
    // which may destroy the Impl together with that mutex.
    if (impl_) {
      std::lock_guard lock(impl_->mutex);
      impl_->closeLocked();
    }
    impl_ = std::move(other.impl_);
  }
  return *this;
}

void Connection::open() {
  auto& impl = implOf(impl_);
  std::lock_guard lock(impl.mutex);
  impl.openLocked();
}

void Connection::close() {
  auto& impl = implOf(impl_);
  std::lock_guard lock(impl.mutex);
  impl.closeLocked();
}

bool Connection::isOpen() const {
  if (!impl_) return false;
  std::lock_guard lock(impl_->mutex);
  return impl_->isOpenLocked();
}

// Returns false for an empty or closed connection instead of throwing. A failed round trip makes
// libpq mark the link bad, after which open() reconnects.
bool Connection::ping() {
  if (!impl_) return false;
  std::lock_guard lock(impl_->mutex);
  if (!impl_->isOpenLocked()) return false;
  // An empty query is a round trip that even an aborted transaction accepts.
  PGresult* res = PQexec(impl_->conn, "");
  const bool alive = res && PQresultStatus(res) == PGRES_EMPTY_QUERY;
  PQclear(res);
  return alive && impl_->isOpenLocked();
}

Result Connection::exec(std::string_view sql, const Params& params) {
  auto& impl = implOf(impl_);
  // Translation and parameter lookup come before the lock, so a missing parameter fails without a
  // round trip and without aborting an open transaction.
  const TranslatedSql t = translateNamedParams(sql);
  const auto values = detail::valuesByName(t.names, params);
  std::lock_guard lock(impl.mutex);
  return Result(impl.execLocked(t.text, values));
}

int64_t Connection::execCommand(std::string_view sql, const Params& params) {
  return exec(sql, params).affectedRows();
}

void Connection::begin() {
  auto& impl = implOf(impl_);
  std::lock_guard lock(impl.mutex);
  impl.requireOpenLocked();
  // The server would answer a second BEGIN with just a warning, and the first COMMIT would then
  // end the work of both callers.
  if (impl.inTransactionLocked()) throw DbError("a transaction is already active");
  impl.execLocked("BEGIN", {});
}

void Connection::commit() {
  auto& impl = implOf(impl_);
  std::lock_guard lock(impl.mutex);
  impl.requireOpenLocked();
  const auto st = PQtransactionStatus(impl.conn);
  if (st == PQTRANS_IDLE) throw DbError("no transaction is active");
  if (st == PQTRANS_INERROR) {
    // The server would answer COMMIT with a silent ROLLBACK.
    impl.execLocked("ROLLBACK", {});
    impl.flushDeallocationsLocked();
    throw DbError("the transaction was aborted by an earlier error and has been rolled back",
                  "25P02");
  }
  const auto res = impl.execLocked("COMMIT", {});
  impl.flushDeallocationsLocked();
  // The command tag is checked because the server may report a rollback as a successful COMMIT.
  if (std::string_view(PQcmdStatus(res.get())) == "ROLLBACK")
    throw DbError("the transaction was rolled back by the server", "40000");
}

void Connection::rollback() {
  auto& impl = implOf(impl_);
  std::lock_guard lock(impl.mutex);
  impl.requireOpenLocked();
  // Nothing to undo is not an error here, unlike in commit(); a connection that is not open still
  // throws above.
  if (PQtransactionStatus(impl.conn) == PQTRANS_IDLE) return;
  impl.execLocked("ROLLBACK", {});
  impl.flushDeallocationsLocked();
}

bool Connection::inTransaction() const {
  if (!impl_) return false;
  std::lock_guard lock(impl_->mutex);
  return impl_->inTransactionLocked();
}

const ConnectionParams& Connection::params() const { return implOf(impl_).params; }

std::string Connection::sessionTimeZone() const {
  auto& impl = implOf(impl_);
  std::lock_guard lock(impl.mutex);
  return impl.timeZone;
}

// ---------------------------------------------------------------- Transaction

Transaction::Transaction(Connection& conn) : conn_(conn) {
  // If begin() throws, the constructor does not complete and the destructor does not run, so a
  // transaction somebody else already opened on this connection is not rolled back.
  conn_.begin();
  active_ = true;
}

Transaction::~Transaction() {
  if (!active_) return;
  try {
    conn_.rollback();
  } catch (...) {
    // The connection may be gone; the server drops the transaction with it.
  }
}

void Transaction::commit() {
  if (!active_) throw DbError("the transaction is no longer active");
  // Cleared before the call so that the destructor does not attempt a rollback after a failed
  // commit: an aborted transaction has by then been rolled back inside Connection::commit().
  active_ = false;
  conn_.commit();
}

void Transaction::rollback() {
  if (!active_) return;
  active_ = false;
  conn_.rollback();
}

// ---------------------------------------------------------------- PreparedStatement

struct PreparedStatement::State {
  // Weak, so that a statement left over does not keep its connection alive; each use has to lock
  // it and handle null.
  std::weak_ptr<Connection::Impl> conn;
  TranslatedSql sql;
  std::string name;
  uint64_t session = 0;

  void prepareLocked(Connection::Impl& impl) {
    impl.requireOpenLocked();
    impl.checked(PQprepare(impl.conn, name.c_str(), sql.text.c_str(),
                           static_cast<int>(sql.names.size()), nullptr));
    // Recorded only after the server accepted the statement, so a failed attempt is made again at
    // the next execution.
    session = impl.session;
  }
};

PreparedStatement::PreparedStatement() = default;

PreparedStatement::PreparedStatement(std::unique_ptr<State> state) : state_(std::move(state)) {}

PreparedStatement::~PreparedStatement() {
  if (!state_) return;
  // Declared before the lock guard, so the mutex is released before what may be the last reference
  // to the Impl goes away.
  auto impl = state_->conn.lock();
  if (!impl) return;
  std::lock_guard lock(impl->mutex);
  // A name from an earlier session vanished with it, so there is nothing to deallocate in the
  // present one.
  if (impl->session == state_->session) impl->deallocateLocked(state_->name);
}

PreparedStatement::PreparedStatement(PreparedStatement&&) noexcept = default;

PreparedStatement& PreparedStatement::operator=(PreparedStatement&& other) noexcept {
  if (this != &other) {
    // `old` takes over the current statement and its destructor deallocates it on the server at
    // the end of this block; overwriting state_ directly would leave it allocated there.
    PreparedStatement old(std::move(*this));
    state_ = std::move(other.state_);
  }
  return *this;
}

const std::vector<std::string>& PreparedStatement::parameterNames() const {
  static const std::vector<std::string> none;
  return state_ ? state_->sql.names : none;
}

// Values are bound before the lock is taken, so a missing parameter or a NUL character fails
// before anything reaches the server. After a reconnect the statement is prepared again under the
// same name, which is free in the new session.
Result PreparedStatement::exec(const Params& params) {
  if (!state_) throw DbError("prepared statement is empty");
  auto impl = state_->conn.lock();
  if (!impl) throw DbError("the prepared statement's connection no longer exists", "08003", true);
  const auto values = detail::valuesByName(state_->sql.names, params);
  const detail::BoundParams bound(values);
  std::lock_guard lock(impl->mutex);
  impl->requireOpenLocked();
  if (state_->session != impl->session) state_->prepareLocked(*impl);
  // The parameter types are not sent: the server settled them when it prepared the statement and
  // reads each text accordingly.
  return Result(impl->checked(PQexecPrepared(impl->conn, state_->name.c_str(), bound.count(),
                                             bound.values(), nullptr, nullptr, 0)));
}

int64_t PreparedStatement::execCommand(const Params& params) { return exec(params).affectedRows(); }

// Checks and binds all steps first, so a bad one fails before BEGIN is sent. The string pointers
// lead into the steps' parameters, which the caller keeps alive for the whole call.
void Connection::commitPipelined(const std::vector<PipelineStep>& steps) {
  auto& impl = implOf(impl_);
  // Bound in place: the texts must not move once their pointers are taken.
  std::deque<detail::BoundParams> bound;
  for (const auto& step : steps) {
    const auto& state = step.statement.get().state_;
    if (!state) throw DbError("prepared statement is empty");
    if (state->conn.lock() != impl_)
      throw DbError("the prepared statement belongs to another connection");
    bound.emplace_back(detail::valuesByName(state->sql.names, step.params));
  }
  std::lock_guard lock(impl.mutex);
  impl.requireOpenLocked();
  if (impl.inTransactionLocked()) throw DbError("a transaction is already active");
  std::vector<const std::string*> names;
  for (const auto& step : steps) {
    auto& state = *step.statement.get().state_;
    // Has to happen before the pipeline starts, because PQprepare waits for its answer and libpq
    // refuses that in pipeline mode. A statement used in several steps is prepared once, as its
    // session then matches.
    if (state.session != impl.session) state.prepareLocked(impl);
    names.push_back(&state.name);
  }
  impl.pipelinedTransactionLocked(names, bound);
}

PreparedStatement Connection::prepare(std::string_view sql) {
  auto& impl = implOf(impl_);
  auto state = std::make_unique<PreparedStatement::State>();
  state->conn = impl_;
  state->sql = translateNamedParams(sql);
  std::lock_guard lock(impl.mutex);
  // The counter moves under the lock, so two threads cannot get the same name. It does not restart
  // on reconnecting, which keeps names distinct among statements that outlive a session.
  state->name = "kova_stmt_" + std::to_string(++impl.nextStatementId);
  state->prepareLocked(impl);
  return PreparedStatement(std::move(state));
}

}  // namespace db
