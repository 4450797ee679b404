/*
 * Checks how TPgDao answers two questions from the database: which time zone a user key has, and
 * whether an API key belongs to that user. The database tests share a fixture that fixes the
 * process time zone and holds the seeded rows; they build a request with a frozen clock and pass
 * it to the dao. The last test does without the fixture and uses a database that cannot be
 * reached, to show that master access needs no query.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "WebapiTestData.h"
#include "support/CaseName.h"
#include "support/ScopedTimeZone.h"
#include "support/TestServers.h"
#include "webapi/webapi.dao.pgDao.h"

namespace webapi {
namespace {

using util::makeDateTime;
using webapitest::SeededDatabase;

class PgDaoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KOVA_REQUIRE_PG();
    data_.emplace();
  }
  // The process zone decides whether a user's period is shifted, so the expected times depend on
  // it. Being declared before data_, it is also destroyed after it.
  testsupport::ScopedTimeZone zone_{"America/Sao_Paulo"};  // -03:00 all year
  std::optional<SeededDatabase> data_;
};

// No master keys are passed, so validateApiKey has to look the keys up. The clock stands at 14:25,
// which makes lasthour start at 13:25.
TRequestInfo requestOf(const std::string& userKey, const std::string& apiKey,
                       const std::vector<std::string>& fields = {}) {
  const util::DateTime now = makeDateTime(2024, 3, 12, 14, 25);
  return TRequestInfo(
      TWebRequest{"/api/v1/" + userKey + "/" + apiKey + "/consolidated", fields, "", ""}, {},
      [now] { return now; });
}

struct OffsetCase {
  const char* name;
  std::optional<double> storedOffset;
  // Hours are rounded and minutes carry the signed rest, so both add up to the stored value: 9.75
  // becomes 10 hours and -15 minutes. A half rounds upwards for either sign: 5.5 gives 6, -3.5
  // gives -3.
  TTimezoneOffset expected;
};

class UserTimezone : public PgDaoTest, public ::testing::WithParamInterface<OffsetCase> {};

TEST_P(UserTimezone, is_split_into_hours_and_minutes) {
  const auto& c = GetParam();
  data_->addUser("u1", "user1key", c.storedOffset);
  TPgDao dao(data_->settings());
  TRequestInfo request = requestOf("user1key", "api1");
  EXPECT_EQ(dao.getUserKeyTimezone(request, false), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, UserTimezone,
                         ::testing::Values(OffsetCase{"plus_five_and_a_half", 5.5, {6, -30}},
                                           OffsetCase{"minus_three", -3.0, {-3, 0}},
                                           OffsetCase{"minus_three_and_a_half", -3.5, {-3, -30}},
                                           OffsetCase{
                                               "plus_nine_and_three_quarters", 9.75, {10, -15}},
                                           OffsetCase{"zero", 0.0, {0, 0}},
                                           OffsetCase{"user_without_zone", std::nullopt, {0, 0}}),
                         testsupport::caseName);

TEST_F(PgDaoTest, unknown_user_key_has_offset_zero) {
  TPgDao dao(data_->settings());
  TRequestInfo request = requestOf("nobody", "api1");
  EXPECT_EQ(dao.getUserKeyTimezone(request, true), (TTimezoneOffset{0, 0}));
}

TEST_F(PgDaoTest, user_timezone_can_shift_the_request_period) {
  data_->addUser("u1", "kolkata", 5.5);
  data_->addUser("u2", "saopaulo", -3.0);
  TPgDao dao(data_->settings());

  TRequestInfo shifted = requestOf("kolkata", "api1", {"lasthour"});
  dao.getUserKeyTimezone(shifted, true);
  // The user's whole offset is added: 13:25 plus 5:30 is 18:55. The server's own -03:00 does not
  // enter the sum.
  EXPECT_EQ(shifted.StartTime(), makeDateTime(2024, 3, 12, 18, 55));
  EXPECT_EQ(shifted.EndTime(), makeDateTime(2024, 3, 12, 19, 55));

  // With false the zone is looked up but the request keeps its period.
  TRequestInfo notAsked = requestOf("kolkata", "api1", {"lasthour"});
  dao.getUserKeyTimezone(notAsked, false);
  EXPECT_EQ(notAsked.StartTime(), makeDateTime(2024, 3, 12, 13, 25));

  TRequestInfo sameZone = requestOf("saopaulo", "api1", {"lasthour"});
  dao.getUserKeyTimezone(sameZone, true);
  EXPECT_EQ(sameZone.StartTime(), makeDateTime(2024, 3, 12, 13, 25)) << "server runs at -03:00";
}

struct ApiKeyCase {
  const char* name;
  std::string userKey;
  std::string apiKey;
  bool accepted;
};

class ApiKey : public PgDaoTest, public ::testing::WithParamInterface<ApiKeyCase> {};

TEST_P(ApiKey, is_accepted_only_with_its_own_user) {
  const auto& c = GetParam();
  data_->addUser("u1", "user1key", -3.0);
  data_->addUser("u2", "user2key", -3.0);
  // Each user owns one key, so user1key with api2key joins two known keys and must still be
  // refused.
  data_->addIntegration("i1", "u1", "api1key");
  data_->addIntegration("i2", "u2", "api2key");
  TPgDao dao(data_->settings());
  EXPECT_EQ(dao.validateApiKey(requestOf(c.userKey, c.apiKey)), c.accepted);
}

INSTANTIATE_TEST_SUITE_P(Cases, ApiKey,
                         ::testing::Values(ApiKeyCase{"own_key", "user1key", "api1key", true},
                                           ApiKeyCase{"other_users_key", "user1key", "api2key",
                                                      false},
                                           ApiKeyCase{"unknown_key", "user2key", "nokey", false},
                                           ApiKeyCase{"unknown_user", "nobody", "api1key", false}),
                         testsupport::caseName);

TEST(PgDaoMasterAccess, is_accepted_without_touching_the_database) {
  const db::ConnectionParams unreachable = testsupport::unreachableDatabase();
  // Constructing the dao must not connect, or the test would already fail here.
  TPgDao dao(unreachable);
  const TRequestInfo master(
      TWebRequest{"/api/v1/0123456789abcdef012/0123456789abcdef01234", {}, "", ""},
      {"0123456789abcdef012", "0123456789abcdef01234"});
  EXPECT_TRUE(dao.validateApiKey(master));
  EXPECT_THROW(dao.validateApiKey(requestOf("user1key", "api1key")), db::DbError)
      << "the same object does reach for the database without master access";
}

}  // namespace
}  // namespace webapi
