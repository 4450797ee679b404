/*
 * Finds the active machines, reads their pulse totals in one request and publishes ten figures for
 * each total returned. Run builds a publisher for a single pass and calls the three steps in
 * order, since each works on the list the previous one left in the object. Messages go through a
 * publish function, so the steps do not depend on the MQTT client. An exception in a step skips
 * the rest and reaches the caller.
 */
#include "consolidation/uTotalPulsesPublisher.h"

#include <array>
#include <cstdio>
#include <stdexcept>

#include "log/uRegisterLog.h"
#include "mqtt/MQTTPlatformClient.h"
#include "mqtt/uKovaMQTTClient.h"
#include "mqtt/uKovaMQTTTopics.h"

namespace consolidation {

namespace {

// A machine without an expiry date stays active, and one expiring today is still included.
constexpr const char* kActiveMachinesSql =
    "select tsensor_id from tsensor where tsensor_id like $$S%$$ and tsensor_mac is not null and "
    "(expirar is null or expirar >= current_date)";

// The figures in the order of mqtt::kTotalPulsesSuffixes.
std::array<int32_t, mqtt::kTotalPulsesSuffixes.size()> figuresInTopicOrder(
    const webapi::TTotalPulses& t) {
  // publishMachine pairs figures and suffixes by index, so a changed order would send a figure to
  // another one's topic. A value left out would compile and be published as 0 in the last place.
  return {t.lastHour,  t.pastHour,  t.last24hours, t.past24hours, t.today,
          t.yesterday, t.last7days, t.past7days,   t.last28days,  t.past28days};
}

// The first call only measures and the second writes; the extra byte is the terminator, which
// falls on the string's own. pattern must take exactly one string argument.
std::string format(const char* pattern, const std::string& value) {
  const int size = std::snprintf(nullptr, 0, pattern, value.c_str());
  std::string text(static_cast<size_t>(size), '\0');
  std::snprintf(text.data(), text.size() + 1, pattern, value.c_str());
  return text;
}

}  // namespace

void TTotalPulsesPublisher::Run(db::Connection& dbConn, mqtt::TKovaMQTTClient& mqtt,
                                webapi::IConsolidatedDaoPtr dao) {
  // The publisher keeps only a reference to the publish function; this temporary lives until the
  // inner Run returns, which is long enough.
  Run(dbConn, publishThrough(mqtt), std::move(dao));
}

void TTotalPulsesPublisher::Run(db::Connection& dbConn, const TPublishFunc& publish,
                                webapi::IConsolidatedDaoPtr dao) {
  TTotalPulsesPublisher publisher(dbConn, publish, std::move(dao));
  publisher.findMachines();
  publisher.readTotals();
  publisher.publishTotals();
}

TTotalPulsesPublisher::TPublishFunc TTotalPulsesPublisher::publishThrough(
    mqtt::PlatformClient& client) {
  // Holds the client by reference, so the client must outlive the returned function.
  return [&client](const std::string& topic, const std::string& payload, int qos, bool retain) {
    if (!client.Publish(topic, payload, static_cast<mqtt::QoS>(qos), retain))
      throw std::runtime_error("MQTT client refused to publish on " + topic +
                               (client.IsConnected() ? "" : ": not connected"));
  };
}

TTotalPulsesPublisher::TTotalPulsesPublisher(db::Connection& connection,
                                             const TPublishFunc& publish,
                                             webapi::IConsolidatedDaoPtr consolidatedDao)
    : dbConn(connection), dao(std::move(consolidatedDao)), mqtt(publish) {}

void TTotalPulsesPublisher::findMachines() {
  const db::Result r = dbConn.exec(kActiveMachinesSql);
  machines.reserve(r.rowCount());
  for (int row = 0; row < r.rowCount(); ++row) {
    webapi::TMachineInfo machine;
    machine.Serial = r.getString(row, 0);
    machines.push_back(std::move(machine));
  }
}

void TTotalPulsesPublisher::readTotals() {
  // Without machines the data access object is not asked at all.
  if (machines.empty()) return;
  const webapi::TRequestInfo request;
  totalPulsList = dao->GetTotalPulses(request, machines);
}

void TTotalPulsesPublisher::publishTotals() {
  if (machines.empty()) return;
  // If a publish raises, the machines before it have already been handed over and the ones after
  // it get nothing in this run.
  for (const auto& totals : totalPulsList) {
    LogNotice(format("Publishing total pulses of %s", totals.machineSerial));
    publishMachine(totals);
  }
}

void TTotalPulsesPublisher::publishMachine(const webapi::TTotalPulses& totals) {
  const auto figures = figuresInTopicOrder(totals);
  for (size_t i = 0; i < figures.size(); ++i)
    mqtt(mqtt::totalPulsesTopic(totals.machineSerial, mqtt::kTotalPulsesSuffixes[i]),
         mqtt::totalPulsesPayload(figures[i]), kQoS, kRetain);
}

}  // namespace consolidation
