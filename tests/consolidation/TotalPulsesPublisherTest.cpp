/*
 * Runs the total-pulses publisher against a seeded database, with the data access object's clock
 * fixed where totals are read. Run takes a publish function, and the tests pass one that records
 * each message before sending it through a client or dropping it. What was attempted can therefore
 * be compared with what a broker delivered. The failure cases break one side at a time, the broker
 * connection or the database behind the totals, and check how far the run got.
 */
#include "consolidation/uTotalPulsesPublisher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "consolidation/TopicCollector.h"
#include "mqtt/uKovaMQTTClient.h"
#include "platform/EventLoop.h"
#include "support/ScopedTimeZone.h"
#include "support/TcpProxy.h"
#include "support/TestServers.h"
#include "webapi/WebapiTestData.h"

namespace consolidation {
namespace {

using namespace std::chrono;
using namespace webapi;
using consolidacao::TopicCollector;
using util::DateTime;
using util::makeDateTime;
using webapitest::Family;
using webapitest::SeededDatabase;

// The order is part of the contract: the tests pair entry i with the i-th message of a machine and
// with the i-th expected figure.
const std::vector<std::string> kSuffixes = {"LASTHOUR",   "PASTHOUR",  "LAST24HOURS", "PAST24HOURS",
                                            "TODAY",      "YESTERDAY", "LAST7DAYS",   "PAST7DAYS",
                                            "LAST28DAYS", "PAST28DAYS"};

struct Sent {
  std::string topic;
  std::string payload;
  int qos;
  bool retain;
};

// Records every message the run hands over, then passes it on.
TTotalPulsesPublisher::TPublishFunc recording(std::vector<Sent>& sent,
                                              TTotalPulsesPublisher::TPublishFunc next) {
  // The list is held by reference and must outlive the returned function. Recording comes before
  // the call to next, so a message whose publishing throws is still in the list; the broker-down
  // test counts on that.
  return [&sent, next](const std::string& topic, const std::string& payload, int qos, bool retain) {
    sent.push_back({topic, payload, qos, retain});
    next(topic, payload, qos, retain);
  };
}

TTotalPulsesPublisher::TPublishFunc nowhere() {
  return [](const std::string&, const std::string&, int, bool) {};
}

std::string topicOf(const std::string& serial, const std::string& suffix) {
  return "/IoT/" + serial + "/DADOS/TOTALPULSES" + suffix;
}

class TotalPulsesPublisherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KOVA_REQUIRE_PG();
    data_.emplace();
    // Retained messages stay on the broker after a test ends, so a prefix of its own lets each
    // test pick out its topics from those of earlier runs.
    prefix_ = "S" + webapitest::uniqueSuffix();
  }

  // A data access object whose "now" is 10:37 of 11 March 2024.
  std::shared_ptr<TPgConsolidatedDao> dao() {
    const DateTime now = makeDateTime(2024, 3, 11, 10, 37);
    return std::make_shared<TPgConsolidatedDao>(data_->settings(), [now] { return now; });
  }

  static std::shared_ptr<TPgConsolidatedDao> unreachableDao() {
    return std::make_shared<TPgConsolidatedDao>(testsupport::unreachableDatabase());
  }

  // Declared ahead of data_, so the zone is in force before the database is seeded and until it is
  // torn down.
  testsupport::ScopedTimeZone zone_{"America/Sao_Paulo"};
  std::optional<SeededDatabase> data_;
  std::string prefix_;
};

class ConnectedClient {
 public:
  ConnectedClient(const std::string& host, int port) : client_(loop_) {
    client_.setBrokerHostName(host);
    client_.setBrokerPort(port);
    client_.Connect(true);
  }
  // Turns the loop until the client reaches the wanted state or ten seconds pass. With false it
  // waits for a lost connection to be noticed.
  bool waitConnected(bool connected) {
    return loop_.runUntil([&] { return client_.IsConnected() == connected; }, seconds(10));
  }
  mqtt::TKovaMQTTClient& client() { return client_; }

 private:
  // The client is built on the loop, so the loop must be declared first; it is then also destroyed
  // last.
  platform::EventLoop loop_;
  mqtt::TKovaMQTTClient client_;
};

TEST_F(TotalPulsesPublisherTest, publishes_ten_retained_figures_per_active_machine) {
  KOVA_REQUIRE_MQTT();
  auto& d = *data_;
  const std::string a = prefix_ + "A", b = prefix_ + "B", e = prefix_ + "E";
  d.addMachine(a);
  d.addMachine(b, "mac-b", 0);  // expires today: still active
  d.addMachine(e);              // no counter rows
  d.addMachine("M" + prefix_);
  d.addMachine("s" + prefix_);
  d.addMachine(prefix_ + "C", std::nullopt);  // no network address
  d.addMachine(prefix_ + "D", "mac-d", -1);   // expired yesterday
  const DateTime today = d.today();
  // With the clock at 10:37, the 9 o'clock row is LASTHOUR (120) and the 8 o'clock row PASTHOUR
  // (80). The day rows use 1, 2 and 4 so that a sum shows its parts: 1 day back gives LAST7DAYS 1,
  // 10 days back PAST7DAYS 2, both together LAST28DAYS 3, and 40 days back PAST28DAYS 4.
  d.addValue(Family::Hour, a, makeDateTime(2024, 3, 11, 8), "97", "Contador", 80);
  d.addValue(Family::Hour, a, makeDateTime(2024, 3, 11, 9), "97", "Contador", 120);
  d.addValue(Family::Day, a, today - days(1), "97", "Contador", 1);
  d.addValue(Family::Day, a, today - days(10), "97", "Contador", 2);
  d.addValue(Family::Day, a, today - days(40), "97", "Contador", 4);
  d.addValue(Family::Hour, b, makeDateTime(2024, 3, 11, 9), "97", "Contador", 7);
  d.addValue(Family::Day, b, today - days(1), "97", "Contador", -5);
  // These machines get figures too, so their absence from the output comes from their serials and
  // not from a lack of data.
  for (const char* skipped : {"M", "s"})
    d.addValue(Family::Hour, skipped + prefix_, makeDateTime(2024, 3, 11, 9), "97", "Contador", 1);

  const auto& broker = testsupport::mqttServer();
  ConnectedClient mqtt(broker.host, broker.port);
  ASSERT_TRUE(mqtt.waitConnected(true));
  // Sees the messages live; once it has them all, the broker holds them.
  TopicCollector early(broker.host, broker.port, "/IoT/+/DADOS/#");
  // Subscribing is asynchronous, so an unretained probe is sent again on each poll until one comes
  // back. Starting the run earlier could lose the live copies the test waits for. The probe's
  // topic lacks TOTALPULSES, which keeps it out of the counts below.
  const std::string probe = "/IoT/" + prefix_ + "P/DADOS/probe";
  ASSERT_TRUE(testsupport::waitFor([&] {
    mqtt.client().Publish(probe, "", mqtt::QoS::AtMostOnce, false);
    const auto got = early.messages();
    return std::any_of(got.begin(), got.end(), [&](const auto& m) { return m.topic == probe; });
  })) << "early subscriber not ready";
  std::vector<Sent> sent;
  auto daoOfRun = dao();
  // The pointer is moved into Run, leaving the test no owner of its own; the weak pointer expires
  // only if nothing else kept a copy.
  std::weak_ptr<TPgConsolidatedDao> released = daoOfRun;
  TTotalPulsesPublisher::Run(d.conn(),
                             recording(sent, TTotalPulsesPublisher::publishThrough(mqtt.client())),
                             std::move(daoOfRun));
  EXPECT_TRUE(released.expired()) << "the run drops its data access object";

  // Ten messages per machine, machine after machine, in the table's order.
  ASSERT_EQ(sent.size(), 30u);
  std::vector<std::string> machineOrder;
  for (size_t m = 0; m < 3; ++m) {
    // "/IoT/" is 5 characters long, and a serial is the prefix plus one letter. The serial read
    // from the first message of each ten is then required in the other nine.
    const std::string serial = sent[m * 10].topic.substr(5, prefix_.size() + 1);
    machineOrder.push_back(serial);
    for (size_t i = 0; i < 10; ++i) {
      const Sent& s = sent[m * 10 + i];
      EXPECT_EQ(s.topic, topicOf(serial, kSuffixes[i]));
      EXPECT_EQ(s.qos, 0);
      EXPECT_TRUE(s.retain);
    }
  }
  // Sorted because the test fixes which machines appear and that their messages stay together, not
  // which machine comes first.
  std::sort(machineOrder.begin(), machineOrder.end());
  EXPECT_EQ(machineOrder, (std::vector<std::string>{a, b, e}));

  // A broker clears the retain flag on live deliveries and sets it on stored messages sent to a
  // new subscriber, so the flag tells the two apart.
  auto ours = [&](const TopicCollector& c, bool retained) {
    std::map<std::string, std::string> got;
    for (const auto& m : c.messages())
      if (m.retained == retained && m.topic.find("/IoT/" + prefix_) == 0 &&
          m.topic.find("/DADOS/TOTALPULSES") != std::string::npos)
        got[m.topic] = m.payload;
    return got;
  };
  ASSERT_TRUE(testsupport::waitFor([&] { return ours(early, false).size() >= 30; }));

  // A subscriber that comes later gets every figure at once, retained.
  TopicCollector late(broker.host, broker.port, "/IoT/+/DADOS/#");
  std::map<std::string, std::string> expected;
  const std::vector<std::pair<std::string, std::vector<const char*>>> figures = {
      {a, {"120", "80", "0", "0", "0", "0", "1", "2", "3", "4"}},
      {b, {"7", "0", "0", "0", "0", "0", "-5", "0", "-5", "0"}},
      {e, {"0", "0", "0", "0", "0", "0", "0", "0", "0", "0"}}};
  for (const auto& [serial, values] : figures)
    for (size_t i = 0; i < 10; ++i) expected[topicOf(serial, kSuffixes[i])] = values[i];

  std::map<std::string, std::string> received;
  ASSERT_TRUE(testsupport::waitFor([&] {
    // Rebuilt from scratch on each poll. Waiting for "at least" the expected number lets a surplus
    // topic end the wait and show up in the comparison below.
    received.clear();
    for (const auto& m : late.messages())
      if (m.retained && m.topic.find("/IoT/" + prefix_) == 0) received[m.topic] = m.payload;
    return received.size() >= expected.size();
  })) << "received "
      << received.size() << " of " << expected.size();
  EXPECT_EQ(received, expected);
}

TEST_F(TotalPulsesPublisherTest, figures_beyond_32_bits_are_held_at_the_32_bit_limits) {
  auto& d = *data_;
  const std::string a = prefix_ + "A";
  d.addMachine(a);
  // Beyond the 32-bit range of -2147483648 to 2147483647 in both directions. A plain narrowing
  // would wrap 3000000000 to -1294967296, so the test tells clamping from wrapping.
  const int64_t big = int64_t{3000000000};
  d.addValue(Family::Hour, a, makeDateTime(2024, 3, 11, 9), "97", "Contador", big);
  d.addValue(Family::Day, a, d.today() - days(1), "97", "Contador", -big);

  std::vector<Sent> sent;
  TTotalPulsesPublisher::Run(d.conn(), recording(sent, nowhere()), dao());

  std::map<std::string, std::string> got;
  for (const auto& s : sent) got[s.topic] = s.payload;
  const std::string max = std::to_string(std::numeric_limits<int32_t>::max());
  const std::string min = std::to_string(std::numeric_limits<int32_t>::min());
  EXPECT_EQ(got[topicOf(a, "LASTHOUR")], max);
  EXPECT_EQ(got[topicOf(a, "LAST7DAYS")], min);
  EXPECT_EQ(got[topicOf(a, "LAST28DAYS")], min);
}

TEST_F(TotalPulsesPublisherTest, broker_down_fails_the_run_at_the_first_publish) {
  KOVA_REQUIRE_MQTT();
  data_->addMachine(prefix_ + "A");
  data_->addMachine(prefix_ + "B");
  const auto& broker = testsupport::mqttServer();
  // The client goes through a proxy so that its connection can be cut while the broker itself
  // stays up.
  testsupport::TcpProxy proxy(broker.host, broker.port);
  ConnectedClient mqtt("127.0.0.1", proxy.port());
  ASSERT_TRUE(mqtt.waitConnected(true));
  proxy.cut();
  // The client learns of the cut only as its loop runs; publishing before that could still find it
  // marked as connected.
  ASSERT_TRUE(mqtt.waitConnected(false));

  std::vector<Sent> sent;
  EXPECT_THROW(TTotalPulsesPublisher::Run(
                   data_->conn(),
                   recording(sent, TTotalPulsesPublisher::publishThrough(mqtt.client())), dao()),
               std::runtime_error);
  // Two machines would make twenty messages. The single entry is the refused one, recorded before
  // the client threw.
  ASSERT_EQ(sent.size(), 1u) << "nothing after the refused message";
  EXPECT_EQ(sent[0].topic.substr(sent[0].topic.size() - 8), "LASTHOUR");

  try {
    // The overload that takes the client directly has to let the same error through.
    TTotalPulsesPublisher::Run(data_->conn(), mqtt.client(), dao());
    ADD_FAILURE() << "the run through the client must fail too";
  } catch (const std::runtime_error& error) {
    EXPECT_NE(std::string(error.what()).find("not connected"), std::string::npos) << error.what();
  }
}

TEST_F(TotalPulsesPublisherTest, database_failure_while_reading_totals_publishes_nothing) {
  // An active machine is needed here: without one the run ends before it asks for totals. The
  // machine list comes over the working connection, so the failure arises at the totals.
  data_->addMachine(prefix_ + "A");
  std::vector<Sent> sent;
  EXPECT_THROW(
      TTotalPulsesPublisher::Run(data_->conn(), recording(sent, nowhere()), unreachableDao()),
      db::DbError);
  EXPECT_TRUE(sent.empty());
}

TEST_F(TotalPulsesPublisherTest, no_active_machine_ends_quietly_without_asking_for_totals) {
  data_->addMachine("M" + prefix_);
  // One serial is ruled out by its leading letter, the other by having expired yesterday, which
  // leaves the run an empty machine list.
  data_->addMachine(prefix_ + "X", "mac", -1);
  std::vector<Sent> sent;
  // The data access object cannot reach any database: asking it would fail.
  EXPECT_NO_THROW(
      TTotalPulsesPublisher::Run(data_->conn(), recording(sent, nowhere()), unreachableDao()));
  EXPECT_TRUE(sent.empty());
}

}  // namespace
}  // namespace consolidation
