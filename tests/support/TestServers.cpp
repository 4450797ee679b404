/*
 * Finds the test servers through environment variables and builds on them the throwaway resources
 * tests need: databases, folders and ports. The server settings are read once, on first use, so
 * later changes to the environment go unnoticed. A TestDatabase is created and dropped over a
 * short-lived session on the "postgres" database, and its SQL helpers open a new connection for
 * each call, so session settings and temporary tables do not carry over from one call to the next.
 * Constructors throw when a resource cannot be had, while the clean-up of databases and folders
 * ignores errors.
 */
#include "support/TestServers.h"

#include <libpq-fe.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

namespace testsupport {
namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Unset, empty and non-numeric values all give 0, which the KOVA_REQUIRE macros take to mean that
// the server is absent.
int envInt(const char* name) {
  const std::string v = env(name);
  return v.empty() ? 0 : std::atoi(v.c_str());
}

using PgConnPtr = std::unique_ptr<PGconn, decltype(&PQfinish)>;

PgConnPtr connectTo(const std::string& db) {
  const auto& s = pgServer();
  // Kept in a named variable because vals holds only a pointer to its text.
  const std::string port = std::to_string(s.port);
  const char* keys[] = {"host", "port", "user", "password", "dbname", nullptr};
  const char* vals[] = {s.host.c_str(),     port.c_str(), s.user.c_str(),
                        s.password.c_str(), db.c_str(),   nullptr};
  // libpq hands back a connection object even when connecting fails; it holds the error message
  // and still has to go through PQfinish.
  PgConnPtr conn(PQconnectdbParams(keys, vals, 0), &PQfinish);
  if (PQstatus(conn.get()) != CONNECTION_OK)
    throw std::runtime_error("test database connection failed: " +
                             std::string(PQerrorMessage(conn.get())));
  return conn;
}

void execOn(PGconn* conn, const std::string& sql) {
  // With several statements PQexec returns the last result, or the first failure, and runs them as
  // one transaction unless the text has its own BEGIN or COMMIT.
  std::unique_ptr<PGresult, decltype(&PQclear)> res(PQexec(conn, sql.c_str()), &PQclear);
  const auto st = PQresultStatus(res.get());
  if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK)
    throw std::runtime_error("SQL failed: " + std::string(PQerrorMessage(conn)) + "\n" + sql);
}

}  // namespace

bool inCI() { return env("CI") == "true"; }

const PgServer& pgServer() {
  static const PgServer s{env("KOVA_TEST_PGHOST"),     envInt("KOVA_TEST_PGPORT"),
                          env("KOVA_TEST_PGUSER"),     env("KOVA_TEST_PGPASSWORD"),
                          env("KOVA_TEST_PGTEMPLATE"), env("KOVA_TEST_PGBIN"),
                          env("KOVA_TEST_SCHEMA")};
  return s;
}

const MqttServer& mqttServer() {
  static const MqttServer s{env("KOVA_TEST_MQTT_HOST"), envInt("KOVA_TEST_MQTT_PORT"),
                            envInt("KOVA_TEST_MQTT_TLS_PORT"), env("KOVA_TEST_MQTT_CAFILE"),
                            env("KOVA_TEST_MOSQUITTO")};
  return s;
}

TestDatabase::TestDatabase() {
  static std::atomic<int> counter{0};
  std::random_device rd;
  // The process id separates test programs running side by side, the counter separates databases
  // within one, and the random part avoids leftovers of an earlier process with the same id.
  // Example: t_4711_0_52817.
  name_ = "t_" + std::to_string(::getpid()) + "_" + std::to_string(counter++) + "_" +
          std::to_string(rd() % 100000);
  auto admin = connectTo("postgres");
  // CREATE DATABASE ... TEMPLATE fails while another session is on the
  // template; retry briefly.
  for (int attempt = 0;; ++attempt) {
    try {
      execOn(admin.get(), "CREATE DATABASE " + name_ + " TEMPLATE " + pgServer().templateDb);
      break;
    } catch (const std::exception&) {
      // Gives up on the 51st try, after 50 waits of 100 ms, so about five seconds. Every error is
      // retried, so a lasting one also surfaces only then.
      if (attempt >= 50) throw;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
}

TestDatabase::~TestDatabase() {
  try {
    auto admin = connectTo("postgres");
    // FORCE ends sessions that the test left open, which would otherwise make the drop fail. The
    // session is on "postgres" because a database cannot be dropped from within itself.
    execOn(admin.get(), "DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
  } catch (...) {
  }
}

void TestDatabase::exec(const std::string& sql) const {
  auto conn = connectTo(name_);
  execOn(conn.get(), sql);
}

std::string TestDatabase::scalar(const std::string& sql) const {
  auto conn = connectTo(name_);
  std::unique_ptr<PGresult, decltype(&PQclear)> res(PQexec(conn.get(), sql.c_str()), &PQclear);
  // Stricter than execOn: a statement that returns no result set, such as a plain UPDATE, throws
  // here.
  if (PQresultStatus(res.get()) != PGRES_TUPLES_OK)
    throw std::runtime_error("SQL failed: " + std::string(PQerrorMessage(conn.get())));
  if (PQntuples(res.get()) == 0 || PQgetisnull(res.get(), 0, 0)) return "";
  return PQgetvalue(res.get(), 0, 0);
}

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "kova-XXXXXX").string();
  // mkdtemp writes the final name over the XXXXXX, so it needs the string's own writable buffer.
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  // The error_code overload reports failures here instead of throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

bool waitFor(const std::function<bool()>& cond, std::chrono::milliseconds timeout,
             std::chrono::milliseconds step) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!cond()) {
    // One last check, since the condition may have come true during the final sleep.
    if (std::chrono::steady_clock::now() >= deadline) return cond();
    std::this_thread::sleep_for(step);
  }
  return true;
}

ReservedPort::ReservedPort() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error("socket failed");
  const int yes = 1;
  ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // Port 0, left by the zeroed addr, makes the system choose; getsockname then tells which. On
  // failure the socket is closed by hand, because the destructor does not run for an object whose
  // constructor throws.
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd_);
    throw std::runtime_error("cannot reserve a loopback port");
  }
  port_ = ntohs(addr.sin_port);
}

ReservedPort::~ReservedPort() { ::close(fd_); }

int freeTcpPort() {
  static std::mutex lock;
  // Nothing is taken out before the process ends, so two calls cannot return the same port.
  static std::vector<std::unique_ptr<ReservedPort>> held;
  std::lock_guard guard(lock);
  held.push_back(std::make_unique<ReservedPort>());
  return held.back()->port();
}

db::ConnectionParams databaseParams(const std::string& database, const std::string& password) {
  const auto& pg = pgServer();
  return db::ConnectionParams{pg.host, pg.port, database, pg.user,
                              password.empty() ? pg.password : password};
}

db::ConnectionParams unreachableDatabase() {
  return db::ConnectionParams{"127.0.0.1", freeTcpPort(), "none", "none", "none"};
}

}  // namespace testsupport
