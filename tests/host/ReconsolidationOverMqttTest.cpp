// Reconsolidation commands through the server as this program assembles it:
// a command published on the broker reaches the scheduler, which recomputes
// the requested level and the levels above it and leaves the levels below
// alone.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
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

using namespace std::chrono_literals;

namespace {

util::DateTime at(int d, int hh = 0, int nn = 0) { return util::makeDateTime(2024, 3, d, hh, nn); }

// Machines without a bias: the scheduler's cycles leave them alone, so only
// a command can touch their periods. Summaries on 4 March; hours of 4 March
// stored marked SEMEADO (7 s each), days of 4 and 5 March marked DIA (11 s).
std::string maquinaMarcada(const std::string& serial) {
  std::string sql = fixtures::sqlMaquina(serial, std::nullopt) +
                    fixtures::sqlResumos(serial, at(4), at(4, 23, 55));
  for (int h = 0; h < 24; ++h)
    sql += fixtures::sqlHora(serial, at(4, h), {{"exec", "99", "SEMEADO", 7}});
  for (int d = 4; d <= 5; ++d) sql += fixtures::sqlDia(serial, at(d), {{"exec", "99", "DIA", 11}});
  return sql;
}

// "yyyy-mm-ddThh:nn:ss.000Z" of a moment from now, in UTC.
std::string utcFromNow(std::chrono::seconds offset) {
  const std::time_t t =
      std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() + offset);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S.000Z", &tm);
  return buf;
}

class ReconsolidationOverMqttTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KOVA_REQUIRE_PG();
    KOVA_REQUIRE_MQTT();
    ::setenv("KOVA_COMMON_APPDATA", appdata.path().c_str(), 1);
    database.emplace();
    database->exec(fixtures::sqlTagsPadrao() + maquinaMarcada("S00777") + maquinaMarcada("S00888"));
    conn.emplace(ingesttest::connect(*database));
    broker.start();
    probe.emplace(broker.host(), broker.port());
    ingesttest::writeConfig(*database, 0, broker.host(), broker.port());
  }
  void TearDown() override {
    core.reset();
    probe.reset();
  }

  void startServer() {
    TSrvDataModule::Options options;
    options.dbReconnectInterval = 100ms;
    options.mqttReconnectInterval = 150ms;
    core = host::createSrvDataModule(loop, options);
    core->start();
    ASSERT_TRUE(loop.runUntil(
        [&] { return core->status() == TCmsStatus::ssIniciado && core->threadCount() == 2; }, 60s))
        << log->dump();
  }

  std::string escalar(const std::string& sql, const std::string& serial) {
    return consolidacao::escalar(*conn, sql, {{"serial", serial}});
  }
  // Seconds stored for a machine in a family of period tables; none when the
  // machine has no period there.
  std::optional<int64_t> total(const std::string& familia, const std::string& serial) {
    const std::string p = "consolidado" + familia;
    if (escalar("select count(*) from " + p + " where sensorid = :serial", serial) == "0")
      return std::nullopt;
    return std::stoll(escalar("select coalesce(sum(v.tempo), 0) from " + p + " c join " + p +
                                  "tag t on t." + p + "id = c.id join " + p + "valor v on v." + p +
                                  "tagid = t.id where c.sensorid = :serial",
                              serial));
  }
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
  std::unique_ptr<TSrvDataModule> core;
};

TEST_F(ReconsolidationOverMqttTest, a_day_command_recomputes_days_week_and_month_from_the_hours) {
  startServer();
  const std::string horasAntes = horas("S00777");
  ASSERT_NE(horasAntes, "");

  // Dropped: it starts one minute ahead of the clock.
  probe->publish(std::string(mqtt::kTopicReconsolidar),
                 "S00888|D|" + utcFromNow(60s) + "|" + utcFromNow(3600s));
  probe->publish(std::string(mqtt::kTopicReconsolidar),
                 "S00777|D|2024-03-04T00:00:00.000Z|2024-03-04T23:59:00.000Z");

  // 4 March again from its 24 marked hours (24 × 7 s); 5 March kept (11 s).
  const int64_t esperado = 24 * 7 + 11;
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
  EXPECT_EQ(consolidacao::periodos(*conn, "consolidadosemana", "S00777"),
            (std::vector<std::string>{"2024-03-04 00:00"}));
  EXPECT_EQ(consolidacao::periodos(*conn, "consolidadomes", "S00777"),
            (std::vector<std::string>{"2024-03-01 00:00"}));

  // The command ahead of the clock, published first, was not served.
  EXPECT_EQ(total("dia", "S00888"), 22);
  EXPECT_EQ(total("semana", "S00888"), std::nullopt);
  EXPECT_EQ(total("mes", "S00888"), std::nullopt);
}

}  // namespace
