/*
 * Runs a throwaway PostgreSQL cluster in a temporary folder. The constructor creates the cluster,
 * starts it on a free port, creates the database kova and loads the schema; the destructor stops
 * the server and deletes the folder. Server control goes through shell(), which runs helpers from
 * scripts/lib.sh and returns what they print, while exec() and scalar() talk to the server through
 * libpq. shell() hands over port_ as $PORT, so the port must be stored before the schema is
 * loaded.
 */
#include "support/PrivatePostgres.h"

#include <libpq-fe.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <stdexcept>

namespace testsupport {

namespace {

std::string randomHex(std::size_t length) {
  std::random_device random;
  std::string text;
  for (std::size_t i = 0; i < length; ++i) text += "0123456789abcdef"[random() % 16];
  return text;
}

}  // namespace

PrivatePostgres::PrivatePostgres() : password_("test-" + randomHex(16)) {
  std::string pattern = (std::filesystem::temp_directory_path() / "kova-pg.XXXXXX").string();
  // mkdtemp() replaces the X's in place, so pattern holds the real folder name afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  dir_ = pattern;
  // The cluster's owner (postgres, when we are root) goes through it.
  std::filesystem::permissions(
      dir_, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                std::filesystem::perms::others_exec);
  try {
    // Standard output must carry nothing but the port, so the other steps print to stderr. The &&
    // chain makes the failure of any step fail the whole command.
    const std::string port = shell(
        R"(PG_FSYNC=off pg_init "$DIR/pg" 0 "$PW" >&2 && port=$(pg_start_free "$DIR/pg") &&
           pg_psql "$DIR/pg" "$port" "$PW" postgres -c "CREATE DATABASE kova" >&2 &&
           echo "$port")");
    // Stops at the newline that echo adds; output without a number throws and ends in the cleanup
    // below.
    port_ = std::stoi(port);
    shell(R"(pg_psql "$DIR/pg" "$PORT" "$PW" kova -f "$KOVA_SOURCE_DIR/src/model/schema.sql" >&2)");
  } catch (...) {
    // The destructor does not run for an object whose constructor throws, so the server and the
    // folder are cleaned up here.
    try {
      shell(R"(pg_stop "$DIR/pg")");
    } catch (const std::exception&) {
      // The first failure is the one to report.
    }
    // The overload with an error code does not throw, so a failed removal cannot replace the
    // exception being rethrown.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    throw;
  }
}

PrivatePostgres::~PrivatePostgres() {
  try {
    shell(R"(pg_stop "$DIR/pg")");
  } catch (const std::exception&) {
    // Removed all the same; a server left running holds only its folder.
  }
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

db::ConnectionParams PrivatePostgres::params(const std::string& database) const {
  return db::ConnectionParams{"127.0.0.1", port_, database, "kova", password_};
}

namespace {

using PgConn = std::unique_ptr<PGconn, decltype(&PQfinish)>;
using PgResult = std::unique_ptr<PGresult, decltype(&PQclear)>;

// Opens a connection for this one call, so temporary tables, settings and open transactions do not
// carry over to the next. The result remains valid after the connection is closed. With several
// statements in sql, the last one's result is returned.
PgResult run(const db::ConnectionParams& where, const std::string& sql) {
  const std::string port = std::to_string(where.port);
  const char* keys[] = {"host", "port", "dbname", "user", "password", nullptr};
  const char* values[] = {where.host.c_str(), port.c_str(),           where.database.c_str(),
                          where.user.c_str(), where.password.c_str(), nullptr};
  PgConn conn(PQconnectdbParams(keys, values, 0), &PQfinish);
  if (PQstatus(conn.get()) != CONNECTION_OK)
    throw std::runtime_error("private PostgreSQL: " + std::string(PQerrorMessage(conn.get())));
  PgResult res(PQexec(conn.get(), sql.c_str()), &PQclear);
  const auto st = PQresultStatus(res.get());
  if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK)
    throw std::runtime_error("private PostgreSQL: " + std::string(PQerrorMessage(conn.get())));
  return res;
}

}  // namespace

void PrivatePostgres::exec(const std::string& sql, const std::string& database) const {
  run(params(database), sql);
}

std::string PrivatePostgres::scalar(const std::string& sql, const std::string& database) const {
  const PgResult res = run(params(database), sql);
  // No row, a null and an empty text all come back as "", so a test that must tell them apart has
  // to do so in its SQL.
  if (PQntuples(res.get()) == 0 || PQgetisnull(res.get(), 0, 0)) return "";
  return PQgetvalue(res.get(), 0, 0);
}

// Immediate mode skips the shutdown checkpoint, as in a crash, so the next start() goes through
// recovery. -w waits for the end, up to 60 seconds.
void PrivatePostgres::stopImmediately() {
  shell(R"(as_pg "$(pg_bin)/pg_ctl" -D "$DIR/pg/data" -m immediate -w -t 60 stop >/dev/null)");
}

void PrivatePostgres::start() { shell(R"(pg_start "$DIR/pg" >&2)"); }

// popen() uses sh, so the line starts a bash for the helpers. The command sits between single
// quotes and must contain none itself; its $DIR, $PW and $PORT are expanded by the inner bash from
// the assignments in front. Stderr is not captured and appears in the test's own output.
std::string PrivatePostgres::shell(const std::string& command) const {
  // The folder (from mkdtemp) and the password (hex) hold no quote.
  const std::string line = std::string("KOVA_SOURCE_DIR='") + KOVA_SOURCE_DIR + "' DIR='" + dir_ +
                           "' PW='" + password_ + "' PORT='" + std::to_string(port_) +
                           "' bash -c '. \"$KOVA_SOURCE_DIR/scripts/lib.sh\" && " + command + "'";
  FILE* pipe = ::popen(line.c_str(), "r");
  if (pipe == nullptr) throw std::runtime_error("cannot run bash");
  std::string out;
  std::array<char, 512> buffer{};
  while (const std::size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe))
    out.append(buffer.data(), n);
  // The exit code is known only after pclose(), so the output is read to its end first and thrown
  // away if the command failed.
  const int status = ::pclose(pipe);
  if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw std::runtime_error("private PostgreSQL: " + command + " failed (its errors are above)");
  return out;
}

}  // namespace testsupport
