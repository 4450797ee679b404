#pragma once
// Publishes the pulse totals of every active machine: ten retained figures
// per machine on its total-pulses topics. One publisher lives for one run.

#include <functional>
#include <string>

#include "db/Database.h"
#include "webapi/webapi.dao.pgConsolidatedDao.h"

namespace mqtt {
class TKovaMQTTClient;
class PlatformClient;
}  // namespace mqtt

namespace consolidation {

class TTotalPulsesPublisher {
 public:
  // Sends one message; must throw when the message cannot be handed over
  // (client not connected, request refused), so that the run ends there.
  using TPublishFunc = std::function<void(const std::string& topic, const std::string& payload,
                                          int qos, bool retain)>;

  static constexpr int kQoS = 0;
  static constexpr bool kRetain = true;

  // Makes a publisher, runs it and frees it, whatever happens. `dbConn` is
  // an open connection used to find the machines, `mqtt` the server's
  // connected client, `dao` the data access object of this run (released
  // with the run when the caller keeps no reference). Any failure (database,
  // refused publish) ends the run at that point and reaches the caller.
  static void Run(db::Connection& dbConn, mqtt::TKovaMQTTClient& mqtt,
                  webapi::IConsolidatedDaoPtr dao);
  static void Run(db::Connection& dbConn, const TPublishFunc& publish,
                  webapi::IConsolidatedDaoPtr dao);

  // A publish function over the client that throws std::runtime_error when
  // the client refuses the message.
  static TPublishFunc publishThrough(mqtt::PlatformClient& mqtt);

 private:
  TTotalPulsesPublisher(db::Connection& dbConn, const TPublishFunc& publish,
                        webapi::IConsolidatedDaoPtr dao);
  void findMachines();
  void readTotals();
  void publishTotals();
  void publishMachine(const webapi::TTotalPulses& totals);

  db::Connection& dbConn;
  webapi::IConsolidatedDaoPtr dao;
  const TPublishFunc& mqtt;
  webapi::TMachineList machines;
  webapi::TTotalPulsesList totalPulsList;
};

}  // namespace consolidation
