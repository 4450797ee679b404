/*
 * Keeps named parameter lists and turns them into database connections. Lists enter through add or
 * replace and are found by name without regard to case; connectionParams checks and converts one
 * when a connection is made. The registry also remembers its connections through weak pointers, so
 * that closeAll can end those still alive. One mutex guards both the definitions and that record,
 * but it is not held while a connection opens or while closeAll waits for one.
 */
#include "db/ConnectionDefs.h"

#include <algorithm>
#include <charconv>
#include <mutex>
#include <string>

#include "db/ConnectionImpl.h"

namespace db {
namespace {

using ParamList = ConnectionDefs::ParamList;

// Splits at the first '=' only, so "Password=a=b" gives the key "Password" and the value "a=b". A
// line without '=' becomes a key with an empty value, and spaces are kept as they are.
ParamList fromNameValueList(const std::vector<std::string>& list) {
  ParamList params;
  params.reserve(list.size());
  for (const auto& line : list) {
    const auto eq = line.find('=');
    if (eq == std::string::npos)
      params.emplace_back(line, "");
    else
      params.emplace_back(line.substr(0, eq), line.substr(eq + 1));
  }
  return params;
}

// The first matching key wins when a list repeats one. A missing key and an empty value look the
// same to the caller.
std::string valueOf(const ParamList& params, const std::string& key) {
  for (const auto& [k, v] : params)
    if (detail::equalsNoCase(k, key)) return v;
  return {};
}

}  // namespace

// The Locked methods expect the caller to hold mutex; it is not recursive, so they must not take
// it themselves.
struct ConnectionDefs::State {
  mutable std::mutex mutex;
  std::vector<std::pair<std::string, ParamList>> defs;
  std::vector<std::weak_ptr<Connection::Impl>> made;

  auto findLocked(const std::string& name) {
    return std::find_if(defs.begin(), defs.end(),
                        [&](const auto& d) { return detail::equalsNoCase(d.first, name); });
  }
  auto findLocked(const std::string& name) const {
    return std::find_if(defs.cbegin(), defs.cend(),
                        [&](const auto& d) { return detail::equalsNoCase(d.first, name); });
  }
  // The reference is valid only while the mutex is held, since add, replace and remove can move or
  // free the entry. Callers copy what they need before unlocking.
  const ParamList& requireLocked(const std::string& name) const {
    const auto it = findLocked(name);
    if (it == defs.cend()) throw DbError("connection definition \"" + name + "\" does not exist");
    return it->second;
  }
};

ConnectionDefs::ConnectionDefs() : state_(std::make_unique<State>()) {}

ConnectionDefs::~ConnectionDefs() = default;

void ConnectionDefs::add(const std::string& name, const std::vector<std::string>& nameValueList) {
  add(name, fromNameValueList(nameValueList));
}

void ConnectionDefs::add(const std::string& name, const ParamList& params) {
  std::lock_guard lock(state_->mutex);
  // Lookup and insertion share one lock, so two threads cannot both add the same name. "Main" and
  // "MAIN" count as the same.
  if (state_->findLocked(name) != state_->defs.end())
    throw DbError("connection definition \"" + name + "\" already exists");
  state_->defs.emplace_back(name, params);
}

void ConnectionDefs::replace(const std::string& name,
                             const std::vector<std::string>& nameValueList) {
  replace(name, fromNameValueList(nameValueList));
}

// An existing entry keeps its place and the spelling of its name; only its list changes.
// Connections already made are unaffected, as they hold their own converted parameters.
void ConnectionDefs::replace(const std::string& name, const ParamList& params) {
  std::lock_guard lock(state_->mutex);
  const auto it = state_->findLocked(name);
  if (it == state_->defs.end())
    state_->defs.emplace_back(name, params);
  else
    it->second = params;
}

bool ConnectionDefs::has(const std::string& name) const {
  std::lock_guard lock(state_->mutex);
  return state_->findLocked(name) != state_->defs.cend();
}

bool ConnectionDefs::remove(const std::string& name) {
  std::lock_guard lock(state_->mutex);
  const auto it = state_->findLocked(name);
  if (it == state_->defs.end()) return false;
  state_->defs.erase(it);
  return true;
}

std::string ConnectionDefs::param(const std::string& defName, const std::string& key) const {
  std::lock_guard lock(state_->mutex);
  return valueOf(state_->requireLocked(defName), key);
}

ConnectionDefs::ParamList ConnectionDefs::params(const std::string& defName) const {
  std::lock_guard lock(state_->mutex);
  return state_->requireLocked(defName);
}

ConnectionParams ConnectionDefs::connectionParams(const std::string& defName) const {
  // Works on a copy taken under the lock, so a concurrent replace cannot mix old and new values.
  const ParamList list = params(defName);
  const std::string driver = valueOf(list, "DriverID");
  if (!driver.empty() && !detail::equalsNoCase(driver, "PG"))
    throw DbError("connection definition \"" + defName + "\" names driver \"" + driver +
                  "\"; only PG is available");
  ConnectionParams p;
  p.host = valueOf(list, "Server");
  p.database = valueOf(list, "Database");
  p.user = valueOf(list, "User_Name");
  p.password = valueOf(list, "Password");
  const std::string port = valueOf(list, "Port");
  // Without a Port, the default of ConnectionParams stays in place.
  if (!port.empty()) {
    const auto r = std::from_chars(port.data(), port.data() + port.size(), p.port);
    // The whole text must be a number from 1 to 65535: "5432" passes, "5432x" fails because
    // parsing stops at the x, and "70000" is out of range.
    if (r.ec != std::errc() || r.ptr != port.data() + port.size() || p.port <= 0 || p.port > 65535)
      throw DbError("connection definition \"" + defName + "\" has an invalid Port \"" + port +
                    "\"");
  }
  return p;
}

Connection ConnectionDefs::connection(const std::string& defName) {
  Connection conn(connectionParams(defName));
  std::lock_guard lock(state_->mutex);
  auto& made = state_->made;
  // Drops the entries of destroyed connections, or the list would grow with every connection ever
  // made.
  made.erase(std::remove_if(made.begin(), made.end(), [](const auto& w) { return w.expired(); }),
             made.end());
  made.push_back(conn.impl_);
  return conn;
}

Connection ConnectionDefs::openConnection(const std::string& defName) {
  Connection conn = connection(defName);
  // Opened after connection() has released the registry's lock, so a slow connect does not hold up
  // other threads. If it throws, the connection is destroyed and its entry expires.
  conn.open();
  return conn;
}

void ConnectionDefs::closeAll() {
  std::vector<std::weak_ptr<Connection::Impl>> made;
  {
    // Only the copying is done under the registry's lock; waiting for a busy connection below then
    // leaves the definitions usable.
    std::lock_guard lock(state_->mutex);
    made = state_->made;  // they stay registered: a reopened one is closed again next time
  }
  for (const auto& weak : made) {
    // The shared pointer keeps the Impl, and the mutex inside it, alive until the close is done,
    // even if the owner drops its Connection meanwhile.
    if (const auto impl = weak.lock()) {
      std::lock_guard lock(impl->mutex);
      impl->closeLocked();
    }
  }
}

}  // namespace db
