#pragma once
// Fixtures of the data access and publisher tests: a database of the test's
// own with helpers that store reference and consolidated rows, and a
// subscriber that collects what the broker delivers on a topic filter.

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "db/Database.h"
#include "support/TestServers.h"
#include "util/DateTime.h"

namespace webapitest {

// A name no other test (or earlier run against the same broker) uses.
std::string uniqueSuffix();

enum class Family { Hour, Day, Week, Month };

class SeededDatabase {
 public:
  SeededDatabase();

  // Where a data access object connects to reach this database.
  db::ConnectionParams settings() const;
  db::Connection& conn() { return conn_; }

  // The database's clock: start of the current hour, current date at 00:00.
  util::DateTime hourStart();
  util::DateTime today();

  // expiresInDays: `expirar` = current_date + days; nullopt: never.
  void addMachine(const std::string& serial, std::optional<std::string> mac = "00:11:22:33:44:55",
                  std::optional<int> expiresInDays = std::nullopt);
  void addTag(const std::string& id, const std::string& name);
  // One value row of a tag in a period of the family (the period row and,
  // in the hour family, the tag row are shared).
  void addValue(Family family, const std::string& serial, util::DateTime periodStart,
                const std::string& tagId, const std::string& valor, int64_t tempo);

  // A stored summary of the machine taken at `taken`, one detail row per
  // (tag, value).
  void addSummary(const std::string& serial, util::DateTime taken,
                  const std::vector<std::pair<std::string, std::string>>& tagValues);

  // API access: a user (with a time zone row when offsetHours is given), an
  // integration of that user and the machines it may read.
  void addUser(const std::string& userId, const std::string& userKey,
               std::optional<double> offsetHours = std::nullopt);
  void addIntegration(const std::string& integrationId, const std::string& userId,
                      const std::string& apiKey);
  void addEquipment(const std::string& equipmentId, const std::string& serial,
                    const std::string& name);
  void link(const std::string& integrationId, const std::string& equipmentId);

 private:
  std::string periodId(Family family, const std::string& serial, util::DateTime periodStart);
  std::string tagId(Family family, const std::string& periodId, const std::string& tagId);

  testsupport::TestDatabase db_;
  db::Connection conn_;
  std::map<std::tuple<Family, std::string, util::DateTime>, std::string> periods_;
  std::map<std::tuple<Family, std::string, std::string>, std::string> hourTags_;
};

}  // namespace webapitest
