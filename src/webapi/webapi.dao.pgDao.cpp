/*
 * Looks up a request user's time zone offset and checks the user's API key, each with one
 * parameterised query. Both queries, like those of derived DAOs, reach the database through
 * connection(), which opens it on demand. A query without rows is an ordinary answer: offset zero,
 * or access refused.
 */
#include "webapi/webapi.dao.pgDao.h"

#include <cmath>

namespace webapi {
namespace {

constexpr const char* kUserTimezoneSql =
    "select ttimezone_offset from ttimezone t inner join tusuario u on t.ttimezone_id = "
    "u.ttimezone_id where tusuario_key = :user_key";

constexpr const char* kApiKeySql =
    "select 1 from tapiintegra a inner join tusuario u on a.tusuario_id = u.tusuario_id where "
    "tusuario_key = :user_key and tapiintegra_codigo = :api_key;";

// An empty function is replaced here, so serverNow() can call FNow without testing it.
TNowFunc orLocalClock(TNowFunc now) {
  if (now) return now;
  return [] { return util::now(); };
}

}  // namespace

// Minutes come out zero or negative, and the two parts add up to the offset: -3.5 gives [-3, -30].
TTimezoneOffset splitTimezoneOffset(double offsetHours) {
  const double hours = std::ceil(offsetHours);
  const double minutes = std::ceil((offsetHours - hours) * 60.0);
  return {static_cast<int>(hours), static_cast<int>(minutes)};
}

TPgDao::TPgDao(const db::ConnectionParams& database, TNowFunc now, std::stop_token stop)
    : FDBConnection(database), FNow(orLocalClock(std::move(now))) {
  FDBConnection.watch(std::move(stop));
}

TPgDao::~TPgDao() = default;

db::Connection& TPgDao::connection() {
  FDBConnection.open();
  return FDBConnection;
}

TTimezoneOffset TPgDao::getUserKeyTimezone(TRequestInfo& request, bool fixRequestDateTimes) {
  const db::Result r = connection().exec(kUserTimezoneSql, {{"user_key", request.UserKey()}});
  const double offset = (r.rowCount() > 0 && !r.isNull(0, 0)) ? r.getDouble(0, 0) : 0.0;
  const TTimezoneOffset result = splitTimezoneOffset(offset);
  if (fixRequestDateTimes) request.fixDates(result);
  return result;
}

bool TPgDao::validateApiKey(const TRequestInfo& request) {
  // Master access is settled without a query, so the database is not opened for it.
  if (request.IsMasterAccess()) return true;
  const db::Result r = connection().exec(
      kApiKeySql, {{"user_key", request.UserKey()}, {"api_key", request.ApiKey()}});
  return r.rowCount() > 0;
}

}  // namespace webapi
