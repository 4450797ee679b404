#include <libpq-fe.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <ctime>
#include <deque>
#include <exception>
#include <limits>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "db/ConnectionImpl.h"
#include "db/TimeText.h"
#include "platform/StopSignals.h"

namespace db {

namespace detail {

namespace {

constexpr Oid kInt4Oid = 23;
constexpr Oid kInt8Oid = 20;
constexpr Oid kFloat8Oid = 701;
constexpr Oid kTimestampOid = 1114;
constexpr Oid kUntyped = 0;

std::string doubleText(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "Infinity" : "-Infinity";
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

}  // namespace

std::string scalarText(const Value& v) {
  if (const auto* n = std::get_if<int32_t>(&v)) return std::to_string(*n);
  if (const auto* n64 = std::get_if<int64_t>(&v)) return std::to_string(*n64);
  if (const auto* d = std::get_if<double>(&v)) return doubleText(*d);
  if (const auto* t = std::get_if<util::DateTime>(&v)) return formatTimestamp(*t);
  throw DbError("a NULL or text value has no scalar text form");
}

BoundParams::BoundParams(const std::vector<const Value*>& values) {
  texts_.resize(values.size());
  types_.resize(values.size(), kUntyped);
  values_.resize(values.size(), nullptr);
  for (std::size_t i = 0; i < values.size(); ++i) {
    const Value& v = *values[i];
    if (std::holds_alternative<std::monostate>(v)) continue;
    if (const auto* s = std::get_if<std::string>(&v)) {
      // The server's text types cannot hold NUL; libpq would cut the value.
      if (s->find('\0') != std::string::npos)
        throw DbError("text parameter $" + std::to_string(i + 1) + " holds a NUL character");
      values_[i] = s->c_str();
      continue;
    }
    texts_[i] = scalarText(v);
    types_[i] = std::holds_alternative<int32_t>(v)   ? kInt4Oid
                : std::holds_alternative<int64_t>(v) ? kInt8Oid
                : std::holds_alternative<double>(v)  ? kFloat8Oid
                                                     : kTimestampOid;
    values_[i] = texts_[i].c_str();
  }
}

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

namespace {

// libpq's messages span lines (hints, position markers); log lines do not.
std::string trimmed(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '\n' || c == '\t' || c == '\r') c = ' ';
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
  if (!primary) return trimmed(PQresultErrorMessage(res));
  const char* severity = PQresultErrorField(res, PG_DIAG_SEVERITY);
  const char* detail = PQresultErrorField(res, PG_DIAG_MESSAGE_DETAIL);
  std::string message = std::string(severity ? severity : "ERROR") + ": " + primary;
  if (detail) message += std::string(" DETAIL: ") + detail;
  return trimmed(message);
}

}  // namespace

namespace {

void ignoreNotice(void*, const char*) {}

bool isConnectionLostState(const std::string& state) {
  return state.rfind("08", 0) == 0 || state == "57P01" || state == "57P02" || state == "57P03";
}

}  // namespace

Connection::Impl::~Impl() { closeLocked(); }

bool Connection::Impl::isOpenLocked() const {
  return conn && PQstatus(conn) == CONNECTION_OK && !interrupted;
}

void Connection::Impl::requireOpenLocked() const {
  if (interrupted) throw Interrupted();
  if (!conn) throw ConnectionLost("the database connection is not open", "08003");
  if (PQstatus(conn) != CONNECTION_OK)
    throw ConnectionLost("the database connection was lost", "08006");
}

bool Connection::Impl::inTransactionLocked() const {
  if (!isOpenLocked()) return false;
  const auto st = PQtransactionStatus(conn);
  return st == PQTRANS_INTRANS || st == PQTRANS_INERROR || st == PQTRANS_ACTIVE;
}

void Connection::Impl::openLocked() {
  if (stop.stop_requested()) throw Interrupted("no connection is opened: stop requested");
  if (isOpenLocked()) return;
  closeLocked();
  const std::string port = std::to_string(params.port);
  const std::string connectTimeout = std::to_string(params.connectTimeoutSeconds);
  // A server host that vanishes without closing the link is noticed within
  // about a minute: keepalive probes after 20 s of silence, every 10 s, four
  // unanswered ones end it; data left unacknowledged for 60 s ends it too.
  const char* keys[] = {"host",
                        "port",
                        "dbname",
                        "user",
                        "password",
                        "client_encoding",
                        "application_name",
                        "connect_timeout",
                        "keepalives",
                        "keepalives_idle",
                        "keepalives_interval",
                        "keepalives_count",
                        "tcp_user_timeout",
                        nullptr};
  const char* values[] = {params.host.c_str(),
                          port.c_str(),
                          params.database.c_str(),
                          params.user.c_str(),
                          params.password.c_str(),
                          "UTF8",
                          "KovaTornixRC",
                          connectTimeout.c_str(),
                          "1",
                          "20",
                          "10",
                          "4",
                          "60000",
                          nullptr};
  PGconn* c = PQconnectdbParams(keys, values, 0);
  if (!c) throw ConnectionLost("out of memory while connecting to the database", "08001");
  if (PQstatus(c) != CONNECTION_OK) {
    const std::string message = trimmed(PQerrorMessage(c));
    PQfinish(c);
    throw ConnectionLost(message, "08001");
  }
  PQsetNoticeProcessor(c, &ignoreNotice, nullptr);
  conn = c;
  try {
    applySessionSettingsLocked();
  } catch (...) {
    closeLocked();
    throw;
  }
  ++session;
  pendingDeallocate.clear();
}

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
  execLocked("SELECT set_config('DateStyle', 'ISO, YMD', false)", {});
  const std::string zone = detail::processTimeZoneName();
  if (trySessionTimeZoneLocked(zone)) return;
  const std::string fixed = detail::processFixedOffsetZone();
  if (trySessionTimeZoneLocked(fixed)) return;
  const Value utc{std::string("UTC")};
  execLocked("SELECT set_config('TimeZone', $1, false)", {&utc});
  timeZone = "UTC";
}

bool Connection::Impl::trySessionTimeZoneLocked(const std::string& zone) {
  const Value name{zone};
  try {
    execLocked("SELECT set_config('TimeZone', $1, false)", {&name});
  } catch (const ConnectionLost&) {
    throw;
  } catch (const DbError&) {
    return false;
  }
  const auto res = execLocked("SELECT extract(timezone FROM current_timestamp)::bigint", {});
  ::tzset();  // the C library reads a changed TZ only here
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  const char* text = PQgetvalue(res.get(), 0, 0);
  if (std::stoll(text) != local.tm_gmtoff) return false;
  timeZone = zone;
  return true;
}

detail::PgResultPtr Connection::Impl::execLocked(const std::string& sql,
                                                 const std::vector<const Value*>& values) {
  requireOpenLocked();
  const detail::BoundParams bound(values);
  if (PQsendQueryParams(conn, sql.c_str(), bound.count(), bound.types(), bound.values(), nullptr,
                        nullptr, 0) != 1)
    return checked(nullptr);
  return checked(answerLocked());
}

namespace {

// How long after the stop request a statement may still finish on its own
// (work that is merely under way ends cleanly, only what hangs is
// cancelled); how often a cancellation is sent again while the server has
// not answered (one sent just before the statement reached the server is
// ignored by it).
constexpr std::chrono::milliseconds kStopGrace{1000};
constexpr std::chrono::milliseconds kCancelRepeat{500};
// How long after the grace the server has to answer the cancellation before
// the link is given up: a host gone quiet answers neither.
constexpr std::chrono::milliseconds kCancelAnswer{4000};

// PQcancel connects to the server anew and waits for it to close that link,
// with no limit of its own: on a host gone quiet it would hold the stop for
// the system's TCP timeouts. It runs on a thread of its own, which owns the
// request and ends when PQcancel returns; one at a time per connection.
void cancelOnServer(PGconn* conn, const std::shared_ptr<std::atomic<bool>>& inFlight) {
  if (inFlight->exchange(true)) return;
  std::unique_ptr<PGcancel, void (*)(PGcancel*)> cancel(PQgetCancel(conn), &PQfreeCancel);
  if (!cancel) {
    *inFlight = false;
    return;
  }
  try {
    platform::startThread([cancel = std::move(cancel), inFlight] {
      char error[256];
      PQcancel(cancel.get(), error, sizeof error);  // a failure shows as the statement going on
      *inFlight = false;
    }).detach();
  } catch (const std::system_error&) {
    *inFlight = false;  // no thread: the link is given up at the deadline
  }
}

}  // namespace

void Connection::Impl::awaitAnswerLocked() {
  const int fd = PQsocket(conn);
  if (fd < 0 || !stop.stop_possible()) return;  // PQgetResult blocks as it always did
  using Clock = std::chrono::steady_clock;
  Clock::time_point stopSeen{}, lastCancel{};
  while (PQisBusy(conn) == 1) {
    if (stop.stop_requested()) {
      const auto now = Clock::now();
      if (stopSeen == Clock::time_point{}) stopSeen = now;
      if (now - stopSeen >= kStopGrace + kCancelAnswer) {
        // Neither the statement nor its cancellation was answered: the link
        // is ended here, and the statement fails as on a lost link.
        ::shutdown(fd, SHUT_RDWR);
        cancelSent = true;
      } else if (now - stopSeen >= kStopGrace && now - lastCancel >= kCancelRepeat) {
        cancelOnServer(conn, cancelInFlight);
        cancelSent = true;
        lastCancel = now;
      }
    }
    if (awaitInputLocked(kStopCheck) == Input::broken) return;  // PQgetResult says so
  }
}

Connection::Impl::Input Connection::Impl::awaitInputLocked(std::chrono::milliseconds wait) {
  pollfd ready{PQsocket(conn), POLLIN, 0};
  const auto ms = std::clamp<long long>(wait.count(), 0, std::numeric_limits<int>::max());
  const int n = ::poll(&ready, 1, static_cast<int>(ms));
  if (n < 0) return errno == EINTR ? Input::read : Input::broken;
  if (n == 0) return Input::none;
  return PQconsumeInput(conn) == 1 ? Input::read : Input::broken;
}

PGresult* Connection::Impl::answerLocked() {
  PGresult* last = nullptr;
  for (;;) {
    awaitAnswerLocked();
    PGresult* res = PQgetResult(conn);
    if (res == nullptr) break;
    PQclear(last);
    last = res;
    const auto st = PQresultStatus(res);
    if (st == PGRES_COPY_IN || st == PGRES_COPY_OUT || st == PGRES_COPY_BOTH ||
        PQstatus(conn) == CONNECTION_BAD)
      break;
  }
  return last;
}

detail::PgResultPtr Connection::Impl::checked(PGresult* res) {
  detail::PgResultPtr owned(res, &PQclear);
  const auto st = res ? PQresultStatus(res) : PGRES_FATAL_ERROR;
  if (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK || st == PGRES_EMPTY_QUERY) return owned;
  throwFailure(res);
}

void Connection::Impl::throwFailure(PGresult* res) {
  // Once a statement has been cancelled for the stop, a failure is that
  // cancellation: the work is to be done again by the next owner, and this
  // connection takes no more.
  if (cancelSent) {
    interrupted = true;
    throw Interrupted();
  }
  std::string message = serverMessage(res);
  if (message.empty()) message = trimmed(PQerrorMessage(conn));
  if (message.empty()) message = "statement failed";
  const char* field = res ? PQresultErrorField(res, PG_DIAG_SQLSTATE) : nullptr;
  std::string state = field ? field : "";
  const bool lost = PQstatus(conn) == CONNECTION_BAD || isConnectionLostState(state);
  if (lost && state.empty()) state = "08006";
  throwDbError(message, std::move(state), lost);
}

void Connection::Impl::deallocateLocked(const std::string& statementName) {
  if (!isOpenLocked()) return;
  if (PQtransactionStatus(conn) != PQTRANS_IDLE) {
    // Inside a transaction a failure would abort it; wait for its end.
    pendingDeallocate.push_back(statementName);
    return;
  }
  PQclear(PQexec(conn, ("DEALLOCATE " + statementName).c_str()));
}

void Connection::Impl::flushDeallocationsLocked() {
  auto names = std::move(pendingDeallocate);
  pendingDeallocate.clear();
  for (const auto& name : names) deallocateLocked(name);
}

namespace detail {

PipelineMode::PipelineMode(Connection::Impl& impl) : impl_(impl) {
  if (PQenterPipelineMode(impl_.conn) == 1) return;
  active_ = false;
  if (PQstatus(impl_.conn) == CONNECTION_BAD) impl_.throwFailure(nullptr);
  throw DbError("cannot enter pipeline mode: " + trimmed(PQerrorMessage(impl_.conn)));
}

PipelineMode::~PipelineMode() {
  if (active_) impl_.closeLocked();
}

void PipelineMode::exit() {
  active_ = false;
  if (PQexitPipelineMode(impl_.conn) == 1) return;
  const std::string message = "cannot leave pipeline mode: " + trimmed(PQerrorMessage(impl_.conn));
  impl_.closeLocked();
  throw ConnectionLost(message);
}

}  // namespace detail

std::vector<PipelinedOutcome> Connection::Impl::pipelinedTransactionsLocked(
    const std::vector<detail::PipelinedTransaction>& transactions) {
  using State = PipelinedOutcome::State;
  std::vector<PipelinedOutcome> outcomes(transactions.size());
  detail::PipelineMode pipeline(*this);
  const auto sendText = [this](const char* sql) {
    return PQsendQueryParams(conn, sql, 0, nullptr, nullptr, nullptr, nullptr, 0) == 1;
  };
  bool sent = true;
  for (const auto& tx : transactions) {
    sent = sent && sendText("BEGIN");
    for (std::size_t i = 0; sent && i < tx.names.size(); ++i)
      sent = PQsendQueryPrepared(conn, tx.names[i]->c_str(), tx.bound[i].count(),
                                 tx.bound[i].values(), nullptr, nullptr, 0) == 1;
    sent = sent && sendText("COMMIT");
  }
  // The sync ends the pipeline even after a failed send, so that what was
  // sent is answered and the connection stays usable.
  const bool synced = PQpipelineSync(conn) == 1;
  if (!synced && PQstatus(conn) == CONNECTION_BAD) throwFailure(nullptr);

  // The failure that ends transaction `tx`: the ones after it are not run.
  std::size_t tx = 0;
  const auto fail = [&](std::exception_ptr error) {
    if (tx < outcomes.size()) outcomes[tx] = {State::Failed, std::move(error)};
    tx = outcomes.size();
  };
  const auto failWith = [&](const auto& raise) {
    try {
      raise();
    } catch (const DbError&) {
      fail(std::current_exception());
    }
  };
  // Answers: one result per statement, each followed by a null, then the
  // sync. After a failure the rest are reported as aborted.
  std::size_t answered = 0;  // statements of transaction `tx` answered
  bool failed = false;
  std::string lastCommand;
  int nullsInARow = 0;
  while (synced) {
    awaitAnswerLocked();
    PGresult* raw = PQgetResult(conn);
    if (raw == nullptr) {
      if (PQstatus(conn) == CONNECTION_BAD || ++nullsInARow > 1) {
        failWith([&] {
          if (PQstatus(conn) == CONNECTION_BAD) throwFailure(nullptr);
          throw DbError("pipeline ended early: " + trimmed(PQerrorMessage(conn)));
        });
        return outcomes;  // the pipeline's state is unknown: closed by its guard
      }
      continue;
    }
    nullsInARow = 0;
    detail::PgResultPtr res(raw, &PQclear);
    const auto st = PQresultStatus(raw);
    if (st == PGRES_PIPELINE_SYNC) break;
    if (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK) {
      lastCommand = PQcmdStatus(raw);
    } else if (st != PGRES_PIPELINE_ABORTED && !failed) {
      failed = true;
      failWith([&] { throwFailure(raw); });
      if (PQstatus(conn) == CONNECTION_BAD) return outcomes;
    }
    if (tx < transactions.size() && ++answered == transactions[tx].names.size() + 2) {
      answered = 0;
      if (lastCommand == "ROLLBACK")
        failWith([] { throw DbError("the transaction was rolled back by the server", "40000"); });
      else
        outcomes[tx++].state = State::Committed;
    }
  }
  pipeline.exit();
  if (interrupted) {
    // Cancelled for the owner's stop: the connection takes no more work, so
    // the transaction the server still holds open goes with it; what
    // committed before it is reported as committed.
    closeLocked();
    return outcomes;
  }
  if (PQtransactionStatus(conn) != PQTRANS_IDLE) execLocked("ROLLBACK", {});
  flushDeallocationsLocked();
  if (!sent || !synced) {
    // Some of it never left: the first that did not answer failed.
    failWith([&] {
      if (PQstatus(conn) == CONNECTION_BAD) throwFailure(nullptr);
      throw DbError("pipeline not sent: " + trimmed(PQerrorMessage(conn)));
    });
  }
  return outcomes;
}

}  // namespace db
