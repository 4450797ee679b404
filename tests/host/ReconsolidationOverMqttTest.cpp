// Reconsolidation commands through the server as this program assembles it:
// a command published on the broker reaches the scheduler, which recomputes
// the requested level and the levels above it and leaves the levels below
// alone.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "consolidation/ConsolidacaoTestSupport.h"
#include "host/ServerAssembly.h"
#include "ingest/IngestTestSupport.h"
#include "ingest/MqttProbe.h"
#include "mqtt/uKovaMQTTTopics.h"
#include "platform/EventLoop.h"
#include "support/PrivateBroker.h"
#include "support/ScopedTimeZone.h"
#include "support/TestServers.h"
#include "util/DateTime.h"

using namespace std::chrono_literals;

namespace {

// Summaries on 4 March 2024; its hours stored marked SEMEADO (7 s each),
// 4 and 5 March stored marked DIA (11 s each).
std::string maquinaMarcada(const std::string& serial) {
  return consolidacao::maquinaSemBias(serial) + consolidacao::horasMarcadas(serial, 4, 4) +
         consolidacao::diasMarcados(serial, 4, 5);
}

// Each test gets its own database, broker and data folder. SetUp seeds the same marked summaries
// for two sensors, so one can receive the command while the other shows what stays untouched.
class ReconsolidationOverMqttTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KOVA_REQUIRE_PG();
    KOVA_REQUIRE_MQTT();
    ::setenv("KOVA_COMMON_APPDATA", appdata.path().c_str(), 1);
    // The database and the broker come first because writeConfig puts their connection data into
    // the configuration the server starts from.
    database.emplace();
    database->exec(fixtures::sqlTagsPadrao() + maquinaMarcada("S00777") + maquinaMarcada("S00888"));
    conn.emplace(ingesttest::connect(*database));
    broker.start();
    probe.emplace(broker.host(), broker.port());
    ingesttest::writeConfig(*database, 0, broker.host(), broker.port());
  }
  void TearDown() override {
    // The server goes first, while the loop, the broker and the database it works with still
    // exist.
    core.reset();
    probe.reset();
  }

  void startServer() {
    core::TSrvDataModule::Options options;
    options.dbReconnectInterval = 100ms;
    options.mqttReconnectInterval = 150ms;
    core = host::createSrvDataModule(loop, options);
    core->start();
    // The server runs on this same loop, so waiting has to mean running the loop; a plain sleep
    // would keep the start from progressing.
    ASSERT_TRUE(loop.runUntil(
        [&] { return core->status() == core::TCmsStatus::ssIniciado && core->threadCount() == 2; },
        60s))
        << log->dump();
  }

  std::string escalar(const std::string& sql, const std::string& serial) {
    return consolidacao::escalar(*conn, sql, {{"serial", serial}});
  }
  // Stored seconds of one level, summed over its periods; nullopt means the level has no rows for
  // the sensor.
  std::optional<int64_t> total(const std::string& familia, const std::string& serial) {
    return consolidacao::segundosGravados(*conn, familia, serial);
  }
  // One text holding every hour's id, value and time. Because the ids are part of it, hours
  // deleted and written again under new ids would show up even with equal values.
  std::string horas(const std::string& serial) {
    return escalar(
        "select string_agg(h.id || ':' || v.valor || ':' || v.tempo, ',' order by h.id) from "
        "consolidadohora h join consolidadohoratag t on t.consolidadohoraid = h.id join "
        "consolidadohoravalor v on v.consolidadohoratagid = t.id where h.sensorid = :serial",
        serial);
  }

  testsupport::ScopedTimeZone tz{"America/Sao_Paulo"};
  testsupport::TempDir appdata;
  consolidacao::LogComAvisos log;
  std::optional<testsupport::TestDatabase> database;
  std::optional<db::Connection> conn;
  testsupport::PrivateBroker broker;
  std::optional<ingesttest::MqttProbe> probe;
  platform::EventLoop loop;
  std::unique_ptr<core::TSrvDataModule> core;
};

TEST_F(ReconsolidationOverMqttTest, a_day_command_recomputes_days_week_and_month_from_the_hours) {
  startServer();
  // Taken after the start and before any command, so a later difference can only come from the
  // commands.
  const std::string horasAntes = horas("S00777");
  ASSERT_NE(horasAntes, "");

  // Dropped: it starts one minute ahead of the clock.
  probe->publish(std::string(mqtt::kTopicReconsolidar),
                 "S00888|D|" + util::toIso8601Utc(util::utcNow() + 60s) + "|" +
                     util::toIso8601Utc(util::utcNow() + 1h));
  // Sent second on purpose: once its result is visible, the command before it has had its turn as
  // well.
  probe->publish(std::string(mqtt::kTopicReconsolidar),
                 "S00777|D|2024-03-04T00:00:00.000Z|2024-03-04T23:59:00.000Z");

  // 4 March again from its 24 marked hours (24 × 7 s); 5 March kept (11 s).
  const int64_t esperado = 24 * 7 + 11;
  // Before the command the two marked days add up to 2 × 11 = 22 s. A total of 168 + 11 = 179 s
  // therefore shows that 4 March was rebuilt from its hours and that 5 March entered the week and
  // the month unchanged.
  ASSERT_TRUE(loop.runUntil(
      [&] {
        return total("dia", "S00777") == esperado && total("semana", "S00777") == esperado &&
               total("mes", "S00777") == esperado;
      },
      60s))
      << "dia " << total("dia", "S00777").value_or(-1) << ", semana "
      << total("semana", "S00777").value_or(-1) << ", mes " << total("mes", "S00777").value_or(-1)
      << "\n"
      << log->dump();

  EXPECT_EQ(horas("S00777"), horasAntes) << "the hours are left as they were";
  EXPECT_EQ(consolidacao::periodos(*conn, "consolidadodia", "S00777"),
            (std::vector<std::string>{"2024-03-04 00:00", "2024-03-05 00:00"}));
  // 4 March 2024 is a Monday, so both days fall into the one week that starts there.
  EXPECT_EQ(consolidacao::periodos(*conn, "consolidadosemana", "S00777"),
            (std::vector<std::string>{"2024-03-04 00:00"}));
  EXPECT_EQ(consolidacao::periodos(*conn, "consolidadomes", "S00777"),
            (std::vector<std::string>{"2024-03-01 00:00"}));

  // The command ahead of the clock, published first, was not served.
  EXPECT_EQ(total("dia", "S00888"), 22);
  // The seed writes no week or month rows, so their absence shows that nothing was computed for
  // this sensor.
  EXPECT_EQ(total("semana", "S00888"), std::nullopt);
  EXPECT_EQ(total("mes", "S00888"), std::nullopt);
}

}  // namespace
