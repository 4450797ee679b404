// The console's machines view over HTTP, against a seeded database: what it
// lists, the charts and pulse figures of one machine, the parameters it
// refuses and the protection it shares with the rest of the console.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "host/ConsoleHarness.h"
#include "webapi/WebapiTestData.h"

using namespace consoletest;

namespace {

using namespace std::chrono;
using util::makeDateTime;
using webapitest::Family;

// The server's clock during these tests: the charts end at 09:00 of 11 March
// (the last complete hour) and on 10 March (the last complete day).
const util::DateTime kNow = makeDateTime(2026, 3, 11, 10, 37);

// An empty part is found in any text, so a row must expect at least one character to check
// anything.
bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

class ConsoleMachinesTest : public ConsoleFixture {
 protected:
  // The database is made only after the PostgreSQL requirement has been checked, and it is seeded
  // before a test calls startWith, which takes the connection settings from it.
  void SetUp() override {
    ConsoleFixture::SetUp();
    KOVA_REQUIRE_PG();
    data.emplace();
    seed(*data);
  }

  // S100 gets a name, summaries, hours, days and counter rows; M200 gets a single hour row and
  // nothing else. Rows lie just inside and just outside both chart windows, with unequal amounts,
  // so a window that is off by one or a mix-up of machines changes a figure the tests compare.
  static void seed(webapitest::SeededDatabase& d) {
    d.addTag("9", "Programa");
    d.addTag("97", "Contador");
    d.addTag("99", "Estado");
    d.addMachine("S100");
    d.addEquipment("E1", "S100", "Torno 1");
    d.addMachine("M200");
    // Both summaries carry tag 99 with different values, so the state shows which one was read:
    // 10:30 gives ACTIVE, 10:00 would give STOPPED.
    d.addSummary("S100", makeDateTime(2026, 3, 11, 10, 0), {{"99", "STOPPED"}});
    d.addSummary("S100", makeDateTime(2026, 3, 11, 10, 30), {{"9", "O1234"}, {"99", "ACTIVE"}});

    // The last argument is the amount of the row, which for tag 99 is the seconds spent in the
    // value during the hour beginning at h.
    auto hour = [&](const char* serial, int day, int h, const char* tag, const char* value,
                    int64_t seconds) {
      d.addValue(Family::Hour, serial, makeDateTime(2026, 3, day, h), tag, value, seconds);
    };
    // The hour chart has 24 slots from 10 March 10:00 (index 0) to 11 March 09:00 (index 23), so
    // this row is one hour too early and its 7 must appear nowhere.
    hour("S100", 10, 9, "99", "ACTIVE", 7);     // before the 24 hours
    hour("S100", 10, 10, "99", "ACTIVE", 100);  // the first of them
    hour("S100", 11, 8, "99", "ACTIVE", 3600);
    hour("S100", 11, 9, "99", "ACTIVE", 1800);  // the last complete hour
    hour("S100", 11, 9, "99", "STOPPED", 1800);
    hour("S100", 11, 10, "99", "ACTIVE", 600);  // the current hour
    hour("S100", 11, 9, "9", "O1234", 3600);
    // Counter rows have an empty value and carry the count in the last argument: these two come
    // back as pastHour 80 and lastHour 120.
    hour("S100", 11, 8, "97", "", 80);
    hour("S100", 11, 9, "97", "", 120);
    // Same hour, tag and value as a row of S100. If machines were mixed, the last ACTIVE slot of
    // S100 would show 2799 instead of 1800.
    hour("M200", 11, 9, "99", "ACTIVE", 999);

    // Daily rows are written for tag 99 alone, which is why the day chart of tag 9 is expected to
    // be empty.
    auto day = [&](const char* serial, int month, int dd, const char* value, int64_t seconds) {
      d.addValue(Family::Day, serial, makeDateTime(2026, month, dd), "99", value, seconds);
    };
    day("S100", 2, 8, "ACTIVE", 9);  // before the 30 days
    day("S100", 2, 9, "ACTIVE", 500);
    // 40000 and 46400 seconds fill the 86400 of the day, with STOPPED ahead, the reverse of the
    // hour chart.
    day("S100", 3, 10, "ACTIVE", 40000);
    day("S100", 3, 10, "STOPPED", 46400);
    day("S100", 3, 11, "ACTIVE", 50);  // today
  }

  // Must run after SetUp, because it reads data. With reachable false the configuration points to
  // servers that do not answer, although the seeded database exists.
  void startWith(bool reachable) {
    writeConfig(data->settings().database, reachable, "db-Segredo-5521", "mq-Segredo-1180");
    host::TConsoleSettings s = settings();
    // The clock has to be replaced before the console is built from these settings; with the real
    // time the seeded rows would fall outside both charts.
    s.server.now = [] { return kNow; };
    console = std::make_unique<Console>(s);
    ASSERT_FALSE(console->ended()) << "the console did not start";
    cookie = console->login();
    ASSERT_FALSE(cookie.empty());
  }

  // seconds with the given values at the given indexes, 0 elsewhere.
  static json seconds(std::size_t size, const std::vector<std::pair<std::size_t, int>>& at) {
    // Each index must be below size, as it is not checked. seconds(24, {{23, 999}}) gives 23 zeros
    // followed by 999.
    std::vector<int64_t> v(size, 0);
    for (const auto& [i, s] : at) v[i] = s;
    return v;
  }

  std::optional<webapitest::SeededDatabase> data;
};

// M200 was added after S100 but is listed first, so the order is by serial. A machine without
// summaries stays in the list with nulls, and one without equipment has an empty name.
TEST_F(ConsoleMachinesTest, lists_every_machine_with_its_latest_summary_and_state) {
  startWith(true);
  EXPECT_EQ(getJson("/api/machines"), json::parse(R"({"machines": [
      {"serial": "M200", "name": "", "lastSummary": null, "state": null},
      {"serial": "S100", "name": "Torno 1", "lastSummary": "2026-03-11 10:30:00",
       "state": "ACTIVE"}]})"));
}

TEST_F(ConsoleMachinesTest, a_machine_shows_its_tags_pulses_and_the_activity_charts) {
  startWith(true);
  const json m = getJson("/api/machine?serial=S100");
  EXPECT_EQ(m["serial"], "S100");
  EXPECT_EQ(m["name"], "Torno 1");
  EXPECT_EQ(m["state"], "ACTIVE");
  EXPECT_EQ(m["tags"], json::parse(R"([{"id": "9", "name": "Programa"},
      {"id": "97", "name": "Contador"}, {"id": "99", "name": "Estado"}])"));
  // Without a tag the activity tag is chosen.
  EXPECT_EQ(m["tag"], "99");

  // The previous hour's counter row and the one before it (the other eight
  // figures follow the database's clock, which the test does not set).
  ASSERT_TRUE(m["pulses"].is_object()) << m.dump();
  EXPECT_EQ(m["pulses"]["lastHour"], 120);
  EXPECT_EQ(m["pulses"]["pastHour"], 80);
  EXPECT_EQ(m["pulses"].size(), 10u);

  // Counted from 10 March 10:00, 11 March 08:00 is index 22 and 09:00 is index 23. ACTIVE totals
  // 100 + 3600 + 1800 = 5500 against 1800 for STOPPED, so it comes first.
  const json& hours = m["hours"];
  ASSERT_EQ(hours["periods"].size(), 24u);
  EXPECT_EQ(hours["periods"].front(), "2026-03-10 10:00");
  EXPECT_EQ(hours["periods"].back(), "2026-03-11 09:00");
  EXPECT_EQ(hours["series"],
            json::array({
                {{"value", "ACTIVE"}, {"seconds", seconds(24, {{0, 100}, {22, 3600}, {23, 1800}})}},
                {{"value", "STOPPED"}, {"seconds", seconds(24, {{23, 1800}})}},
            }));

  // From 9 to 28 February are 20 days and ten more lead to 10 March, which makes 30. STOPPED has
  // 46400 seconds against 500 + 40000 = 40500 for ACTIVE.
  const json& days = m["days"];
  ASSERT_EQ(days["periods"].size(), 30u);
  EXPECT_EQ(days["periods"].front(), "2026-02-09");
  EXPECT_EQ(days["periods"].back(), "2026-03-10");
  // The value with the most seconds comes first.
  EXPECT_EQ(days["series"],
            json::array({
                {{"value", "STOPPED"}, {"seconds", seconds(30, {{29, 46400}})}},
                {{"value", "ACTIVE"}, {"seconds", seconds(30, {{0, 500}, {29, 40000}})}},
            }));
}

TEST_F(ConsoleMachinesTest, a_chosen_tag_and_another_machine_show_only_their_own_rows) {
  startWith(true);
  const json program = getJson("/api/machine?serial=S100&tag=9");
  EXPECT_EQ(program["tag"], "9");
  EXPECT_EQ(program["hours"]["series"],
            json::array({{{"value", "O1234"}, {"seconds", seconds(24, {{23, 3600}})}}}));
  // A tag without rows in the window gives an empty list, not null.
  EXPECT_EQ(program["days"]["series"], json::array());

  const json other = getJson("/api/machine?serial=M200");
  EXPECT_EQ(other["name"], "");
  EXPECT_EQ(other["lastSummary"], nullptr);
  // Only serials beginning with "S" have pulse totals.
  EXPECT_EQ(other["pulses"], nullptr);
  EXPECT_EQ(other["hours"]["series"],
            json::array({{{"value", "ACTIVE"}, {"seconds", seconds(24, {{23, 999}})}}}));
}

TEST_F(ConsoleMachinesTest, refuses_bad_parameters_and_unknown_machines_and_tags) {
  startWith(true);
  struct Row {
    std::string name, path;
    int status;
    std::string says;
  };
  // The long values are 65 characters for a serial and ten digits for a tag. %0A decodes to a line
  // feed inside the serial. The quoted serial decodes to S100' or '1'='1, which names no machine
  // as a literal, hence 404; read as SQL it would match rows.
  const std::vector<Row> rows = {
      {"no serial", "/api/machine", 400, "\"serial\""},
      {"an empty serial", "/api/machine?serial=", 400, "\"serial\""},
      {"a serial too long", "/api/machine?serial=" + std::string(65, 'S'), 400, "\"serial\""},
      {"a control character", "/api/machine?serial=S1%0A00", 400, "\"serial\""},
      {"a tag that is not a number", "/api/machine?serial=S100&tag=ACTIVE", 400, "\"tag\""},
      {"an empty tag", "/api/machine?serial=S100&tag=", 400, "\"tag\""},
      {"a tag too long", "/api/machine?serial=S100&tag=1234567890", 400, "\"tag\""},
      {"an unknown machine", "/api/machine?serial=S999", 404, "Unknown machine \"S999\""},
      {"a quoted serial stays a literal", "/api/machine?serial=S100%27%20or%20%271%27%3D%271", 404,
       "Unknown machine"},
      {"a tag the machine lacks", "/api/machine?serial=S100&tag=55", 404, "no tag \"55\""},
  };
  for (const auto& row : rows) {
    auto res = get(row.path);
    ASSERT_TRUE(res) << row.name;
    EXPECT_EQ(res->status, row.status) << row.name << ": " << res->body;
    // A missing "error" key becomes an empty text, so the check fails with the row's name instead
    // of throwing.
    EXPECT_TRUE(contains(json::parse(res->body).value("error", ""), row.says))
        << row.name << ": " << res->body;
  }
}

TEST_F(ConsoleMachinesTest, reads_need_the_console_session) {
  startWith(true);
  auto c = console->client();
  const httplib::Headers wrongCookie = {{"Cookie", std::string(host::kConsoleCookie) + "=00ff"}};
  for (const char* path : {"/api/machines", "/api/machine?serial=S100"}) {
    // Having no cookie and having a wrong one must look the same: 403, and a body that does not
    // reveal the serial.
    for (const auto& headers : {httplib::Headers{}, wrongCookie}) {
      auto res = c.Get(path, headers);
      ASSERT_TRUE(res) << path;
      EXPECT_EQ(res->status, 403) << path;
      EXPECT_FALSE(contains(res->body, "S100")) << path;
    }
  }
}

TEST_F(ConsoleMachinesTest, an_unreachable_database_is_a_503_without_its_password) {
  startWith(false);
  for (const char* path : {"/api/machines", "/api/machine?serial=S100"}) {
    auto res = get(path);
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->status, 503) << path << ": " << res->body;
    EXPECT_TRUE(contains(res->body, "Database: ")) << res->body;
    EXPECT_FALSE(contains(res->body, "db-Segredo-5521")) << res->body;
  }
  // The log is polled for up to ten seconds, as the line may arrive after the response. Only once
  // it is there does the password search below mean something, since an empty log would pass it.
  EXPECT_TRUE(testsupport::waitFor([&] { return contains(log(), "[Console] Machines view: "); },
                                   std::chrono::seconds(10)))
      << log();
  EXPECT_FALSE(contains(log(), "db-Segredo-5521"));
}

}  // namespace
