#pragma once
// A registry of named connection definitions.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "db/Connection.h"
#include "db/ConnectionParams.h"

namespace db {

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

}  // namespace db
