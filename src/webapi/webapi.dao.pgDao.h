#pragma once
// Data access for the web API's user questions (time zone, access key), on a
// PostgreSQL connection of the object's own.

#include <memory>
#include <stop_token>

#include "db/ConnectionParams.h"
#include "db/Database.h"
#include "webapi/webapi.ds.requestInfo.h"

namespace webapi {

class IDao {
 public:
  virtual ~IDao() = default;
  // The request user's offset from UTC as [hours, minutes]; [0, 0] when the
  // user has no time zone. With fixRequestDateTimes the request's period is
  // shifted to that zone as well.
  virtual TTimezoneOffset getUserKeyTimezone(TRequestInfo& request, bool fixRequestDateTimes) = 0;
  // True for master access, else when the request's user key and API key
  // belong together.
  virtual bool validateApiKey(const TRequestInfo& request) = 0;
};

using IDaoPtr = std::shared_ptr<IDao>;

class TPgDao : public virtual IDao {
 public:
  // Prepares the connection to database; it connects on the first
  // statement. `now` is the server clock (injectable for tests). A stop
  // requested on `stop` cancels the statement the connection waits for and
  // refuses further ones (db::Interrupted), as on a worker's connection.
  explicit TPgDao(const db::ConnectionParams& database, TNowFunc now = {},
                  std::stop_token stop = {});
  ~TPgDao() override;
  TPgDao(const TPgDao&) = delete;
  TPgDao& operator=(const TPgDao&) = delete;

  TTimezoneOffset getUserKeyTimezone(TRequestInfo& request, bool fixRequestDateTimes) override;
  bool validateApiKey(const TRequestInfo& request) override;

 protected:
  // The DAO's connection, opened on first use.
  db::Connection& connection();
  util::DateTime serverNow() const { return FNow(); }

 private:
  db::Connection FDBConnection;
  TNowFunc FNow;
};

// [hours, minutes] of a fractional hour offset: hours is the smallest integer
// not below the offset, minutes the rest rounded up (5.5 gives [6, -30]).
TTimezoneOffset splitTimezoneOffset(double offsetHours);

}  // namespace webapi
