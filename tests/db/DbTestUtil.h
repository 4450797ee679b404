#pragma once
// Helpers shared by the database layer's tests.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "db/Database.h"
#include "support/TestServers.h"

namespace dbtest {

inline db::ConnectionParams paramsFor(const testsupport::TestDatabase& tdb) {
  const auto& s = testsupport::pgServer();
  return db::ConnectionParams{s.host, s.port, tdb.name(), s.user, s.password};
}

inline db::Connection openConnection(const testsupport::TestDatabase& tdb) {
  db::Connection conn(paramsFor(tdb));
  conn.open();
  return conn;
}

// Ends the server process with the given id and waits until it is gone.
inline void terminateBackend(int32_t pid, const testsupport::TestDatabase& tdb) {
  auto admin = openConnection(tdb);
  admin.exec("select pg_terminate_backend(:pid)", {{"pid", pid}});
  ASSERT_TRUE(testsupport::waitFor([&] {
    return admin.exec("select count(*) from pg_stat_activity where pid = :pid", {{"pid", pid}})
               .getInt(0, 0) == 0;
  }));
}

// Ends the server process of conn.
inline void terminateBackendOf(db::Connection& conn, const testsupport::TestDatabase& tdb) {
  terminateBackend(conn.exec("select pg_backend_pid()").getInt(0, 0), tdb);
}

// Sets TZ for the process while it lives (nullopt: unset), then restores it.
class ScopedTz {
 public:
  explicit ScopedTz(const std::optional<std::string>& tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    if (tz)
      ::setenv("TZ", tz->c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }
  ~ScopedTz() {
    if (old_)
      ::setenv("TZ", old_->c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }
  ScopedTz(const ScopedTz&) = delete;
  ScopedTz& operator=(const ScopedTz&) = delete;

 private:
  std::optional<std::string> old_;
};

inline util::DateTime makeDateTime(int y, unsigned m, unsigned d, int hh = 0, int mm = 0,
                                   int ss = 0, int ms = 0) {
  using namespace std::chrono;
  return local_days{year{y} / month{m} / day{d}} + hours{hh} + minutes{mm} + seconds{ss} +
         milliseconds{ms};
}

// The process's local wall clock now, through the C library and TZ.
inline util::DateTime localNow() {
  using namespace std::chrono;
  const std::time_t now = std::time(nullptr);
  std::tm t{};
  localtime_r(&now, &t);
  return makeDateTime(t.tm_year + 1900, static_cast<unsigned>(t.tm_mon + 1),
                      static_cast<unsigned>(t.tm_mday), t.tm_hour, t.tm_min, t.tm_sec);
}

}  // namespace dbtest
